import { useEffect, type ReactNode } from "react";

export type ModalWidth = "max-w-md" | "max-w-lg" | "max-w-2xl";

export interface ModalProps {
  title: string;
  onClose: () => void;
  width?: ModalWidth;
  children?: ReactNode;
}

/** Dialog frame over a dimmed backdrop. The caller removes it in `onClose`. */
export function Modal({ title, onClose, width = "max-w-lg", children }: ModalProps) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60"
      data-testid="modal-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className={`w-full ${width} mx-4 rounded-lg shadow-2xl bg-[var(--bg-secondary)] border border-[var(--border)]`}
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
