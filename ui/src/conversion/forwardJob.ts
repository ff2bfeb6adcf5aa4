// The forward job as the view sees it: payloads of "conversion_event", the
// storage check's answer and the progress bar's easing.
import { gb, plural, shortDurationText } from "./format";
import type { ViewJob } from "./jobState";

export interface ConversionStats {
  files_processed: number;
  zero_byte_skipped: number;
  tracks_created: number;
  elapsed_seconds: number | null;
  converted_size_bytes: number;
  audio_length_seconds: number | null;
}

export type ConversionEvent =
  | { type: "started"; total_wav_files: number; named_tracks: number }
  | { type: "log"; message: string }
  | {
      type: "progress";
      percent: number | null;
      step: string;
      eta_seconds?: number;
      bytes_done?: number;
      bytes_total?: number;
      phase?: string;
    }
  | { type: "complete"; stats: ConversionStats }
  | { type: "error"; message: string }
  | { type: "stopped" };

export type StorageOutcome = "ready" | "needs_direct_confirmation" | "insufficient";

export interface StorageCheck {
  outcome: StorageOutcome;
  strategy: "local_scratch" | "local_input_only" | "destination_scratch" | "direct" | null;
  staging_copy_bytes: number;
  required_bytes: number;
  available_bytes: number;
  shortage_bytes: number | null;
}

export function isNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

export function asText(v: unknown): string {
  return typeof v === "string" ? v : v == null ? "" : String(v);
}

// Both jobs' events share these shapes.

/** The job with one more log line from a "log" payload. */
export function withLogLine(job: ViewJob, ev: Record<string, unknown>): ViewJob {
  return { ...job, logLines: [...job.logLines, asText(ev.message)] };
}

/** What a "progress" payload sets besides the percentage. */
export function progressFields(ev: Record<string, unknown>): Pick<ViewJob, "statusLine" | "eta" | "byteLine"> {
  return {
    statusLine: asText(ev.step),
    eta: isNumber(ev.eta_seconds) ? ev.eta_seconds : null,
    byteLine: byteLineOf(ev.bytes_done, ev.bytes_total),
  };
}

/** A completed run: the bar fills and the statistics show. */
export function completedJob(job: ViewJob, statistics: unknown, statusLine: string): ViewJob {
  return { ...job, status: "complete", progress: 100, eta: null, byteLine: null, statusLine, statistics };
}

/** A run that ended without completing: the bar empties and the line tells why. */
export function endedJob(job: ViewJob, status: "error" | "stopped", statusLine: string): ViewJob {
  return { ...job, status, progress: 0, eta: null, byteLine: null, statusLine };
}

/**
 * A run the job reported as failed: the line shows the failure, and the log ends with it
 * too, since the job's own lines stop before it. A repeated report changes nothing.
 */
export function failedJob(job: ViewJob, message: string): ViewJob {
  if (job.status === "error" && job.statusLine === message) return job;
  return { ...endedJob(job, "error", message), logLines: [...job.logLines, message] };
}

/** "{done} of {total} GB" when both counts are known and the total is above 0. */
export function byteLineOf(done: unknown, total: unknown): string | null {
  return isNumber(done) && isNumber(total) && total > 0 ? `${gb(done)} of ${gb(total)} GB` : null;
}

export function shortageLogLine(available: number, required: number, shortage: number): string {
  return `Disk space check: ${gb(available)} GB available, ${gb(required)} GB required — SHORT by ${gb(shortage)} GB`;
}

export function shortageStatusLine(shortage: number): string {
  return `Not enough disk space — need ${gb(shortage)} GB more on the output drive. Free up space or choose a different output folder.`;
}

export const DIRECT_PENDING_STATUS = "Not enough space for a temporary copy of the SD card…";
export const DIRECT_ACCEPTED_LOG = "Disk space: no room for a temporary copy — converting directly from the SD card";
export const CHECK_SKIPPED_LOG = "Disk space check skipped (could not read)";

/** The first log line of a run whose storage check answered "ready". */
export function readyLogLine(strategy: StorageCheck["strategy"]): string {
  return strategy === "local_input_only" || strategy === "destination_scratch"
    ? "Disk space OK (not enough room on this computer, so the destination drive is used for temporary files)"
    : "Disk space OK";
}

/** The job state after one "conversion_event" payload. */
export function applyConversionEvent(job: ViewJob, payload: unknown): ViewJob {
  const ev = (payload ?? {}) as Record<string, unknown>;
  switch (ev.type) {
    case "log":
      return withLogLine(job, ev);
    case "progress": {
      // A task that was past its last stop test can still report; a finished
      // run keeps its final status.
      if (job.status !== "running") return job;
      return {
        ...job,
        targetProgress: isNumber(ev.percent) ? ev.percent : (job.targetProgress ?? 0),
        ...progressFields(ev),
      };
    }
    case "complete": {
      const stats = (ev.stats ?? {}) as Partial<ConversionStats>;
      const created = isNumber(stats.tracks_created) ? stats.tracks_created : 0;
      if (created === 0) {
        return {
          ...job,
          status: "error",
          progress: 0,
          eta: null,
          byteLine: null,
          statusLine: "Conversion failed — no tracks were created. Check the log for details.",
          statistics: stats,
        };
      }
      const elapsed = isNumber(stats.elapsed_seconds) ? stats.elapsed_seconds : 0;
      return completedJob(job, stats, `Done! Created ${created} track${plural(created)} in ${shortDurationText(elapsed)}.`);
    }
    case "error":
      return failedJob(job, asText(ev.message));
    case "stopped":
      return endedJob(job, "stopped", "Conversion stopped.");
    default:
      return job;
  }
}

/**
 * One 200 ms step of the bar towards the job's percentage: a quarter of the
 * gap, at least 0.4 points, never past 99 before "complete".
 */
export function easeProgress(progress: number, target: number): number {
  const t = Math.min(target, 99);
  if (t <= progress) return progress;
  return Math.min(progress + Math.max(0.4, (t - progress) * 0.25), t);
}

/** "about N GB" of the direct-conversion question: whole gibibytes, at least 1. */
export function aboutGb(bytes: number): string {
  return `${Math.max(1, Math.round(bytes / 1_073_741_824))} GB`;
}
