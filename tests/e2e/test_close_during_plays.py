# ctest-labels: concurrency
"""The close against requests that keep coming: many kept RTSP connections,
`quit`, and then one PLAY on each of them, a millisecond apart, while the
host closes the plug-in. Nothing may start once the close has begun: no
data filter is added after the quit, and the host exits at once (a thread
left running past the close keeps the unloading host waiting for the RTSP
session time-out, or crashes it)."""

import re
import socket
import threading
import time
import unittest

import harness
from http_client import HTTP_PORT, wait_for_server
from xns_helpers import SETTINGS as XNS_SETTINGS, XNS_PORT, XnsClient

URL = "rtsp://127.0.0.1:%d/live" % HTTP_PORT
CONNECTIONS = 40
TRIALS = 10
# Idle XNS readers: the close ends them before the HTTP server's turn, which
# leaves the PLAYs a few milliseconds to land in.
XNS_READERS = 5
# The close of an idle plug-in takes milliseconds; a thread left behind
# holds the host for the session time-out (60 s).
EXIT_WITHIN_S = 8
# With nothing coming, the close ends every idle connection at once: tens of
# milliseconds, under Wine too (whose process exit adds about a second).
IDLE_CLOSE_WITHIN_S = 2


def setup_session(sock, cseq):
    """SETUP on a kept connection; returns the session the server gives."""
    sock.sendall(("SETUP %s RTSP/1.0\r\nCSeq: %d\r\n"
                  "Transport: RTP/AVP;multicast\r\n\r\n" % (URL, cseq)).encode("latin-1"))
    held = b""
    while b"\r\n\r\n" not in held:
        data = sock.recv(4096)
        if not data:
            raise AssertionError("the server closed an RTSP connection at SETUP")
        held += data
    head = held.partition(b"\r\n\r\n")[0].decode("latin-1")
    if not head.startswith("RTSP/1.0 200"):
        raise AssertionError("SETUP refused: %r" % head)
    session = re.search(r"\r\nSession: *([^;\r\n]+)", head)
    if not session:
        raise AssertionError("SETUP gave no session: %r" % head)
    return session.group(1).strip()


class CloseDuringPlaysTest(unittest.TestCase):
    def trial(self, number):
        host = harness.Host(settings=dict(XNS_SETTINGS, EnableHTTP=1, mcProto=1))
        self.addCleanup(host.close)
        wait_for_server()
        for _ in range(XNS_READERS):
            self.addCleanup(XnsClient(XNS_PORT).close)
        host.wait_for(lambda: host.status()["data_filters"] == 0, 10, "no consumer at the start")
        kept = []
        for i in range(CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
            self.addCleanup(s.close)
            kept.append((s, setup_session(s, 1)))

        def play_all():
            for s, session in kept:
                try:
                    s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n"
                               % (URL, session)).encode("latin-1"))
                except OSError:
                    pass  # the close has ended this connection already
                time.sleep(0.0002)

        quit_at = len(host.stderr_lines)
        started = time.monotonic()
        host.command("quit")
        player = threading.Thread(target=play_all)
        player.start()
        try:
            code = host._reap(EXIT_WITHIN_S, "of quit while PLAYs came (trial %d)" % number)
        finally:
            player.join()
        took = time.monotonic() - started
        self.assertEqual(code, 0, host.output())
        # A PLAY before the close began may add the data filter; the close
        # removes it. None may be added after that, nor be left at the end.
        live = set()
        closed = False
        for line in host.stderr_lines[quit_at:]:
            added = re.search(r"add filter 0x4000 handle (\d+)", line)
            removed = re.search(r"del filter handle (\d+)", line)
            if added:
                self.assertFalse(closed, "a data filter added after the close (trial %d)\n%s"
                                 % (number, host.output()))
                live.add(added.group(1))
            elif removed:
                live.discard(removed.group(1))
            elif "closed plug-in" in line:
                closed = True
                self.assertEqual(live, set(), "a data filter outlived the close (trial %d)\n%s"
                                 % (number, host.output()))
        self.assertTrue(closed, host.output())
        return took

    def test_idle_connections_end_at_once(self):
        """Idle XNS readers and kept RTSP connections, each thread in a
        receive with a long deadline: the close ends them all at once."""
        for readers, kept_rtsp in ((0, 0), (XNS_READERS, 0), (0, CONNECTIONS),
                                   (XNS_READERS, CONNECTIONS)):
            with self.subTest(readers=readers, rtsp=kept_rtsp):
                host = harness.Host(settings=dict(XNS_SETTINGS, EnableHTTP=1, mcProto=1))
                self.addCleanup(host.close)
                wait_for_server()
                for _ in range(readers):
                    self.addCleanup(XnsClient(XNS_PORT).close)
                for _ in range(kept_rtsp):
                    s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
                    self.addCleanup(s.close)
                    setup_session(s, 1)
                quit_at = len(host.stderr_lines)
                started = time.monotonic()
                host.command("quit")
                host.wait_line(r"closed plug-in", timeout=EXIT_WITHIN_S, start=quit_at)
                took = time.monotonic() - started
                code = host._reap(EXIT_WITHIN_S, "of quit with idle connections")
                self.assertEqual(code, 0, host.output())
                print("close with %d idle XNS readers and %d kept RTSP connections: %.3f s"
                      % (readers, kept_rtsp, took))
                self.assertLess(took, IDLE_CLOSE_WITHIN_S, host.output())

    def test_plays_during_the_close_start_nothing(self):
        took = [self.trial(n) for n in range(1, TRIALS + 1)]
        print("close with %d PLAYs coming: exits in %s s"
              % (CONNECTIONS, ", ".join("%.2f" % t for t in took)))


if __name__ == "__main__":
    harness.main()
