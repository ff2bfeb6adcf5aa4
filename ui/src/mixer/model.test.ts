import { describe, expect, it } from "vitest";
import {
  drawWaveform,
  faderFill,
  faderPosToDb,
  formatClock,
  formatDb,
  gainFor,
  panLabel,
  rowFromTrack,
  settingsOf,
  type Surface,
} from "./model";
import { trackRow } from "../test/fixtures";

const row = trackRow;

describe("mixer numbers", () => {
  it.each([
    ["plain row at 0 dB", [row({})], 0, 1],
    ["-6 dB", [row({ volumeDb: -6 })], 0, Math.pow(10, -6 / 20)],
    ["minus infinity", [row({ volumeDb: -Infinity })], 0, 0],
    ["muted", [row({ muted: true })], 0, 0],
    ["soloed and muted sounds", [row({ muted: true, soloed: true }), row({})], 0, 1],
    ["unsoloed beside a solo is silent", [row({ soloed: true }), row({ volumeDb: 3 })], 1, 0],
  ])("gain: %s", (_name, rows, i, want) => {
    expect(gainFor(rows, i)).toBeCloseTo(want, 12);
  });

  it.each([
    [0, -Infinity],
    [0.007, -Infinity],
    [0.01, -59.34],
    [60 / 66, 0],
    [1, 6],
    [1.5, 6],
  ])("fader position %s is %s dB", (p, db) => {
    if (db === -Infinity) expect(faderPosToDb(p)).toBe(-Infinity);
    else expect(faderPosToDb(p)).toBeCloseTo(db, 9);
  });

  it("fader fill", () => {
    expect(faderFill(-Infinity)).toBe(0);
    expect(faderFill(-60)).toBe(0);
    expect(faderFill(6)).toBe(1);
    expect(faderFill(12)).toBe(1);
    expect(faderFill(-27)).toBeCloseTo(0.5, 12);
  });

  it.each([
    [0, "0.0 dB"],
    [-Infinity, "-∞ dB"],
    [3.25, "+3.3 dB"],
    [-12.04, "-12.0 dB"],
  ])("dB text %s", (db, text) => expect(formatDb(db)).toBe(text));

  it.each([
    [0, "C"],
    [0.009, "C"],
    [-0.009, "C"],
    [-1, "100L"],
    [0.456, "46R"],
  ])("pan text %s", (pan, text) => expect(panLabel(pan)).toBe(text));

  it.each([
    [0, "00:00:00.000"],
    [-3, "00:00:00.000"],
    [65.25, "00:01:05.250"],
    [3725.9999, "01:02:05.999"],
  ])("clock %s", (s, text) => expect(formatClock(s)).toBe(text));

  it("stored settings: null is minus infinity, missing values are the defaults", () => {
    const info = { name: "Kick", file_path: "/k.wav", duration_seconds: 1 };
    expect(rowFromTrack(info, { volume_db: null, pan: -0.5, muted: true }).volumeDb).toBe(-Infinity);
    expect(rowFromTrack(info, { pan: -0.5 })).toMatchObject({ volumeDb: 0, pan: -0.5, muted: false, soloed: false });
    expect(rowFromTrack(info, undefined)).toMatchObject({ volumeDb: 0, pan: 0, peaksLoading: true, peaks: [] });
    expect(
      settingsOf([row({ name: "A", volumeDb: -Infinity }), row({ name: "B", pan: 1 }), row({ name: "A", muted: true })]),
    ).toEqual({
      A: { volume_db: 0, pan: 0, muted: true, soloed: false },
      B: { volume_db: 0, pan: 1, muted: false, soloed: false },
    });
    expect(JSON.stringify(settingsOf([row({ name: "A", volumeDb: -Infinity })]))).toBe(
      '{"A":{"volume_db":null,"pan":0,"muted":false,"soloed":false}}',
    );
  });

  it("waveform: one bar per bin over the full width, then the cursor", () => {
    const calls: string[] = [];
    const ctx: Surface = {
      fillStyle: "",
      strokeStyle: "",
      lineWidth: 0,
      globalAlpha: 1,
      fillRect: (x, y, w, h) => calls.push(`rect ${String(ctx.fillStyle)} ${x} ${y} ${w} ${h}`),
      beginPath: () => calls.push("begin"),
      moveTo: (x, y) => calls.push(`move ${x} ${y} ${ctx.globalAlpha} ${ctx.lineWidth}`),
      lineTo: (x, y) => calls.push(`line ${x} ${y}`),
      stroke: () => calls.push("stroke"),
    };
    drawWaveform(ctx, 400, 100, [1, 0, 0.5, 0], 5, 20, { background: "#111", bars: "#c8880099" });
    expect(calls).toEqual([
      "rect #111 0 0 400 100",
      "rect #c8880099 0 5 99.5 90",
      "rect #c8880099 100 49.5 99.5 1",
      "rect #c8880099 200 27.5 99.5 45",
      "rect #c8880099 300 49.5 99.5 1",
      "begin",
      "move 100 0 0.85 1.5",
      "line 100 100",
      "stroke",
    ]);
    calls.length = 0;
    drawWaveform(ctx, 100, 10, new Array(400).fill(0), 0, 0, { background: "#111", bars: "#c8880099" });
    expect(calls[1]).toBe("rect #c8880099 0 4.5 1 1");  // bars stay at least 1 px wide
    expect(calls).not.toContain("stroke");  // no duration, no cursor
  });
});
