import { useEffect, useRef, useState } from "react";
import type { ForwardViewProps } from "../app/viewProps";
import { FolderPicker } from "../components/FolderPicker";
import { invoke, listen } from "../lib/ipc";
import { errorText } from "../lib/errorText";
import { countNamed, toTrackList } from "../mappings/model";
import { TrackMappingSelector } from "../mappings/TrackMappingSelector";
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
import { idleJob, releaseSubscription, updateJob, viewJob, type ViewJob } from "./jobState";

function ignore() {}

const TICK_MS = 200;

export function ForwardView(props: ForwardViewProps) {
  const { inputDir, outputDir, mappings, selectedMappingId, setJob } = props;
  const job = viewJob(props.job);
  const [directBytes, setDirectBytes] = useState<number | null>(null);
  const directAnswer = useRef<((accepted: boolean) => void) | null>(null);

  // A run's start flow spans several answers; it goes on only while this view
  // is shown and no reset happened since it began.
  const runRef = useRef(0);
  const mountedRef = useRef(true);
  const jobRef = useRef(job);
  jobRef.current = job;
  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
      directAnswer.current?.(false);
    };
  }, []);

  const mapping = mappings.find((m) => m.id === selectedMappingId) ?? null;
  const trackList = mapping ? toTrackList(mapping) : null;
  const namedTracks = trackList ? countNamed(trackList) : 0;
  const status = job.status;
  const running = status === "running";
  // A stopping job still watches the stop flag that a new start would clear: wait for its end.
  const canConvert =
    !!inputDir && !!outputDir && !!mapping && namedTracks > 0 && status === "idle" && !props.previousJobStopping;

  // The clock and the bar's easing towards the job's percentage.
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => {
      updateJob(setJob, (j) => {
        if (j.status !== "running") return j;
        const elapsed = j.startedAt != null ? (Date.now() - j.startedAt) / 1000 : j.elapsed;
        return { ...j, elapsed, progress: easeProgress(j.progress, j.targetProgress ?? 0) };
      });
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [running, setJob]);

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
    const run = ++runRef.current;
    const current = () => mountedRef.current && runRef.current === run;
    const set = (fn: (j: ViewJob) => ViewJob) => {
      if (current()) updateJob(setJob, fn);
    };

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

    let unsubscribe: () => void;
    try {
      unsubscribe = await listen("conversion_event", (payload) => {
        updateJob(setJob, (j) => applyConversionEvent(j, payload));
      });
    } catch (e) {
      set((j) => ({ ...j, status: "error", statusLine: errorText(e) }));
      return;
    }
    if (!current()) {
      unsubscribe();
      return;
    }
    set((j) => ({ ...j, unsubscribe }));

    try {
      const ffmpegPath = await invoke<string>("get_ffmpeg_path");
      if (!current()) return;
      await invoke("start_conversion", {
        params: {
          input_dir: inputDir,
          output_dir: outputDir,
          track_list: trackList,
          channel_prefix: mapping.channel_prefix,
          ffmpeg_path: ffmpegPath,
          allow_direct: allowDirect,
        },
      });
    } catch (e) {
      if (!current()) return;
      unsubscribe();
      set((j) => ({ ...j, status: "error", statusLine: errorText(e), unsubscribe: null }));
    }
  };

  const stop = () => {
    invoke("stop_conversion").catch(ignore);
  };

  const reset = () => {
    runRef.current += 1;
    releaseSubscription(jobRef.current);
    setJob(idleJob());
  };

  const openFolder = () => {
    if (outputDir) invoke("open_folder", { path: outputDir }).catch(ignore);
  };

  const openMixer = () => {
    if (outputDir) invoke("open_mixer_window", { outputDir, mappingId: selectedMappingId ?? null }).catch(ignore);
  };

  return (
    <div className="flex flex-col gap-3">
      <section className="rounded-lg border border-[var(--border)] bg-[var(--bg-card)] p-4">
        <div className="grid grid-cols-2 gap-4">
          <FolderPicker
            label="Input Folder (X-LIVE SD card)"
            helpText="Select the folder that contains your SD Card files (with names like 00000001.WAV)."
            value={inputDir}
            onChange={props.onInputDirChange}
            disabled={running}
          />
          <FolderPicker
            label="Output Folder (must be empty)"
            helpText="Select the folder where you want your converted, renamed files to be written."
            value={outputDir}
            onChange={props.onOutputDirChange}
            disabled={running}
          />
        </div>
      </section>

      <section className="rounded-lg border border-[var(--border)] bg-[var(--bg-card)] p-4 flex flex-col gap-2">
        <span className="text-xs font-medium text-[var(--text-secondary)]">Track Mapping</span>
        <TrackMappingSelector
          mappings={mappings}
          selectedId={selectedMappingId}
          disabled={running}
          onChange={props.onMappingsChange}
        />
      </section>

      <section className="rounded-lg border border-[var(--border)] bg-[var(--bg-card)] p-4 flex flex-col gap-3">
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
      </section>

      {directBytes != null && (
        <DirectConversionDialog
          bytes={directBytes}
          onCancel={() => directAnswer.current?.(false)}
          onConfirm={() => directAnswer.current?.(true)}
        />
      )}
    </div>
  );
}
