"""Remote channel switching through the web route, against the real host with
the real favourites sub-plug-in: what reaches the host on each host path, that
a stream keeps playing across a switch through the tuning codes, and that
without a sub-plug-in nothing switches. (The pages, and the stream across a
switch on a version-5 host, are covered by the HTTP tests.)"""

import os
import re
import socket
import threading
import time
import unittest

import harness

PORT = 8000
TEST_CARD, CINEMA, RADIO_TONE = 1, 2, 4
VIDEO_PES, AUDIO_PES = 0xE0, 0xC0
# Host log lines of the switching calls (dvbcore's "event: " lines).
SWITCH_EVENTS = r"(send message 0x90000003 .*|params 0x(10008|1|2|4|18)\b.*)$"


def http_get(path, timeout=10):
    """One HTTP/1.0 request; returns (status line, body) as text."""
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        data = b""
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode("latin-1"), body.decode("latin-1")


def wait_for_server(host):
    def up():
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return True
        except OSError:
            return False
    host.wait_for(up, 10, "the HTTP server on port %d" % PORT)


def pes_ids(data):
    """Stream ids of the PES packets of a program stream, in order: from the
    first pack header, packets walked by their lengths (ISO/IEC 13818-1
    2.5.3); anything else re-syncs on the next pack header."""
    ids = []
    pos = data.find(b"\x00\x00\x01\xba")
    while 0 <= pos and pos + 6 <= len(data):
        code = data[pos + 3] if data[pos:pos + 3] == b"\x00\x00\x01" else None
        if code == 0xBA:  # MPEG-2 pack header: 14 bytes, then its stuffing
            if pos + 14 > len(data):
                break
            pos += 14 + (data[pos + 13] & 7)
        elif code is not None and code >= 0xBB:  # length-prefixed packets
            end = pos + 6 + int.from_bytes(data[pos + 4:pos + 6], "big")
            if end > len(data):
                break
            if code >= 0xBD:
                ids.append(code)
            pos = end
        else:
            pos = data.find(b"\x00\x00\x01\xba", pos + 1)
    return ids


class StreamReader:
    """Reads /dvbcore.mpg until stopped; `data` holds the body so far."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        self.sock.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
        self.lock = threading.Lock()
        self.raw = b""
        self.ended = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                with self.lock:
                    self.raw += chunk
        except OSError:
            pass
        self.ended = True

    def body(self):
        with self.lock:
            return self.raw.partition(b"\r\n\r\n")[2]

    def close(self):
        self.sock.close()
        self.thread.join(5)


def switch_events(host, start):
    rx = re.compile(SWITCH_EVENTS)
    return [m.group(1) for m in map(rx.search, host.stderr_lines[start:]) if m]


class ChannelSwitchTest(unittest.TestCase):
    def test_what_reaches_the_host(self):
        tuning = lambda cid: ["params 0x10008 latched %d" % cid, "params 0x1", "params 0x2",
                              "params 0x4", "params 0x18 tune %d" % cid]
        cases = [
            # core version, chid, host events, channel afterwards
            ("0x05000000", RADIO_TONE, ["send message 0x90000003 value 4"], RADIO_TONE),
            ("0x05000000", 0, [], TEST_CARD),
            ("0x04000000", RADIO_TONE, tuning(RADIO_TONE), RADIO_TONE),
            ("0x04000000", CINEMA, tuning(CINEMA), CINEMA),
            ("0x04000000", 0, [], TEST_CARD),
            # An id the list does not know costs no switch: nothing reaches
            # the host, whatever its version.
            ("0x04000000", 999, [], TEST_CARD),
            ("0x05000000", 999, [], TEST_CARD),
        ]
        for version in ("0x05000000", "0x04000000"):
            with harness.Host(settings={"EnableHTTP": 1}, channel=TEST_CARD,
                              args=["--core-version", version]) as host:
                wait_for_server(host)
                for case_version, chid, events, channel in cases:
                    if case_version != version:
                        continue
                    with self.subTest(version=version, chid=chid):
                        if host.status()["channel"] != TEST_CARD:
                            host.tune(TEST_CARD)
                        mark = len(host.stderr_lines)
                        changes = host.status()["changes"]
                        status_line, _ = http_get("/set_ch.htm?chid=%d" % chid)
                        self.assertIn(" 200 ", status_line)
                        if channel != TEST_CARD:
                            host.wait_for(lambda: host.status()["channel"] == channel, 10,
                                          "the host on channel %d" % channel)
                        else:
                            # Two status seconds later the host has not moved.
                            host.wait_line(r"^status: ", start=len(host.stderr_lines))
                            host.wait_line(r"^status: ", start=len(host.stderr_lines))
                            self.assertEqual(host.status()["channel"], TEST_CARD)
                        # The host's log is read as it comes: wait for the last
                        # expected line before comparing.
                        host.wait_for(lambda: len(switch_events(host, mark)) >= len(events), 10,
                                      "the switch's host events")
                        self.assertEqual(switch_events(host, mark), events)
                        self.assertEqual(host.status()["changes"],
                                         changes + (1 if channel != TEST_CARD else 0))

    def test_stream_follows_a_switch_through_the_tuning_codes(self):
        with harness.Host(settings={"EnableHTTP": 1}, channel=TEST_CARD,
                          args=["--core-version", "0x04000000"]) as host:
            wait_for_server(host)
            stream = StreamReader()
            try:
                host.wait_for(lambda: VIDEO_PES in pes_ids(stream.body()), 10,
                              "video packs of the test card on the stream")
                http_get("/set_ch.htm?chid=%d" % RADIO_TONE)
                host.wait_for(lambda: host.status()["channel"] == RADIO_TONE, 10,
                              "the host on the radio channel")
                # The same connection goes on with the audio-only channel: its
                # last 20 packets are MPEG audio, none video.
                mark = len(stream.body())
                host.wait_for(lambda: pes_ids(stream.body()[mark:])[-20:] == [AUDIO_PES] * 20,
                              15, "audio-only packs of the new channel on the same stream")
                self.assertFalse(stream.ended, "the switch ended the stream")
            finally:
                stream.close()

    def test_no_switch_without_the_sub_plugin(self):
        for version in ("0x05000000", "0x04000000"):
            with self.subTest(version=version):
                host = harness.Host(settings={"EnableHTTP": 1}, channel=TEST_CARD,
                                    args=["--core-version", version], start=False)
                with host:
                    os.remove(os.path.join(host.folder, "Plugins", "NRL",
                                           harness.library("ch_favorites")))
                    host.start()
                    wait_for_server(host)
                    _, page = http_get("/list.htm")
                    self.assertIn("The compatible list of channels is not found", page)
                    mark = len(host.stderr_lines)
                    status_line, _ = http_get("/set_ch.htm?chid=%d" % RADIO_TONE)
                    self.assertIn(" 200 ", status_line)
                    host.wait_line(r"^status: ", start=len(host.stderr_lines))
                    host.wait_line(r"^status: ", start=len(host.stderr_lines))
                    self.assertEqual(host.status()["channel"], TEST_CARD)
                    self.assertEqual(switch_events(host, mark), [])


if __name__ == "__main__":
    harness.main()
