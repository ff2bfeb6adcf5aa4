"""Shared set-up of the conversion end-to-end tests: generated audio, a prepared HOME, WAV reading."""
from __future__ import annotations

import json
import os
import struct
import subprocess
from pathlib import Path

from harness import App, program

RATE = 48000
CONFIG_NAME = "app.stemcard.desktop"


def tone_expr(freq: float) -> str:
    return f"0.5*sin(2*PI*{freq:g}*t)"


def make_wav(path: Path, freqs: list[float], seconds: float, codec: str = "pcm_s32le", rate: int = RATE):
    """A WAV file with one sine tone per channel, written by the real ffmpeg."""
    exprs = "|".join(tone_expr(f) for f in freqs)
    subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
         "-i", f"aevalsrc={exprs}:s={rate}:d={seconds}", "-c:a", codec, "-f", "wav", str(path)],
        check=True)


def prepare_home(home: Path, settings: dict, mapping: dict) -> dict:
    """Stores a mapping through the headless runner and writes settings.json before the app starts."""
    config = home / ".config"
    (home / "tmp").mkdir(parents=True, exist_ok=True)
    config.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(config), TMPDIR=str(home / "tmp"))
    out = subprocess.run([str(program("stemcard-invoke")), "create_track_mapping", json.dumps(mapping)],
                         env=env, check=True, capture_output=True, text=True, timeout=60).stdout
    reply = json.loads(out.splitlines()[0])
    assert reply["ok"], reply
    record = {
        "input_directory": None,
        "output_directory": None,
        "theme": "dark",
        "selected_mapping_id": reply["value"]["id"],
        "reverse_source_dir": None,
        "reverse_output_dir": None,
        "reverse_sample_rate": None,
        "reverse_channel_layout": None,
        "reverse_session_label": None,
        "migration_completed": True,
    }
    record.update(settings)
    (config / CONFIG_NAME).mkdir(parents=True, exist_ok=True)
    (config / CONFIG_NAME / "settings.json").write_text(json.dumps(record, indent=2))
    return reply["value"]


def track_list(named: dict[int, str]) -> list[str]:
    return [named.get(slot, "") for slot in range(1, 33)]


def read_wav(path: Path) -> dict:
    """Format fields and the data bytes of a WAV file, walking its chunks."""
    raw = path.read_bytes()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE", path
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(raw):
        kind, size = struct.unpack("<4sI", raw[pos:pos + 8])
        body = raw[pos + 8:pos + 8 + size]
        if kind == b"fmt ":
            tag, channels, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if tag == 0xFFFE and len(body) >= 26:
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = {"format": tag, "channels": channels, "rate": rate, "bits": bits}
        elif kind == b"data":
            data = body
            break
        pos += 8 + size + (size & 1)
    assert fmt and data is not None, path
    return {**fmt, "data": data}


def samples(wav: dict, channel: int = 1) -> list[float]:
    """One channel (from 1) of a float32 or int32 WAV, as floats."""
    count = len(wav["data"]) // 4
    code = "f" if wav["format"] == 3 else "i"
    values = struct.unpack(f"<{count}{code}", wav["data"][:count * 4])
    step = wav["channels"]
    scale = 1.0 if code == "f" else 2.0 ** 31
    return [v / scale for v in values[channel - 1::step]]


def frequency(values: list[float], rate: int) -> float:
    """Rough frequency from upward zero crossings."""
    ups = sum(1 for a, b in zip(values, values[1:]) if a < 0 <= b)
    return ups * rate / len(values)


def click_xpath(app: App, xpath: str):
    """A real click (through WebDriver) on the first element that matches."""
    element = app._s("POST", "/element", {"using": "xpath", "value": xpath})
    app._s("POST", f"/element/{next(iter(element.values()))}/click")


def open_view(app: App, title: str):
    """Starts the page and opens one of the two conversion views from the home screen."""
    app.wait_ready()
    app.wait_for("return !!document.querySelector('header button[aria-label=\"Go to home\"]')")
    assert app.invoke("get_settings")["ok"]
    click_xpath(app, f"//main//button[.//span[normalize-space(.)={json.dumps(title)}]]")
    app.wait_for("const h = document.querySelector('main h1'); return !!h && h.textContent === arguments[0];", title)


def click_button(app: App, label: str, timeout: float = 20):
    """Clicks the button with this exact text once it is enabled."""
    xpath = f"//button[normalize-space(.)={json.dumps(label)} and not(@disabled)]"
    app.wait_for("return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue",
                 xpath, timeout=timeout)
    click_xpath(app, xpath)


def status_line(app: App) -> str:
    return app.execute("const s = document.querySelector('[data-testid=status-line]'); return s ? s.textContent : '';")
