// The troubleshoot window: the detailed-logging switch, the live log, and sending the
// logs to the developer as a reviewed e-mail.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { invoke } from "../lib/ipc";

export interface SendLogsPayload {
  subject: string;
  body: string;
  mailtoUri: string;
  bodyTruncated: boolean;
  logPath: string;
  lineCountInBody: number;
  lineCountInBuffer: number;
  redacted: boolean;
}

interface TroubleshootState {
  enabled: boolean;
  logPath: string;
  bufferLen: number;
}

type View = "buffer" | "preview" | "sent";
type SendFailure =
  | { kind: "noMailtoHandler" }
  | { kind: "revealFailed"; message: string }
  | { kind: "ipcFailed"; message: string };

export const POLL_INTERVAL_MS = 500;
const AT_BOTTOM_PX = 16;

function locale(): string {
  return Intl.DateTimeFormat().resolvedOptions().locale;
}

/** The rejection's text, an error object's message, or the fallback. */
function textOr(e: unknown, fallback: string): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return fallback;
}

/** An error object's message, else the value's text conversion. */
function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function sendFailure(e: unknown): SendFailure {
  if (e && typeof e === "object" && "kind" in e) {
    const kind = (e as { kind: unknown }).kind;
    if (kind === "noMailtoHandler") return { kind };
    if (kind === "revealFailed") return { kind, message: String((e as { message?: unknown }).message ?? "") };
    if (kind === "ipcFailed") return { kind, message: String((e as { message?: unknown }).message ?? "") };
  }
  return { kind: "ipcFailed", message: messageOf(e) };
}

/** The address the prepared link is sent to. */
function recipient(p: SendLogsPayload): string {
  const rest = p.mailtoUri.startsWith("mailto:") ? p.mailtoUri.slice("mailto:".length) : p.mailtoUri;
  const q = rest.indexOf("?");
  return q < 0 ? rest : rest.slice(0, q);
}

/** Folder and file name of a path, split at its last "/" or "\". */
export function splitLogPath(path: string): { folder: string; file: string } {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (i < 0) return { folder: path, file: path };
  return { folder: path.slice(0, i), file: path.slice(i + 1) };
}

function twoFrames(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
}

export function TroubleshootApp() {
  const [enabled, setEnabled] = useState(false);
  const [logPath, setLogPath] = useState("");
  const [lines, setLines] = useState<string[]>([]);
  const [stateError, setStateError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [view, setView] = useState<View>("buffer");
  const [payload, setPayload] = useState<SendLogsPayload | null>(null);
  const [sentInfo, setSentInfo] = useState<{ logPath: string; revealed: boolean } | null>(null);
  const [optOut, setOptOut] = useState(false);
  const [acknowledged, setAcknowledged] = useState(false);
  const [preparing, setPreparing] = useState(false);
  const [rebuilding, setRebuilding] = useState(false);
  const [sending, setSending] = useState(false);
  const [awaitingSnapshot, setAwaitingSnapshot] = useState(false);
  const [atBottom, setAtBottom] = useState(true);
  const alive = useRef(true);
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    alive.current = true;
    invoke<TroubleshootState>("get_troubleshoot_state")
      .then((s) => {
        if (!alive.current) return;
        setEnabled(s.enabled);
        setLogPath(s.logPath);
        if (s.enabled) {
          invoke<string[]>("get_troubleshoot_buffer")
            .then((l) => {
              if (alive.current) setLines(l);
            })
            .catch(() => undefined);
        }
      })
      .catch(() => {
        if (alive.current) setStateError("Could not read troubleshoot state. Try reopening the window.");
      });
    return () => {
      alive.current = false;
    };
  }, []);

  // Live log while the mode is on and the log is shown.
  useEffect(() => {
    if (!enabled || view !== "buffer") return;
    let stopped = false;
    const poll = () => {
      invoke<string[]>("get_troubleshoot_buffer")
        .then((l) => {
          if (stopped) return;
          setLines(l);
          if (l.length > 0) setAwaitingSnapshot(false);
        })
        .catch(() => undefined);
    };
    poll();
    const timer = setInterval(poll, POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [enabled, view]);

  const toggle = useCallback(async () => {
    const old = enabled;
    const next = !old;
    setStateError(null);
    setEnabled(next);
    if (next) {
      setLines([]);
      setAwaitingSnapshot(true);
    } else {
      setAwaitingSnapshot(false);
    }
    await twoFrames();
    try {
      await invoke("set_troubleshoot_enabled", { enabled: next, locale: locale() });
      if (next) invoke("emit_troubleshoot_snapshot_now", { locale: locale() }).catch(() => undefined);
    } catch (e) {
      if (!alive.current) return;
      setEnabled(old);
      setAwaitingSnapshot(false);
      setStateError(textOr(e, "Could not change Troubleshoot mode. Please restart the app and try again."));
    }
  }, [enabled]);

  const prepare = async () => {
    if (preparing) return;
    setActionError(null);
    setSentInfo(null);
    setPreparing(true);
    try {
      const p = await invoke<SendLogsPayload>("build_send_logs_payload", { locale: locale(), redact: true });
      if (!alive.current) return;
      setPayload(p);
      setOptOut(false);
      setAcknowledged(false);
      setView("preview");
    } catch (e) {
      if (alive.current) setActionError(textOr(e, "Could not assemble logs. Please try again."));
    } finally {
      if (alive.current) setPreparing(false);
    }
  };

  const changeOptOut = async (checked: boolean) => {
    if (rebuilding) return;
    setOptOut(checked);
    if (!checked) setAcknowledged(false);
    setRebuilding(true);
    try {
      const p = await invoke<SendLogsPayload>("build_send_logs_payload", { locale: locale(), redact: !checked });
      if (alive.current) setPayload(p);
    } catch (e) {
      if (alive.current) setActionError(textOr(e, "Could not rebuild preview. Cancel and try again."));
    } finally {
      if (alive.current) setRebuilding(false);
    }
  };

  const send = async () => {
    if (!payload || sending) return;
    const p = payload;
    setSending(true);
    const toSent = (revealed: boolean) => {
      setPayload(null);
      setOptOut(false);
      setAcknowledged(false);
      setSentInfo({ logPath: p.logPath, revealed });
      setView("sent");
    };
    try {
      await invoke("send_logs", { payload: p });
      if (alive.current) toSent(true);
    } catch (e) {
      if (!alive.current) return;
      const f = sendFailure(e);
      if (f.kind === "revealFailed") {
        toSent(false);
      } else if (f.kind === "noMailtoHandler") {
        setActionError(
          `Your system has no mail client configured for mailto: links. The full log file is at: ${p.logPath}. ` +
            `Please attach it to a hand-composed email to ${recipient(p)}.`,
        );
      } else {
        setActionError(
          `Could not send logs: ${f.message}. Please try again, or attach the log file at ${p.logPath} to an email.`,
        );
      }
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const cancel = () => {
    setPayload(null);
    setOptOut(false);
    setAcknowledged(false);
    setView("buffer");
  };

  const done = async () => {
    try {
      await invoke("set_troubleshoot_enabled", { enabled: false, locale: locale() });
    } catch (e) {
      if (alive.current)
        setActionError(
          `Could not turn Troubleshoot off automatically. ${messageOf(e)} You can disable it next time you open this window.`,
        );
    }
    try {
      await invoke("close_troubleshoot_window");
    } catch (e) {
      if (alive.current)
        setActionError(
          `Could not close the window automatically. ${messageOf(e)} Use the window's close button to dismiss.`,
        );
    }
  };

  const onScroll = () => {
    const el = listRef.current;
    if (!el) return;
    setAtBottom(el.scrollHeight - el.scrollTop - el.clientHeight < AT_BOTTOM_PX);
  };
  const jumpToBottom = () => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
    setAtBottom(true);
  };

  const unredactedReady = payload !== null && !payload.redacted && optOut && acknowledged;
  const sendEnabled = payload !== null && !rebuilding && !sending && (payload.redacted || unredactedReady);
  const sendTooltip = sendEnabled
    ? undefined
    : payload !== null && !payload.redacted
      ? "Tick the opt-out checkbox AND acknowledge the disclaimer"
      : "Preparing payload…";
  const sent = sentInfo ? splitLogPath(sentInfo.logPath) : null;

  return (
    <div className="flex h-screen flex-col gap-3 bg-[var(--bg-app)] p-5 text-sm text-[var(--text-primary)]">
      {view !== "sent" && (
        <div className="flex items-center justify-between rounded border border-[var(--border)] bg-[var(--bg-card)] p-4">
          <div>
            <div className="font-semibold">Capture additional log detail</div>
            <div className="text-[var(--text-secondary)]">
              {enabled ? "ON — capturing additional events" : "OFF — only warnings and errors captured"}
            </div>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={enabled}
            aria-label="Toggle Troubleshoot mode"
            onClick={() => void toggle()}
            className={`relative h-[24px] w-[44px] shrink-0 rounded-full border border-[var(--border)] transition-colors ${
              enabled ? "bg-[var(--accent)]" : "bg-[var(--bg-card)]"
            }`}
          >
            <span
              className="absolute top-[1px] h-[20px] w-[20px] rounded-full bg-white transition-all"
              style={{ left: enabled ? 20 : 2 }}
            />
          </button>
        </div>
      )}

      {view === "buffer" && enabled && (
        <div role="status" className="rounded border border-[var(--accent)] bg-[var(--accent-dim)] p-3">
          <strong>Now reproduce the problem in the main app window.</strong> You can keep this window open alongside it;
          new events appear below as they happen. When you're done, click <em>Send Logs To Developer</em> to email a
          copy.
        </div>
      )}

      {stateError && (
        <div role="alert" className="rounded border border-[var(--danger)] p-3 text-[var(--danger)]">
          {stateError}
        </div>
      )}

      {view === "buffer" && (
        <div className="relative min-h-0 flex-1">
          <div
            ref={listRef}
            onScroll={onScroll}
            data-testid="log-list"
            className="h-full overflow-auto rounded border border-[var(--border)] bg-[var(--bg-secondary)] p-2 font-mono text-xs leading-[1.6]"
          >
            {lines.length === 0 ? (
              <div className="text-[var(--text-muted)]">
                {awaitingSnapshot
                  ? "Capturing initial environment snapshot…"
                  : enabled
                    ? "Waiting for events…"
                    : "Turn on the toggle above to start capturing events."}
              </div>
            ) : (
              lines.map((l, i) => (
                <div key={i} className="whitespace-pre-wrap break-words">
                  {l}
                </div>
              ))
            )}
          </div>
          {!atBottom && lines.length > 0 && (
            <button
              type="button"
              aria-label="Jump to newest log entry"
              onClick={jumpToBottom}
              className="absolute bottom-3 right-3 rounded bg-[var(--accent)] px-2 py-1 text-xs text-white"
            >
              ↓ Jump to bottom
            </button>
          )}
        </div>
      )}

      {view === "preview" && payload && (
        <div className="min-h-0 flex-1 space-y-3 overflow-auto">
          <h2 className="text-base font-semibold">Privacy preview — review before sending</h2>
          {payload.redacted ? (
            <div role="status" className="rounded border border-[var(--success)] p-3">
              <strong>All of your personal information has been removed for privacy.</strong> File paths, track names,
              and email addresses below have been sanitized.
            </div>
          ) : (
            <div role="alert" className="rounded border border-[var(--danger)] p-3 text-[var(--danger)]">
              <strong>You agreed to share unredacted information with the developer.</strong> The raw data below —
              file paths, track names and email addresses — will be visible to the recipient.
            </div>
          )}
          <p>
            This is the exact email that will open in your mail client when you click Send. No data leaves the app
            until you confirm.
          </p>
          <div>
            <div className="text-[var(--text-secondary)]">Subject</div>
            <div className="font-mono text-xs" data-testid="preview-subject">
              {payload.subject}
            </div>
          </div>
          <div>
            <div className="text-[var(--text-secondary)]">Body</div>
            <div
              className="whitespace-pre-wrap break-words rounded border border-[var(--border)] bg-[var(--bg-secondary)] p-2 font-mono text-xs"
              data-testid="preview-body"
            >
              {payload.body}
            </div>
          </div>
          <div className="text-[var(--text-secondary)]">
            Recipient: {recipient(payload)} · Log file: <span className="font-mono">{payload.logPath}</span>
          </div>
          <label className="flex items-start gap-2">
            <input
              type="checkbox"
              checked={optOut}
              disabled={rebuilding}
              onChange={(e) => void changeOptOut(e.target.checked)}
            />
            <span>
              <strong>Include unredacted user data (advanced).</strong>{" "}
              {rebuilding
                ? "(Rebuilding preview…)"
                : "Off by default. Ticking it sends the raw file paths, track names and email addresses."}
            </span>
          </label>
          {optOut && (
            <div className="space-y-2 rounded border border-[var(--danger)] p-3">
              <p>
                By continuing you confirm that this email will include unredacted file paths, track-mapping names,
                email addresses and any other content the application captured. The software is provided as is, and
                its developer is not liable for the consequences of sharing this data with the destination address.
                Only the developer's address ({recipient(payload)}) should receive it; if your mail client routes the
                message elsewhere, that disclosure is your responsibility.
              </p>
              <label className="flex items-center gap-2">
                <input
                  type="checkbox"
                  checked={acknowledged}
                  disabled={rebuilding}
                  onChange={(e) => setAcknowledged(e.target.checked)}
                />
                <span>I understand and accept the above.</span>
              </label>
            </div>
          )}
        </div>
      )}

      {view === "sent" && sentInfo && sent && (
        <div className="min-h-0 flex-1 space-y-3 overflow-auto rounded border border-[var(--accent)] p-4">
          <h2 className="text-base font-semibold">Almost done — attach the log file to your email</h2>
          <ol className="list-decimal space-y-1 pl-5">
            <li>Your mail client just opened a draft email addressed to the developer.</li>
            <li>
              {sentInfo.revealed
                ? "Your file browser just opened to the folder containing the log file (the file is highlighted there)."
                : "Open your file browser and navigate to the folder shown below. (We tried to open it for you but it didn't work on your system.)"}
            </li>
            <li>
              Drag <span className="font-mono">{sent.file}</span> from the file browser into the email window to
              attach it.
            </li>
            <li>Send the email.</li>
          </ol>
          <div>
            Folder: <span className="font-mono" data-testid="sent-folder">{sent.folder}</span>
          </div>
          <div>
            File: <span className="font-mono" data-testid="sent-file">{sent.file}</span>
          </div>
        </div>
      )}

      {view === "buffer" && logPath && (
        <div className="text-[var(--text-secondary)]">
          Log file: <span className="font-mono">{logPath}</span>
        </div>
      )}

      {actionError && (
        <div role="alert" className="rounded border border-[var(--danger)] p-3 text-[var(--danger)]">
          {actionError}
        </div>
      )}

      <div className="flex justify-end gap-2">
        {view === "buffer" && (
          <Button
            variant="primary"
            disabled={!enabled || preparing || sending}
            title={!enabled ? "Enable Troubleshoot mode first" : undefined}
            onClick={() => void prepare()}
          >
            {preparing ? "Preparing…" : "Send Logs To Developer"}
          </Button>
        )}
        {view === "preview" && (
          <>
            <Button variant="secondary" onClick={cancel}>
              Cancel
            </Button>
            <Button variant="primary" disabled={!sendEnabled} title={sendTooltip} onClick={() => void send()}>
              {sending ? "Sending…" : "Send"}
            </Button>
          </>
        )}
        {view === "sent" && (
          <Button variant="primary" onClick={() => void done()}>
            Done
          </Button>
        )}
      </div>
    </div>
  );
}
