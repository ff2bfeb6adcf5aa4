// The settings record the back end keeps in "settings.json", and the front end's
// translations of its reverse-view fields.

export type Theme = "dark" | "light";
export type ChannelLayout = "auto" | "ch8" | "ch16" | "ch32";
export type SampleRate = 44100 | 48000;

export interface MigrationFlags {
  settings_dirs: boolean;
  mappings: boolean;
}

export interface AppSettings {
  input_directory: string | null;
  output_directory: string | null;
  theme: Theme;
  selected_mapping_id: string | null;
  reverse_source_dir: string | null;
  reverse_output_dir: string | null;
  reverse_sample_rate: number | null;
  reverse_channel_layout: string | null;
  reverse_session_label: string | null;
  migration_completed: boolean;
  migration_flags?: MigrationFlags | null;
}

export type SettingsPatch = Partial<AppSettings>;

/** Stored "8"/"16"/"32" to the view's layout; anything else is "auto". */
export function layoutFromSetting(stored: string | null | undefined): ChannelLayout {
  switch (stored) {
    case "8":
      return "ch8";
    case "16":
      return "ch16";
    case "32":
      return "ch32";
    default:
      return "auto";
  }
}

export function layoutToSetting(layout: ChannelLayout): string {
  switch (layout) {
    case "ch8":
      return "8";
    case "ch16":
      return "16";
    case "ch32":
      return "32";
    default:
      return "auto";
  }
}

/** Only the two rates the reverse view offers are taken from the file. */
export function sampleRateFromSetting(stored: number | null | undefined): SampleRate | null {
  return stored === 44100 || stored === 48000 ? stored : null;
}

/** An empty label is stored as null. */
export function sessionLabelToSetting(label: string): string | null {
  return label === "" ? null : label;
}
