import { describe, expect, it } from "vitest";
import { aboutGb, applyConversionEvent, byteLineOf, easeProgress, readyLogLine, shortageLogLine } from "./forwardJob";
import { clockText, durationText, roundedClockText, shortDurationText, sizeText } from "./format";
import { idleJob, type ViewJob } from "./jobState";

const running = (over: Partial<ViewJob> = {}): ViewJob => ({
  ...idleJob(),
  status: "running",
  startedAt: 1,
  logLines: ["Disk space OK"],
  ...over,
});

describe("display texts", () => {
  it.each([
    [5, "0:05"],
    [75, "1:15"],
    [750.9, "12:30"],
    [3725, "62:05"],
    [4500, "75:00"],
  ])("clock of %s s is %s", (secs, text) => expect(clockText(secs)).toBe(text));

  it.each([
    [59.6, "1:00"],
    [-3, "0:00"],
  ])("rounded clock of %s s is %s", (secs, text) => expect(roundedClockText(secs)).toBe(text));

  it.each([
    [42.46, "42.5s"],
    [0, "0.0s"],
    [60, "1m 00s"],
    [754.9, "12m 34s"],
    [3729, "1h 02m 09s"],
  ])("finished-job duration of %s s is %s", (secs, text) => expect(shortDurationText(secs)).toBe(text));

  it.each([
    [5, "0m 05s"],
    [3599, "59m 59s"],
    [3600, "1h 00m 00s"],
  ])("audio length of %s s is %s", (secs, text) => expect(durationText(secs)).toBe(text));

  it.each([
    [1_073_741_824, "1.00 GB"],
    [1_073_741_823, "1024.0 MB"],
    [157_286_400, "150.0 MB"],
    [0, "0.0 MB"],
  ])("size of %s bytes is %s", (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it.each([
    [314_572_800, "1 GB"],
    [2_791_728_742, "3 GB"],
    [0, "1 GB"],
  ])("the direct question shows %s bytes as about %s", (bytes, text) => expect(aboutGb(bytes)).toBe(text));

  it("writes the shortage line in GB with two decimals", () => {
    expect(shortageLogLine(53_687_091_200, 64_424_509_440, 10_737_418_240)).toBe(
      "Disk space check: 50.00 GB available, 60.00 GB required — SHORT by 10.00 GB",
    );
  });

  it.each([
    ["local_scratch", "Disk space OK"],
    ["direct", "Disk space OK"],
    [null, "Disk space OK"],
    ["local_input_only", "Disk space OK (not enough room on this computer, so the destination drive is used for temporary files)"],
    ["destination_scratch", "Disk space OK (not enough room on this computer, so the destination drive is used for temporary files)"],
  ] as const)("a ready check with strategy %s logs %s", (strategy, line) => expect(readyLogLine(strategy)).toBe(line));

  it.each([
    [536_870_912, 2_147_483_648, "0.50 of 2.00 GB"],
    [0, 0, null],
    [undefined, 10, null],
    [5, undefined, null],
  ])("byte line of %s of %s is %s", (done, total, text) => expect(byteLineOf(done, total)).toBe(text));
});

describe("conversion events", () => {
  it("appends log lines", () => {
    const j = applyConversionEvent(running(), { type: "log", message: "Found 4 WAV files" });
    expect(j.logLines).toEqual(["Disk space OK", "Found 4 WAV files"]);
  });

  it("takes the percentage, step, ETA and byte line of a progress event", () => {
    const j = applyConversionEvent(running(), {
      type: "progress",
      percent: 37.5,
      step: "Extracting channels…",
      eta_seconds: 61.2,
      bytes_done: 1_073_741_824,
      bytes_total: 4_294_967_296,
      phase: "extract",
    });
    expect(j).toMatchObject({
      targetProgress: 37.5,
      progress: 0,
      statusLine: "Extracting channels…",
      eta: 61.2,
      byteLine: "1.00 of 4.00 GB",
    });
  });

  it("clears the ETA and byte line of a progress event without them", () => {
    const before = running({ eta: 10, byteLine: "1.00 of 2.00 GB", targetProgress: 40 });
    const j = applyConversionEvent(before, { type: "progress", percent: null, step: "Joining tracks…" });
    expect(j).toMatchObject({ eta: null, byteLine: null, targetProgress: 40, statusLine: "Joining tracks…" });
  });

  it("keeps the final status when a late progress event arrives", () => {
    const stopped = applyConversionEvent(running(), { type: "stopped" });
    expect(applyConversionEvent(stopped, { type: "progress", percent: 50, step: "x" })).toBe(stopped);
  });

  it.each([
    [3, 42.46, "Done! Created 3 tracks in 42.5s."],
    [1, 754.9, "Done! Created 1 track in 12m 34s."],
    [12, 3729, "Done! Created 12 tracks in 1h 02m 09s."],
  ])("completes with %s tracks after %s s", (tracks, secs, line) => {
    const stats = {
      files_processed: 2,
      zero_byte_skipped: 0,
      tracks_created: tracks,
      elapsed_seconds: secs,
      converted_size_bytes: 100,
      audio_length_seconds: null,
    };
    const j = applyConversionEvent(running({ progress: 80, eta: 4, byteLine: "x" }), { type: "complete", stats });
    expect(j).toMatchObject({ status: "complete", progress: 100, eta: null, byteLine: null, statusLine: line, statistics: stats });
  });

  it("treats a completion without tracks as a failure", () => {
    const stats = { files_processed: 2, zero_byte_skipped: 0, tracks_created: 0, elapsed_seconds: 1, converted_size_bytes: 0, audio_length_seconds: null };
    const j = applyConversionEvent(running({ progress: 60 }), { type: "complete", stats });
    expect(j).toMatchObject({
      status: "error",
      progress: 0,
      statusLine: "Conversion failed — no tracks were created. Check the log for details.",
    });
  });

  it("shows an error's message once, also as the log's last line", () => {
    const first = applyConversionEvent(running({ progress: 50, eta: 3 }), { type: "error", message: "FFmpeg stalled" });
    expect(first).toMatchObject({ status: "error", progress: 0, eta: null, statusLine: "FFmpeg stalled" });
    expect(first.logLines).toEqual(["Disk space OK", "FFmpeg stalled"]);
    expect(applyConversionEvent(first, { type: "error", message: "FFmpeg stalled" })).toBe(first);
  });

  it("stops", () => {
    const j = applyConversionEvent(running({ progress: 50, eta: 3, byteLine: "x" }), { type: "stopped" });
    expect(j).toMatchObject({ status: "stopped", statusLine: "Conversion stopped.", progress: 0, eta: null, byteLine: null });
  });

  it.each([[{ type: "started", total_wav_files: 4, named_tracks: 3 }], [{ type: "bogus" }], [null]])(
    "ignores %j",
    (payload) => {
      const before = running();
      expect(applyConversionEvent(before, payload)).toBe(before);
    },
  );
});

describe("progress easing", () => {
  it("moves a quarter of the gap, at least 0.4 points", () => {
    expect(easeProgress(0, 40)).toBe(10);
    expect(easeProgress(39.9, 40)).toBe(40);
    expect(easeProgress(38, 40)).toBeCloseTo(38.5);
    expect(easeProgress(10, 10.2)).toBe(10.2);
    expect(easeProgress(30, 20)).toBe(30);
  });

  it("never shows more than 99 before completion", () => {
    let p = 0;
    for (let i = 0; i < 200; i++) p = easeProgress(p, 100);
    expect(p).toBe(99);
  });
});
