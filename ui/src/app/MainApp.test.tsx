import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ForwardViewProps, ReverseViewProps } from "./viewProps";
import { deferred, fakeShell } from "../test/fakeShell";
import { mapping, settings } from "../test/fixtures";

vi.mock("../lib/ipc", () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  onDragDrop: vi.fn(() => Promise.reject("no shell")),
  openDialog: vi.fn(),
}));

const views = vi.hoisted(() => ({
  forward: null as ForwardViewProps | null,
  reverse: null as ReverseViewProps | null,
}));
vi.mock("../conversion/ForwardView", () => ({
  ForwardView: (p: ForwardViewProps) => {
    views.forward = p;
    return <div>forward view</div>;
  },
}));
vi.mock("../reverse/ReverseView", () => ({
  ReverseView: (p: ReverseViewProps) => {
    views.reverse = p;
    return <div>reverse view</div>;
  },
}));

import { MainApp, STOP_WAIT_MS } from "./MainApp";

const A = mapping("id-a", "Alpha", { "1": "Kick" });
const B = mapping("id-b", "Beta", { "2": "Snare" });

function standardShell(over: Partial<Record<string, (a: Record<string, unknown>) => unknown>> = {}) {
  return fakeShell({
    get_settings: () => settings(),
    is_mixer_supported: () => false,
    get_track_mappings: () => [A, B],
    get_selected_mapping_id: () => null,
    check_for_updates: () => ({ update_available: false }),
    save_settings: () => null,
    get_wav_dir_size: () => ({ wav_count: 0 }),
    ...over,
  });
}

async function openView(name: RegExp) {
  fireEvent.click(screen.getByRole("button", { name }));
  await screen.findByText(/view$/);
}

beforeEach(() => {
  views.forward = null;
  views.reverse = null;
  document.documentElement.classList.remove("light");
});

describe("start-up", () => {
  it("asks for settings, mixer support, mappings, selection and updates, and listens to both menu events", async () => {
    const shell = standardShell();
    render(<MainApp />);
    await waitFor(() => expect(shell.listeners("show-update-dialog")).toBe(1));
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      "get_settings",
      "is_mixer_supported",
      "get_track_mappings",
      "get_selected_mapping_id",
      "check_for_updates",
    ]);
    expect(shell.listeners("show-about")).toBe(1);
  });

  it.each([
    ["the stored id", "id-b", [A, B], "id-b"],
    ["the first mapping without a stored id", null, [A, B], "id-a"],
    ["nothing with no mappings", null, [], null],
    ["a stored id that names no mapping", "gone", [A, B], "gone"],
  ])("selects %s", async (_label, stored, list, expected) => {
    standardShell({ get_track_mappings: () => list, get_selected_mapping_id: () => stored });
    render(<MainApp />);
    await openView(/SD Card Files to Tracks/);
    await waitFor(() => expect(views.forward?.mappings).toEqual(list));
    expect(views.forward?.selectedMappingId).toBe(expected);
  });

  it("saves nothing while starting, the fallback selection included", async () => {
    const shell = standardShell();
    render(<MainApp />);
    await openView(/SD Card Files to Tracks/);
    await waitFor(() => expect(views.forward?.selectedMappingId).toBe("id-a"));
    expect(shell.callsOf("save_settings")).toEqual([]);
    expect(shell.callsOf("set_selected_mapping")).toEqual([]);
  });

  it("applies the stored folders and theme", async () => {
    standardShell({
      get_settings: () => settings({ theme: "light", input_directory: "/in", output_directory: "/out" }),
    });
    render(<MainApp />);
    await waitFor(() => expect(document.documentElement).toHaveClass("light"));
    expect(screen.getByRole("button", { name: "Switch to dark mode" })).toBeInTheDocument();
    await openView(/SD Card Files to Tracks/);
    expect(views.forward).toMatchObject({ inputDir: "/in", outputDir: "/out" });
  });

  it("shows the update link only when an update is reported", async () => {
    standardShell({ check_for_updates: () => ({ update_available: true, versions: [] }) });
    render(<MainApp />);
    expect(await screen.findByRole("button", { name: "Update available ↗" })).toBeInTheDocument();
  });

  it("carries on with defaults when every start-up call fails", async () => {
    const shell = fakeShell({});
    render(<MainApp />);
    await waitFor(() => expect(shell.calls.length).toBeGreaterThanOrEqual(5));
    expect(document.documentElement).not.toHaveClass("light");
    expect(screen.queryByRole("button", { name: "Update available ↗" })).toBeNull();
    await openView(/SD Card Files to Tracks/);
    expect(views.forward).toMatchObject({ mappings: [], selectedMappingId: null, mixerSupported: false });
  });
});

describe("settings saves", () => {
  it("merges each patch into the whole record, each save carrying the earlier changes", async () => {
    const stored = settings({ input_directory: "/in", reverse_sample_rate: 96000 });
    const shell = standardShell({ get_settings: () => stored });
    render(<MainApp />);
    await waitFor(() => expect(shell.callsOf("get_settings")).toHaveLength(1));
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Switch to light mode" }));
    expect(document.documentElement).toHaveClass("light");
    await openView(/SD Card Files to Tracks/);
    act(() => views.forward!.onOutputDirChange("/out"));
    const saves = shell.callsOf("save_settings").map((a) => a.settings);
    expect(saves).toEqual([
      { ...stored, theme: "light" },
      { ...stored, theme: "light", output_directory: "/out" },
    ]);
  });

  it("drops changes made before the settings have loaded; the stored theme then wins", async () => {
    const pending = deferred<unknown>();
    const shell = standardShell({ get_settings: () => pending.promise });
    render(<MainApp />);
    fireEvent.click(screen.getByRole("button", { name: "Switch to light mode" }));
    expect(document.documentElement).toHaveClass("light");
    await act(async () => pending.resolve(settings({ theme: "dark" })));
    expect(document.documentElement).not.toHaveClass("light");
    expect(shell.callsOf("save_settings")).toEqual([]);
  });

  it("never saves when the settings could not be read", async () => {
    const shell = standardShell({
      get_settings: () => {
        throw "unreadable";
      },
    });
    render(<MainApp />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Switch to light mode" }));
    await openView(/SD Card Files to Tracks/);
    act(() => views.forward!.onInputDirChange("/in"));
    act(() => views.forward!.onMappingsChange([A], "id-a"));
    expect(shell.callsOf("save_settings")).toEqual([]);
  });

  it("saves the selection with every mapping change, null included", async () => {
    const shell = standardShell();
    render(<MainApp />);
    await openView(/SD Card Files to Tracks/);
    await waitFor(() => expect(views.forward?.mappings).toHaveLength(2));
    act(() => views.forward!.onMappingsChange([B], "id-b"));
    act(() => views.forward!.onMappingsChange([], null));
    expect(shell.callsOf("save_settings").map((a) => (a.settings as { selected_mapping_id: unknown }).selected_mapping_id)).toEqual([
      "id-b",
      null,
    ]);
    expect(views.forward).toMatchObject({ mappings: [], selectedMappingId: null });
  });
});

describe("reverse settings translation", () => {
  it.each([
    [settings({ reverse_sample_rate: 44100 }), 44100],
    [settings({ reverse_sample_rate: 96000 }), 48000],
    [settings({ reverse_sample_rate: null }), 48000],
  ])("a stored rate shows as the offered rate (%#)", async (stored, shown) => {
    standardShell({ get_settings: () => stored });
    render(<MainApp />);
    await act(async () => {});
    await openView(/Tracks to SD Card Files/);
    expect(views.reverse?.sampleRate).toBe(shown);
  });

  it.each([
    ["8", "ch8"],
    ["16", "ch16"],
    ["32", "ch32"],
    ["auto", "auto"],
    ["64", "auto"],
    [null, "auto"],
  ])("stored layout %j shows as %s", async (stored, shown) => {
    standardShell({ get_settings: () => settings({ reverse_channel_layout: stored }) });
    render(<MainApp />);
    await act(async () => {});
    await openView(/Tracks to SD Card Files/);
    expect(views.reverse?.channelLayout).toBe(shown);
  });

  it("saves the view's choices in the stored forms", async () => {
    const stored = settings({ reverse_sample_rate: 96000, reverse_session_label: "Gig" });
    const shell = standardShell({ get_settings: () => stored });
    render(<MainApp />);
    await act(async () => {});
    await openView(/Tracks to SD Card Files/);
    expect(views.reverse).toMatchObject({ sessionLabel: "Gig", labelLoaded: true });
    const last = () => shell.callsOf("save_settings").at(-1)?.settings as Record<string, unknown>;

    act(() => views.reverse!.onChannelLayoutChange("ch32"));
    expect(last()).toMatchObject({ reverse_channel_layout: "32", reverse_sample_rate: 96000 });
    act(() => views.reverse!.onChannelLayoutChange("auto"));
    expect(last()).toMatchObject({ reverse_channel_layout: "auto" });
    act(() => views.reverse!.onSampleRateChange(44100));
    expect(last()).toMatchObject({ reverse_sample_rate: 44100 });
    act(() => views.reverse!.onSessionLabelChange(""));
    expect(last()).toMatchObject({ reverse_session_label: null });
    expect(views.reverse?.sessionLabel).toBe("");

    const before = shell.callsOf("save_settings").length;
    act(() => views.reverse!.setSessionLabel("Alpha"));
    expect(views.reverse?.sessionLabel).toBe("Alpha");
    expect(shell.callsOf("save_settings")).toHaveLength(before);
  });
});

describe("navigation", () => {
  it("goes home from the banner and the product button, keeping folders", async () => {
    standardShell({ get_settings: () => settings({ input_directory: "/in" }) });
    render(<MainApp />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Go to home" }));
    expect(screen.getAllByRole("button", { name: /Convert/ })).toHaveLength(2);
    await openView(/SD Card Files to Tracks/);
    expect(screen.getByRole("heading", { name: "Convert SD Card Files to Tracks" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Back to home" }));
    expect(screen.queryByText("forward view")).toBeNull();
    await openView(/Tracks to SD Card Files/);
    expect(screen.getByRole("heading", { name: "Convert Tracks to SD Card Files" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Go to home" }));
    await openView(/SD Card Files to Tracks/);
    expect(views.forward?.inputDir).toBe("/in");
  });

  it("stops a running job, ends its subscription and resets it when going home", async () => {
    const shell = standardShell({ stop_conversion: () => null });
    render(<MainApp />);
    await openView(/SD Card Files to Tracks/);
    const unsubscribe = vi.fn();
    act(() =>
      views.forward!.setJob((j) => ({ ...j, status: "running", progress: 40, logLines: ["x"], unsubscribe })),
    );
    fireEvent.click(screen.getByRole("button", { name: "Back to home" }));
    expect(screen.getAllByRole("button", { name: /Convert/ })).toHaveLength(2);
    await waitFor(() => expect(shell.callsOf("stop_conversion")).toHaveLength(1));
    expect(shell.callsOf("stop_reverse_conversion")).toHaveLength(0);
    expect(unsubscribe).toHaveBeenCalledTimes(1);
    await openView(/SD Card Files to Tracks/);
    expect(views.forward?.job).toMatchObject({ status: "idle", progress: 0, logLines: [], unsubscribe: null });
  });

  it("reports a stopped run as still ending until its last event, so a new start can wait", async () => {
    const shell = standardShell({ stop_reverse_conversion: () => null });
    render(<MainApp />);
    await openView(/Tracks to SD Card Files/);
    expect(views.reverse?.previousJobStopping).toBe(false);
    act(() => views.reverse!.setJob((j) => ({ ...j, status: "running" })));
    fireEvent.click(screen.getByRole("button", { name: "Back to home" }));
    await waitFor(() => expect(shell.callsOf("stop_reverse_conversion")).toHaveLength(1));
    // The frame listens before it sends the stop, so the run's end cannot be missed.
    expect(shell.log.indexOf("listen:reverse_conversion_event")).toBeLessThan(
      shell.log.indexOf("invoke:stop_reverse_conversion"),
    );
    expect(shell.listeners("reverse_conversion_event")).toBe(1);
    await openView(/Tracks to SD Card Files/);
    expect(views.reverse?.previousJobStopping).toBe(true);
    act(() => shell.emit("reverse_conversion_event", { type: "log", message: "x" }));
    expect(views.reverse?.previousJobStopping).toBe(true);
    act(() => shell.emit("reverse_conversion_event", { type: "stopped" }));
    expect(views.reverse?.previousJobStopping).toBe(false);
    expect(shell.listeners("reverse_conversion_event")).toBe(0);
  });

  it("gives up waiting for a stopped run's end after a while", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      standardShell({ stop_conversion: () => null });
      render(<MainApp />);
      await openView(/SD Card Files to Tracks/);
      act(() => views.forward!.setJob((j) => ({ ...j, status: "running" })));
      fireEvent.click(screen.getByRole("button", { name: "Back to home" }));
      await openView(/SD Card Files to Tracks/);
      expect(views.forward?.previousJobStopping).toBe(true);
      await act(async () => {
        vi.advanceTimersByTime(STOP_WAIT_MS);
      });
      expect(views.forward?.previousJobStopping).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it("does not stop a job that is not running", async () => {
    const shell = standardShell();
    render(<MainApp />);
    await openView(/Tracks to SD Card Files/);
    act(() => views.reverse!.setJob((j) => ({ ...j, status: "complete" })));
    fireEvent.click(screen.getByRole("button", { name: "Back to home" }));
    expect(shell.callsOf("stop_reverse_conversion")).toHaveLength(0);
    expect(shell.callsOf("stop_conversion")).toHaveLength(0);
  });
});

describe("output WAV count", () => {
  it("counts the WAV files of the forward output folder, 0 on failure", async () => {
    let answer: () => unknown = () => ({ wav_count: 7, total_bytes: 1 });
    const shell = standardShell({
      get_settings: () => settings({ output_directory: "/out" }),
      get_wav_dir_size: () => answer(),
    });
    render(<MainApp />);
    await openView(/SD Card Files to Tracks/);
    await waitFor(() => expect(views.forward?.outputWavCount).toBe(7));
    expect(shell.callsOf("get_wav_dir_size")).toContainEqual({ dir: "/out" });
    answer = () => {
      throw "gone";
    };
    act(() => views.forward!.onOutputDirChange("/other"));
    await waitFor(() => expect(views.forward?.outputWavCount).toBe(0));
  });
});

describe("menu events", () => {
  it("opens the about box on show-about; it closes by Escape", async () => {
    const shell = standardShell();
    render(<MainApp />);
    await waitFor(() => expect(shell.listeners("show-about")).toBe(1));
    act(() => shell.emit("show-about"));
    act(() => shell.emit("show-about"));
    expect(screen.getAllByRole("dialog", { name: "About Stemcard" })).toHaveLength(1);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows the update dialog on show-update-dialog and on the link", async () => {
    const shell = standardShell({ check_for_updates: () => ({ update_available: true }) });
    const renderUpdateDialog = (onClose: () => void) => (
      <div role="dialog" aria-label="update">
        <button onClick={onClose}>close update</button>
      </div>
    );
    render(<MainApp renderUpdateDialog={renderUpdateDialog} />);
    await waitFor(() => expect(shell.listeners("show-update-dialog")).toBe(1));
    act(() => shell.emit("show-update-dialog"));
    expect(screen.getByRole("dialog", { name: "update" })).toBeInTheDocument();
    fireEvent.click(screen.getByText("close update"));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(await screen.findByRole("button", { name: "Update available ↗" }));
    expect(screen.getByRole("dialog", { name: "update" })).toBeInTheDocument();
  });

  it("the menu opens the real update dialog, which checks anew even after a failed start-up check", async () => {
    let calls = 0;
    const later = deferred<unknown>();
    const shell = standardShell({
      check_for_updates: () => {
        calls += 1;
        if (calls === 1) throw "error sending request for url (https://x/api/versions)";
        if (calls === 2)
          return {
            current_version: "3.1.0",
            update_available: true,
            latest_version: "3.2.0",
            download_url: null,
            new_versions: [
              { version: "3.2.0", release_date: "", new_changes: ["Faster"], fix_changes: [], other_changes: [], download_url: null },
            ],
          };
        return later.promise;
      },
    });
    render(<MainApp />);
    await waitFor(() => expect(shell.listeners("show-update-dialog")).toBe(1));
    await waitFor(() => expect(calls).toBe(1));
    act(() => shell.emit("show-update-dialog"));
    expect(await screen.findByRole("dialog", { name: "Update Available" })).toHaveTextContent("• Faster");
    expect(screen.queryByRole("button", { name: "Update available ↗" })).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => shell.emit("show-update-dialog"));
    expect(screen.getByRole("dialog", { name: "Check for Updates" })).toHaveTextContent("Checking for updates…");
    expect(calls).toBe(3);
  });

  it("ends its event subscriptions when it goes away", async () => {
    const shell = standardShell();
    const { unmount } = render(<MainApp />);
    await waitFor(() => expect(shell.listeners("show-update-dialog")).toBe(1));
    unmount();
    expect(shell.listeners("show-about")).toBe(0);
    expect(shell.listeners("show-update-dialog")).toBe(0);
  });
});
