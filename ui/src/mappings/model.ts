// Track mappings as the back end answers them, and the helpers the screens share.

export const SLOT_COUNT = 32;

export interface TrackMapping {
  id: string;
  name: string;
  /** Slot number "1".."32" to track name; named slots only. */
  tracks: Record<string, string>;
  channel_prefix: boolean;
  created_at: string;
  modified_at: string;
}

/** The mapping's names as 32 texts in slot order; an empty text marks an unnamed slot. */
export function toTrackList(mapping: Pick<TrackMapping, "tracks">): string[] {
  const list = new Array<string>(SLOT_COUNT).fill("");
  for (const [key, value] of Object.entries(mapping.tracks ?? {})) {
    if (!/^\d+$/.test(key)) continue;
    const n = Number.parseInt(key, 10);
    if (n >= 1 && n <= SLOT_COUNT) list[n - 1] = value;
  }
  return list;
}

export function namedTrackCount(mapping: Pick<TrackMapping, "tracks">): number {
  return Object.values(mapping.tracks ?? {}).filter((v) => v.trim() !== "").length;
}

/** Number of named entries of a track list. */
export function countNamed(list: readonly string[]): number {
  return list.filter((t) => t.trim() !== "").length;
}

/**
 * The output-number prefix of each slot ("01-", "02-", …): the position among
 * the named tracks in slot order, not the slot number. Blank slots get null.
 */
export function outputPrefixes(list: readonly string[]): (string | null)[] {
  let n = 0;
  return list.map((t) => {
    if (t.trim() === "") return null;
    n += 1;
    return `${String(n).padStart(2, "0")}-`;
  });
}

/** Label of a mapping in the drop-down: "Name (3 tracks, prefixed)". */
export function mappingLabel(mapping: TrackMapping): string {
  const count = namedTrackCount(mapping);
  return `${mapping.name} (${count} track${count === 1 ? "" : "s"}${mapping.channel_prefix ? ", prefixed" : ""})`;
}

/** Locale-aware order for lists the screens change themselves. */
export function sortByNameLocale(list: TrackMapping[]): TrackMapping[] {
  return [...list].sort((a, b) => a.name.localeCompare(b.name));
}

/** The listed mapping with the selected id, or null (also when the id names none). */
export function findMapping(mappings: readonly TrackMapping[], id: string | null): TrackMapping | null {
  if (id === null) return null;
  return mappings.find((m) => m.id === id) ?? null;
}
