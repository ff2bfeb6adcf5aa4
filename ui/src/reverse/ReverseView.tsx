import type { ReverseViewProps } from "../app/viewProps";

export function ReverseView(_props: ReverseViewProps) {
  return <section className="text-sm text-[var(--text-secondary)]">Tracks to SD card</section>;
}
