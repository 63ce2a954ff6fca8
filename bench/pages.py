#!/usr/bin/env python3
"""Page benchmark: 1,000 list requests from 20 concurrent clients while one
HTTP stream plays. Prints the requests per second, the errors (expected 0),
the longest pause in the stream during the run, and, as the peer measured in
the same run, Python's http.server serving the same pages as static files
to the same clients, with the ratio of the two rates.

Run from the source tree after a build:  bench/pages.py [build]
It enters a private network namespace, like the e2e tests.
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

REQUESTS = 1000
CONCURRENCY = 20
PATHS = ["/list.htm", "/list.htm?favid=2&p=0&name=Big_Mix", "/list.htm?favid=2&p=1&name=Big_Mix",
         "/list.htm?favid=4&p=0&name=All_Channels", "/set_ch.htm"]
PEER_PORT = 8020


def get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


def load(port, paths):
    """REQUESTS GETs over CONCURRENCY threads; returns (seconds, errors, replies)."""
    counter = iter(range(REQUESTS))
    lock = threading.Lock()
    errors = []
    replies = {}

    def worker():
        while True:
            with lock:
                i = next(counter, None)
            if i is None:
                return
            path = paths[i % len(paths)]
            try:
                reply = get(port, path)
                if not reply.startswith(b"HTTP/1.0 200 OK") or not reply.rstrip().endswith(b"</html>"):
                    raise ValueError("bad reply for %s: %r" % (path, reply[:80]))
                replies.setdefault(path, reply)
            except Exception as e:  # every failure is counted and shown
                with lock:
                    errors.append(str(e))

    threads = [threading.Thread(target=worker) for _ in range(CONCURRENCY)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start, errors, replies


def stream_main(out_path):
    """A stream reader in its own process (so the load's threads cannot hold
    it up): logs the arrival time of every chunk until it is ended."""
    sock = socket.create_connection(("127.0.0.1", 8000), timeout=10)
    sock.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
    with open(out_path, "w", buffering=1) as f:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            f.write("%d %d\n" % (time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000, len(data)))


def longest_pause(log_path, start, end):
    """The longest time between arrivals within [start, end] (monotonic seconds)."""
    times = []
    with open(log_path) as f:
        for line in f:
            us, _ = line.split()
            times.append(int(us) / 1e6)
    inside = [t for t in times if start <= t <= end]
    before = [t for t in times if t < start][-1:]
    after = [t for t in times if t > end][:1]
    points = before + inside + after
    return max((b - a for a, b in zip(points, points[1:])), default=float("inf")), len(times)


def main():
    harness.enter_netns()
    harness._in_netns_setup()
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    os.environ.setdefault("NIMBUS_DIST", os.path.join(build, "dist"))
    with harness.Host(settings={"EnableHTTP": 1}) as host:
        harness.wait_until(lambda: _listening(8000), 10, "the HTTP server")
        log = os.path.join(host.folder, "stream.log")
        reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--stream", log])
        harness.wait_until(lambda: os.path.exists(log) and os.path.getsize(log) > 2000, 10,
                           "the stream flowing")
        start = time.monotonic()
        seconds, errors, replies = load(8000, PATHS)
        end = time.monotonic()
        alive = host.running()
        reader.terminate()
        reader.wait(10)
        pause, chunks = longest_pause(log, start, end)
    print("relayer: %d requests from %d clients in %.2f s: %.0f requests/s, %d errors"
          % (REQUESTS, CONCURRENCY, seconds, REQUESTS / seconds, len(errors)))
    for e in errors[:5]:
        print("  error:", e)
    print("stream during the run: longest pause between arrivals %.1f ms (%d chunks in all), "
          "host %s" % (pause * 1000, chunks, "running" if alive else "ENDED"))

    # The peer: the same pages as static files.
    folder = tempfile.mkdtemp(prefix="pages-")
    names = []
    for i, path in enumerate(PATHS):
        name = "page%d.htm" % i
        body = replies[path].split(b"\r\n\r\n", 1)[1]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(body)
        names.append("/" + name)
    peer = subprocess.Popen([sys.executable, "-m", "http.server", str(PEER_PORT), "--bind",
                             "127.0.0.1", "--directory", folder],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        harness.wait_until(lambda: _listening(PEER_PORT), 10, "the peer server")
        peer_seconds, peer_errors, _ = load(PEER_PORT, names)
    finally:
        peer.terminate()
        peer.wait(10)
    print("peer (python http.server, static copies): %.0f requests/s, %d errors"
          % (REQUESTS / peer_seconds, len(peer_errors)))
    print("rate ratio relayer / peer: %.2f" % (peer_seconds / seconds))


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--stream":
        stream_main(sys.argv[2])
    else:
        main()
