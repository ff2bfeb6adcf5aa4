import { useId, useRef, useState, type DragEvent } from "react";
import { openDialog } from "../lib/ipc";
import { logFrontend } from "../lib/errorHooks";
import { useDragDrop } from "../lib/useDragDrop";
import { Button } from "./Button";
import { InfoTooltip } from "./InfoTooltip";

export const FOLDER_PLACEHOLDER = "Click to select or drag a folder…";

/** Long paths keep their end, which names the folder. */
export function folderDisplayText(value: string | null | undefined): string {
  if (!value) return FOLDER_PLACEHOLDER;
  if (value.length <= 55) return value;
  return `…${value.slice(-52)}`;
}

export function describeError(e: unknown): string {
  if (e instanceof Error) return e.stack ? e.stack : `${e.name}: ${e.message}`;
  return String(e);
}

export interface FolderPickerProps {
  label: string;
  helpText?: string;
  value?: string | null;
  onChange: (path: string) => void;
  disabled?: boolean;
}

export function FolderPicker({ label, helpText, value, onChange, disabled = false }: FolderPickerProps) {
  const [dragging, setDragging] = useState(false);
  const boxRef = useRef<HTMLDivElement>(null);
  const labelId = useId();

  const inside = (x: number, y: number) => {
    const r = boxRef.current?.getBoundingClientRect();
    return !!r && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  };
  useDragDrop((ev) => {
    switch (ev.type) {
      case "enter":
      case "over":
        setDragging(!disabled && inside(ev.position.x, ev.position.y));
        break;
      case "leave":
        setDragging(false);
        break;
      case "drop":
        setDragging(false);
        if (disabled || !inside(ev.position.x, ev.position.y)) return;
        for (const p of ev.paths) if (p) onChange(p);
        break;
    }
  });

  const browse = async () => {
    if (disabled) return;
    logFrontend("info", "frontend::ui", `directory_picker_clicked label="${label}" current="${value ?? ""}"`);
    try {
      const options: { directory: boolean; multiple: boolean; defaultPath?: string } = {
        directory: true,
        multiple: false,
      };
      if (value !== null && value !== undefined) options.defaultPath = value;
      const picked = await openDialog(options);
      if (typeof picked === "string" && picked !== "") {
        logFrontend("info", "frontend::ui", `directory_picker_selected label="${label}" path="${picked}"`);
        onChange(picked);
      } else {
        logFrontend("info", "frontend::ui", `directory_picker_cancelled label="${label}"`);
      }
    } catch (e) {
      logFrontend("error", "frontend::ipc", `directory_picker_failed label="${label}" — ${describeError(e)}`);
    }
  };

  // The page's own drag events; a dropped file object carries a path only
  // where the webview supplies one.
  const onDragOver = (e: DragEvent) => {
    e.preventDefault();
    if (!disabled) setDragging(true);
  };
  const onDrop = (e: DragEvent) => {
    if (disabled) return;
    e.preventDefault();
    setDragging(false);
    const items = e.dataTransfer?.items;
    if (!items) return;
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      if (item.kind !== "file") continue;
      const path = (item.getAsFile() as (File & { path?: string }) | null)?.path;
      if (typeof path === "string" && path !== "") onChange(path);
    }
  };

  const hasValue = !!value;
  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-1.5 text-xs font-medium text-[var(--text-secondary)]">
        <span id={labelId}>{label}</span>
        {helpText ? <InfoTooltip text={helpText} /> : null}
      </div>
      <div
        ref={boxRef}
        data-testid="folder-picker-box"
        className={`flex items-center gap-2 rounded py-2 px-3 border cursor-pointer bg-[var(--bg-input)] transition-colors${
          dragging ? " drag-over" : ""
        }`}
        style={{ minHeight: 36, borderColor: dragging ? "var(--accent)" : "var(--border)" }}
        onClick={() => void browse()}
        onDragOver={onDragOver}
        onDragLeave={() => setDragging(false)}
        onDrop={onDrop}
      >
        {/* A path too wide for the box is clipped at its start (right-to-left box, left-to-right
            path), like the display text, so the session folder's name stays in view. */}
        <span
          className="flex-1 min-w-0 truncate"
          title={hasValue ? value ?? undefined : undefined}
          style={
            hasValue
              ? {
                  color: "var(--text-primary)",
                  fontSize: 12,
                  fontFamily: "var(--font-mono, monospace)",
                  direction: "rtl",
                  textAlign: "left",
                }
              : { color: "var(--text-muted)", fontSize: 13 }
          }
        >
          {hasValue ? <bdi dir="ltr">{folderDisplayText(value)}</bdi> : FOLDER_PLACEHOLDER}
        </span>
        <Button
          variant="ghost"
          size="sm"
          className="shrink-0"
          style={disabled ? { visibility: "hidden" } : undefined}
          tabIndex={disabled ? -1 : undefined}
          aria-describedby={labelId}
          onClick={(e) => {
            e.stopPropagation();
            void browse();
          }}
        >
          Browse
        </Button>
      </div>
    </div>
  );
}
