import { describe, expect, it } from "vitest";
import { idleJob, type ViewJob } from "../conversion/jobState";
import { applyReverseEvent, diskOkLogLine, sanitizeSessionLabel } from "./reverseJob";

const running = (over: Partial<ViewJob> = {}): ViewJob => ({ ...idleJob(), status: "running", startedAt: 1, ...over });

describe("session label from a mapping name", () => {
  it.each([
    ["Band", "Band"],
    ["Sommerfest Köln 2025", "Sommerfest Kln 2"],
    ["日本語ツアー", ""],
    ["Tab\there~", "Tabhere~"],
    ["A very long mapping name indeed", "A very long mapp"],
    ["🎸 Rock", " Rock"],
  ])("%j gives %j", (name, label) => expect(sanitizeSessionLabel(name)).toBe(label));
});

describe("reverse events", () => {
  it("describes the session when the job starts", () => {
    const j = applyReverseEvent(running(), {
      type: "started",
      matched_channels: 1,
      silent_channels: 7,
      source_files: 3,
      session_channels: 8,
    });
    expect(j.statusLine).toBe("Generating 1 channel (8-ch layout, 7 silent)…");
    expect(applyReverseEvent(running(), { type: "started", matched_channels: 12, silent_channels: 4, session_channels: 16 }).statusLine).toBe(
      "Generating 12 channels (16-ch layout, 4 silent)…",
    );
  });

  it("shows the job's percentage at once", () => {
    const j = applyReverseEvent(running(), {
      type: "progress",
      percent: 24.6,
      step: "Writing takes…",
      eta_seconds: 125,
      bytes_done: 536_870_912,
      bytes_total: 1_073_741_824,
    });
    expect(j).toMatchObject({ progress: 24.6, statusLine: "Writing takes…", eta: 125, byteLine: "0.50 of 1.00 GB" });
    expect(applyReverseEvent(j, { type: "progress", percent: 30, step: "x" })).toMatchObject({ eta: null, byteLine: null });
  });

  it.each([
    [2, 8, 3.25, "Done! Wrote 2 take files (8 channels) in 3.3s."],
    [1, 1, 61, "Done! Wrote 1 take file (1 channel) in 1m 01s."],
  ])("completes: %s takes, %s channels, %s s", (takes, matched, secs, line) => {
    const stats = {
      channels_written: 8,
      matched_channels: matched,
      silent_channels: 0,
      takes_created: takes,
      total_output_bytes: 1,
      audio_length_secs: 1,
      sample_rate: 48000,
      session_dir: "/card/5A3C2B10",
      session_channels: 8,
      elapsed_seconds: secs,
    };
    const j = applyReverseEvent(running({ progress: 50, eta: 3, byteLine: "x" }), { type: "complete", stats });
    expect(j).toMatchObject({ status: "complete", progress: 100, eta: null, byteLine: null, statistics: stats, statusLine: line });
  });

  it.each([
    [{ type: "error", message: "Failed to spawn FFmpeg: No such file or directory (os error 2)" }, "error", "Failed to spawn FFmpeg: No such file or directory (os error 2)"],
    [{ type: "stopped" }, "stopped", "Generation stopped."],
  ])("ends on %j", (payload, status, line) => {
    const j = applyReverseEvent(running({ progress: 50, eta: 3, byteLine: "x" }), payload);
    expect(j).toMatchObject({ status, progress: 0, eta: null, byteLine: null, statusLine: line });
    // A late progress report does not overwrite the final status.
    expect(applyReverseEvent(j, { type: "progress", percent: 60, step: "Normalising…" })).toBe(j);
  });

  it("appends log lines", () => {
    expect(applyReverseEvent(running({ logLines: ["a"] }), { type: "log", message: "b" }).logLines).toEqual(["a", "b"]);
  });

  it("ends the log with an error's message, once", () => {
    const failed = applyReverseEvent(running({ logLines: ["Disk space OK"] }), { type: "error", message: "FFmpeg stalled" });
    expect(failed.logLines).toEqual(["Disk space OK", "FFmpeg stalled"]);
    expect(applyReverseEvent(failed, { type: "error", message: "FFmpeg stalled" }).logLines).toEqual(failed.logLines);
  });

  it("writes the disk line with two decimals", () => {
    expect(
      diskOkLogLine({
        estimated_output_bytes: 0,
        safety_margin_bytes: 0,
        total_required_bytes: 110_631_321,
        available_bytes: 53_687_091_200,
        is_sufficient: true,
        shortage_bytes: null,
      }),
    ).toBe("Disk space OK: 50.00 GB available, ~0.10 GB estimated required");
  });
});
