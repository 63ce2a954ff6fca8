#!/usr/bin/env python3
"""XNS reading benchmark, against the host's own pack count in the same run.

1. One XNS client reads in a loop for 10 s at the real-time pace; it counts
   the packs it receives against the packs the host delivered in the same
   window (ratio 1.0: none missed).
2. Host processor time over 10 s with ten HTTP streams alone (the fan-out
   case), then with five XNS readers and ten HTTP streams together; the
   ratio of the two shows what the XNS readers add.

Run from the build tree:  NIMBUS_DIST=build/dist python3 bench/xns_readers.py
It enters a private network namespace, like the end-to-end tests.
"""

import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "xns_client"))

import harness  # noqa: E402
from xns_client import XnsClient, XnsError  # noqa: E402

XNS_PORT, HTTP_PORT = 1400, 8000
WINDOW = 10.0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Reader(threading.Thread):
    """Reads in a loop; counts whole packs received."""

    def __init__(self):
        super().__init__(daemon=True)
        self.client = XnsClient(XNS_PORT)
        line = self.client.command("OPEN,bench.(0).mpg")
        if line != "2147483647 OK":
            raise SystemExit("OPEN refused: %r" % line)
        self.packs = 0
        self.stop = False

    def run(self):
        try:
            while not self.stop:
                line, data = self.client.read(65536)
                if data:
                    self.packs += 1
        except (XnsError, OSError):
            pass


class HttpStream(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=5)
        self.sock.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
        self.bytes = 0
        self.stop = False

    def run(self):
        try:
            while not self.stop:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                self.bytes += len(chunk)
        except OSError:
            pass


def measure(host, seconds):
    pid = host.process.pid
    p0, c0, t0 = host.status()["packs"], cpu_seconds(pid), time.monotonic()
    harness.wait_until(lambda: time.monotonic() - t0 >= seconds, seconds + 5, "the window")
    p1, c1, t1 = host.status()["packs"], cpu_seconds(pid), time.monotonic()
    return p1 - p0, (c1 - c0) / (t1 - t0)


def stop_all(threads):
    for t in threads:
        t.stop = True
    for t in threads:
        if isinstance(t, Reader):
            t.client.close()
        else:
            t.sock.close()
        t.join(5)


def main():
    harness.enter_netns()
    harness._in_netns_setup()
    with harness.Host(settings={"EnableXNS": 1, "XNS_PORT": XNS_PORT, "EnableHTTP": 1,
                                "HTTP_PORT": HTTP_PORT}) as host:
        host.wait_for(lambda: host.status()["signal"] == 1, 10, "signal")

        reader = Reader()
        reader.start()
        host.wait_for(lambda: reader.packs > 0, 10, "the first pack")
        start = reader.packs
        delivered, _ = measure(host, WINDOW)
        received = reader.packs - start
        stop_all([reader])
        print("xns one reader, %.0f s real time: host delivered %d packs, reader received %d,"
              " ratio %.3f" % (WINDOW, delivered, received, received / max(delivered, 1)))

        try:
            http = [HttpStream() for _ in range(10)]
        except OSError as error:
            print("http streams unavailable (%s): CPU comparison skipped" % error)
            return 0
        for t in http:
            t.start()
        host.wait_for(lambda: all(t.bytes > 0 for t in http), 10, "ten HTTP streams")
        _, cpu_http = measure(host, WINDOW)
        readers = [Reader() for _ in range(5)]
        for r in readers:
            r.start()
        host.wait_for(lambda: all(r.packs > 0 for r in readers), 10, "five XNS readers")
        starts = [r.packs for r in readers]
        delivered, cpu_both = measure(host, WINDOW)
        got = [r.packs - s for r, s in zip(readers, starts)]
        stop_all(readers + http)
        print("host CPU, 10 HTTP streams: %.1f %% of one core" % (100 * cpu_http))
        print("host CPU, 10 HTTP streams + 5 XNS readers: %.1f %% of one core (ratio %.2f)"
              % (100 * cpu_both, cpu_both / max(cpu_http, 1e-6)))
        print("five readers received %s of %d delivered packs (worst ratio %.3f)"
              % (got, delivered, min(got) / max(delivered, 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
