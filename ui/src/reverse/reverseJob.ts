// The reverse job as the view sees it: the match preview, the disk estimate
// and the payloads of "reverse_conversion_event".
import { asText, completedJob, endedJob, failedJob, isNumber, progressFields, withLogLine } from "../conversion/forwardJob";
import { gb, plural, shortDurationText } from "../conversion/format";
import type { ViewJob } from "../conversion/jobState";

export interface ChannelMatch {
  channel: number;
  slot_name: string | null;
  matched_file: string | null;
  ambiguous: boolean;
}

export interface ReverseMatchPreview {
  channels: ChannelMatch[];
  unmatched_files: string[];
  matched_channels: number;
  silent_channels: number;
  max_matched_channel: number;
  session_channels: number;
}

export interface DiskSpaceCheck {
  estimated_output_bytes: number;
  safety_margin_bytes: number;
  total_required_bytes: number;
  available_bytes: number;
  is_sufficient: boolean;
  shortage_bytes: number | null;
}

export interface ReverseStats {
  channels_written: number;
  matched_channels: number;
  silent_channels: number;
  takes_created: number;
  total_output_bytes: number;
  audio_length_secs: number | null;
  sample_rate: number;
  session_dir: string;
  session_channels: number;
  elapsed_seconds: number | null;
}

const SESSION_LABEL_MAX = 16;

/** The card shows printable ASCII only: those characters of the name, the first 16. */
export function sanitizeSessionLabel(name: string): string {
  let out = "";
  for (const ch of name) {
    const code = ch.codePointAt(0) ?? 0;
    if (code >= 32 && code <= 126) {
      out += ch;
      if (out.length === SESSION_LABEL_MAX) break;
    }
  }
  return out;
}

export function diskOkLogLine(check: DiskSpaceCheck): string {
  return `Disk space OK: ${gb(check.available_bytes)} GB available, ~${gb(check.total_required_bytes)} GB estimated required`;
}

function count(v: unknown): number {
  return isNumber(v) ? v : 0;
}

/** The job state after one "reverse_conversion_event" payload. */
export function applyReverseEvent(job: ViewJob, payload: unknown): ViewJob {
  const ev = (payload ?? {}) as Record<string, unknown>;
  switch (ev.type) {
    case "started": {
      if (job.status !== "running") return job;
      const matched = count(ev.matched_channels);
      return {
        ...job,
        statusLine: `Generating ${matched} channel${plural(matched)} (${count(ev.session_channels)}-ch layout, ${count(ev.silent_channels)} silent)…`,
      };
    }
    case "log":
      return withLogLine(job, ev);
    case "progress":
      // A finished run keeps its final status.
      if (job.status !== "running") return job;
      return { ...job, progress: isNumber(ev.percent) ? ev.percent : job.progress, ...progressFields(ev) };
    case "complete": {
      const stats = (ev.stats ?? {}) as Partial<ReverseStats>;
      const takes = count(stats.takes_created);
      const matched = count(stats.matched_channels);
      return completedJob(
        job,
        stats,
        `Done! Wrote ${takes} take file${plural(takes)} (${matched} channel${plural(matched)}) in ${shortDurationText(count(stats.elapsed_seconds))}.`,
      );
    }
    case "error":
      return failedJob(job, asText(ev.message));
    case "stopped":
      return endedJob(job, "stopped", "Generation stopped.");
    default:
      return job;
  }
}
