"""RTSP against the real host: a real client gets the description and the
transport of the broadcast, joins the group, and its PLAY and TEARDOWN start
and stop the broadcast."""

import re
import subprocess
import tempfile
import unittest

import harness
from http_client import raw, wait_for_server

URL = "rtsp://127.0.0.1:8000/live"


def rtsp(method, cseq=1, extra=""):
    return raw("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, URL, cseq, extra))


def broadcasting(host):
    # The broadcast is the only consumer in these tests.
    return host.status()["data_filters"] == 1


class RtspTest(unittest.TestCase):
    def test_client_joins_the_broadcast_over_rtp(self):
        # The server answers one request per connection, as RTSP allows; this
        # client opens a connection for each, as the server expects, and a
        # real demuxer (ffprobe) joins the group from the description.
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
                    rtsp("PLAY", 4)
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
                    rtsp("TEARDOWN", 5)
                    host.wait_for(lambda: not broadcasting(host), 5, "the broadcast stopped")

    def test_describe_and_setup(self):
        with harness.Host(settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            reply = rtsp("DESCRIBE", 2, "Session: 5\r\n")
            head, _, sdp = reply.partition("\r\n\r\n")
            length = int(re.search(r"\r\nContent-Length: (\d+)\r\n", head).group(1))
            self.assertEqual(length, len(sdp.encode("latin-1")))
            self.assertIn("\r\nc=IN IP4 235.1.1.1/1\r\nm=video 5000 UDP 33\r\n", sdp)
            self.assertTrue(sdp.startswith("v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\n"))
            self.assertEqual(
                rtsp("SETUP", 3, "Session: 5\r\n"),
                "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: UDP;multicast;destination=235.1.1.1;"
                "port=5000;ttl=1\r\nSession: 5\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n")

    def test_play_count(self):
        with harness.Host(settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            # A TEARDOWN with no PLAY counted changes nothing; the next PLAY
            # still starts the broadcast.
            rtsp("TEARDOWN")
            self.assertFalse(broadcasting(host))
            rtsp("PLAY")
            host.wait_for(lambda: broadcasting(host), 5, "the broadcast started")
            rtsp("PLAY")
            rtsp("TEARDOWN")
            self.assertTrue(broadcasting(host))
            rtsp("TEARDOWN")
            host.wait_for(lambda: not broadcasting(host), 5, "the broadcast stopped")
            rtsp("TEARDOWN")
            rtsp("PLAY")
            host.wait_for(lambda: broadcasting(host), 5, "the broadcast started again")

    def test_always_broadcast_outlives_teardown(self):
        with harness.Host(settings={"EnableHTTP": 1, "AlwaysBroadcast": 1}) as host:
            wait_for_server()
            host.wait_for(lambda: broadcasting(host), 5, "the broadcast running from the start")
            rtsp("PLAY")
            rtsp("TEARDOWN")
            self.assertTrue(broadcasting(host))


if __name__ == "__main__":
    harness.main()
