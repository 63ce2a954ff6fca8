#!/usr/bin/env python3
"""Channel-list pages under load: 1,000 list requests from 20 concurrent curl
processes against the relayer's HTTP server while an HTTP stream plays, then
the same load against a peer (Python's threading HTTP server serving the very
same page bytes from memory), measured in the same run.

Prints requests per second of both, their ratio, the errors, and the largest
gap between two reads of the stream during the relayer's run.

    bench/channel_list_requests.py [--requests N] [--clients N]

Runs the real dvbcore from build/dist (NIMBUS_DIST overrides) in a private
network namespace, as the e2e tests do.
"""

import argparse
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

PORT, PEER_PORT = 8000, 8001
# The list route's pages: favourites, and channel pages of one, two and more
# pages (the groups that make-media writes).
PATHS = [
    "/list.htm",
    "/list.htm?favid=1&p=0&name=Essentials",
    "/list.htm?favid=2&p=0&name=Big%20Mix",
    "/list.htm?favid=2&p=1&name=Big%20Mix",
    "/list.htm?favid=4&p=0&name=All%20Channels",
    "/list.htm?favid=4&p=1&name=All%20Channels",
]


class StreamWatch:
    """Reads an HTTP stream and keeps the largest pause between two reads."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        self.sock.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
        self.bytes = 0
        self.max_gap = 0.0
        self.closed = False
        self.measuring = False
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        last = time.monotonic()
        try:
            while not self.stopping:
                chunk = self.sock.recv(65536)
                now = time.monotonic()
                if not chunk:
                    break
                if self.measuring:
                    self.max_gap = max(self.max_gap, now - last)
                last = now
                self.bytes += len(chunk)
        except OSError:
            pass
        self.closed = not self.stopping

    def stop(self):
        self.stopping = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()


def fetch(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def load(port, requests, clients):
    """`clients` curl processes at once, each fetching its share of the
    `requests` URLs one after another; returns (seconds, errors)."""
    configs = []
    for c in range(clients):
        with tempfile.NamedTemporaryFile("w", suffix=".curl", delete=False) as cfg:
            for i in range(c, requests, clients):
                cfg.write('url = "http://127.0.0.1:%d%s"\noutput = "/dev/null"\n'
                          % (port, PATHS[i % len(PATHS)]))
            configs.append(cfg.name)
    try:
        start = time.monotonic()
        procs = [subprocess.Popen(["curl", "-s", "--http1.0", "--max-time", "20",
                                   "-w", "%{http_code}\n", "-K", name],
                                  stdout=subprocess.PIPE, text=True) for name in configs]
        outputs = [p.communicate(timeout=300)[0] for p in procs]
        seconds = time.monotonic() - start
    finally:
        for name in configs:
            os.unlink(name)
    codes = "".join(outputs).split()
    errors = (requests - len(codes)) + sum(1 for c in codes if c != "200")
    return seconds, errors


def peer_server(pages):
    """A threading HTTP/1.0 server that answers each path with the bytes the
    relayer sent for it."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            body = pages.get(self.path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", PEER_PORT), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--clients", type=int, default=20)
    args = ap.parse_args()
    harness.enter_netns()

    with harness.Host(settings={"EnableHTTP": 1}, channel=1) as host:
        harness.wait_until(lambda: host.status()["signal"] == 1, 10, "signal")
        harness.wait_until(lambda: _port_open(PORT), 10, "the HTTP server")
        pages = {}
        for path in PATHS:
            reply = fetch(PORT, path)
            head, _, body = reply.partition(b"\r\n\r\n")
            if b" 200 " not in head.split(b"\r\n")[0] or not body.rstrip().endswith(b"</html>"):
                raise SystemExit("bad reply for %s: %r" % (path, reply[:200]))
            pages[path] = body

        stream = StreamWatch()
        harness.wait_until(lambda: stream.bytes > 100000, 10, "the stream playing")
        # The stream's own rhythm first (the source's packs are paced by their
        # clock), then the same under the load.
        stream.measuring = True
        time.sleep(2)
        quiet_gap, stream.max_gap = stream.max_gap, 0.0
        ours_s, ours_err = load(PORT, args.requests, args.clients)
        stream.measuring = False
        stream_ok = not stream.closed
        stream.stop()

    server = peer_server(pages)
    try:
        peer_s, peer_err = load(PEER_PORT, args.requests, args.clients)
    finally:
        server.shutdown()

    ours_rps, peer_rps = args.requests / ours_s, args.requests / peer_s
    print("list requests: %d from %d concurrent curl processes" % (args.requests, args.clients))
    print("relayer:                 %8.0f req/s  errors %d" % (ours_rps, ours_err))
    print("peer (Python threading): %8.0f req/s  errors %d" % (peer_rps, peer_err))
    print("ratio relayer/peer:      %8.2f" % (ours_rps / peer_rps))
    print("stream during the load:  %s, largest gap between reads %.0f ms "
          "(%.0f ms in 2 s without load)"
          % ("kept playing" if stream_ok else "CLOSED", stream.max_gap * 1000, quiet_gap * 1000))
    return 0 if ours_err == 0 and stream_ok else 1


def _port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
