import { useEffect, useRef } from "react";
import { Button } from "../components/Button";
import { Modal } from "../components/Modal";

export interface ConversionLogDialogProps {
  lines: string[];
  onClose: () => void;
}

/** The job's log lines, shown as plain text (they hold file names and tool output). */
export function ConversionLogDialog({ lines, onClose }: ConversionLogDialogProps) {
  const boxRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    if (typeof box.scrollTo === "function") box.scrollTo({ top: box.scrollHeight, behavior: "smooth" });
    else box.scrollTop = box.scrollHeight;
  }, [lines]);

  const copy = () => {
    try {
      navigator.clipboard?.writeText(lines.join("\n")).catch(() => {});
    } catch {
      // no clipboard here: nothing to do
    }
  };

  return (
    <Modal title="Conversion Log" onClose={onClose} width="max-w-2xl">
      <div
        ref={boxRef}
        data-testid="conversion-log"
        className="font-mono text-xs overflow-y-auto rounded border border-[var(--border)] p-3 text-[var(--text-secondary)]"
        style={{ minHeight: 240, maxHeight: 400, background: "var(--bg-input)" }}
      >
        {lines.length === 0 ? (
          <div className="text-[var(--text-muted)]">No log entries yet.</div>
        ) : (
          lines.map((line, i) => (
            <div key={i} className="whitespace-pre-wrap break-words">
              {line}
            </div>
          ))
        )}
      </div>
      <div className="flex items-center justify-between mt-4">
        <Button variant="ghost" size="sm" onClick={copy}>
          Copy to Clipboard
        </Button>
        <Button variant="secondary" onClick={onClose}>
          Close
        </Button>
      </div>
    </Modal>
  );
}
