import { act, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./lib/ipc", () => ({
  invoke: vi.fn(() => Promise.reject("no shell")),
  listen: vi.fn(() => Promise.reject("no shell")),
  onDragDrop: vi.fn(() => Promise.reject("no shell")),
  openDialog: vi.fn(),
}));
vi.mock("./mixer/MixerApp", () => ({ MixerApp: () => <div>mixer app</div> }));
vi.mock("./troubleshoot/TroubleshootApp", () => ({ TroubleshootApp: () => <div>troubleshoot app</div> }));

import { boot, chooseApp } from "./boot";

describe("chooseApp", () => {
  it.each([
    ["", "main"],
    ["?view=", "main"],
    ["?view=Troubleshoot", "main"],
    ["?view=MIXER", "main"],
    ["?view=home", "main"],
    ["?view=troubleshoot", "troubleshoot"],
    ["?view=mixer", "mixer"],
    ["?view=troubleshoot&view=mixer", "troubleshoot"],
    ["?other=1&view=mixer", "mixer"],
  ])("%j shows the %s app", (search, app) => {
    expect(chooseApp(search)).toBe(app);
  });
});

describe("boot", () => {
  let container: HTMLElement;
  beforeEach(() => {
    document.body.innerHTML = "";
    container = document.createElement("div");
    document.body.appendChild(container);
  });

  it.each([
    ["?view=troubleshoot", "troubleshoot app"],
    ["?view=mixer", "mixer app"],
  ])("%s loads its module on demand", async (search, text) => {
    await act(async () => {
      await boot(container, search);
    });
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it("draws the main app at once for any other view", async () => {
    await act(async () => {
      await boot(container, "?view=Mixer");
    });
    expect(screen.getByRole("button", { name: "Go to home" })).toBeInTheDocument();
    expect(screen.queryByText("mixer app")).toBeNull();
  });
});
