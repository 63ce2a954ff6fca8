"""Faults that the settings window deals with, on a real X display (Xvfb)
with the FLTK back end, driven from outside like a user: the HTTP port held
by another program at start, and a read-only Settings.ini, whose failed save
the window reports. (The headless
back end lives in the host's process and cannot be driven from a test that
runs the real host.)"""

import os
import socket
import unittest

import harness
from http_client import HTTP_PORT, StreamReader, raw, wait_for_server
from soak.load import rtsp
from ui_display import TITLE, Display, open_settings
from xns_helpers import XNS_PORT, XnsClient

OK = (190, 189, 50, 14)
CANCEL = (246, 189, 50, 14)
HTTP_BOX = (233, 49, 60, 14)  # control 62, "HTTP/RTSP"
TTL_BOX = (105, 31, 15, 12)   # control 12


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class WindowFaultTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)

    def open_settings(self, host):
        return open_settings(self.display, host)

    def test_http_port_held_at_start(self):
        squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Reuse, so that no connection it had lingers on the port after it
        # closes; while it listens, nobody else can bind the port all the same.
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("0.0.0.0", HTTP_PORT))
        squatter.listen(5)
        try:
            with harness.Host(headless=False, env=self.display.env,
                              settings={"EnableHTTP": 1, "EnableXNS": 1,
                                        "XNS_PORT": XNS_PORT}) as host:
                # The relayer came up without HTTP: the port still leads to
                # the other program, and the rest runs.
                probe = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=5)
                accepted, _ = squatter.accept()
                probe.close()  # the client ends first, so the wait after the end is its own
                accepted.settimeout(5)
                self.assertEqual(accepted.recv(1), b"")
                accepted.close()
                with XnsClient(XNS_PORT) as c:
                    c.greet()
                    self.assertEqual(c.command("OPEN,Live.(0).mpg"), "2147483647 OK")
                    self.assertRegex(c.read(65536)[0], r"^[1-9]\d* OK$")
                squatter.close()
                squatter = None

                # The port is free; the box (still checked, as the setting
                # says) is cleared and checked again: the server starts.
                window = self.open_settings(host)
                window.click(*HTTP_BOX)
                window.click(*HTTP_BOX)
                host.wait_for(lambda: listening(HTTP_PORT), 10, "the HTTP server started")
                self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
                stream = StreamReader("/dvbcore.mpg")
                try:
                    host.wait_for(lambda: stream.body_size() > 100000, 10, "a stream flowing")
                finally:
                    stream.close()
                self.assertIsNone(self.display.find_window("Error"))
                window.click(*OK)
                host.wait_for(lambda: self.display.find_window(TITLE) is None, 10,
                              "the window to close after OK")
                self.assertEqual(host.stop(), 0)
        finally:
            if squatter is not None:
                squatter.close()

    def test_read_only_settings_file(self):
        text = "[Nimbusrelayer]\nEnableHTTP=1\nmcTTL=1\n"
        host = harness.Host(headless=False, env=self.display.env, settings_text=text,
                            start=False)
        with host:
            path = os.path.join(host.folder, "Settings.ini")
            os.chmod(path, 0o444)
            before = os.stat(path)
            host.start()
            wait_for_server()
            window = self.open_settings(host)
            window.type_into(*TTL_BOX, "7")
            window.click(*OK)
            # The save fails: a box says so and the window stays open; after
            # the box is answered, Cancel closes it.
            host.wait_for(lambda: self.display.find_window("Error") is not None, 10,
                          "the box of the failed save")
            self.assertIsNotNone(self.display.find_window(TITLE))
            host.wait_for(self.display.answer_boxes, 10, "the box answered")
            self.assertIsNotNone(self.display.find_window(TITLE))
            window.click(*CANCEL)
            host.wait_for(lambda: self.display.find_window(TITLE) is None, 10,
                          "the window to close after Cancel")
            after = os.stat(path)
            self.assertEqual((after.st_ino, after.st_mode & 0o777), (before.st_ino, 0o444))
            with open(path) as f:
                self.assertEqual(f.read(), text)
            # The settings stay in memory: the broadcast is announced with the
            # new time to live.
            self.assertIn(";ttl=7\r\n", rtsp("SETUP", 1))
            self.assertIn("c=IN IP4 235.1.1.1/7\r\n", rtsp("DESCRIBE", 2))
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    harness.main()
