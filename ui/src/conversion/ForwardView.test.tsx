import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { IDLE_JOB, type JobState } from "../app/viewProps";
import type { TrackMapping } from "../mappings/model";
import { deferred, fakeShell, type FakeShell } from "../test/fakeShell";
import { mapping } from "../test/fixtures";
import { ForwardView } from "./ForwardView";

vi.mock("../lib/ipc", async (orig) => ({
  ...(await orig<typeof import("../lib/ipc")>()),
  invoke: vi.fn(),
  listen: vi.fn(),
}));

const BAND = mapping("m1", "Band", { "1": "Kick", "3": "Snare", "7": "Vox" }, true);
const EMPTY = mapping("m2", "Empty", { "1": "  ", "2": "" });

interface HostProps {
  mappings?: TrackMapping[];
  selected?: string | null;
  inputDir?: string | null;
  outputDir?: string | null;
  mixerSupported?: boolean;
  wavCount?: number;
  previousJobStopping?: boolean;
}

let latestJob: JobState = IDLE_JOB;

function Host({
  mappings = [BAND],
  selected = "m1",
  inputDir = "/media/card",
  outputDir = "/home/u/out",
  mixerSupported = false,
  wavCount = 0,
  previousJobStopping = false,
}: HostProps) {
  const [job, setJob] = useState<JobState>(IDLE_JOB);
  latestJob = job;
  return (
    <ForwardView
      mappings={mappings}
      selectedMappingId={selected}
      onMappingsChange={() => {}}
      inputDir={inputDir}
      outputDir={outputDir}
      onInputDirChange={() => {}}
      onOutputDirChange={() => {}}
      mixerSupported={mixerSupported}
      outputWavCount={wavCount}
      job={job}
      setJob={setJob}
      previousJobStopping={previousJobStopping}
    />
  );
}

const READY = {
  outcome: "ready",
  strategy: "local_scratch",
  staging_copy_bytes: 1000,
  required_bytes: 0,
  available_bytes: 0,
  shortage_bytes: null,
};

let shell: FakeShell;

beforeEach(() => {
  latestJob = IDLE_JOB;
  shell = fakeShell({
    check_conversion_storage: () => READY,
    get_ffmpeg_path: () => "/usr/bin/ffmpeg",
    start_conversion: () => null,
    stop_conversion: () => null,
    open_folder: () => null,
  });
});

const convertButton = () => screen.getByRole("button", { name: /^Convert/ });

async function clickConvert() {
  await userEvent.click(convertButton());
}

async function openLog(): Promise<string[]> {
  await userEvent.click(screen.getByRole("button", { name: "View Log" }));
  const box = screen.getByTestId("conversion-log");
  const lines = Array.from(box.children).map((c) => c.textContent ?? "");
  await userEvent.click(screen.getByText("Close", { selector: "button" }));
  return lines;
}

const statusLine = () => screen.getByTestId("status-line").textContent;

describe("ForwardView", () => {
  it.each([
    [{ mappings: [], selected: null }, "· Create or select a track mapping"],
    [{ mappings: [EMPTY], selected: "m2" }, "· Add at least one named track to the mapping"],
  ])("shows a hint and keeps Convert disabled (%#)", (props, hint) => {
    render(<Host {...props} />);
    expect(screen.getByTestId("hints")).toHaveTextContent(hint);
    expect(convertButton()).toBeDisabled();
  });

  it("keeps Convert disabled without folders, and shows no hint for them", () => {
    render(<Host outputDir={null} />);
    expect(convertButton()).toBeDisabled();
    expect(screen.queryByTestId("hints")).toBeNull();
  });

  it("keeps Convert disabled while the previous job is still stopping", () => {
    render(<Host previousJobStopping />);
    expect(convertButton()).toBeDisabled();
  });

  it("checks the storage and starts with the mapping's track list", async () => {
    render(<Host />);
    await clickConvert();
    await waitFor(() => expect(shell.callsOf("start_conversion")).toHaveLength(1));

    expect(shell.callsOf("check_conversion_storage")).toEqual([
      { inputDir: "/media/card", outputDir: "/home/u/out", numNamedTracks: 3 },
    ]);
    const trackList = new Array(32).fill("");
    trackList[0] = "Kick";
    trackList[2] = "Snare";
    trackList[6] = "Vox";
    expect(shell.callsOf("start_conversion")[0]).toEqual({
      params: {
        input_dir: "/media/card",
        output_dir: "/home/u/out",
        track_list: trackList,
        channel_prefix: true,
        ffmpeg_path: "/usr/bin/ffmpeg",
        allow_direct: false,
      },
    });
    // Subscribed before the start, so no event of the job is missed.
    const order = shell.calls.map((c) => c.cmd);
    expect(order.indexOf("get_ffmpeg_path")).toBeGreaterThan(order.indexOf("check_conversion_storage"));
    expect(shell.listeners("conversion_event")).toBe(1);
    expect(statusLine()).toBe("Starting…");
    expect(screen.getByRole("button", { name: "Converting…" })).toBeDisabled();
    expect(await openLog()).toEqual(["Disk space OK"]);
  });

  it("stops at a storage shortage without starting", async () => {
    shell.handle("check_conversion_storage", () => ({
      outcome: "insufficient",
      strategy: null,
      staging_copy_bytes: 5,
      required_bytes: 64_424_509_440,
      available_bytes: 53_687_091_200,
      shortage_bytes: 10_737_418_240,
    }));
    render(<Host />);
    await clickConvert();
    await waitFor(() =>
      expect(statusLine()).toBe(
        "Not enough disk space — need 10.00 GB more on the output drive. Free up space or choose a different output folder.",
      ),
    );
    expect(latestJob.status).toBe("error");
    expect(shell.callsOf("start_conversion")).toHaveLength(0);
    expect(shell.listeners("conversion_event")).toBe(0);
    expect(await openLog()).toEqual([
      "Disk space check: 50.00 GB available, 60.00 GB required — SHORT by 10.00 GB",
    ]);
    expect(screen.getByRole("button", { name: "Convert Again" })).toBeInTheDocument();
  });

  it("counts a missing shortage as 0", async () => {
    shell.handle("check_conversion_storage", () => ({
      outcome: "insufficient",
      strategy: null,
      staging_copy_bytes: 5,
      required_bytes: 10,
      available_bytes: 10,
      shortage_bytes: null,
    }));
    render(<Host />);
    await clickConvert();
    await waitFor(() => expect(statusLine()).toMatch(/^Not enough disk space — need 0.00 GB more/));
  });

  it("logs the destination-drive note for a ready check that stages there", async () => {
    shell.handle("check_conversion_storage", () => ({ ...READY, strategy: "destination_scratch" }));
    render(<Host />);
    await clickConvert();
    await waitFor(() => expect(shell.callsOf("start_conversion")).toHaveLength(1));
    expect(await openLog()).toEqual([
      "Disk space OK (not enough room on this computer, so the destination drive is used for temporary files)",
    ]);
  });

  it("goes on when the storage check fails", async () => {
    shell.handle("check_conversion_storage", () => {
      throw "statvfs failed for /home/u/out";
    });
    render(<Host />);
    await clickConvert();
    await waitFor(() => expect(shell.callsOf("start_conversion")).toHaveLength(1));
    expect(await openLog()).toEqual(["Disk space check skipped (could not read)"]);
  });

  describe("direct conversion question", () => {
    beforeEach(() => {
      shell.handle("check_conversion_storage", () => ({
        ...READY,
        outcome: "needs_direct_confirmation",
        strategy: null,
        staging_copy_bytes: 2_791_728_742,
      }));
    });

    it("asks with the size of the copy and starts directly when accepted", async () => {
      render(<Host />);
      await clickConvert();
      const dialog = await screen.findByRole("dialog", { name: "Not enough space for a fast conversion" });
      expect(dialog).toHaveTextContent(
        "Stemcard normally makes a temporary copy of your SD card to convert faster, but there isn’t enough free space for it (about 3 GB) on this computer or on your destination drive.",
      );
      expect(statusLine()).toBe("Not enough space for a temporary copy of the SD card…");
      expect(shell.listeners("conversion_event")).toBe(0);

      await userEvent.click(within(dialog).getByRole("button", { name: "Convert from SD Card" }));
      await waitFor(() => expect(shell.callsOf("start_conversion")).toHaveLength(1));
      expect(shell.callsOf("start_conversion")[0]).toMatchObject({ params: { allow_direct: true } });
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(await openLog()).toEqual([
        "Disk space: no room for a temporary copy — converting directly from the SD card",
      ]);
    });

    it.each([
      ["the Cancel button", () => userEvent.click(screen.getByRole("button", { name: "Cancel" }))],
      ["Escape", () => userEvent.keyboard("{Escape}")],
      ["the close button", () => userEvent.click(screen.getByRole("button", { name: "Close" }))],
    ])("goes back to idle when dismissed by %s", async (_how, dismiss) => {
      render(<Host />);
      await clickConvert();
      await screen.findByRole("dialog");
      await dismiss();
      await waitFor(() => expect(latestJob.status).toBe("idle"));
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(statusLine()).toBe("");
      expect(shell.callsOf("start_conversion")).toHaveLength(0);
      expect(shell.callsOf("get_ffmpeg_path")).toHaveLength(0);
      expect(convertButton()).toBeEnabled();
    });
  });

  it.each([
    ["get_ffmpeg_path", "FFmpeg not found. Checked bundled resources and system PATH. Please reinstall the application."],
    ["start_conversion", "invalid args `params` for command `start_conversion`: missing field `ffmpeg_path`"],
  ])("shows a failure of %s, ends the log with it and ends the subscription", async (cmd, message) => {
    shell.handle(cmd, () => {
      throw message;
    });
    render(<Host />);
    await clickConvert();
    await waitFor(() => expect(statusLine()).toBe(message));
    expect(latestJob.status).toBe("error");
    expect(latestJob.unsubscribe).toBeNull();
    expect(shell.listeners("conversion_event")).toBe(0);
    expect(await openLog()).toEqual(["Disk space OK", message]);
  });

  it("fails when it cannot subscribe, and ends the log with the failure", async () => {
    const { listen } = await import("../lib/ipc");
    vi.mocked(listen).mockRejectedValueOnce("event listen refused");
    render(<Host />);
    await clickConvert();
    await waitFor(() => expect(statusLine()).toBe("event listen refused"));
    expect(shell.callsOf("start_conversion")).toHaveLength(0);
    expect(await openLog()).toEqual(["Disk space OK", "event listen refused"]);
  });

  it("follows the job's events to completion and resets on Convert Again", async () => {
    render(<Host />);
    await clickConvert();
    await waitFor(() => expect(shell.callsOf("start_conversion")).toHaveLength(1));
    const emit = (payload: unknown) => act(() => shell.emit("conversion_event", payload));

    emit({ type: "started", total_wav_files: 2, named_tracks: 3 });
    emit({ type: "log", message: "Found 2 WAV files <b>not html</b>" });
    emit({
      type: "progress",
      percent: 100,
      step: "Copying tracks…",
      eta_seconds: 3725,
      bytes_done: 1_073_741_824,
      bytes_total: 2_147_483_648,
    });
    expect(statusLine()).toBe("Copying tracks… — 1.00 of 2.00 GB");
    expect(screen.getByTestId("clock")).toHaveTextContent(/ · 62:05 left$/);
    // The bar eases towards the job's percentage on the view's clock.
    await waitFor(() => expect(latestJob.progress).toBeGreaterThan(0));
    expect(latestJob.progress).toBeLessThanOrEqual(99);
    expect(screen.getByTestId("stats")).toHaveStyle({ opacity: "0.5" });
    expect(screen.queryByRole("button", { name: "Open Output Folder" })).toBeNull();

    emit({
      type: "complete",
      stats: {
        files_processed: 2,
        zero_byte_skipped: 0,
        tracks_created: 3,
        elapsed_seconds: 42.46,
        converted_size_bytes: 157_286_400,
        audio_length_seconds: 5,
      },
    });
    expect(latestJob.progress).toBe(100);
    expect(statusLine()).toBe("Done! Created 3 tracks in 42.5s.");
    // Assistive technology reads the bar's value and hears the status line change.
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "100");
    expect(screen.getByRole("progressbar")).toHaveAccessibleDescription("Done! Created 3 tracks in 42.5s.");
    expect(screen.getByRole("status")).toBe(screen.getByTestId("status-line"));
    expect(screen.queryByTestId("clock")).toBeNull();
    const stats = screen.getByTestId("stats");
    expect(stats).toHaveStyle({ opacity: "1" });
    expect(stats).toHaveTextContent("2WAV files3tracks created150.0 MBconverted size0m 05saudio length");
    expect(await openLog()).toEqual(["Disk space OK", "Found 2 WAV files <b>not html</b>"]);

    await userEvent.click(screen.getByRole("button", { name: "Open Output Folder" }));
    expect(shell.callsOf("open_folder")).toEqual([{ path: "/home/u/out" }]);

    await userEvent.click(screen.getByRole("button", { name: "Convert Again" }));
    expect(latestJob).toMatchObject({ status: "idle", progress: 0, statusLine: "", logLines: [], statistics: null });
    expect(shell.listeners("conversion_event")).toBe(0);
    expect(screen.queryByRole("button", { name: "View Log" })).toBeNull();
    expect(convertButton()).toBeEnabled();
  });

  it("sends stop and waits for the job's stopped event", async () => {
    render(<Host />);
    await clickConvert();
    await waitFor(() => expect(shell.callsOf("start_conversion")).toHaveLength(1));
    await userEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(shell.callsOf("stop_conversion")).toHaveLength(1);
    expect(latestJob.status).toBe("running");
    act(() => shell.emit("conversion_event", { type: "stopped" }));
    expect(statusLine()).toBe("Conversion stopped.");
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
    expect(screen.getByRole("button", { name: "Convert Again" })).toBeInTheDocument();
  });

  it("shows a failed run's whole message on a wrapping line and ends the log with it", async () => {
    render(<Host />);
    await clickConvert();
    await waitFor(() => expect(shell.callsOf("start_conversion")).toHaveLength(1));
    const message =
      "Conversion incomplete: 11 of 27 track(s) are missing audio: 'Keys R' lacks all 2 takes; '<b>Vox</b>' lacks 00000002.WAV";
    act(() => shell.emit("conversion_event", { type: "log", message: "Renamed 16 tracks" }));
    act(() => shell.emit("conversion_event", { type: "error", message }));
    const line = screen.getByTestId("status-line");
    expect(line.textContent).toBe(message);
    expect(line).not.toHaveClass("truncate");
    expect(line).toHaveClass("break-words");
    expect(await openLog()).toEqual(["Disk space OK", "Renamed 16 tracks", message]);
  });

  it("starts nothing when the view is left while the storage check is under way", async () => {
    const answer = deferred<unknown>();
    shell.handle("check_conversion_storage", () => answer.promise);
    const { unmount } = render(<Host />);
    await clickConvert();
    unmount();
    answer.resolve(READY);
    await new Promise((r) => setTimeout(r, 20));
    expect(shell.listeners("conversion_event")).toBe(0);
    expect(shell.callsOf("get_ffmpeg_path")).toHaveLength(0);
    expect(shell.callsOf("start_conversion")).toHaveLength(0);
  });

  it.each([
    [{ mixerSupported: true, wavCount: 2 }, true],
    [{ mixerSupported: true, wavCount: 0 }, false],
    [{ mixerSupported: false, wavCount: 2 }, false],
  ])("offers the mixer only where supported and the output has WAV files (%j)", (props, shown) => {
    render(<Host {...props} />);
    expect(!!screen.queryByRole("button", { name: "Open Audio Mixer" })).toBe(shown);
    // An idle view with an output folder always offers it.
    expect(screen.getByRole("button", { name: "Open Output Folder" })).toBeInTheDocument();
  });
});
