"""End-to-end: the template saved, dropped on the import dialog and imported, in the real window."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import App, program  # noqa: E402

pytestmark = pytest.mark.skipif(not program().exists(), reason="stemcard-automation is not built")


@pytest.fixture
def home():
    h = Path(tempfile.mkdtemp(prefix="stemcard-e2e-import-"))
    yield h
    shutil.rmtree(h, ignore_errors=True)


def find(app: App, xpath: str) -> str:
    el = app._s("POST", "/element", {"using": "xpath", "value": xpath})
    return next(iter(el.values()))


def click(app: App, xpath: str):
    app._s("POST", f"/element/{find(app, xpath)}/click")


def button(label: str) -> str:
    return f"//button[@aria-label={json.dumps(label)} or normalize-space(.)={json.dumps(label)}]"


def drop(display, app: App, path: Path):
    """Drags `path` from a small source window onto the middle of the program's window."""
    env = dict(os.environ, DISPLAY=display.name, NO_AT_BRIDGE="1")
    source = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).with_name("drag_source.py")), str(path)],
                              env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert source.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        rect = app.window_rect()
        tx, ty = rect["x"] + rect["width"] // 2, rect["y"] + rect["height"] // 2

        def xdo(*args):
            subprocess.run(["xdotool", *args], env=env, check=True, timeout=20)

        xdo("mousemove", "40", "40")
        xdo("mousedown", "1")
        for i in range(1, 11):
            xdo("mousemove", str(40 + (tx - 40) * i // 10), str(40 + (ty - 40) * i // 10))
            time.sleep(0.05)
        xdo("mousemove", str(tx + 5), str(ty + 5))
        time.sleep(0.3)
        xdo("mouseup", "1")
    finally:
        time.sleep(0.5)
        source.terminate()
        source.wait(10)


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
