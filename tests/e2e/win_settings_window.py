"""The Windows build's settings window: a real Win32 dialog under Wine on a
real X display (Xvfb). Its title and its 41 controls, in template order,
are read back from the window itself by window_probe.exe; a screenshot is
kept under the build's e2e-artefacts/. Run by the windows part of
scripts/test with NIMBUS_HOST=windows."""

import os
import subprocess
import time
import unittest

import harness
from http_client import curl, wait_for_server
from ui_display import TITLE, Display

# (class, id, text) of every control, in the order of the template.
CONTROLS = [
    ("Button", 0, "Network Settings"), ("Static", 0, "Address"), ("Static", 0, "UDP/RTP Port"),
    ("Edit", 10, "235.1.1.1"), ("Edit", 11, "5000"), ("Static", 0, "TTL"), ("Edit", 12, "1"),
    ("Static", 0, "XNS Port"), ("Edit", 13, "1400"), ("Static", 0, "HTTP Port"),
    ("Edit", 14, "8000"), ("Button", 0, "Stream Type"), ("Button", 30, "MPEG2 - ES"),
    ("Button", 31, "MPEG2 - TS"), ("Button", 0, "Network Protocol"), ("Button", 20, "UDP"),
    ("Button", 21, "RTP"), ("Button", 61, "XNS"), ("Button", 62, "HTTP/RTSP"),
    ("Button", 0, "PID's (only for MPEG2-TS)"), ("Static", 0, "Audio PID"),
    ("Static", 0, "Video PID"), ("Static", 0, "PMT PID"), ("Edit", 40, "33"), ("Edit", 41, "34"),
    ("Edit", 42, "32"), ("Button", 0, "Bandwidth Utilization"), ("msctls_progress32", 50, ""),
    ("Static", 51, "0"), ("Static", 0, "kBps"), ("Button", 0, "Limitation"),
    ("Button", 60, "Send audio stream only"), ("Button", 0, "NIC selection (only for multicast)"),
    ("ComboBox", 70, None),
    ("Static", 0, "NOTE: For sending unicasts and broadcasts used routing table, please select "
                  "proper Time-To-Live (TTL)"),
    ("Button", 0, ""),
    ("Static", 0, "NOTE: Typed address can be any valid IP address (see IANA), computer name or "
                  "FQDN"),
    ("Button", 33, "Always Broadcast"), ("Button", 3, "START BROADCAST"), ("Button", 1, "OK"),
    ("Button", 2, "Cancel"),
]


def probe(display, title):
    tool = os.path.join(harness.build_dir(), "host-test", "window_probe.exe")
    if not os.path.isfile(tool):
        raise AssertionError("no %s (build the window_probe target)" % tool)
    env = dict(display.env, WINEPREFIX=os.environ["NIMBUS_WINEPREFIX"], WINEDEBUG="-all")
    r = subprocess.run(["wine", tool, title], env=env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("window_probe: %s %s" % (r.stdout, r.stderr))
    return r.stdout.splitlines()


class WindowsSettingsWindowTest(unittest.TestCase):
    def test_title_and_the_41_controls(self):
        if not harness.windows():
            raise AssertionError("this test is for the Windows build (NIMBUS_HOST=windows)")
        display = Display()
        self.addCleanup(display.close)
        harness.start_wine(display.env)
        with harness.Host(env=display.env) as host:
            host.settings()
            lines = probe(display, TITLE)
            self.assertTrue(lines[0].startswith("window %s " % TITLE), lines[0])
            controls = [line.split(" ", 4)[1:] for line in lines[1:]]
            self.assertEqual(len(controls), 41, "\n".join(lines))
            for (cls, ident, style, text), (want_cls, want_id, want_text) in zip(controls,
                                                                                CONTROLS):
                self.assertEqual((cls, int(ident)), (want_cls, want_id))
                # Every control a child and visible.
                self.assertEqual(int(style, 16) & 0x50000000, 0x50000000, cls)
                if want_text is not None:
                    self.assertEqual(text, want_text)
            host.wait_for(lambda: display.find_window(TITLE), 10, "the window on the display")
            display.screenshot("windows_settings_window.png")
            self.assertEqual(host.stop(), 0)

    def test_close_after_a_web_switch_waits_for_nothing(self):
        # A switch's note window, built on a connection thread before the
        # settings window was ever opened, must not be taken for the UI
        # thread: the close request then destroys the settings window on the
        # host's UI thread, and DVBPLGClose finds nothing left to wait for.
        if not harness.windows():
            raise AssertionError("this test is for the Windows build (NIMBUS_HOST=windows)")
        display = Display()
        self.addCleanup(display.close)
        harness.start_wine(display.env)
        with harness.Host(settings={"EnableHTTP": 1}, env=display.env) as host:
            wait_for_server()
            curl("/set_ch.htm?chid=102")
            host.wait_line(r"^tuned: 102$", stream="stdout", timeout=20)
            host.settings()
            host.wait_for(lambda: display.find_window(TITLE), 10, "the window on the display")
            start = len(host.stderr_lines)
            host.command("quit")
            # Between the close request and the end of DVBPLGClose: a
            # teardown posted to a thread that never carries it out is
            # waited for 2 s, each time the close looks.
            index, _ = host.wait_index(r"message 0x80000001 to", timeout=20, start=start)
            requested = time.monotonic()
            host.wait_line(r"closed plug-in Nimbusrelayer", timeout=20, start=index)
            took = time.monotonic() - requested
            self.assertEqual(host.stop(), 0, host.output())
            self.assertLess(took, 1.0, "DVBPLGClose took %.1f s\n%s" % (took, host.output()))
            print("DVBPLGClose after a web switch and the window: %.3f s" % took)

if __name__ == "__main__":
    harness.main()
