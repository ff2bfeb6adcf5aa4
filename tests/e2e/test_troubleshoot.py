"""Help > Troubleshoot… opens the troubleshoot window once; its switch turns the mode on."""
import time

import pytest

from harness import App, choose_menu_item


@pytest.fixture(scope="module")
def app(display):
    with App(display) as a:
        a.wait_ready()
        yield a


def choose_troubleshoot(display):
    choose_menu_item(display, "Left", "Down", "Down", "Down", "Return")


def handles(app):
    return app._s("GET", "/window/handles")


def wait_for_handles(app, count, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        h = handles(app)
        if len(h) >= count:
            return h
        time.sleep(0.2)
    raise TimeoutError(f"expected {count} windows, have {handles(app)}")


def test_menu_opens_one_window_and_the_switch_turns_the_mode_on(app, display):
    main = app._s("GET", "/window")
    main_bar = 810 - app.execute("return window.innerHeight;")
    assert handles(app) == [main]
    choose_troubleshoot(display)
    other = [h for h in wait_for_handles(app, 2) if h != main]
    assert len(other) == 1
    app._s("POST", "/window", {"handle": other[0]})
    app.wait_ready()
    assert app.execute("return location.search;") == "?view=troubleshoot"
    app.wait_for("return !!document.querySelector('[role=switch]');")
    assert app.execute("return document.querySelector('[role=switch]').getAttribute('aria-checked');") == "false"
    # Sized from the 820 x 810 main window (the page sits below the same menu bar).
    assert app.execute("return [window.innerWidth, window.innerHeight];") == [697, 689 - main_bar]

    app.click_css("[role=switch]")
    app.wait_for("return document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true';")
    app.wait_for("return document.body.innerText.includes('Troubleshoot enabled');", timeout=20)
    state = app.invoke("get_troubleshoot_state")
    assert state["ok"] and state["value"]["enabled"] is True

    # Choosing the item again brings the same window forward.
    app._s("POST", "/window", {"handle": main})
    choose_troubleshoot(display)
    time.sleep(1.5)
    assert sorted(handles(app)) == sorted([main, other[0]])
