"""The audio engine starts with and without an audio device, and the mixer page answers."""
import shutil
import tempfile
from pathlib import Path

import pytest

from harness import App

UNAVAILABLE = "Audio output is unavailable on this system. Connect an audio device and restart the app."
NOT_OFFERED = ("Audio Mixer is only available on macOS in this release. "
               "Windows and Linux support is planned for a future update.")
# "default" as a file over ALSA's null device: a working output without a sound card.
ASOUNDRC = 'pcm.!default {\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n  format "raw"\n}\n'


def log_text(app: App) -> str:
    logs = list(app.config_dir.glob("*/troubleshoot.log"))
    return logs[0].read_text(errors="replace") if logs else ""


def test_without_an_audio_device(display):
    if Path("/dev/snd").exists():
        pytest.skip("this machine has a sound card")
    with App(display) as app:
        app.wait_ready()
        assert app.invoke("mixer_play") == {"ok": False, "error": UNAVAILABLE}
        assert app.invoke("is_mixer_supported") == {"ok": True, "value": False}
        assert "[WARN] audio_engine Native audio engine unavailable (non-fatal): Audio config error: " in log_text(app)


def test_with_an_audio_device(display):
    home = Path(tempfile.mkdtemp(prefix="stemcard-e2e-audio-"))
    (home / ".asoundrc").write_text(ASOUNDRC)
    try:
        with App(display, home=home) as app:
            check_with_device(app, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def check_with_device(app: App, home: Path):
    app.wait_ready()
    assert app.invoke("mixer_seek", {"seconds": 1.5}) == {"ok": True, "value": None}
    assert app.invoke("mixer_play") == {"ok": True, "value": None}
    time_answer = app.invoke("mixer_get_time")
    assert time_answer["ok"] is True and time_answer["value"] >= 1.5, time_answer
    assert app.invoke("mixer_pause") == {"ok": True, "value": None}
    assert app.invoke("open_mixer_window", {"outputDir": str(home), "mappingId": None}) == {
        "ok": False, "error": NOT_OFFERED}
    assert "audio_engine" not in log_text(app)

    # The mixer page itself: with no mixer folder on this system it shows the reason.
    app.execute("window.location.href = window.location.origin + '/?view=mixer';")
    app.wait_for("return document.body && document.body.innerText.includes('No mixer output directory set');")
    assert app.execute("return !!document.querySelector('[title=\"Play (Space)\"]');")
    assert app.execute("return document.querySelector('[data-testid=mixer-clock]').textContent;") == "00:00:00.000"
