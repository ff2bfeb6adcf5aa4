import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import * as ipc from "../lib/ipc";
import { deferred, fakeShell } from "../test/fakeShell";
import { mapping } from "../test/fixtures";
import { ImportMappingsDialog, type ImportPreview, type ImportPreviewRow } from "./ImportMappingsDialog";
import { TrackMappingSelector } from "./TrackMappingSelector";

vi.mock("../lib/ipc", () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  onDragDrop: vi.fn(),
  openDialog: vi.fn(),
  saveDialog: vi.fn(),
}));

let drag: ((ev: ipc.DragDropEvent) => void) | null = null;
let unlisten = vi.fn();

beforeEach(() => {
  vi.clearAllMocks();
  drag = null;
  unlisten = vi.fn();
  vi.mocked(ipc.onDragDrop).mockImplementation(async (h) => {
    drag = h;
    return unlisten;
  });
});

function row(i: number, name: string, count: number, status: ImportPreviewRow["status"]): ImportPreviewRow {
  return { source_column_index: i, mapping_name: name, named_track_count: count, status, default_action: "skip" };
}

const MIXED: ImportPreview = {
  session_id: "s-1",
  rows: [
    row(0, "Drums", 2, { kind: "ok" }),
    row(1, "Live", 1, { kind: "conflict", existing_id: "id-live" }),
    row(2, "", 1, { kind: "invalid", reason: "Mapping name is required." }),
    row(3, "Show", 3, { kind: "conflict", existing_id: "id-show" }),
  ],
  warnings: ["Only the first sheet was imported. Other sheets were ignored.", "Rows beyond row 33 were ignored."],
};

const pos = { x: 1, y: 1 };

async function renderDialog() {
  const onImported = vi.fn();
  const onClose = vi.fn();
  const utils = render(<ImportMappingsDialog onImported={onImported} onClose={onClose} />);
  await waitFor(() => expect(drag).not.toBeNull());
  return { onImported, onClose, ...utils };
}

async function dropFiles(...paths: string[]) {
  await act(async () => drag!({ type: "drop", paths, position: pos }));
}

const counts = () => screen.getByTestId("import-counts").textContent;
const rows = () => screen.getAllByTestId("import-row");

describe("ImportMappingsDialog", () => {
  it("previews the first dropped file and imports the chosen rows", async () => {
    const shell = fakeShell({
      preview_import_file: () => MIXED,
      apply_import: () => ({ created_count: 1, overwritten_count: 2, skipped_count: 1, warnings: [] }),
    });
    const { onImported, onClose } = await renderDialog();
    expect(screen.getByRole("dialog", { name: "Import track mappings" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Drag a CSV, XLS, or XLSX file here/ })).toHaveFocus();

    await dropFiles("/data/Mappings.XLSX", "/data/other.csv");
    expect(shell.callsOf("preview_import_file")).toEqual([{ path: "/data/Mappings.XLSX" }]);
    expect(screen.getAllByRole("listitem").slice(0, 2).map((li) => li.textContent)).toEqual(MIXED.warnings);
    expect(screen.getByText("4 mappings found")).toBeInTheDocument();
    expect(rows().map((r) => r.textContent)).toEqual([
      "DrumsOk2 named tracksWill import",
      "LiveConflict1 named trackSkipOverwrite",
      "(unnamed)Invalid1 named track · Mapping name is required.Skip (invalid)",
      "ShowConflict3 named tracksSkipOverwrite",
    ]);
    expect(within(rows()[1]).getByRole("button", { name: "Skip" })).toHaveAttribute("aria-pressed", "true");
    expect(counts()).toBe("1 to import, 3 to skip, 2 conflicts unresolved");

    fireEvent.click(within(rows()[1]).getByRole("button", { name: "Overwrite" }));
    expect(counts()).toBe("2 to import, 2 to skip, 1 conflict unresolved");
    fireEvent.click(screen.getByRole("button", { name: "Overwrite all" }));
    expect(counts()).toBe("3 to import, 1 to skip");
    fireEvent.click(within(rows()[3]).getByRole("button", { name: "Skip" }));
    expect(within(rows()[3]).getByRole("button", { name: "Skip" })).toHaveAttribute("aria-pressed", "true");

    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(shell.callsOf("apply_import")).toEqual([
      {
        sessionId: "s-1",
        actions: [
          { source_column_index: 0, action: "overwrite" },
          { source_column_index: 1, action: "overwrite" },
          { source_column_index: 3, action: "skip" },
        ],
      },
    ]);
    expect(onImported).toHaveBeenCalledWith({ created_count: 1, overwritten_count: 2, skipped_count: 1, warnings: [] });
    expect(onImported.mock.invocationCallOrder[0]).toBeLessThan(onClose.mock.invocationCallOrder[0]);
  });

  it("refuses other file types, ignores empty drops and drops during a preview", async () => {
    const shell = fakeShell({ preview_import_file: () => MIXED });
    await renderDialog();
    await dropFiles();
    await dropFiles("/data/list.TXT");
    expect(screen.getByRole("alert")).toHaveTextContent("Unsupported file type. Please drop a CSV, XLS, or XLSX file.");
    expect(shell.callsOf("preview_import_file")).toEqual([]);
    await dropFiles("/data/a.csv");
    expect(screen.queryByRole("alert")).toBeNull();
    await dropFiles("/data/b.csv");
    expect(shell.callsOf("preview_import_file")).toEqual([{ path: "/data/a.csv" }]);
  });

  it("marks the drop zone while a file is dragged over the window", async () => {
    fakeShell();
    await renderDialog();
    const zone = screen.getByRole("button", { name: /Drag a CSV/ });
    await act(async () => drag!({ type: "enter", paths: ["/a.csv"], position: pos }));
    expect(zone).toHaveAttribute("data-drag-over", "true");
    await act(async () => drag!({ type: "leave" }));
    expect(zone).toHaveAttribute("data-drag-over", "false");
    await act(async () => drag!({ type: "over", position: pos }));
    await dropFiles();
    expect(zone).toHaveAttribute("data-drag-over", "false");
  });

  it("shows a failed preview in the drop view and reads while waiting", async () => {
    const answer = deferred<ImportPreview>();
    fakeShell({ preview_import_file: () => answer.promise });
    await renderDialog();
    await dropFiles("/data/a.csv");
    expect(screen.getByText("Reading file…")).toBeInTheDocument();
    await act(async () => answer.reject("Could not import file '/data/a.csv': No mappings found in this file."));
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Could not import file '/data/a.csv': No mappings found in this file.",
    );
    expect(screen.getByRole("button", { name: /Drag a CSV/ })).toBeInTheDocument();
  });

  it("keeps rows and choices after a failed import", async () => {
    const answer = deferred<unknown>();
    fakeShell({ preview_import_file: () => MIXED, apply_import: () => answer.promise });
    const { onImported, onClose } = await renderDialog();
    await dropFiles("/data/a.csv");
    fireEvent.click(within(rows()[1]).getByRole("button", { name: "Overwrite" }));
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    // Every control waits for the answer.
    for (const name of ["Importing…", "Cancel", "Overwrite all"])
      expect(screen.getByRole("button", { name })).toBeDisabled();
    expect(within(rows()[3]).getByRole("button", { name: "Skip" })).toBeDisabled();
    await act(async () => answer.reject("Import session expired. Please re-open the file in the import dialog."));
    expect(screen.getByRole("alert")).toHaveTextContent("Import session expired.");
    expect(within(rows()[1]).getByRole("button", { name: "Overwrite" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("button", { name: "Import" })).toBeEnabled();
    expect(onImported).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    ["every row a conflict or invalid", [row(0, "A", 1, { kind: "conflict", existing_id: "x" }), row(1, "", 1, { kind: "invalid", reason: "r" })]],
    ["only invalid rows", [row(0, "A", 0, { kind: "invalid", reason: "At least one track must be named." })]],
  ])("cannot import with %s", async (_, list) => {
    fakeShell({ preview_import_file: () => ({ session_id: "s", rows: list, warnings: [] }) });
    await renderDialog();
    await dropFiles("/a.csv");
    expect(screen.getByRole("button", { name: "Import" })).toBeDisabled();
  });

  it("uses singular texts and offers no Overwrite all without conflicts", async () => {
    fakeShell({ preview_import_file: () => ({ session_id: "s", rows: [row(0, "Solo", 1, { kind: "ok" })], warnings: [] }) });
    await renderDialog();
    await dropFiles("/a.xls");
    expect(screen.getByText("1 mapping found")).toBeInTheDocument();
    expect(screen.getByText("1 named track")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Overwrite all" })).toBeNull();
    expect(screen.queryByRole("list")).not.toBeNull();
    expect(counts()).toBe("1 to import, 0 to skip");
  });

  it("chooses a file through the open dialog", async () => {
    const shell = fakeShell({ preview_import_file: () => MIXED });
    await renderDialog();
    const zone = screen.getByRole("button", { name: /Drag a CSV/ });
    vi.mocked(ipc.openDialog).mockResolvedValueOnce(null).mockResolvedValueOnce([]).mockRejectedValueOnce("dialog broke");
    for (let i = 0; i < 3; i++) await act(async () => fireEvent.click(zone));
    expect(screen.getByRole("alert")).toHaveTextContent("dialog broke");
    expect(shell.callsOf("preview_import_file")).toEqual([]);
    vi.mocked(ipc.openDialog).mockResolvedValueOnce(["/x/first.csv", "/x/second.csv"]);
    await act(async () => fireEvent.click(zone));
    expect(ipc.openDialog).toHaveBeenCalledWith({
      multiple: false,
      filters: [{ name: "Track mappings", extensions: ["csv", "xls", "xlsx"] }],
    });
    expect(shell.callsOf("preview_import_file")).toEqual([{ path: "/x/first.csv" }]);
  });

  it("saves the template where the user chooses", async () => {
    const shell = fakeShell({ save_template_file: () => null });
    await renderDialog();
    const button = screen.getByRole("button", { name: "Download template" });
    vi.mocked(ipc.saveDialog).mockResolvedValueOnce(null);
    await act(async () => fireEvent.click(button));
    expect(shell.callsOf("save_template_file")).toEqual([]);
    expect(screen.queryByText(/Template saved/)).toBeNull();

    vi.mocked(ipc.saveDialog).mockResolvedValueOnce("/home/u/t.csv");
    await act(async () => fireEvent.click(button));
    expect(ipc.saveDialog).toHaveBeenCalledWith({
      defaultPath: "stemcard-mapping-template.csv",
      filters: [{ name: "CSV", extensions: ["csv"] }],
    });
    expect(shell.callsOf("save_template_file")).toEqual([{ path: "/home/u/t.csv" }]);
    expect(screen.getByText("Template saved to /home/u/t.csv")).toHaveAttribute("title", "Template saved to /home/u/t.csv");

    shell.handle("save_template_file", () => {
      throw "Could not save template to '/ro/t.csv': Failed to create template file at '/ro/t.csv'";
    });
    vi.mocked(ipc.saveDialog).mockResolvedValueOnce("/ro/t.csv");
    await act(async () => fireEvent.click(button));
    expect(screen.queryByText(/Template saved/)).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not save template to '/ro/t.csv'");
  });

  it("ends the drop subscription when it closes, also before it completed", async () => {
    fakeShell();
    const first = await renderDialog();
    first.unmount();
    expect(unlisten).toHaveBeenCalledTimes(1);

    const late = deferred<() => void>();
    const lateUnlisten = vi.fn();
    vi.mocked(ipc.onDragDrop).mockImplementationOnce(() => late.promise);
    const second = render(<ImportMappingsDialog onImported={vi.fn()} onClose={vi.fn()} />);
    second.unmount();
    await act(async () => late.resolve(lateUnlisten));
    expect(lateUnlisten).toHaveBeenCalledTimes(1);
  });

  it("shows file texts as text", async () => {
    fakeShell({
      preview_import_file: () => ({
        session_id: "s",
        rows: [row(0, "<b>bold</b>", 1, { kind: "invalid", reason: "<img src=x>" })],
        warnings: ["<i>w</i>"],
      }),
    });
    const { container } = await renderDialog();
    await dropFiles("/a.csv");
    expect(screen.getByText("<b>bold</b>")).toBeInTheDocument();
    expect(container.ownerDocument.querySelector("b, img, i")).toBeNull();
  });
});

describe("TrackMappingSelector import", () => {
  it("reloads the list and the stored selection after an import", async () => {
    const A = mapping("id-a", "Alpha", { "1": "Kick" });
    const B = mapping("id-b", "Banana", { "1": "Kick" });
    const shell = fakeShell({
      preview_import_file: () => ({ session_id: "s", rows: [row(0, "Banana", 1, { kind: "ok" })], warnings: [] }),
      apply_import: () => ({ created_count: 1, overwritten_count: 0, skipped_count: 0, warnings: [] }),
      get_track_mappings: () => [B, A],
      get_selected_mapping_id: () => null,
    });
    const onChange = vi.fn();
    render(<TrackMappingSelector mappings={[A]} selectedId="id-a" onChange={onChange} />);
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(drag).not.toBeNull());
    await dropFiles("/a.csv");
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Import" }));
    await waitFor(() => expect(onChange).toHaveBeenCalledWith([B, A], null));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(shell.log.slice(-2).sort()).toEqual(["invoke:get_selected_mapping_id", "invoke:get_track_mappings"]);
  });

  it("shows a failed reload in the selector", async () => {
    fakeShell({
      preview_import_file: () => ({ session_id: "s", rows: [row(0, "Banana", 1, { kind: "ok" })], warnings: [] }),
      apply_import: () => ({ created_count: 1, overwritten_count: 0, skipped_count: 0, warnings: [] }),
      get_track_mappings: () => {
        throw "store gone";
      },
      get_selected_mapping_id: () => null,
    });
    const onChange = vi.fn();
    render(<TrackMappingSelector mappings={[]} selectedId={null} onChange={onChange} />);
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(drag).not.toBeNull());
    await dropFiles("/a.csv");
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Import" }));
    expect(await screen.findByText("store gone")).toBeInTheDocument();
    expect(onChange).not.toHaveBeenCalled();
  });
});
