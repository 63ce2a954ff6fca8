"""The broadcast end to end: the real host with AlwaysBroadcast=1 sends to
235.1.1.1:5000 (TTL 1, interface 127.0.0.1) inside a private network
namespace; receivers join the group on loopback and real demuxers and
decoders read what they caught."""

import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from http_client import raw, wait_for_server

# The section CRC of the interop suite's checker.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from ts_checker import crc32_mpeg  # noqa: E402

GROUP = "235.1.1.1"
PORT = 5000
TOOL = b"Nimbusrelayer/0.1.2.0"


def join(port, group=GROUP):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((group, port))
    mreq = socket.inet_aton(group) + socket.inet_aton("127.0.0.1")
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    return s


def capture(sockets, seconds, until=None, times=False):
    """Datagrams per socket for `seconds` (or until until(result) is true);
    with times, (arrival time, datagram) pairs."""
    got = {s: [] for s in sockets}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select(sockets, [], [], 0.2)
        for s in ready:
            d = s.recv(70000)
            got[s].append((time.monotonic(), d) if times else d)
        if until and until(got):
            break
    return got


def run(args, timeout=120):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


# --- transport-stream checks of our own ------------------------------------

def psi_section(packet):
    """The section of a PSI packet that starts in it, or None."""
    if not packet[1] & 0x40:
        return None
    at = 4
    if packet[3] & 0x20:
        at += 1 + packet[4]
    at += 1 + packet[at]
    length = ((packet[at + 1] & 0x0F) << 8) | packet[at + 2]
    return packet[at:at + 3 + length]


class TsChecker:
    """PAT/PMT CRCs, PCR spacing and continuity of a packet stream."""

    def __init__(self):
        self.continuity = {}
        self.errors = []
        self.pmt_pid = None
        self.pcr_pid = None
        self.streams = {}
        self.versions = []  # (version, current_next, program) of each PAT
        self.pmt_versions = []
        self.pcrs = []
        self.packets = 0

    def feed(self, packet, arrival):
        self.packets += 1
        if packet[0] != 0x47:
            self.errors.append("sync byte %02x" % packet[0])
            return
        pid = ((packet[1] & 0x1F) << 8) | packet[2]
        afc = (packet[3] >> 4) & 3
        cc = packet[3] & 0x0F
        if afc & 1:
            last = self.continuity.get(pid)
            if last is not None and cc != (last + 1) % 16:
                self.errors.append("continuity on PID %d: %d after %d" % (pid, cc, last))
            self.continuity[pid] = cc
        if afc & 2 and packet[4] >= 7 and packet[5] & 0x10:
            base = (packet[6] << 25) | (packet[7] << 17) | (packet[8] << 9) | (packet[9] << 1) | (packet[10] >> 7)
            if pid == self.pcr_pid:
                self.pcrs.append(base)
        if pid == 0 or pid == self.pmt_pid:
            section = psi_section(packet)
            if section is None:
                return
            body, crc = section[:-4], struct.unpack(">I", section[-4:])[0]
            if crc32_mpeg(body) != crc:
                self.errors.append("CRC of table %d on PID %d" % (section[0], pid))
            version = (section[5] >> 1) & 0x1F, section[5] & 1
            if pid == 0 and section[0] == 0:
                program = (section[8] << 8) | section[9]
                self.pmt_pid = ((section[10] & 0x1F) << 8) | section[11]
                self.versions.append(version + (program,))
            elif section[0] == 2:
                self.pcr_pid = ((section[8] & 0x1F) << 8) | section[9]
                info = ((section[10] & 0x0F) << 8) | section[11]
                at = 12 + info
                self.streams = {}
                while at < len(section) - 4:
                    self.streams[((section[at + 1] & 0x1F) << 8) | section[at + 2]] = section[at]
                    at += 5 + (((section[at + 3] & 0x0F) << 8) | section[at + 4])
                self.pmt_versions.append(version + (((section[3] << 8) | section[4]),))


def pack_scr_gap(path):
    """The largest SCR step between neighbouring packs of a source file."""
    data = open(path, "rb").read()
    last, gap, at = None, 0, 0
    while True:
        at = data.find(b"\x00\x00\x01\xba", at)
        if at < 0 or at + 9 > len(data):
            return gap
        p = data[at:at + 9]
        scr = (((p[4] & 0x38) << 27) | ((p[4] & 3) << 28) | (p[5] << 20) | ((p[6] & 0xF8) << 12)
               | ((p[6] & 3) << 13) | (p[7] << 5) | (p[8] >> 3))
        if last is not None and scr > last:
            gap = max(gap, scr - last)
        last, at = scr, at + 4


def check_ts(test, payloads, source):
    checker = TsChecker()
    for p in payloads:
        test.assertEqual(len(p) % 188, 0, "datagram of %d bytes" % len(p))
        for i in range(0, len(p), 188):
            checker.feed(p[i:i + 188], 0)
    test.assertEqual(checker.errors, [], "transport stream errors")
    test.assertTrue(checker.versions, "no PAT")
    test.assertTrue(checker.pcrs, "no PCR on the PCR PID")
    # PCR every 100 ms of stream time (90 kHz) at most, except where the
    # source itself has no pack for longer: a PCR can only go out with a pack.
    gaps = [b - a for a, b in zip(checker.pcrs, checker.pcrs[1:])]
    test.assertLessEqual(max(gaps), max(9000, pack_scr_gap(source)), "PCR gap")
    return checker


class StreamTest(unittest.TestCase):

    def write(self, folder, name, datagrams):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            for d in datagrams:
                f.write(d)
        return path

    def test_transport_stream_over_udp(self):
        rx = join(PORT)
        with harness.Host(settings={"AlwaysBroadcast": 1}) as host, \
                tempfile.TemporaryDirectory() as tmp:
            got = capture([rx], 10)[rx]
            self.assertGreater(len(got), 100, "too few datagrams")
            sizes = set(len(d) for d in got)
            self.assertEqual(sizes, {1316}, "datagram sizes")
            checker = check_ts(self, got, os.path.join(host.folder, "media", "test_card.mpg"))
            self.assertEqual(sorted(checker.streams.values()), [2, 3])
            path = self.write(tmp, "capture.ts", got)
            probe = run(["ffprobe", "-v", "error", "-show_entries",
                         "stream=codec_name:program=program_id", "-of", "compact", path])
            self.assertIn("mpeg2video", probe.stdout, probe.stdout + probe.stderr)
            self.assertIn("mp2", probe.stdout, probe.stdout + probe.stderr)
            self.assertIn("program_id=%d" % checker.versions[-1][2], probe.stdout)
            demux = run(["ffmpeg", "-v", "error", "-i", path, "-map", "0", "-f", "null", "-"])
            self.assertEqual(demux.returncode, 0, demux.stderr)
            for bad in ("continuity", "PES packet size mismatch", "Packet corrupt"):
                self.assertNotIn(bad, demux.stderr)
            gst = run(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "tsdemux",
                       "!", "mpegvideoparse", "!", "fakesink"])
            self.assertEqual(gst.returncode, 0, gst.stdout + gst.stderr)
            self.assertNotIn("ERROR", gst.stdout + gst.stderr)

    def sdp(self, folder, media):
        text = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Nimbusrelayer session\r\n"
                "t=0 0\r\nc=IN IP4 %s/1\r\n" % GROUP) + media
        path = os.path.join(folder, "stream.sdp")
        with open(path, "w") as f:
            f.write(text)
        return path

    def live_ffmpeg(self, sdp, seconds=6):
        """ffmpeg joins the group from the SDP and decodes for a while."""
        return run(["ffmpeg", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                    "-i", sdp, "-t", str(seconds), "-map", "0", "-f", "null", "-",
                    "-progress", "pipe:1"], timeout=60)

    def test_transport_stream_over_rtp(self):
        rtp, rtcp = join(PORT), join(PORT + 1)
        with harness.Host(settings={"AlwaysBroadcast": 1, "mcProto": 1}) as host, \
                tempfile.TemporaryDirectory() as tmp:
            got = capture([rtp, rtcp], 12, until=lambda g: any(TOOL in d for d in g[rtcp])
                          and len(g[rtp]) > 200)
            self.assertTrue(got[rtp], "no RTP packets")
            payloads = []
            sequence = None
            for d in got[rtp]:
                self.assertEqual(d[0], 0x80)
                self.assertEqual(d[1] & 0x7F, 33)
                seq = struct.unpack(">H", d[2:4])[0]
                if sequence is not None:
                    self.assertEqual(seq, (sequence + 1) & 0xFFFF, "RTP sequence gap")
                sequence = seq
                self.assertEqual(len(d), 12 + 1316)
                payloads.append(d[12:])
            check_ts(self, payloads, os.path.join(host.folder, "media", "test_card.mpg"))
            reports = got[rtcp]
            self.assertTrue(any(TOOL in r for r in reports), "no RTCP with the TOOL item")
            self.assertTrue(all(r[1] in (200, 201, 202, 203) for r in reports))
            path = self.sdp(tmp, "m=video %d RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n" % PORT)
            play = self.live_ffmpeg(path)
            self.assertEqual(play.returncode, 0, play.stderr)
            frames = [l for l in play.stdout.splitlines() if l.startswith("frame=")]
            self.assertTrue(frames and int(frames[-1].split("=")[1]) > 50, play.stdout[-500:])

    def test_elementary_streams_over_rtp(self):
        audio, video = join(PORT), join(PORT + 2)
        with harness.Host(settings={"AlwaysBroadcast": 1, "mcProto": 1, "mcStreamType": 0}), \
                tempfile.TemporaryDirectory() as tmp:
            got = capture([audio, video], 5)
            self.assertTrue(got[audio] and got[video], "audio or video missing")
            self.assertEqual({d[1] & 0x7F for d in got[audio]}, {14})
            self.assertEqual({d[1] & 0x7F for d in got[video]}, {32})
            for d in got[audio]:
                self.assertEqual(d[12:16], b"\0\0\0\0")  # RFC 2250 audio header
            self.assertTrue(any(d[1] & 0x80 for d in got[video]), "no video marker")
            path = self.sdp(tmp, "m=audio %d RTP/AVP 14\r\nm=video %d RTP/AVP 32\r\n"
                            % (PORT, PORT + 2))
            play = self.live_ffmpeg(path)
            self.assertEqual(play.returncode, 0, play.stderr)
            frames = [l for l in play.stdout.splitlines() if l.startswith("frame=")]
            self.assertTrue(frames and int(frames[-1].split("=")[1]) > 50, play.stdout[-500:])
            probe = run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                         "-show_entries", "stream=codec_name", "-of", "csv=p=0", path])
            self.assertIn("mp2", probe.stdout, probe.stderr)
            self.assertIn("mpeg", probe.stdout, probe.stderr)

    def test_elementary_streams_over_udp(self):
        rx = join(PORT)
        with harness.Host(settings={"AlwaysBroadcast": 1, "mcStreamType": 0}), \
                tempfile.TemporaryDirectory() as tmp:
            got = capture([rx], 8)[rx]
            self.assertGreater(len(got), 50)
            for d in got:
                self.assertEqual(d[:4], b"\0\0\1\xba", "datagram does not start with a pack")
                self.assertLessEqual(len(d), 1400)
            path = self.write(tmp, "capture.mpg", got)
            probe = run(["ffprobe", "-v", "error", "-show_entries",
                         "format=format_name:stream=codec_name", "-of", "compact", path])
            self.assertIn("format_name=mpeg", probe.stdout, probe.stdout + probe.stderr)
            self.assertIn("mpeg2video", probe.stdout)
            self.assertIn("mp2", probe.stdout)

    def test_channel_change_announces_a_new_version_of_the_program(self):
        rx = join(PORT)
        with harness.Host(settings={"AlwaysBroadcast": 1}) as host:
            before = TsChecker()
            for d in capture([rx], 2)[rx]:
                for i in range(0, len(d), 188):
                    before.feed(d[i:i + 188], 0)
            self.assertTrue(before.versions)
            version, current, program = before.versions[-1]
            self.assertEqual(current, 1)
            # Tune in the background while reading, to see the tables of the
            # change itself as well as those after it.
            host.command("tune 3")
            after = TsChecker()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                for d in capture([rx], 0.5)[rx]:
                    for i in range(0, len(d), 188):
                        after.feed(d[i:i + 188], 0)
                if after.versions and after.versions[-1][:2] == ((version + 1) % 32, 1):
                    break
            new = after.versions[-1]
            # The program keeps its number, so that a receiver stays on it.
            self.assertEqual(new, ((version + 1) % 32, 1, program), after.versions)
            self.assertEqual(after.pmt_versions[-1][2], new[2])
            # "Silent Picture" has video only.
            self.assertEqual(list(after.streams.values()), [2])
            # The host delivers no pack between the change's begin and end, so
            # the tables that say "not current" are shown by the unit tests.
    def test_rtsp_teardown_ends_with_the_end_code_and_close_sends_none(self):
        rx = join(PORT)
        url = "rtsp://127.0.0.1:8000/live"
        with harness.Host(settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            session = re.search(r"\r\nSession: (\d+)",
                                raw("PLAY %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url)).group(1)
            got = capture([rx], 5, until=lambda g: len(g[rx]) > 20)[rx]
            self.assertGreater(len(got), 20, "PLAY did not start the broadcast")
            raw("TEARDOWN %s RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n" % (url, session))
            tail = capture([rx], 3)[rx]
            self.assertTrue(tail, "nothing after TEARDOWN")
            last = tail[-1]
            self.assertEqual(last[-4:], b"\x00\x00\x01\xb9", "last datagram")
            self.assertEqual((len(last) - 4) % 188, 0)
            self.assertEqual(host.status()["data_filters"], 0)
            # A broadcast that runs at close ends without an end code.
            raw("PLAY %s RTSP/1.0\r\nCSeq: 3\r\n\r\n" % url)
            capture([rx], 5, until=lambda g: len(g[rx]) > 20)
            self.assertEqual(host.stop(), 0)
        rest = capture([rx], 1)[rx]
        self.assertFalse(any(d.endswith(b"\x00\x00\x01\xb9") for d in rest), "end code at close")


if __name__ == "__main__":
    harness.main()
