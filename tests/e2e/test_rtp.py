"""RTP end to end: ffmpeg and GStreamer decode the broadcast's RTP packets
through an SDP file written here (TS over RTP; elementary streams with MPEG
audio and video, and with AC-3), the RTCP stream holds sender reports with
CNAME and TOOL and a BYE at close, and the RTP timestamps run at their
clock rates against arrival time."""

import os
import re
import struct
import subprocess
import tempfile
import time
import unittest

import harness
import test_stream
from test_stream import GROUP, PORT, TOOL, join


def capture(sockets, seconds, until=None):
    """(arrival time, datagram) per socket for `seconds`, or until until(got)."""
    return test_stream.capture(sockets, seconds, until, times=True)


def sdp_file(folder, media):
    text = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Nimbusrelayer session\r\n"
            "c=IN IP4 %s/1\r\nt=0 0\r\n" % GROUP) + media
    path = os.path.join(folder, "stream.sdp")
    with open(path, "w") as f:
        f.write(text)
    return path


SDP_TS = "m=video %d RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n" % PORT
SDP_ES = ("m=audio %d RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\n"
          "m=video %d RTP/AVP 32\r\na=rtpmap:32 MPV/90000\r\n" % (PORT, PORT + 2))
SDP_AC3 = ("m=audio %d RTP/AVP 96\r\na=rtpmap:96 ac3/48000\r\n"
           "m=video %d RTP/AVP 32\r\na=rtpmap:32 MPV/90000\r\n" % (PORT, PORT + 2))


def ffmpeg_frames(sdp, seconds=6):
    """Frames ffmpeg decodes from the SDP, per media type and codec."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist",
                        "file,udp,rtp", "-i", sdp, "-t", str(seconds), "-map", "0",
                        "-f", "framemd5", "-"], capture_output=True, text=True, timeout=90)
    kinds, codecs, counts = {}, {}, {}
    for line in r.stdout.splitlines():
        m = re.match(r"#media_type (\d+): (\w+)", line)
        if m:
            kinds[int(m.group(1))] = m.group(2)
            continue
        if line and not line.startswith("#"):
            index = int(line.split(",")[0])
            counts[kinds.get(index, index)] = counts.get(kinds.get(index, index), 0) + 1
    probe = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                            "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
                            sdp], capture_output=True, text=True, timeout=90)
    for line in probe.stdout.split():
        name, kind = line.split(",")[:2]
        codecs[kind] = name
    return counts, codecs, r.stderr + probe.stderr


def gstreamer_buffers(sdp, media, seconds=10):
    """Decoded buffers that GStreamer makes of the SDP's streams, per kind:
    sdpdemux and a decodebin for each of its `media` streams, whose audio
    and video outputs (a transport stream has both) link by their caps."""
    pipeline = ["filesrc", "location=" + sdp, "!", "sdpdemux", "name=d"]
    for i in range(media):
        pipeline += ["d.", "!", "queue", "!", "decodebin", "name=b%d" % i]
        for kind in ("audio", "video"):
            pipeline += ["b%d." % i, "!", kind + "convert", "!", "queue", "!", "identity",
                         "name=%s%d" % (kind, i), "silent=false", "!", "fakesink", "sync=false",
                         "async=false"]
    r = subprocess.run(["timeout", "-s", "INT", "-k", "4", str(seconds), "gst-launch-1.0", "-e",
                        "-v"] + pipeline, capture_output=True, text=True, timeout=seconds + 30)
    out = r.stdout + r.stderr
    counts = {"video": 0, "audio": 0}
    for kind in re.findall(r"GstIdentity:(audio|video)\d: last-message = chain", out):
        counts[kind] += 1
    return counts, out


def rtcp_packets(datagram):
    """The packets of one RTCP compound: (type, count, body bytes)."""
    at, out = 0, []
    while at + 4 <= len(datagram):
        length = (struct.unpack(">H", datagram[at + 2:at + 4])[0] + 1) * 4
        out.append((datagram[at + 1], datagram[at] & 0x1F, datagram[at:at + length]))
        at += length
    return out


def sdes_items(packet):
    """{type: text} of the single chunk of an SDES packet."""
    items, at = {}, 8
    while at < len(packet) and packet[at] != 0:
        items[packet[at]] = packet[at + 2:at + 2 + packet[at + 1]]
        at += 2 + packet[at + 1]
    return items


def slope(points):
    """Least-squares slope of y over x."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx


def unwrap(timestamps):
    out, base, last = [], 0, None
    for t in timestamps:
        if last is not None and t < last - (1 << 31):
            base += 1 << 32
        out.append(base + t)
        last = t
    return out


def ticks_per_second(arrivals):
    """Timestamp ticks per second of arrival, over one stream's packets."""
    stamps = unwrap([struct.unpack(">I", d[4:8])[0] for _, d in arrivals])
    return slope([(t, s) for (t, _), s in zip(arrivals, stamps)])


class RtpTest(unittest.TestCase):

    def assertPlayed(self, counts, kinds, minimum, log):
        for kind in kinds:
            self.assertGreaterEqual(counts.get(kind, 0), minimum,
                                    "%s decoded %s; log: %s" % (kind, counts, log[-1500:]))

    def test_transport_stream_over_rtp_decodes_and_reports(self):
        rtp, rtcp = join(PORT), join(PORT + 1)
        with harness.Host(settings={"AlwaysBroadcast": 1, "mcProto": 1}) as host, \
                tempfile.TemporaryDirectory() as tmp:
            got = capture([rtp, rtcp], 20, until=lambda g: len(g[rtcp]) >= 2
                          and len(g[rtp]) > 500)
            packets = got[rtp]
            self.assertGreater(len(packets), 500, "too few RTP packets")
            self.assertGreaterEqual(len(got[rtcp]), 2, "fewer than two RTCP reports")
            ssrc = struct.unpack(">I", packets[0][1][8:12])[0]
            # Timestamps at 90 kHz: the packets' sending time.
            rate = ticks_per_second(packets)
            self.assertLess(abs(rate - 90000), 90000 * 0.02, "TS over RTP at %.0f/s" % rate)
            # Every report: SR with our SSRC and counts, SDES with CNAME and TOOL.
            for arrival, report in got[rtcp]:
                parts = rtcp_packets(report)
                self.assertEqual([p[0] for p in parts], [200, 202], parts)
                sr = parts[0][2]
                self.assertEqual(struct.unpack(">I", sr[4:8])[0], ssrc)
                ntp_seconds = struct.unpack(">I", sr[8:12])[0] - 2208988800
                self.assertLess(abs(ntp_seconds - time.time()), 60, "NTP time of the SR")
                count, octets = struct.unpack(">II", sr[20:28])
                sent_before = [d for t, d in packets if t <= arrival]
                self.assertGreaterEqual(count, len(sent_before) - 50)
                self.assertEqual(octets % 1316, 0, "octets count payload only")
                # The SR's RTP time matches the packets' clock at that moment.
                last = [d for t, d in packets if t <= arrival]
                if last:
                    step = (struct.unpack(">I", sr[16:20])[0]
                            - struct.unpack(">I", last[-1][4:8])[0]) & 0xFFFFFFFF
                    self.assertLess(step if step < 1 << 31 else (1 << 32) - step, 90000,
                                    "SR RTP timestamp far from the stream's")
                items = sdes_items(parts[1][2])
                self.assertTrue(items.get(1), "no CNAME")
                self.assertEqual(items.get(6), TOOL + b"\0")
            # Reports come at about 5 s (randomised 2.5 to 7.5 s, compensated).
            times = [t for t, _ in got[rtcp]]
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertTrue(all(1.5 < g < 7.0 for g in gaps), gaps)

            path = sdp_file(tmp, SDP_TS)
            counts, codecs, log = ffmpeg_frames(path)
            self.assertPlayed(counts, ("video", "audio"), 50, log)
            self.assertEqual(codecs.get("video"), "mpeg2video", codecs)
            self.assertEqual(codecs.get("audio"), "mp2", codecs)
            counts, log = gstreamer_buffers(path, 1)
            self.assertPlayed(counts, ("video", "audio"), 20, log)

            # At close: a last report and a BYE from the same source (the
            # players that left send their own to the group too).
            self.assertEqual(host.stop(), 0)

            def ours(d):
                parts = rtcp_packets(d)
                return 203 in [p[0] for p in parts] and struct.unpack(">I", d[4:8])[0] == ssrc
            rest = capture([rtcp], 3, until=lambda g: any(ours(d) for _, d in g[rtcp]))[rtcp]
        byes = [rtcp_packets(d) for _, d in rest if ours(d)]
        self.assertEqual(len(byes), 1, "no BYE at close")
        self.assertEqual([p[0] for p in byes[0]], [200, 202, 203])
        self.assertEqual(struct.unpack(">I", byes[0][2][2][4:8])[0], ssrc)

    def test_elementary_streams_over_rtp_decode(self):
        audio, video, audio_rtcp, video_rtcp = join(PORT), join(PORT + 2), join(PORT + 1), \
            join(PORT + 3)
        with harness.Host(settings={"AlwaysBroadcast": 1, "mcProto": 1, "mcStreamType": 0}), \
                tempfile.TemporaryDirectory() as tmp:
            # Long enough to regress the clocks over the jitter of the mux.
            start = time.monotonic()
            got = capture([audio, video, audio_rtcp, video_rtcp], 15,
                          until=lambda g: g[audio_rtcp] and g[video_rtcp]
                          and time.monotonic() - start > 8)
            self.assertEqual({d[1] & 0x7F for _, d in got[audio]}, {14})
            self.assertEqual({d[1] & 0x7F for _, d in got[video]}, {32})
            # Presentation times at 90 kHz: regressed over arrival, both run
            # at the clock rate (within the jitter of a few seconds' capture).
            for name, sock in (("audio", audio), ("video", video)):
                rate = ticks_per_second(got[sock])
                self.assertLess(abs(rate - 90000), 90000 * 0.05, "%s at %.0f/s" % (name, rate))
            # One source: the same CNAME on both sessions, so players can sync them.
            names = set()
            for sock in (audio_rtcp, video_rtcp):
                self.assertTrue(got[sock], "no RTCP on one session")
                names.add(sdes_items(rtcp_packets(got[sock][0][1])[1][2]).get(1))
            self.assertEqual(len(names), 1, names)

            path = sdp_file(tmp, SDP_ES)
            counts, codecs, log = ffmpeg_frames(path)
            self.assertPlayed(counts, ("video", "audio"), 50, log)
            self.assertEqual(codecs.get("audio"), "mp2", codecs)
            self.assertIn(codecs.get("video"), ("mpeg2video", "mpeg1video"), codecs)
            counts, log = gstreamer_buffers(path, 2)
            self.assertPlayed(counts, ("video", "audio"), 20, log)

    def test_ac3_over_rtp_decodes(self):
        audio, video = join(PORT), join(PORT + 2)
        with harness.Host(settings={"AlwaysBroadcast": 1, "mcProto": 1, "mcStreamType": 0},
                          channel=2), tempfile.TemporaryDirectory() as tmp:
            got = capture([audio, video], 8)
            self.assertGreater(len(got[audio]), 100, "too few AC-3 packets")
            for _, d in got[audio]:
                self.assertEqual(d[1] & 0x7F, 96)
                # RFC 4184: FT 0 (whole frames), NF 1, marker set, then a frame.
                self.assertEqual(d[12:14], b"\x00\x01")
                self.assertTrue(d[1] & 0x80)
                self.assertEqual(d[14:16], b"\x0b\x77")
            rate = ticks_per_second(got[audio])
            self.assertLess(abs(rate - 48000), 48000 * 0.05, "AC-3 at %.0f/s" % rate)
            steps = {(struct.unpack(">I", b[4:8])[0] - struct.unpack(">I", a[4:8])[0])
                     & 0xFFFFFFFF for (_, a), (_, b) in zip(got[audio], got[audio][1:])}
            self.assertEqual(steps, {1536}, "AC-3 frames 1536 samples apart")

            path = sdp_file(tmp, SDP_AC3)
            counts, codecs, log = ffmpeg_frames(path)
            self.assertPlayed(counts, ("video", "audio"), 50, log)
            self.assertEqual(codecs.get("audio"), "ac3", codecs)
            counts, log = gstreamer_buffers(path, 2)
            self.assertPlayed(counts, ("video", "audio"), 20, log)


if __name__ == "__main__":
    harness.main()
