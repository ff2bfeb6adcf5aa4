import xlivePng from "../assets/xlive.png";
import type { Theme } from "./settings";
import type { View } from "./MainApp";

const TITLES: Record<Exclude<View, "home">, string> = {
  forward: "Convert SD Card Files to Tracks",
  reverse: "Convert Tracks to SD Card Files",
};

export function Banner({ view, theme, onHome }: { view: View; theme: Theme; onHome: () => void }) {
  const dark = theme === "dark";
  return (
    <div className="relative w-full overflow-hidden shrink-0" style={{ borderRadius: 6 }}>
      <img
        src={xlivePng}
        alt="Behringer X-LIVE card"
        className="w-full"
        style={{ height: 134, objectFit: "cover", objectPosition: "top", opacity: view === "home" ? 0.92 : 1 }}
      />
      {view !== "home" && (
        <>
          <div
            className="absolute inset-0"
            style={{
              background: dark
                ? "linear-gradient(180deg, rgba(0,0,0,0.78) 0%, rgba(0,0,0,0.66) 45%, rgba(0,0,0,0.78) 100%)"
                : "linear-gradient(180deg, rgba(245,245,245,0.86) 0%, rgba(245,245,245,0.78) 45%, rgba(245,245,245,0.86) 100%)",
            }}
          />
          <button
            type="button"
            aria-label="Back to home"
            onClick={onHome}
            className="absolute flex items-center gap-1 text-xs font-semibold cursor-pointer rounded-full"
            style={{
              top: 8,
              left: 10,
              padding: "3px 10px 3px 8px",
              backdropFilter: "blur(2px)",
              WebkitBackdropFilter: "blur(2px)",
              color: dark ? "#fff" : "#111",
              background: dark ? "rgba(0,0,0,0.4)" : "#ffffff",
              border: dark ? "1px solid rgba(255,255,255,0.35)" : "1px solid rgba(0,0,0,0.25)",
            }}
          >
            <svg
              width="13"
              height="13"
              viewBox="0 0 24 24"
              fill="none"
              stroke="currentColor"
              strokeWidth="2.5"
              strokeLinecap="round"
              strokeLinejoin="round"
              aria-hidden="true"
            >
              <line x1="19" y1="12" x2="5" y2="12" />
              <polyline points="12 19 5 12 12 5" />
            </svg>
            Home
          </button>
          <div className="absolute inset-0 flex items-center justify-center px-4 pointer-events-none">
            <h1
              className="text-center"
              style={{
                fontSize: 26,
                fontWeight: 700,
                letterSpacing: "0.01em",
                color: dark ? "#fff" : "#111",
                textShadow: dark ? "0 1px 6px rgba(0,0,0,0.85)" : "0 1px 4px rgba(255,255,255,0.7)",
              }}
            >
              {TITLES[view]}
            </h1>
          </div>
        </>
      )}
    </div>
  );
}
