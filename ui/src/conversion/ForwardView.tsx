import type { ForwardViewProps } from "../app/viewProps";

export function ForwardView(_props: ForwardViewProps) {
  return <section className="text-sm text-[var(--text-secondary)]">SD card to tracks</section>;
}
