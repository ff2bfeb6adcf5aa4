#!/usr/bin/env python3
"""Start-up and command-call benchmark, under a private Xvfb display.

1. Process start to the first command answered for the main page: the program's benchmark
   build (stemcard-bench) against a bare GTK 3 + WebKitGTK window that loads a one-line page
   from a custom scheme and calls back once (bench_bare_window); median of N runs each,
   alternating. Goal: program / bare <= 1.15. The program's start-up update check goes to a
   loopback port that accepts connections and never answers (the server unreachable).
2. 1000 sequential calls of a trivial command from the page (test build driven through
   WebKitWebDriver, timed inside the page). Goal: median <= 0.5 ms per call.

Usage: run_bench.py [--runs 5] [--calls 1000] [--command NAME] [--earlier-files]
(--earlier-files: each run's HOME holds the earlier version's two files, taken over at start-up.)
(STEMCARD_BINARY_DIR names the build folder; default build/.)
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from harness import App, BINARY_DIR, Display  # noqa: E402


def write_earlier_files(home: Path):
    """Both configuration files of the earlier version, so every start takes them over."""
    import base64
    import json
    import re
    from cryptography.fernet import Fernet
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
    config = (BINARY_DIR / "generated" / "build_config.h").read_text()
    password = re.search(r'kStorePassword = "([^"]*)"', config).group(1)
    salt = re.search(r'kStoreSalt = "([^"]*)"', config).group(1)
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt.encode(),
                     iterations=100_000).derive(password.encode())
    mappings = {f"id-{i}": {"name": f"Mapping {i}", "tracks": {str(s): f"Track {s}" for s in range(1, 33)},
                            "channel_prefix": False, "created_at": "2024-01-01T00:00:00Z"} for i in range(20)}
    token = base64.b64encode(Fernet(base64.urlsafe_b64encode(key)).encrypt(json.dumps(mappings).encode())).decode()
    (home / ".config" / "Stemcard").mkdir(parents=True, exist_ok=True)
    (home / ".config" / "Stemcard" / "Stemcard.conf").write_text(
        "[General]\ninput_directory=/media/card\noutput_directory=/home/stems\n")
    (home / ".config" / "Quillmoor").mkdir(parents=True, exist_ok=True)
    (home / ".config" / "Quillmoor" / "Stemcard.conf").write_text(
        f"[TrackMappings]\nmappings_v2={token}\nlast_selected=id-3\n")


def time_to_first_reply(binary: Path, display: Display, update_url: str = "", earlier_files: bool = False) -> float:
    home = Path(tempfile.mkdtemp(prefix="stemcard-bench-"))
    if earlier_files:
        write_earlier_files(home)
    env = dict(os.environ, **display.env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               TMPDIR=str(home), NO_AT_BRIDGE="1", STEMCARD_TEST_UPDATE_URL=update_url)
    try:
        start = time.monotonic_ns()
        out = subprocess.run([str(binary)], env=env, capture_output=True, text=True, timeout=120).stdout
        for line in out.splitlines():
            if line.startswith("STEMCARD_FIRST_REPLY "):
                return (int(line.split()[1]) - start) / 1e6
        raise RuntimeError(f"{binary.name} printed no first reply: {out!r}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


# The page's clock is coarse (about 1 ms in WebKit), so calls are timed in batches of 20 and
# the per-call figure of each batch is its time / 20.
BATCH = 20
CALL_LOOP = """
const done = arguments[arguments.length - 1];
const cmd = arguments[0], n = arguments[1], batch = arguments[2];
(async () => {
  const perCall = [];
  for (let i = 0; i < n; i += batch) {
    const t0 = performance.now();
    for (let j = 0; j < batch; j++) await window.__STEMCARD__.invoke(cmd, {});
    perCall.push((performance.now() - t0) / batch);
  }
  return perCall;
})().then(done, e => done(String(e)));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--earlier-files", action="store_true",
                    help="start each run with both of the earlier version's files in HOME (taken over at start-up)")
    ap.add_argument("--command", default=None, help="trivial command to call (default: is_mixer_supported, "
                                                    "else stop_conversion)")
    opts = ap.parse_args()

    # An update server that never answers: the kernel completes the connection into the
    # backlog, nothing ever accepts it.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    update_url = f"https://127.0.0.1:{silent.getsockname()[1]}"

    with Display() as display:
        # Warm the file-system caches once for both programs.
        time_to_first_reply(BINARY_DIR / "bench_bare_window", display)
        time_to_first_reply(BINARY_DIR / "stemcard-bench", display, update_url)
        bare, prog = [], []
        for _ in range(opts.runs):
            bare.append(time_to_first_reply(BINARY_DIR / "bench_bare_window", display))
            prog.append(time_to_first_reply(BINARY_DIR / "stemcard-bench", display, update_url, opts.earlier_files))
        mb, mp = statistics.median(bare), statistics.median(prog)
        print(f"start-up to first answered command, median of {opts.runs}:")
        print(f"  bare GTK + WebKitGTK window: {mb:8.1f} ms   (runs: {', '.join(f'{x:.0f}' for x in bare)})")
        print(f"  stemcard main page{' (earlier files)' if opts.earlier_files else ''}: {mp:8.1f} ms   (runs: {', '.join(f'{x:.0f}' for x in prog)})")
        print(f"  ratio: {mp / mb:.2f}x (goal <= 1.15x)")

        with App(display) as app:
            app.wait_ready()
            cmd = opts.command
            if cmd is None:
                cmd = "is_mixer_supported" if app.invoke("is_mixer_supported")["ok"] else "stop_conversion"
            times = app.execute_async(CALL_LOOP, cmd, opts.calls, BATCH, timeout=600)
            if isinstance(times, str):
                raise RuntimeError(times)
            med = statistics.median(times)
            print(f"{opts.calls} sequential calls of {cmd} from the page:")
            print(f"  median {med:.3f} ms per call (batches of {BATCH}), "
                  f"total {sum(times) * BATCH:.0f} ms (goal: median <= 0.5 ms)")


if __name__ == "__main__":
    main()
