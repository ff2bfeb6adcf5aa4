import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeShell } from "../test/fakeShell";
import { POLL_INTERVAL_MS, TroubleshootApp, splitLogPath, type SendLogsPayload } from "./TroubleshootApp";

vi.mock("../lib/ipc", () => ({ invoke: vi.fn(), listen: vi.fn() }));

const LOG = "/home/u/.config/app.stemcard.desktop/troubleshoot.log";

function payload(redacted: boolean): SendLogsPayload {
  return {
    subject: "[Stemcard v3.1.0] Troubleshoot log",
    body: redacted ? "[REDACTED] body\nline two" : "[UNREDACTED] body",
    mailtoUri: "mailto:help@example.org?subject=x&body=y",
    bodyTruncated: false,
    logPath: LOG,
    lineCountInBody: 1,
    lineCountInBuffer: 1,
    redacted,
  };
}

// Lets pending promises and React updates settle (fake timers do not run microtasks).
async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function shellWith(enabled: boolean, buffer: () => string[] = () => []) {
  return fakeShell({
    get_troubleshoot_state: () => ({ enabled, logPath: LOG, bufferLen: 0 }),
    get_troubleshoot_buffer: buffer,
    set_troubleshoot_enabled: () => null,
    emit_troubleshoot_snapshot_now: () => null,
    build_send_logs_payload: (a) => payload(a.redact as boolean),
    send_logs: () => null,
    close_troubleshoot_window: () => null,
  });
}

/** Renders the window on a fresh shell and lets its start-up calls answer. */
async function openApp(enabled: boolean, buffer?: () => string[]) {
  const shell = shellWith(enabled, buffer);
  render(<TroubleshootApp />);
  await settle();
  return shell;
}

/** Opens the window on a shell whose `command` fails with `rejection`. */
async function openWithFailing(enabled: boolean, command: string, rejection: unknown) {
  const shell = shellWith(enabled);
  shell.handle(command, () => {
    throw rejection;
  });
  render(<TroubleshootApp />);
  await settle();
  return shell;
}

async function openPreview() {
  fireEvent.click(screen.getByRole("button", { name: "Send Logs To Developer" }));
  await settle();
}

/** Opens the privacy preview and presses its Send button. */
async function sendFromPreview() {
  await openPreview();
  fireEvent.click(screen.getByRole("button", { name: "Send" }));
  await settle();
}

describe("TroubleshootApp", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("with the mode off: no polling, the hint, and sending disabled", async () => {
    const shell = shellWith(false);
    render(<TroubleshootApp />);
    await settle(3 * POLL_INTERVAL_MS);
    expect(shell.callsOf("get_troubleshoot_buffer")).toHaveLength(0);
    expect(screen.getByRole("switch", { name: "Toggle Troubleshoot mode" })).toHaveAttribute("aria-checked", "false");
    expect(screen.getByText("OFF — only warnings and errors captured")).toBeInTheDocument();
    expect(screen.getByText("Turn on the toggle above to start capturing events.")).toBeInTheDocument();
    const send = screen.getByRole("button", { name: "Send Logs To Developer" });
    expect(send).toBeDisabled();
    expect(send).toHaveAttribute("title", "Enable Troubleshoot mode first");
    expect(screen.getByText(LOG)).toBeInTheDocument();
  });

  it("opened with the mode on shows the buffer at once and keeps polling every 500 ms", async () => {
    let n = 0;
    const shell = await openApp(true, () => [`line ${++n}`]);
    expect(screen.getByText(/^line \d$/)).toBeInTheDocument();
    const before = shell.callsOf("get_troubleshoot_buffer").length;
    await settle(2 * POLL_INTERVAL_MS);
    expect(shell.callsOf("get_troubleshoot_buffer").length).toBe(before + 2);
    expect(screen.getByText(`line ${n}`)).toBeInTheDocument();
  });

  it("turning the mode on waits for the snapshot, then asks for it", async () => {
    let lines: string[] = [];
    const shell = await openApp(false, () => lines);
    fireEvent.click(screen.getByRole("switch"));
    expect(screen.getByRole("switch")).toHaveAttribute("aria-checked", "true");
    expect(screen.getByText("Capturing initial environment snapshot…")).toBeInTheDocument();
    expect(shell.callsOf("set_troubleshoot_enabled")).toHaveLength(0); // two frames first
    await settle(100);
    expect(shell.callsOf("set_troubleshoot_enabled")).toEqual([{ enabled: true, locale: expect.any(String) }]);
    expect(shell.callsOf("emit_troubleshoot_snapshot_now")).toHaveLength(1);
    await settle(POLL_INTERVAL_MS);
    expect(screen.getByText("Capturing initial environment snapshot…")).toBeInTheDocument();
    lines = ["[INFO] troubleshoot::snapshot banner"];
    await settle(POLL_INTERVAL_MS);
    expect(screen.getByText("[INFO] troubleshoot::snapshot banner")).toBeInTheDocument();
    expect(screen.getByText(/Now reproduce the problem/)).toBeInTheDocument();
    // Off again: polling stops.
    fireEvent.click(screen.getByRole("switch"));
    await settle(100);
    const polls = shell.callsOf("get_troubleshoot_buffer").length;
    await settle(3 * POLL_INTERVAL_MS);
    expect(shell.callsOf("get_troubleshoot_buffer").length).toBe(polls);
  });

  it.each([
    ["a text", "subscriber no longer exists", "subscriber no longer exists"],
    ["an error", new Error("boom"), "boom"],
    ["anything else", { x: 1 }, "Could not change Troubleshoot mode. Please restart the app and try again."],
  ])("a refused switch (%s) goes back and shows its text", async (_what, rejection, text) => {
    const shell = await openWithFailing(false, "set_troubleshoot_enabled", rejection);
    fireEvent.click(screen.getByRole("switch"));
    await settle(100);
    expect(screen.getByRole("switch")).toHaveAttribute("aria-checked", "false");
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    expect(shell.callsOf("emit_troubleshoot_snapshot_now")).toHaveLength(0);
  });

  it("an unreadable state says so", async () => {
    fakeShell({});
    render(<TroubleshootApp />);
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not read troubleshoot state. Try reopening the window.");
  });

  it("preview: redacted first, unredacted only after both boxes, and back", async () => {
    const shell = await openApp(true);
    await openPreview();
    expect(shell.callsOf("build_send_logs_payload")).toEqual([{ locale: expect.any(String), redact: true }]);
    expect(screen.getByText("Privacy preview — review before sending")).toBeInTheDocument();
    expect(screen.getByText(/All of your personal information has been removed/)).toBeInTheDocument();
    expect(screen.getByTestId("preview-body").textContent).toBe("[REDACTED] body\nline two");
    expect(screen.getByText(/Recipient: help@example.org · Log file:/)).toBeInTheDocument();
    const send = () => screen.getByRole("button", { name: "Send" });
    expect(send()).toBeEnabled();

    fireEvent.click(screen.getByRole("checkbox", { name: /Include unredacted user data/ }));
    await settle();
    expect(shell.callsOf("build_send_logs_payload").at(-1)).toEqual({ locale: expect.any(String), redact: false });
    expect(screen.getByText(/You agreed to share unredacted information/)).toBeInTheDocument();
    expect(send()).toBeDisabled();
    expect(send()).toHaveAttribute("title", "Tick the opt-out checkbox AND acknowledge the disclaimer");
    fireEvent.click(screen.getByRole("checkbox", { name: "I understand and accept the above." }));
    expect(send()).toBeEnabled();

    // Unticking rebuilds a redacted payload and clears the acknowledgement.
    fireEvent.click(screen.getByRole("checkbox", { name: /Include unredacted user data/ }));
    await settle();
    expect(shell.callsOf("build_send_logs_payload").at(-1)).toEqual({ locale: expect.any(String), redact: true });
    expect(screen.queryByRole("checkbox", { name: "I understand and accept the above." })).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: /Include unredacted user data/ }));
    await settle();
    expect(screen.getByRole("checkbox", { name: "I understand and accept the above." })).not.toBeChecked();

    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByRole("button", { name: "Send Logs To Developer" })).toBeInTheDocument();
  });

  it("a rebuild in flight disables the boxes and Send", async () => {
    const shell = await openApp(true);
    await openPreview();
    const later = deferred<SendLogsPayload>();
    shell.handle("build_send_logs_payload", () => later.promise);
    fireEvent.click(screen.getByRole("checkbox", { name: /Include unredacted user data/ }));
    await settle();
    expect(screen.getByText("(Rebuilding preview…)")).toBeInTheDocument();
    expect(screen.getByRole("checkbox", { name: /Include unredacted user data/ })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Send" })).toBeDisabled();
    later.reject("no buffer");
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("no buffer");
    expect(screen.getByTestId("preview-body").textContent).toBe("[REDACTED] body\nline two"); // kept
  });

  it("sends the payload unchanged and explains attaching the file; Done turns off and closes", async () => {
    const shell = await openApp(true);
    await sendFromPreview();
    expect(shell.callsOf("send_logs")).toEqual([{ payload: payload(true) }]);
    expect(screen.getByText("Almost done — attach the log file to your email")).toBeInTheDocument();
    expect(screen.getByText(/the file is highlighted there/)).toBeInTheDocument();
    expect(screen.getByTestId("sent-folder")).toHaveTextContent("/home/u/.config/app.stemcard.desktop");
    expect(screen.getByTestId("sent-file")).toHaveTextContent("troubleshoot.log");
    expect(screen.queryByRole("switch")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await settle();
    expect(shell.log.slice(-2)).toEqual(["invoke:set_troubleshoot_enabled", "invoke:close_troubleshoot_window"]);
    expect(shell.callsOf("set_troubleshoot_enabled").at(-1)).toEqual({ enabled: false, locale: expect.any(String) });
  });

  it("Done reports both failures and still asks to close", async () => {
    const shell = await openApp(true);
    await sendFromPreview();
    shell.handle("set_troubleshoot_enabled", () => {
      throw new Error("gone");
    });
    shell.handle("close_troubleshoot_window", () => {
      throw "no window";
    });
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await settle();
    expect(shell.callsOf("close_troubleshoot_window")).toHaveLength(1);
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Could not close the window automatically. no window Use the window's close button to dismiss.",
    );
  });

  it.each([
    [
      "no mail client",
      { kind: "noMailtoHandler" },
      `Your system has no mail client configured for mailto: links. The full log file is at: ${LOG}. Please attach it to a hand-composed email to help@example.org.`,
    ],
    [
      "a refused link",
      "The e-mail link does not match its subject and body; nothing was opened.",
      `Could not send logs: The e-mail link does not match its subject and body; nothing was opened.. Please try again, or attach the log file at ${LOG} to an email.`,
    ],
    [
      "an error object",
      new Error("bridge down"),
      `Could not send logs: bridge down. Please try again, or attach the log file at ${LOG} to an email.`,
    ],
  ])("a failed send (%s) keeps the preview and explains", async (_what, rejection, text) => {
    await openWithFailing(true, "send_logs", rejection);
    await sendFromPreview();
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    expect(screen.getByText("Privacy preview — review before sending")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Send" })).toBeEnabled();
  });

  it("a failed reveal counts as sent, with the manual steps", async () => {
    await openWithFailing(true, "send_logs", { kind: "revealFailed", mailtoOk: true, message: "no file manager" });
    await sendFromPreview();
    expect(screen.getByText(/We tried to open it for you but it didn't work on your system/)).toBeInTheDocument();
  });

  it("a failed preparation shows its text and stays on the log", async () => {
    await openWithFailing(true, "build_send_logs_payload", { odd: true });
    await openPreview();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not assemble logs. Please try again.");
    expect(screen.getByRole("button", { name: "Send Logs To Developer" })).toBeEnabled();
  });

  it("offers a jump to the newest line once scrolled up", async () => {
    await openApp(true, () => ["a", "b", "c"]);
    expect(screen.queryByRole("button", { name: "Jump to newest log entry" })).toBeNull();
    const list = screen.getByTestId("log-list");
    Object.defineProperty(list, "scrollHeight", { configurable: true, value: 1000 });
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 200 });
    list.scrollTop = 100;
    fireEvent.scroll(list);
    fireEvent.click(screen.getByRole("button", { name: "Jump to newest log entry" }));
    expect(list.scrollTop).toBe(1000);
    expect(screen.queryByRole("button", { name: "Jump to newest log entry" })).toBeNull();
  });
});

describe("splitLogPath", () => {
  it.each([
    ["/a/b/troubleshoot.log", "/a/b", "troubleshoot.log"],
    ["C:\\x\\t.log", "C:\\x", "t.log"],
    ["troubleshoot.log", "troubleshoot.log", "troubleshoot.log"],
  ])("%s", (path, folder, file) => {
    expect(splitLogPath(path)).toEqual({ folder, file });
  });
});
