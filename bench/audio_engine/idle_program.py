#!/usr/bin/env python3
"""CPU use of the started program while no mixer is open, under a private Xvfb display.

Starts build/stemcard with a HOME whose .asoundrc gives ALSA a "default" device (a file over
the null device), waits for it to settle, then reads the process's CPU time from
/proc/<pid>/stat over a measuring window. The same with a HOME without .asoundrc (no audio
device) for comparison. Usage: idle_program.py [--settle 8] [--seconds 20]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from harness import BINARY_DIR, Display  # noqa: E402

ASOUNDRC = 'pcm.!default {\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n  format "raw"\n}\n'
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def measure(display: Display, with_device: bool, settle: float, seconds: float) -> float:
    home = Path(tempfile.mkdtemp(prefix="stemcard-idle-"))
    if with_device:
        (home / ".asoundrc").write_text(ASOUNDRC)
    env = dict(os.environ, **display.env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               TMPDIR=str(home), NO_AT_BRIDGE="1", GTK_A11Y="none")
    proc = subprocess.Popen([str(Path(BINARY_DIR) / "stemcard")], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(settle)
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        return (cpu_seconds(proc.pid) - c0) / (time.monotonic() - t0) * 100.0
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--settle", type=float, default=8.0)
    ap.add_argument("--seconds", type=float, default=20.0)
    a = ap.parse_args()
    with Display() as display:
        for with_device in (True, False):
            share = measure(display, with_device, a.settle, a.seconds)
            label = "audio device (.asoundrc)" if with_device else "no audio device        "
            print(f"{label}: {share:.2f} % of one core over {a.seconds:.0f} s, main process (goal < 1 %)")


if __name__ == "__main__":
    main()
