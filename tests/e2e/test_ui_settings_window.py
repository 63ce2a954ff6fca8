"""The settings window on a real X display (Xvfb) with the real FLTK back
end: its title and proportions, a non-zero meter while the stream plays,
START BROADCAST making datagrams arrive, and OK writing Settings.ini.
Screenshots are kept under build/e2e-artefacts/."""

import os
import socket
import threading
import time
import unittest

import harness
from ui_display import (TEMPLATE_H, TEMPLATE_W, TITLE, Display,
                        open_settings, receive_datagrams)


class SettingsWindowTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)

    def open_settings(self, host):
        return open_settings(self.display, host)

    def test_settings_window_meter_broadcast_and_ok(self):
        with harness.Host(headless=False, env=self.display.env,
                          settings={"UDPAddress": "235.1.1.1", "UDPPort": 5000}) as host:
            window = self.open_settings(host)
            self.assertEqual(self.display.window_name(window.wid), TITLE)
            self.assertGreater(window.w, 300)
            # The template's proportions, 301 x 207, within a pixel or two.
            self.assertAlmostEqual(window.w / window.h, TEMPLATE_W / TEMPLATE_H, delta=0.02)
            self.display.screenshot("ui_settings_window.png")
            resting = window.meter_text()  # "0"

            # OK with an odd UDP port: the error box, and the window stays.
            window.type_into(58, 31, 25, 12, "5001")
            window.click(190, 189, 50, 14)  # OK
            box = host.wait_for(lambda: self.display.find_window("Error"), 10,
                                "the error box after OK with a bad port")
            self.display.screenshot("ui_settings_error_box.png")
            self.assertIsNotNone(self.display.find_window(TITLE))
            self.display.run("xdotool", "key", "--window", box, "Return")
            host.wait_for(lambda: self.display.find_window("Error") is None, 10,
                          "the error box to go when answered with Enter")

            counts, stop = [], threading.Event()
            receiver = threading.Thread(target=receive_datagrams,
                                        args=("235.1.1.1", 5000, stop, counts))
            receiver.start()
            try:
                window.click(93, 189, 89, 14)  # START BROADCAST
                host.wait_for(lambda: len(counts) >= 20, 15, "datagrams from the broadcast")
            finally:
                stop.set()
                receiver.join()
            self.assertTrue(all(n <= 1400 for n in counts), "datagram over 1400 bytes")

            host.wait_for(lambda: window.meter_text() != resting and window.meter_fill() > 0,
                          15, "a non-zero kBps in the meter while the stream plays")
            self.display.screenshot("ui_settings_meter.png")

            window.click(190, 189, 50, 14)  # OK
            host.wait_for(lambda: self.display.find_window(TITLE) is None, 10,
                          "the window to close after OK")
            with open(os.path.join(host.folder, "Settings.ini")) as f:
                saved = f.read()
            self.assertRegex(saved, r"(?m)^BindAddress=\d+\.\d+\.\d+\.\d+$")
            self.assertRegex(saved, r"(?m)^UDPAddress=235\.1\.1\.1$")
            self.assertEqual(host.stop(), 0)


    def test_stream_starts_while_an_error_box_is_open(self):
        # An address that never resolves: every check of the window brings
        # "Invalid IP address", on the UI thread and on a connection thread.
        with harness.Host(headless=False, env=self.display.env,
                          settings={"EnableHTTP": 1, "HTTP_PORT": 8000}) as host:
            window = self.open_settings(host)
            window.type_into(39, 17, 82, 12, "nohost.invalid")
            window.click(190, 189, 50, 14)  # OK: the box on the UI thread
            host.wait_for(lambda: self.display.find_windows("Error"), 10, "the first error box")

            # The first stream consumer runs the check on its connection
            # thread, under the consumer lock, while that box is open.
            received = []
            with socket.create_connection(("127.0.0.1", 8000), timeout=10) as s:
                s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
                deadline = time.monotonic() + 10
                while sum(map(len, received)) < 200000 and time.monotonic() < deadline:
                    received.append(s.recv(65536))
            self.assertGreaterEqual(sum(map(len, received)), 200000,
                                    "the stream stalled behind the open box")
            self.assertIn(b"200 OK", received[0])
            boxes = host.wait_for(lambda: len(self.display.find_windows("Error")) >= 2 and
                                  self.display.find_windows("Error"), 10,
                                  "the connection thread's error box")
            self.display.screenshot("ui_settings_two_error_boxes.png")
            self.assertEqual(len(boxes), 2)
            host.wait_for(self.display.answer_boxes, 10, "both boxes to go when answered")
            window.click(246, 189, 50, 14)  # Cancel: the window still answers
            host.wait_for(lambda: self.display.find_window(TITLE) is None, 10,
                          "the window to close on Cancel")
            self.assertEqual(host.stop(), 0)

    def test_quit_with_the_window_and_a_box_open(self):
        # The host quits while the window, an error box and a stream are up:
        # the close request and the close go through without a hang or a
        # crash, and the host ends with 0.
        with harness.Host(headless=False, env=self.display.env,
                          settings={"EnableHTTP": 1, "AlwaysBroadcast": 1}) as host:
            window = self.open_settings(host)
            window.type_into(58, 31, 25, 12, "1")
            window.click(190, 189, 50, 14)  # OK: an error box
            host.wait_for(lambda: self.display.find_windows("Error"), 10, "the error box")
            with socket.create_connection(("127.0.0.1", 8000), timeout=10) as s:
                s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
                self.assertTrue(s.recv(65536))
                self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    harness.main()
