import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { ConversionLogDialog } from "./ConversionLogDialog";

describe("ConversionLogDialog", () => {
  it("says so when there is no line yet", () => {
    render(<ConversionLogDialog lines={[]} onClose={() => {}} />);
    expect(screen.getByRole("dialog", { name: "Conversion Log" })).toHaveTextContent("No log entries yet.");
  });

  it("shows each line as text and copies them joined by line feeds", async () => {
    const user = userEvent.setup();
    const writeText = vi.spyOn(navigator.clipboard, "writeText").mockResolvedValue();
    const lines = ["Disk space OK", "  ch.01 ← <img src=x onerror=alert(1)>.wav"];
    render(<ConversionLogDialog lines={lines} onClose={() => {}} />);
    const box = screen.getByTestId("conversion-log");
    expect(Array.from(box.children).map((c) => c.textContent)).toEqual(lines);
    expect(box.querySelector("img")).toBeNull();

    await user.click(screen.getByRole("button", { name: "Copy to Clipboard" }));
    expect(writeText).toHaveBeenCalledWith("Disk space OK\n  ch.01 ← <img src=x onerror=alert(1)>.wav");
  });

  it("ignores a clipboard that refuses", async () => {
    const user = userEvent.setup();
    vi.spyOn(navigator.clipboard, "writeText").mockRejectedValue(new Error("denied"));
    const onClose = vi.fn();
    render(<ConversionLogDialog lines={["a"]} onClose={onClose} />);
    await user.click(screen.getByRole("button", { name: "Copy to Clipboard" }));
    await user.click(screen.getByText("Close", { selector: "button" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
