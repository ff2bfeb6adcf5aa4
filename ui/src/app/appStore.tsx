// The main window's state shared through a context: the reducer's state, and the
// actions that change it (the settings-saving ones save as they change).
import {
  createContext,
  useContext,
  useMemo,
  useReducer,
  useRef,
  type Dispatch,
  type ReactNode,
} from "react";
import { invoke, listen, type Unlisten } from "../lib/ipc";
import { useLatest } from "../lib/useLatest";
import type { TrackMapping } from "../mappings/model";
import {
  appReducer,
  initialAppState,
  type AppAction,
  type AppState,
  type JobKind,
  type PlainFields,
  type View,
} from "./appState";
import {
  layoutToSetting,
  sessionLabelToSetting,
  type AppSettings,
  type ChannelLayout,
  type SampleRate,
  type SettingsPatch,
  type Theme,
} from "./settings";
import type { SetJobState } from "./viewProps";

function ignore() {}

/** Longest wait for a stopped run's last event before a new start is allowed anyway. */
export const STOP_WAIT_MS = 30_000;
const TERMINAL_EVENTS = new Set(["complete", "error", "stopped"]);

const STOP: Record<JobKind, { command: string; event: string }> = {
  forward: { command: "stop_conversion", event: "conversion_event" },
  reverse: { command: "stop_reverse_conversion", event: "reverse_conversion_event" },
};

/**
 * Stops a run that the view no longer follows, and reports while it is still
 * ending: the frame's own subscription is made before the stop is sent, so
 * the run's last event cannot slip past it.
 */
function stopRun(kind: JobKind, setStopping: (v: boolean) => void) {
  const { command, event } = STOP[kind];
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
    .finally(() => invoke(command).catch(ignore));
}

export interface AppActions {
  dispatch: Dispatch<AppAction>;
  /** Keeps the whole record loaded at start-up; patches merge into it from then on. */
  settingsLoaded(settings: AppSettings): void;
  /** Merges the patch into the last loaded or saved record and saves the whole; dropped before a load. */
  patchSettings(patch: SettingsPatch): void;
  setView(view: View): void;
  setTheme(theme: Theme): void;
  setInputDir(dir: string): void;
  setOutputDir(dir: string): void;
  setReverseSourceDir(dir: string): void;
  setReverseOutputDir(dir: string): void;
  setSampleRate(rate: SampleRate): void;
  setChannelLayout(layout: ChannelLayout): void;
  /** The user typed a label: shown and saved. */
  typeSessionLabel(label: string): void;
  /** The reverse view filled the label in by itself: shown, not saved. */
  fillSessionLabel(label: string): void;
  setLabelLoaded(loaded: boolean): void;
  /** A new mapping list or selection from the mapping selector; saves the selection. */
  changeMappings(mappings: TrackMapping[], selectedId: string | null): void;
  setJob: Record<JobKind, SetJobState>;
  /** Stops running jobs, ends their subscriptions, resets both and shows the home view. */
  goHome(): void;
  setAboutOpen(open: boolean): void;
  setUpdateDialogOpen(open: boolean): void;
}

const StateContext = createContext<AppState | null>(null);
const ActionsContext = createContext<AppActions | null>(null);

export function AppStoreProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(appReducer, initialAppState);
  // The whole settings record last loaded or saved: successive patches each carry the
  // earlier ones even before a render. Touched only by actions.
  const settingsRef = useRef<AppSettings | null>(null);
  // The state the last commit showed, for actions that act on what the user saw.
  const stateRef = useLatest(state);

  const actions = useMemo<AppActions>(() => {
    const set = (fields: Partial<PlainFields>) => dispatch({ type: "set", fields });
    const patchSettings = (patch: SettingsPatch) => {
      const current = settingsRef.current;
      if (!current) return;
      const next: AppSettings = { ...current, ...patch };
      settingsRef.current = next;
      invoke("save_settings", { settings: next }).catch(ignore);
    };
    // A field shown from the settings: shown at once, saved in its stored form.
    const saving =
      <K extends keyof PlainFields>(field: K, toSetting: (value: PlainFields[K]) => SettingsPatch) =>
      (value: PlainFields[K]) => {
        set({ [field]: value } as Partial<PlainFields>);
        patchSettings(toSetting(value));
      };
    const setJob = (kind: JobKind): SetJobState => (update) => dispatch({ type: "job", kind, update });
    return {
      dispatch,
      settingsLoaded: (settings) => {
        settingsRef.current = settings;
        dispatch({ type: "settingsLoaded", settings });
      },
      patchSettings,
      setView: (view) => set({ view }),
      setTheme: saving("theme", (theme) => ({ theme })),
      setInputDir: saving("inputDir", (dir) => ({ input_directory: dir })),
      setOutputDir: saving("outputDir", (dir) => ({ output_directory: dir })),
      setReverseSourceDir: saving("reverseSourceDir", (dir) => ({ reverse_source_dir: dir })),
      setReverseOutputDir: saving("reverseOutputDir", (dir) => ({ reverse_output_dir: dir })),
      setSampleRate: saving("sampleRate", (rate) => ({ reverse_sample_rate: rate })),
      setChannelLayout: saving("channelLayout", (layout) => ({ reverse_channel_layout: layoutToSetting(layout) })),
      typeSessionLabel: saving("sessionLabel", (label) => ({ reverse_session_label: sessionLabelToSetting(label) })),
      fillSessionLabel: (label) => set({ sessionLabel: label }),
      setLabelLoaded: (loaded) => set({ labelLoaded: loaded }),
      changeMappings: (mappings, selectedId) => {
        set({ mappings, selectedMappingId: selectedId });
        patchSettings({ selected_mapping_id: selectedId });
      },
      setJob: { forward: setJob("forward"), reverse: setJob("reverse") },
      goHome: () => {
        const { jobs } = stateRef.current;
        for (const kind of ["forward", "reverse"] as const) {
          if (jobs[kind].status === "running")
            stopRun(kind, (value) => dispatch({ type: "stopping", kind, value }));
        }
        // Later events of a stopping job are no longer wanted anywhere.
        for (const job of [jobs.forward, jobs.reverse]) {
          try {
            job.unsubscribe?.();
          } catch {
            // nothing to undo
          }
        }
        dispatch({ type: "wentHome" });
      },
      setAboutOpen: (open) => set({ aboutOpen: open }),
      setUpdateDialogOpen: (open) => set({ updateDialogOpen: open }),
    };
  }, []);

  return (
    <ActionsContext.Provider value={actions}>
      <StateContext.Provider value={state}>{children}</StateContext.Provider>
    </ActionsContext.Provider>
  );
}

export function useAppState(): AppState {
  const s = useContext(StateContext);
  if (!s) throw new Error("useAppState outside AppStoreProvider");
  return s;
}

export function useAppActions(): AppActions {
  const a = useContext(ActionsContext);
  if (!a) throw new Error("useAppActions outside AppStoreProvider");
  return a;
}
