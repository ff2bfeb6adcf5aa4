// Pieces both conversion views show alike: the folder pair, the mapping card, and the
// job block (bar, status row, statistics, buttons, log).
import { useId, useState, type ReactNode } from "react";
import type { JobStatus } from "../app/viewProps";
import { Button } from "../components/Button";
import { FolderPicker, type FolderPickerProps } from "../components/FolderPicker";
import { TrackMappingSelector, type TrackMappingSelectorProps } from "../mappings/TrackMappingSelector";
import { ConversionLogDialog } from "./ConversionLogDialog";
import type { ViewJob } from "./jobState";

const CARD = "rounded-lg border border-[var(--border)] bg-[var(--bg-card)] p-4";

export type FolderField = Pick<FolderPickerProps, "label" | "helpText" | "value" | "onChange">;

function FolderPairCard({ first, second, disabled }: { first: FolderField; second: FolderField; disabled: boolean }) {
  return (
    <section className={CARD}>
      <div className="grid grid-cols-2 gap-4">
        {[first, second].map((f) => (
          <FolderPicker
            key={f.label}
            label={f.label}
            helpText={f.helpText}
            value={f.value}
            onChange={f.onChange}
            disabled={disabled}
          />
        ))}
      </div>
    </section>
  );
}

function MappingCard(props: TrackMappingSelectorProps) {
  return (
    <section className={`${CARD} flex flex-col gap-2`}>
      <span className="text-xs font-medium text-[var(--text-secondary)]">Track Mapping</span>
      <TrackMappingSelector
        mappings={props.mappings}
        selectedId={props.selectedId}
        disabled={props.disabled}
        onChange={props.onChange}
      />
    </section>
  );
}

/**
 * A conversion view: its two folders, the mapping, and the card with the job's hints and
 * panel (`children`); `after` follows the cards (a dialog).
 */
export function JobViewLayout(props: {
  folders: [FolderField, FolderField];
  mapping: Omit<TrackMappingSelectorProps, "disabled">;
  running: boolean;
  children: ReactNode;
  after?: ReactNode;
}) {
  return (
    <div className="flex flex-col gap-3">
      <FolderPairCard first={props.folders[0]} second={props.folders[1]} disabled={props.running} />

      <MappingCard {...props.mapping} disabled={props.running} />

      <section className={`${CARD} flex flex-col gap-3`}>{props.children}</section>

      {props.after}
    </div>
  );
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

export interface JobBlockProps {
  job: ViewJob;
  /** The bar's CSS transition while the job runs and otherwise. */
  barTransition: string;
  clockText: (seconds: number) => string;
  /** Links shown before "View Log". */
  links: ReactNode;
  /** Four statistics with their captions, dimmed unless `statsShown` (a completed job). */
  stats: [string, string][];
  statsShown: boolean;
  canStart: boolean;
  startLabel: string;
  runningLabel: string;
  againLabel: string;
  onStart: () => void;
  onStop: () => void;
  onReset: () => void;
}

export function JobBlock(props: JobBlockProps) {
  const { job } = props;
  const [logOpen, setLogOpen] = useState(false);
  const statusId = useId();
  const status = job.status;
  const running = status === "running";
  const finished = status === "complete" || status === "error" || status === "stopped";

  return (
    <>
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(job.progress)}
        aria-describedby={statusId}
        className="w-full rounded-full overflow-hidden"
        style={{ height: 10, background: "var(--progress-bg)" }}
      >
        <div
          data-testid="progress-fill"
          className="h-full rounded-full"
          style={{ width: `${job.progress}%`, background: barColour(status), transition: props.barTransition }}
        />
      </div>

      <div className="flex items-center gap-3 text-xs">
        {/* Wraps rather than clips: a failure's text is read whole. */}
        <span id={statusId} role="status" data-testid="status-line" className="flex-1 min-w-0 break-words" style={{ color: statusColour(status) }}>
          {job.statusLine}
          {running && job.byteLine ? ` — ${job.byteLine}` : ""}
        </span>
        {running && (
          <span data-testid="clock" className="shrink-0 text-[var(--text-muted)]">
            {props.clockText(job.elapsed)}
            {job.eta != null ? ` · ${props.clockText(job.eta)} left` : ""}
          </span>
        )}
        {props.links}
        {job.logLines.length > 0 && <LinkButton onClick={() => setLogOpen(true)}>View Log</LinkButton>}
      </div>

      <div data-testid="stats" className="grid grid-cols-4 gap-2" style={{ opacity: props.statsShown ? 1 : 0.5 }}>
        {props.stats.map(([value, caption]) => (
          <StatCell key={caption} value={value} caption={caption} />
        ))}
      </div>

      <div className="flex gap-2">
        {finished ? (
          <Button variant="secondary" className="flex-1" onClick={props.onReset}>
            {props.againLabel}
          </Button>
        ) : (
          <>
            <Button variant="primary" className="flex-1" disabled={!props.canStart || running} onClick={props.onStart}>
              {running ? props.runningLabel : props.startLabel}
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
    </>
  );
}
