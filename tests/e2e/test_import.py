"""From a provider's playlist to a running relay in two commands: dvbcore
--import fetches an M3U playlist over HTTP (a web server on loopback inside
the test namespace), writes channels.ini, and the host runs on it; the
relayer's own playlist then lists the imported channels under their groups."""

import http.server
import os
import re
import subprocess
import tempfile
import threading
import unittest

import harness
from http_client import curl, wait_for_server


def serve(files):
    """An HTTP server on an ephemeral loopback port; files: path -> bytes."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = files.get(self.path.split("?")[0])
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "audio/x-mpegurl")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run_import(args):
    r = harness.run_dvbcore(["--import"] + list(args), timeout=60)
    if r.returncode < 0:
        raise AssertionError("dvbcore --import crashed (signal %d)\n%s" % (-r.returncode, r.stderr))
    return r


class ImportTest(unittest.TestCase):
    def setUp(self):
        media = os.path.join(harness.dist(), "media")
        # A provider's shape: byte-order mark, CRLF, attributes in any order,
        # a live entry relative to the playlist's URL, one entry no host opens.
        # The samples are file:// URLs: a bare path would be one on the server.
        playlist = ("\ufeff#EXTM3U x-tvg-url=\"http://127.0.0.1/guide.xml\"\r\n"
                    "#EXTINF:-1 group-title=\"Samples\" tvg-id=\"card.test\" tvg-name=\"Card\","
                    "Test Card\r\n%s\r\n"
                    "#EXTINF:-1 radio=\"true\" tvg-name=\"Tone\" group-title=\"Samples;Radio\","
                    "Radio Tone\r\n%s\r\n"
                    "#EXTINF:-1 tvg-id=\"live.test\",Live News\r\nlive/news.ts\r\n"
                    "#EXTINF:-1,Peer Stream\r\nacestream://0123\r\n"
                    % ("file://" + os.path.join(media, "test_card.mpg"),
                       "file://" + os.path.join(media, "radio_tone.mpg")))
        self.server = serve({"/lists/tv.m3u": playlist.encode("utf-8")})
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.folder = tempfile.mkdtemp(prefix="dvbcore-import-")
        self.out = os.path.join(self.folder, "tv.ini")

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        for name in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def test_playlist_over_http_to_a_running_relay(self):
        url = self.base + "/lists/tv.m3u?user=viewer"
        r = run_import([url, "--channels", self.out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('dvbcore: import: skipped line 8 "Peer Stream": acestream: is not a kind '
                      'of source the host opens', r.stderr)
        self.assertIn("dvbcore: import: 3 channel(s), 2 favourite group(s), 1 skipped, from "
                      + url + " to " + self.out, r.stderr)
        with open(self.out, encoding="utf-8") as f:
            written = f.read()
        self.assertIn("Source=%s/lists/live/news.ts\n" % self.base, written)
        self.assertIn("TvgId=card.test\n", written)

        # The second command: the host on the imported list, with the relayer
        # (the list is the host folder's channels.ini, which the favourites
        # sub-plug-in reads too). Its playlist lists the channels under the
        # imported groups, and ffprobe plays each sample through it.
        with open(self.out, encoding="utf-8") as f:
            imported = f.read()
        with harness.Host(settings={"EnableHTTP": 1}, channels_text=imported) as host:
            self.assertEqual(host.status()["name"], "Test Card")
            wait_for_server()
            _, body = curl("/playlist.m3u")
            entries = re.findall(r'#EXTINF:-1 group-title="([^"]*)",([^\n]*)\n(http://[^\n]*)\n', body)
            self.assertEqual([(g, n) for g, n, _ in entries],
                             [("Samples", "Test Card"), ("Samples", "Radio Tone")], body)
            for (_, name, url), codecs in zip(entries, (["mp2", "mpeg2video"], ["mp2"])):
                r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                    "-of", "csv=p=0", url],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, name + ": " + r.stderr + host.output())
                self.assertEqual(sorted(set(r.stdout.replace(",", " ").split())), codecs, name)
                self.assertEqual(host.status()["name"], name)

    def test_an_existing_list_is_not_replaced_unasked(self):
        with open(self.out, "w") as f:
            f.write("; the user's own list\n")
        r = run_import([self.base + "/lists/tv.m3u", "--channels", self.out])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(self.out + " exists; nothing written (add --force to replace it)", r.stderr)
        with open(self.out) as f:
            self.assertEqual(f.read(), "; the user's own list\n")

        r = run_import([self.base + "/lists/tv.m3u", "--channels", self.out, "--force"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("dvbcore: import: replacing " + self.out + " (--force)", r.stderr)
        with open(self.out) as f:
            self.assertIn("Name=Radio Tone\n", f.read())

    def test_a_missing_playlist_and_a_dead_server_are_reported(self):
        r = run_import([self.base + "/lists/gone.m3u"])
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"dvbcore: import: %s/lists/gone.m3u: cannot fetch it \(.*404"
                         % self.base)
        self.assertEqual(r.stdout, "")
        port = self.server.server_address[1]
        self.server.shutdown()
        self.server.server_close()
        r = run_import(["http://127.0.0.1:%d/lists/tv.m3u" % port])
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot fetch it (Connection refused)", r.stderr)
        self.server = serve({})  # for tearDown

    def test_a_dvbv5_channel_file(self):
        conf = os.path.join(self.folder, "dvb-t.conf")
        with open(conf, "w") as f:
            f.write("[Channel One]\n\tSERVICE_ID = 4164\n\tVIDEO_PID = 101\n\tAUDIO_PID = 102 106\n"
                    "\tFREQUENCY = 490000000\n\tMODULATION = QAM/64\n\tBANDWIDTH_HZ = 8000000\n"
                    "\tDELIVERY_SYSTEM = DVBT\n"
                    "[Guide]\n\tSERVICE_ID = 4352\n\tFREQUENCY = 490000000\n"
                    "\tDELIVERY_SYSTEM = DVBT\n")
        r = run_import([conf])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Source=dvb:%s#Channel One\n" % conf, r.stdout)
        self.assertIn("AudioCodings=0,0\n", r.stdout)
        self.assertIn('skipped line 9 "Guide": no VIDEO_PID or AUDIO_PID: neither TV nor radio',
                      r.stderr)


if __name__ == "__main__":
    harness.main()
