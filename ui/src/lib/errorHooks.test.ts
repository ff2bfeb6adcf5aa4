import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as ipc from "./ipc";
import { describeValue, installErrorHooks, logFrontend } from "./errorHooks";

vi.mock("./ipc", () => ({ invoke: vi.fn(), listen: vi.fn() }));

const invoke = vi.mocked(ipc.invoke);

function sent(): unknown[] {
  return invoke.mock.calls.map(([cmd, args]) => ({ cmd, ...(args as object) }));
}

function rejection(reason: unknown): Event {
  const ev = new Event("unhandledrejection", { cancelable: true });
  Object.defineProperty(ev, "reason", { value: reason });
  return ev;
}

describe("logFrontend", () => {
  beforeEach(() => invoke.mockReset());

  it("calls the command with level, target and message", () => {
    invoke.mockResolvedValue(null);
    logFrontend("warn", "frontend::ui", "folder_dialog_opened");
    expect(sent()).toEqual([
      { cmd: "troubleshoot_log_frontend", level: "warn", target: "frontend::ui", message: "folder_dialog_opened" },
    ]);
  });

  it("swallows a rejected command and a transport that throws", async () => {
    invoke.mockRejectedValueOnce("The Stemcard shell is not available in this page.");
    expect(() => logFrontend("error", "frontend::ipc", "x")).not.toThrow();
    invoke.mockImplementationOnce(() => {
      throw new Error("no bridge");
    });
    expect(() => logFrontend("error", "frontend::ipc", "y")).not.toThrow();
    // Give the rejection a chance to surface as unhandled (it must not).
    await new Promise((r) => setTimeout(r, 0));
  });
});

describe("describeValue", () => {
  it.each<[string, unknown, string]>([
    ["a text unchanged", "plain text", "plain text"],
    ["a plain object as JSON", { a: 1, b: [true, null] }, '{"a":1,"b":[true,null]}'],
    ["a number as JSON", 42, "42"],
    ["null as JSON", null, "null"],
    ["undefined", undefined, "undefined"],
    ["a function (no JSON)", () => 1, "undefined"],
  ])("%s", (_name, value, want) => {
    expect(describeValue(value)).toBe(want);
  });

  it("an error: its stack when it has one, else name and message", () => {
    const withStack = new TypeError("bad");
    withStack.stack = "TypeError: bad\n    at f (/home/alex/app.js:1:2)";
    expect(describeValue(withStack)).toBe("TypeError: bad\n    at f (/home/alex/app.js:1:2)");
    const noStack = new RangeError("out");
    noStack.stack = "";
    expect(describeValue(noStack)).toBe("RangeError: out");
  });

  it("a value whose JSON conversion throws gives its plain text", () => {
    const cyclic: Record<string, unknown> = { toString: () => "cyclic thing" };
    cyclic.self = cyclic;
    expect(describeValue(cyclic)).toBe("cyclic thing");
    const bare = Object.create(null) as Record<string, unknown>;
    bare.self = bare;
    expect(describeValue(bare)).toBe("[object Object]");
    expect(describeValue(10n)).toBe("10");
  });
});

describe("installErrorHooks", () => {
  let remove: () => void;
  beforeEach(() => {
    invoke.mockReset();
    invoke.mockResolvedValue(null);
    remove = installErrorHooks();
  });
  afterEach(() => remove());

  it("reports an uncaught error with its location and error object", () => {
    const error = new Error("boom");
    error.stack = "Error: boom\n    at main.js:3:7";
    const ev = new ErrorEvent("error", { message: "Uncaught Error: boom", filename: "app://x/main.js", lineno: 3, colno: 7, error, cancelable: true });
    window.dispatchEvent(ev);
    expect(sent()).toEqual([
      {
        cmd: "troubleshoot_log_frontend",
        level: "error",
        target: "frontend::onerror",
        message: "uncaught_exception at app://x/main.js:3:7 — Error: boom\n    at main.js:3:7",
      },
    ]);
    expect(ev.defaultPrevented).toBe(false);
  });

  it("an error event without anything gives ?:0:0 and unknown error", () => {
    window.dispatchEvent(new ErrorEvent("error"));
    expect(sent()).toEqual([
      {
        cmd: "troubleshoot_log_frontend",
        level: "error",
        target: "frontend::onerror",
        message: "uncaught_exception at ?:0:0 — unknown error at ?:0:0",
      },
    ]);
  });

  it("an error event with a message but no error object uses the message", () => {
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error.", filename: "a.js", lineno: 1 }));
    expect((sent()[0] as { message: string }).message).toBe("uncaught_exception at a.js:1:0 — Script error. at a.js:1:0");
  });

  it.each<[string, unknown, string]>([
    ["an error", Object.assign(new Error("nope"), { stack: "" }), "Error: nope"],
    ["a text", "failed to fetch module", "failed to fetch module"],
    ["a plain object", { code: 5 }, '{"code":5}'],
    ["undefined", undefined, "undefined"],
  ])("reports an unhandled rejection with %s", (_name, reason, detail) => {
    const ev = rejection(reason);
    window.dispatchEvent(ev);
    expect(sent()).toEqual([
      {
        cmd: "troubleshoot_log_frontend",
        level: "error",
        target: "frontend::unhandledrejection",
        message: `unhandled_promise_rejection — ${detail}`,
      },
    ]);
    expect(ev.defaultPrevented).toBe(false);
  });

  it("installs once and goes quiet when removed", () => {
    installErrorHooks();
    window.dispatchEvent(rejection("x"));
    expect(invoke).toHaveBeenCalledTimes(1);
    remove();
    window.dispatchEvent(rejection("y"));
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it("keeps the page going when the back end cannot be reached", async () => {
    invoke.mockRejectedValue("The Stemcard shell is not available in this page.");
    expect(() => window.dispatchEvent(rejection("z"))).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
  });
});
