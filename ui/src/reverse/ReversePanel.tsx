import type { ReactNode } from "react";
import type { ChannelLayout, SampleRate } from "../app/viewProps";
import { InfoTooltip } from "../components/InfoTooltip";
import { JobBlock, LinkButton } from "../conversion/JobParts";
import { durationText, plural, roundedClockText, sizeText } from "../conversion/format";
import type { ViewJob } from "../conversion/jobState";
import type { DiskSpaceCheck, ReverseMatchPreview, ReverseStats } from "./reverseJob";

export interface ReversePanelProps {
  job: ViewJob;
  startable: boolean;
  preview: ReverseMatchPreview | null;
  diskCheck: DiskSpaceCheck | null;
  sessionLabel: string;
  onSessionLabelChange: (label: string) => void;
  channelLayout: ChannelLayout;
  onChannelLayoutChange: (layout: ChannelLayout) => void;
  sampleRate: SampleRate;
  onSampleRateChange: (rate: SampleRate) => void;
  onGenerate: () => void;
  onStop: () => void;
  onReset: () => void;
  onOpenFolder: (path: string) => void;
}

const LAYOUTS: { value: ChannelLayout; label: string }[] = [
  { value: "auto", label: "Auto (recommended)" },
  { value: "ch8", label: "8 channels" },
  { value: "ch16", label: "16 channels" },
  { value: "ch32", label: "32 channels" },
];

const FIELD =
  "w-full rounded border border-[var(--border)] py-1.5 px-2 text-sm text-[var(--text-primary)] focus:border-[var(--accent)] focus-visible:outline-none disabled:opacity-40";

// The app's drop-down look (native colour scheme of the active theme), as the mapping selector.
const SELECT = `track-mapping-select ${FIELD}`;

function Field({ label, tooltip, htmlFor, children }: { label: string; tooltip: string; htmlFor: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1 min-w-0">
      <div className="flex items-center gap-1.5 text-xs font-medium text-[var(--text-secondary)]">
        <label htmlFor={htmlFor}>{label}</label>
        <InfoTooltip text={tooltip} />
      </div>
      {children}
    </div>
  );
}

function PreviewBox({ preview, diskCheck }: { preview: ReverseMatchPreview; diskCheck: DiskSpaceCheck | null }) {
  const rows = preview.channels.filter((c) => c.matched_file != null);
  const silent = preview.silent_channels;
  const unmatched = preview.unmatched_files.length;
  return (
    <div
      data-testid="match-preview"
      className="rounded border border-[var(--border)] py-2 px-3 text-xs overflow-y-auto"
      style={{ maxHeight: 90, background: "var(--bg-input)" }}
    >
      {preview.matched_channels === 0 ? (
        <div className="text-[var(--text-muted)]">No source files matched this mapping.</div>
      ) : (
        <>
          {rows.map((c) => (
            <div key={c.channel} data-testid="match-row" className="flex items-center gap-2 min-w-0">
              <span className="shrink-0 font-mono text-[var(--text-muted)]" style={{ width: 44 }}>
                ch.{String(c.channel).padStart(2, "0")}
              </span>
              <span className="flex-1 min-w-0 truncate text-[var(--text-primary)]">{c.matched_file}</span>
              {c.ambiguous && (
                <span
                  className="shrink-0"
                  style={{ color: "var(--danger)" }}
                  title="Multiple files matched this slot — using this one (alphabetical)."
                >
                  ambiguous
                </span>
              )}
            </div>
          ))}
          <div data-testid="match-summary" className="mt-1 text-[var(--text-secondary)]">
            {`${preview.matched_channels} matched · ${silent} channel${plural(silent)} silent · ${unmatched} source file${plural(unmatched)} unmatched (ignored)`}
          </div>
        </>
      )}
      <div data-testid="session-layout" className="mt-1 text-[var(--text-secondary)]">
        Session layout: <b>{preview.session_channels}-channel</b>
        {diskCheck && (
          <>
            {" · estimated output "}
            <b>{sizeText(diskCheck.estimated_output_bytes)}</b>
            {!diskCheck.is_sufficient && (
              <>
                {" "}
                <span style={{ color: "var(--danger)" }}>(may exceed free space)</span>
              </>
            )}
          </>
        )}
      </div>
    </div>
  );
}

function statValues(stats: ReverseStats | null): [string, string, string, string] {
  if (!stats) return ["—", "—", "—", "—"];
  const length = stats.audio_length_secs == null ? "unknown" : durationText(stats.audio_length_secs);
  return [
    `${stats.matched_channels}+${stats.silent_channels} (${stats.session_channels}ch)`,
    String(stats.takes_created),
    sizeText(stats.total_output_bytes),
    `${length} · ${stats.sample_rate / 1000}k`,
  ];
}

export function ReversePanel(props: ReversePanelProps) {
  const { job, preview, diskCheck } = props;
  const status = job.status;
  const running = status === "running";
  const stats = status === "complete" ? ((job.statistics as ReverseStats | null) ?? null) : null;
  const [channels, takes, size, length] = statValues(stats);

  return (
    <div className="flex flex-col gap-3">
      <div className="grid grid-cols-3 gap-3">
        <Field
          label="Session Label"
          htmlFor="session-label"
          tooltip="Shown in the mixer to help identify sessions. Note that the output folder name is required to be an 8-digit hex ID."
        >
          <input
            id="session-label"
            type="text"
            maxLength={16}
            placeholder="Mapping name"
            value={props.sessionLabel}
            disabled={running}
            onChange={(e) => props.onSessionLabelChange(e.target.value)}
            // As tall as the native drop-downs beside it, which draw taller than their padding.
            className={`${FIELD} flex-1`}
            style={{ background: "var(--bg-input)" }}
          />
        </Field>
        <Field
          label="Channel Layout"
          htmlFor="channel-layout"
          tooltip="When set to 'Auto', chooses the fewest channels that will write all of your tracks, to save disk space. On X32/M32, match Setup -> Card if you override Auto."
        >
          <select
            id="channel-layout"
            value={props.channelLayout}
            disabled={running}
            onChange={(e) => props.onChannelLayoutChange(e.target.value as ChannelLayout)}
            className={SELECT}
          >
            {LAYOUTS.map((l) => (
              <option key={l.value} value={l.value}>
                {l.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Sample Rate" htmlFor="sample-rate" tooltip="Match to your mixer's sample rate setting.">
          <select
            id="sample-rate"
            value={String(props.sampleRate)}
            disabled={running}
            onChange={(e) => props.onSampleRateChange(Number(e.target.value) === 44100 ? 44100 : 48000)}
            className={SELECT}
          >
            <option value="48000">48000 Hz</option>
            <option value="44100">44100 Hz</option>
          </select>
        </Field>
      </div>

      {preview && status === "idle" && <PreviewBox preview={preview} diskCheck={diskCheck} />}

      <JobBlock
        job={job}
        barTransition="width 300ms"
        clockText={roundedClockText}
        links={stats && <LinkButton onClick={() => props.onOpenFolder(stats.session_dir)}>Open Output Folder</LinkButton>}
        stats={[
          [channels, "channels (matched+silent)"],
          [takes, "take files"],
          [size, "output size"],
          [length, "audio length"],
        ]}
        statsShown={!!stats}
        canStart={props.startable}
        startLabel="Generate"
        runningLabel="Generating…"
        againLabel="Generate Again"
        onStart={props.onGenerate}
        onStop={props.onStop}
        onReset={props.onReset}
      />
    </div>
  );
}
