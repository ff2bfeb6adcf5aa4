"""End-to-end: generated stems built into a card session through the reverse screen."""
from __future__ import annotations

import re
import time

import pytest

from conversion_fixtures import (RATE, click_button, frequency, make_wav, open_view, prepare_home, read_wav,
                                 samples, status_line, track_list)
from harness import App, program

pytestmark = pytest.mark.skipif(not (program().exists() and program("stemcard-invoke").exists()),
                                reason="stemcard-automation / stemcard-invoke are not built")


def test_reverse_conversion_through_the_window(display, tmp_path):
    stems = tmp_path / "stems"
    out = tmp_path / "card"
    home = tmp_path / "home"
    stems.mkdir()
    out.mkdir()
    make_wav(stems / "Kick.wav", [300], 1.0, codec="pcm_s16le")
    make_wav(stems / "Snare.wav", [500], 0.5, codec="pcm_s24le", rate=44100)
    make_wav(stems / "Bass.wav", [700], 0.25, codec="pcm_s16le")

    prepare_home(home, {"reverse_source_dir": str(stems), "reverse_output_dir": str(out),
                        "reverse_sample_rate": 48000, "reverse_channel_layout": "auto"},
                 {"name": "Duo Set", "trackList": track_list({1: "Kick", 2: "Snare"}), "channelPrefix": False})

    with App(display, home=home) as app:
        open_view(app, "Convert Tracks to SD Card Files")
        # The live preview and the estimate, and the label taken from the mapping's name.
        app.wait_for("const p = document.querySelector('[data-testid=match-preview]');"
                     "return !!p && p.innerText.includes('estimated output');", timeout=30)
        preview = app.execute("return document.querySelector('[data-testid=match-preview]').innerText;")
        assert "Kick.wav" in preview and "Snare.wav" in preview, preview
        assert "2 matched · 30 channels silent · 1 source file unmatched (ignored)" in preview, preview
        assert "8-channel" in preview, preview
        assert app.execute("return document.getElementById('session-label').value;") == "Duo Set"

        click_button(app, "Generate")
        deadline = time.time() + 240
        while time.time() < deadline and not app.find_text("Generate Again"):
            time.sleep(0.2)
        line = status_line(app)
        assert line.startswith("Done! Wrote 1 take file (2 channels) in "), line
        stats = app.execute("return document.querySelector('[data-testid=stats]').innerText;")
        assert re.search(r"2\+\d+ \(8ch\)", stats) and "48k" in stats, stats

    sessions = [p for p in out.iterdir()]
    assert len(sessions) == 1 and re.fullmatch(r"[0-9A-F]{8}", sessions[0].name), sessions
    session = sessions[0]
    assert sorted(p.name for p in session.iterdir()) == ["00000001.WAV", "SE_LOG.BIN"]
    assert (session / "SE_LOG.BIN").stat().st_size == 2048

    take = read_wav(session / "00000001.WAV")
    assert (take["channels"], take["rate"], take["bits"], take["format"]) == (8, RATE, 32, 1), take
    assert len(take["data"]) == RATE * 8 * 4  # the longest source, 1 s
    assert abs(frequency(samples(take, 1), RATE) - 300) < 20
    snare = samples(take, 2)
    assert abs(frequency(snare[: RATE // 2], RATE) - 500) < 20
    assert all(v == 0 for v in samples(take, 3))
