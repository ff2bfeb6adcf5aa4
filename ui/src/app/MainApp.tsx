import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke, listen, type Unlisten } from "../lib/ipc";
import { APP_VERSION } from "../lib/version";
import type { TrackMapping } from "../mappings/model";
import { ForwardView } from "../conversion/ForwardView";
import { ReverseView } from "../reverse/ReverseView";
import { HomeView } from "./HomeView";
import { AboutDialog } from "./AboutDialog";
import { Banner } from "./Banner";
import { IDLE_JOB, type JobState } from "./viewProps";
import { startStartupReads, type StartupReads } from "./startupReads";
import {
  layoutFromSetting,
  layoutToSetting,
  sampleRateFromSetting,
  sessionLabelToSetting,
  type AppSettings,
  type ChannelLayout,
  type SampleRate,
  type SettingsPatch,
  type Theme,
} from "./settings";

export type View = "home" | "forward" | "reverse";

export interface MainAppProps {
  /** Draws the update dialog while its flag is set. */
  renderUpdateDialog?: (onClose: () => void) => ReactNode;
  /** Start-up reads already sent by the page's boot, so they need not wait for the first render. */
  startup?: StartupReads;
}

function ignore() {}

/** Longest wait for a stopped run's last event before a new start is allowed anyway. */
export const STOP_WAIT_MS = 30_000;
const TERMINAL_EVENTS = new Set(["complete", "error", "stopped"]);

/**
 * Stops a run that the view no longer follows, and reports while it is still
 * ending: the frame's own subscription is made before the stop is sent, so
 * the run's last event cannot slip past it.
 */
function stopRun(stopCommand: string, event: string, setStopping: (v: boolean) => void) {
  setStopping(true);
  let done = false;
  let unlisten: Unlisten | null = null;
  const finish = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    unlisten?.();
    setStopping(false);
  };
  const timer = setTimeout(finish, STOP_WAIT_MS);
  listen<{ type?: unknown } | null>(event, (p) => {
    if (p && typeof p.type === "string" && TERMINAL_EVENTS.has(p.type)) finish();
  })
    .then((u) => {
      if (done) u();
      else unlisten = u;
    }, finish)
    .finally(() => invoke(stopCommand).catch(ignore));
}

export function MainApp({ renderUpdateDialog, startup }: MainAppProps = {}) {
  const [theme, setTheme] = useState<Theme>("dark");
  // The whole record last loaded or saved; null until get_settings answers.
  // A ref, so that quick successive patches each carry the earlier ones.
  const settingsRef = useRef<AppSettings | null>(null);
  const [mappings, setMappings] = useState<TrackMapping[]>([]);
  const [selectedMappingId, setSelectedMappingId] = useState<string | null>(null);
  const [inputDir, setInputDir] = useState<string | null>(null);
  const [outputDir, setOutputDir] = useState<string | null>(null);
  const [reverseSourceDir, setReverseSourceDir] = useState<string | null>(null);
  const [reverseOutputDir, setReverseOutputDir] = useState<string | null>(null);
  const [sampleRate, setSampleRate] = useState<SampleRate>(48000);
  const [channelLayout, setChannelLayout] = useState<ChannelLayout>("auto");
  const [sessionLabel, setSessionLabel] = useState("");
  const [labelLoaded, setLabelLoaded] = useState(false);
  const [view, setView] = useState<View>("home");
  const [mixerSupported, setMixerSupported] = useState(false);
  const [outputWavCount, setOutputWavCount] = useState(0);
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [updateDialogOpen, setUpdateDialogOpen] = useState(false);
  const [forwardJob, setForwardJob] = useState<JobState>(IDLE_JOB);
  const [reverseJob, setReverseJob] = useState<JobState>(IDLE_JOB);
  const [forwardStopping, setForwardStopping] = useState(false);
  const [reverseStopping, setReverseStopping] = useState(false);

  const jobsRef = useRef({ forwardJob, reverseJob });
  jobsRef.current = { forwardJob, reverseJob };

  const patchSettings = useCallback((patch: SettingsPatch) => {
    const current = settingsRef.current;
    if (!current) return;
    const next: AppSettings = { ...current, ...patch };
    settingsRef.current = next;
    invoke("save_settings", { settings: next }).catch(ignore);
  }, []);

  // Start-up: all calls at once, each applied when it answers.
  useEffect(() => {
    let alive = true;
    const unlisteners: Unlisten[] = [];
    const reads = startup ?? startStartupReads();

    reads.settings
      .then((s) => {
        if (!alive || !s || typeof s !== "object") return;
        settingsRef.current = s;
        if (s.theme) setTheme(s.theme);
        if (s.input_directory != null) setInputDir(s.input_directory);
        if (s.output_directory != null) setOutputDir(s.output_directory);
        if (s.reverse_source_dir != null) setReverseSourceDir(s.reverse_source_dir);
        if (s.reverse_output_dir != null) setReverseOutputDir(s.reverse_output_dir);
        const rate = sampleRateFromSetting(s.reverse_sample_rate);
        if (rate) setSampleRate(rate);
        if (s.reverse_channel_layout != null) setChannelLayout(layoutFromSetting(s.reverse_channel_layout));
        if (s.reverse_session_label) {
          setSessionLabel(s.reverse_session_label);
          setLabelLoaded(true);
        }
      })
      .catch(ignore);

    reads.mixerSupported
      .then((v) => alive && setMixerSupported(v === true))
      .catch(() => alive && setMixerSupported(false));

    Promise.all([reads.mappings, reads.selectedId])
      .then(([list, stored]) => {
        if (!alive || !Array.isArray(list)) return;
        setMappings(list);
        setSelectedMappingId(stored ?? list[0]?.id ?? null);
      })
      .catch(ignore);

    reads.updates
      .then((r) => {
        if (alive && r && r.update_available === true) setUpdateAvailable(true);
      })
      .catch(ignore);

    const subscribe = (event: string, handler: () => void) =>
      listen(event, handler)
        .then((u) => {
          if (alive) unlisteners.push(u);
          else u();
        })
        .catch(ignore);
    void subscribe("show-about", () => setAboutOpen(true));
    void subscribe("show-update-dialog", () => setUpdateDialogOpen(true));

    return () => {
      alive = false;
      unlisteners.forEach((u) => u());
    };
  }, []);

  useEffect(() => {
    document.documentElement.classList.toggle("light", theme === "light");
  }, [theme]);

  // WAV files in the forward output folder, refreshed when the folder or the job changes.
  const forwardStatus = forwardJob.status;
  useEffect(() => {
    if (!outputDir) {
      setOutputWavCount(0);
      return;
    }
    let current = true;
    invoke<{ wav_count?: number }>("get_wav_dir_size", { dir: outputDir })
      .then((r) => current && setOutputWavCount(typeof r?.wav_count === "number" ? r.wav_count : 0))
      .catch(() => current && setOutputWavCount(0));
    return () => {
      current = false;
    };
  }, [outputDir, forwardStatus]);

  const goHome = useCallback(() => {
    const { forwardJob: fwd, reverseJob: rev } = jobsRef.current;
    if (fwd.status === "running") stopRun("stop_conversion", "conversion_event", setForwardStopping);
    if (rev.status === "running") stopRun("stop_reverse_conversion", "reverse_conversion_event", setReverseStopping);
    // Later events of a stopping job are no longer wanted anywhere.
    for (const job of [fwd, rev]) {
      try {
        job.unsubscribe?.();
      } catch {
        // nothing to undo
      }
    }
    setForwardJob(IDLE_JOB);
    setReverseJob(IDLE_JOB);
    setView("home");
  }, []);

  const toggleTheme = () => {
    const next: Theme = theme === "dark" ? "light" : "dark";
    setTheme(next);
    patchSettings({ theme: next });
  };

  const onMappingsChange = useCallback(
    (list: TrackMapping[], id: string | null) => {
      setMappings(list);
      setSelectedMappingId(id);
      patchSettings({ selected_mapping_id: id });
    },
    [patchSettings],
  );

  const mappingProps = { mappings, selectedMappingId, onMappingsChange };

  let content: ReactNode;
  if (view === "forward") {
    content = (
      <ForwardView
        {...mappingProps}
        inputDir={inputDir}
        outputDir={outputDir}
        onInputDirChange={(dir) => {
          setInputDir(dir);
          patchSettings({ input_directory: dir });
        }}
        onOutputDirChange={(dir) => {
          setOutputDir(dir);
          patchSettings({ output_directory: dir });
        }}
        mixerSupported={mixerSupported}
        outputWavCount={outputWavCount}
        job={forwardJob}
        setJob={setForwardJob}
        previousJobStopping={forwardStopping}
      />
    );
  } else if (view === "reverse") {
    content = (
      <ReverseView
        {...mappingProps}
        sourceDir={reverseSourceDir}
        outputDir={reverseOutputDir}
        onSourceDirChange={(dir) => {
          setReverseSourceDir(dir);
          patchSettings({ reverse_source_dir: dir });
        }}
        onOutputDirChange={(dir) => {
          setReverseOutputDir(dir);
          patchSettings({ reverse_output_dir: dir });
        }}
        sampleRate={sampleRate}
        onSampleRateChange={(rate) => {
          setSampleRate(rate);
          patchSettings({ reverse_sample_rate: rate });
        }}
        channelLayout={channelLayout}
        onChannelLayoutChange={(layout) => {
          setChannelLayout(layout);
          patchSettings({ reverse_channel_layout: layoutToSetting(layout) });
        }}
        sessionLabel={sessionLabel}
        onSessionLabelChange={(label) => {
          setSessionLabel(label);
          patchSettings({ reverse_session_label: sessionLabelToSetting(label) });
        }}
        setSessionLabel={setSessionLabel}
        labelLoaded={labelLoaded}
        setLabelLoaded={setLabelLoaded}
        job={reverseJob}
        setJob={setReverseJob}
        previousJobStopping={reverseStopping}
      />
    );
  } else {
    content = <HomeView onPick={setView} />;
  }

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
              onClick={() => setUpdateDialogOpen(true)}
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
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
      {updateDialogOpen && renderUpdateDialog ? renderUpdateDialog(() => setUpdateDialogOpen(false)) : null}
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
