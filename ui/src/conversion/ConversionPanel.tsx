import { clockText, durationText, sizeText } from "./format";
import type { ConversionStats } from "./forwardJob";
import { JobBlock, LinkButton } from "./JobParts";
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
  const status = job.status;
  const running = status === "running";
  const stats = status === "complete" ? ((job.statistics as ConversionStats | null) ?? null) : null;
  const [files, tracks, size, length] = statValues(stats);

  const showMixer =
    mixerSupported && !!outputDir && (status === "complete" || (status === "idle" && outputWavCount > 0));
  const showFolder = !!outputDir && status !== "running";

  return (
    <div className="flex flex-col gap-3">
      <JobBlock
        job={job}
        barTransition={`width ${running ? "0.4s" : "0.1s"} ease-out`}
        clockText={clockText}
        links={
          <>
            {showMixer && <LinkButton onClick={props.onOpenMixer}>Open Audio Mixer</LinkButton>}
            {showFolder && <LinkButton onClick={props.onOpenFolder}>Open Output Folder</LinkButton>}
          </>
        }
        stats={[
          [files, "WAV files"],
          [tracks, "tracks created"],
          [size, "converted size"],
          [length, "audio length"],
        ]}
        statsShown={!!stats}
        canStart={canConvert}
        startLabel="Convert"
        runningLabel="Converting…"
        againLabel="Convert Again"
        onStart={props.onConvert}
        onStop={props.onStop}
        onReset={props.onReset}
      />
    </div>
  );
}
