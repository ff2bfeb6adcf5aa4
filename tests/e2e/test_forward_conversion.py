"""End-to-end: a generated card folder converted into named tracks through the forward screen."""
from __future__ import annotations

import time

import pytest

from conversion_fixtures import (RATE, click_button, frequency, make_wav, open_view, prepare_home, read_wav,
                                 samples, status_line, track_list)
from harness import App, program

pytestmark = pytest.mark.skipif(not (program().exists() and program("stemcard-invoke").exists()),
                                reason="stemcard-automation / stemcard-invoke are not built")

TAKE_SECONDS = 0.5
TAKES = 2


def channel_freq(channel: int) -> float:
    return 200.0 + 100.0 * channel


def test_forward_conversion_through_the_window(display, tmp_path):
    card = tmp_path / "card"
    out = tmp_path / "out"
    home = tmp_path / "home"
    card.mkdir()
    out.mkdir()
    for take in range(1, TAKES + 1):
        make_wav(card / f"{take:08X}.WAV", [channel_freq(c) for c in range(1, 33)], TAKE_SECONDS)

    prepare_home(home, {"input_directory": str(card), "output_directory": str(out)},
                 {"name": "Band", "trackList": track_list({1: "Kick", 3: "Snare", 7: "Vox"}), "channelPrefix": True})

    with App(display, home=home) as app:
        open_view(app, "Convert SD Card Files to Tracks")
        # The folders come from the stored settings (the pickers show them, whole in their hover title).
        app.wait_for("return [arguments[0], arguments[1]].every(p => "
                     "Array.from(document.querySelectorAll('[title]')).some(e => e.title === p));", str(card), str(out))
        click_button(app, "Convert")

        deadline = time.time() + 240
        while time.time() < deadline:
            line = status_line(app)
            if line.startswith("Done!") or app.execute(
                    "return !!document.querySelector('[data-testid=stats]') && "
                    "Array.from(document.querySelectorAll('button')).some(b => b.textContent === 'Convert Again');"):
                break
            # Where this machine's volumes make the card look slow and space is short, the
            # screen asks before reading the card directly.
            if app.find_text("Not enough space for a fast conversion"):
                click_button(app, "Convert from SD Card")
            time.sleep(0.2)
        line = status_line(app)
        assert line.startswith("Done! Created 3 tracks in "), line
        stats = app.execute("return document.querySelector('[data-testid=stats]').innerText;")
        assert "tracks created" in stats and "3" in stats, stats

        click_button(app, "View Log")
        log = app.wait_for("const b = document.querySelector('[data-testid=conversion-log]');"
                           "return b && b.innerText.trim().length > 0 && b.innerText;")
        assert "Disk space" in log
        click_button(app, "Close")

    names = sorted(p.name for p in out.iterdir())
    assert names == ["01-Kick.wav", "02-Snare.wav", "03-Vox.wav"], names
    for name, channel in (("01-Kick.wav", 1), ("02-Snare.wav", 3), ("03-Vox.wav", 7)):
        wav = read_wav(out / name)
        assert (wav["channels"], wav["rate"], wav["bits"], wav["format"]) == (1, RATE, 32, 3), (name, wav)
        values = samples(wav)
        assert len(values) == int(RATE * TAKE_SECONDS) * TAKES, name
        assert abs(frequency(values, RATE) - channel_freq(channel)) < 20, name
