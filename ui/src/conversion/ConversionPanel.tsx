import { useState, type ReactNode } from "react";
import { Button } from "../components/Button";
import type { JobStatus } from "../app/viewProps";
import { ConversionLogDialog } from "./ConversionLogDialog";
import { clockText, durationText, sizeText } from "./format";
import type { ConversionStats } from "./forwardJob";
import type { ViewJob } from "./jobState";

export interface ConversionPanelProps {
  job: ViewJob;
  canConvert: boolean;
  outputDir: string | null;
  mixerSupported: boolean;
  outputWavCount: number;
  onConvert: () => void;
  onStop: () => void;
  onReset: () => void;
  onOpenFolder: () => void;
  onOpenMixer: () => void;
}

export function statusColour(status: JobStatus): string {
  switch (status) {
    case "error":
      return "var(--danger)";
    case "complete":
      return "var(--success)";
    default:
      return "var(--text-secondary)";
  }
}

export function barColour(status: JobStatus): string {
  switch (status) {
    case "complete":
      return "var(--success)";
    case "error":
      return "var(--danger)";
    case "stopped":
      return "var(--text-muted)";
    default:
      return "var(--accent)";
  }
}

export function LinkButton({ onClick, children }: { onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="text-xs underline shrink-0 text-[var(--accent)] hover:text-[var(--accent-hover)]"
    >
      {children}
    </button>
  );
}

export function StatCell({ value, caption }: { value: string; caption: string }) {
  return (
    <div className="flex flex-col items-center">
      <span className="text-lg font-semibold text-[var(--text-primary)]">{value}</span>
      <span className="text-xs text-[var(--text-muted)]">{caption}</span>
    </div>
  );
}

function statValues(stats: ConversionStats | null): [string, string, string, string] {
  if (!stats) return ["—", "—", "—", "—"];
  return [
    String(stats.files_processed),
    String(stats.tracks_created),
    sizeText(stats.converted_size_bytes),
    stats.audio_length_seconds == null ? "unknown" : durationText(stats.audio_length_seconds),
  ];
}

export function ConversionPanel(props: ConversionPanelProps) {
  const { job, canConvert, outputDir, mixerSupported, outputWavCount } = props;
  const [logOpen, setLogOpen] = useState(false);
  const status = job.status;
  const running = status === "running";
  const finished = status === "complete" || status === "error" || status === "stopped";
  const stats = status === "complete" ? ((job.statistics as ConversionStats | null) ?? null) : null;
  const [files, tracks, size, length] = statValues(stats);

  const showMixer =
    mixerSupported && !!outputDir && (status === "complete" || (status === "idle" && outputWavCount > 0));
  const showFolder = !!outputDir && status !== "running";

  return (
    <div className="flex flex-col gap-3">
      <div className="w-full rounded-full overflow-hidden" style={{ height: 10, background: "var(--progress-bg)" }}>
        <div
          data-testid="progress-fill"
          className="h-full rounded-full"
          style={{
            width: `${job.progress}%`,
            background: barColour(status),
            transition: `width ${running ? "0.4s" : "0.1s"} ease-out`,
          }}
        />
      </div>

      <div className="flex items-center gap-3 text-xs">
        <span data-testid="status-line" className="flex-1 min-w-0 truncate" style={{ color: statusColour(status) }}>
          {job.statusLine}
          {running && job.byteLine ? ` — ${job.byteLine}` : ""}
        </span>
        {running && (
          <span data-testid="clock" className="shrink-0 text-[var(--text-muted)]">
            {clockText(job.elapsed)}
            {job.eta != null ? ` · ${clockText(job.eta)} left` : ""}
          </span>
        )}
        {showMixer && <LinkButton onClick={props.onOpenMixer}>Open Audio Mixer</LinkButton>}
        {showFolder && <LinkButton onClick={props.onOpenFolder}>Open Output Folder</LinkButton>}
        {job.logLines.length > 0 && <LinkButton onClick={() => setLogOpen(true)}>View Log</LinkButton>}
      </div>

      <div data-testid="stats" className="grid grid-cols-4 gap-2" style={{ opacity: stats ? 1 : 0.5 }}>
        <StatCell value={files} caption="WAV files" />
        <StatCell value={tracks} caption="tracks created" />
        <StatCell value={size} caption="converted size" />
        <StatCell value={length} caption="audio length" />
      </div>

      <div className="flex gap-2">
        {finished ? (
          <Button variant="secondary" className="flex-1" onClick={props.onReset}>
            Convert Again
          </Button>
        ) : (
          <>
            <Button variant="primary" className="flex-1" disabled={!canConvert || running} onClick={props.onConvert}>
              {running ? "Converting…" : "Convert"}
            </Button>
            {running && (
              <Button variant="danger" onClick={props.onStop}>
                Stop
              </Button>
            )}
          </>
        )}
      </div>

      {logOpen && <ConversionLogDialog lines={job.logLines} onClose={() => setLogOpen(false)} />}
    </div>
  );
}
