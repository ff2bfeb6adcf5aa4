"""End-to-end: the program ended while a conversion runs, in each way a user or the system ends
it (a termination signal, File > Quit, closing the window), stops the job, removes its partial
output and scratch space, and leaves no ffmpeg child, nor what a wrapper started, running."""
from __future__ import annotations

import os
import signal
import time
from pathlib import Path

import pytest
from Xlib import X, display as xdisplay, protocol

from conversion_fixtures import make_wav, track_list
from harness import App, choose_menu_item, program

pytestmark = pytest.mark.skipif(not program().exists(), reason="stemcard-automation is not built")


def descendants(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry.name))
    out, todo = [], [root]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def program_pid(app: App) -> int:
    for pid in descendants(app.driver.pid):
        try:
            if os.readlink(f"/proc/{pid}/exe") == str(program().resolve()):
                return pid
        except OSError:
            pass
    raise AssertionError("program process not found")


def ended(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def wait_until(cond, timeout: float) -> bool:
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def close_window(display, title: str = "Stemcard"):
    """What a window manager sends for the title bar's close button: WM_DELETE_WINDOW."""
    d = xdisplay.Display(display.name)
    try:
        wm_protocols, wm_delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
        targets = [w for w in d.screen().root.query_tree().children if w.get_wm_name() == title]
        assert targets, "main window not found"
        for w in targets:
            w.send_event(protocol.event.ClientMessage(window=w, client_type=wm_protocols,
                                                      data=(32, [wm_delete, X.CurrentTime, 0, 0, 0])))
        # A round trip: the server may drop requests it has not processed when the
        # connection closes, and the message with them.
        d.sync()
    finally:
        d.close()


def choose_quit(display):
    choose_menu_item(display, "Down", "Return")


WAYS_OUT = {
    "SIGTERM": lambda display, pid: os.kill(pid, signal.SIGTERM),
    "SIGINT": lambda display, pid: os.kill(pid, signal.SIGINT),
    "SIGHUP": lambda display, pid: os.kill(pid, signal.SIGHUP),
    "File > Quit": lambda display, pid: choose_quit(display),
    "window closed": lambda display, pid: close_window(display),
}


def stalling_ffmpeg(bin_dir: Path, pids: Path, pattern: str) -> Path:
    """ffmpeg that runs for real, except for runs naming `pattern`: those leave a child behind and hang."""
    real = next(str(Path(d) / "ffmpeg") for d in os.environ["PATH"].split(":") if (Path(d) / "ffmpeg").exists())
    fake = bin_dir / "ffmpeg"
    fake.write_text(f"""#!/bin/sh
case "$*" in *{pattern}*)
  sleep 300 &
  echo $! > '{pids}'/bg-$!
  echo $$ > '{pids}'/ff-$$
  touch '{pids}'/stalled
  exec sleep 300;;
esac
exec '{real}' "$@"
""")
    fake.chmod(0o755)
    return fake


def forward_job(card: Path, out: Path, fake: Path) -> tuple[str, dict]:
    for take in (1, 2):
        make_wav(card / f"{take:08X}.WAV", [300.0 + 100 * c for c in range(8)], 0.25)
    return "start_conversion", {"input_dir": str(card), "output_dir": str(out),
                                "track_list": track_list({1: "Kick", 2: "Snare"}), "channel_prefix": False,
                                "ffmpeg_path": str(fake), "allow_direct": True}


def reverse_job(stems: Path, out: Path, fake: Path) -> tuple[str, dict]:
    make_wav(stems / "Kick.wav", [300], 0.5, codec="pcm_s16le")
    make_wav(stems / "Snare.wav", [500], 0.5, codec="pcm_s24le", rate=44100)
    return "start_reverse_conversion", {"source_dir": str(stems), "output_dir": str(out),
                                        "track_list": track_list({1: "Kick", 2: "Snare"}), "channel_prefix": False,
                                        "sample_rate": 48000, "channel_layout": "auto", "session_name": None,
                                        "ffmpeg_path": str(fake)}


@pytest.mark.parametrize("way", list(WAYS_OUT))
@pytest.mark.parametrize("job", ["forward", "reverse"])
def test_ending_the_program_during_a_conversion(display, tmp_path, job, way):
    src, out, home, bin_dir, pids = (tmp_path / n for n in ("src", "out", "home", "bin", "pids"))
    for d in (src, out, bin_dir, pids):
        d.mkdir()
    (out / ".DS_Store").write_text("user's")
    # Forward: the first take is extracted for real, the second one hangs. Reverse: the
    # 44.1 kHz source's normalisation hangs.
    fake = stalling_ffmpeg(bin_dir, pids, "00000002" if job == "forward" else "Snare")
    command, params = (forward_job if job == "forward" else reverse_job)(src, out, fake)

    with App(display, home=home, extra_env={"PATH": f"{bin_dir}:{os.environ['PATH']}"}) as app:
        app.wait_ready()
        found = app.invoke("get_ffmpeg_path")
        assert found == {"ok": True, "value": str(fake)}, found
        started = app.invoke(command, {"params": params})
        assert started["ok"], started
        assert wait_until(lambda: (pids / "stalled").exists(), 60), "the ffmpeg run never started"
        pid = program_pid(app)
        WAYS_OUT[way](display, pid)
        # The job gets a few seconds for its clean-up; the program must not take much longer.
        assert wait_until(lambda: ended(pid), 20), "the program did not end"

    recorded = [int(p.name.split("-")[1]) for p in pids.iterdir() if p.name != "stalled"]
    assert recorded
    assert wait_until(lambda: all(ended(p) for p in recorded), 5), "an ffmpeg child outlived the program"
    assert sorted(p.name for p in out.iterdir()) == [".DS_Store"]
    assert list((home / "tmp").iterdir()) == []
