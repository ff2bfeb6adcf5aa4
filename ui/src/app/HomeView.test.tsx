import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { HomeView } from "./HomeView";
import { AboutDialog } from "./AboutDialog";

describe("HomeView", () => {
  it("offers the two directions in order, with the pictures swapped between them", () => {
    const onPick = vi.fn();
    render(<HomeView onPick={onPick} />);
    const [forward, reverse] = screen.getAllByRole("button");
    expect(forward).toHaveTextContent("Convert SD Card Files to Tracks");
    expect(reverse).toHaveTextContent("Convert Tracks to SD Card Files");
    const pics = (b: HTMLElement) => Array.from(b.querySelectorAll("img")).map((i) => i.getAttribute("src"));
    expect(pics(forward)).toEqual([...pics(reverse)].reverse());
    expect(pics(forward)[0]).toMatch(/sdcard/);
    fireEvent.click(forward);
    fireEvent.keyDown(reverse, { key: "Enter" });
    fireEvent.click(reverse);
    expect(onPick.mock.calls).toEqual([["forward"], ["reverse"]]);
  });

  it("lights a card's border on focus and pointer, and restores it", () => {
    render(<HomeView onPick={() => {}} />);
    const card = screen.getAllByRole("button")[0];
    expect(card.style.border).toContain("var(--border)");
    fireEvent.focus(card);
    expect(card.style.border).toContain("var(--accent)");
    fireEvent.blur(card);
    expect(card.style.border).toContain("var(--border)");
    fireEvent.mouseEnter(card);
    expect(card.style.border).toContain("var(--accent)");
    fireEvent.mouseLeave(card);
    expect(card.style.border).toContain("var(--border)");
  });
});

describe("AboutDialog", () => {
  it("closes through the modal but not on a click on its text", () => {
    const onClose = vi.fn();
    render(<AboutDialog onClose={onClose} />);
    expect(screen.getByRole("dialog", { name: "About Stemcard" })).toHaveClass("max-w-md");
    fireEvent.click(screen.getByText(/Version 3\.1\.0/));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
