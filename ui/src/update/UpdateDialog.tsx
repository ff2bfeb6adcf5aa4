import { Fragment, useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { Modal } from "../components/Modal";
import { invoke, openExternal } from "../lib/ipc";
import { formatReleaseDate, isHttpsLink, type UpdateInfo, type UpdateVersionEntry } from "./model";

type Phase =
  | { kind: "checking" }
  | { kind: "up_to_date"; currentVersion: string }
  | { kind: "available"; info: UpdateInfo }
  | { kind: "error" };

function ignore() {}

export function UpdateDialog({ onClose }: { onClose: () => void }) {
  const [phase, setPhase] = useState<Phase>({ kind: "checking" });
  // One check per opening: a development re-run of the effect reuses the first call.
  const check = useRef<Promise<UpdateInfo> | null>(null);

  useEffect(() => {
    let alive = true;
    check.current ??= invoke<UpdateInfo>("check_for_updates");
    check.current.then(
      (info) => {
        if (!alive) return;
        if (info && info.update_available === true) setPhase({ kind: "available", info });
        else setPhase({ kind: "up_to_date", currentVersion: String(info?.current_version ?? "") });
      },
      () => {
        if (alive) setPhase({ kind: "error" });
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  const title = phase.kind === "available" ? "Update Available" : "Check for Updates";
  return (
    <Modal title={title} width="max-w-md" onClose={onClose}>
      {phase.kind === "checking" && <p className="text-sm text-[var(--text-secondary)]">Checking for updates…</p>}
      {phase.kind === "up_to_date" && (
        <p className="text-sm text-[var(--text-secondary)]">Stemcard v{phase.currentVersion} is up to date.</p>
      )}
      {phase.kind === "error" && (
        <p className="text-sm text-[var(--danger)]">
          Could not check for updates. Please check your connection and try again.
        </p>
      )}
      {phase.kind === "available" && <Available info={phase.info} onClose={onClose} />}
    </Modal>
  );
}

function Available({ info, onClose }: { info: UpdateInfo; onClose: () => void }) {
  const entries = Array.isArray(info.new_versions) ? info.new_versions : [];
  const link = info.download_url;
  return (
    <div className="flex flex-col gap-4 min-h-0">
      <p className="text-sm text-[var(--text-secondary)]">
        A new version is available:{" "}
        <strong className="text-[var(--text-primary)]">v{info.latest_version}</strong>. You are currently running{" "}
        <strong className="text-[var(--text-primary)]">v{info.current_version}</strong>.
      </p>
      <div
        data-testid="update-version-list"
        className="flex flex-col gap-2 overflow-y-auto border-t border-[var(--border)] pt-3"
        style={{ maxHeight: 280 }}
      >
        {/* 1rem between entries: half above the separator line, half below it. */}
        {entries.map((entry, i) => (
          <Fragment key={i}>
            {i > 0 && <hr data-testid="update-separator" className="m-0 border-0 border-t border-[var(--border)]" />}
            <VersionNotes entry={entry} latest={i === 0} />
          </Fragment>
        ))}
      </div>
      <div className="flex justify-end gap-2">
        <Button variant="secondary" onClick={onClose}>
          Close
        </Button>
        {isHttpsLink(link) && (
          <Button
            variant="primary"
            onClick={() => {
              openExternal(link).catch(ignore);
              onClose();
            }}
          >
            Download Latest Version
          </Button>
        )}
      </div>
    </div>
  );
}

const GROUPS = [
  { key: "new_changes", label: "New", color: "#4CAF50" },
  { key: "fix_changes", label: "Fix", color: "#FF9800" },
  { key: "other_changes", label: "Other", color: "var(--text-muted)" },
] as const;

export function VersionNotes({ entry, latest }: { entry: UpdateVersionEntry; latest: boolean }) {
  return (
    <div className="flex flex-col gap-2" data-testid="version-notes">
      <div className="flex items-center gap-2">
        <span className="text-sm font-semibold text-[var(--text-primary)]">v{entry.version}</span>
        {latest && (
          <span className="rounded px-1.5 py-0.5 text-white" style={{ fontSize: 10, background: "var(--accent)" }}>
            Latest
          </span>
        )}
        <span className="ml-auto text-xs text-[var(--text-muted)]">{formatReleaseDate(entry.release_date)}</span>
      </div>
      {GROUPS.map(({ key, label, color }) => {
        const items = Array.isArray(entry[key]) ? entry[key] : [];
        if (items.length === 0) return null;
        return (
          <div key={key} className="flex flex-col gap-0.5">
            <span className="text-xs font-semibold" style={{ color }}>
              {label}
            </span>
            {items.map((text, i) => (
              <span key={i} className="text-xs text-[var(--text-secondary)]" style={{ paddingLeft: "0.75rem" }}>
                • {text}
              </span>
            ))}
          </div>
        );
      })}
    </div>
  );
}
