"""RTSP against the real host: a real client gets the description and the
transport of the broadcast, joins the group, and its PLAY and TEARDOWN start
and stop the broadcast."""

import re
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from http_client import raw, wait_for_server

URL = "rtsp://127.0.0.1:8000/live"


def rtsp(method, cseq=1, extra=""):
    return raw("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, URL, cseq, extra))


def session_of(reply):
    """The id of a reply's Session line (the server gives them)."""
    found = re.search(r"\r\nSession: (\d+)", reply)
    if not found:
        raise AssertionError("no Session line in %r" % reply[:200])
    return int(found.group(1))


def named(session):
    return "Session: %d\r\n" % session


class RtspConnection:
    """One connection that carries many requests, as RTSP clients use it;
    each reply is read to the end of its headers and its Content-Length."""

    def __init__(self, port=8000):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.held = b""

    def request(self, method, cseq, extra=""):
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n"
                           % (method, URL, cseq, extra)).encode("latin-1"))
        while b"\r\n\r\n" not in self.held:
            self._more()
        head, _, self.held = self.held.partition(b"\r\n\r\n")
        head = head.decode("latin-1")
        length = re.search(r"\r\nContent-Length: (\d+)(\r\n|$)", head)
        body = b""
        if length:
            while len(self.held) < int(length.group(1)):
                self._more()
            body, self.held = self.held[:int(length.group(1))], self.held[int(length.group(1)):]
        return head, body.decode("latin-1")

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("the server closed the RTSP connection")
        self.held += data

    def close(self):
        self.sock.close()


def joined(group_hex):
    """Whether a socket in this namespace is a member of the group (the
    address as /proc/net/igmp writes it)."""
    with open("/proc/net/igmp") as f:
        return group_hex in f.read()


GROUP_235_1_1_1 = "010101EB"


def broadcasting(host):
    # The broadcast is the only consumer in these tests.
    return host.status()["data_filters"] == 1


class RtspTest(unittest.TestCase):
    def test_ffprobe_plays_the_broadcast_over_rtsp(self):
        # ffmpeg's RTSP client sends OPTIONS, DESCRIBE, SETUPs (unicast first,
        # then multicast), PLAY and at its end TEARDOWN, all on one connection.
        with harness.Host(settings={"EnableHTTP": 1, "mcProto": 1}) as host:
            wait_for_server()
            self.assertFalse(broadcasting(host))
            self.assertFalse(joined(GROUP_235_1_1_1))
            probe = subprocess.Popen(["ffprobe", "-v", "error", "-show_entries",
                                      "stream=codec_name", "-of", "csv=p=0",
                                      "rtsp://127.0.0.1:8000/live"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            seen_broadcast = seen_join = False
            deadline = time.monotonic() + 60
            while probe.poll() is None and time.monotonic() < deadline:
                seen_broadcast = seen_broadcast or broadcasting(host)
                seen_join = seen_join or joined(GROUP_235_1_1_1)
                time.sleep(0.02)
            if probe.poll() is None:
                probe.kill()
            out, err = probe.communicate()
            self.assertEqual(probe.returncode, 0, err + host.output())
            self.assertEqual(sorted(set(out.replace(",", " ").split())), ["mp2", "mpeg2video"])
            self.assertTrue(seen_broadcast, "the broadcast never ran while ffprobe played")
            self.assertTrue(seen_join, "ffprobe never joined 235.1.1.1")
            # Its TEARDOWN stops the broadcast (closing the connection alone
            # would not).
            host.wait_for(lambda: not broadcasting(host), 5, "the broadcast stopped")
            self.assertFalse(joined(GROUP_235_1_1_1))

    def test_ffprobe_finds_the_streams_in_every_mode(self):
        # RTSP alone, as a player is given it: the description, a SETUP per
        # track, PLAY, and the multicast group joined from the reply.
        cases = [
            ("TS over UDP", {"mcProto": 0, "mcStreamType": 1}, 1, ["mp2", "mpeg2video"]),
            ("TS over RTP", {"mcProto": 1, "mcStreamType": 1}, 1, ["mp2", "mpeg2video"]),
            ("ES over RTP", {"mcProto": 1, "mcStreamType": 0}, 1, ["mp2", "mpeg2video"]),
            ("ES over RTP, AC-3", {"mcProto": 1, "mcStreamType": 0}, 2, ["ac3", "mpeg2video"]),
            ("ES over RTP, audio only", {"mcProto": 1, "mcStreamType": 0}, 4, ["mp2"]),
        ]
        for mode, settings, channel, codecs in cases:
            with self.subTest(mode):
                settings = dict(settings, EnableHTTP=1)
                with harness.Host(settings=settings, channel=channel) as host:
                    wait_for_server()
                    host.wait_for(lambda: host.status()["signal"] == 1, 10, "a signal")
                    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport",
                                        "udp_multicast", "-show_entries", "stream=codec_name",
                                        "-of", "csv=p=0", URL],
                                       capture_output=True, text=True, timeout=90)
                    self.assertEqual(r.returncode, 0, r.stderr + host.output())
                    self.assertEqual(sorted(set(r.stdout.replace(",", " ").split())), codecs,
                                     r.stderr)
                    host.wait_for(lambda: not broadcasting(host), 10, "ffprobe's TEARDOWN")

    def test_gstreamer_sets_up_both_elementary_tracks(self):
        settings = {"EnableHTTP": 1, "mcProto": 1, "mcStreamType": 0}
        with harness.Host(settings=settings) as host:
            wait_for_server()
            # Two fakesinks, one per track: each must get buffers.
            r = subprocess.run(["timeout", "-s", "INT", "-k", "5", "15", "gst-launch-1.0", "-v",
                                "rtspsrc", "location=" + URL, "protocols=udp-mcast", "name=s",
                                "s.", "!", "fakesink", "name=first", "silent=false",
                                "s.", "!", "fakesink", "name=second", "silent=false"],
                               capture_output=True, text=True, timeout=60)
            log = r.stdout + r.stderr
            self.assertIn("encoding-name=(string)MPA", log, log[-3000:])
            self.assertIn("encoding-name=(string)MPV", log, log[-3000:])
            for sink in ("first", "second"):
                self.assertRegex(log, r"chain   \*+ \(%s:sink\)" % sink, log[-3000:])
            # Errors before the interrupt (GStreamer's own shutdown on SIGINT
            # may report the connection it flushed).
            before = log.split("handling interrupt.")[0]
            self.assertNotIn("ERROR", before, before[-3000:])

    def test_one_connection_carries_every_request(self):
        with harness.Host(settings={"EnableHTTP": 1, "mcProto": 1}) as host:
            wait_for_server()
            c = RtspConnection()
            try:
                head, _ = c.request("OPTIONS", 1)
                self.assertIn("\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE", head)
                # The connection keeps the session it was given.
                s = session_of(head)
                head, sdp = c.request("DESCRIBE", 2)
                self.assertEqual(session_of(head), s)
                # The body read by the Content-Length is the whole SDP: it
                # ends with the last media line and nothing follows it.
                self.assertTrue(sdp.startswith("v=0\r\no=- %d 2 IN IP4 127.0.0.1\r\n" % s), sdp)
                self.assertTrue(sdp.endswith("\r\nm=video 5000 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000"
                                             "\r\na=control:trackID=1\r\n"), sdp)
                head, _ = c.request("SETUP", 3, "Transport: RTP/AVP;unicast;client_port=6000-6001\r\n")
                self.assertTrue(head.startswith("RTSP/1.0 461 Unsupported Transport\r\n"), head)
                head, _ = c.request("SETUP", 4, "Transport: RTP/AVP;multicast\r\n" + named(s))
                self.assertIn("\r\nTransport: RTP/AVP;multicast;destination=235.1.1.1;port=5000;"
                              "ttl=1\r\n", head)
                head, _ = c.request("PLAY", 5, named(s))
                self.assertEqual(head, "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: %d;timeout=60\r\n"
                                       "Server: Nimbusrelayer/0.1.2.0" % s)
                head, _ = c.request("GET_PARAMETER", 6, named(s))
                self.assertEqual(head, "RTSP/1.0 200 OK\r\nCSeq: 6\r\nSession: %d;timeout=60\r\n"
                                       "Server: Nimbusrelayer/0.1.2.0" % s)
                host.wait_for(lambda: broadcasting(host), 5, "the broadcast started")
                head, _ = c.request("TEARDOWN", 7, named(s))
                self.assertEqual(head, "RTSP/1.0 200 OK\r\nCSeq: 7\r\nServer: Nimbusrelayer/0.1.2.0")
                host.wait_for(lambda: not broadcasting(host), 5, "the broadcast stopped")
                self.assertEqual(c.held, b"")
            finally:
                c.close()

    def test_client_joins_the_broadcast_over_rtp(self):
        # A client may as well open a connection for each request; a real
        # demuxer (ffprobe) joins the group from the description.
        for stream_type, codecs in ((1, ["mp2", "mpeg2video"]), (0, ["mp2", "mpeg2video"])):
            with self.subTest(mcStreamType=stream_type):
                settings = {"EnableHTTP": 1, "mcProto": 1, "mcStreamType": stream_type}
                with harness.Host(settings=settings) as host:
                    wait_for_server()
                    self.assertFalse(broadcasting(host))
                    self.assertIn("Public: OPTIONS, DESCRIBE", rtsp("OPTIONS", 1))
                    head, _, sdp = rtsp("DESCRIBE", 2).partition("\r\n\r\n")
                    self.assertIn("c=IN IP4 235.1.1.1/1", sdp)
                    self.assertIn("Transport: RTP/AVP;multicast;destination=235.1.1.1;port=5000",
                                  rtsp("SETUP", 3))
                    s = session_of(rtsp("PLAY", 4))
                    host.wait_for(lambda: broadcasting(host), 5, "the broadcast started")
                    with tempfile.NamedTemporaryFile("w", suffix=".sdp") as f:
                        f.write(sdp)
                        f.flush()
                        r = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist",
                                            "file,udp,rtp", "-show_entries", "stream=codec_name",
                                            "-of", "csv=p=0", f.name],
                                           capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr + host.output())
                    # A transport stream lists its streams under its program as well.
                    self.assertEqual(sorted(set(r.stdout.replace(",", " ").split())), codecs)
                    rtsp("TEARDOWN", 5, named(s))
                    host.wait_for(lambda: not broadcasting(host), 5, "the broadcast stopped")

    def test_describe_and_setup(self):
        with harness.Host(settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            reply = rtsp("DESCRIBE", 2)
            s = session_of(reply)
            head, _, sdp = reply.partition("\r\n\r\n")
            length = int(re.search(r"\r\nContent-Length: (\d+)\r\n", head).group(1))
            self.assertEqual(length, len(sdp.encode("latin-1")))
            self.assertIn("\r\nc=IN IP4 235.1.1.1/1\r\nt=0 0\r\n", sdp)
            self.assertTrue(sdp.endswith("\r\nm=video 5000 udp 33\r\na=control:trackID=1\r\n"))
            self.assertTrue(sdp.startswith("v=0\r\no=- %d 2 IN IP4 127.0.0.1\r\n" % s))
            # The id given on one connection is good on the next.
            self.assertEqual(
                rtsp("SETUP", 3, named(s)),
                "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RAW/RAW/UDP;multicast;"
                "destination=235.1.1.1;port=5000;ttl=1\r\nSession: %d;timeout=60\r\n"
                "Server: Nimbusrelayer/0.1.2.0\r\n\r\n" % s)

    def test_play_count(self):
        with harness.Host(settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            # A TEARDOWN of no session is refused and changes nothing; the
            # next PLAY still starts the broadcast.
            self.assertTrue(rtsp("TEARDOWN").startswith("RTSP/1.0 454 Session Not Found\r\n"))
            self.assertFalse(broadcasting(host))
            first = session_of(rtsp("PLAY"))
            host.wait_for(lambda: broadcasting(host), 5, "the broadcast started")
            second = session_of(rtsp("PLAY"))
            self.assertNotEqual(first, second)
            rtsp("TEARDOWN", 1, named(first))
            self.assertTrue(broadcasting(host))
            rtsp("TEARDOWN", 1, named(second))
            host.wait_for(lambda: not broadcasting(host), 5, "the broadcast stopped")
            self.assertTrue(rtsp("TEARDOWN", 1, named(second)).startswith("RTSP/1.0 454 "))
            session_of(rtsp("PLAY"))
            host.wait_for(lambda: broadcasting(host), 5, "the broadcast started again")

    def test_always_broadcast_outlives_teardown(self):
        with harness.Host(settings={"EnableHTTP": 1, "AlwaysBroadcast": 1}) as host:
            wait_for_server()
            host.wait_for(lambda: broadcasting(host), 5, "the broadcast running from the start")
            rtsp("TEARDOWN", 1, named(session_of(rtsp("PLAY"))))
            self.assertTrue(broadcasting(host))


if __name__ == "__main__":
    harness.main()
