import { useEffect, useRef } from "react";
import { drawWaveform } from "./model";

interface Props {
  peaks: number[];
  peaksLoading: boolean;
  cursorPos: number;
  duration: number;
  onSeek: (seconds: number) => void;
}

function themeColor(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

/** A track's peaks as bars across its cell, with the play cursor; a click seeks. */
export function WaveformView({ peaks, peaksLoading, cursorPos, duration, onSeek }: Props) {
  const cellRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const drawRef = useRef<() => void>(() => {});

  drawRef.current = () => {
    const cell = cellRef.current;
    const canvas = canvasRef.current;
    if (!cell || !canvas) return;
    const width = cell.clientWidth;
    const height = cell.clientHeight;
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    drawWaveform(ctx, width, height, peaks, cursorPos, duration, {
      background: themeColor("--bg-input", "#1a1a1a"),
      bars: `${themeColor("--accent", "#c88800")}99`,
    });
  };

  useEffect(() => drawRef.current(), [peaks, cursorPos, duration]);

  useEffect(() => {
    const cell = cellRef.current;
    if (!cell || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => drawRef.current());
    ro.observe(cell);
    return () => ro.disconnect();
  }, []);

  const anyPeak = peaks.some((p) => p !== 0);
  return (
    <div
      ref={cellRef}
      data-testid="waveform"
      className="relative h-full min-w-0 flex-1 cursor-pointer"
      onClick={(e) => {
        const rect = e.currentTarget.getBoundingClientRect();
        if (duration <= 0 || rect.width <= 0) return;
        const t = ((e.clientX - rect.left) / rect.width) * duration;
        onSeek(Math.min(duration, Math.max(0, t)));
      }}
    >
      <canvas ref={canvasRef} className="absolute inset-0 h-full w-full" />
      {peaksLoading && !anyPeak && (
        <div className="pointer-events-none absolute inset-0 flex items-center justify-center text-xs text-[var(--text-muted)]">
          Building waveform. This may take some time…
        </div>
      )}
      {peaksLoading && anyPeak && (
        <div className="pointer-events-none absolute bottom-0.5 right-1 text-[10px] text-[var(--text-muted)]">
          Building waveform…
        </div>
      )}
    </div>
  );
}
