import { useEffect, useState } from "react";
import type { ReverseViewProps } from "../app/viewProps";
import { CHECK_SKIPPED_LOG, shortageLogLine, shortageStatusLine } from "../conversion/forwardJob";
import { JobViewLayout } from "../conversion/JobParts";
import { ignore, subscribeAndStart, useJobRun, useRunningTick } from "../conversion/jobRun";
import { idleJob, viewJob, type ViewJob } from "../conversion/jobState";
import { invoke } from "../lib/ipc";
import { useLatest } from "../lib/useLatest";
import { toTrackList } from "../mappings/model";
import { ReversePanel } from "./ReversePanel";
import {
  applyReverseEvent,
  diskOkLogLine,
  sanitizeSessionLabel,
  type DiskSpaceCheck,
  type ReverseMatchPreview,
} from "./reverseJob";

// Elapsed clock.
function tick(j: ViewJob): ViewJob {
  return j.startedAt != null ? { ...j, elapsed: (Date.now() - j.startedAt) / 1000 } : j;
}

export function ReverseView(props: ReverseViewProps) {
  const { sourceDir, outputDir, mappings, selectedMappingId, sampleRate, channelLayout, setJob } = props;
  const job = viewJob(props.job);
  const status = job.status;
  const running = status === "running";
  const [preview, setPreview] = useState<ReverseMatchPreview | null>(null);
  const [diskCheck, setDiskCheck] = useState<DiskSpaceCheck | null>(null);

  const { begin, reset } = useJobRun(job, setJob);

  const mapping = mappings.find((m) => m.id === selectedMappingId) ?? null;
  const trackList = mapping ? toTrackList(mapping) : null;
  const channelPrefix = mapping?.channel_prefix ?? false;
  // What the match depends on; a renamed mapping with the same slots matches alike.
  const matchKey = trackList ? JSON.stringify([trackList, channelPrefix]) : null;

  // The label follows the mapping's name, except once after a stored label was loaded.
  // It runs when the view opens and when the selected mapping's id changes, not on renames.
  const labelInputs = { loaded: props.labelLoaded, name: mapping?.name ?? "", props };
  const labelRef = useLatest(labelInputs);
  const mappingId = mapping?.id ?? null;
  useEffect(() => {
    if (mappingId == null) return;
    const { loaded, name, props: p } = labelRef.current;
    if (loaded) p.setLabelLoaded(false);
    else p.setSessionLabel(sanitizeSessionLabel(name));
  }, [mappingId]);

  // Live match preview.
  useEffect(() => {
    if (!sourceDir || !trackList) {
      setPreview(null);
      return;
    }
    let current = true;
    invoke<ReverseMatchPreview>("preview_reverse_match", {
      sourceDir,
      trackList,
      channelPrefix,
      channelLayout,
    })
      .then((p) => current && setPreview(p))
      .catch(() => current && setPreview(null));
    return () => {
      current = false;
    };
    // trackList and channelPrefix are covered by matchKey.
  }, [sourceDir, matchKey, status, channelLayout]);

  // Live disk estimate, once the preview has a match.
  useEffect(() => {
    if (!sourceDir || !outputDir || !trackList || !preview || preview.matched_channels === 0) {
      setDiskCheck(null);
      return;
    }
    let current = true;
    invoke<DiskSpaceCheck>("check_reverse_disk_space", {
      sourceDir,
      outputDir,
      sampleRate,
      trackList,
      channelPrefix,
      channelLayout,
    })
      .then((d) => current && setDiskCheck(d))
      .catch(() => current && setDiskCheck(null));
    return () => {
      current = false;
    };
  }, [sourceDir, outputDir, matchKey, preview, sampleRate, channelLayout]);

  useRunningTick(running, setJob, tick);

  const startable =
    !!sourceDir &&
    !!outputDir &&
    !!mapping &&
    !!preview &&
    preview.matched_channels > 0 &&
    status === "idle" &&
    !props.previousJobStopping;

  const generate = async () => {
    if (!sourceDir || !outputDir || !mapping || !trackList) return;
    const guard = begin();
    const { current, set } = guard;
    const label = props.sessionLabel.trim();

    set(() => ({ ...idleJob(), status: "running", startedAt: Date.now(), statusLine: "Checking disk space…" }));

    const estimateArgs = { sourceDir, outputDir, sampleRate, trackList, channelPrefix, channelLayout };
    let logLines: string[];
    try {
      const check = await invoke<DiskSpaceCheck>("check_reverse_disk_space", estimateArgs);
      if (!current()) return;
      if (!check.is_sufficient && check.shortage_bytes != null) {
        const shortage = check.shortage_bytes;
        set((j) => ({
          ...j,
          logLines: [shortageLogLine(check.available_bytes, check.total_required_bytes, shortage)],
          status: "error",
          statusLine: shortageStatusLine(shortage),
        }));
        return;
      }
      logLines = [diskOkLogLine(check)];
    } catch {
      if (!current()) return;
      logLines = [CHECK_SKIPPED_LOG];
    }
    set((j) => ({ ...j, logLines, statusLine: "Starting…" }));

    await subscribeAndStart(
      guard,
      setJob,
      "reverse_conversion_event",
      applyReverseEvent,
      "start_reverse_conversion",
      (ffmpegPath) => ({
        source_dir: sourceDir,
        output_dir: outputDir,
        track_list: trackList,
        channel_prefix: channelPrefix,
        sample_rate: sampleRate,
        channel_layout: channelLayout,
        session_name: label === "" ? null : label,
        ffmpeg_path: ffmpegPath,
      }),
    );
  };

  const stop = () => {
    invoke("stop_reverse_conversion").catch(ignore);
  };

  const openFolder = (path: string) => {
    invoke("open_folder", { path }).catch(ignore);
  };

  const noMatch = !!mapping && !!preview && preview.matched_channels === 0;

  return (
    <JobViewLayout
      folders={[
        {
          label: "Source Folder (your named tracks)",
          helpText: "Select the folder with your named single-channel audio files (e.g. Kick.wav, 01-Snare.aiff).",
          value: sourceDir,
          onChange: props.onSourceDirChange,
        },
        {
          label: "Output Folder (SD card root or empty folder)",
          helpText:
            "An 8-digit hex session folder is created here (hardware requirement). Use the session label below to tell sessions apart on the mixer.",
          value: outputDir,
          onChange: props.onOutputDirChange,
        },
      ]}
      mapping={{ mappings, selectedId: selectedMappingId, onChange: props.onMappingsChange }}
      running={running}
    >
      {status === "idle" && !startable && (!mapping || noMatch) && (
        <ul data-testid="hints" className="text-xs text-[var(--text-muted)]">
          {!mapping && <li>· Create or select a track mapping</li>}
          {noMatch && <li style={{ color: "var(--danger)" }}>· No source files matched this mapping — check file names</li>}
        </ul>
      )}
      <ReversePanel
        job={job}
        startable={startable}
        preview={preview}
        diskCheck={diskCheck}
        sessionLabel={props.sessionLabel}
        onSessionLabelChange={props.onSessionLabelChange}
        channelLayout={channelLayout}
        onChannelLayoutChange={props.onChannelLayoutChange}
        sampleRate={sampleRate}
        onSampleRateChange={props.onSampleRateChange}
        onGenerate={() => void generate()}
        onStop={stop}
        onReset={reset}
        onOpenFolder={openFolder}
      />
    </JobViewLayout>
  );
}
