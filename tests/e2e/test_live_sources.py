"""Live channels: the host tunes an IPTV head-end made of ffmpeg (MPEG-TS over
multicast UDP and RTP, HTTP, HLS, SRT, a multi-program TS, a TS FIFO), and
ffmpeg plays what the relayer makes of it over HTTP and multicast. The
channel entries name only the source: video, audio and codings come from the
service itself."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

import harness
import live_headend as he
from http_client import wait_for_server

HTTP_URL = "http://127.0.0.1:8000/dvbcore.mpg"
MULTICAST_URL = "udp://235.1.1.1:5000"
SETTINGS = {"EnableHTTP": 1, "AlwaysBroadcast": 1}


def has_srt():
    out = subprocess.run(["ffmpeg", "-hide_banner", "-protocols"], capture_output=True, text=True)
    return " srt" in out.stdout or "\n  srt" in out.stdout


class LiveSourceTest(unittest.TestCase):
    def host(self, entries, **kwargs):
        host = harness.Host(settings=SETTINGS, channels_text=he.channels_ini(entries), **kwargs)
        self.addCleanup(host.close)
        return host

    def feed(self, feed):
        feed.start()
        self.addCleanup(feed.kill)
        return feed

    def assert_plays(self, host, video=True, audio=True, urls=(HTTP_URL, MULTICAST_URL)):
        host.wait_for(lambda: host.status()["signal"] == 1, 15, "a signal from the live source")
        wait_for_server()
        for url in urls:
            frames, log = he.decoded_frames(url, 4)
            kinds = sorted(frames)
            self.assertEqual(len(kinds), int(video) + int(audio),
                             "%s: streams decoded %s\n%s\n%s" % (url, frames, log, host.output()))
            for index, count in frames.items():
                self.assertGreater(count, 20, "%s: stream %d, %s\n%s" % (url, index, frames, log))

    def test_source_kinds(self):
        """Each kind of source tunes and plays on both outputs."""
        kinds = [
            ("udp", he.udp_feed("239.10.0.1", 6000), "udp://239.10.0.1:6000"),
            ("rtp", he.udp_feed("239.10.0.2", 6002, rtp=True), "rtp://239.10.0.2:6002"),
            ("http", he.http_feed(6100), "http://127.0.0.1:6100/live.ts"),
        ]
        if has_srt():
            kinds.append(("srt", he.srt_feed(6300), "srt://127.0.0.1:6300"))
        folder = tempfile.mkdtemp(prefix="nimbus-rtsp-")
        self.addCleanup(shutil.rmtree, folder, True)
        kinds.append(("rtsp", he.rtsp_feed(6400, folder), "rtsp://127.0.0.1:6400/?src=1&freq=11494"))
        only = os.environ.get("NIMBUS_LIVE_KIND")
        for name, feed, url in kinds:
            if only and name != only:
                continue
            with self.subTest(kind=name), feed, harness.Host(
                    settings=SETTINGS, channels_text=he.channels_ini([(1, name, url, {})])) as host:
                self.assert_plays(host)
                status = host.status()
                self.assertEqual(status["problem"], "", status)
                self.assertEqual(status["level"], 100, status)  # nothing lost on loopback

    def test_multi_program_and_change_to_a_sample(self):
        """Program=202 picks the AC-3 service of a two-service TS; without a
        Program the first service plays; a change to a sample and back."""
        self.feed(he.multi_program_feed("239.10.0.3", 6004))
        host = self.host([
            (1, "Service 202", "udp://239.10.0.3:6004", {"Program": 202}),
            (2, "First service", "udp://239.10.0.3:6004", {}),
            (3, "Sample", "media/test_card.mpg", {"Video": 1, "Audio": 1, "AudioCodings": 0}),
            (4, "No such service", "udp://239.10.0.3:6004", {"Program": 999}),
        ])
        self.assert_plays(host, urls=(HTTP_URL,))
        codecs = probe_codecs(MULTICAST_URL)
        self.assertIn("ac3", codecs, "service 202's AC-3 in the relayer's TS: %s" % codecs)
        host.tune(2)
        self.assert_plays(host, urls=(HTTP_URL,))
        self.assertIn("mp2", probe_codecs(MULTICAST_URL))
        host.tune(3)
        self.assert_plays(host, urls=(HTTP_URL,))
        host.tune(1)
        self.assert_plays(host, urls=(HTTP_URL,))
        host.tune(4)
        host.wait_for(lambda: "no program 999" in host.status()["problem"], 10,
                      "a clear status for a program that is not there")
        self.assertIn("101", host.status()["problem"])
        self.assertEqual(host.status()["signal"], 0)

    def test_hls_source(self):
        with he.HlsHeadEnd(6200, segment=2) as hls:
            harness.wait_until(lambda: hls.segments() >= 2, 20, "two HLS segments")
            host = self.host([(1, "HLS", hls.url(), {})])
            self.assert_plays(host, urls=(HTTP_URL,))

    def test_ts_fifo(self):
        """A FIFO fed with a TS, as a DVB adapter's dvr device gives one; the
        host waits for its writer without blocking a channel change."""
        folder = tempfile.mkdtemp(prefix="nimbus-fifo-")
        self.addCleanup(shutil.rmtree, folder, True)
        fifo = os.path.join(folder, "dvr0.ts")
        os.mkfifo(fifo)
        host = self.host([(1, "FIFO", fifo, {}),
                          (2, "Sample", "media/radio_tone.mpg", {"Audio": 1, "AudioCodings": 0})])
        host.wait_for(lambda: host.status()["changes"] >= 1, 10, "the first tune")
        self.assertEqual(host.status()["signal"], 0)
        host.tune(2)  # the FIFO has no writer: the change must not hang
        host.tune(1)
        feed = self.feed(he.Feed(he.looped("test_card.mpg") + he.TS_OUT + ["-y", fifo]))
        self.assert_plays(host, urls=(HTTP_URL,))
        self.assertTrue(feed.running())

    def test_vlc_plays_a_live_channel(self):
        """VLC on the relayer's HTTP and multicast outputs of a live channel:
        the sound it writes grows by several seconds (48 kHz, 16-bit stereo:
        192,000 bytes a second)."""
        self.feed(he.udp_feed("239.10.0.5", 6008))
        host = self.host([(1, "Live", "udp://239.10.0.5:6008", {})])
        host.wait_for(lambda: host.status()["signal"] == 1, 15, "a signal from the live source")
        wait_for_server()
        home = tempfile.mkdtemp(prefix="vlc-home-")
        self.addCleanup(shutil.rmtree, home, True)
        os.chmod(home, 0o777)
        for name, url in (("http", HTTP_URL), ("multicast", "udp://@235.1.1.1:5000")):
            with self.subTest(output=name):
                wav = os.path.join(home, name + ".wav")
                command = ["cvlc", "-I", "dummy", "--vout", "dummy", "--aout", "afile",
                           "--audiofile-file=" + wav, url]
                if os.geteuid() == 0:
                    command = ["runuser", "-u", "nobody", "--", "env", "HOME=" + home] + command
                # A session of its own, so that VLC under runuser ends with it.
                vlc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
                try:
                    host.wait_for(lambda: os.path.exists(wav) and
                                  os.path.getsize(wav) > 4 * 192000, 40,
                                  "four seconds of sound from VLC on " + name)
                finally:
                    os.killpg(vlc.pid, signal.SIGKILL)
                    vlc.wait()

    def test_codecs_the_relayer_does_not_carry(self):
        """H.264 is handed on and declared in the relayer's TS; AAC cannot be
        muxed into the host's packs yet, and the status says so."""
        self.feed(he.h264_feed("239.10.0.4", 6006))
        host = self.host([(1, "H.264", "udp://239.10.0.4:6006", {})])
        host.wait_for(lambda: "aac audio" in host.status()["unsupported"], 15,
                      "the status names the AAC stream")
        text = host.status()["unsupported"]
        self.assertNotIn("h264", text)
        self.assertIn("cannot be handed on", text)
        self.assertIn("H.264 and HEVC video, MPEG audio and AC-3", text)
        host.wait_for(lambda: host.status()["signal"] == 1, 15, "a signal from the live source")
        codecs = probe_codecs(MULTICAST_URL)
        self.assertIn("h264", codecs, "the H.264 video in the relayer's TS: %s" % codecs)


def probe_codecs(url):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", url], capture_output=True, text=True, timeout=30)
    return out.stdout.split()


if __name__ == "__main__":
    harness.main()
