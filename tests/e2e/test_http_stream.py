"""HTTP media streams against the real host: real players decode them, ten
stream at once, a stalled client slows nobody, a slow one gets whole packs,
and a stop ends them."""

import os
import re
import socket
import subprocess
import time
import unittest

import harness
from http_client import BASE, StreamReader, raw, wait_for_server
from xns_helpers import pack_end

SETTINGS = {"EnableHTTP": 1}
# What a decoder says about the packs before the first sequence header and
# the first whole audio frame.
JOIN_ERRORS = ("Invalid frame dimensions 0x0", "Header missing", "Last message repeated",
               "Invalid data found when processing input")


def packs(data):
    """Splits a program stream at its pack headers, as the host does."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01\xba", data)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def without_head_pack(body):
    """A stream body as the host's packs: the relayer sends a head pack in
    front of them, a pack header (14 bytes), a system header, a program
    stream map and a padding packet."""
    assert body[:4] == b"\x00\x00\x01\xba", "the stream does not start with a pack"
    assert body[14:18] == b"\x00\x00\x01\xbb", "the stream's head pack has no system header"
    at = 14
    while body[at:at + 3] == b"\x00\x00\x01" and body[at + 3] in (0xBB, 0xBC, 0xBE):
        at += 6 + (body[at + 4] << 8 | body[at + 5])
    return body[at:]


def run(argv, timeout):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


class PlayersTest(unittest.TestCase):
    def test_ffprobe_and_ffmpeg_play_the_stream(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            r = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                     "-of", "csv=p=0", BASE + "/dvbcore.mpg"], 60)
            self.assertEqual(r.returncode, 0, r.stderr)
            # The sample also carries DVD navigation packets.
            codecs = set(r.stdout.replace(",", " ").split())
            self.assertTrue({"mp2", "mpeg2video"} <= codecs, codecs)
            # Ten seconds decoded. A player that joins a live stream starts
            # at some pack, before the next sequence header and inside an
            # audio frame; those first packs alone may not decode.
            r = run(["ffmpeg", "-nostdin", "-v", "error", "-stats", "-i", BASE + "/dvbcore.mpg",
                     "-t", "10", "-f", "null", "-"], 60)
            self.assertEqual(r.returncode, 0, r.stderr)
            frames = [int(f) for f in re.findall(r"frame=\s*(\d+)", r.stderr)]
            # Ten seconds of output time hold 250 frames, less the first
            # group of pictures that the join cut.
            self.assertGreaterEqual(max(frames or [0]), 225, r.stderr)
            errors = [line for line in r.stderr.replace("\r", "\n").split("\n")
                      if line.strip() and not line.startswith("frame=")]
            unexpected = [line for line in errors if not any(j in line for j in JOIN_ERRORS)]
            self.assertEqual(unexpected, [])
            self.assertLessEqual(len(errors), 12, errors)
            host.wait_for(lambda: host.status()["data_filters"] == 0, 5,
                          "the data filter removed after the players left")

    def test_gstreamer_types_a_program_stream(self):
        # GStreamer types a live stream from its first bytes, more or fewer of
        # them as data comes. It once took packs without a system header for
        # bare MPEG video, and then, with the system header inside the first
        # 2 KiB pack, an AC-3 service for AC-3 audio whenever its first 4 KiB
        # held two AC-3 frames (one fresh stream in eight on an idle machine).
        # Small blocks make it type from the fewest bytes; each fresh stream
        # of the AC-3 service starts at another pack.
        for channel, streams in ((1, 1), (2, 4)):
            with harness.Host(settings=SETTINGS, channel=channel) as host:
                wait_for_server()
                for attempt in range(streams):
                    with self.subTest(channel=channel, stream=attempt):
                        r = run(["timeout", "-s", "INT", "-k", "5", "3", "gst-launch-1.0", "-v",
                                 "souphttpsrc", "location=" + BASE + "/dvbcore.mpg",
                                 "blocksize=1024", "!", "typefind", "!", "fakesink"], 30)
                        found = re.findall(r"typefind[^:]*\.GstPad:src: caps = ([^\n]*)",
                                           r.stdout)
                        self.assertTrue(found, "GStreamer typed nothing:\n" + r.stdout[-2000:]
                                        + r.stderr[-2000:])
                        self.assertIn("systemstream=(boolean)true", found[0])
                        self.assertIn("mpegversion=(int)2", found[0])
                        host.wait_for(lambda: host.status()["data_filters"] == 0, 10,
                                      "the data filter removed after GStreamer left")

    def test_content_type_and_header_lines(self):
        # Radio Tone is audio only.
        for channel, kind in ((1, "video/mpeg"), (4, "audio/mpeg")):
            with self.subTest(channel=channel):
                with harness.Host(settings=SETTINGS, channel=channel) as host:
                    wait_for_server()
                    s = StreamReader("/dvbcore.mpg", session=31337)
                    try:
                        host.wait_for(lambda: s.header() is not None, 5, "the stream header")
                        self.assertEqual(
                            s.header(),
                            "HTTP/1.0 200 OK\r\nServer: Nimbusrelayer/0.1.2.0\r\nCache-Control: "
                            "no-cache\r\nPragma: no-cache\r\nConnection: close\r\nContent-Type: "
                            "%s\r\nPragma: client-id=31337\r\nPragma: "
                            "features=\"broadcast,playlist\"\r\n\r\n" % kind)
                    finally:
                        s.close()

        # HTTPContentLength is read from the file at each stream start.
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            with open(os.path.join(host.folder, "Settings.ini"), "a") as f:
                f.write("HTTPContentLength=123456789\n")
            s = StreamReader("/dvbcore.mpg")
            try:
                host.wait_for(lambda: s.header() is not None, 5, "the stream header")
                self.assertIn("Content-Type: video/mpeg\r\nContent-Length: 123456789\r\n"
                              "Pragma: client-id=", s.header())
            finally:
                s.close()


class ClientsTest(unittest.TestCase):
    def test_every_pack_once_and_in_order(self):
        # Three clients share the announcements; each must get the source's
        # packs as they are, in order and none twice. A client that is not
        # scheduled within the host's wait may miss a pack on a loaded
        # machine, so a few gaps are allowed, a duplicate never.
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            clients = [StreamReader("/dvbcore.mpg") for _ in range(3)]
            try:
                host.wait_for(lambda: all(c.body_size() > 1500000 for c in clients), 15,
                              "three streams flowing")
            finally:
                for c in clients:
                    c.close()
            with open(os.path.join(harness.dist(), "media", "test_card.mpg"), "rb") as f:
                source = packs(f.read())
            index = {}
            for i, p in enumerate(source):
                index.setdefault(p, i)
            for c in clients:
                got = packs(without_head_pack(c.body()))[:-1]  # the last one may be cut
                self.assertGreater(len(got), 500)
                self.assertIn(got[0], index)
                at = index[got[0]]
                missed = 0
                for n, p in enumerate(got[1:], start=1):
                    # The next source pack equal to this one, after the last.
                    nxt = at + 1
                    while nxt < len(source) and source[nxt] != p:
                        nxt += 1
                    # Within the file's first pass, so the bytes are the file's own.
                    self.assertLess(nxt, len(source),
                                    "pack %d of the stream is no later source pack" % n)
                    missed += nxt - at - 1
                    at = nxt
                self.assertLess(missed, len(got) // 20,
                                "%d of %d packs missed" % (missed, len(got) + missed))

    def test_ten_clients_and_the_eleventh_refused(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            self.assertEqual(host.status()["data_filters"], 0)
            clients = [StreamReader("/dvbcore.mpg") for _ in range(10)]
            try:
                host.wait_for(lambda: all(c.body_size() > 50000 for c in clients), 10,
                              "ten streams flowing")
                self.assertEqual(host.status()["data_filters"], 1)
                self.assertEqual(
                    raw("GET /dvbcore.mpg HTTP/1.0\r\n\r\n"),
                    "HTTP/1.0 403 Forbidden\r\n\r\n<html><title>Error 403 Forbidden</title><H2>"
                    "Error 403 - Access forbidden. Maximum quantity of users (10) is exceeded"
                    "</H2></html>")
                # The ten go on.
                marks = [c.body_size() for c in clients]
                host.wait_for(lambda: all(c.body_size() > m + 50000
                                          for c, m in zip(clients, marks)), 10,
                              "the ten streams still flowing")
                # One leaves; a new client is taken.
                clients[0].close()
                host.wait_for(lambda: b"200 OK" in raw_start(), 5, "a new client accepted")
            finally:
                for c in clients:
                    c.close()
            host.wait_for(lambda: host.status()["data_filters"] == 0, 5,
                          "the data filter removed after every client left")

    def test_ten_players_right_after_one_left_all_get_the_stream(self):
        # The one that leaves frees its place at once, not at the next pack's
        # write, so ten players that ask right after it are all taken.
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            for trial in range(3):
                first = StreamReader("/dvbcore.mpg")
                host.wait_for(lambda: first.body_size() > 50000, 10, "the first stream flowing")
                first.close()
                clients = [StreamReader("/dvbcore.mpg") for _ in range(10)]
                try:
                    host.wait_for(lambda: all(c.header() or c.closed() for c in clients), 10,
                                  "every player answered")
                    for i, c in enumerate(clients):
                        self.assertTrue((c.header() or "").startswith("HTTP/1.0 200 OK"),
                                        "trial %d, player %d: %r"
                                        % (trial, i, bytes(c.data[:60])))
                finally:
                    for c in clients:
                        c.close()
                host.wait_for(lambda: host.status()["data_filters"] == 0, 5,
                              "every player gone")

    def test_stalled_client_slows_nobody(self):
        sample = os.path.join(harness.dist(), "media", "test_card.mpg")
        r = run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                 sample], 30)
        nominal_kbps = os.path.getsize(sample) * 8 / 1000 / float(r.stdout)
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            # A client that never reads, with a small receive buffer so that
            # its connection is full after a few seconds.
            stalled = StreamReader("/dvbcore.mpg", read=False, rcvbuf=4096)
            readers = [StreamReader("/dvbcore.mpg") for _ in range(3)]
            try:
                host.wait_for(lambda: all(r.body_size() > 3000000 for r in readers), 20,
                              "the readers past the stalled client's buffers")
                start = time.monotonic()
                marks = [r.body_size() for r in readers]
                # A measuring window of four seconds.
                host.wait_for(lambda: time.monotonic() - start > 4, 10, "the window")
                seconds = time.monotonic() - start
                for r, m in zip(readers, marks):
                    rate = (r.body_size() - m) * 8 / 1000 / seconds
                    self.assertGreater(rate, 0.85 * nominal_kbps,
                                       "a reader fell behind the stream (%.0f of %.0f kbit/s)"
                                       % (rate, nominal_kbps))
                self.assertGreater(host.status()["kbps"], 0.85 * nominal_kbps)
            finally:
                stalled.close()
                for r in readers:
                    r.close()

    def test_slow_client_gets_whole_packs_in_order(self):
        # A client that reads at half the stream's rate gets whole packs, in
        # order and none twice, and misses packs only once the host's ring of
        # packs (about 7 MiB) has come round to it; with the socket buffers on
        # the way, that takes some 50 s. A reader at full speed shows what the
        # host sent.
        ring_bytes = 7 << 20
        sample = os.path.join(harness.dist(), "media", "test_card.mpg")
        r = run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                 sample], 30)
        rate = os.path.getsize(sample) / float(r.stdout) / 2  # bytes a second
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            reference = StreamReader("/dvbcore.mpg")
            slow = StreamReader("/dvbcore.mpg", read=False, rcvbuf=65536)
            samples = []  # (bytes the slow client has, bytes the host has sent)
            data = bytearray()
            try:
                host.wait_for(lambda: reference.body_size() > 500000, 10, "the stream flowing")
                start = time.monotonic()
                while time.monotonic() - start < 70:
                    allowed = rate * (time.monotonic() - start)
                    if len(data) >= allowed:
                        time.sleep(0.01)
                        continue
                    chunk = slow.sock.recv(int(min(65536, allowed - len(data))) + 1)
                    self.assertTrue(chunk, "the slow client's stream was closed")
                    data += chunk
                    samples.append((len(data), reference.body_size()))
            finally:
                slow.close()
                reference.close()
        body = without_head_pack(bytes(data.partition(b"\r\n\r\n")[2]))
        header = len(data) - len(body)
        sent = packs(without_head_pack(reference.body()))
        index = {p: i for i, p in enumerate(sent)}
        at, previous, first_gap = 0, None, None
        while True:
            end = pack_end(body[at:])
            if end is None or at + end >= len(body):
                break  # the last one may be cut by the close
            pack = body[at:at + end]
            self.assertIn(pack, index, "a pack at byte %d is not one the host sent whole" % at)
            i = index[pack]
            if previous is not None:
                self.assertGreater(i, previous, "a pack out of order or twice at byte %d" % at)
                if i > previous + 1 and first_gap is None:
                    first_gap = at + header
            previous = i
            at += end
        self.assertGreater(at, 1000000)
        self.assertIsNotNone(first_gap, "the ring never came round to the slow client, %d bytes "
                             "behind" % (samples[-1][1] - samples[-1][0]))
        # How far behind the host the client was when it missed packs first.
        behind = next(sent_by - got for got, sent_by in samples if got >= first_gap)
        self.assertGreater(behind, ring_bytes * 0.8,
                           "packs missed %d bytes behind, short of the ring" % behind)

    def test_quit_ends_every_stream(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            clients = [StreamReader("/dvbcore.mpg") for _ in range(4)]
            stalled = StreamReader("/dvbcore.mpg", read=False)
            try:
                host.wait_for(lambda: all(c.body_size() > 50000 for c in clients), 10,
                              "the streams flowing")
                start = time.monotonic()
                self.assertEqual(host.stop(), 0)
                harness.wait_until(lambda: all(c.closed() for c in clients), 5, "streams closed")
                for c in clients:
                    self.assertLess(c.closed_at - start, 1.5)
            finally:
                stalled.close()
                for c in clients:
                    c.close()


def raw_start():
    """The first bytes of a new stream, then closes it."""
    with socket.create_connection(("127.0.0.1", 8000), timeout=5) as s:
        s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
        return s.recv(20)


if __name__ == "__main__":
    harness.main()
