import { useState } from "react";
import { Button } from "../components/Button";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errorText";
import { confirmDialog } from "../lib/confirm";
import { useLatest } from "../lib/useLatest";
import type { MappingsChangeHandler } from "../app/viewProps";
import { ImportMappingsDialog } from "./ImportMappingsDialog";
import { TrackMappingEditor } from "./TrackMappingEditor";
import { findMapping, mappingLabel, sortByNameLocale, type TrackMapping } from "./model";

export interface TrackMappingSelectorProps {
  mappings: TrackMapping[];
  selectedId: string | null;
  /** True while the view's job runs. */
  disabled?: boolean;
  onChange: MappingsChangeHandler;
}

type Dialog = { kind: "none" } | { kind: "create" } | { kind: "edit"; mapping: TrackMapping } | { kind: "import" };

export function TrackMappingSelector({ mappings, selectedId, disabled = false, onChange }: TrackMappingSelectorProps) {
  const [dialog, setDialog] = useState<Dialog>({ kind: "none" });
  const [error, setError] = useState<string | null>(null);
  // A save still under way when the editor closes must land on the current list.
  const latest = useLatest(mappings);

  const selected = findMapping(mappings, selectedId);
  const empty = mappings.length === 0;

  const select = async (id: string) => {
    try {
      await invoke("set_selected_mapping", { id });
      onChange(latest.current, id);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const create = async (name: string, trackList: string[], channelPrefix: boolean) => {
    const created = await invoke<TrackMapping>("create_track_mapping", { name, trackList, channelPrefix });
    // The back end has selected the new mapping already.
    onChange(sortByNameLocale([...latest.current, created]), created.id);
  };

  const update = (target: TrackMapping) => async (name: string, trackList: string[], channelPrefix: boolean) => {
    const changed = await invoke<TrackMapping>("update_track_mapping", {
      id: target.id,
      name,
      trackList,
      channelPrefix,
    });
    const list = latest.current.map((m) => (m.id === changed.id ? changed : m));
    onChange(sortByNameLocale(list), changed.id);
  };

  const remove = async (target: TrackMapping) => {
    const ok = await confirmDialog(`Delete mapping "${target.name}"? This cannot be undone.`);
    if (!ok) return;
    setError(null);
    try {
      await invoke("delete_track_mapping", { id: target.id });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    const rest = latest.current.filter((m) => m.id !== target.id);
    const next = rest[0]?.id ?? null;
    try {
      if (next !== null) await invoke("set_selected_mapping", { id: next });
    } catch (e) {
      // The mapping is gone from the store: keep the list true to it and say
      // why the selection may not have been stored.
      setError(errorText(e));
    }
    onChange(rest, next);
  };

  // The back end's list and stored selection, as they are after the import.
  const reloadAfterImport = async () => {
    try {
      const [list, id] = await Promise.all([
        invoke<TrackMapping[]>("get_track_mappings"),
        invoke<string | null>("get_selected_mapping_id"),
      ]);
      onChange(list, id);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-2">
        <select
          aria-label="Track mapping"
          className="track-mapping-select flex-1 min-w-0 rounded border border-[var(--border)] py-1.5 px-2 text-sm"
          value={selectedId ?? ""}
          disabled={disabled || empty}
          onChange={(e) => void select(e.target.value)}
        >
          {empty ? (
            <option value="">No mappings — create one to begin</option>
          ) : (
            <>
              {/* With no listed mapping selected, an empty entry is shown so that
                  choosing any mapping (the first included) is a change. */}
              {!selected && <option value="" disabled hidden />}
              {mappings.map((m) => (
                <option key={m.id} value={m.id}>
                  {mappingLabel(m)}
                </option>
              ))}
            </>
          )}
        </select>
        <Button variant="ghost" size="sm" disabled={disabled} onClick={() => setDialog({ kind: "create" })}>
          + New
        </Button>
        <Button variant="ghost" size="sm" disabled={disabled} onClick={() => setDialog({ kind: "import" })}>
          Import
        </Button>
        {selected && (
          <>
            <Button
              variant="ghost"
              size="sm"
              disabled={disabled}
              onClick={() => setDialog({ kind: "edit", mapping: selected })}
            >
              Edit
            </Button>
            <Button
              variant="ghost"
              size="sm"
              disabled={disabled || mappings.length <= 1}
              onClick={() => void remove(selected)}
            >
              Delete
            </Button>
          </>
        )}
      </div>
      {error !== null && <p className="text-xs text-red-400">{error}</p>}
      {dialog.kind === "create" && (
        <TrackMappingEditor mode="create" onSave={create} onClose={() => setDialog({ kind: "none" })} />
      )}
      {dialog.kind === "import" && (
        <ImportMappingsDialog
          onImported={() => void reloadAfterImport()}
          onClose={() => setDialog({ kind: "none" })}
        />
      )}
      {dialog.kind === "edit" && (
        <TrackMappingEditor
          mode="edit"
          initial={dialog.mapping}
          onSave={update(dialog.mapping)}
          onClose={() => setDialog({ kind: "none" })}
        />
      )}
    </div>
  );
}
