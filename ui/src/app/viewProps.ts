// What the main app's frame hands to the forward and reverse views.
import type { Dispatch, SetStateAction } from "react";
import type { TrackMapping } from "../mappings/model";
import type { ChannelLayout, SampleRate } from "./settings";

export type { TrackMapping } from "../mappings/model";
export type { ChannelLayout, SampleRate } from "./settings";

export type JobStatus = "idle" | "running" | "complete" | "error" | "stopped";

/**
 * One view's job. The frame keeps it (so going home can stop and reset it);
 * its content is the view's business.
 */
export interface JobState {
  status: JobStatus;
  /** 0..100 */
  progress: number;
  /** Estimated seconds left, when known. */
  eta: number | null;
  /** Seconds since the job started. */
  elapsed: number;
  statusLine: string;
  logLines: string[];
  statistics: unknown;
  /** Ends the subscription to the job's events; null when not subscribed. */
  unsubscribe: (() => void) | null;
}

export const IDLE_JOB: JobState = Object.freeze({
  status: "idle",
  progress: 0,
  eta: null,
  elapsed: 0,
  statusLine: "",
  logLines: [],
  statistics: null,
  unsubscribe: null,
}) as JobState;

export type SetJobState = Dispatch<SetStateAction<JobState>>;

/** Called by the mapping selector after any change of the list or the selection. */
export type MappingsChangeHandler = (mappings: TrackMapping[], selectedId: string | null) => void;

interface MappingProps {
  mappings: TrackMapping[];
  selectedMappingId: string | null;
  onMappingsChange: MappingsChangeHandler;
}

interface JobProps {
  job: JobState;
  setJob: SetJobState;
  /**
   * A run of this view that was stopped by going home has not ended yet. A new
   * start would clear the stop flag that run still watches, so the view should
   * not start until this is false again.
   */
  previousJobStopping?: boolean;
}

export interface ForwardViewProps extends MappingProps, JobProps {
  inputDir: string | null;
  outputDir: string | null;
  /** Sets the folder and saves it in the settings. */
  onInputDirChange: (dir: string) => void;
  onOutputDirChange: (dir: string) => void;
  mixerSupported: boolean;
  /** WAV files in the output folder (0 without a folder). */
  outputWavCount: number;
}

export interface ReverseViewProps extends MappingProps, JobProps {
  sourceDir: string | null;
  outputDir: string | null;
  onSourceDirChange: (dir: string) => void;
  onOutputDirChange: (dir: string) => void;
  sampleRate: SampleRate;
  onSampleRateChange: (rate: SampleRate) => void;
  channelLayout: ChannelLayout;
  onChannelLayoutChange: (layout: ChannelLayout) => void;
  sessionLabel: string;
  /** The user typed a label: shown and saved (an empty label saves null). */
  onSessionLabelChange: (label: string) => void;
  /** The view filled the label in by itself: shown, not saved. */
  setSessionLabel: (label: string) => void;
  /** A stored label was loaded; the view skips its automatic label once. */
  labelLoaded: boolean;
  setLabelLoaded: (loaded: boolean) => void;
}
