import { PanKnob } from "./PanKnob";
import { ROW_HEIGHT_PX, type TrackRow } from "./model";
import { VolumeFader } from "./VolumeFader";
import { WaveformView } from "./WaveformView";

interface Props {
  row: TrackRow;
  cursorPos: number;
  duration: number;
  onVolume: (db: number) => void;
  onPan: (pan: number) => void;
  onToggleMute: () => void;
  onToggleSolo: () => void;
  onSeek: (seconds: number) => void;
}

const SWITCH = "flex shrink-0 items-center justify-center rounded border text-xs font-semibold";

export function MixerTrackRow({ row, cursorPos, duration, onVolume, onPan, onToggleMute, onToggleSolo, onSeek }: Props) {
  return (
    <div
      data-testid="mixer-row"
      className="flex items-center gap-2 border-b border-[var(--border)] bg-[var(--bg-card)] px-2"
      style={{ height: ROW_HEIGHT_PX }}
    >
      <div className="shrink-0 truncate text-sm text-[var(--text-primary)]" style={{ width: 140 }} title={row.name}>
        {row.name}
      </div>
      <VolumeFader valueDb={row.volumeDb} onChange={onVolume} />
      <PanKnob pan={row.pan} onChange={onPan} />
      <button
        type="button"
        title="Mute"
        aria-pressed={row.muted}
        className={SWITCH}
        style={{
          width: 28,
          height: 28,
          ...(row.muted ? { background: "#b91c1c", borderColor: "#991b1b", color: "#ffffff" } : {}),
        }}
        onClick={onToggleMute}
      >
        M
      </button>
      <button
        type="button"
        title="Solo"
        aria-pressed={row.soloed}
        className={SWITCH}
        style={{
          width: 28,
          height: 28,
          ...(row.soloed ? { background: "#15803d", borderColor: "#166534", color: "#ffffff" } : {}),
        }}
        onClick={onToggleSolo}
      >
        S
      </button>
      <div className="h-full shrink-0 bg-[var(--border)]" style={{ width: 1 }} />
      <WaveformView
        peaks={row.peaks}
        peaksLoading={row.peaksLoading}
        cursorPos={cursorPos}
        duration={duration}
        onSeek={onSeek}
      />
    </div>
  );
}
