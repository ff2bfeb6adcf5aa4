// Display texts shared by the forward and reverse job panels.

export const GIB = 1_073_741_824;
export const MIB = 1_048_576;

/** Bytes as gibibytes with two decimals ("50.00"). */
export function gb(bytes: number): string {
  return (bytes / GIB).toFixed(2);
}

/** "1.23 GB" from one gibibyte on, else "456.7 MB". */
export function sizeText(bytes: number): string {
  return bytes >= GIB ? `${(bytes / GIB).toFixed(2)} GB` : `${(bytes / MIB).toFixed(1)} MB`;
}

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

/** Running clock: whole minutes, colon, two-digit whole seconds (0:05, 62:05). */
export function clockText(secs: number): string {
  const whole = Math.max(0, Math.floor(secs));
  return `${Math.floor(whole / 60)}:${pad2(whole % 60)}`;
}

/** Clock of the reverse panel: the seconds rounded to the nearest whole first. */
export function roundedClockText(secs: number): string {
  return clockText(Math.max(0, Math.round(secs)));
}

/** Whole seconds as "0m 05s" below an hour, "1h 02m 09s" from an hour on. */
export function durationText(secs: number): string {
  const whole = Math.max(0, Math.floor(secs));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  return h > 0 ? `${h}h ${pad2(m)}m ${pad2(s)}s` : `${m}m ${pad2(s)}s`;
}

/** Elapsed time of a finished job: "42.5s" below a minute, else as durationText. */
export function shortDurationText(secs: number): string {
  return secs < 60 ? `${secs.toFixed(1)}s` : durationText(secs);
}

export function plural(n: number): string {
  return n === 1 ? "" : "s";
}
