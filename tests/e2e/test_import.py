"""End-to-end: the template saved, dropped on the import dialog and imported, in the real window."""
from __future__ import annotations

import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import App, button, click, dragged_onto, program  # noqa: E402

pytestmark = pytest.mark.skipif(not program().exists(), reason="stemcard-automation is not built")


def drop(display, app: App, path: Path):
    with dragged_onto(display, app, path):
        time.sleep(0.5)


def test_template_dropped_on_the_dialog_becomes_three_mappings(display, home, tmp_path):
    template = tmp_path / "my mappings.csv"
    with App(display, home=home) as app:
        app.wait_ready()
        app.wait_for("return !!document.querySelector('header button[aria-label=\"Go to home\"]')")
        assert app.invoke("save_template_file", {"path": str(template)}) == {"ok": True, "value": None}

        click(app, "//button[.//span[normalize-space(.)='Convert SD Card Files to Tracks']]")
        app.wait_for("return !!document.querySelector('select.track-mapping-select')")
        click(app, button("Import"))
        app.wait_for("return !!document.querySelector('[role=dialog][aria-label=\"Import track mappings\"]')")

        drop(display, app, template)
        app.wait_for("return document.querySelectorAll('[data-testid=import-row]').length === 3;", timeout=20)
        # The drop belongs to the dialog, not to a folder field under it.
        settings = app.invoke("get_settings")["value"]
        assert (settings["input_directory"], settings["output_directory"]) == (None, None)
        rows = app.execute("return Array.from(document.querySelectorAll('[data-testid=import-row]'))"
                           ".map(r => r.textContent);")
        assert all("Will import" in r for r in rows), rows
        assert [r.split("Ok")[1].split(" named")[0] for r in rows] == ["10", "31", "8"]
        assert app.execute("return document.querySelector('[data-testid=import-counts]').textContent;") == \
            "3 to import, 0 to skip"

        click(app, "//*[@role='dialog']" + button("Import"))
        app.wait_for("return !document.querySelector('[role=dialog]')", timeout=20)
        options = app.wait_for(
            "const s = document.querySelector('select.track-mapping-select');"
            "const o = Array.from(s.options).filter(o => o.value).map(o => o.textContent);"
            "return !s.disabled && o.length === 3 && o;")
        assert sorted(options) == sorted(["Small Band (10 tracks)", "Full Band (31 tracks)", "Acoustic Trio (8 tracks)"])
        stored = app.invoke("get_track_mappings")["value"]
        assert sorted(m["name"] for m in stored) == ["Acoustic Trio", "Full Band", "Small Band"]
