"""End-to-end: theme persistence, home navigation, and the mapping editor, in the real program."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import App, button, click, find, program  # noqa: E402

pytestmark = pytest.mark.skipif(not program().exists(), reason="stemcard-automation is not built")


def type_into(app: App, xpath: str, text: str):
    element = find(app, xpath)
    app._s("POST", f"/element/{element}/clear")
    app._s("POST", f"/element/{element}/value", {"text": text})


def start(app: App):
    app.wait_ready()
    app.wait_for("return !!document.querySelector('header button[aria-label=\"Go to home\"]')")
    # Commands are answered in order on the main thread: once this answers, the page's own
    # start-up reads (settings first) have been answered too.
    assert app.invoke("get_settings")["ok"]


def settings_file(app: App) -> dict:
    files = list(app.config_dir.glob("*/settings.json"))
    return json.loads(files[0].read_text()) if files else {}


def answer_native_dialog(display, key: str, timeout: float = 20):
    """Waits for a second visible window titled like the main one (the shell's dialog) and presses a key in it."""
    deadline = time.monotonic() + timeout
    while True:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Stemcard$"], env=dict(os.environ, **display.env),
                               capture_output=True, text=True, timeout=20)
        if len(found.stdout.split()) >= 2:
            break
        assert time.monotonic() < deadline, "the confirmation dialog did not open"
        time.sleep(0.2)
    time.sleep(0.5)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], env=dict(os.environ, **display.env), check=True, timeout=20)


def wait_until(predicate, timeout: float = 10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError("condition not met")


def test_theme_switch_survives_a_restart(display, home):
    with App(display, home=home) as app:
        start(app)
        assert not app.execute("return document.documentElement.classList.contains('light')")
        click(app, button("Switch to light mode"))
        app.wait_for("return document.documentElement.classList.contains('light')")
        assert wait_until(lambda: settings_file(app).get("theme") == "light")
        # The light palette reaches the page.
        assert app.execute(
            "return getComputedStyle(document.body).backgroundColor") == "rgb(208, 208, 208)"

    with App(display, home=home) as app:
        start(app)
        app.wait_for("return document.documentElement.classList.contains('light')")
        click(app, button("Switch to dark mode"))
        app.wait_for("return !document.documentElement.classList.contains('light')")
        assert wait_until(lambda: settings_file(app).get("theme") == "dark")


def test_home_navigation(display, home):
    with App(display, home=home) as app:
        start(app)
        heading = "//h1[normalize-space(.)={}]"
        click(app, "//button[.//span[normalize-space(.)='Convert SD Card Files to Tracks']]")
        app.wait_for("return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue",
                     heading.format(json.dumps("Convert SD Card Files to Tracks")))
        click(app, button("Back to home"))
        app.wait_for("return document.querySelectorAll('main button img').length === 4")

        click(app, "//button[.//span[normalize-space(.)='Convert Tracks to SD Card Files']]")
        app.wait_for("return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue",
                     heading.format(json.dumps("Convert Tracks to SD Card Files")))
        click(app, button("Go to home"))
        app.wait_for("return document.querySelectorAll('main button img').length === 4")
        assert not app.execute("return !!document.querySelector('main h1')")


def test_create_edit_and_delete_a_mapping(display, home):
    with App(display, home=home) as app:
        start(app)
        click(app, "//button[.//span[normalize-space(.)='Convert SD Card Files to Tracks']]")
        app.wait_for("return !!document.querySelector('select.track-mapping-select')")
        assert app.execute("return document.querySelector('select.track-mapping-select').disabled")

        # Create, with the prefix flag on.
        click(app, button("+ New"))
        app.wait_for("return !!document.querySelector('[role=dialog][aria-label=\"Create Track Mapping\"]')")
        type_into(app, "//input[@placeholder='e.g. Live Session, Recording 2025']", "Club Night")
        type_into(app, "//input[@placeholder='Track 3']", "Kick")
        type_into(app, "//input[@placeholder='Track 7']", "Snare")
        click(app, "//input[@type='checkbox']")
        prefixes = app.execute(
            "return Array.from(document.querySelectorAll('[role=dialog] span[aria-hidden=true]'))"
            ".map(s => s.textContent).filter(t => /^\\d+-$/.test(t));")
        assert prefixes == ["01-", "02-"]
        click(app, button("Create"))
        app.wait_for("return !document.querySelector('[role=dialog]')")
        option = app.wait_for(
            "const s = document.querySelector('select.track-mapping-select');"
            "return !s.disabled && s.selectedOptions[0] && s.selectedOptions[0].textContent;")
        assert option == "Club Night (2 tracks, prefixed)"

        stored = app.invoke("get_track_mappings")["value"]
        assert [(m["name"], m["tracks"], m["channel_prefix"]) for m in stored] == [
            ("Club Night", {"3": "Kick", "7": "Snare"}, True)]
        first_id = stored[0]["id"]
        assert app.invoke("get_selected_mapping_id")["value"] == first_id

        # A validation failure stays in the editor with the back end's message.
        click(app, button("+ New"))
        type_into(app, "//input[@placeholder='e.g. Live Session, Recording 2025']", "club night")
        type_into(app, "//input[@placeholder='Track 1']", "Vox")
        click(app, button("Create"))
        app.wait_for("return !!document.querySelector('[role=alert]')")
        assert app.find_text("A mapping named 'club night' already exists. Please choose a different name.")
        type_into(app, "//input[@placeholder='e.g. Live Session, Recording 2025']", "Acoustic Set")
        click(app, button("Create"))
        app.wait_for("return !document.querySelector('[role=dialog]')")
        app.wait_for("return document.querySelector('select.track-mapping-select').options.length === 2")

        # Edit the new one: rename and add a track.
        click(app, button("Edit"))
        app.wait_for("return !!document.querySelector('[role=dialog][aria-label=\"Edit Track Mapping\"]')")
        type_into(app, "//input[@placeholder='e.g. Live Session, Recording 2025']", "Acoustic Duo")
        type_into(app, "//input[@placeholder='Track 2']", "Guitar")
        click(app, button("Save Changes"))
        app.wait_for("return !document.querySelector('[role=dialog]')")
        labels = app.wait_for(
            "const o = Array.from(document.querySelector('select.track-mapping-select').options)"
            ".map(o => o.textContent); return o.includes('Acoustic Duo (2 tracks)') && o;")
        assert labels == ["Acoustic Duo (2 tracks)", "Club Night (2 tracks, prefixed)"]

        # Delete the selected one, answering the shell's native confirmation with OK.
        click(app, button("Delete"))
        answer_native_dialog(display, "alt+o")
        app.wait_for("return document.querySelector('select.track-mapping-select').options.length === 1")
        stored = app.invoke("get_track_mappings")["value"]
        assert [m["name"] for m in stored] == ["Club Night"]
        assert app.invoke("get_selected_mapping_id")["value"] == first_id
        assert wait_until(lambda: settings_file(app).get("selected_mapping_id") == first_id)
        # The last mapping cannot be deleted.
        assert app.execute(
            "return Array.from(document.querySelectorAll('button')).find(b => b.textContent === 'Delete').disabled")


def viewport_origin(app: App) -> tuple[int, int]:
    """Where the page's top-left corner is on the screen: found by a marker square painted there."""
    app.execute("const m = document.createElement('div'); m.id = 'e2e-origin';"
                "m.style.cssText = 'position:fixed;left:0;top:0;width:4px;height:4px;background:#ff00ff;z-index:99999';"
                "document.body.appendChild(m);")
    with tempfile.TemporaryDirectory() as tmp:
        def find_marker():
            shot = app.display.screenshot(Path(tmp) / "screen.png")
            geometry = subprocess.run(["convert", str(shot), "-fill", "black", "+opaque", "#ff00ff", "-format", "%@",
                                       "info:"], capture_output=True, check=True, text=True).stdout
            return geometry.startswith("4x4+") and geometry
        geometry = wait_until(find_marker)
    app.execute("document.getElementById('e2e-origin').remove();")
    x, y = geometry.split("+")[1:3]
    return int(x), int(y)


def element_pixels(app: App, origin: tuple[int, int], css: str) -> list[list[tuple]]:
    """The element as the window shows it on the screen: rows of RGB pixels."""
    r = app.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                    "return [Math.ceil(r.left), Math.ceil(r.top), Math.floor(r.width), Math.floor(r.height)];", css)
    with tempfile.TemporaryDirectory() as tmp:
        shot = app.display.screenshot(Path(tmp) / "screen.png")
        out = subprocess.run(["convert", str(shot), "-crop", f"{r[2]}x{r[3]}+{origin[0] + r[0]}+{origin[1] + r[1]}",
                              "+repage", "-depth", "8", "txt:-"], capture_output=True, check=True, text=True).stdout
    rows: dict[int, dict[int, tuple]] = {}
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        pos, rest = line.split(":", 1)
        x, y = (int(v) for v in pos.split(","))
        hexcol = rest.split("#")[1][:6]
        rows.setdefault(y, {})[x] = tuple(int(hexcol[i:i + 2], 16) for i in (0, 2, 4))
    return [[row[x] for x in sorted(row)] for _, row in sorted(rows.items())]


def test_drawn_details_in_the_real_window(display, home):
    with App(display, home=home) as app:
        start(app)
        origin = viewport_origin(app)
        # The banner's drawing ends in plain panel where the home view crops it: no part of
        # it is cut at the bottom edge.
        banner = element_pixels(app, origin, "main img[alt='Behringer X-LIVE card']")
        for row in banner[-8:]:
            middle = row[len(row) // 20:-(len(row) // 20)]
            spread = max(max(p[c] for p in middle) - min(p[c] for p in middle) for c in range(3))
            assert spread <= 10, spread

        click(app, "//button[.//span[normalize-space(.)='Convert Tracks to SD Card Files']]")
        app.wait_for("return !!document.getElementById('sample-rate')")
        heights = app.execute("return ['session-label', 'channel-layout', 'sample-rate']"
                              ".map(id => document.getElementById(id).getBoundingClientRect().height);")
        assert heights[0] == heights[1] == heights[2], heights

        # An unticked check box is drawn dark in the dark palette, light in the light one.
        for theme, dark in (("dark", True), ("light", False)):
            if theme == "light":
                click(app, button("Switch to light mode"))
                app.wait_for("return document.documentElement.classList.contains('light')")
            click(app, button("+ New"))
            app.wait_for("return !!document.querySelector('[role=dialog] input[type=checkbox]')")
            # The window paints a moment after the page changes: look again until the box is
            # drawn, so a frame from before the dialog or the theme switch is not judged.
            seen = []

            def box_drawn() -> bool:
                box = element_pixels(app, origin, "[role=dialog] input[type=checkbox]")
                seen.append(box[len(box) // 2][len(box[0]) // 2])
                return (max(seen[-1]) < 0x40) if dark else (min(seen[-1]) > 0xe0)

            try:
                wait_until(box_drawn)
            except TimeoutError:
                raise AssertionError((theme, seen[-1])) from None
            click(app, button("Cancel"))
            app.wait_for("return !document.querySelector('[role=dialog]')")
