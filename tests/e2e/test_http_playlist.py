"""The playlist for IPTV players against the real host: it lists the whole
catalogue, VLC and mpv open it and play its fifth entry (which tunes that
channel), and ffprobe finds AC-3 in the entry of "Cinema AC3"."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from http_client import BASE, curl, raw, wait_for_server

SETTINGS = {"EnableHTTP": 1}


def channels_of_catalogue():
    """(id, name, first group) of every channel in the sample channels.ini."""
    with open(os.path.join(harness.dist(), "channels.ini"), encoding="utf-8") as f:
        text = f.read()
    names = dict((int(i), n) for i, n in re.findall(r"\nId=(\d+)\nName=([^\n]*)\nSource", text))
    first = {}
    for name, ids in re.findall(r"\[Favorite\d+\]\nId=\d+\nName=([^\n]*)\nChannels=([^\n]*)", text):
        for i in ids.split(","):
            first.setdefault(int(i), name)
    return [(i, names[i], first[i]) for i in first]


def playlist_entries(body):
    lines = body.split("\n")
    if lines[0] != "#EXTM3U":
        raise AssertionError("no #EXTM3U first: %r" % body[:80])
    pairs = re.findall(r"#EXTINF:-1 group-title=\"([^\"]*)\",([^\n]*)\n(http://[^\n]*)\n", body)
    return pairs


def tuned_ids(host):
    return [int(m) for m in re.findall(r"send message 0x90000003 value (\d+)",
                                       "\n".join(host.stderr_lines))]


class PlaylistTest(unittest.TestCase):
    def test_playlist_lists_the_catalogue(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            head, body = curl("/playlist.m3u", extra=("-H", "Host: tv.local:8000"))
            self.assertIn("\r\nContent-Type: audio/x-mpegurl", head)
            entries = playlist_entries(body)
            expected = [(group, name, "http://tv.local:8000/dvbcore.mpg?chid=%d" % i)
                        for i, name, group in channels_of_catalogue()]
            self.assertGreater(len(expected), 100)
            self.assertEqual(entries, expected)
            self.assertEqual(entries[4][1], "Morning News 5")
            # Without a Host header, the address the client reached.
            reply = raw("GET /playlist.m3u HTTP/1.0\r\n\r\n")
            self.assertIn("\nhttp://127.0.0.1:8000/dvbcore.mpg?chid=1\n", reply)

    def test_stream_url_refuses_an_unknown_channel(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            reply = raw("GET /dvbcore.mpg?chid=9999 HTTP/1.0\r\nHost: box\r\n\r\n")
            self.assertTrue(reply.startswith("HTTP/1.0 404 Not Found\r\n"), reply[:80])
            self.assertEqual(tuned_ids(host), [])
            self.assertEqual(host.status()["data_filters"], 0)

    def test_mpv_plays_the_fifth_entry(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            # mpv goes on with the next entry after --length; the run ends
            # once the fifth has played.
            r = subprocess.run(["timeout", "-s", "INT", "-k", "5", "25", "mpv", "--no-config",
                                "--vo=null", "--ao=null", "--playlist-start=4", "--length=6",
                                "--msg-level=all=info", BASE + "/playlist.m3u"],
                               capture_output=True, text=True, timeout=60)
            log = r.stdout + r.stderr
            first = log.find("Playing: " + BASE + "/dvbcore.mpg?chid=5")
            self.assertGreaterEqual(first, 0, log[-3000:])
            fifth = log[first:]
            following = fifth.find("Playing: ", 10)
            if following > 0:
                fifth = fifth[:following]
            self.assertIn("VO: [null] 720x576", fifth, log[-3000:])
            self.assertIn("AO: [null] 48000Hz", fifth, log[-3000:])
            self.assertEqual(tuned_ids(host)[0], 5)

    def test_vlc_plays_the_fifth_entry(self):
        home = tempfile.mkdtemp(prefix="vlc-home-")
        os.chmod(home, 0o777)
        wav = os.path.join(home, "out.wav")
        try:
            with harness.Host(settings=SETTINGS) as host:
                wait_for_server()
                vlc = subprocess.Popen(
                    ["runuser", "-u", "nobody", "--", "env", "HOME=" + home, "cvlc", "-I",
                     "oldrc", "--rc-fake-tty", "--vout", "dummy", "--aout", "afile",
                     "--audiofile-file=" + wav, BASE + "/playlist.m3u"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    text=True)
                try:
                    # VLC starts with the first entry, then is told to go to the fifth.
                    host.wait_for(lambda: tuned_ids(host)[:1] == [1], 30, "VLC opens entry 1")
                    # One address tunes once in 2 s after its last switch (a
                    # 429 before): told again, as a user presses again.
                    def goto_5():
                        if 5 in tuned_ids(host):
                            return True
                        vlc.stdin.write("goto 5\n")
                        vlc.stdin.flush()
                        time.sleep(1)
                        return 5 in tuned_ids(host)
                    host.wait_for(goto_5, 30, "VLC opens entry 5")
                    host.wait_for(lambda: host.status()["channel"] == 5, 10, "channel 5 tuned")
                    # The sound it writes grows by several seconds (48 kHz,
                    # 16-bit stereo: 192,000 bytes a second).
                    start = os.path.getsize(wav) if os.path.exists(wav) else 0
                    host.wait_for(lambda: os.path.exists(wav) and
                                  os.path.getsize(wav) > start + 4 * 192000, 40,
                                  "four seconds of sound from entry 5")
                    self.assertEqual(tuned_ids(host), [1, 5])
                finally:
                    try:
                        vlc.stdin.write("quit\n")
                        vlc.stdin.flush()
                        vlc.wait(timeout=10)
                    except (OSError, subprocess.TimeoutExpired):
                        vlc.kill()
                        vlc.wait()
                    vlc.stdin.close()
                    vlc.stdout.close()
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_ffprobe_finds_ac3_in_the_cinema_entry(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            _, body = curl("/playlist.m3u")
            urls = [url for _, name, url in playlist_entries(body) if name == "Cinema AC3"]
            self.assertEqual(len(urls), 1, body[:400])
            r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                "-of", "csv=p=0", urls[0]],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr + host.output())
            self.assertEqual(sorted(set(r.stdout.replace(",", " ").split())), ["ac3", "mpeg2video"])
            self.assertEqual(tuned_ids(host), [2])


if __name__ == "__main__":
    harness.main()
