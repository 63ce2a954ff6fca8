"""H.264 video as an RTP elementary stream through the real host: the
packets are single NAL units, STAP-A and FU-A on payload type 96 with a
marker per access unit, DESCRIBE's SDP carries the stream's own parameter
sets, and ffmpeg and GStreamer (rtph264depay through sdpdemux) decode the
video through that SDP."""

import base64
import os
import struct
import subprocess
import tempfile
import time
import unittest

import harness
from http_client import raw, wait_for_server
from test_codecs import SOURCE
from test_rtp import ffmpeg_frames, gstreamer_buffers, ticks_per_second
from test_stream import PORT, capture, join

CHANNELS = """[Channels]
Count=1
[Channel1]
Id=1
Name=HD Card
Source=h264.mpg
Video=1
Audio=1
AudioCodings=0
AudioTrack=0
Signal=85
Scrambled=0
"""


def make_h264(folder):
    """H.264 (a key frame a second, no B-frames) with MPEG audio, in
    program stream packs from ffmpeg's DVD muxer."""
    r = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]
                       + SOURCE + ["-c:v", "libx264", "-g", "25", "-bf", "0", "-c:a", "mp2",
                                   "-b:a", "128k", "-f", "dvd",
                                   os.path.join(folder, "h264.mpg")],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("ffmpeg could not make h264.mpg: %s" % r.stderr)


def nal_units(packets):
    """The NAL units a receiver rebuilds from RFC 6184 payloads, and the
    packet types seen; fails on a payload no mode 1 receiver takes."""
    units, kinds, fu = [], set(), None
    for d in packets:
        p = d[12:]
        kind = p[0] & 0x1F
        kinds.add(kind)
        if kind == 24:
            at = 1
            while at + 2 <= len(p):
                n = struct.unpack(">H", p[at:at + 2])[0]
                units.append(p[at + 2:at + 2 + n])
                at += 2 + n
            assert at == len(p), "STAP-A sizes do not add up"
        elif kind == 28:
            if p[1] & 0x80:
                fu = bytes([(p[0] & 0xE0) | (p[1] & 0x1F)])
            if fu is None:
                continue  # joined inside a fragmented unit
            fu += p[2:]
            if p[1] & 0x40:
                units.append(fu)
                fu = None
        else:
            assert 1 <= kind <= 23, "payload of type %d" % kind
            units.append(p)
    return units, kinds


class RtpH264Test(unittest.TestCase):

    def test_h264_elementary_stream_decodes_through_the_sdp(self):
        video = join(PORT + 2)
        settings = {"AlwaysBroadcast": 1, "mcProto": 1, "mcStreamType": 0, "EnableHTTP": 1}
        with harness.Host(settings=settings, channels_text=CHANNELS, start=False) as host, \
                tempfile.TemporaryDirectory() as tmp:
            make_h264(host.folder)
            host.start()
            wait_for_server(8000)
            got = capture([video], 6, times=True)[video]
            self.assertGreater(len(got), 100, "too few video packets")
            packets = [d for _, d in got]
            self.assertEqual({d[1] & 0x7F for d in packets}, {96})
            units, kinds = nal_units(packets)
            self.assertIn(28, kinds, "no FU-A for the large slices")
            types = {u[0] & 0x1F for u in units}
            self.assertTrue({1, 5, 7, 8} <= types, types)
            # One marker per access unit: 25 pictures a second, and the
            # packets of one picture share its timestamp.
            markers = [d for d in packets if d[1] & 0x80]
            seconds = got[-1][0] - got[0][0]
            self.assertLess(abs(len(markers) / seconds - 25), 5, "%d markers" % len(markers))
            for a, b in zip(packets, packets[1:]):
                if not a[1] & 0x80:
                    self.assertEqual(a[4:8], b[4:8], "timestamp changes inside a picture")
            rate = ticks_per_second(got)
            self.assertLess(abs(rate - 90000), 90000 * 0.05, "video at %.0f/s" % rate)

            # DESCRIBE names H.264 with the stream's own SPS and PPS.
            reply = raw("DESCRIBE rtsp://127.0.0.1:8000/live RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            head, _, sdp = reply.partition("\r\n\r\n")
            self.assertIn("RTSP/1.0 200", head)
            self.assertIn("m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" % (PORT + 2), sdp)
            fmtp = [l for l in sdp.split("\r\n") if l.startswith("a=fmtp:96 ")]
            self.assertEqual(len(fmtp), 1, sdp)
            params = dict(kv.split("=", 1) for kv in fmtp[0][len("a=fmtp:96 "):].split(";"))
            self.assertEqual(params.get("packetization-mode"), "1")
            sps, pps = (base64.b64decode(s) for s in params["sprop-parameter-sets"].split(","))
            self.assertEqual(sps[0] & 0x1F, 7)
            self.assertEqual(pps[0] & 0x1F, 8)
            self.assertIn(sps, units, "the SDP's SPS is not the stream's")
            self.assertIn(pps, units, "the SDP's PPS is not the stream's")
            self.assertEqual(params["profile-level-id"], sps[1:4].hex())

            path = os.path.join(tmp, "stream.sdp")
            with open(path, "w") as f:
                f.write(sdp)
            counts, codecs, log = ffmpeg_frames(path)
            self.assertEqual(codecs.get("video"), "h264", codecs)
            self.assertGreaterEqual(counts.get("video", 0), 50, "%s; %s" % (counts, log[-1500:]))
            self.assertGreaterEqual(counts.get("audio", 0), 50, "%s; %s" % (counts, log[-1500:]))
            counts, log = gstreamer_buffers(path, 2)
            self.assertIn("GstRtpH264Depay", log, "not through rtph264depay")
            self.assertGreaterEqual(counts["video"], 20, "%s; %s" % (counts, log[-1500:]))


if __name__ == "__main__":
    harness.main()
