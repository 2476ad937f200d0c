#!/usr/bin/env python3
"""The status server under attack, on loopback only.

Runs torvi-client replaying a file with its exporter on 127.0.0.1, then at
once: 500 connections that send half a request and then a byte a second,
a 100 MB chunked body, and a gzip bomb (a small body that inflates to 1 GB,
and one over the body limit). Meanwhile it scrapes /metrics every 200 ms:
every scrape must answer within 1 s, and the process's peak RSS must stay
under 30 MB. Bounded: 500 connections, about 15 s.

Usage: scripts/attack-check.py BUILD_DIR
"""
import gzip
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HOLD = 500
SCRAPE_LIMIT_S = 1.0
RSS_LIMIT_KB = 30 * 1024
DURATION_S = 8.0


def fail(msg):
    print(f"attack-check: FAILED: {msg}", file=sys.stderr)
    sys.exit(1)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.settimeout(5)
    return s


def read_reply(s):
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data:
                head, _, body = data.partition(b"\r\n\r\n")
                m = re.search(rb"Content-Length: (\d+)", head)
                if m and len(body) >= int(m.group(1)):
                    break
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def scrape(port):
    start = time.monotonic()
    s = connect(port)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    reply = read_reply(s)
    s.close()
    took = time.monotonic() - start
    if not reply.startswith(b"HTTP/1.1 200 ") or b"iracing_connected" not in reply:
        fail(f"scrape answered {reply[:80]!r}")
    return took


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def slow_clients(port, stop, held):
    socks = []
    for i in range(HOLD):
        try:
            s = connect(port)
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: slow\r\nX-Slow: ")
            socks.append(s)
        except OSError:
            pass
    held.append(len(socks))
    while not stop.wait(1.0):
        for s in socks:
            try:
                s.send(b"a")
            except OSError:
                pass
    for s in socks:
        s.close()


def chunked_body(port, result):
    s = connect(port)
    sent = 0
    chunk = b"%x\r\n" % 65536 + b"x" * 65536 + b"\r\n"
    try:
        s.sendall(b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        while sent < 100 * 1024 * 1024:
            s.sendall(chunk)
            sent += 65536
        s.sendall(b"0\r\n\r\n")
    except OSError:
        pass  # refused and closed: what should happen
    result["chunked_sent"] = sent
    result["chunked_reply"] = read_reply(s)[:40]
    s.close()


def gzip_bombs(port, result):
    small = gzip.compress(b"\0" * (16 * 1024 * 1024), 9)  # ~16 KB, 16 MB inflated
    big = gzip.compress(b"\0" * (1024 * 1024 * 1024), 9)  # ~1 MB, 1 GB inflated
    for name, body in (("gzip_small", small[: 12 * 1024]), ("gzip_big", big)):
        s = connect(port)
        try:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        except OSError:
            pass
        result[name] = read_reply(s)[:40]
        s.close()


def main():
    if len(sys.argv) != 2:
        fail("usage: attack-check.py BUILD_DIR")
    build = sys.argv[1]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.Popen(
        [os.path.join(build, "torvi-client"), "-tui=false", "-replay.loop",
         "-replay.file=" + os.path.join(root, "samples", "demo.ibt"),
         "-clickhouse.enabled=false", "-nats.enabled=false", "-metrics.addr=127.0.0.1:0",
         "-log.interval=1m"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        deadline = time.monotonic() + 20
        while port is None and time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            m = re.search(r"Server listening at http://127\.0\.0\.1:(\d+)/metrics", line)
            if m:
                port = int(m.group(1))
        if port is None:
            fail("no listening line")
        threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
        base_rss = peak_rss_kb(proc.pid)

        stop = threading.Event()
        held = []
        result = {}
        workers = [threading.Thread(target=slow_clients, args=(port, stop, held)),
                   threading.Thread(target=chunked_body, args=(port, result)),
                   threading.Thread(target=gzip_bombs, args=(port, result))]
        for w in workers:
            w.start()
        worst = 0.0
        scrapes = 0
        end = time.monotonic() + DURATION_S
        while time.monotonic() < end:
            worst = max(worst, scrape(port))
            scrapes += 1
            time.sleep(0.2)
        stop.set()
        for w in workers:
            w.join(timeout=30)
        rss = peak_rss_kb(proc.pid)
        if proc.poll() is not None:
            fail(f"torvi-client exited with {proc.returncode}")
        print(f"attack-check: {held[0] if held else 0} slow connections held, "
              f"chunked body refused after {result.get('chunked_sent', 0) // 1024} KiB sent "
              f"({result.get('chunked_reply', b'')[:12]!r}), gzip small "
              f"{result.get('gzip_small', b'')[:12]!r}, big {result.get('gzip_big', b'')[:12]!r}; "
              f"{scrapes} scrapes, slowest {worst * 1000:.0f} ms; peak RSS {base_rss // 1024} MB "
              f"before, {rss / 1024:.1f} MB after")
        if not result.get("chunked_reply", b"").startswith(b"HTTP/1.1 413"):
            fail(f"chunked body answered {result.get('chunked_reply')!r}")
        if not result.get("gzip_big", b"").startswith(b"HTTP/1.1 413"):
            fail(f"large gzip body answered {result.get('gzip_big')!r}")
        if not result.get("gzip_small", b"").startswith(b"HTTP/1.1 200"):
            fail(f"small gzip body answered {result.get('gzip_small')!r}")
        if worst > SCRAPE_LIMIT_S:
            fail(f"a scrape took {worst:.2f} s")
        if rss > RSS_LIMIT_KB:
            fail(f"peak RSS {rss} kB")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
    print("attack-check: passed")


if __name__ == "__main__":
    main()
