import { useMemo, useState } from "react";
import { Modal } from "../components/Modal";
import { Button } from "../components/Button";
import { errorText } from "../lib/errorText";
import { SLOT_COUNT, countNamed, outputPrefixes, toTrackList, type TrackMapping } from "./model";

export type EditorMode = "create" | "edit";

export interface TrackMappingEditorProps {
  mode: EditorMode;
  initial?: TrackMapping | null;
  /** Saves the mapping; rejects with the message to show. */
  onSave: (name: string, trackList: string[], channelPrefix: boolean) => Promise<void>;
  onClose: () => void;
}

const COLUMN = SLOT_COUNT / 2;

export function TrackMappingEditor({ mode, initial, onSave, onClose }: TrackMappingEditorProps) {
  const [name, setName] = useState(initial?.name ?? "");
  const [prefix, setPrefix] = useState(initial?.channel_prefix ?? false);
  const [tracks, setTracks] = useState<string[]>(() =>
    initial ? toTrackList(initial) : new Array<string>(SLOT_COUNT).fill(""),
  );
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const named = countNamed(tracks);
  const prefixes = useMemo(() => outputPrefixes(tracks), [tracks]);

  const save = async () => {
    setError(null);
    setSaving(true);
    try {
      // Sent as typed: the back end trims for its checks and keeps the name as given.
      await onSave(name, tracks, prefix);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const slot = (i: number) => {
    const text = tracks[i];
    const shown = prefix ? prefixes[i] : null;
    return (
      <div key={i} className="flex items-center gap-2">
        <span className="w-5 shrink-0 text-right font-mono text-[11px] text-[var(--text-muted)]">{i + 1}</span>
        <div className="relative flex-1 min-w-0">
          {shown && (
            <span
              aria-hidden="true"
              data-testid={`prefix-${i + 1}`}
              className="absolute left-2 top-1/2 -translate-y-1/2 font-mono text-[11px] text-[var(--text-muted)] pointer-events-none select-none"
            >
              {shown}
            </span>
          )}
          <input
            type="text"
            value={text}
            maxLength={50}
            placeholder={`Track ${i + 1}`}
            onChange={(e) => {
              const v = e.target.value;
              setTracks((prev) => prev.map((t, j) => (j === i ? v : t)));
            }}
            className="w-full rounded border py-1 pr-2 text-xs bg-[var(--bg-input)] text-[var(--text-primary)] focus:border-[var(--accent)] focus-visible:outline-none"
            style={{
              borderColor: text.trim() !== "" ? "var(--accent-dim)" : "var(--border)",
              paddingLeft: shown ? "2.25rem" : "0.5rem",
            }}
          />
        </div>
      </div>
    );
  };

  return (
    <Modal title={mode === "create" ? "Create Track Mapping" : "Edit Track Mapping"} width="max-w-2xl" onClose={onClose}>
      <form
        className="flex flex-col gap-3 min-h-0"
        onSubmit={(e) => {
          e.preventDefault();
          if (!saving) void save();
        }}
      >
        <label className="flex flex-col gap-1">
          <span className="text-xs font-medium text-[var(--text-secondary)]">Mapping Name</span>
          <input
            type="text"
            autoFocus
            value={name}
            maxLength={100}
            placeholder="e.g. Live Session, Recording 2025"
            onChange={(e) => setName(e.target.value)}
            className="w-full rounded border border-[var(--border)] py-1.5 px-2 text-sm bg-[var(--bg-input)] text-[var(--text-primary)] focus:border-[var(--accent)] focus-visible:outline-none"
          />
        </label>
        <label className="flex items-center gap-2 text-xs text-[var(--text-secondary)] cursor-pointer select-none">
          <input
            type="checkbox"
            checked={prefix}
            onChange={(e) => setPrefix(e.target.checked)}
            className="accent-[var(--accent)]"
          />
          <span>
            Prefix output filenames in the order tracks are named (e.g.,{" "}
            <span className="font-mono text-[var(--text-primary)]">01-Kick.wav</span>)
          </span>
        </label>
        <p className="text-xs text-[var(--text-secondary)]">
          Name the tracks you want to extract ({named} named track{named === 1 ? "" : "s"}). Leave blank to skip a
          track.
        </p>
        <div className="grid grid-cols-2 gap-x-4 flex-1 min-h-0 overflow-y-auto pr-1">
          <div className="flex flex-col space-y-1">{Array.from({ length: COLUMN }, (_, i) => slot(i))}</div>
          <div className="flex flex-col space-y-1">{Array.from({ length: COLUMN }, (_, i) => slot(i + COLUMN))}</div>
        </div>
        {error !== null && (
          <div role="alert" className="rounded border border-red-700 bg-red-900/30 py-2 px-3 text-xs text-red-300">
            {error}
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" size="sm" onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button variant="primary" size="sm" type="submit" disabled={saving}>
            {saving ? "Saving…" : mode === "create" ? "Create" : "Save Changes"}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
