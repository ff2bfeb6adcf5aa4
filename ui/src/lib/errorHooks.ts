// The page's error hooks and the sender of front-end log lines. The back end
// writes them into its log pipeline; the page keeps no log of its own.
import { invoke } from "./ipc";

/**
 * Sends one line to the back end's log. Fire and forget: a failure (no back end,
 * a rejected command) is dropped, and the caller never waits or sees an error.
 */
export function logFrontend(level: string, target: string, message: string): void {
  try {
    invoke("troubleshoot_log_frontend", { level, target, message }).catch(() => undefined);
  } catch {
    // Nothing to report to: logging must never break the page.
  }
}

/** A thrown value or rejection reason as log text. */
export function describeValue(value: unknown): string {
  if (value instanceof Error) return value.stack ? value.stack : `${value.name}: ${value.message}`;
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? "undefined" : json;
  } catch {
    try {
      return String(value);
    } catch {
      // An object without a usable toString (Object.create(null) with a cycle).
      return Object.prototype.toString.call(value);
    }
  }
}

function onError(ev: ErrorEvent): void {
  const location = `${ev.filename || "?"}:${ev.lineno || 0}:${ev.colno || 0}`;
  const detail =
    ev.error !== undefined && ev.error !== null
      ? describeValue(ev.error)
      : `${ev.message || "unknown error"} at ${location}`;
  logFrontend("error", "frontend::onerror", `uncaught_exception at ${location} — ${detail}`);
}

function onRejection(ev: PromiseRejectionEvent): void {
  logFrontend("error", "frontend::unhandledrejection", `unhandled_promise_rejection — ${describeValue(ev.reason)}`);
}

let uninstall: (() => void) | null = null;

/**
 * Reports uncaught errors and unhandled promise rejections of this window. The
 * browser's own handling goes on unchanged. Installing twice keeps one set of
 * hooks; the returned function removes them.
 */
export function installErrorHooks(): () => void {
  if (uninstall) return uninstall;
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  const remove = () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
    if (uninstall === remove) uninstall = null;
  };
  uninstall = remove;
  return remove;
}
