"""The program starts, renders its page, answers commands and shows its menu bar."""
import os
import subprocess
import time

import pytest

from harness import App, choose_menu_item, dragged_onto, program, raise_window


@pytest.fixture(scope="module")
def app(display):
    with App(display) as a:
        a.wait_ready()
        yield a


def test_main_page_renders_dark(app, display):
    assert app.title() == "Stemcard"
    # The page's own background, before and after the app draws.
    bg = app.execute("return getComputedStyle(document.body).backgroundColor;")
    assert bg in ("rgb(13, 13, 13)", "rgba(13, 13, 13, 1)")
    app.wait_for("return document.getElementById('root') !== null;")
    # On screen: the page's bottom-left corner is the dark page colour, not the default white.
    rect = app.window_rect()
    r, g, b = display.pixel(rect["x"] + 4, rect["y"] + rect["height"] - 4)
    assert max(r, g, b) < 0x30 and min(r, g, b) >= 0x05, (r, g, b)


def test_command_round_trip(app):
    r = app.invoke("get_settings")
    assert r["ok"] is True, r
    assert isinstance(r["value"], dict)
    # The command layer's failure text reaches the page unchanged.
    r = app.invoke("open_folder", {})
    assert r == {"ok": False,
                 "error": "invalid args `path` for command `open_folder`: command open_folder missing required key path"}
    r = app.invoke("no_such_command")
    assert r == {"ok": False, "error": "Command no_such_command not found"}


def test_builtin_commands_are_checked(app):
    r = app.invoke("plugin:window|close")
    assert r == {"ok": False, "error": "Command plugin:window|close not allowed by ACL"}
    r = app.invoke("plugin:window|title")
    assert r == {"ok": True, "value": "Stemcard"}
    r = app.invoke("plugin:shell|open", {"path": "file:///etc/passwd"})
    assert r["ok"] is False


def test_calls_answered_long_after_they_were_made(display):
    # Every answer is held 12 s (the test build's stand-in for a dialog left open): a main-thread
    # command, a task answered from a worker thread, a built-in and a failure all settle, twice,
    # and the program lives on.
    with App(display, extra_env={"STEMCARD_TEST_REPLY_DELAY_MS": "12000"}) as late:
        late.wait_ready()
        for _ in range(2):
            started = time.time()
            r = late.execute_async(
                "const done = arguments[arguments.length - 1]; const s = window.__STEMCARD__;"
                "const settle = p => p.then(v => ({ok: true, value: v}), e => ({ok: false, error: e}));"
                "Promise.all([settle(s.invoke('get_settings')), settle(s.invoke('check_for_updates')),"
                "  settle(s.invoke('plugin:window|title')), settle(s.invoke('no_such_command'))]).then(done);",
                timeout=60)
            assert time.time() - started >= 11
            assert r[0]["ok"] is True and r[0]["value"]["theme"] == "dark", r
            assert r[1]["ok"] is False, r  # nothing listens where the test build sends the update check
            assert r[2] == {"ok": True, "value": "Stemcard"}
            assert r[3] == {"ok": False, "error": "Command no_such_command not found"}
        assert late.title() == "Stemcard"


def test_channel_needs_the_key(app):
    # A script that posts to the message handler without the channel key is refused and runs
    # no command: the settings it would save stay as they were.
    settings = app.invoke("get_settings")["value"]
    assert settings["theme"] == "dark"
    r = app.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.stemcard.postMessage(JSON.stringify("
        "{id: 'forged-1', cmd: 'save_settings', args: {settings: arguments[0]}}))"
        ".then(t => done(JSON.parse(t)), e => done(String(e)));", dict(settings, theme="light"))
    assert r["ok"] is False
    assert "refused" in r["error"]
    assert app.invoke("get_settings")["value"]["theme"] == "dark"


def test_menu_bar_is_there(app, display):
    # The webview sits below the native menu bar inside the 820 x 810 window.
    rect = app.window_rect()
    inner = app.execute("return window.innerHeight;")
    assert rect["height"] - inner >= 15, (rect, inner)
    # "Help > About Stemcard" reaches the page as the event show-about.
    assert app.listen("show-about") is True
    choose_menu_item(display, "Left", "Down", "Return")
    app.wait_for("return ((window.__e2eEvents || {})['show-about'] || []).length > 0;", timeout=10)
    assert app.events("show-about") == [None]
    # "Help > Check for Updates…" sends show-update-dialog, once.
    assert app.listen("show-update-dialog") is True
    choose_menu_item(display, "Left", "Down", "Down", "Return")
    app.wait_for("return ((window.__e2eEvents || {})['show-update-dialog'] || []).length > 0;", timeout=10)
    time.sleep(0.3)
    assert app.events("show-update-dialog") == [None]
    assert app.events("show-about") == [None]


def test_second_start_is_a_second_process(display, app):
    with App(display) as second:
        second.wait_ready()
        assert second.invoke("get_settings")["ok"] is True
        pids = subprocess.run(["pgrep", "-f", "-x", f"{program()} --automation"], capture_output=True, text=True)
        assert len(pids.stdout.split()) >= 2
        # Both windows keep answering on their own.
        assert app.invoke("get_settings")["ok"] is True


def test_links_go_to_the_desktop_and_the_page_stays(display, tmp_path):
    # A stub xdg-open records what the desktop would have been asked to open.
    calls = tmp_path / "xdg-open.log"
    stub = tmp_path / "bin" / "xdg-open"
    stub.parent.mkdir()
    stub.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> {calls}\n")
    stub.chmod(0o755)
    with App(display, extra_env={"PATH": f"{stub.parent}:{os.environ.get('PATH', '/usr/bin:/bin')}"}) as app:
        app.wait_ready()
        # Page-made windows are refused.
        assert app.execute("return window.open('https://example.com/popup') === null;") is True
        # A page script cannot take the webview off our pages.
        app.execute("location.href = 'https://example.com/away';")
        time.sleep(1)
        assert app.execute("return location.protocol;") == "stemcard:"
        # A clicked web link with target _blank opens with the desktop's handler.
        app.execute("const a = document.createElement('a'); a.id = 'ext'; a.href = 'https://example.com/page';"
                    "a.target = '_blank'; a.textContent = 'external'; a.style.cssText = 'position:fixed;top:0;left:0;z-index:99999';"
                    "document.body.appendChild(a);")
        app.click_css("#ext")
        # open_folder starts xdg-open with the path as its one argument.
        assert app.invoke("open_folder", {"path": "/some folder/with space"}) == {"ok": True, "value": None}
        deadline = time.time() + 10
        while time.time() < deadline:
            lines = calls.read_text().splitlines() if calls.exists() else []
            if "https://example.com/page" in lines and "/some folder/with space" in lines:
                break
            time.sleep(0.1)
        assert "https://example.com/page" in lines
        assert "/some folder/with space" in lines
        assert not any("example.com/away" in l or "popup" in l for l in lines)
        assert app.execute("return location.protocol;") == "stemcard:"


def test_fatal_start_up_step_ends_the_process(display, tmp_path):
    # A file where the configuration directory should be: step 2 fails and the process aborts.
    blocked = tmp_path / "config"
    blocked.mkdir()
    (blocked / "app.stemcard.desktop").write_text("in the way")
    env = dict(os.environ, **display.env, HOME=str(tmp_path), XDG_CONFIG_HOME=str(blocked), NO_AT_BRIDGE="1")
    r = subprocess.run([str(program("stemcard"))], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    assert ("Failed to setup app: error encountered during setup hook: "
            "Failed to create app config directory: File exists (os error 17)") in r.stderr


def test_dropped_files_reach_the_page_with_their_paths(display, app, tmp_path):
    a = tmp_path / "take one.wav"
    a.write_bytes(b"RIFF")
    folder = tmp_path / "card"
    folder.mkdir()
    for name in ("stemcard://drag-enter", "stemcard://drag-over", "stemcard://drag-drop", "stemcard://drag-leave"):
        assert app.listen(name) is True
    with dragged_onto(display, app, a, folder):
        app.wait_for("return ((window.__e2eEvents || {})['stemcard://drag-drop'] || []).length > 0;", timeout=15)
    enter = app.events("stemcard://drag-enter")
    drop = app.events("stemcard://drag-drop")
    assert enter and enter[0]["paths"] == [str(a), str(folder)]
    assert drop[-1]["paths"] == [str(a), str(folder)]
    assert set(drop[-1]["position"]) == {"x", "y"}
    assert app.events("stemcard://drag-leave") == []  # a drop is not also a leave


def test_edit_items_act_on_the_page(display, app):
    app.execute("const i = document.createElement('input'); i.id = 'e2e-edit'; i.value = 'hello';"
                "i.style.cssText = 'position:fixed;top:0;left:0;z-index:99999'; document.body.appendChild(i); i.focus();")
    raise_window(display)
    env = dict(os.environ, DISPLAY=display.name)
    # Select All, Copy, then Paste at the end: the accelerators of the Edit menu drive the webview.
    for keys in (["ctrl+a"], ["ctrl+c"], ["End"], ["ctrl+v"]):
        subprocess.run(["xdotool", "key", *keys], env=env, check=True, timeout=20)
        time.sleep(0.2)
    app.wait_for("return document.getElementById('e2e-edit').value === 'hellohello';", timeout=10)
    app.execute("document.getElementById('e2e-edit').remove();")


def _start_call(app, command, args):
    app.execute("window.__e2eCall = undefined; window.__STEMCARD__.invoke(arguments[0], arguments[1]).then("
                "v => window.__e2eCall = {ok: true, value: v === undefined ? null : v},"
                "e => window.__e2eCall = {ok: false, error: e});", command, args)


def _keys(display, *keys):
    env = dict(os.environ, DISPLAY=display.name)
    for k in keys:
        subprocess.run(["xdotool", "key", "--clearmodifiers", k], env=env, check=True, timeout=20)
        time.sleep(0.2)


def test_dialogs_answer_the_page(display, app, tmp_path):
    env = dict(os.environ, DISPLAY=display.name)

    def wait_dialog(title):
        subprocess.run(["xdotool", "search", "--sync", "--name", title], env=env, check=True, timeout=20,
                       capture_output=True)
        time.sleep(0.5)

    # A message dialog resolves with null once dismissed.
    _start_call(app, "plugin:dialog|message", {"message": "Hello", "title": "E2E message"})
    wait_dialog("^E2E message$")
    _keys(display, "Return")
    assert app.wait_for("return window.__e2eCall;") == {"ok": True, "value": None}

    # The confirmation answers false for Cancel.
    _start_call(app, "plugin:dialog|message", {"message": "Sure?", "title": "E2E confirm", "buttons": "OkCancel"})
    wait_dialog("^E2E confirm$")
    _keys(display, "Escape")
    assert app.wait_for("return window.__e2eCall;") == {"ok": True, "value": False}

    # The folder picker answers the chosen path, and null when cancelled.
    chosen = tmp_path / "picked folder"
    chosen.mkdir()
    _start_call(app, "plugin:dialog|open", {"directory": True, "title": "E2E pick", "defaultPath": str(chosen)})
    wait_dialog("^E2E pick$")
    _keys(display, "Escape")
    assert app.wait_for("return window.__e2eCall;") == {"ok": True, "value": None}

    _start_call(app, "plugin:dialog|save", {"title": "E2E save", "defaultPath": str(tmp_path / "template.csv")})
    wait_dialog("^E2E save$")
    _keys(display, "Return")
    assert app.wait_for("return window.__e2eCall;") == {"ok": True, "value": str(tmp_path / "template.csv")}
