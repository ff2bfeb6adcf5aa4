// The mixer page's numbers: gains from faders, mute and solo; fader and pan mappings; texts.

export const PEAK_BINS = 2048;
export const PEAK_CHUNK = 256;
export const FADER_MIN_DB = -60;
export const FADER_MAX_DB = 6;
export const SAVE_DELAY_MS = 2000;
export const POLL_GRACE_MS = 200;
export const POLL_JUMP_TOLERANCE_S = 0.05;
export const SCRUB_TICK_MS = 50;
export const ROW_HEIGHT_PX = 56;

export interface MixerTrackInfo {
  name: string;
  file_path: string;
  duration_seconds: number;
}

/** Stored settings of one track; a fader at minus infinity is stored as null. */
export interface StoredTrackSettings {
  volume_db?: number | null;
  pan?: number;
  muted?: boolean;
  soloed?: boolean;
}

export interface TrackRow {
  name: string;
  filePath: string;
  peaks: number[];
  peaksLoading: boolean;
  volumeDb: number;
  pan: number;
  muted: boolean;
  soloed: boolean;
}

export function rowFromTrack(t: MixerTrackInfo, s: StoredTrackSettings | undefined): TrackRow {
  const db = s?.volume_db;
  return {
    name: t.name,
    filePath: t.file_path,
    peaks: [],
    peaksLoading: true,
    volumeDb: db === null ? -Infinity : typeof db === "number" ? db : 0,
    pan: typeof s?.pan === "number" ? s.pan : 0,
    muted: s?.muted === true,
    soloed: s?.soloed === true,
  };
}

/** The linear gain the engine gets for row i: solo wins over mute; minus infinity is 0. */
export function gainFor(rows: readonly TrackRow[], i: number): number {
  const anySoloed = rows.some((r) => r.soloed);
  const r = rows[i];
  const sounds = anySoloed ? r.soloed : !r.muted;
  if (!sounds || r.volumeDb === -Infinity) return 0;
  return Math.pow(10, r.volumeDb / 20);
}

/** Fader position 0..1 (left to right) to dB; the far left end is minus infinity. */
export function faderPosToDb(p: number): number {
  const db = FADER_MIN_DB + (FADER_MAX_DB - FADER_MIN_DB) * Math.min(1, Math.max(0, p));
  return db <= -59.5 ? -Infinity : db;
}

/** The filled share of the fader for a dB value. */
export function faderFill(db: number): number {
  if (db === -Infinity) return 0;
  return Math.min(1, Math.max(0, (db - FADER_MIN_DB) / (FADER_MAX_DB - FADER_MIN_DB)));
}

export function formatDb(db: number): string {
  if (db === 0) return "0.0 dB";
  if (db === -Infinity) return "-∞ dB";
  return `${db > 0 ? "+" : ""}${db.toFixed(1)} dB`;
}

export function panLabel(pan: number): string {
  if (Math.abs(pan) < 0.01) return "C";
  return `${Math.round(Math.abs(pan) * 100)}${pan < 0 ? "L" : "R"}`;
}

/** hh:mm:ss.mmm of a position in seconds (negative as 0). */
export function formatClock(seconds: number): string {
  const ms = Math.floor(Math.max(0, seconds) * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor(ms / 60_000) % 60;
  const s = Math.floor(ms / 1000) % 60;
  return `${two(h)}:${two(m)}:${two(s)}.${String(ms % 1000).padStart(3, "0")}`;
}

/** The settings object the store keeps: row name to its settings (a later row wins). */
export function settingsOf(rows: readonly TrackRow[]): Record<string, StoredTrackSettings> {
  const out: Record<string, StoredTrackSettings> = {};
  for (const r of rows) {
    out[r.name] = { volume_db: r.volumeDb === -Infinity ? null : r.volumeDb, pan: r.pan, muted: r.muted, soloed: r.soloed };
  }
  return out;
}

export interface WaveformColors {
  background: string;
  bars: string;
}

/** Minimal drawing surface, so the drawing can be checked without a real canvas. */
export interface Surface {
  fillStyle: string | CanvasGradient | CanvasPattern;
  strokeStyle: string | CanvasGradient | CanvasPattern;
  lineWidth: number;
  globalAlpha: number;
  fillRect(x: number, y: number, w: number, h: number): void;
  beginPath(): void;
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  stroke(): void;
}

/** One bar per bin across the full width, then the cursor when there is a duration. */
export function drawWaveform(
  ctx: Surface,
  width: number,
  height: number,
  peaks: readonly number[],
  cursorPos: number,
  duration: number,
  colors: WaveformColors,
): void {
  ctx.globalAlpha = 1;
  ctx.fillStyle = colors.background;
  ctx.fillRect(0, 0, width, height);
  if (peaks.length > 0) {
    const barWidth = width / peaks.length;
    const drawn = Math.max(1, barWidth - 0.5);
    ctx.fillStyle = colors.bars;
    peaks.forEach((peak, i) => {
      const h = Math.max(1, peak * height * 0.9);
      ctx.fillRect(i * barWidth, (height - h) / 2, drawn, h);
    });
  }
  if (duration > 0) {
    const x = (cursorPos / duration) * width;
    ctx.globalAlpha = 0.85;
    ctx.strokeStyle = "#ffffff";
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, height);
    ctx.stroke();
    ctx.globalAlpha = 1;
  }
}
