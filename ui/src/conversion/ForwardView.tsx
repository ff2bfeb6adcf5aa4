import { useEffect, useRef, useState } from "react";
import type { ForwardViewProps } from "../app/viewProps";
import { invoke } from "../lib/ipc";
import { countNamed, toTrackList } from "../mappings/model";
import { ConversionPanel } from "./ConversionPanel";
import { DirectConversionDialog } from "./DirectConversionDialog";
import {
  applyConversionEvent,
  CHECK_SKIPPED_LOG,
  DIRECT_ACCEPTED_LOG,
  DIRECT_PENDING_STATUS,
  easeProgress,
  readyLogLine,
  shortageLogLine,
  shortageStatusLine,
  type StorageCheck,
} from "./forwardJob";
import { JobViewLayout } from "./JobParts";
import { idleJob, viewJob, type ViewJob } from "./jobState";
import { ignore, subscribeAndStart, useJobRun, useRunningTick } from "./jobRun";

// The clock and the bar's easing towards the job's percentage.
function tick(j: ViewJob): ViewJob {
  const elapsed = j.startedAt != null ? (Date.now() - j.startedAt) / 1000 : j.elapsed;
  return { ...j, elapsed, progress: easeProgress(j.progress, j.targetProgress ?? 0) };
}

export function ForwardView(props: ForwardViewProps) {
  const { inputDir, outputDir, mappings, selectedMappingId, setJob } = props;
  const job = viewJob(props.job);
  const [directBytes, setDirectBytes] = useState<number | null>(null);
  const directAnswer = useRef<((accepted: boolean) => void) | null>(null);

  const { begin, reset } = useJobRun(job, setJob);
  // A closed view declines a pending question (after the run guard has ended the run).
  useEffect(() => () => directAnswer.current?.(false), []);

  const mapping = mappings.find((m) => m.id === selectedMappingId) ?? null;
  const trackList = mapping ? toTrackList(mapping) : null;
  const namedTracks = trackList ? countNamed(trackList) : 0;
  const status = job.status;
  const running = status === "running";
  // A stopping job still watches the stop flag that a new start would clear: wait for its end.
  const canConvert =
    !!inputDir && !!outputDir && !!mapping && namedTracks > 0 && status === "idle" && !props.previousJobStopping;

  useRunningTick(running, setJob, tick);

  const askDirect = (bytes: number) =>
    new Promise<boolean>((resolve) => {
      directAnswer.current = (accepted) => {
        directAnswer.current = null;
        setDirectBytes(null);
        resolve(accepted);
      };
      setDirectBytes(bytes);
    });

  const start = async () => {
    if (!inputDir || !outputDir || !mapping || !trackList) return;
    const guard = begin();
    const { current, set } = guard;

    set(() => ({
      ...idleJob(),
      status: "running",
      startedAt: Date.now(),
      statusLine: "Checking disk space…",
    }));

    let allowDirect = false;
    let logLines: string[];
    try {
      const check = await invoke<StorageCheck>("check_conversion_storage", {
        inputDir,
        outputDir,
        numNamedTracks: namedTracks,
      });
      if (!current()) return;
      if (check.outcome === "insufficient") {
        const shortage = check.shortage_bytes ?? 0;
        set((j) => ({
          ...j,
          logLines: [shortageLogLine(check.available_bytes, check.required_bytes, shortage)],
          status: "error",
          statusLine: shortageStatusLine(shortage),
        }));
        return;
      }
      if (check.outcome === "needs_direct_confirmation") {
        set((j) => ({ ...j, statusLine: DIRECT_PENDING_STATUS }));
        const accepted = await askDirect(check.staging_copy_bytes);
        if (!current()) return;
        if (!accepted) {
          set((j) => ({ ...j, status: "idle", statusLine: "", startedAt: null }));
          return;
        }
        allowDirect = true;
        logLines = [DIRECT_ACCEPTED_LOG];
      } else {
        logLines = [readyLogLine(check.strategy)];
      }
    } catch {
      if (!current()) return;
      logLines = [CHECK_SKIPPED_LOG];
    }
    set((j) => ({ ...j, logLines, statusLine: "Starting…" }));

    await subscribeAndStart(guard, setJob, "conversion_event", applyConversionEvent, "start_conversion", (ffmpegPath) => ({
      input_dir: inputDir,
      output_dir: outputDir,
      track_list: trackList,
      channel_prefix: mapping.channel_prefix,
      ffmpeg_path: ffmpegPath,
      allow_direct: allowDirect,
    }));
  };

  const stop = () => {
    invoke("stop_conversion").catch(ignore);
  };

  const openFolder = () => {
    if (outputDir) invoke("open_folder", { path: outputDir }).catch(ignore);
  };

  const openMixer = () => {
    if (outputDir) invoke("open_mixer_window", { outputDir, mappingId: selectedMappingId ?? null }).catch(ignore);
  };

  return (
    <JobViewLayout
      folders={[
        {
          label: "Input Folder (X-LIVE SD card)",
          helpText: "Select the folder that contains your SD Card files (with names like 00000001.WAV).",
          value: inputDir,
          onChange: props.onInputDirChange,
        },
        {
          label: "Output Folder (must be empty)",
          helpText: "Select the folder where you want your converted, renamed files to be written.",
          value: outputDir,
          onChange: props.onOutputDirChange,
        },
      ]}
      mapping={{ mappings, selectedId: selectedMappingId, onChange: props.onMappingsChange }}
      running={running}
      after={
        directBytes != null && (
          <DirectConversionDialog
            bytes={directBytes}
            onCancel={() => directAnswer.current?.(false)}
            onConfirm={() => directAnswer.current?.(true)}
          />
        )
      }
    >
      {!canConvert && status === "idle" && (!mapping || namedTracks === 0) && (
        <ul data-testid="hints" className="text-xs text-[var(--text-muted)]">
          {!mapping && <li>· Create or select a track mapping</li>}
          {mapping && namedTracks === 0 && <li>· Add at least one named track to the mapping</li>}
        </ul>
      )}
      <ConversionPanel
        job={job}
        canConvert={canConvert}
        outputDir={outputDir}
        mixerSupported={props.mixerSupported}
        outputWavCount={props.outputWavCount}
        onConvert={() => void start()}
        onStop={stop}
        onReset={reset}
        onOpenFolder={openFolder}
        onOpenMixer={openMixer}
      />
    </JobViewLayout>
  );
}
