"""Services of today's codecs through the real host: H.264 with MPEG audio and
HEVC with AC-3, in program streams that ffmpeg's DVD muxer writes (video on
stream 0xE2 or 0xE0, DVD navigation packs left in), and AAC (ADTS on stream
0xC0) and E-AC-3 (private stream 1) radio services, which that muxer refuses,
in program streams written here. The relayer finds each codec from the
packs, the transport stream declares it, and ffprobe and the TS checker
agree; a change between two services gives the program a new version that
names the new codecs, and the HTTP stream's map names them too."""

import os
import socket
import subprocess
import sys
import time
import unittest

import harness
from http_client import wait_for_server
from test_stream import PORT, capture, join

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from ts_checker import AAC, AC3, EAC3, H264, HEVC, MPEG_AUDIO, TsChecker  # noqa: E402

CHANNELS = """[Channels]
Count=4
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
[Channel2]
Id=2
Name=UHD Cinema
Source=hevc.mpg
Video=1
Audio=1
AudioCodings=2
AudioTrack=0
Signal=90
Scrambled=0
[Channel3]
Id=3
Name=AAC Radio
Source=aac.mpg
Video=0
Audio=1
AudioCodings=0
AudioTrack=0
Signal=80
Scrambled=0
[Channel4]
Id=4
Name=EAC3 Radio
Source=eac3.mpg
Video=0
Audio=1
AudioCodings=2
AudioTrack=0
Signal=80
Scrambled=0
"""

SOURCE = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "6"]


def pack_header(scr, mux_rate=25200):
    """An MPEG-2 pack header without stuffing."""
    return bytes([0x00, 0x00, 0x01, 0xBA,
                  0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03), (scr >> 20) & 0xFF,
                  0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03), (scr >> 5) & 0xFF,
                  0x04 | ((scr << 3) & 0xF8), 0x01,
                  (mux_rate >> 14) & 0xFF, (mux_rate >> 6) & 0xFF, ((mux_rate << 2) & 0xFC) | 3,
                  0xF8])


def pes(stream_id, payload, pts):
    """A PES with a PTS."""
    body = bytes([0x81, 0x80, 5, 0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF,
                  0x01 | ((pts >> 14) & 0xFE), (pts >> 7) & 0xFF, 0x01 | ((pts << 1) & 0xFE)])
    body += payload
    return b"\x00\x00\x01" + bytes([stream_id]) + len(body).to_bytes(2, "big") + body


def frames(data, kind):
    """The frames of an ADTS or E-AC-3 elementary stream."""
    out, at = [], 0
    while at + 7 <= len(data):
        if kind == "adts":
            n = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        else:
            n = ((((data[at + 2] & 7) << 8) | data[at + 3]) + 1) * 2
        if n < 7:
            raise AssertionError("%s: no frame at byte %d" % (kind, at))
        out.append(data[at:at + n])
        at += n
    return out


def write_radio(path, es, kind, samples, stream_id):
    """An audio-only program stream: a pack per PES of up to 2000 bytes of
    whole frames, the PTS from the frame count (48 kHz), the SCR 200 ms
    earlier. E-AC-3 goes in private stream 1 behind a sub-stream header."""
    out, run, first, count = [], [], 0, 0
    all_frames = frames(es, kind)

    def flush():
        pts = 90000 + first * samples * 90000 // 48000
        payload = b"".join(run)
        if stream_id == 0xBD:
            payload = b"\x80\x01\x00\x01" + payload  # sub-stream 0x80, 1 frame, pointer 1
        out.append(pack_header(pts - 18000) + pes(stream_id, payload, pts))

    for f in all_frames:
        if run and sum(map(len, run)) + len(f) > 2000:
            flush()
            run, first = [], count
        run.append(f)
        count += 1
    if run:
        flush()
    with open(path, "wb") as fh:
        fh.write(b"".join(out))


def make_media(folder):
    """The four services, made with Debian's ffmpeg (libx264, libx265, aac,
    eac3)."""
    jobs = {
        "h264.mpg": ["-c:v", "libx264", "-g", "25", "-bf", "0", "-c:a", "mp2", "-b:a", "128k"],
        "hevc.mpg": ["-c:v", "libx265", "-x265-params", "log-level=error:keyint=25",
                     "-c:a", "ac3", "-b:a", "192k"],
    }
    for name, codecs in jobs.items():
        r = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]
                           + SOURCE + codecs + ["-f", "dvd", os.path.join(folder, name)],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("ffmpeg could not make %s: %s" % (name, r.stderr))
    for name, codec, form, samples, stream_id in (("aac", "aac", "adts", 1024, 0xC0),
                                                  ("eac3", "eac3", "eac3", 1536, 0xBD)):
        r = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                            "-t", "6", "-c:a", codec, "-b:a", "192k", "-f", form, "-"],
                           capture_output=True, timeout=120)
        if r.returncode != 0 or not r.stdout:
            raise AssertionError("ffmpeg could not make %s: %s" % (name, r.stderr))
        write_radio(os.path.join(folder, name + ".mpg"), r.stdout, form, samples, stream_id)


def read_stream(port, size, timeout):
    """The first `size` bytes of the HTTP stream's body."""
    data = b""
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
        while len(data) < size and time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.0 200"):
        raise AssertionError("no stream: %r" % head[:200])
    if len(body) < size // 2:
        raise AssertionError("the stream ended after %d bytes" % len(body))
    return body


def probe(path):
    """The codecs ffprobe names (each once: a program lists its streams too),
    without the DVD navigation packs that the HTTP stream passes on."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                        "-of", "csv=p=0", path], capture_output=True, text=True, timeout=60)
    return sorted(set(r.stdout.split()) - {"dvd_nav_packet"}), r.stderr


class CodecsTest(unittest.TestCase):

    def feed(self, checker, timed):
        for arrival, d in timed:
            checker.feed_datagram(d, arrival)

    def test_h264_and_hevc_services_over_ts(self):
        rx = join(PORT)
        with harness.Host(settings={"AlwaysBroadcast": 1}, channels_text=CHANNELS,
                          start=False) as host:
            make_media(host.folder)
            host.start()
            first = capture([rx], 5, times=True)[rx]
            self.assertGreater(len(first), 50, "too few datagrams")
            path = os.path.join(host.folder, "h264.ts")
            with open(path, "wb") as f:
                f.write(b"".join(d for _, d in first))
            codecs, errors = probe(path)
            self.assertEqual(codecs, ["h264", "mp2"], errors)

            changed = time.monotonic()
            host.command("tune 2")
            second = capture([rx], 6, times=True)[rx]
            path = os.path.join(host.folder, "hevc.ts")
            # What came after the change settled: the last four seconds.
            with open(path, "wb") as f:
                f.write(b"".join(d for t, d in second if t > changed + 2))
            codecs, errors = probe(path)
            self.assertEqual(codecs, ["ac3", "hevc"], errors)

            checker = TsChecker()
            self.feed(checker, first + second)
            legs = [(first[0][0], changed, "HD Card", {H264, MPEG_AUDIO}),
                    (changed + 0.5, second[-1][0], "UHD Cinema", {HEVC, AC3})]
            self.assertEqual(checker.finish(legs), [])

    def map_entries(self, body):
        """(stream_type, stream_id) pairs of the head pack's program stream map."""
        at = 14 + 6 + (body[18] << 8 | body[19])
        self.assertEqual(body[at:at + 4], b"\x00\x00\x01\xbc", "no program stream map")
        es_length = body[at + 10] << 8 | body[at + 11]
        entries = body[at + 12:at + 12 + es_length]
        return sorted((entries[i], entries[i + 1]) for i in range(0, len(entries), 4))

    def test_aac_and_eac3_radio(self):
        # AAC in ADTS on an MPEG audio stream id: the host names MPEG audio
        # (it has no word for AAC), the bytes say AAC. Without the map,
        # ffprobe takes the HTTP stream's 0xC0 for MPEG audio.
        rx = join(PORT)
        with harness.Host(settings={"AlwaysBroadcast": 1, "EnableHTTP": 1},
                          channels_text=CHANNELS, channel=3, start=False) as host:
            make_media(host.folder)
            host.start()
            wait_for_server(8000)
            first = capture([rx], 4, times=True)[rx]
            path = os.path.join(host.folder, "aac.ts")
            with open(path, "wb") as f:
                f.write(b"".join(d for t, d in first if t > first[0][0] + 1))
            self.assertEqual(probe(path)[0], ["aac"])
            body = read_stream(8000, 100_000, 15)
            self.assertEqual(self.map_entries(body), [(0x0F, 0xC0)])
            path = os.path.join(host.folder, "aac.mpg.http")
            with open(path, "wb") as f:
                f.write(body)
            codecs, errors = probe(path)
            self.assertEqual(codecs, ["aac"], errors)

            changed = time.monotonic()
            host.command("tune 4")
            second = capture([rx], 5, times=True)[rx]
            path = os.path.join(host.folder, "eac3.ts")
            with open(path, "wb") as f:
                f.write(b"".join(d for t, d in second if t > changed + 2))
            self.assertEqual(probe(path)[0], ["eac3"])
            body = read_stream(8000, 100_000, 15)
            self.assertEqual(self.map_entries(body), [(0x87, 0xBD)])
            checker = TsChecker()
            self.feed(checker, first + second)
            legs = [(first[0][0], changed, "AAC Radio", {AAC}),
                    (changed + 0.5, second[-1][0], "EAC3 Radio", {EAC3})]
            self.assertEqual(checker.finish(legs), [])

    def test_http_stream_names_its_streams(self):
        with harness.Host(settings={"EnableHTTP": 1}, channels_text=CHANNELS,
                          start=False) as host:
            make_media(host.folder)
            host.start()
            wait_for_server(8000)
            path = os.path.join(host.folder, "stream.mpg")
            # The first stream's head can name only what its first pack shows;
            # a stream that starts later names both codecs.
            read_stream(8000, 300_000, 15)
            body = read_stream(8000, 600_000, 15)
            # The head pack's program stream map names H.264 on the stream
            # ffmpeg's DVD muxer gave it, and MPEG-1 audio (the host's type).
            self.assertEqual(self.map_entries(body), [(0x03, 0xC0), (0x1B, 0xE2)])
            with open(path, "wb") as f:
                f.write(body)
            self.assertEqual(probe(path)[0], ["h264", "mp2"])
            gst = subprocess.run(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!",
                                  "typefind", "!", "fakesink"], capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual(gst.returncode, 0, gst.stdout + gst.stderr)


if __name__ == "__main__":
    harness.main()
