import { useEffect, useRef, useState, type ReactNode } from "react";

export type ModalWidth = "max-w-md" | "max-w-lg" | "max-w-2xl";

export interface ModalProps {
  title: string;
  onClose: () => void;
  width?: ModalWidth;
  children?: ReactNode;
}

// Open modals, oldest first: Escape belongs to the last one only.
const openModals: object[] = [];

/** Dialog frame over a dimmed backdrop. The caller removes it in `onClose`. */
export function Modal({ title, onClose, width = "max-w-lg", children }: ModalProps) {
  const panelRef = useRef<HTMLDivElement>(null);
  const [self] = useState(() => ({}));
  // Read before a field inside can focus itself while mounting.
  const [focusedBefore] = useState(() => document.activeElement);

  // Keyboard users land in the dialog and return to where they were when it closes.
  useEffect(() => {
    openModals.push(self);
    const panel = panelRef.current;
    // A field that focused itself keeps the focus.
    if (panel && !panel.contains(document.activeElement)) panel.focus();
    return () => {
      openModals.splice(openModals.indexOf(self), 1);
      if (focusedBefore instanceof HTMLElement && focusedBefore.isConnected) focusedBefore.focus();
    };
  }, [self, focusedBefore]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && openModals[openModals.length - 1] === self) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose, self]);

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60"
      data-testid="modal-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        className={`w-full ${width} mx-4 rounded-lg shadow-2xl bg-[var(--bg-secondary)] border border-[var(--border)]`}
        style={{ outline: "none" }}
      >
        <div className="flex items-center justify-between py-3 px-5 border-b border-[var(--border)]">
          <h2 className="text-sm font-semibold text-[var(--text-primary)]">{title}</h2>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="text-lg leading-none text-[var(--text-muted)] hover:text-[var(--text-primary)]"
          >
            ×
          </button>
        </div>
        <div className="p-5 max-h-[calc(90vh-3rem)] overflow-hidden flex flex-col">{children}</div>
      </div>
    </div>
  );
}
