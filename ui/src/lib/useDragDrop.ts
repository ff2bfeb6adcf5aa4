import { useEffect } from "react";
import { onDragDrop, type DragDropEvent, type Unlisten } from "./ipc";
import { useLatest } from "./useLatest";

/**
 * Follows this window's drag-and-drop events while the component is mounted: one
 * subscription, and each event goes to the handler of the last committed render. Without
 * the shell's drop hook nothing arrives; callers keep their own dialog as the other way in.
 */
export function useDragDrop(handler: (event: DragDropEvent) => void): void {
  const latest = useLatest(handler);
  useEffect(() => {
    let unlisten: Unlisten | null = null;
    let gone = false;
    onDragDrop((ev) => latest.current(ev))
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      })
      .catch(() => {
        // No drop hook: the component works through its dialog alone.
      });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [latest]);
}
