import { useState } from "react";
import sdcardPng from "../assets/sdcard.png";
import dawtracksPng from "../assets/dawtracks.png";

export type PickedView = "forward" | "reverse";

interface ChoiceCardProps {
  title: string;
  description: string;
  left: string;
  right: string;
  onClick: () => void;
}

function ChoiceCard({ title, description, left, right, onClick }: ChoiceCardProps) {
  const [lit, setLit] = useState(false);
  return (
    <button
      type="button"
      onClick={onClick}
      onMouseEnter={() => setLit(true)}
      onMouseLeave={() => setLit(false)}
      onFocus={() => setLit(true)}
      onBlur={() => setLit(false)}
      className="flex flex-col items-center text-center gap-4 rounded-lg p-5 cursor-pointer transition-colors focus-visible:outline-none"
      style={{
        background: "var(--bg-card)",
        border: `1px solid ${lit ? "var(--accent)" : "var(--border)"}`,
        outline: "none",
      }}
    >
      <div className="flex items-center justify-center w-full gap-3">
        <img src={left} alt="" className="shrink-0" style={{ height: 128, width: "auto" }} />
        <svg
          width="72"
          height="72"
          viewBox="0 0 24 24"
          fill="none"
          stroke="var(--accent)"
          strokeWidth="2.5"
          strokeLinecap="round"
          strokeLinejoin="round"
          aria-hidden="true"
          className="shrink-0"
        >
          <line x1="4" y1="12" x2="19" y2="12" />
          <polyline points="13 6 19 12 13 18" />
        </svg>
        <img src={right} alt="" className="shrink-0" style={{ height: 128, width: "auto" }} />
      </div>
      <div className="flex flex-col space-y-1.5">
        <span className="text-lg font-semibold text-[var(--text-primary)]">{title}</span>
        <span className="text-sm text-[var(--text-muted)]">{description}</span>
      </div>
    </button>
  );
}

export function HomeView({ onPick }: { onPick: (view: PickedView) => void }) {
  return (
    <div className="flex flex-1 flex-col justify-center">
      <div className="grid grid-cols-2 gap-4 w-full">
        <ChoiceCard
          title="Convert SD Card Files to Tracks"
          description="Convert Behringer or Midas 32-channel WAV files to named, DAW-ready tracks"
          left={sdcardPng}
          right={dawtracksPng}
          onClick={() => onPick("forward")}
        />
        <ChoiceCard
          title="Convert Tracks to SD Card Files"
          description="Convert your named audio files to 32-channel WAVs for X-LIVE SD cards"
          left={dawtracksPng}
          right={sdcardPng}
          onClick={() => onPick("reverse")}
        />
      </div>
    </div>
  );
}
