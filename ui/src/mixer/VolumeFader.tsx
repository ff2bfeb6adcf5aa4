import { useEffect, useRef, useState } from "react";
import { faderFill, faderPosToDb, formatDb, FADER_MAX_DB, FADER_MIN_DB } from "./model";

interface Props {
  valueDb: number;
  onChange: (db: number) => void;
}

/** A horizontal fader from -60 dB (minus infinity at its left end) to +6 dB. */
export function VolumeFader({ valueDb, onChange }: Props) {
  const trackRef = useRef<HTMLDivElement>(null);
  const [dragging, setDragging] = useState(false);
  const [hover, setHover] = useState(false);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  const fromPointer = (clientX: number) => {
    const rect = trackRef.current?.getBoundingClientRect();
    if (!rect || rect.width <= 0) return;
    onChangeRef.current(faderPosToDb((clientX - rect.left) / rect.width));
  };

  // While the button is down the fader follows the pointer anywhere in the window.
  useEffect(() => {
    if (!dragging) return;
    const move = (e: PointerEvent) => fromPointer(e.clientX);
    const up = () => setDragging(false);
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
  }, [dragging]);

  const fill = faderFill(valueDb);
  const zeroAt = (0 - FADER_MIN_DB) / (FADER_MAX_DB - FADER_MIN_DB);
  return (
    <div
      ref={trackRef}
      data-testid="volume-fader"
      className="relative h-7 shrink-0 cursor-pointer select-none"
      style={{ width: 200 }}
      onPointerDown={(e) => {
        e.preventDefault();
        setDragging(true);
        fromPointer(e.clientX);
      }}
      onDoubleClick={() => onChangeRef.current(0)}
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
    >
      <div className="absolute left-0 right-0 top-1/2 -translate-y-1/2 rounded bg-[var(--bg-input)]" style={{ height: 4 }}>
        <div className="h-full rounded bg-[var(--accent)]" style={{ width: `${fill * 100}%` }} />
      </div>
      <div
        className="absolute top-1/2 -translate-y-1/2 bg-[var(--text-muted)]"
        style={{ left: `${zeroAt * 100}%`, width: 1, height: 10 }}
      />
      <div
        className="absolute top-1/2 -translate-x-1/2 -translate-y-1/2 rounded-full bg-[var(--text-primary)]"
        style={{ left: `${fill * 100}%`, width: 12, height: 12 }}
      />
      {(hover || dragging) && (
        <div
          role="tooltip"
          className="pointer-events-none absolute top-full z-10 -translate-x-1/2 whitespace-nowrap rounded bg-[var(--bg-card)] px-1 text-xs text-[var(--text-primary)]"
          style={{ left: `${fill * 100}%` }}
        >
          {formatDb(valueDb)}
        </div>
      )}
    </div>
  );
}
