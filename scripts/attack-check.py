#!/usr/bin/env python3
"""The status server under attack, on loopback only.

Runs torvi-client replaying a file with its exporter on 127.0.0.1, then at
once: 460 connections that send half a request and then a byte a second,
a 100 MB chunked body, a gzip bomb (a small body that inflates to 1 GB,
and one over the body limit), 20 live-page streams read at 10 Hz and one
stream that is never read. Meanwhile it scrapes /metrics every 200 ms:
every scrape must answer within 1 s, the replay must keep its pace, the
unread stream must be dropped, and the process's peak RSS must stay under
30 MB. Bounded: about 490 connections (under the server's 512, so the check
sees the stream cap at work, not evictions), about 20 s.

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

HOLD = 460  # with the streams and scrapes, under the server's 512 places
SCRAPE_LIMIT_S = 1.0
RSS_LIMIT_KB = 30 * 1024
DURATION_S = 8.0
STREAMS = 20
STREAM_CAP = 16  # the server's
STREAM_HZ = 10
REPLAY_HZ = 60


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


def frames_read(port):
    s = connect(port)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    reply = read_reply(s)
    s.close()
    m = re.search(rb"\ntorvi_telemetry_frames_read_total (\S+)", reply)
    return float(m.group(1)) if m else 0.0


def stream_reader(port, stop, counts, states, i):
    """A live page's stream, read as a browser would; past the server's cap
    of streams, a 503. Its state: "served" (a 200), "refused" (a 503), or
    "evicted": closed before any answer, which the server does to a new
    connection that has sent nothing yet when the attack holds every place
    it has (the one idle longest goes first)."""
    events = 0
    state = "evicted"
    try:
        s = connect(port)
        s.sendall(b"GET /live/events?hz=%d HTTP/1.1\r\nHost: x\r\n\r\n" % STREAM_HZ)
        s.settimeout(1)
        while not stop.is_set():
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            if chunk.startswith(b"HTTP/1.1 503 "):
                state = "refused"
                break
            if chunk.startswith(b"HTTP/1.1 200 "):
                state = "served"
            events += chunk.count(b"\n\ndata: ") + chunk.startswith(b"data: ")
        s.close()
    except OSError:
        pass
    counts[i] = events
    states[i] = state


def stalled_stream(port):
    """A stream that is never read, with a small receive buffer."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /live/events?hz=30 HTTP/1.1\r\nHost: x\r\n\r\n")
    return s


def server_let_go(port, s, timeout):
    """True once the server's end of the connection has left ESTABLISHED,
    read off /proc/net/tcp so that nothing is read from the client's end:
    a read would drain the buffers the server is stalled on."""
    client_port = s.getsockname()[1]
    end = time.monotonic() + timeout
    while True:
        state = None
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if (int(local.split(":")[1], 16) == port
                        and int(remote.split(":")[1], 16) == client_port):
                    state = fields[3]
        if state != "01":  # gone, or closing
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(0.1)


def dropped(s, timeout):
    """True when the server has closed the stream: what it still holds is read
    to its end within the time-out, where a live stream goes on for ever."""
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            s.settimeout(max(end - time.monotonic(), 0.01))
            if not s.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except (socket.timeout, OSError):
        pass
    return False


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
        counts = [0] * STREAMS
        states = ["evicted"] * STREAMS
        stalled = stalled_stream(port)
        workers = [threading.Thread(target=slow_clients, args=(port, stop, held)),
                   threading.Thread(target=chunked_body, args=(port, result)),
                   threading.Thread(target=gzip_bombs, args=(port, result))]
        workers += [threading.Thread(target=stream_reader, args=(port, stop, counts, states, i))
                    for i in range(STREAMS)]
        for w in workers:
            w.start()
        worst = 0.0
        scrapes = 0
        start = time.monotonic()
        frames_before = frames_read(port)
        end = start + DURATION_S
        while time.monotonic() < end:
            worst = max(worst, scrape(port))
            scrapes += 1
            time.sleep(0.2)
        pace = (frames_read(port) - frames_before) / (time.monotonic() - start)
        stop.set()
        for w in workers:
            w.join(timeout=30)
        served = [n for n, st in zip(counts, states) if st == "served"]
        refused = states.count("refused")
        evicted = states.count("evicted")
        # The stream never read: the server lets it go once its buffers have
        # filled and nothing has moved for a while (how soon they fill
        # depends on the kernel), and what it had sent then ends in a close.
        was_dropped = server_let_go(port, stalled, 30) and dropped(stalled, 5)
        stalled.close()
        rss = peak_rss_kb(proc.pid)
        if proc.poll() is not None:
            fail(f"torvi-client exited with {proc.returncode}")
        print(f"attack-check: {held[0] if held else 0} slow connections held, "
              f"chunked body refused after {result.get('chunked_sent', 0) // 1024} KiB sent "
              f"({result.get('chunked_reply', b'')[:12]!r}), gzip small "
              f"{result.get('gzip_small', b'')[:12]!r}, big {result.get('gzip_big', b'')[:12]!r}; "
              f"{scrapes} scrapes, slowest {worst * 1000:.0f} ms; peak RSS {base_rss // 1024} MB "
              f"before, {rss / 1024:.1f} MB after; {STREAMS} live streams asked for, "
              f"{len(served)} served at {min(served or [0]) / DURATION_S:.1f} to "
              f"{max(served or [0]) / DURATION_S:.1f} events/s, {refused} refused, "
              f"{evicted} cut off by the connection limit, "
              f"the unread one {'dropped' if was_dropped else 'kept'}; replay at "
              f"{pace:.1f} frames/s")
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
        if not was_dropped:
            fail("a live stream that is never read was kept")
        # Past the cap every stream is refused; a few may be cut off before
        # they ask, while the slow connections hold the server's places.
        if len(served) > STREAM_CAP or len(served) < STREAM_CAP // 2:
            fail(f"{len(served)} live streams served beside the unread one, "
                 f"{refused} refused, {evicted} cut off")
        if min(served or [0]) == 0:
            fail("a live stream got no event")
        if pace < 0.9 * REPLAY_HZ:
            fail(f"the replay fell behind: {pace:.1f} frames/s")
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
