import type { AppSettings } from "../app/settings";
import type { TrackMapping } from "../mappings/model";
import type { TrackRow } from "../mixer/model";

export function settings(over: Partial<AppSettings> = {}): AppSettings {
  return {
    input_directory: null,
    output_directory: null,
    theme: "dark",
    selected_mapping_id: null,
    reverse_source_dir: null,
    reverse_output_dir: null,
    reverse_sample_rate: null,
    reverse_channel_layout: null,
    reverse_session_label: null,
    migration_completed: true,
    migration_flags: { settings_dirs: true, mappings: true },
    ...over,
  };
}

export function mapping(id: string, name: string, tracks: Record<string, string>, prefix = false): TrackMapping {
  return {
    id,
    name,
    tracks,
    channel_prefix: prefix,
    created_at: "2025-01-01T00:00:00Z",
    modified_at: "2025-01-01T00:00:00Z",
  };
}

/** A mixer row at 0 dB, centred, neither muted nor soloed, with no peaks. */
export function trackRow(over: Partial<TrackRow> = {}): TrackRow {
  return {
    name: "t",
    filePath: "/t.wav",
    peaks: [],
    peaksLoading: false,
    volumeDb: 0,
    pan: 0,
    muted: false,
    soloed: false,
    ...over,
  };
}
