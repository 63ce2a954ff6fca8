"""The note window on a real X display (Xvfb) with the real FLTK back end,
shown while an XNS player's OPEN switches the host to another channel. The
screenshot is kept under build/e2e-artefacts/."""

import socket
import threading
import time
import unittest

import harness
from http_client import curl, wait_for_server
from ui_display import NOTE_TITLE, TITLE, Display
from xns_helpers import SETTINGS as XNS_SETTINGS, XNS_PORT, XnsClient


class NoteWindowTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)

    def test_note_window_during_remote_switch(self):
        with harness.Host(headless=False, env=self.display.env, settings=XNS_SETTINGS) as host:
            host.wait_for(lambda: _port_open(XNS_PORT), 10, "the XNS server")
            reply = {}

            def switch():
                with XnsClient(XNS_PORT, timeout=20) as c:
                    c.greet()
                    c.listing("Essentials.(1)")
                    reply["open"] = c.command("OPEN,Cinema AC3.(2).mpg")

            client = threading.Thread(target=switch)
            client.start()
            try:
                wid = host.wait_for(lambda: self.display.find_window(NOTE_TITLE), 5,
                                    "the note window during the switch")
                self.display.screenshot("ui_note_window.png")
                w, h = self.display.geometry(wid)
                # 104 x 13 dialog units: a wide strip, 16 * baseX / baseY : 1.
                self.assertGreater(w, 5 * h)
            finally:
                client.join(30)
            self.assertIn("open", reply, "no reply to OPEN")  # the switch came first
            host.wait_for(lambda: self.display.find_window(NOTE_TITLE) is None, 5,
                          "the note window to go when the switch is done")
            self.assertEqual(host.status()["channel"], 2)
            self.assertEqual(host.stop(), 0)

    def test_close_after_a_web_switch_and_the_window(self):
        # The note window of a web switch is built for a connection thread
        # before the settings window ever was; the windows' thread stays the
        # host's main thread, so the close finds nothing to wait for.
        with harness.Host(headless=False, env=self.display.env,
                          settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            curl("/set_ch.htm?chid=102")
            host.wait_line(r"^tuned: 102$", stream="stdout", timeout=20)
            host.settings()
            host.wait_for(lambda: self.display.find_window(TITLE), 10, "the settings window")
            start = len(host.stderr_lines)
            host.command("quit")
            index, _ = host.wait_index(r"message 0x80000001 to", timeout=20, start=start)
            requested = time.monotonic()
            host.wait_line(r"closed plug-in Nimbusrelayer", timeout=20, start=index)
            took = time.monotonic() - requested
            self.assertEqual(host.stop(), 0)
            self.assertLess(took, 1.0, "DVBPLGClose took %.1f s\n%s" % (took, host.output()))


def _port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


if __name__ == "__main__":
    harness.main()
