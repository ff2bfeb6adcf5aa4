import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { IDLE_JOB, type ChannelLayout, type JobState, type SampleRate } from "../app/viewProps";
import type { TrackMapping } from "../mappings/model";
import { deferred, fakeShell, type FakeShell } from "../test/fakeShell";
import { mapping } from "../test/fixtures";
import { ReverseView } from "./ReverseView";
import type { DiskSpaceCheck, ReverseMatchPreview } from "./reverseJob";

vi.mock("../lib/ipc", async (orig) => ({
  ...(await orig<typeof import("../lib/ipc")>()),
  invoke: vi.fn(),
  listen: vi.fn(),
}));

const BAND = mapping("m1", "Band Köln Tour 2025 Extra", { "1": "Kick", "5": "Snare" }, true);
const DUO = mapping("m2", "Duo", { "2": "Vox" });

function trackListOf(entries: Record<number, string>): string[] {
  const list = new Array(32).fill("");
  for (const [slot, name] of Object.entries(entries)) list[Number(slot) - 1] = name;
  return list;
}

const PREVIEW: ReverseMatchPreview = {
  channels: [
    { channel: 1, slot_name: "Kick", matched_file: "01-Kick.wav", ambiguous: false },
    { channel: 2, slot_name: null, matched_file: null, ambiguous: false },
    { channel: 5, slot_name: "Snare", matched_file: "Snare.wav", ambiguous: true },
  ],
  unmatched_files: ["Bass.wav"],
  matched_channels: 2,
  silent_channels: 6,
  max_matched_channel: 5,
  session_channels: 8,
};

const NO_MATCH: ReverseMatchPreview = {
  channels: [],
  unmatched_files: ["x.wav", "y.wav"],
  matched_channels: 0,
  silent_channels: 8,
  max_matched_channel: 0,
  session_channels: 8,
};

const DISK_OK: DiskSpaceCheck = {
  estimated_output_bytes: 92_192_768,
  safety_margin_bytes: 18_438_553,
  total_required_bytes: 110_631_321,
  available_bytes: 53_687_091_200,
  is_sufficient: true,
  shortage_bytes: null,
};

interface HostProps {
  mappings?: TrackMapping[];
  selected?: string | null;
  sourceDir?: string | null;
  outputDir?: string | null;
  label?: string;
  labelLoaded?: boolean;
}

const saved: { label: string[] } = { label: [] };
let latestJob: JobState = IDLE_JOB;
let selectMapping: (id: string | null) => void = () => {};

function Host({
  mappings = [BAND, DUO],
  selected = "m1",
  sourceDir = "/home/u/stems",
  outputDir = "/media/card",
  label: initialLabel = "",
  labelLoaded: initialLoaded = false,
}: HostProps) {
  const [job, setJob] = useState<JobState>(IDLE_JOB);
  const [selectedId, setSelectedId] = useState(selected);
  const [source, setSource] = useState(sourceDir);
  const [rate, setRate] = useState<SampleRate>(48000);
  const [layout, setLayout] = useState<ChannelLayout>("auto");
  const [label, setLabel] = useState(initialLabel);
  const [labelLoaded, setLabelLoaded] = useState(initialLoaded);
  latestJob = job;
  selectMapping = setSelectedId;
  return (
    <ReverseView
      mappings={mappings}
      selectedMappingId={selectedId}
      onMappingsChange={(_l, id) => setSelectedId(id)}
      sourceDir={source}
      outputDir={outputDir}
      onSourceDirChange={setSource}
      onOutputDirChange={() => {}}
      sampleRate={rate}
      onSampleRateChange={setRate}
      channelLayout={layout}
      onChannelLayoutChange={setLayout}
      sessionLabel={label}
      onSessionLabelChange={(l) => {
        saved.label.push(l);
        setLabel(l);
      }}
      setSessionLabel={setLabel}
      labelLoaded={labelLoaded}
      setLabelLoaded={setLabelLoaded}
      job={job}
      setJob={setJob}
    />
  );
}

let shell: FakeShell;

beforeEach(() => {
  latestJob = IDLE_JOB;
  saved.label = [];
  shell = fakeShell({
    preview_reverse_match: () => PREVIEW,
    check_reverse_disk_space: () => DISK_OK,
    get_ffmpeg_path: () => "/usr/bin/ffmpeg",
    start_reverse_conversion: () => null,
    stop_reverse_conversion: () => null,
    open_folder: () => null,
    set_selected_mapping: () => null,
  });
});

const labelInput = () => screen.getByLabelText("Session Label") as HTMLInputElement;
const generateButton = () => screen.getByRole("button", { name: /^Generat/ });
const statusLine = () => screen.getByTestId("status-line").textContent;

async function openLog(): Promise<string[]> {
  await userEvent.click(screen.getByRole("button", { name: "View Log" }));
  const lines = Array.from(screen.getByTestId("conversion-log").children).map((c) => c.textContent ?? "");
  await userEvent.click(screen.getByText("Close", { selector: "button" }));
  return lines;
}

describe("ReverseView", () => {
  it("asks for the preview and the disk estimate with the view's inputs", async () => {
    render(<Host />);
    await screen.findByTestId("match-preview");
    await waitFor(() => expect(shell.callsOf("check_reverse_disk_space")).toHaveLength(1));
    const trackList = trackListOf({ 1: "Kick", 5: "Snare" });
    expect(shell.callsOf("preview_reverse_match")).toEqual([
      { sourceDir: "/home/u/stems", trackList, channelPrefix: true, channelLayout: "auto" },
    ]);
    expect(shell.callsOf("check_reverse_disk_space")).toEqual([
      {
        sourceDir: "/home/u/stems",
        outputDir: "/media/card",
        sampleRate: 48000,
        trackList,
        channelPrefix: true,
        channelLayout: "auto",
      },
    ]);

    await userEvent.selectOptions(screen.getByLabelText("Channel Layout"), "ch16");
    await waitFor(() => expect(shell.callsOf("preview_reverse_match")).toHaveLength(2));
    expect(shell.callsOf("preview_reverse_match")[1]).toMatchObject({ channelLayout: "ch16" });
    await waitFor(() =>
      expect(shell.callsOf("check_reverse_disk_space").at(-1)).toMatchObject({ channelLayout: "ch16" }),
    );

    const before = shell.callsOf("preview_reverse_match").length;
    await userEvent.selectOptions(screen.getByLabelText("Sample Rate"), "44100");
    await waitFor(() => expect(shell.callsOf("check_reverse_disk_space").at(-1)).toMatchObject({ sampleRate: 44100 }));
    // The rate changes only the estimate, not the match.
    expect(shell.callsOf("preview_reverse_match")).toHaveLength(before);

    act(() => selectMapping("m2"));
    await waitFor(() =>
      expect(shell.callsOf("preview_reverse_match").at(-1)).toEqual({
        sourceDir: "/home/u/stems",
        trackList: trackListOf({ 2: "Vox" }),
        channelPrefix: false,
        channelLayout: "ch16",
      }),
    );
  });

  it("shows which file feeds which channel and the estimate", async () => {
    shell.handle("check_reverse_disk_space", () => ({ ...DISK_OK, is_sufficient: false, shortage_bytes: 1 }));
    render(<Host />);
    const box = await screen.findByTestId("match-preview");
    const rows = screen.getAllByTestId("match-row").map((r) => r.textContent);
    expect(rows).toEqual(["ch.0101-Kick.wav", "ch.05Snare.wavambiguous"]);
    expect(screen.getByText("ambiguous")).toHaveAttribute(
      "title",
      "Multiple files matched this slot — using this one (alphabetical).",
    );
    expect(screen.getByTestId("match-summary")).toHaveTextContent(
      "2 matched · 6 channels silent · 1 source file unmatched (ignored)",
    );
    await waitFor(() =>
      expect(screen.getByTestId("session-layout")).toHaveTextContent(
        "Session layout: 8-channel · estimated output 87.9 MB (may exceed free space)",
      ),
    );
    expect(box).toBeInTheDocument();
    expect(generateButton()).toBeEnabled();
  });

  it("with no matched file shows the hint, no estimate, and keeps Generate disabled", async () => {
    shell.handle("preview_reverse_match", () => NO_MATCH);
    render(<Host />);
    expect(await screen.findByText("No source files matched this mapping.")).toBeInTheDocument();
    expect(screen.getByTestId("hints")).toHaveTextContent("· No source files matched this mapping — check file names");
    expect(screen.getByTestId("session-layout")).toHaveTextContent(/^Session layout: 8-channel$/);
    expect(shell.callsOf("check_reverse_disk_space")).toHaveLength(0);
    expect(generateButton()).toBeDisabled();
  });

  it("hides the preview when it fails, and asks nothing without a source folder", async () => {
    shell.handle("preview_reverse_match", () => {
      throw "boom";
    });
    const { unmount } = render(<Host />);
    await waitFor(() => expect(shell.callsOf("preview_reverse_match")).toHaveLength(1));
    expect(screen.queryByTestId("match-preview")).toBeNull();
    expect(generateButton()).toBeDisabled();
    unmount();

    render(<Host sourceDir={null} selected={null} />);
    expect(screen.getByTestId("hints")).toHaveTextContent("· Create or select a track mapping");
    expect(shell.callsOf("preview_reverse_match")).toHaveLength(1);
  });

  it("drops a preview answer that arrives after the inputs changed", async () => {
    const slow = deferred<ReverseMatchPreview>();
    let n = 0;
    shell.handle("preview_reverse_match", () => (++n === 1 ? slow.promise : NO_MATCH));
    render(<Host />);
    await userEvent.selectOptions(screen.getByLabelText("Channel Layout"), "ch32");
    await screen.findByText("No source files matched this mapping.");
    await act(async () => slow.resolve(PREVIEW));
    expect(screen.queryAllByTestId("match-row")).toHaveLength(0);
    expect(screen.getByText("No source files matched this mapping.")).toBeInTheDocument();
  });

  describe("session label", () => {
    it("fills the label from the mapping's name without saving it", async () => {
      render(<Host />);
      expect(labelInput().value).toBe("Band Kln Tour 20");
      act(() => selectMapping("m2"));
      expect(labelInput().value).toBe("Duo");
      expect(saved.label).toEqual([]);
    });

    it("keeps a stored label once, then follows the next mapping", async () => {
      render(<Host label="Saturday" labelLoaded />);
      expect(labelInput().value).toBe("Saturday");
      act(() => selectMapping("m2"));
      expect(labelInput().value).toBe("Duo");
    });

    it("saves what the user types, limited to 16 characters, and sends a blank label as null", async () => {
      render(<Host />);
      expect(labelInput()).toHaveAttribute("maxLength", "16");
      await userEvent.clear(labelInput());
      await userEvent.type(labelInput(), "   ");
      expect(saved.label.at(-1)).toBe("   ");
      await screen.findByTestId("match-preview");
      await userEvent.click(generateButton());
      await waitFor(() => expect(shell.callsOf("start_reverse_conversion")).toHaveLength(1));
      expect(shell.callsOf("start_reverse_conversion")[0]).toMatchObject({ params: { session_name: null } });
    });
  });

  it("checks the disk again and starts with the view's values", async () => {
    render(<Host />);
    await screen.findByTestId("match-preview");
    await userEvent.clear(labelInput());
    await userEvent.type(labelInput(), " Live 1 ");
    await userEvent.selectOptions(screen.getByLabelText("Sample Rate"), "44100");
    await waitFor(() => expect(generateButton()).toBeEnabled());
    const checks = shell.callsOf("check_reverse_disk_space").length;
    await userEvent.click(generateButton());
    await waitFor(() => expect(shell.callsOf("start_reverse_conversion")).toHaveLength(1));

    expect(shell.callsOf("check_reverse_disk_space").length).toBeGreaterThan(checks);
    expect(shell.callsOf("start_reverse_conversion")[0]).toEqual({
      params: {
        source_dir: "/home/u/stems",
        output_dir: "/media/card",
        track_list: trackListOf({ 1: "Kick", 5: "Snare" }),
        channel_prefix: true,
        sample_rate: 44100,
        channel_layout: "auto",
        session_name: "Live 1",
        ffmpeg_path: "/usr/bin/ffmpeg",
      },
    });
    expect(shell.listeners("reverse_conversion_event")).toBe(1);
    expect(screen.queryByTestId("match-preview")).toBeNull();
    expect(screen.getByLabelText("Session Label")).toBeDisabled();
    expect(await openLog()).toEqual(["Disk space OK: 50.00 GB available, ~0.10 GB estimated required"]);
  });

  it("stops at a disk shortage without starting", async () => {
    render(<Host />);
    await screen.findByTestId("match-preview");
    await waitFor(() => expect(generateButton()).toBeEnabled());
    shell.handle("check_reverse_disk_space", () => ({
      ...DISK_OK,
      total_required_bytes: 64_424_509_440,
      is_sufficient: false,
      shortage_bytes: 10_737_418_240,
    }));
    await userEvent.click(generateButton());
    await waitFor(() => expect(latestJob.status).toBe("error"));
    expect(statusLine()).toBe(
      "Not enough disk space — need 10.00 GB more on the output drive. Free up space or choose a different output folder.",
    );
    expect(shell.callsOf("get_ffmpeg_path")).toHaveLength(0);
    expect(shell.listeners("reverse_conversion_event")).toBe(0);
    expect(await openLog()).toEqual([
      "Disk space check: 50.00 GB available, 60.00 GB required — SHORT by 10.00 GB",
    ]);
  });

  it("goes on when the disk check at Generate fails", async () => {
    render(<Host />);
    await screen.findByTestId("match-preview");
    await waitFor(() => expect(generateButton()).toBeEnabled());
    shell.handle("check_reverse_disk_space", () => {
      throw "statvfs failed for /media/card";
    });
    await userEvent.click(generateButton());
    await waitFor(() => expect(shell.callsOf("start_reverse_conversion")).toHaveLength(1));
    expect(await openLog()).toEqual(["Disk space check skipped (could not read)"]);
  });

  it.each([
    ["get_ffmpeg_path", "FFmpeg not found. Checked bundled resources and system PATH. Please reinstall the application."],
    ["start_reverse_conversion", "missing field `ffmpeg_path`"],
  ])("shows a failure of %s, ends the log with it and ends the subscription", async (cmd, message) => {
    shell.handle(cmd, () => {
      throw message;
    });
    render(<Host />);
    await screen.findByTestId("match-preview");
    await waitFor(() => expect(generateButton()).toBeEnabled());
    await userEvent.click(generateButton());
    await waitFor(() => expect(statusLine()).toBe(message));
    expect(latestJob.status).toBe("error");
    expect(latestJob.unsubscribe).toBeNull();
    expect(shell.listeners("reverse_conversion_event")).toBe(0);
    expect(await openLog()).toEqual(["Disk space OK: 50.00 GB available, ~0.10 GB estimated required", message]);
  });

  it("follows a run through stop, and to completion after Generate Again", async () => {
    render(<Host />);
    await screen.findByTestId("match-preview");
    await waitFor(() => expect(generateButton()).toBeEnabled());
    await userEvent.click(generateButton());
    await waitFor(() => expect(shell.callsOf("start_reverse_conversion")).toHaveLength(1));
    const emit = (payload: unknown) => act(() => shell.emit("reverse_conversion_event", payload));

    emit({ type: "progress", percent: 24.6, step: "Normalising sources…" });
    expect(screen.getByTestId("progress-fill")).toHaveStyle({ width: "24.6%" });
    await userEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(shell.callsOf("stop_reverse_conversion")).toHaveLength(1);
    expect(latestJob.status).toBe("running");
    emit({ type: "stopped" });
    expect(statusLine()).toBe("Generation stopped.");

    await userEvent.click(screen.getByRole("button", { name: "Generate Again" }));
    expect(latestJob).toMatchObject({ status: "idle", progress: 0, statusLine: "", logLines: [] });
    expect(shell.listeners("reverse_conversion_event")).toBe(0);
    await screen.findByTestId("match-preview");
    await waitFor(() => expect(generateButton()).toBeEnabled());

    await userEvent.click(generateButton());
    await waitFor(() => expect(shell.callsOf("start_reverse_conversion")).toHaveLength(2));
    emit({ type: "started", matched_channels: 2, silent_channels: 6, source_files: 3, session_channels: 8 });
    expect(statusLine()).toBe("Generating 2 channels (8-ch layout, 6 silent)…");
    emit({ type: "log", message: "Normalised Kick.wav" });
    emit({
      type: "complete",
      stats: {
        channels_written: 8,
        matched_channels: 2,
        silent_channels: 6,
        takes_created: 1,
        total_output_bytes: 1_610_612_736,
        audio_length_secs: 3729.5,
        sample_rate: 44100,
        session_dir: "/media/card/5A3C2B10",
        session_channels: 8,
        elapsed_seconds: 12.34,
      },
    });
    expect(statusLine()).toBe("Done! Wrote 1 take file (2 channels) in 12.3s.");
    expect(screen.getByTestId("stats")).toHaveTextContent(
      "2+6 (8ch)channels (matched+silent)1take files1.50 GBoutput size1h 02m 09s · 44.1kaudio length",
    );
    expect(screen.queryByTestId("match-preview")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Open Output Folder" }));
    expect(shell.callsOf("open_folder")).toEqual([{ path: "/media/card/5A3C2B10" }]);
  });
  it("shows a failed run's whole message on a wrapping line and ends the log with it", async () => {
    render(<Host />);
    await screen.findByTestId("match-preview");
    await waitFor(() => expect(generateButton()).toBeEnabled());
    await userEvent.click(generateButton());
    await waitFor(() => expect(shell.callsOf("start_reverse_conversion")).toHaveLength(1));
    const message =
      "Failed to normalise '/home/u/stems/<i>Snare</i> (room mic, second take).wav': FFmpeg exited with status 1: Invalid data found when processing input";
    act(() => shell.emit("reverse_conversion_event", { type: "log", message: "Normalised Kick.wav" }));
    act(() => shell.emit("reverse_conversion_event", { type: "error", message }));
    const line = screen.getByTestId("status-line");
    expect(line.textContent).toBe(message);
    expect(line).not.toHaveClass("truncate");
    expect(line).toHaveClass("break-words");
    const lines = await openLog();
    expect(lines.slice(-2)).toEqual(["Normalised Kick.wav", message]);
  });

  it("starts nothing when the view is left while the disk check at Generate is under way", async () => {
    const { unmount } = render(<Host />);
    await screen.findByTestId("match-preview");
    await waitFor(() => expect(generateButton()).toBeEnabled());
    const answer = deferred<DiskSpaceCheck>();
    shell.handle("check_reverse_disk_space", () => answer.promise);
    await userEvent.click(generateButton());
    unmount();
    answer.resolve(DISK_OK);
    await new Promise((r) => setTimeout(r, 20));
    expect(shell.listeners("reverse_conversion_event")).toBe(0);
    expect(shell.callsOf("start_reverse_conversion")).toHaveLength(0);
  });
});
