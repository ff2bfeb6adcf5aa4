"""End-to-end: a home folder with the earlier version's two files; the first start takes them over."""
from __future__ import annotations

import base64
import json
import re

import pytest

from conversion_fixtures import open_view
from harness import BINARY_DIR, App, program

pytestmark = pytest.mark.skipif(not program().exists(), reason="stemcard-automation is not built")


def store_key_material() -> tuple[str, str]:
    text = (BINARY_DIR / "generated" / "build_config.h").read_text()
    password = re.search(r'kStorePassword = "([^"]*)"', text).group(1)
    salt = re.search(r'kStoreSalt = "([^"]*)"', text).group(1)
    return password, salt


def earlier_token(plain: str) -> str:
    """The earlier version's mapping token, made by another Fernet implementation."""
    fernet = pytest.importorskip("cryptography.fernet")
    hashes = pytest.importorskip("cryptography.hazmat.primitives.hashes")
    pbkdf2 = pytest.importorskip("cryptography.hazmat.primitives.kdf.pbkdf2")
    password, salt = store_key_material()
    key = pbkdf2.PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt.encode(),
                            iterations=100_000).derive(password.encode())
    token = fernet.Fernet(base64.urlsafe_b64encode(key)).encrypt(plain.encode())
    return base64.b64encode(token).decode()


def test_first_start_takes_the_earlier_version_over(display, tmp_path):
    home = tmp_path / "home"
    card = tmp_path / "card <u>folder"
    card.mkdir()
    (home / ".config" / "Stemcard").mkdir(parents=True)
    (home / ".config" / "Stemcard" / "Stemcard.conf").write_text(
        f"[General]\ninput_directory={card}\noutput_directory=\n")
    mappings = {
        "0c6a5b0e-1f1e-4c1e-9a7e-2d0a9b8c7d61": {"name": "<b>Friday</b>", "tracks": {"1": "Kick", "2": "Snare"},
                                                 "channel_prefix": True, "created_at": "2024-03-01T20:00:00+01:00"},
        "5e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9": {"name": "Saturday", "tracks": {"1": "Bass"}},
    }
    (home / ".config" / "Quillmoor").mkdir(parents=True)
    (home / ".config" / "Quillmoor" / "Stemcard.conf").write_text(
        "[TrackMappings]\n"
        f"mappings_v2={earlier_token(json.dumps(mappings))}\n"
        "last_selected=0c6a5b0e-1f1e-4c1e-9a7e-2d0a9b8c7d61\n")

    with App(display, home=home) as app:
        open_view(app, "Convert SD Card Files to Tracks")
        # The taken-over card folder is shown (whole in its hover title), as text.
        app.wait_for("return Array.from(document.querySelectorAll('[title]')).some(e => e.title === arguments[0]);",
                     str(card))
        # The migrated mapping is the selected one, its name shown as text.
        app.wait_for("const s = document.querySelector('select[aria-label=\"Track mapping\"]');"
                     "return !!s && s.value === arguments[0];", "0c6a5b0e-1f1e-4c1e-9a7e-2d0a9b8c7d61")
        label = app.execute("const s = document.querySelector('select[aria-label=\"Track mapping\"]');"
                            "return s.options[s.selectedIndex].textContent;")
        assert "<b>Friday</b>" in label, label
        assert app.execute("return document.querySelectorAll('main u').length;") == 0
        names = app.execute("return Array.from(document.querySelector('select[aria-label=\"Track mapping\"]').options)"
                            ".map(o => o.textContent);")
        assert any("Saturday" in n for n in names), names

        settings = app.invoke("get_settings")["value"]
        assert settings["input_directory"] == str(card)
        assert settings["output_directory"] == ""
        assert settings["migration_completed"] is True
        assert settings["migration_flags"] == {"settings_dirs": True, "mappings": True}
