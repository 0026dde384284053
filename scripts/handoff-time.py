#!/usr/bin/env python3
"""Times a hand-off: a second `talvo` started with a link, from its start to its end, while a
first instance runs.

The first instance is played by this script: it holds the instance lock and answers on the
local socket the way the running window does (lock and socket named after the settings
directory, in a private XDG_RUNTIME_DIR), so the figure is the second process's own cost:
its start, the hand-over and the wait for the acknowledgement.

usage: scripts/handoff-time.py [--runs N] -- COMMAND [ARGS...]
COMMAND is run with "--config-dir DIR ombra:0612345678 |A12" appended, e.g.
    scripts/handoff-time.py -- build/app/talvo
"""
import argparse
import fcntl
import hashlib
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LINK = ["ombra:0612345678", "|A12"]


def serve(server, received):
    while True:
        conn, _ = server.accept()
        with conn:
            conn.settimeout(5)
            data = b""
            while len(data) < 5 or len(data) < 5 + data[4]:
                chunk = conn.recv(512)
                if not chunk:
                    break
                data += chunk
            if data[:4] == b"TLV1" and len(data) >= 5 + data[4]:
                received.append(data[5:5 + data[4]].decode("utf-8", "replace"))
                conn.sendall(b"\x06")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        runtime = os.path.join(tmp, "runtime")
        config = os.path.join(tmp, "config")
        os.mkdir(runtime, 0o700)
        os.mkdir(os.path.join(runtime, "talvo"), 0o700)
        name = "talvo-" + hashlib.sha256(os.path.abspath(config).encode()).hexdigest()[:16]
        base = os.path.join(runtime, "talvo", name)

        lock = open(base + ".lock", "w")
        fcntl.flock(lock, fcntl.LOCK_EX)
        server = socket.socket(socket.AF_UNIX)
        server.bind(base + ".sock")
        server.listen(8)
        received = []
        threading.Thread(target=serve, args=(server, received), daemon=True).start()

        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            done = subprocess.run(args.command + ["--config-dir", config] + LINK, env=env)
            times.append((time.perf_counter() - start) * 1000)
            if done.returncode != 0:
                sys.exit(f"the second process ended with status {done.returncode}")
        if received != ["".join(LINK)] * args.runs:
            sys.exit(f"received {received[:3]}... instead of {args.runs} times {''.join(LINK)}")
        print(f"hand-off, second process start to end, {args.runs} runs: median {statistics.median(times):.1f} ms, "
              f"min {min(times):.1f} ms, max {max(times):.1f} ms (load average {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
