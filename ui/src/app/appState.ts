// The main window's state in one record, changed only through `appReducer`.
import type { SetStateAction } from "react";
import type { TrackMapping } from "../mappings/model";
import {
  layoutFromSetting,
  sampleRateFromSetting,
  type AppSettings,
  type ChannelLayout,
  type SampleRate,
  type Theme,
} from "./settings";
import { IDLE_JOB, type JobState } from "./viewProps";

export type View = "home" | "forward" | "reverse";
export type JobKind = "forward" | "reverse";

export interface AppState {
  theme: Theme;
  mappings: TrackMapping[];
  selectedMappingId: string | null;
  inputDir: string | null;
  outputDir: string | null;
  reverseSourceDir: string | null;
  reverseOutputDir: string | null;
  sampleRate: SampleRate;
  channelLayout: ChannelLayout;
  sessionLabel: string;
  /** A stored label was loaded; the reverse view skips its automatic label once. */
  labelLoaded: boolean;
  view: View;
  mixerSupported: boolean;
  outputWavCount: number;
  updateAvailable: boolean;
  aboutOpen: boolean;
  updateDialogOpen: boolean;
  jobs: Record<JobKind, JobState>;
  /** A run stopped by going home has not sent its last event yet. */
  stopping: Record<JobKind, boolean>;
}

export const initialAppState: AppState = {
  theme: "dark",
  mappings: [],
  selectedMappingId: null,
  inputDir: null,
  outputDir: null,
  reverseSourceDir: null,
  reverseOutputDir: null,
  sampleRate: 48000,
  channelLayout: "auto",
  sessionLabel: "",
  labelLoaded: false,
  view: "home",
  mixerSupported: false,
  outputWavCount: 0,
  updateAvailable: false,
  aboutOpen: false,
  updateDialogOpen: false,
  jobs: { forward: IDLE_JOB, reverse: IDLE_JOB },
  stopping: { forward: false, reverse: false },
};

/** Fields that change by plain assignment. */
export type PlainFields = Omit<AppState, "jobs" | "stopping">;

export type AppAction =
  | { type: "set"; fields: Partial<PlainFields> }
  | { type: "settingsLoaded"; settings: AppSettings }
  | { type: "mappingsLoaded"; mappings: TrackMapping[]; storedId: string | null }
  | { type: "job"; kind: JobKind; update: SetStateAction<JobState> }
  | { type: "stopping"; kind: JobKind; value: boolean }
  | { type: "wentHome" };

/** What a loaded settings record shows: each field that holds a value. */
function fromSettings(s: AppSettings): Partial<PlainFields> {
  const shown: Partial<PlainFields> = {};
  if (s.theme) shown.theme = s.theme;
  if (s.input_directory != null) shown.inputDir = s.input_directory;
  if (s.output_directory != null) shown.outputDir = s.output_directory;
  if (s.reverse_source_dir != null) shown.reverseSourceDir = s.reverse_source_dir;
  if (s.reverse_output_dir != null) shown.reverseOutputDir = s.reverse_output_dir;
  const rate = sampleRateFromSetting(s.reverse_sample_rate);
  if (rate) shown.sampleRate = rate;
  if (s.reverse_channel_layout != null) shown.channelLayout = layoutFromSetting(s.reverse_channel_layout);
  if (s.reverse_session_label) {
    shown.sessionLabel = s.reverse_session_label;
    shown.labelLoaded = true;
  }
  return shown;
}

export function appReducer(state: AppState, action: AppAction): AppState {
  switch (action.type) {
    case "set":
      return { ...state, ...action.fields };
    case "settingsLoaded":
      return { ...state, ...fromSettings(action.settings) };
    case "mappingsLoaded":
      // A stored id is taken even when no mapping has it; then nothing is selected.
      return {
        ...state,
        mappings: action.mappings,
        selectedMappingId: action.storedId ?? action.mappings[0]?.id ?? null,
      };
    case "job": {
      const prev = state.jobs[action.kind];
      const next = typeof action.update === "function" ? action.update(prev) : action.update;
      return next === prev ? state : { ...state, jobs: { ...state.jobs, [action.kind]: next } };
    }
    case "stopping":
      return { ...state, stopping: { ...state.stopping, [action.kind]: action.value } };
    case "wentHome":
      return { ...state, jobs: { forward: IDLE_JOB, reverse: IDLE_JOB }, view: "home" };
  }
}
