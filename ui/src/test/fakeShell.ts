// A stand-in for the window shell in component tests: command handlers by name
// and events that tests can emit.
import { vi } from "vitest";
import * as ipc from "../lib/ipc";

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Commands and subscriptions in the order they were made ("invoke:x", "listen:y"). */
  log: string[];
  handle(cmd: string, handler: Handler): void;
  emit(event: string, payload?: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
  listeners(event: string): number;
}

/** Installs fake command and event handling on the mocked ipc module. */
export function fakeShell(handlers: Record<string, Handler> = {}): FakeShell {
  const table = new Map<string, Handler>(Object.entries(handlers));
  const subs = new Map<string, Set<(p: unknown) => void>>();
  const calls: FakeShell["calls"] = [];
  const log: string[] = [];
  vi.mocked(ipc.invoke).mockImplementation(((cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    log.push(`invoke:${cmd}`);
    const h = table.get(cmd);
    if (!h) return Promise.reject(`no handler for ${cmd}`);
    try {
      return Promise.resolve(h(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }) as typeof ipc.invoke);
  vi.mocked(ipc.listen).mockImplementation(((event: string, cb: (p: unknown) => void) => {
    log.push(`listen:${event}`);
    const set = subs.get(event) ?? new Set();
    set.add(cb);
    subs.set(event, set);
    return Promise.resolve(() => set.delete(cb));
  }) as typeof ipc.listen);
  return {
    calls,
    log,
    handle: (cmd, h) => table.set(cmd, h),
    emit: (event, payload = null) => subs.get(event)?.forEach((cb) => cb(payload)),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    listeners: (event) => subs.get(event)?.size ?? 0,
  };
}

/** A promise with its resolve and reject exposed, for answers that arrive later. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
