import { StrictMode } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeShell } from "../test/fakeShell";
import * as ipc from "../lib/ipc";
import type { UpdateInfo, UpdateVersionEntry } from "./model";
import { formatReleaseDate, isHttpsLink } from "./model";

vi.mock("../lib/ipc", () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  openExternal: vi.fn(() => Promise.resolve()),
}));

import { UpdateDialog } from "./UpdateDialog";

function entry(version: string, over: Partial<UpdateVersionEntry> = {}): UpdateVersionEntry {
  return { version, release_date: "", new_changes: [], fix_changes: [], other_changes: [], download_url: null, ...over };
}

function available(entries: UpdateVersionEntry[], download_url: string | null): UpdateInfo {
  return {
    current_version: "3.1.0",
    update_available: true,
    latest_version: entries[0].version,
    download_url,
    new_versions: entries,
  };
}

beforeEach(() => {
  vi.mocked(ipc.openExternal).mockClear();
});

describe("UpdateDialog phases", () => {
  it("checks once, shows checking, then up to date", async () => {
    const answer = deferred<UpdateInfo>();
    const shell = fakeShell({ check_for_updates: () => answer.promise });
    render(
      <StrictMode>
        <UpdateDialog onClose={() => {}} />
      </StrictMode>,
    );
    expect(screen.getByRole("dialog", { name: "Check for Updates" })).toBeInTheDocument();
    expect(screen.getByText("Checking for updates…")).toBeInTheDocument();
    await act(async () =>
      answer.resolve({ current_version: "3.1.0", update_available: false, latest_version: "3.1.0", download_url: null, new_versions: [] }),
    );
    expect(screen.getByText("Stemcard v3.1.0 is up to date.")).toBeInTheDocument();
    // React's development double effects must not send a second check.
    expect(shell.callsOf("check_for_updates")).toEqual([{}]);
    // No buttons of its own: it closes through the frame.
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["×"]);
  });

  it("shows the error paragraph for any failure, never the failure text", async () => {
    fakeShell({ check_for_updates: () => Promise.reject("error sending request for url (https://x/api/versions)") });
    render(<UpdateDialog onClose={() => {}} />);
    expect(
      await screen.findByText("Could not check for updates. Please check your connection and try again."),
    ).toBeInTheDocument();
    expect(screen.queryByText(/error sending request/)).toBeNull();
    expect(screen.getByRole("dialog", { name: "Check for Updates" })).toBeInTheDocument();
  });

  it("lists every newer version, the newest marked, with a separator between entries", async () => {
    const info = available(
      [
        entry("3.10.0", {
          release_date: "2025-03-01",
          new_changes: ["Faster <b>scan</b>"],
          fix_changes: ["Crash on eject"],
          other_changes: ["Docs"],
        }),
        entry("3.9.1", { release_date: "" }),
        entry("3.2.0", { fix_changes: ["Old fix"] }),
      ],
      "https://example.com/3.10.0.deb",
    );
    fakeShell({ check_for_updates: () => info });
    render(<UpdateDialog onClose={() => {}} />);
    expect(await screen.findByRole("dialog", { name: "Update Available" })).toBeInTheDocument();
    expect(screen.getByText(/A new version is available:/).textContent).toBe(
      "A new version is available: v3.10.0. You are currently running v3.1.0.",
    );
    const notes = screen.getAllByTestId("version-notes");
    expect(notes.map((n) => n.textContent)).toEqual([
      "v3.10.0LatestMarch 1, 2025New• Faster <b>scan</b>Fix• Crash on ejectOther• Docs",
      "v3.9.1",
      "v3.2.0Fix• Old fix",
    ]);
    expect(screen.getAllByTestId("update-separator")).toHaveLength(2);
    expect(within(notes[1]).queryByText("Latest")).toBeNull();
  });

  it("one newer version: the Latest badge and no separator", async () => {
    fakeShell({ check_for_updates: () => available([entry("3.2.0")], null) });
    render(<UpdateDialog onClose={() => {}} />);
    expect(await screen.findByText("Latest")).toBeInTheDocument();
    expect(screen.queryByTestId("update-separator")).toBeNull();
  });

  it("download opens the link and closes at once, ignoring a failure to open", async () => {
    const onClose = vi.fn();
    vi.mocked(ipc.openExternal).mockImplementation(() => Promise.reject("no handler"));
    fakeShell({ check_for_updates: () => available([entry("3.2.0")], "https://example.com/a.deb") });
    render(<UpdateDialog onClose={onClose} />);
    fireEvent.click(await screen.findByRole("button", { name: "Download Latest Version" }));
    expect(ipc.openExternal).toHaveBeenCalledWith("https://example.com/a.deb");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  // The page checks the link again before the desktop opens it.
  it.each([null, "", "http://example.com/a.deb", "file:///etc/passwd", "stemcard://x", "/relative.deb", "javascript:alert(1)"])(
    "only Close for the link %j",
    async (link) => {
      const onClose = vi.fn();
      fakeShell({ check_for_updates: () => available([entry("3.2.0")], link) });
      render(<UpdateDialog onClose={onClose} />);
      await screen.findByText(/A new version is available:/);
      expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["×", "Close"]);
      fireEvent.click(screen.getByText("Close"));
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(ipc.openExternal).not.toHaveBeenCalled();
    },
  );

  it.each(["Escape", "×", "backdrop"])("closes by %s while still checking", async (how) => {
    const onClose = vi.fn();
    fakeShell({ check_for_updates: () => new Promise(() => {}) });
    render(<UpdateDialog onClose={onClose} />);
    if (how === "Escape") fireEvent.keyDown(window, { key: "Escape" });
    else if (how === "×") fireEvent.click(screen.getByText("×"));
    else fireEvent.click(screen.getByTestId("modal-backdrop"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("an answer that arrives after closing is dropped", async () => {
    const answer = deferred<UpdateInfo>();
    fakeShell({ check_for_updates: () => answer.promise });
    const { unmount } = render(<UpdateDialog onClose={() => {}} />);
    unmount();
    await act(async () => answer.resolve(available([entry("3.2.0")], null)));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("formatReleaseDate", () => {
  it.each([
    ["", ""],
    ["2025-03-01", "March 1, 2025"],
    ["2024-12-31", "December 31, 2024"],
    ["soon", "Invalid Date"],
  ])("%j -> %j", (input, want) => {
    expect(formatReleaseDate(input)).toBe(want);
  });
});

describe("isHttpsLink", () => {
  it.each([
    ["https://example.com/a.deb", true],
    ["HTTPS://example.com/a", true],
    ["http://example.com/a", false],
    ["file:///x", false],
    ["https://", false],
    ["", false],
    [null, false],
    [5, false],
  ])("%j -> %j", (input, want) => {
    expect(isHttpsLink(input)).toBe(want);
  });
});
