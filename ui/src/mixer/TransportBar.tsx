import { formatClock } from "./model";

interface Props {
  isPlaying: boolean;
  cursorPos: number;
  onReturnToZero: () => void;
  onPlayPause: () => void;
  onStop: () => void;
}

const SQUARE = "flex shrink-0 items-center justify-center rounded border border-[var(--border)] bg-[var(--bg-card)]";

export function TransportBar({ isPlaying, cursorPos, onReturnToZero, onPlayPause, onStop }: Props) {
  return (
    <div
      className="flex items-center justify-center gap-3 border-b border-[var(--border)] bg-[var(--bg-secondary)]"
      style={{ padding: "10px 16px" }}
    >
      <button type="button" title="Return to Zero (Z)" className={SQUARE} style={{ width: 36, height: 36 }} onClick={onReturnToZero}>
        <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
          <rect x="1" y="2" width="2" height="10" fill="currentColor" />
          <path d="M12 2 L4 7 L12 12 Z" fill="currentColor" />
        </svg>
      </button>
      <button
        type="button"
        title={isPlaying ? "Pause (Space)" : "Play (Space)"}
        className="flex shrink-0 items-center justify-center rounded bg-[var(--accent)] text-black"
        style={{ width: 42, height: 42 }}
        onClick={onPlayPause}
      >
        {isPlaying ? (
          <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
            <rect x="3" y="2" width="3.5" height="12" fill="currentColor" />
            <rect x="9.5" y="2" width="3.5" height="12" fill="currentColor" />
          </svg>
        ) : (
          <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
            <path d="M4 2 L14 8 L4 14 Z" fill="currentColor" />
          </svg>
        )}
      </button>
      <button type="button" title="Stop (S)" className={SQUARE} style={{ width: 36, height: 36 }} onClick={onStop}>
        <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
          <rect x="1" y="1" width="10" height="10" fill="currentColor" />
        </svg>
      </button>
      <div
        data-testid="mixer-clock"
        className="text-[var(--text-primary)]"
        style={{ fontFamily: "var(--font-mono)", fontSize: 16, fontWeight: 600, minWidth: 120 }}
      >
        {formatClock(cursorPos)}
      </div>
    </div>
  );
}
