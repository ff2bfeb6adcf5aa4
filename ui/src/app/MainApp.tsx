import { useEffect, type ReactNode } from "react";
import { invoke, listen, type Unlisten } from "../lib/ipc";
import { APP_VERSION } from "../lib/version";
import { ForwardView } from "../conversion/ForwardView";
import { ReverseView } from "../reverse/ReverseView";
import { HomeView } from "./HomeView";
import { AboutDialog } from "./AboutDialog";
import { Banner } from "./Banner";
import { AppStoreProvider, useAppActions, useAppState } from "./appStore";
import { startStartupReads, type StartupReads } from "./startupReads";
import { useForwardViewProps, useReverseViewProps } from "./useViewProps";
import { UpdateDialog } from "../update/UpdateDialog";
import type { Theme } from "./settings";

export type { View } from "./appState";
export { STOP_WAIT_MS } from "./appStore";

export interface MainAppProps {
  /** Draws the update dialog while its flag is set (the real one unless a test gives another). */
  renderUpdateDialog?: (onClose: () => void) => ReactNode;
  /** Start-up reads already sent by the page's boot, so they need not wait for the first render. */
  startup?: StartupReads;
}

function ignore() {}

export function MainApp(props: MainAppProps = {}) {
  return (
    <AppStoreProvider>
      <Frame {...props} />
    </AppStoreProvider>
  );
}

/** Start-up: all reads at once, each applied when it answers; the two menu listeners. */
function useStartup(startup: StartupReads | undefined) {
  const actions = useAppActions();
  useEffect(() => {
    const { dispatch } = actions;
    let alive = true;
    const unlisteners: Unlisten[] = [];
    const reads = startup ?? startStartupReads();

    reads.settings
      .then((s) => {
        if (alive && s && typeof s === "object") actions.settingsLoaded(s);
      })
      .catch(ignore);

    reads.mixerSupported
      .then((v) => alive && dispatch({ type: "set", fields: { mixerSupported: v === true } }))
      .catch(() => alive && dispatch({ type: "set", fields: { mixerSupported: false } }));

    Promise.all([reads.mappings, reads.selectedId])
      .then(([list, stored]) => {
        if (alive && Array.isArray(list)) dispatch({ type: "mappingsLoaded", mappings: list, storedId: stored });
      })
      .catch(ignore);

    reads.updates
      .then((r) => {
        if (alive && r && r.update_available === true) dispatch({ type: "set", fields: { updateAvailable: true } });
      })
      .catch(ignore);

    const subscribe = (event: string, handler: () => void) =>
      listen(event, handler)
        .then((u) => {
          if (alive) unlisteners.push(u);
          else u();
        })
        .catch(ignore);
    void subscribe("show-about", () => actions.setAboutOpen(true));
    void subscribe("show-update-dialog", () => actions.setUpdateDialogOpen(true));

    return () => {
      alive = false;
      unlisteners.forEach((u) => u());
    };
  }, []);
}

/** WAV files in the forward output folder, refreshed when the folder or the job changes. */
function useOutputWavCount() {
  const { outputDir, jobs } = useAppState();
  const { dispatch } = useAppActions();
  const forwardStatus = jobs.forward.status;
  useEffect(() => {
    const setCount = (outputWavCount: number) => dispatch({ type: "set", fields: { outputWavCount } });
    if (!outputDir) {
      setCount(0);
      return;
    }
    let current = true;
    invoke<{ wav_count?: number }>("get_wav_dir_size", { dir: outputDir })
      .then((r) => current && setCount(typeof r?.wav_count === "number" ? r.wav_count : 0))
      .catch(() => current && setCount(0));
    return () => {
      current = false;
    };
  }, [outputDir, forwardStatus, dispatch]);
}

function ForwardScreen() {
  return <ForwardView {...useForwardViewProps()} />;
}

function ReverseScreen() {
  return <ReverseView {...useReverseViewProps()} />;
}

const updateDialog = (onClose: () => void) => <UpdateDialog onClose={onClose} />;

function Frame({ renderUpdateDialog = updateDialog, startup }: MainAppProps) {
  const { theme, view, updateAvailable, aboutOpen, updateDialogOpen } = useAppState();
  const actions = useAppActions();
  useStartup(startup);
  useOutputWavCount();

  useEffect(() => {
    document.documentElement.classList.toggle("light", theme === "light");
  }, [theme]);

  const goHome = actions.goHome;
  const toggleTheme = () => actions.setTheme(theme === "dark" ? "light" : "dark");

  let content: ReactNode;
  if (view === "forward") content = <ForwardScreen />;
  else if (view === "reverse") content = <ReverseScreen />;
  else content = <HomeView onPick={actions.setView} />;

  return (
    <div className="flex flex-col min-h-screen bg-[var(--bg-primary)] text-[var(--text-primary)]">
      <header
        className="flex items-center justify-between w-full py-2.5 px-5 border-b border-[var(--border)]"
        style={{ background: "var(--bg-secondary)" }}
      >
        <div className="flex items-center gap-3">
          <button
            type="button"
            aria-label="Go to home"
            onClick={goHome}
            className="text-sm font-bold cursor-pointer"
            style={{ color: "var(--accent)", background: "none", border: "none", padding: 0 }}
          >
            Stemcard
          </button>
          <span className="text-xs text-[var(--text-muted)]">v{APP_VERSION}</span>
        </div>
        <div className="flex items-center gap-3">
          {updateAvailable && (
            <button
              type="button"
              onClick={() => actions.setUpdateDialogOpen(true)}
              className="text-xs underline"
              style={{ color: "var(--accent-hover)" }}
            >
              Update available ↗
            </button>
          )}
          <button
            type="button"
            aria-label={theme === "dark" ? "Switch to light mode" : "Switch to dark mode"}
            onClick={toggleTheme}
            className="flex items-center justify-center rounded"
            style={{
              width: 28,
              height: 28,
              color: "var(--text-secondary)",
              background: "none",
              border: "none",
            }}
          >
            <ThemeIcon theme={theme} />
          </button>
        </div>
      </header>
      <main className="flex flex-1 flex-col gap-3 pt-3 px-5 pb-5 w-full max-w-3xl mx-auto min-h-0">
        <Banner view={view} theme={theme} onHome={goHome} />
        {content}
      </main>
      {aboutOpen && <AboutDialog onClose={() => actions.setAboutOpen(false)} />}
      {updateDialogOpen ? renderUpdateDialog(() => actions.setUpdateDialogOpen(false)) : null}
    </div>
  );
}

function ThemeIcon({ theme }: { theme: Theme }) {
  const common = {
    width: 16,
    height: 16,
    viewBox: "0 0 24 24",
    fill: "none",
    stroke: "currentColor",
    strokeWidth: 2,
    strokeLinecap: "round" as const,
    strokeLinejoin: "round" as const,
    "aria-hidden": true,
  };
  if (theme === "dark") {
    return (
      <svg {...common} data-icon="sun">
        <circle cx="12" cy="12" r="5" />
        <line x1="12" y1="1" x2="12" y2="3" />
        <line x1="12" y1="21" x2="12" y2="23" />
        <line x1="4.22" y1="4.22" x2="5.64" y2="5.64" />
        <line x1="18.36" y1="18.36" x2="19.78" y2="19.78" />
        <line x1="1" y1="12" x2="3" y2="12" />
        <line x1="21" y1="12" x2="23" y2="12" />
        <line x1="4.22" y1="19.78" x2="5.64" y2="18.36" />
        <line x1="18.36" y1="5.64" x2="19.78" y2="4.22" />
      </svg>
    );
  }
  return (
    <svg {...common} data-icon="moon">
      <path d="M21 12.79A9 9 0 1 1 11.21 3 7 7 0 0 0 21 12.79z" />
    </svg>
  );
}
