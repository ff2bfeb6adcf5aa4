import { useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";

const MARGIN = 8;
const GAP = 6;
const MAX_WIDTH = 260;

interface Rect {
  top: number;
  bottom: number;
  left: number;
}

/** Where the bubble goes: below the icon, flipped above near the bottom, kept 8 px inside the viewport. */
export function placeTooltip(
  icon: Rect,
  bubble: { width: number; height: number },
  viewport: { width: number; height: number },
): { top: number; left: number } {
  const maxLeft = viewport.width - MARGIN - bubble.width;
  const maxTop = viewport.height - MARGIN - bubble.height;
  let left = icon.left;
  let top = icon.bottom + GAP;
  if (top > maxTop) top = icon.top - bubble.height - GAP;
  left = Math.min(Math.max(left, MARGIN), Math.max(MARGIN, maxLeft));
  top = Math.min(Math.max(top, MARGIN), Math.max(MARGIN, maxTop));
  return { top, left };
}

export function InfoTooltip({ text }: { text: string }) {
  const iconRef = useRef<HTMLSpanElement>(null);
  const bubbleRef = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [measured, setMeasured] = useState(false);
  const [pos, setPos] = useState({ top: 0, left: 0 });

  const show = () => {
    const r = iconRef.current?.getBoundingClientRect();
    if (r) setPos({ top: r.bottom + GAP, left: r.left });
    setMeasured(false);
    setOpen(true);
  };
  const hide = () => {
    setOpen(false);
    setMeasured(false);
  };

  // Measure before paint so the bubble never shows at its provisional place.
  useLayoutEffect(() => {
    if (!open || !iconRef.current || !bubbleRef.current) return;
    const icon = iconRef.current.getBoundingClientRect();
    const b = bubbleRef.current.getBoundingClientRect();
    setPos(
      placeTooltip(icon, { width: b.width, height: b.height }, { width: window.innerWidth, height: window.innerHeight }),
    );
    setMeasured(true);
  }, [open, text]);

  return (
    <>
      <span
        ref={iconRef}
        role="img"
        aria-label={text}
        tabIndex={0}
        className="inline-flex items-center shrink-0 text-[var(--text-muted)]"
        style={{ cursor: "default" }}
        onMouseEnter={show}
        onMouseLeave={hide}
        onFocus={show}
        onBlur={hide}
      >
        <svg
          width="13"
          height="13"
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth="2"
          strokeLinecap="round"
          strokeLinejoin="round"
          aria-hidden="true"
        >
          <circle cx="12" cy="12" r="10" />
          <line x1="12" y1="16" x2="12" y2="12" />
          <line x1="12" y1="8" x2="12.01" y2="8" />
        </svg>
      </span>
      {open &&
        createPortal(
          <div
            ref={bubbleRef}
            role="tooltip"
            className="fixed z-[9999] rounded shadow-lg pointer-events-none"
            style={{
              top: pos.top,
              left: pos.left,
              visibility: measured ? "visible" : "hidden",
              padding: "0.375rem 0.625rem",
              fontSize: "0.75rem",
              lineHeight: 1.4,
              maxWidth: MAX_WIDTH,
              whiteSpace: "normal",
              background: "var(--bg-tooltip, #1e1e1e)",
              color: "var(--text-primary)",
              border: "1px solid var(--border)",
            }}
          >
            {text}
          </div>,
          document.body,
        )}
    </>
  );
}
