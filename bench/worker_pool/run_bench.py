#!/usr/bin/env python3
"""Threads and address space of the back end during a forward conversion.

Generates a card folder (FILES takes of SECONDS each, CHANNELS channels of 32-bit PCM at 48 kHz,
every channel a tone of its own, written by the real ffmpeg), names TRACKS of the channels, and
runs the conversion through the headless runner (stemcard-invoke start_conversion) ROUNDS times.
While the runner works it samples /proc/<pid>/status and /proc/<pid>/task every millisecond or
so and reports, per round and as the median:

  peak threads   the largest Threads count seen (threads alive at once)
  thread ids     the distinct thread ids seen over the run (a floor for the threads started:
                 one that lives shorter than a sampling interval can be missed)
  VmPeak         the kernel's peak of the runner's virtual memory (read from the last sample
                 before the process ends; the kernel keeps it, so it is exact)
  VmHWM          the peak resident memory
  wall           the runner's wall time, start to exit

Any build of the runner works, so the same script measures two commits side by side.

Usage: run_bench.py [--invoke PATH] [--files 40] [--tracks 8] [--channels 8] [--seconds 1]
                    [--rounds 3] [--label TEXT] [--keep]
(default --invoke: $STEMCARD_BINARY_DIR/stemcard-invoke, else build/stemcard-invoke)
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def make_card(card: Path, files: int, channels: int, seconds: float):
    card.mkdir(parents=True)
    tones = "|".join(f"0.4*sin(2*PI*{300 + 150 * c}*t)" for c in range(channels))
    first = card / "00000001.WAV"
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"aevalsrc={tones}:s=48000:d={seconds}", "-c:a", "pcm_s32le", "-f", "wav", str(first)],
                   check=True)
    for i in range(2, files + 1):
        shutil.copyfile(first, card / f"{i:08X}.WAV")


def status_fields(pid: int) -> dict:
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("State", "Threads", "VmPeak", "VmHWM"):
                    out[key] = value.split()[0]
    except (FileNotFoundError, ProcessLookupError):
        pass
    return out


def run_once(invoke: Path, work: Path, card: Path, tracks: int, channels: int) -> dict:
    out = work / "out"
    home = work / "home"
    for d in (out, home / ".config", home / "tmp"):
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
    track_list = [f"Track {c + 1:02}" if c < tracks else "" for c in range(32)]
    params = {"input_dir": str(card), "output_dir": str(out), "track_list": track_list, "channel_prefix": False,
              "ffmpeg_path": shutil.which("ffmpeg") or "ffmpeg"}
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), TMPDIR=str(home / "tmp"))
    events = work / "events.jsonl"
    peak_threads, vm_peak_kb, hwm_kb = 0, 0, 0
    tids = set()
    t0 = time.monotonic()
    with open(events, "w") as ev:
        proc = subprocess.Popen([str(invoke), "start_conversion", json.dumps({"params": params})],
                                stdin=subprocess.DEVNULL, stdout=ev, stderr=subprocess.DEVNULL, env=env)
        # The runner is our child: until it is waited for, /proc keeps it (as a zombie at the end).
        while True:
            st = status_fields(proc.pid)
            if not st or st.get("State") == "Z":
                break
            peak_threads = max(peak_threads, int(st.get("Threads", 0)))
            vm_peak_kb = max(vm_peak_kb, int(st.get("VmPeak", 0)))
            hwm_kb = max(hwm_kb, int(st.get("VmHWM", 0)))
            try:
                tids.update(os.listdir(f"/proc/{proc.pid}/task"))
            except FileNotFoundError:
                break
            time.sleep(0.001)
        rc = proc.wait()
    wall = time.monotonic() - t0
    last = None
    for line in events.read_text().splitlines():
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if isinstance(j, dict) and isinstance(j.get("payload"), dict):
            last = j["payload"]
    if rc != 0 or not last or last.get("type") != "complete":
        raise RuntimeError(f"the conversion did not complete (exit {rc}): {last}")
    made = last.get("stats", {}).get("tracks_created")
    if made != tracks:
        raise RuntimeError(f"{made} track(s) created, {tracks} expected")
    return {"threads": peak_threads, "tids": len(tids), "vm_peak_mb": vm_peak_kb / 1024, "hwm_mb": hwm_kb / 1024,
            "wall": wall}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_invoke = Path(os.environ.get("STEMCARD_BINARY_DIR", ROOT / "build")) / "stemcard-invoke"
    ap.add_argument("--invoke", type=Path, default=default_invoke)
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--tracks", type=int, default=8)
    ap.add_argument("--channels", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--label", default="")
    ap.add_argument("--keep", action="store_true", help="keep the generated folder")
    a = ap.parse_args()
    if not a.invoke.exists():
        print(f"no runner at {a.invoke}", file=sys.stderr)
        return 2
    if not 1 <= a.tracks <= a.channels <= 32:
        print("need 1 <= tracks <= channels <= 32", file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="stemcard-pool-bench-"))
    try:
        card = work / "card"
        make_card(card, a.files, a.channels, a.seconds)
        size_mb = sum(f.stat().st_size for f in card.iterdir()) / 1e6
        print(f"{a.label or a.invoke}: {a.files} takes x {a.channels} channels x {a.seconds:g} s "
              f"({size_mb:.1f} MB), {a.tracks} named tracks, {a.rounds} round(s)")
        rows = []
        for r in range(a.rounds):
            m = run_once(a.invoke, work, card, a.tracks, a.channels)
            rows.append(m)
            print(f"  round {r + 1}: peak threads {m['threads']:4}  thread ids seen {m['tids']:4}  "
                  f"VmPeak {m['vm_peak_mb']:8.1f} MB  VmHWM {m['hwm_mb']:6.1f} MB  wall {m['wall']:6.2f} s")
        med = {k: statistics.median(m[k] for m in rows) for k in rows[0]}
        print(f"  median : peak threads {med['threads']:4g}  thread ids seen {med['tids']:4g}  "
              f"VmPeak {med['vm_peak_mb']:8.1f} MB  VmHWM {med['hwm_mb']:6.1f} MB  wall {med['wall']:6.2f} s")
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
