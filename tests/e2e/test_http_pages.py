"""The browser interface against the real host and the real sub-plug-in:
Chromium renders the frameset, the lists page through the groups, and a
click on a channel switches the host."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from http_client import artefact_dir, curl, raw, wait_for_server, StreamReader

SETTINGS = {"EnableHTTP": 1}


def run_chromium(url, *args):
    """Headless Chromium with a fresh profile on one URL; the finished run."""
    if shutil.which("chromium") is None:
        raise AssertionError("chromium is missing (scripts/setup installs it)")
    profile = tempfile.mkdtemp(prefix="chromium-")
    try:
        argv = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile] + list(args)
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        return subprocess.run(argv + [url], capture_output=True, text=True, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def chromium_screenshot(url, path):
    r = run_chromium(url, "--window-size=800,600", "--screenshot=" + path)
    if r.returncode != 0 or not os.path.isfile(path):
        raise AssertionError("chromium could not take the screenshot (%d): %s"
                             % (r.returncode, r.stderr[-2000:]))


def chromium_dom(url):
    """The page as Chromium loads and parses it (--dump-dom)."""
    r = run_chromium(url, "--dump-dom")
    if r.returncode != 0:
        raise AssertionError("chromium could not load %s (%d): %s"
                             % (url, r.returncode, r.stderr[-2000:]))
    return r.stdout


def pixel(path, x, y):
    """The colour of one pixel as (r, g, b), read with ImageMagick."""
    r = subprocess.run(["convert", path, "-format", "%%[fx:int(255*p{%d,%d}.r)],"
                        "%%[fx:int(255*p{%d,%d}.g)],%%[fx:int(255*p{%d,%d}.b)]"
                        % (x, y, x, y, x, y), "info:"],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("cannot read the screenshot: %s" % r.stderr)
    return tuple(int(v) for v in r.stdout.split(","))


class PagesTest(unittest.TestCase):
    def test_browser_renders_the_frameset(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            host.wait_for(lambda: host.status()["signal"] == 1, 10, "a signal")
            shot = os.path.join(artefact_dir(), "http_frameset.png")
            if os.path.exists(shot):
                os.remove(shot)
            chromium_screenshot("http://127.0.0.1:8000/", shot)
            # The top frame is the status bar of Test Card (signal 85, so the
            # darkest green); the bottom frame is the favourites list.
            self.assertEqual(pixel(shot, 5, 5), (0, 0x82, 0))
            self.assertEqual(pixel(shot, 5, 300), (0xD9, 0xE7, 0xFF))

    def test_favourites_and_channel_pages(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            head, body = curl("/list.htm")
            self.assertIn("Content-Type: text/html", head)
            groups = re.findall(r"<a href='/list.htm\?favid=(\d+)&p=0&name=([^']*)'>([^<]*)</a>",
                                body)
            self.assertEqual([(g[0], g[2]) for g in groups],
                             [("1", "Essentials"), ("2", "Big Mix"), ("3", "Eighty Channels"),
                              ("4", "All Channels")])

            # The large group: a page index and a next link that leads to page 2.
            _, page0 = curl("/list.htm?favid=2&p=0&name=Big_Mix")
            self.assertIn("<td><b>[01]</b></td><td><a href='/list.htm?favid=2&p=1&name=Big_Mix'>"
                          "[02]</a></td>", page0)
            self.assertEqual(page0.count("set_ch.htm?chid="), 80)
            link = re.search(r"<a href='(/list.htm\?favid=2&p=1&name=Big_Mix)'>Next page", page0)
            self.assertIsNotNone(link)
            _, page1 = curl(link.group(1))
            self.assertIn("<td><b>[02]</b></td>", page1)
            self.assertEqual(page1.count("set_ch.htm?chid="), 10)
            self.assertIn("&lt;&lt; Prev page", page1)
            self.assertNotIn("Next page", page1)
            # Exactly 80 channels: one page, but a next link all the same.
            _, eighty = curl("/list.htm?favid=3&p=0&name=Eighty")
            self.assertNotIn("Pages:", eighty)
            self.assertIn("Next page &gt;&gt;", eighty)

    def test_group_names_travel_percent_encoded(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            # The favourites page writes the name encoded; curl (which
            # refuses a link with a raw blank) follows it as it stands.
            _, body = curl("/list.htm")
            link = re.search(r"<a href='(/list.htm\?favid=2&p=0&name=[^']*)'>Big Mix</a>", body)
            self.assertIsNotNone(link, body)
            self.assertEqual(link.group(1), "/list.htm?favid=2&p=0&name=Big%20Mix")
            _, page = curl(link.group(1))
            self.assertIn("<title>Big Mix</title>", page)
            self.assertIn("Comic Sans MS'>Big Mix</H1>", page)
            self.assertIn("href='/list.htm?favid=2&p=1&name=Big%20Mix'>[02]</a>", page)
            # A browser sends a typed blank as %20; the heading shows the name.
            dom = chromium_dom("http://127.0.0.1:8000/list.htm?favid=2&p=0&name=Big Mix")
            self.assertIn("<title>Big Mix</title>", dom)
            self.assertIn(">Big Mix</h1>", dom)
            self.assertNotIn("Big%20Mix</", dom)

    def test_404_and_405_replies(self):
        with harness.Host(settings=SETTINGS) as host:
            wait_for_server()
            head, body = curl("/")
            self.assertTrue(head.startswith("HTTP/1.0 200 OK\r\nServer: Nimbusrelayer/0.1.2.0\r\n"))
            self.assertIn("<frame name='top' src='set_ch.htm'", body)
            self.assertEqual(
                raw("GET /nothing HTTP/1.0\r\nHost: box:8000\r\n\r\n"),
                "HTTP/1.0 404 Not Found\r\n\r\n<html><title>Error 404 Not Found</title><H2>Error "
                "404 - URL 'http://box:8000/nothing' not found on this server</H2></html>")
            self.assertEqual(raw("POST / HTTP/1.0\r\n\r\n"),
                             "HTTP/1.0 405 Method Not Allowed\r\n\r\n")
            self.assertEqual(raw("ANNOUNCE rtsp://127.0.0.1:8000/live RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
                             "RTSP/1.0 405 Method Not Allowed\r\nAllow: OPTIONS, DESCRIBE, SETUP, "
                             "TEARDOWN, PLAY, PAUSE\r\n\r\n")


class SwitchTest(unittest.TestCase):
    def switch_and_check(self, args, bar_names_new_channel):
        with harness.Host(settings=SETTINGS, args=args) as host:
            wait_for_server()
            host.wait_for(lambda: host.status()["channel"] == 1, 10, "channel 1")
            stream = StreamReader("/dvbcore.mpg")
            try:
                host.wait_for(lambda: stream.body_size() > 100000, 10, "stream data of channel 1")
                self.assertIn("Content-Type: video/mpeg", stream.header())
                _, bar = curl("/set_ch.htm?chid=4")
                host.wait_for(lambda: host.status()["channel"] == 4, 5, "the host on channel 4")
                if not bar_names_new_channel:
                    # The host retunes after its last tuning code on its own
                    # thread, later than the table re-read of the reply; the
                    # next status bar shows the new channel.
                    _, bar = curl("/set_ch.htm")
                self.assertIn(">Radio_Tone</a>", bar)
                self.assertIn("href='/dvbcore.mpa'", bar)
                # The stream goes on with the audio-only channel: its packs now
                # carry MPEG audio (stream id C0) and no more video (E0).
                mark = stream.body_size()
                host.wait_for(lambda: stream.body_size() > mark + 200000, 20,
                              "stream data after the switch")
                tail = stream.body()[-150000:]
                self.assertFalse(stream.closed())
                self.assertIn(b"\x00\x00\x01\xc0", tail)
                self.assertNotIn(b"\x00\x00\x01\xe0", tail)
            finally:
                stream.close()

    def test_switch_on_a_version_5_host(self):
        self.switch_and_check((), True)

    def test_switch_through_the_tuning_codes(self):
        self.switch_and_check(("--core-version", "0x04000000"), False)

    def test_without_the_sub_plugin(self):
        with harness.Host(settings=SETTINGS, start=False) as host:
            os.remove(os.path.join(host.folder, "Plugins", "NRL", harness.library("ch_favorites")))
            host.start()
            wait_for_server()
            _, body = curl("/list.htm")
            self.assertIn("The compatible list of channels is not found", body)
            self.assertIn("%DVBCore DIR%\\Plugins\\NRL", body)
            curl("/set_ch.htm?chid=4")
            self.assertEqual(host.status()["channel"], 1)


if __name__ == "__main__":
    harness.main()
