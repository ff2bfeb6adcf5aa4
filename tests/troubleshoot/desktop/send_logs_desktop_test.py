"""send_logs against a fake mail client (a .desktop file in this folder whose command
records its argument) and a fake file manager / portal, on the session bus that
dbus-run-session gives this run. Each case is a fresh program (headless runner)."""
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("STEMCARD_BINARY_DIR", HERE.parents[2] / "build"))
INVOKE = BUILD / "stemcard-invoke"
FAKE_FM = BUILD / "fake_file_manager"
APP_ID = "app.stemcard.desktop"


@pytest.fixture(autouse=True)
def need_bus():
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        pytest.skip("needs a session bus (run under dbus-run-session)")


class Desktop:
    def __init__(self, tmp: Path, mail_handler: bool):
        self.tmp = tmp
        self.config = tmp / "config"
        self.config_dir = self.config / APP_ID
        self.mail_record = tmp / "mail.txt"
        self.fm_record = tmp / "fm.txt"
        empty = tmp / "empty"
        empty.mkdir()
        self.env = dict(os.environ)
        self.env.update(
            HOME=str(tmp),
            XDG_CONFIG_HOME=str(self.config),
            XDG_CONFIG_DIRS=str(empty),
            XDG_DATA_HOME=str(empty),
            XDG_DATA_DIRS=str(HERE / "share") if mail_handler else str(empty),
            PATH=f"{HERE / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            STEMCARD_FAKE_MAIL_RECORD=str(self.mail_record),
            GIO_USE_VFS="local",
        )
        self.env.pop("GTK_USE_PORTAL", None)
        self.fake = None

    def start_file_manager(self, fm_mode: str, portal_mode: str):
        self.fake = subprocess.Popen(
            [str(FAKE_FM), str(self.fm_record), fm_mode, portal_mode],
            stdout=subprocess.PIPE, text=True, env=self.env)
        assert self.fake.stdout.readline().strip() == "ready"

    def stop(self):
        if self.fake:
            self.fake.terminate()
            self.fake.wait(timeout=10)

    def invoke(self, command: str, args: dict):
        out = subprocess.run([str(INVOKE), command, json.dumps(args)], env=self.env,
                             capture_output=True, text=True, timeout=60)
        return json.loads(out.stdout.splitlines()[0])

    def payload(self):
        reply = self.invoke("build_send_logs_payload", {"locale": "en-US", "redact": True})
        assert reply["ok"], reply
        return reply["value"]

    def mail_links(self, expect: int):
        # The mail client is started in the background; give it a moment to record.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.mail_record.exists():
                lines = self.mail_record.read_text().splitlines()
                if len(lines) >= expect:
                    return lines
            if expect == 0:
                time.sleep(0.5)
                break
            time.sleep(0.05)
        return self.mail_record.read_text().splitlines() if self.mail_record.exists() else []

    def fm_calls(self):
        return self.fm_record.read_text().splitlines() if self.fm_record.exists() else []


@pytest.fixture
def desktop_factory(tmp_path):
    made = []

    def make(mail_handler=True, fm="ok", portal="absent"):
        d = Desktop(tmp_path, mail_handler)
        made.append(d)
        d.start_file_manager(fm, portal)
        return d

    yield make
    for d in made:
        d.stop()


def log_file_uri(d: Desktop) -> str:
    return "file://" + str((d.config_dir / "troubleshoot.log").resolve())


def test_opens_the_mail_client_then_shows_the_log_file(desktop_factory):
    d = desktop_factory()
    p = d.payload()
    assert d.invoke("send_logs", {"payload": p}) == {"ok": True, "value": None}
    assert d.mail_links(1) == [p["mailtoUri"]]
    assert d.fm_calls() == ["ShowItems " + log_file_uri(d)]


def test_no_mail_handler_opens_no_file_manager(desktop_factory):
    d = desktop_factory(mail_handler=False)
    p = d.payload()
    assert d.invoke("send_logs", {"payload": p}) == {"ok": False, "error": {"kind": "noMailtoHandler"}}
    assert d.fm_calls() == []
    assert d.mail_links(0) == []


def test_missing_log_file_opens_the_mail_client_and_reports_the_reveal(desktop_factory, tmp_path):
    d = desktop_factory()
    # The log file's name points into a folder that does not exist: the program runs
    # without a file, and there is nothing to show.
    d.config_dir.mkdir(parents=True)
    (d.config_dir / "troubleshoot.log").symlink_to(tmp_path / "gone" / "troubleshoot.log")
    p = d.payload()
    reply = d.invoke("send_logs", {"payload": p})
    assert reply == {"ok": False, "error": {"kind": "revealFailed", "mailtoOk": True,
                                            "message": "No such file or directory (os error 2)"}}
    assert d.mail_links(1) == [p["mailtoUri"]]
    assert d.fm_calls() == []


def test_falls_back_to_the_portal_without_a_file_manager(desktop_factory):
    d = desktop_factory(fm="absent", portal="ok")
    p = d.payload()
    assert d.invoke("send_logs", {"payload": p}) == {"ok": True, "value": None}
    assert d.fm_calls() == ["OpenDirectory " + str((d.config_dir / "troubleshoot.log").resolve())]


def test_failing_file_manager_and_no_portal_report_reveal_failed(desktop_factory):
    d = desktop_factory(fm="fail", portal="absent")
    p = d.payload()
    reply = d.invoke("send_logs", {"payload": p})
    assert reply["ok"] is False
    err = reply["error"]
    assert list(err) == ["kind", "mailtoOk", "message"]
    assert err["kind"] == "revealFailed" and err["mailtoOk"] is True
    assert "the file manager cannot show it" in err["message"]
    assert d.mail_links(1) == [p["mailtoUri"]]


def test_hung_file_manager_does_not_hold_the_command(desktop_factory):
    d = desktop_factory(fm="hang", portal="absent")
    p = d.payload()
    reply = d.invoke("send_logs", {"payload": p})  # answers after the bus time-out
    assert reply["ok"] is False and reply["error"]["kind"] == "revealFailed"
    assert d.fm_calls() == ["ShowItems (no answer)"]


def test_a_link_other_than_the_prepared_one_is_refused(desktop_factory):
    d = desktop_factory()
    p = d.payload()
    p["mailtoUri"] = "file:///etc/passwd"
    reply = d.invoke("send_logs", {"payload": p})
    assert reply == {"ok": False,
                     "error": "The e-mail link does not match its subject and body; nothing was opened."}
    assert d.mail_links(0) == []
    assert d.fm_calls() == []
