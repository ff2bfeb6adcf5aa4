// The answer of check_for_updates, as the back end writes it.
export interface UpdateVersionEntry {
  version: string;
  release_date: string;
  new_changes: string[];
  fix_changes: string[];
  other_changes: string[];
  download_url: string | null;
}

export interface UpdateInfo {
  current_version: string;
  update_available: boolean;
  latest_version: string;
  download_url: string | null;
  new_versions: UpdateVersionEntry[];
}

/** "2025-03-01" -> "March 1, 2025", read as a local date so no time zone moves the day. */
export function formatReleaseDate(date: string): string {
  if (!date) return "";
  try {
    return new Date(`${date}T00:00:00`).toLocaleDateString("en-US", {
      year: "numeric",
      month: "long",
      day: "numeric",
    });
  } catch {
    return date;
  }
}

/**
 * Only an absolute https URL is handed to the desktop's opener: whatever the server
 * (or a redirect) sent, a file or custom-scheme link must never be opened.
 */
export function isHttpsLink(url: unknown): url is string {
  if (typeof url !== "string" || url === "") return false;
  try {
    const u = new URL(url);
    return u.protocol === "https:" && u.hostname !== "";
  } catch {
    return false;
  }
}
