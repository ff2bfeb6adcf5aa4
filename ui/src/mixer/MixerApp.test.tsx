import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, type FakeShell } from "../test/fakeShell";
import { MixerApp } from "./MixerApp";

vi.mock("../lib/ipc", async (orig) => ({
  ...(await orig<typeof import("../lib/ipc")>()),
  invoke: vi.fn(),
  listen: vi.fn(),
}));

const TRACKS = [
  { name: "Kick", file_path: "/out/Kick.wav", duration_seconds: 10 },
  { name: "Snare", file_path: "/out/Snare.wav", duration_seconds: 12 },
  { name: "Vox", file_path: "/out/Vox.wav", duration_seconds: 4 },
];
const CACHED = new Array(2048).fill(0.5);

interface NodeProcess {
  on(event: "unhandledRejection", listener: (reason: unknown) => void): void;
  off(event: "unhandledRejection", listener: (reason: unknown) => void): void;
}
const nodeProcess = (globalThis as unknown as { process: NodeProcess }).process;

let shell: FakeShell;
let time = 0;

function setup(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  time = 0;
  shell = fakeShell({
    get_mixer_tracks: () => TRACKS,
    get_mixer_mapping_id: () => "m1",
    get_mixer_settings: () => ({
      Snare: { volume_db: -6, pan: -0.5, muted: true, soloed: false },
      Vox: { volume_db: null, pan: 0.25, muted: false, soloed: false },
      Gone: { volume_db: 3, pan: 1, muted: false, soloed: true },
    }),
    mixer_set_volume: () => null,
    mixer_set_pan: () => null,
    try_load_cached_peaks: () => CACHED,
    compute_peaks_range: (a) => new Array((a.toBin as number) - (a.fromBin as number)).fill(0.25),
    save_peaks_cache: () => null,
    save_mixer_settings: () => null,
    mixer_seek: () => null,
    mixer_play: () => null,
    mixer_pause: () => null,
    mixer_stop: () => null,
    mixer_get_time: () => time,
    ...over,
  });
}

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function open() {
  const view = render(<MixerApp />);
  await flush();
  return view;
}

const gains = () => shell.callsOf("mixer_set_volume").map((a) => [a.trackIdx, a.gain]);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("MixerApp", () => {
  it("opens with the stored settings and sends every row's gain and pan", async () => {
    setup();
    await open();
    expect(screen.getAllByTestId("mixer-row")).toHaveLength(3);
    expect(screen.getByTitle("Kick")).toBeInTheDocument();
    expect(shell.callsOf("get_mixer_settings")).toEqual([{ mappingId: "m1" }]);
    // Snare is muted, Vox at minus infinity; the settings of "Gone" (a solo) are ignored.
    expect(gains()).toEqual([
      [0, 1],
      [1, 0],
      [2, 0],
    ]);
    expect(shell.callsOf("mixer_set_pan").map((a) => a.pan)).toEqual([0, -0.5, 0.25]);
    expect(screen.getAllByTitle("Mute")[1]).toHaveAttribute("aria-pressed", "true");
    expect(shell.callsOf("compute_peaks_range")).toEqual([]);  // every cache was current
  });

  it("shows a failed track load in place of the rows", async () => {
    setup({
      get_mixer_tracks: () => {
        throw "No mixer output directory set";
      },
    });
    await open();
    expect(screen.getByRole("alert")).toHaveTextContent("No mixer output directory set");
    expect(screen.queryAllByTestId("mixer-row")).toHaveLength(0);
    expect(screen.queryByText("Loading tracks…")).not.toBeInTheDocument();
  });

  it("says it is loading while there are no rows", async () => {
    setup({ get_mixer_tracks: () => [] });
    await open();
    expect(screen.getByText("Loading tracks…")).toBeInTheDocument();
    expect(screen.getByTestId("mixer-clock")).toHaveTextContent("00:00:00.000");
  });

  it("computes peaks in eight chunks when the cache does not fit, then saves them", async () => {
    let kickChunks = 0;
    setup({
      try_load_cached_peaks: (a) => (a.filePath === "/out/Snare.wav" ? CACHED : new Array(1024).fill(1)),
      compute_peaks_range: (a) => {
        if (a.filePath === "/out/Vox.wav") throw "Not a RIFF file";
        kickChunks += 1;
        return new Array((a.toBin as number) - (a.fromBin as number)).fill(0.25);
      },
    });
    await open();
    const kick = shell.callsOf("compute_peaks_range").filter((a) => a.filePath === "/out/Kick.wav");
    expect(kick.map((a) => [a.fromBin, a.toBin])).toEqual([
      [0, 256],
      [256, 512],
      [512, 768],
      [768, 1024],
      [1024, 1280],
      [1280, 1536],
      [1536, 1792],
      [1792, 2048],
    ]);
    expect(kick.every((a) => a.totalBins === 2048)).toBe(true);
    expect(kickChunks).toBe(8);
    const saved = shell.callsOf("save_peaks_cache");
    expect(saved).toHaveLength(1);  // Vox failed and is not saved
    expect(saved[0].filePath).toBe("/out/Kick.wav");
    expect(saved[0].peaks).toEqual(new Array(2048).fill(0.25));
    // The failed track stops loading and keeps its (empty) waveform.
    expect(screen.queryByText(/Building waveform/)).not.toBeInTheDocument();
  });

  it("plays from the cursor: gains, then seek, then play", async () => {
    setup();
    await open();
    shell.log.length = 0;
    fireEvent.click(screen.getByTitle("Play (Space)"));
    await flush();
    expect(shell.log).toEqual([
      "invoke:mixer_set_volume",
      "invoke:mixer_set_volume",
      "invoke:mixer_set_volume",
      "invoke:mixer_seek",
      "invoke:mixer_play",
    ]);
    expect(screen.getByTitle("Pause (Space)")).toBeInTheDocument();
    fireEvent.click(screen.getByTitle("Pause (Space)"));
    await flush();
    expect(shell.callsOf("mixer_pause")).toHaveLength(1);
    expect(screen.getByTitle("Play (Space)")).toBeInTheDocument();
  });

  it("a failed play leaves the transport stopped", async () => {
    setup({
      mixer_play: () => {
        throw "Audio output is unavailable on this system. Connect an audio device and restart the app.";
      },
    });
    await open();
    // The page leaves the failure to the page's error hook as an unhandled rejection.
    const rejections: unknown[] = [];
    const swallow = (r: unknown) => rejections.push(r);
    nodeProcess.on("unhandledRejection", swallow);
    fireEvent.click(screen.getByTitle("Play (Space)"));
    await flush();
    await act(() => vi.dynamicImportSettled());
    nodeProcess.off("unhandledRejection", swallow);
    expect(rejections).toEqual(["Audio output is unavailable on this system. Connect an audio device and restart the app."]);
    expect(screen.getByTitle("Play (Space)")).toBeInTheDocument();
  });

  it("follows the engine's time and pauses at the end of the longest track", async () => {
    setup();
    await open();
    fireEvent.click(screen.getByTitle("Play (Space)"));
    await flush();
    time = 5.5;
    await flush(20);
    expect(screen.getByTestId("mixer-clock")).toHaveTextContent("00:00:05.500");
    time = 12.3;
    await flush(20);
    expect(shell.callsOf("mixer_pause")).toHaveLength(1);
    expect(screen.getByTestId("mixer-clock")).toHaveTextContent("00:00:12.000");
    expect(screen.getByTitle("Play (Space)")).toBeInTheDocument();
    const polls = shell.callsOf("mixer_get_time").length;
    await flush(200);
    expect(shell.callsOf("mixer_get_time")).toHaveLength(polls);
  });

  it("ignores a stale engine time after the grace period", async () => {
    setup();
    await open();
    // Seek to 8 s while paused, then play.
    const wave = screen.getAllByTestId("waveform")[0];
    vi.spyOn(wave, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 300, 50));
    fireEvent.click(wave, { clientX: 200 });
    expect(shell.callsOf("mixer_seek")).toEqual([{ seconds: 8 }]);
    fireEvent.click(screen.getByTitle("Play (Space)"));
    time = 0;  // the engine has not applied the seek yet
    await flush(100);
    expect(screen.getByTestId("mixer-clock")).toHaveTextContent("00:00:00.000");  // within the grace: taken
    time = 8.1;
    await flush(200);
    time = 0.5;
    await flush(100);
    expect(screen.getByTestId("mixer-clock")).toHaveTextContent("00:00:08.100");  // stale: ignored
  });

  it("scrubs with the arrow keys: pauses, moves at 2x, seeks on release", async () => {
    setup();
    await open();
    fireEvent.click(screen.getByTitle("Play (Space)"));
    await flush();
    time = 1;
    await flush(20);
    fireEvent.keyDown(window, { key: "ArrowRight" });
    fireEvent.keyDown(window, { key: "ArrowRight" });  // a repeat changes nothing
    await flush(1000);
    expect(shell.callsOf("mixer_pause")).toHaveLength(1);
    expect(screen.getByTestId("mixer-clock")).toHaveTextContent("00:00:03.000");
    fireEvent.keyUp(window, { key: "ArrowRight" });
    await flush(500);
    expect(shell.callsOf("mixer_seek").at(-1)?.seconds).toBeCloseTo(3, 9);
    expect(screen.getByTitle("Play (Space)")).toBeInTheDocument();
    expect(shell.callsOf("mixer_play")).toHaveLength(1);
    // Shift: 4x backwards, held at 0.
    fireEvent.keyDown(window, { key: "ArrowLeft", shiftKey: true });
    await flush(2000);
    fireEvent.keyUp(window, { key: "ArrowLeft" });
    expect(shell.callsOf("mixer_seek").at(-1)).toEqual({ seconds: 0 });
  });

  it("keys: Space plays, S stops, Z returns to zero and plays on; typing in a field is left alone", async () => {
    setup();
    await open();
    fireEvent.keyDown(window, { key: " ", code: "Space" });
    await flush();
    expect(shell.callsOf("mixer_play")).toHaveLength(1);
    fireEvent.keyDown(window, { key: "z" });
    await flush();
    expect(shell.callsOf("mixer_stop")).toHaveLength(1);
    expect(shell.callsOf("mixer_play")).toHaveLength(2);
    expect(shell.callsOf("mixer_seek").at(-1)).toEqual({ seconds: 0 });
    fireEvent.keyDown(window, { key: "S" });
    await flush();
    expect(shell.callsOf("mixer_stop")).toHaveLength(2);
    expect(screen.getByTitle("Play (Space)")).toBeInTheDocument();

    const input = document.createElement("input");
    document.body.appendChild(input);
    input.focus();
    fireEvent.keyDown(input, { key: " ", code: "Space" });
    await flush();
    expect(shell.callsOf("mixer_play")).toHaveLength(2);
    input.remove();
  });

  it("fader: the left end is minus infinity and gain 0; solo keeps other rows silent; changes are saved after 2 s", async () => {
    setup();
    await open();
    const fader = screen.getAllByTestId("volume-fader")[0];
    vi.spyOn(fader, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 200, 28));
    shell.calls.length = 0;
    fireEvent.pointerDown(fader, { clientX: -30 });
    expect(screen.getByRole("tooltip")).toHaveTextContent("-∞ dB");
    fireEvent.pointerUp(window);
    expect(gains()).toEqual([[0, 0]]);
    fireEvent.doubleClick(fader);
    expect(gains().at(-1)).toEqual([0, 1]);

    // Solo Snare (muted): only it sounds; moving Kick's fader keeps Kick at 0.
    fireEvent.click(screen.getAllByTitle("Solo")[1]);
    expect(gains().slice(-3)).toEqual([
      [0, 0],
      [1, Math.pow(10, -6 / 20)],
      [2, 0],
    ]);
    fireEvent.pointerDown(fader, { clientX: 100 });
    fireEvent.pointerMove(window, { clientX: 150 });
    fireEvent.pointerUp(window);
    expect(gains().slice(-2)).toEqual([
      [0, 0],
      [0, 0],
    ]);

    await flush(1999);
    expect(shell.callsOf("save_mixer_settings")).toHaveLength(0);
    await flush(1);
    const saved = shell.callsOf("save_mixer_settings");
    expect(saved).toHaveLength(1);
    expect(saved[0].mappingId).toBe("m1");
    const settings = saved[0].settings as Record<string, { volume_db: number | null }>;
    expect(Object.keys(settings)).toEqual(["Kick", "Snare", "Vox"]);
    expect(settings.Kick.volume_db).toBeCloseTo(-60 + 66 * 0.75, 9);
    expect(settings.Snare).toEqual({ volume_db: -6, pan: -0.5, muted: true, soloed: true });
    expect(settings.Vox.volume_db).toBeNull();
  });

  it("pan knob: drags by 1 per 80 px, shows its side while dragging, double-click centres", async () => {
    setup();
    await open();
    const knob = screen.getAllByTestId("pan-knob")[0];
    fireEvent.pointerDown(knob, { clientX: 100 });
    fireEvent.pointerMove(window, { clientX: 60 });
    expect(shell.callsOf("mixer_set_pan").at(-1)).toEqual({ trackIdx: 0, pan: -0.5 });
    expect(knob).toHaveTextContent("50L");
    fireEvent.pointerMove(window, { clientX: 400 });
    expect(shell.callsOf("mixer_set_pan").at(-1)).toEqual({ trackIdx: 0, pan: 1 });
    fireEvent.pointerUp(window);
    expect(knob).not.toHaveTextContent("100R");
    fireEvent.doubleClick(knob);
    expect(shell.callsOf("mixer_set_pan").at(-1)).toEqual({ trackIdx: 0, pan: 0 });
  });

  it("without a mapping id nothing is saved, and closing drops a pending save", async () => {
    setup({ get_mixer_mapping_id: () => null });
    const view = await open();
    expect(shell.callsOf("get_mixer_settings")).toHaveLength(0);
    fireEvent.click(screen.getAllByTitle("Mute")[0]);
    expect(gains().at(-3)).toEqual([0, 0]);
    await flush(3000);
    expect(shell.callsOf("save_mixer_settings")).toHaveLength(0);

    setup();
    view.unmount();
    const second = await open();
    fireEvent.click(screen.getAllByTitle("Mute")[0]);
    second.unmount();
    await flush(3000);
    expect(shell.callsOf("save_mixer_settings")).toHaveLength(0);
  });
});
