import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { trackRow } from "../test/fixtures";
import type { TrackRow } from "./model";
import { MixerTrackRow } from "./MixerTrackRow";

const ROW = trackRow({ name: "Kick", filePath: "/out/Kick.wav" });

function renderRow(row: TrackRow) {
  const onToggleMute = vi.fn();
  const onToggleSolo = vi.fn();
  render(
    <MixerTrackRow
      row={row}
      cursorPos={0}
      duration={10}
      onVolume={() => {}}
      onPan={() => {}}
      onToggleMute={onToggleMute}
      onToggleSolo={onToggleSolo}
      onSeek={() => {}}
    />,
  );
  return { onToggleMute, onToggleSolo };
}

describe("MixerTrackRow switches", () => {
  it.each([
    { title: "Mute", letter: "M", on: { muted: true }, fill: "rgb(185, 28, 28)", border: "rgb(153, 27, 27)" },
    { title: "Solo", letter: "S", on: { soloed: true }, fill: "rgb(21, 128, 61)", border: "rgb(22, 101, 52)" },
  ])("$title: its own letter and colour while on, plain while off, and its own callback", ({ title, letter, on, fill, border }) => {
    renderRow({ ...ROW, ...on });
    const onButton = screen.getByTitle(title);
    expect(onButton).toHaveTextContent(letter);
    expect(onButton).toHaveAttribute("aria-pressed", "true");
    expect(onButton.style.background).toBe(fill);
    expect(onButton.style.borderColor).toBe(border);
    expect(onButton.style.color).toBe("rgb(255, 255, 255)");
    // The other switch stays off and unfilled.
    const other = screen.getByTitle(title === "Mute" ? "Solo" : "Mute");
    expect(other).toHaveAttribute("aria-pressed", "false");
    expect(other.style.background).toBe("");
    expect([other.style.width, other.style.height]).toEqual(["28px", "28px"]);
  });

  it("sends each click to its own handler", () => {
    const { onToggleMute, onToggleSolo } = renderRow(ROW);
    fireEvent.click(screen.getByTitle("Solo"));
    expect([onToggleMute.mock.calls.length, onToggleSolo.mock.calls.length]).toEqual([0, 1]);
    fireEvent.click(screen.getByTitle("Mute"));
    expect([onToggleMute.mock.calls.length, onToggleSolo.mock.calls.length]).toEqual([1, 1]);
  });
});
