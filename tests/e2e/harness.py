"""End-to-end harness: the real program under Xvfb, driven through WebKitWebDriver.

Each `Display` is a private Xvfb server (display number chosen by Xvfb itself), and each
`App` is one program process with a private HOME / XDG_CONFIG_HOME / TMPDIR, started by its
own WebKitWebDriver session. Plain urllib speaks the W3C WebDriver protocol.
"""
from __future__ import annotations

import base64
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

BINARY_DIR = Path(os.environ.get("STEMCARD_BINARY_DIR", Path(__file__).resolve().parents[2] / "build"))
SOURCE_DIR = Path(os.environ.get("STEMCARD_SOURCE_DIR", Path(__file__).resolve().parents[2]))
DRIVER = os.environ.get("STEMCARD_WEBDRIVER", "/usr/bin/WebKitWebDriver")
SESSION_TIMEOUT = float(os.environ.get("STEMCARD_E2E_SESSION_TIMEOUT", "60"))


def remove_tree(path: Path):
    """Best-effort removal of a test's private folder. A file drop can leave the desktop's document portal
    mounted under its HOME until the display closes; such a folder is left behind rather than failing the
    test (shutil's ignore_errors does not cover every error of a half-gone mount)."""
    try:
        shutil.rmtree(path, ignore_errors=True)
    except OSError:
        pass


def program(name: str = "stemcard-automation") -> Path:
    """The test build of the program (answers --automation) or another built executable."""
    return BINARY_DIR / name


class Display:
    """A private Xvfb server; `env` holds DISPLAY for children."""

    def __init__(self, width: int = 1280, height: int = 1024):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        deadline = time.time() + 30
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n") and time.time() < deadline:
                chunk = f.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    @property
    def env(self) -> dict:
        return {"DISPLAY": self.name}

    def screenshot(self, path: Path) -> Path:
        subprocess.run(["import", "-display", self.name, "-window", "root", str(path)], check=True)
        return path

    def pixel(self, x: int, y: int) -> tuple:
        """RGB of one screen pixel (ImageMagick reads the screen)."""
        out = subprocess.run(["import", "-display", self.name, "-window", "root", "-crop", f"1x1+{x}+{y}",
                              "-depth", "8", "txt:-"], check=True, capture_output=True, text=True).stdout
        # "0,0: (13,13,13)  #0D0D0D  srgb(13,13,13)"
        line = [l for l in out.splitlines() if not l.startswith("#")][0]
        hexcol = line.split("#")[1][:6]
        return tuple(int(hexcol[i:i + 2], 16) for i in (0, 2, 4))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    pass


class App:
    """One program process driven by its own WebKitWebDriver session.

    home: a folder to use as HOME (created privately when None). extra_env: more variables for
    the program (e.g. PATH with stub programs first).
    """

    def __init__(self, display: Display, home: Path | None = None, extra_env: dict | None = None,
                 binary: Path | None = None):
        self.display = display
        self._own_home = home is None
        self.home = Path(tempfile.mkdtemp(prefix="stemcard-e2e-")) if home is None else Path(home)
        (self.home / ".config").mkdir(parents=True, exist_ok=True)
        (self.home / "tmp").mkdir(parents=True, exist_ok=True)
        self.config_dir = self.home / ".config"
        env = dict(os.environ)
        env.update(display.env)
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config_dir),
            "TMPDIR": str(self.home / "tmp"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        env.pop("WAYLAND_DISPLAY", None)
        if extra_env:
            env.update(extra_env)
        self.port = free_port()
        self.driver_log = open(self.home / "webdriver.log", "wb")
        self.driver = subprocess.Popen([DRIVER, f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                       stdout=self.driver_log, stderr=subprocess.STDOUT, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        self._wait_for_driver()
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": str(binary or program()), "args": ["--automation"]}}}}
        value = self._request("POST", "/session", caps, timeout=SESSION_TIMEOUT)
        self.session = value["sessionId"]

    # ---- protocol ----
    def _wait_for_driver(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                self._request("GET", "/status", timeout=2)
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                time.sleep(0.1)
        raise RuntimeError("WebKitWebDriver did not start")

    def _request(self, method: str, path: str, body=None, timeout: float = 30):
        data = json.dumps(body).encode() if body is not None else (b"{}" if method == "POST" else None)
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def _s(self, method: str, path: str, body=None, timeout: float = 30):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    # ---- page ----
    def execute(self, script: str, *args):
        return self._s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args, timeout: float = 30):
        return self._s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def wait_for(self, script: str, *args, timeout: float = 20, interval: float = 0.1):
        """Polls a sync script until it returns a truthy value; returns that value."""
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = self.execute(script, *args)
            except WebDriverError as e:
                last = e
            if last and not isinstance(last, Exception):
                return last
            time.sleep(interval)
        raise TimeoutError(f"condition not met: {script!r} (last: {last!r})")

    def wait_ready(self, timeout: float = 30):
        """Waits until the page has loaded and the shell's page script is present."""
        return self.wait_for("return document.readyState === 'complete' && !!window.__STEMCARD__", timeout=timeout)

    def invoke(self, command: str, args: dict | None = None, timeout: float = 30) -> dict:
        """Calls a command from the page: {"ok": True, "value": …} or {"ok": False, "error": …}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__STEMCARD__.invoke(arguments[0], arguments[1]).then("
            "  v => done({ok: true, value: v === undefined ? null : v}), e => done({ok: false, error: e}));",
            command, args or {}, timeout=timeout)

    def listen(self, event: str):
        """Starts collecting an event's payloads in the page; read them with `events(event)`."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1]; const name = arguments[0];"
            "window.__e2eEvents = window.__e2eEvents || {}; window.__e2eEvents[name] = [];"
            "window.__STEMCARD__.listen(name, p => window.__e2eEvents[name].push(p)).then(() => done(true), e => done(String(e)));",
            event)

    def events(self, event: str) -> list:
        return self.execute("return (window.__e2eEvents || {})[arguments[0]] || [];", event)

    def find_text(self, text: str) -> bool:
        return bool(self.execute("return document.body && document.body.innerText.includes(arguments[0]);", text))

    def element(self, using: str, value: str) -> str:
        """The WebDriver id of the first element found ("css selector" or "xpath")."""
        el = self._s("POST", "/element", {"using": using, "value": value})
        return next(iter(el.values()))

    def click_css(self, selector: str):
        self._s("POST", f"/element/{self.element('css selector', selector)}/click")

    def title(self) -> str:
        return self._s("GET", "/title")

    def window_rect(self) -> dict:
        return self._s("GET", "/window/rect")

    def screenshot_png(self) -> bytes:
        return base64.b64decode(self._s("GET", "/screenshot"))

    # ---- lifetime ----
    def close(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
            self.session = None
        if self.driver.poll() is None:
            try:
                os.killpg(self.driver.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, signal.SIGKILL)
        self.driver_log.close()
        if self._own_home and not os.environ.get("STEMCARD_E2E_KEEP"):
            remove_tree(self.home)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def find(app: App, xpath: str) -> str:
    return app.element("xpath", xpath)


def click(app: App, xpath: str):
    app._s("POST", f"/element/{find(app, xpath)}/click")


def button(label: str) -> str:
    """A button by its accessible label or its exact text."""
    return f"//button[@aria-label={json.dumps(label)} or normalize-space(.)={json.dumps(label)}]"


def raise_window(display: Display):
    """Gives the program's main window the keyboard focus."""
    subprocess.run(["xdotool", "search", "--name", "^Stemcard$", "windowactivate", "--sync"],
                   env=dict(os.environ, DISPLAY=display.name), check=False, timeout=20, capture_output=True)


def choose_menu_item(display: Display, *keys: str):
    """Raises the program's window, opens its menu bar with F10 and walks it with `keys`
    (such as "Left", "Down", "Return")."""
    raise_window(display)
    env = dict(os.environ, DISPLAY=display.name)
    subprocess.run(["xdotool", "key", "F10"], env=env, check=True, timeout=20)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", *keys], env=env, check=True, timeout=20)


@contextlib.contextmanager
def dragged_onto(display: Display, app: App, *paths: Path):
    """Drags `paths` from a small source window onto the middle of the program's window and releases them
    there; the body runs after the release, while the source window still stands."""
    env = dict(os.environ, DISPLAY=display.name, NO_AT_BRIDGE="1")
    source = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).with_name("drag_source.py")), *map(str, paths)],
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
        yield
    finally:
        source.terminate()
        source.wait(10)
