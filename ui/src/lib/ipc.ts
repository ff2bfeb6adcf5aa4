// The one module that talks to the window shell. Everything else calls these
// functions, so tests mock this file and nothing else.

export type Unlisten = () => void;

interface StemcardBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __STEMCARD__?: StemcardBridge;
  }
}

const NO_SHELL = "The Stemcard shell is not available in this page.";

function bridge(): StemcardBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__STEMCARD__;
}

/** Calls a command by name; rejects with the back end's failure value unchanged. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_SHELL);
  try {
    return b.invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to an event; resolves with the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.reject(NO_SHELL);
  try {
    return b.listen(event, handler as (payload: unknown) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The file or folder dialog: a path (a list with `multiple`), or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { ...options });
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { ...options });
}

export function messageDialog(
  message: string,
  options: { title?: string; kind?: "info" | "warning" | "error" } = {},
): Promise<void> {
  return invoke<void>("plugin:dialog|message", { message, ...options }).then(() => undefined);
}

/** Opens a URL with the desktop's handler (or with `program`); fails when the shell refuses. */
export function openExternal(url: string, program?: string): Promise<void> {
  const args: Record<string, unknown> = { path: url };
  if (program !== undefined) args.with = program;
  return invoke<void>("plugin:shell|open", args).then(() => undefined);
}

export interface DropPosition {
  x: number;
  y: number;
}

/** Files and folders dragged onto the window, from the shell's native drop hook. */
export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DropPosition }
  | { type: "over"; position: DropPosition }
  | { type: "drop"; paths: string[]; position: DropPosition }
  | { type: "leave" };

export const DRAG_EVENTS = {
  enter: "stemcard://drag-enter",
  over: "stemcard://drag-over",
  drop: "stemcard://drag-drop",
  leave: "stemcard://drag-leave",
} as const;

interface RawDragPayload {
  paths?: unknown;
  position?: { x?: unknown; y?: unknown };
}

function position(p: RawDragPayload | null | undefined): DropPosition {
  const x = Number(p?.position?.x);
  const y = Number(p?.position?.y);
  return { x: Number.isFinite(x) ? x : 0, y: Number.isFinite(y) ? y : 0 };
}

function paths(p: RawDragPayload | null | undefined): string[] {
  return Array.isArray(p?.paths) ? p.paths.filter((s): s is string => typeof s === "string") : [];
}

/**
 * Subscribes to the four drag-and-drop events of this window. Resolves with one
 * function that ends all four subscriptions.
 */
export async function onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  const settled = await Promise.allSettled([
    listen<RawDragPayload>(DRAG_EVENTS.enter, (p) =>
      handler({ type: "enter", paths: paths(p), position: position(p) }),
    ),
    listen<RawDragPayload>(DRAG_EVENTS.over, (p) => handler({ type: "over", position: position(p) })),
    listen<RawDragPayload>(DRAG_EVENTS.drop, (p) =>
      handler({ type: "drop", paths: paths(p), position: position(p) }),
    ),
    listen<null>(DRAG_EVENTS.leave, () => handler({ type: "leave" })),
  ]);
  const subs = settled.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
  const failed = settled.find((r): r is PromiseRejectedResult => r.status === "rejected");
  if (failed) {
    // Half a subscription is no use: release what did subscribe.
    subs.forEach((u) => u());
    throw failed.reason;
  }
  return () => subs.forEach((u) => u());
}
