import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell } from "../test/fakeShell";
import { mapping } from "../test/fixtures";
import { mappingLabel, namedTrackCount, outputPrefixes, toTrackList, type TrackMapping } from "./model";
import { TrackMappingEditor } from "./TrackMappingEditor";
import { TrackMappingSelector } from "./TrackMappingSelector";

vi.mock("../lib/ipc", () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  onDragDrop: vi.fn(() => Promise.reject("no shell")),
  openDialog: vi.fn(),
}));

const CONFIRM_OK = { "plugin:dialog|message": () => true };

describe("model helpers", () => {
  it("places tracks by slot key and ignores keys outside 1..32", () => {
    const list = toTrackList({ tracks: { "1": "Kick", "32": "Amb", "0": "x", "33": "y", abc: "z", "02": "Snare" } });
    expect(list).toHaveLength(32);
    expect(list[0]).toBe("Kick");
    expect(list[1]).toBe("Snare");
    expect(list[31]).toBe("Amb");
    expect(list.filter((t) => t !== "")).toHaveLength(3);
  });

  it("numbers named tracks by position, not slot", () => {
    const list = new Array(32).fill("");
    list[2] = "Kick";
    list[6] = "  ";
    list[19] = "Vox";
    expect(outputPrefixes(list).filter(Boolean)).toEqual(["01-", "02-"]);
    expect(outputPrefixes(list)[19]).toBe("02-");
    const twelve = Array.from({ length: 32 }, (_, i) => (i < 12 ? `T${i}` : ""));
    expect(outputPrefixes(twelve)[11]).toBe("12-");
  });

  it.each([
    [mapping("a", "One", { "1": "Kick" }, true), "One (1 track, prefixed)"],
    [mapping("a", "Two", { "1": "Kick", "5": "Snare" }), "Two (2 tracks)"],
    [mapping("a", "None", {}), "None (0 tracks)"],
    [mapping("a", "Blank", { "1": " " }), "Blank (0 tracks)"],
  ])("labels %# as %j", (m, label) => {
    expect(mappingLabel(m)).toBe(label);
    expect(namedTrackCount(m)).toBe(Number(/\((\d+)/.exec(label)![1]));
  });
});

describe("TrackMappingEditor", () => {
  function prefixes() {
    return Array.from({ length: 32 }, (_, i) => screen.queryByTestId(`prefix-${i + 1}`)?.textContent ?? null);
  }

  it("shows output-number prefixes by named position, following edits and the flag", () => {
    render(<TrackMappingEditor mode="create" onSave={vi.fn()} onClose={vi.fn()} />);
    const slot = (n: number) => screen.getByPlaceholderText(`Track ${n}`);
    fireEvent.change(slot(3), { target: { value: "Kick" } });
    fireEvent.change(slot(7), { target: { value: "Snare" } });
    fireEvent.change(slot(20), { target: { value: "Vox" } });
    expect(prefixes().filter(Boolean)).toEqual([]);

    fireEvent.click(screen.getByRole("checkbox"));
    const shown = prefixes();
    expect([shown[2], shown[6], shown[19]]).toEqual(["01-", "02-", "03-"]);
    expect(shown.filter(Boolean)).toHaveLength(3);

    fireEvent.change(slot(7), { target: { value: "   " } });
    expect(prefixes()[6]).toBeNull();
    expect(prefixes()[19]).toBe("02-");
    expect(screen.getByText(/2 named tracks\)/)).toBeInTheDocument();

    fireEvent.click(screen.getByRole("checkbox"));
    expect(prefixes().filter(Boolean)).toEqual([]);
  });

  it("lays out slots 1-16 left and 17-32 right, with limits and placeholders", () => {
    render(<TrackMappingEditor mode="create" onSave={vi.fn()} onClose={vi.fn()} />);
    const inputs = screen.getAllByPlaceholderText(/^Track \d+$/);
    expect(inputs).toHaveLength(32);
    const columns = inputs[0].closest(".grid")!.children;
    expect(within(columns[0] as HTMLElement).getAllByRole("textbox").map((i) => i.getAttribute("placeholder"))).toEqual(
      Array.from({ length: 16 }, (_, i) => `Track ${i + 1}`),
    );
    expect(inputs[0]).toHaveAttribute("maxLength", "50");
    const name = screen.getByPlaceholderText("e.g. Live Session, Recording 2025");
    expect(name).toHaveAttribute("maxLength", "100");
    expect(name).toHaveFocus();
    expect(screen.getByText(/\(0 named tracks\)/)).toBeInTheDocument();
  });

  it("starts from the mapping in edit mode", () => {
    const m = mapping("a", "Gig", { "1": "Kick", "3": "Snare" }, true);
    render(<TrackMappingEditor mode="edit" initial={m} onSave={vi.fn()} onClose={vi.fn()} />);
    expect(screen.getByRole("dialog", { name: "Edit Track Mapping" })).toBeInTheDocument();
    expect(screen.getByDisplayValue("Gig")).toBeInTheDocument();
    expect(screen.getByRole("checkbox")).toBeChecked();
    expect(screen.getByPlaceholderText("Track 3")).toHaveValue("Snare");
    expect(screen.getByText(/\(2 named tracks\)/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Save Changes" })).toBeInTheDocument();
  });

  it("sends the texts as typed and closes on success", async () => {
    const onSave = vi.fn().mockResolvedValue(undefined);
    const onClose = vi.fn();
    render(<TrackMappingEditor mode="create" onSave={onSave} onClose={onClose} />);
    fireEvent.change(screen.getByPlaceholderText("e.g. Live Session, Recording 2025"), { target: { value: " Gig " } });
    fireEvent.change(screen.getByPlaceholderText("Track 2"), { target: { value: " Kick " } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const expected = new Array(32).fill("");
    expected[1] = " Kick ";
    expect(onSave).toHaveBeenCalledWith(" Gig ", expected, false);
  });

  it("keeps the dialog and the typed values, showing the back end's message, when saving fails", async () => {
    let reject!: (e: unknown) => void;
    const onSave = vi.fn(() => new Promise<void>((_, r) => (reject = r)));
    const onClose = vi.fn();
    render(<TrackMappingEditor mode="create" onSave={onSave} onClose={onClose} />);
    fireEvent.change(screen.getByPlaceholderText("Track 1"), { target: { value: "Kick" } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    expect(screen.getByRole("button", { name: "Saving…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Cancel" })).toBeDisabled();
    await act(async () => reject("Mapping name is required."));
    expect(screen.getByRole("alert")).toHaveTextContent("Mapping name is required.");
    expect(screen.getByPlaceholderText("Track 1")).toHaveValue("Kick");
    expect(screen.getByRole("button", { name: "Create" })).toBeEnabled();
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("TrackMappingSelector", () => {
  const A = mapping("id-a", "Alpha", { "1": "Kick" });
  const B = mapping("id-b", "Banana", { "1": "Kick", "2": "Snare" }, true);

  function renderSelector(mappings: TrackMapping[], selectedId: string | null, disabled = false) {
    const onChange = vi.fn();
    const utils = render(
      <TrackMappingSelector mappings={mappings} selectedId={selectedId} disabled={disabled} onChange={onChange} />,
    );
    return { onChange, ...utils };
  }

  beforeEach(() => {
    vi.restoreAllMocks();
  });

  it("with no mappings offers only + New and Import on a disabled drop-down", () => {
    fakeShell();
    renderSelector([], null);
    const select = screen.getByRole("combobox");
    expect(select).toBeDisabled();
    expect(select).toHaveClass("track-mapping-select");
    expect(within(select).getByRole("option")).toHaveTextContent("No mappings — create one to begin");
    expect(screen.getByRole("button", { name: "+ New" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Edit" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Delete" })).toBeNull();
    expect(screen.getByRole("button", { name: "Import" })).toBeEnabled();
  });

  it("disables Delete with one mapping and everything while a job runs", () => {
    fakeShell();
    const { rerender, onChange } = renderSelector([A], "id-a");
    expect(screen.getByRole("button", { name: "Delete" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Edit" })).toBeEnabled();
    rerender(<TrackMappingSelector mappings={[A, B]} selectedId="id-a" disabled onChange={onChange} />);
    for (const name of ["+ New", "Import", "Edit", "Delete"])
      expect(screen.getByRole("button", { name })).toBeDisabled();
    expect(screen.getByRole("combobox")).toBeDisabled();
  });

  it("hides Edit and Delete while the selected id names no listed mapping", () => {
    fakeShell();
    renderSelector([A, B], "gone");
    expect(screen.queryByRole("button", { name: "Edit" })).toBeNull();
    expect(screen.getByRole("option", { name: "Banana (2 tracks, prefixed)" })).toBeInTheDocument();
  });

  it("selects through the back end, and shows its failure", async () => {
    const shell = fakeShell({ set_selected_mapping: () => null });
    const { onChange } = renderSelector([A, B], "id-a");
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "id-b" } });
    await waitFor(() => expect(onChange).toHaveBeenCalledWith([A, B], "id-b"));
    expect(shell.callsOf("set_selected_mapping")).toEqual([{ id: "id-b" }]);

    shell.handle("set_selected_mapping", () => {
      throw "Permission denied (os error 13)";
    });
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "id-a" } });
    expect(await screen.findByText("Permission denied (os error 13)")).toBeInTheDocument();
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("creates a mapping, lists it in locale order and selects it", async () => {
    const created = mapping("id-c", "apple", { "1": "Kick" });
    const shell = fakeShell({ create_track_mapping: () => created });
    const { onChange } = renderSelector([B], "id-b");
    fireEvent.click(screen.getByRole("button", { name: "+ New" }));
    const dialog = screen.getByRole("dialog", { name: "Create Track Mapping" });
    fireEvent.change(within(dialog).getByPlaceholderText("e.g. Live Session, Recording 2025"), {
      target: { value: "apple" },
    });
    fireEvent.change(within(dialog).getByPlaceholderText("Track 1"), { target: { value: "Kick" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Create" }));
    await waitFor(() => expect(onChange).toHaveBeenCalledWith([created, B], "id-c"));
    expect(shell.callsOf("create_track_mapping")[0]).toMatchObject({ name: "apple", channelPrefix: false });
    expect(shell.callsOf("set_selected_mapping")).toEqual([]);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("shows a failed create in the editor and keeps it open", async () => {
    fakeShell({
      create_track_mapping: () => {
        throw "A mapping named 'alpha' already exists. Please choose a different name.";
      },
    });
    const { onChange } = renderSelector([A], "id-a");
    fireEvent.click(screen.getByRole("button", { name: "+ New" }));
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "A mapping named 'alpha' already exists. Please choose a different name.",
    );
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(onChange).not.toHaveBeenCalled();
  });

  it("edits the selected mapping and re-sorts the list", async () => {
    const renamed = { ...A, name: "Zulu", tracks: { "1": "Kick", "4": "Tom" } };
    const shell = fakeShell({ update_track_mapping: () => renamed });
    const { onChange } = renderSelector([A, B], "id-a");
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.change(screen.getByDisplayValue("Alpha"), { target: { value: "Zulu" } });
    fireEvent.change(screen.getByPlaceholderText("Track 4"), { target: { value: "Tom" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(onChange).toHaveBeenCalledWith([B, renamed], "id-a"));
    const args = shell.callsOf("update_track_mapping")[0];
    expect(args).toMatchObject({ id: "id-a", name: "Zulu", channelPrefix: false });
    expect((args.trackList as string[]).slice(0, 4)).toEqual(["Kick", "", "", "Tom"]);
  });

  it("deletes after confirmation and selects the first remaining mapping", async () => {
    const C = mapping("id-c", "Cello", { "1": "Cello" });
    const shell = fakeShell({ ...CONFIRM_OK, delete_track_mapping: () => null, set_selected_mapping: () => null });
    const { onChange } = renderSelector([A, B, C], "id-a");
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(onChange).toHaveBeenCalledWith([B, C], "id-b"));
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:dialog|message", { message: 'Delete mapping "Alpha"? This cannot be undone.', buttons: "OkCancel" }],
      ["delete_track_mapping", { id: "id-a" }],
      ["set_selected_mapping", { id: "id-b" }],
    ]);
  });

  // Cancel answers false; a dialog closed another way answers null. Neither is a yes.
  it.each([false, null])("waits for the shell's asynchronous confirmation and stops on %j", async (answer) => {
    const shell = fakeShell({ "plugin:dialog|message": () => answer, delete_track_mapping: () => null });
    const { onChange } = renderSelector([A, B], "id-a");
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await act(async () => {});
    expect(shell.calls.map((c) => c.cmd)).toEqual(["plugin:dialog|message"]);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("drops a deleted mapping from the list even when storing the new selection fails", async () => {
    fakeShell({
      ...CONFIRM_OK,
      delete_track_mapping: () => null,
      set_selected_mapping: () => {
        throw "No space left on device (os error 28)";
      },
    });
    const { onChange } = renderSelector([A, B], "id-a");
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("No space left on device (os error 28)")).toBeInTheDocument();
    expect(onChange).toHaveBeenCalledWith([B], "id-b");
  });

  it("shows a failed delete and keeps the list", async () => {
    fakeShell({
      ...CONFIRM_OK,
      delete_track_mapping: () => {
        throw "Cannot delete the last remaining mapping. Create another mapping first.";
      },
    });
    const { onChange } = renderSelector([A, B], "id-b");
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(
      await screen.findByText("Cannot delete the last remaining mapping. Create another mapping first."),
    ).toBeInTheDocument();
    expect(onChange).not.toHaveBeenCalled();
  });
});
