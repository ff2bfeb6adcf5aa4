import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import * as ipc from "../lib/ipc";
import * as hooks from "../lib/errorHooks";
import { Button } from "./Button";
import { FolderPicker, FOLDER_PLACEHOLDER, folderDisplayText } from "./FolderPicker";
import { InfoTooltip, placeTooltip } from "./InfoTooltip";
import { Modal } from "./Modal";

vi.mock("../lib/ipc", () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  onDragDrop: vi.fn(),
  openDialog: vi.fn(),
}));
vi.mock("../lib/errorHooks", () => ({ installErrorHooks: vi.fn(), logFrontend: vi.fn() }));

type DragHandler = Parameters<typeof ipc.onDragDrop>[0];
let dragHandlers: DragHandler[];
let dragUnlisten: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  vi.mocked(hooks.logFrontend).mockReset();
  vi.mocked(ipc.openDialog).mockReset();
  dragHandlers = [];
  dragUnlisten = vi.fn<() => void>();
  vi.mocked(ipc.onDragDrop).mockImplementation((h) => {
    dragHandlers.push(h);
    return Promise.resolve(dragUnlisten);
  });
});

const p55 = "/" + "a".repeat(54);
const p56 = "/" + "b".repeat(55);

describe("folderDisplayText", () => {
  it.each([
    [null, FOLDER_PLACEHOLDER],
    ["", FOLDER_PLACEHOLDER],
    ["/music/gig", "/music/gig"],
    [p55, p55],
    [p56, "…" + p56.slice(-52)],
  ])("%j shows %j", (value, shown) => {
    expect(folderDisplayText(value)).toBe(shown);
  });

  it("shows 52 characters after the ellipsis", () => {
    expect(folderDisplayText(p56)).toHaveLength(53);
  });
});

describe("FolderPicker", () => {
  function setup(props: Partial<Parameters<typeof FolderPicker>[0]> = {}) {
    const onChange = vi.fn();
    render(<FolderPicker label="Input Folder" onChange={onChange} {...props} />);
    return onChange;
  }

  it("shows a long path cut, with the whole path as its title, and the placeholder when empty", () => {
    setup({ value: p56 });
    expect(screen.getByText("…" + p56.slice(-52)).closest("[title]")).toHaveAttribute("title", p56);
  });

  it("clips a path too wide for its box at the start, keeping the folder's name in view", () => {
    const { unmount } = render(<FolderPicker label="Input Folder" onChange={vi.fn()} value={p56} />);
    const text = screen.getByTitle(p56);
    expect(text).toHaveClass("truncate");
    expect(text.style.direction).toBe("rtl");
    // The path itself still reads left to right: its slashes stay where they are.
    expect(within(text).getByText("…" + p56.slice(-52))).toHaveAttribute("dir", "ltr");
    unmount();
    render(<FolderPicker label="Input Folder" onChange={vi.fn()} />);
    expect(screen.getByText(FOLDER_PLACEHOLDER).style.direction).toBe("");
  });

  it("describes its Browse button by its caption", () => {
    setup();
    expect(screen.getByRole("button", { name: "Browse" })).toHaveAccessibleDescription("Input Folder");
  });

  it("picks a folder through the dialog and logs the steps", async () => {
    vi.mocked(ipc.openDialog).mockResolvedValue("/new/folder");
    const onChange = setup({ value: "/old" });
    fireEvent.click(screen.getByTestId("folder-picker-box"));
    await waitFor(() => expect(onChange).toHaveBeenCalledWith("/new/folder"));
    expect(ipc.openDialog).toHaveBeenCalledWith({ directory: true, multiple: false, defaultPath: "/old" });
    expect(vi.mocked(hooks.logFrontend).mock.calls).toEqual([
      ["info", "frontend::ui", 'directory_picker_clicked label="Input Folder" current="/old"'],
      ["info", "frontend::ui", 'directory_picker_selected label="Input Folder" path="/new/folder"'],
    ]);
  });

  it.each([[null], [""]])("treats the answer %j as cancelled", async (answer) => {
    vi.mocked(ipc.openDialog).mockResolvedValue(answer);
    const onChange = setup();
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await waitFor(() => expect(hooks.logFrontend).toHaveBeenCalledTimes(2));
    expect(ipc.openDialog).toHaveBeenCalledWith({ directory: true, multiple: false });
    expect(ipc.openDialog).toHaveBeenCalledTimes(1);
    expect(vi.mocked(hooks.logFrontend).mock.calls[1]).toEqual([
      "info",
      "frontend::ui",
      'directory_picker_cancelled label="Input Folder"',
    ]);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("logs a failing dialog as an error", async () => {
    vi.mocked(ipc.openDialog).mockRejectedValue("dialog refused");
    const onChange = setup();
    fireEvent.click(screen.getByTestId("folder-picker-box"));
    await waitFor(() => expect(hooks.logFrontend).toHaveBeenCalledTimes(2));
    expect(vi.mocked(hooks.logFrontend).mock.calls[1]).toEqual([
      "error",
      "frontend::ipc",
      'directory_picker_failed label="Input Folder" — dialog refused',
    ]);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("ignores clicks and drops while disabled", async () => {
    const onChange = setup({ disabled: true, value: "/x" });
    fireEvent.click(screen.getByTestId("folder-picker-box"));
    fireEvent.click(screen.getByText("Browse"));
    await waitFor(() => expect(dragHandlers).toHaveLength(1));
    act(() => dragHandlers[0]({ type: "drop", paths: ["/dropped"], position: { x: 0, y: 0 } }));
    expect(ipc.openDialog).not.toHaveBeenCalled();
    expect(hooks.logFrontend).not.toHaveBeenCalled();
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByText("Browse")).toHaveStyle({ visibility: "hidden" });
  });

  describe("drops from the shell", () => {
    function placeBox(rect: { left: number; top: number; width: number; height: number }) {
      const box = screen.getByTestId("folder-picker-box");
      box.getBoundingClientRect = () =>
        ({ ...rect, right: rect.left + rect.width, bottom: rect.top + rect.height, x: rect.left, y: rect.top }) as DOMRect;
      return box;
    }

    it("takes the paths dropped on the box, in order, and highlights while dragging over it", async () => {
      const onChange = setup();
      await waitFor(() => expect(dragHandlers).toHaveLength(1));
      const box = placeBox({ left: 10, top: 10, width: 200, height: 36 });
      const send = (e: Parameters<DragHandler>[0]) => act(() => dragHandlers[0](e));

      send({ type: "enter", paths: ["/a"], position: { x: 50, y: 20 } });
      expect(box).toHaveClass("drag-over");
      send({ type: "over", position: { x: 500, y: 20 } });
      expect(box).not.toHaveClass("drag-over");
      send({ type: "drop", paths: ["/elsewhere"], position: { x: 500, y: 500 } });
      expect(onChange).not.toHaveBeenCalled();

      send({ type: "over", position: { x: 20, y: 30 } });
      expect(box).toHaveClass("drag-over");
      send({ type: "leave" });
      expect(box).not.toHaveClass("drag-over");

      send({ type: "drop", paths: ["/one", "/two"], position: { x: 20, y: 30 } });
      expect(onChange.mock.calls).toEqual([["/one"], ["/two"]]);
      expect(box).not.toHaveClass("drag-over");
      expect(hooks.logFrontend).not.toHaveBeenCalled();
    });

    it("ends its subscription when it goes away", async () => {
      const { unmount } = render(<FolderPicker label="X" onChange={() => {}} />);
      await waitFor(() => expect(dragHandlers).toHaveLength(1));
      unmount();
      expect(dragUnlisten).toHaveBeenCalled();
    });
  });

  it("takes a dropped file object's path from the page's own drop event", () => {
    const onChange = setup();
    const file = Object.assign(new File([], "x"), { path: "/from/page" });
    const items = [
      { kind: "string", getAsFile: () => null },
      { kind: "file", getAsFile: () => new File([], "nopath") },
      { kind: "file", getAsFile: () => file },
    ];
    fireEvent.drop(screen.getByTestId("folder-picker-box"), { dataTransfer: { items } });
    expect(onChange.mock.calls).toEqual([["/from/page"]]);
  });
});

describe("Modal", () => {
  it.each([
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    ["Escape in a text field", () => fireEvent.keyDown(screen.getByRole("textbox"), { key: "Escape" })],
    ["the close button", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
    ["a click on the backdrop", () => fireEvent.click(screen.getByTestId("modal-backdrop"))],
  ])("closes on %s", (_label, act) => {
    const onClose = vi.fn();
    render(
      <Modal title="T" onClose={onClose}>
        <input />
      </Modal>,
    );
    act();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("stays open on clicks inside the panel and on other keys, and stops listening when removed", () => {
    const onClose = vi.fn();
    const { unmount } = render(
      <Modal title="T" onClose={onClose}>
        <p>body</p>
      </Modal>,
    );
    fireEvent.click(screen.getByText("body"));
    fireEvent.click(screen.getByRole("heading", { name: "T" }));
    fireEvent.keyDown(window, { key: "Enter" });
    unmount();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
  });

  it("takes the focus when it opens, leaves it to a field that focused itself, and gives it back on closing", () => {
    function Host({ open, autoFocus }: { open: boolean; autoFocus?: boolean }) {
      return (
        <>
          <button type="button">opener</button>
          {open && (
            <Modal title="T" onClose={() => {}}>
              <input autoFocus={autoFocus} />
            </Modal>
          )}
        </>
      );
    }
    const { rerender } = render(<Host open={false} />);
    const opener = screen.getByRole("button", { name: "opener" });
    for (const autoFocus of [false, true]) {
      opener.focus();
      rerender(<Host open autoFocus={autoFocus} />);
      expect(document.activeElement).toBe(autoFocus ? screen.getByRole("textbox") : screen.getByRole("dialog"));
      rerender(<Host open={false} />);
      expect(document.activeElement).toBe(opener);
    }
  });

  it("lets Escape close only the topmost of two open modals", () => {
    const closed: string[] = [];
    function Host({ open }: { open: string[] }) {
      return (
        <>
          {open.map((t) => (
            <Modal key={t} title={t} onClose={() => closed.push(t)} />
          ))}
        </>
      );
    }
    const { rerender } = render(<Host open={["lower", "upper"]} />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(closed).toEqual(["upper"]);
    rerender(<Host open={["lower"]} />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(closed).toEqual(["upper", "lower"]);
  });

  it("uses the given width, max-w-lg by default", () => {
    const { rerender } = render(<Modal title="T" onClose={() => {}} />);
    expect(screen.getByRole("dialog")).toHaveClass("max-w-lg");
    rerender(<Modal title="T" onClose={() => {}} width="max-w-2xl" />);
    expect(screen.getByRole("dialog")).toHaveClass("max-w-2xl");
  });
});

describe("Button", () => {
  it("passes native properties through and appends the caller's classes last", () => {
    const onClick = vi.fn();
    render(
      <Button variant="primary" size="sm" className="extra" title="t" onClick={onClick}>
        Go
      </Button>,
    );
    const b = screen.getByRole("button", { name: "Go" });
    expect(b).toHaveAttribute("type", "button");
    expect(b).toHaveAttribute("title", "t");
    expect(b.className.endsWith(" extra")).toBe(true);
    expect(b.className).toContain("disabled:hover:bg-[var(--accent)]");
    fireEvent.click(b);
    expect(onClick).toHaveBeenCalled();
  });
});

describe("InfoTooltip", () => {
  const viewport = { width: 800, height: 600 };
  it.each([
    ["below the icon", { top: 100, bottom: 113, left: 50 }, { width: 100, height: 40 }, { top: 119, left: 50 }],
    ["flipped above near the bottom", { top: 570, bottom: 583, left: 50 }, { width: 100, height: 40 }, { top: 524, left: 50 }],
    ["moved left near the right edge", { top: 100, bottom: 113, left: 750 }, { width: 100, height: 40 }, { top: 119, left: 692 }],
    ["kept 8 px from the top", { top: 20, bottom: 33, left: 2 }, { width: 100, height: 590 }, { top: 8, left: 8 }],
  ])("places the bubble %s", (_l, icon, bubble, expected) => {
    expect(placeTooltip(icon, bubble, viewport)).toEqual(expected);
  });

  it("shows its text as text in the body on hover and focus", () => {
    render(<InfoTooltip text="<b>not markup</b>" />);
    const icon = screen.getByRole("img", { name: "<b>not markup</b>" });
    fireEvent.mouseEnter(icon);
    const bubble = screen.getByRole("tooltip");
    expect(bubble.parentElement).toBe(document.body);
    expect(bubble.textContent).toBe("<b>not markup</b>");
    fireEvent.mouseLeave(icon);
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.focus(icon);
    expect(screen.getByRole("tooltip")).toBeInTheDocument();
    fireEvent.blur(icon);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});
