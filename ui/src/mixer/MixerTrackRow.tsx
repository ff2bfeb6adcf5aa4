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
const MUTE_ON = { background: "#b91c1c", borderColor: "#991b1b", color: "#ffffff" };
const SOLO_ON = { background: "#15803d", borderColor: "#166534", color: "#ffffff" };

interface SwitchProps {
  label: string;
  letter: string;
  on: boolean;
  colors: typeof MUTE_ON;
  onToggle: () => void;
}

/** A mute or solo toggle: a square letter button, filled with its own colour while on. */
function Switch({ label, letter, on, colors, onToggle }: SwitchProps) {
  return (
    <button
      type="button"
      title={label}
      aria-pressed={on}
      className={SWITCH}
      style={{ width: 28, height: 28, ...(on ? colors : {}) }}
      onClick={onToggle}
    >
      {letter}
    </button>
  );
}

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
      <Switch label="Mute" letter="M" on={row.muted} colors={MUTE_ON} onToggle={onToggleMute} />
      <Switch label="Solo" letter="S" on={row.soloed} colors={SOLO_ON} onToggle={onToggleSolo} />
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
