"""End-to-end: the template saved, dropped on the import dialog and imported, in the real window."""
from __future__ import annotations

import os
import subprocess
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


def chooser_windows(display) -> list[str]:
    """The program's visible windows other than the main window: the open file chooser."""
    env = dict(os.environ, DISPLAY=display.name)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "stemcard"], env=env,
                           capture_output=True, text=True, timeout=20).stdout.split()
    others = []
    for wid in found:
        name = subprocess.run(["xdotool", "getwindowname", wid], env=env, capture_output=True, text=True,
                              timeout=20).stdout.strip()
        if name != "Stemcard":
            others.append(wid)
    return others


def choose_in_chooser(display, wid: str, path: Path):
    """Types a path into the file chooser's location field and accepts it."""
    env = dict(os.environ, DISPLAY=display.name)

    def xdo(*args):
        subprocess.run(["xdotool", *args], env=env, check=True, timeout=20)

    xdo("windowfocus", "--sync", wid)
    time.sleep(0.3)
    xdo("key", "--clearmodifiers", "ctrl+l")
    time.sleep(0.3)
    xdo("type", "--delay", "20", str(path))
    time.sleep(0.5)
    xdo("key", "Return")


def test_a_chooser_left_open_past_ten_seconds_still_answers(display, tmp_path):
    # A page call answered long after it was made (a user browsing for a file) must land, round
    # after round, and the program must live on.
    with App(display) as app:
        app.wait_ready()
        app.wait_for("return !!document.querySelector('header button[aria-label=\"Go to home\"]')")
        click(app, "//button[.//span[normalize-space(.)='Convert SD Card Files to Tracks']]")
        app.wait_for("return !!document.querySelector('select.track-mapping-select')")
        for n in (1, 2, 3):
            sheet = tmp_path / f"r{n}.csv"
            sheet.write_text(f"Round {n}\nKick\nSnare\n")
            click(app, button("Import"))
            app.wait_for("return !!document.querySelector('[role=dialog][aria-label=\"Import track mappings\"]')")
            click(app, "//*[@role='dialog']//button[.//span[starts-with(normalize-space(.), 'Drag a CSV')]]")
            deadline = time.time() + 20
            while not chooser_windows(display) and time.time() < deadline:
                time.sleep(0.2)
            wids = chooser_windows(display)
            assert len(wids) == 1, wids
            time.sleep(12)
            choose_in_chooser(display, wids[0], sheet)
            app.wait_for("return document.querySelectorAll('[data-testid=import-row]').length === 1;", timeout=20)
            click(app, "//*[@role='dialog']" + button("Import"))
            app.wait_for("return !document.querySelector('[role=dialog]')", timeout=20)
            stored = app.invoke("get_track_mappings")["value"]
            assert sorted(m["name"] for m in stored if m["name"].startswith("Round ")) == \
                [f"Round {i}" for i in range(1, n + 1)]
