#!/usr/bin/env python3
"""Hostile load on the helper's listening port, measured on loopback.

Starts corvane-helper (no X display, private state directories), then for
floods of 1 000 and 20 000 pending TCP connections (silent, from ten source
addresses 127.0.0.2 ... 127.0.0.11) reports the helper's RSS and open
descriptors before, during and after the flood, and how long a real phone
(corvane-phone, from 127.0.0.1) needs to get `welcome` while the flood holds.
The 1 000 case runs the helper with a file limit of 1 024 (soft and hard, as
a default desktop session gives it); the 20 000 case gives it the hard limit.

Then wrong-code handshakes from one source (openssl s_client with another
code's key, 8 in parallel): attempts a second in the first two seconds and
over the following ten, whether a right-code phone from the same source still
gets in, and the status line the helper prints. When bench/transport_bench is
built, its BM_WrongCodeGuessing gives the same rates from an in-process client
with the back-off switched off (as before it existed) and on.

Usage: bench/hostile_load_bench.py [BUILD_DIR]   (default: build-rel next to
the source tree; targets corvane-helper and corvane-phone). The flood is held
by worker processes of 9 000 connections each.
"""

import os
import re
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-rel")
HELPER = os.path.join(BUILD, "src", "corvane-helper")
PHONE = os.path.join(BUILD, "tools", "phone", "corvane-phone")
PSK_IDENTITY = "Pallimo-v1"
SOURCES = [f"127.0.0.{i}" for i in range(2, 12)]


def start_helper(work, file_limit):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(work, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (file_limit, file_limit))

    helper = subprocess.Popen([HELPER], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              preexec_fn=limit, text=True)
    url = None
    deadline = time.time() + 30
    while time.time() < deadline and url is None:
        line = helper.stdout.readline()
        if not line:
            break
        match = re.match(r"Pairing URL: (\S+)", line)
        if match:
            url = match.group(1)
    if url is None:
        helper.kill()
        raise SystemExit("hostile_load_bench: the helper printed no pairing URL")
    # Keep draining its output so it never blocks on a full pipe.
    lines = []
    threading.Thread(target=lambda: [lines.append(l) for l in helper.stdout], daemon=True).start()
    return helper, url, lines


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def port_of(url):
    return int(re.search(r"[?&]port=(\d+)", url).group(1))


def code_of(url):
    return re.search(r"[?&]code=([A-Z0-9]+)", url).group(1)


def flood(port, count):
    """Holds `count` pending connections from worker processes (each under the
    file limit); returns a function that closes them all."""
    import multiprocessing
    per_worker = 9000
    workers = []
    for start in range(0, count, per_worker):
        ours, theirs = multiprocessing.Pipe()
        worker = multiprocessing.Process(target=flood_worker, args=(theirs, port, min(per_worker, count - start)))
        worker.start()
        workers.append((worker, ours))
    for _, pipe in workers:
        pipe.recv()

    def release():
        for worker, pipe in workers:
            pipe.send("close")
        for worker, _ in workers:
            worker.join()

    return release


def flood_worker(pipe, port, count):
    sockets = open_sockets(port, count)
    pipe.send(len(sockets))
    pipe.recv()
    for s in sockets:
        s.close()


def open_sockets(port, count, opening=b""):
    sockets = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((SOURCES[i % len(SOURCES)], 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        sockets.append(s)
    # Wait until every connect finished (accepted by the kernel).
    poller = select.poll()
    pending = {s.fileno() for s in sockets}
    for fd in pending:
        poller.register(fd, select.POLLOUT)
    deadline = time.time() + 60
    while pending and time.time() < deadline:
        for fd, _ in poller.poll(1000):
            poller.unregister(fd)
            pending.discard(fd)
    if opening:
        for s in sockets:
            try:
                s.send(opening)
            except OSError:
                pass
    return sockets


def phone_welcome_seconds(url):
    started = time.time()
    phone = subprocess.Popen([PHONE, "--url", url, "session", "--linger", "0.2"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    phone.stdin.write('{"hello":{"role":"control","deviceName":"Bench","version":4}}\n')
    phone.stdin.flush()
    took = None
    for line in phone.stdout:
        if line.startswith('{"welcome"'):
            took = time.time() - started
            break
    phone.stdin.close()
    try:
        phone.wait(timeout=30)
    except subprocess.TimeoutExpired:
        phone.kill()
    return took


def flood_case(count, file_limit):
    with tempfile.TemporaryDirectory() as work:
        helper, url, _ = start_helper(work, file_limit)
        port = port_of(url)
        try:
            time.sleep(1)
            before = (rss_mb(helper.pid), descriptors(helper.pid))
            release = flood(port, count)
            time.sleep(2)
            during = (rss_mb(helper.pid), descriptors(helper.pid))
            welcome = phone_welcome_seconds(url)
            during_peak = max(during[0], rss_mb(helper.pid))
            release()
            time.sleep(3)
            after = (rss_mb(helper.pid), descriptors(helper.pid))
            alive = helper.poll() is None
        finally:
            helper.terminate()
            helper.wait(timeout=10)
    return before, (during_peak, during[1]), after, welcome, alive


def guess_for(port, key, seconds, workers=8):
    """Wrong-code handshakes from 127.0.0.1 by `workers` parallel s_client
    loops for `seconds`; returns the finishing times."""
    stamps = []
    lock = threading.Lock()
    stop = time.time() + seconds

    def guesser():
        while time.time() < stop:
            subprocess.run(["openssl", "s_client", "-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-psk", key,
                            "-psk_identity", PSK_IDENTITY, "-connect", f"127.0.0.1:{port}", "-quiet", "-nocommands"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            with lock:
                stamps.append(time.time())

    threads = [threading.Thread(target=guesser) for _ in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return stamps


def wrong_code_rates():
    with tempfile.TemporaryDirectory() as work:
        helper, url, lines = start_helper(work, 20000)
        port = port_of(url)
        code = code_of(url)
        # Another valid-looking code: the key is HMAC-SHA256(code, identity).
        import hashlib
        import hmac
        wrong = "WR0NGC0D" if code != "WR0NGC0D" else "WR0NGC0E"
        key = hmac.new(wrong.encode(), PSK_IDENTITY.encode(), hashlib.sha256).hexdigest()
        started = time.time()
        stamps = guess_for(port, key, 12)
        # A right-code phone while the source is slowed down.
        welcome = phone_welcome_seconds(url)
        time.sleep(6)
        helper.terminate()
        helper.wait(timeout=10)
        first = sum(1 for t in stamps if t - started < 2) / 2
        later = sum(1 for t in stamps if 2 <= t - started < 12) / 10
        reports = [l.strip() for l in lines if l.startswith("Pairing code rejected")]
        return first, later, welcome, reports


def main():
    for tool in (HELPER, PHONE):
        if not os.access(tool, os.X_OK):
            raise SystemExit(f"hostile_load_bench: build {tool} first")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("| pending connections | helper file limit | RSS MB before / during / after | "
          "descriptors before / during / after | phone to welcome | helper alive |")
    print("|---|---|---|---|---|---|")
    for count, limit in ((1000, 1024), (20000, hard)):
        before, during, after, welcome, alive = flood_case(count, limit)
        welcome_text = f"{welcome:.2f} s" if welcome is not None else "no welcome"
        print(f"| {count} | {limit} | {before[0]:.1f} / {during[0]:.1f} / {after[0]:.1f} | "
              f"{before[1]} / {during[1]} / {after[1]} | {welcome_text} | {'yes' if alive else 'NO'} |", flush=True)
    first, later, welcome, reports = wrong_code_rates()
    print()
    print(f"wrong-code attempts from one source (8 parallel s_client processes): {first:.1f}/s in the first 2 s, "
          f"{later:.1f}/s over the next 10 s")
    print(f"right-code phone from the same source meanwhile: "
          f"{'%.2f s' % welcome if welcome is not None else 'no welcome'} to welcome")
    for report in reports:
        print(f"status output: {report}")
    # The same guessing from an in-process client, which is not bound by
    # process start-up, with the back-off off (as before it existed) and on.
    bench = os.path.join(BUILD, "bench", "transport_bench")
    if os.access(bench, os.X_OK):
        print()
        result = subprocess.run([bench, "--benchmark_filter=WrongCodeGuessing"], capture_output=True, text=True)
        for line in result.stdout.splitlines():
            if line.startswith("BM_WrongCodeGuessing"):
                print("back-off " + ("off" if "/0/" in line else "on ") + ": " + " ".join(line.split()[-2:]))


if __name__ == "__main__":
    main()
