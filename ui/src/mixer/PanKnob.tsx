import { useEffect, useRef, useState } from "react";
import { panLabel } from "./model";

interface Props {
  pan: number;
  onChange: (pan: number) => void;
}

const SIZE = 28;
const DOT_RADIUS = 9;

/** A 28 px knob: dragging sideways moves the pan by 1 per 80 px. */
export function PanKnob({ pan, onChange }: Props) {
  const [drag, setDrag] = useState<{ x: number; pan: number } | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    if (!drag) return;
    const move = (e: PointerEvent) =>
      onChangeRef.current(Math.min(1, Math.max(-1, drag.pan + (e.clientX - drag.x) / 80)));
    const up = () => setDrag(null);
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
  }, [drag]);

  const angle = (pan * 135 * Math.PI) / 180;
  const dotX = SIZE / 2 + DOT_RADIUS * Math.sin(angle);
  const dotY = SIZE / 2 - DOT_RADIUS * Math.cos(angle);
  return (
    <div className="flex shrink-0 flex-col items-center" style={{ width: SIZE + 8 }}>
      <div
        data-testid="pan-knob"
        className="relative cursor-ew-resize select-none rounded-full border border-[var(--border)] bg-[var(--bg-input)]"
        style={{ width: SIZE, height: SIZE }}
        onPointerDown={(e) => {
          e.preventDefault();
          setDrag({ x: e.clientX, pan });
        }}
        onDoubleClick={() => onChangeRef.current(0)}
      >
        <div
          data-testid="pan-dot"
          className="absolute rounded-full bg-[var(--accent)]"
          style={{ width: 4, height: 4, left: dotX - 2, top: dotY - 2 }}
        />
        {drag && (
          <div className="pointer-events-none absolute inset-0 flex items-center justify-center text-[9px] text-[var(--text-primary)]">
            {panLabel(pan)}
          </div>
        )}
      </div>
      <div className="flex w-full justify-between text-[8px] leading-none text-[var(--text-muted)]">
        <span>L</span>
        <span>R</span>
      </div>
    </div>
  );
}
