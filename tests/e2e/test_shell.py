"""The program starts, renders its page, answers commands and shows its menu bar."""
import os
import subprocess
import time

import pytest

from harness import App, Display, program


@pytest.fixture(scope="module")
def display():
    with Display() as d:
        yield d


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


def test_channel_needs_the_key(app):
    # A script that posts to the message handler without the channel key runs no command.
    r = app.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.stemcard.postMessage(JSON.stringify({cmd: 'get_settings', args: {}}))"
        ".then(t => done(JSON.parse(t)), e => done(String(e)));")
    assert r["ok"] is False
    assert "refused" in r["error"]


def test_menu_bar_is_there(app, display):
    # The webview sits below the native menu bar inside the 820 x 810 window.
    rect = app.window_rect()
    inner = app.execute("return window.innerHeight;")
    assert rect["height"] - inner >= 15, (rect, inner)
    # "Help > About Stemcard" reaches the page as the event show-about.
    assert app.listen("show-about") is True
    env = dict(os.environ, DISPLAY=display.name)
    subprocess.run(["xdotool", "search", "--name", "^Stemcard$", "windowactivate", "--sync"], env=env,
                   check=False, timeout=20, capture_output=True)
    subprocess.run(["xdotool", "key", "F10"], env=env, check=True, timeout=20)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "Left", "Down", "Return"], env=env, check=True, timeout=20)
    app.wait_for("return ((window.__e2eEvents || {})['show-about'] || []).length > 0;", timeout=10)
    assert app.events("show-about") == [None]


def test_second_start_is_a_second_process(display, app):
    with App(display) as second:
        second.wait_ready()
        assert second.invoke("get_settings")["ok"] is True
        pids = subprocess.run(["pgrep", "-f", "-x", f"{program()} --automation"], capture_output=True, text=True)
        assert len(pids.stdout.split()) >= 2
        # Both windows keep answering on their own.
        assert app.invoke("get_settings")["ok"] is True
