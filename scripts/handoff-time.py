#!/usr/bin/env python3
"""Times a hand-off: a second `talvo` started with a link, from its start to its end, while a
first instance runs.

By default the first instance is played by this script: it holds the instance lock and
answers on the local socket the way the running window does (lock and socket named after the
settings directory, in a private XDG_RUNTIME_DIR), so the figure is the second process's own
cost: its start, the hand-over and the wait for the acknowledgement.

With --real-first, COMMAND itself runs as the first instance (it needs a display: run the
script under xvfb-run), on a private settings directory and SIP port, so the figure also holds
the window's own handling of each hand-off (fields filled, call window shown) before it
answers.

usage: scripts/handoff-time.py [--runs N] [--real-first] -- COMMAND [ARGS...]
COMMAND is run with "--config-dir DIR ombra:0612345678 |A12" appended, e.g.
    scripts/handoff-time.py -- build/app/talvo
    xvfb-run -a scripts/handoff-time.py --real-first -- build/app/talvo
"""
import argparse
import fcntl
import hashlib
import os
import signal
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


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_real_first(command, config, base, env):
    """Starts COMMAND as the first instance and returns it once it listens for hand-offs."""
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "Talvo.ini"), "w") as ini:
        ini.write(f"[SIP]\nLocalPort={free_udp_port()}\n")
    first = subprocess.Popen(command + ["--config-dir", config], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not os.path.exists(base + ".sock"):
        if first.poll() is not None:
            sys.exit(f"the first instance ended with status {first.returncode}")
        if time.monotonic() > deadline:
            first.kill()
            sys.exit("the first instance did not listen within 30 s")
        time.sleep(0.05)
    return first


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--real-first", action="store_true",
                        help="run COMMAND as the first instance instead of playing it")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        runtime = os.path.join(tmp, "runtime")
        config = os.path.join(tmp, "config")
        os.mkdir(runtime, 0o700)
        os.mkdir(os.path.join(runtime, "talvo"), 0o700)
        name = "talvo-" + hashlib.sha256(os.path.abspath(config).encode()).hexdigest()[:16]
        base = os.path.join(runtime, "talvo", name)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)

        first = None
        received = []
        if args.real_first:
            first = start_real_first(args.command, config, base, env)
        else:
            lock = open(base + ".lock", "w")
            fcntl.flock(lock, fcntl.LOCK_EX)
            server = socket.socket(socket.AF_UNIX)
            server.bind(base + ".sock")
            server.listen(8)
            threading.Thread(target=serve, args=(server, received), daemon=True).start()

        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            done = subprocess.run(args.command + ["--config-dir", config] + LINK, env=env)
            times.append((time.perf_counter() - start) * 1000)
            if done.returncode != 0:
                if first:
                    first.kill()
                sys.exit(f"the second process ended with status {done.returncode}")
        if first:
            # The window took every text: the second processes end only once it answered.
            first.send_signal(signal.SIGTERM)
            if first.wait(timeout=30) != 0:
                sys.exit(f"the first instance ended with status {first.returncode}")
            with open(os.path.join(config, "Talvo.ini")) as ini:
                phone = [line.strip() for line in ini if line.replace(" ", "").startswith("Phone=")]
            if [p.replace(" ", "") for p in phone] != ["Phone=0612345678"]:
                sys.exit(f"the window's number field held {phone} instead of 0612345678")
        elif received != ["".join(LINK)] * args.runs:
            sys.exit(f"received {received[:3]}... instead of {args.runs} times {''.join(LINK)}")
        kind = "real first instance" if first else "played first instance"
        print(f"hand-off ({kind}), second process start to end, {args.runs} runs: median {statistics.median(times):.1f} ms, "
              f"min {min(times):.1f} ms, max {max(times):.1f} ms (load average {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
