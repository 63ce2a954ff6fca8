# ctest-labels: concurrency
"""Live sources that fail: the head-end killed and started again, a wrong
address and an unknown host name, 1 % of the TS packets damaged or lost, and
an HLS source that arrives six seconds at a time. The host says why on its
status line, opens the source again with back-off without spinning, keeps
its threads and memory flat, and hands on packs by the source's clock.

NIMBUS_LONG=1 runs the long forms: 20 restarts and 10 minutes of damage."""

import os
import random
import socket
import statistics
import struct
import subprocess
import threading
import time
import unittest

import harness
import live_headend as he
from http_client import StreamReader, wait_for_server
from soak.load import thread_count

LONG = os.environ.get("NIMBUS_LONG") == "1"
SETTINGS = {"EnableHTTP": 1, "AlwaysBroadcast": 1}
HTTP_URL = "http://127.0.0.1:8000/dvbcore.mpg"


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class LiveFaultTest(unittest.TestCase):
    def start_host(self, url, extra=None, args=()):
        host = harness.Host(settings=SETTINGS, args=args,
                            channels_text=he.channels_ini([(1, "Live", url, extra or {})]))
        self.addCleanup(host.close)
        return host

    def test_head_end_killed_and_started_again(self):
        feed = he.udp_feed("239.10.1.1", 6010)
        feed.start()
        self.addCleanup(feed.kill)
        host = self.start_host("udp://239.10.1.1:6010")
        pid = host.process.pid
        host.wait_for(lambda: host.status()["signal"] == 1, 15, "the first signal")
        wait_for_server()
        threads = memory = None
        cycles = 20 if LONG else 3
        for cycle in range(cycles):
            viewer = StreamReader()
            self.addCleanup(viewer.close)
            harness.wait_until(lambda: viewer.body_size() > 100000, 10, "the viewer's stream")
            feed.kill()
            killed = time.monotonic()
            host.wait_for(lambda: host.status()["signal"] == 0, 3, "no signal after the kill")
            lost = time.monotonic() - killed
            self.assertLess(lost, 2.0, "cycle %d: the signal went %.2f s after the kill" % (cycle, lost))
            host.wait_for(lambda: "no data" in host.status()["problem"], 3,
                          "the status says why (cycle %d)" % cycle)
            # The viewer's stream ends once the packs pause, as for a tuner
            # that loses its signal.
            harness.wait_until(viewer.closed, 5, "the viewer's stream to end (cycle %d)" % cycle)
            viewer.close()
            harness.wait_until(lambda: time.monotonic() - killed >= 5, 6, "five seconds")
            feed.start()
            started = time.monotonic()
            host.wait_for(lambda: host.status()["signal"] == 1, 12,
                          "the stream back within 12 s (cycle %d)" % cycle)
            self.assertEqual(host.status()["problem"], "")
            back = time.monotonic() - started
            self.assertLess(back, 12.0, "cycle %d: back after %.1f s" % (cycle, back))
            # Flat: the thread count and memory after the first cycle hold.
            harness.wait_until(lambda: thread_count(pid) <= (threads or 10 ** 6), 10,
                               "the thread count back to %s (cycle %d)" % (threads, cycle))
            if threads is None:
                threads, memory = thread_count(pid), rss_kb(pid)
        frames, log = he.decoded_frames(HTTP_URL, 3)
        self.assertEqual(len(frames), 2, "video and audio after the restarts: %s\n%s" % (frames, log))
        # ASan's quarantine keeps freed memory resident: no bound means much there.
        if not os.environ.get("NIMBUS_SANITIZE"):
            self.assertLess(rss_kb(pid) - memory, 16 * 1024, "memory grew over %d restarts" % cycles)

    def test_clocks_run_on_when_the_source_returns(self):
        """A player on the multicast output across a kill and restart of the
        head-end: the pictures' time stamps only rise."""
        feed = he.udp_feed("239.10.1.4", 6016)
        feed.start()
        self.addCleanup(feed.kill)
        host = self.start_host("udp://239.10.1.4:6016")
        host.wait_for(lambda: host.status()["signal"] == 1, 15, "the first signal")
        player = subprocess.Popen(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i",
                                   "udp://235.1.1.1:5000?overrun_nonfatal=1", "-map", "0:v",
                                   "-t", "30", "-f", "framemd5", "-"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(player.kill)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(player.stdout), daemon=True)
        reader.start()
        harness.wait_until(lambda: len(lines) > 60, 15, "pictures before the kill")
        feed.kill()
        killed = time.monotonic()
        host.wait_for(lambda: host.status()["signal"] == 0, 3, "no signal after the kill")
        # The head-end stays away five seconds.
        harness.wait_until(lambda: time.monotonic() - killed >= 5, 6, "five seconds")
        feed.start()
        host.wait_for(lambda: host.status()["signal"] == 1, 12, "the stream back")
        stopped = len(lines)
        harness.wait_until(lambda: len(lines) > stopped + 60, 15, "pictures after the return")
        player.kill()
        player.wait()
        reader.join(5)
        player.stdout.close()
        pts = [int(l.split(",")[2]) for l in lines if l[:1].isdigit()]
        steps_back = [(a, b) for a, b in zip(pts, pts[1:]) if b <= a]
        self.assertEqual(steps_back, [], "the pictures' clock stepped back")

    def test_wrong_address_and_unknown_host(self):
        cases = [
            ("a group nobody sends to", "udp://239.10.9.9:6999", "no answer within 5 s"),
            ("an unknown host name", "http://no-such-head-end.invalid/live.ts", "cannot open"),
            ("a port nobody listens on", "http://127.0.0.1:6999/live.ts", "Connection refused"),
            ("an unknown SRT peer", "srt://127.0.0.1:6998", "cannot open"),
        ]
        for what, url, reason in cases:
            with self.subTest(what), harness.Host(
                    settings=SETTINGS, channels_text=he.channels_ini([(1, "x", url, {})])) as host:
                host.wait_for(lambda: reason in host.status()["problem"], 15,
                              "a clear status for " + what)
                status = host.status()
                self.assertEqual(status["signal"], 0)
                self.assertIn("opening again in", status["problem"])
                # Waiting for the source costs next to nothing.
                before, start = he.cpu_seconds(host.process.pid), time.monotonic()
                harness.wait_until(lambda: time.monotonic() - start >= 8, 10, "eight seconds")
                share = (he.cpu_seconds(host.process.pid) - before) / (time.monotonic() - start)
                # An instrumented host runs several times slower; a busy loop
                # would still take a whole core.
                bound = 0.05 if os.environ.get("NIMBUS_SANITIZE") else 0.01
                self.assertLess(share, bound, "%s: %.1f %% of a core while waiting" % (what, share * 100))
                self.assertEqual(host.status()["packs"], 0)
                # A change away from it is not held up.
                self.assertEqual(host.stop(), 0)

    def test_damaged_and_lost_ts_packets(self):
        """1 % of the TS packets come with bit errors or not at all."""
        feed = he.udp_feed("239.10.1.2", 6012)
        feed.start()
        self.addCleanup(feed.kill)
        damage = Damager(("239.10.1.2", 6012), ("239.10.1.3", 6014), share=0.01)
        damage.start()
        self.addCleanup(damage.stop)
        host = self.start_host("udp://239.10.1.3:6014")
        host.wait_for(lambda: host.status()["signal"] == 1, 15, "a signal through the damage")
        wait_for_server()
        viewer = StreamReader()
        self.addCleanup(viewer.close)
        end = time.monotonic() + (600 if LONG else 20)
        levels = []
        while time.monotonic() < end:
            self.assertTrue(host.running(), "the host ended:\n" + host.output())
            levels.append(host.status()["level"])
            time.sleep(1)
        # The tuner record's level comes from the share of damaged input.
        self.assertTrue(any(0 < level < 100 for level in levels), levels)
        self.assertGreater(damage.damaged, 50, "packets damaged: %d" % damage.damaged)
        self.assertEqual(host.status()["signal"], 1)
        frames, log = he.decoded_frames(HTTP_URL, 3)
        self.assertEqual(len(frames), 2, "%s\n%s" % (frames, log))
        self.assertGreater(viewer.body_size(), 1000000)

    def test_hls_with_six_second_segments(self):
        with he.HlsHeadEnd(6210, segment=6) as hls:
            harness.wait_until(lambda: hls.segments() >= 1, 20, "the first HLS segment")
            host = self.start_host(hls.url())
            host.wait_for(lambda: host.status()["signal"] == 1, 15, "a signal from HLS")
            wait_for_server()
            viewer = StreamReader()
            self.addCleanup(viewer.close)
            # Bytes the viewer has by each quarter second, for 20 s (three
            # segments and more).
            samples = []
            start = time.monotonic()
            while time.monotonic() - start < 20:
                samples.append(viewer.body_size())
                self.assertFalse(viewer.closed(), "the viewer was dropped after %.1f s:\n%s" %
                                 (time.monotonic() - start, host.output()))
                time.sleep(0.25)
            per_second = [samples[i + 4] - samples[i] for i in range(4, len(samples) - 4, 4)]
            median = statistics.median(per_second)
            self.assertGreater(median, 200000, per_second)
            # Packs by the source's clock: no second carries a segment's burst.
            self.assertLess(max(per_second), 2.5 * median, per_second)
            self.assertGreater(min(per_second), 0.3 * median, per_second)


class Damager:
    """Reads a TS over multicast UDP and sends it on to another group with a
    share of its 188-byte packets hit by bit errors or left out."""

    def __init__(self, source, target, share):
        self.share = share
        self.damaged = 0
        self.running = True
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.rx.bind((source[0], source[1]))
        self.rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                           struct.pack("4s4s", socket.inet_aton(source[0]),
                                       socket.inet_aton("127.0.0.1")))
        self.rx.settimeout(0.5)
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self.target = target
        self.random = random.Random(24)
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data = self.rx.recv(65536)
            except socket.timeout:
                continue
            out = bytearray()
            for at in range(0, len(data) - 187, 188):
                packet = bytearray(data[at:at + 188])
                if self.random.random() < self.share:
                    self.damaged += 1
                    if self.random.random() < 0.5:
                        continue  # lost
                    for _ in range(3):  # bit errors anywhere, the header too
                        i = self.random.randrange(188)
                        packet[i] ^= 1 << self.random.randrange(8)
                out += packet
            if out:
                self.tx.sendto(bytes(out), self.target)

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.rx.close()
        self.tx.close()


if __name__ == "__main__":
    harness.main()
