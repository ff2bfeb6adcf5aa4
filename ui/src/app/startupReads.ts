import { invoke } from "../lib/ipc";
import type { TrackMapping } from "../mappings/model";
import type { AppSettings } from "./settings";

/** The main app's start-up reads, sent together in their fixed order. */
export interface StartupReads {
  settings: Promise<AppSettings>;
  mixerSupported: Promise<boolean>;
  mappings: Promise<TrackMapping[]>;
  selectedId: Promise<string | null>;
  updates: Promise<{ update_available?: boolean }>;
}

const handled = <T,>(p: Promise<T>): Promise<T> => {
  // The app attaches its own handlers later; until then a failure is not "unhandled".
  p.catch(() => {});
  return p;
};

export function startStartupReads(): StartupReads {
  return {
    settings: handled(invoke<AppSettings>("get_settings")),
    mixerSupported: handled(invoke<boolean>("is_mixer_supported")),
    mappings: handled(invoke<TrackMapping[]>("get_track_mappings")),
    selectedId: handled(invoke<string | null>("get_selected_mapping_id")),
    updates: handled(invoke<{ update_available?: boolean }>("check_for_updates")),
  };
}
