import { useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { Modal } from "../components/Modal";
import { errorText } from "../lib/errorText";
import { invoke, openDialog, saveDialog } from "../lib/ipc";
import { useDragDrop } from "../lib/useDragDrop";

export const ACCEPTED_EXTENSIONS = ["csv", "xls", "xlsx"];
export const TEMPLATE_FILE_NAME = "stemcard-mapping-template.csv";

export type ImportRowStatus =
  | { kind: "ok" }
  | { kind: "conflict"; existing_id: string }
  | { kind: "invalid"; reason: string };

export interface ImportPreviewRow {
  source_column_index: number;
  mapping_name: string;
  named_track_count: number;
  status: ImportRowStatus;
  default_action: "skip";
}

export interface ImportPreview {
  session_id: string;
  rows: ImportPreviewRow[];
  warnings: string[];
}

export type ImportAction = "skip" | "overwrite";

export interface ApplyImportResult {
  created_count: number;
  overwritten_count: number;
  skipped_count: number;
  warnings: string[];
}

type Phase = "drop" | "applying" | "preview";

export interface ImportMappingsDialogProps {
  onImported: (result: ApplyImportResult) => void;
  onClose: () => void;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

function counts(preview: ImportPreview | null, actions: Record<number, ImportAction>) {
  let toImport = 0;
  let toSkip = 0;
  let unresolved = 0;
  for (const row of preview?.rows ?? []) {
    if (row.status.kind === "ok") toImport++;
    else if (row.status.kind === "invalid") toSkip++;
    else if (actions[row.source_column_index] === "overwrite") toImport++;
    else {
      toSkip++;
      unresolved++;
    }
  }
  return { toImport, toSkip, unresolved };
}

function ErrorBox({ text }: { text: string }) {
  return (
    <div role="alert" className="mt-3 rounded border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-400">
      {text}
    </div>
  );
}

const BADGES: Record<ImportRowStatus["kind"], { label: string; className: string }> = {
  ok: { label: "Ok", className: "bg-[var(--bg-card)] text-[var(--text-secondary)]" },
  conflict: { label: "Conflict", className: "bg-amber-500/15 text-amber-400" },
  invalid: { label: "Invalid", className: "bg-red-500/15 text-red-400" },
};

/** Imports track mappings from a CSV, XLS or XLSX file, one mapping per column. */
export function ImportMappingsDialog({ onImported, onClose }: ImportMappingsDialogProps) {
  const [phase, setPhase] = useState<Phase>("drop");
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [actions, setActions] = useState<Record<number, ImportAction>>({});
  const [error, setError] = useState<string | null>(null);
  const [templateMessage, setTemplateMessage] = useState<string | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const dropZone = useRef<HTMLButtonElement>(null);

  const previewPath = async (path: string) => {
    setError(null);
    setTemplateMessage(null);
    setPhase("applying");
    try {
      const result = await invoke<ImportPreview>("preview_import_file", { path });
      const initial: Record<number, ImportAction> = {};
      for (const row of result.rows) if (row.status.kind === "conflict") initial[row.source_column_index] = "skip";
      setActions(initial);
      setPreview(result);
      setPhase("preview");
    } catch (e) {
      setError(errorText(e));
      setPhase("drop");
    }
  };

  useEffect(() => {
    dropZone.current?.focus();
  }, []);
  useDragDrop((ev) => {
    switch (ev.type) {
      case "enter":
      case "over":
        setDragOver(true);
        break;
      case "leave":
        setDragOver(false);
        break;
      case "drop": {
        setDragOver(false);
        if (phase !== "drop" || ev.paths.length === 0) return;
        const first = ev.paths[0];
        const lower = first.toLowerCase();
        if (!ACCEPTED_EXTENSIONS.some((ext) => lower.endsWith(`.${ext}`))) {
          setError("Unsupported file type. Please drop a CSV, XLS, or XLSX file.");
          return;
        }
        void previewPath(first);
        break;
      }
    }
  });

  const chooseFile = async () => {
    setError(null);
    setTemplateMessage(null);
    let picked: string | string[] | null;
    try {
      picked = await openDialog({
        multiple: false,
        filters: [{ name: "Track mappings", extensions: ACCEPTED_EXTENSIONS }],
      });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    await previewPath(path);
  };

  const downloadTemplate = async () => {
    setError(null);
    setTemplateMessage(null);
    try {
      const path = await saveDialog({
        defaultPath: TEMPLATE_FILE_NAME,
        filters: [{ name: "CSV", extensions: ["csv"] }],
      });
      if (!path) return;
      await invoke("save_template_file", { path });
      setTemplateMessage(`Template saved to ${path}`);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const overwriteAll = () => {
    if (!preview) return;
    const next = { ...actions };
    for (const row of preview.rows) if (row.status.kind === "conflict") next[row.source_column_index] = "overwrite";
    setActions(next);
  };

  const runImport = async () => {
    if (!preview) return;
    setError(null);
    setPhase("applying");
    const list: { source_column_index: number; action: ImportAction }[] = [];
    for (const row of preview.rows) {
      if (row.status.kind === "ok") list.push({ source_column_index: row.source_column_index, action: "overwrite" });
      else if (row.status.kind === "conflict")
        list.push({ source_column_index: row.source_column_index, action: actions[row.source_column_index] ?? "skip" });
    }
    try {
      const result = await invoke<ApplyImportResult>("apply_import", { sessionId: preview.session_id, actions: list });
      onImported(result);
      onClose();
    } catch (e) {
      setError(errorText(e));
      setPhase("preview");
    }
  };

  const { toImport, toSkip, unresolved } = counts(preview, actions);
  const busy = phase === "applying";

  let body;
  if (phase === "drop") {
    body = (
      <div className="flex flex-col gap-3">
        <button
          ref={dropZone}
          type="button"
          onClick={() => void chooseFile()}
          data-drag-over={dragOver ? "true" : "false"}
          className={`flex min-h-[180px] w-full flex-col items-center justify-center gap-2 rounded-lg border-2 border-dashed px-4 text-center ${
            dragOver ? "border-[var(--accent)] bg-[var(--accent)]/10" : "border-[var(--border)]"
          }`}
        >
          <span className="text-sm text-[var(--text-primary)]">Drag a CSV, XLS, or XLSX file here, or click to choose</span>
          <span className="text-xs text-[var(--text-muted)]">Up to 100 mappings per file · max 10 MB</span>
        </button>
        <div className="flex min-w-0 items-center gap-2">
          <Button variant="ghost" size="sm" onClick={() => void downloadTemplate()}>
            Download template
          </Button>
          {templateMessage !== null && (
            <span className="min-w-0 truncate text-xs text-[var(--text-secondary)]" title={templateMessage}>
              {templateMessage}
            </span>
          )}
        </div>
        {error !== null && <ErrorBox text={error} />}
      </div>
    );
  } else if (!preview) {
    body = <p className="py-10 text-center text-sm text-[var(--text-secondary)]">Reading file…</p>;
  } else {
    const hasConflict = preview.rows.some((r) => r.status.kind === "conflict");
    body = (
      <div className="flex min-h-0 flex-col gap-3">
        {preview.warnings.length > 0 && (
          <div className="rounded border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-xs text-amber-300">
            <ul className="list-disc pl-4">
              {preview.warnings.map((w, i) => (
                <li key={i}>{w}</li>
              ))}
            </ul>
          </div>
        )}
        <div className="flex items-center justify-between text-sm text-[var(--text-secondary)]">
          <span>{plural(preview.rows.length, "mapping")} found</span>
          {hasConflict && (
            <Button variant="ghost" size="sm" disabled={busy} onClick={overwriteAll}>
              Overwrite all
            </Button>
          )}
        </div>
        <ul className="min-h-0 flex-1 overflow-y-auto divide-y divide-[var(--border)] rounded border border-[var(--border)]">
          {preview.rows.map((row) => {
            const badge = BADGES[row.status.kind];
            const name = row.mapping_name === "" ? "(unnamed)" : row.mapping_name;
            const chosen = actions[row.source_column_index] ?? "skip";
            return (
              <li key={row.source_column_index} data-testid="import-row" className="flex items-center gap-3 px-3 py-2">
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2">
                    <span className="truncate text-sm text-[var(--text-primary)]" title={name}>
                      {name}
                    </span>
                    <span className={`rounded px-1.5 py-0.5 text-[10px] font-semibold uppercase ${badge.className}`}>
                      {badge.label}
                    </span>
                  </div>
                  <div className="text-xs text-[var(--text-muted)]">
                    {plural(row.named_track_count, "named track")}
                    {row.status.kind === "invalid" ? ` · ${row.status.reason}` : ""}
                  </div>
                </div>
                {row.status.kind === "ok" && <span className="text-xs text-[var(--text-secondary)]">Will import</span>}
                {row.status.kind === "invalid" && (
                  <span className="text-xs text-[var(--text-muted)]">Skip (invalid)</span>
                )}
                {row.status.kind === "conflict" && (
                  <div className="flex gap-1">
                    {(["skip", "overwrite"] as const).map((a) => (
                      <button
                        key={a}
                        type="button"
                        aria-pressed={chosen === a}
                        disabled={busy}
                        onClick={() => setActions({ ...actions, [row.source_column_index]: a })}
                        className={`rounded px-2 py-0.5 text-xs disabled:opacity-40 ${
                          chosen === a
                            ? "bg-[var(--accent)] text-white"
                            : "border border-[var(--border)] text-[var(--text-secondary)]"
                        }`}
                      >
                        {a === "skip" ? "Skip" : "Overwrite"}
                      </button>
                    ))}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
        {error !== null && <ErrorBox text={error} />}
        <div className="flex items-center justify-between gap-3">
          <span className="text-xs text-[var(--text-secondary)]" data-testid="import-counts">
            {`${toImport} to import, ${toSkip} to skip`}
            {unresolved > 0 ? `, ${plural(unresolved, "conflict")} unresolved` : ""}
          </span>
          <div className="flex gap-2">
            <Button variant="ghost" disabled={busy} onClick={onClose}>
              Cancel
            </Button>
            <Button variant="primary" disabled={busy || toImport === 0} onClick={() => void runImport()}>
              {busy ? "Importing…" : "Import"}
            </Button>
          </div>
        </div>
      </div>
    );
  }

  return (
    <Modal title="Import track mappings" width="max-w-2xl" onClose={onClose}>
      {body}
    </Modal>
  );
}
