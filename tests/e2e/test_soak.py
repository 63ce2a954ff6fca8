# ctest-labels: concurrency soak
"""The soak: every kind of client at once against the real host for about a
minute (NIMBUS_SOAK_SECONDS, or scripts/soak MINUTES by hand): ten HTTP
viewers that come and go, five XNS readers, an RTSP PLAY/TEARDOWN storm from
three threads, a channel switch every two seconds from the web route and from
XNS, the settings window's broadcast button clicked now and then (FLTK on
Xvfb: the headless back end cannot be driven from outside the host), a
receiver of the broadcast, and hostile clients mixed in: TEARDOWNs of other
addresses' sessions, requests cut in their method word and pipelined, idle
connections, an XNS file held in silence, and channel ids out of range.
Afterwards no stream was cut but by its
own client, no consumer is left (no data filter), no connection thread is
left, and the resident memory is within 10% of what it was after warm-up."""

import json
import os
import threading
import time
import unittest

import harness
from http_client import StreamReader, artefact_dir, raw, wait_for_server
from soak.load import (BadChannel, BroadcastButton, GroupReceiver, HttpViewer, IdleHolder,
                       Pipeliner, RtspIntruder, RtspStorm, Switcher, Tally, XnsReader,
                       XnsSquatter, maps_library, rss_kb, rtsp, rtsp_play_teardown, session_of,
                       thread_count)
from ui_display import TITLE, Display, SettingsWindow
from xns_helpers import XNS_PORT, XnsClient

SETTINGS = {"EnableHTTP": 1, "EnableXNS": 1, "XNS_PORT": XNS_PORT}


def soak_seconds():
    if os.environ.get("NIMBUS_SOAK_SECONDS"):
        return float(os.environ["NIMBUS_SOAK_SECONDS"])
    # Under a sanitizer the host runs several times slower: a shorter run.
    sanitized = any(os.environ.get(v) for v in ("NIMBUS_SANITIZE", "ASAN_OPTIONS",
                                                "TSAN_OPTIONS"))
    return 30.0 if sanitized else 60.0


class SoakTest(unittest.TestCase):
    def test_soak(self):
        seconds = soak_seconds()
        warm_up = min(10.0, seconds / 4)
        display = Display()
        self.addCleanup(display.close)
        with harness.Host(settings=SETTINGS, headless=False, env=display.env) as host:
            pid = host.process.pid
            host.settings()
            window = SettingsWindow(display, host.wait_for(
                lambda: display.find_window(TITLE), 10, "the settings window"))
            # Every thread of the host is up once it prints its first status
            # line (the servers listen before the first channel is tuned);
            # counted before any connection, the number holds no connection
            # thread.
            host.wait_line(r"^status: ")
            threads_idle = thread_count(pid)
            wait_for_server()
            XnsClient(XNS_PORT).close()
            host.wait_for(lambda: host.status()["packs"] > 0, 10, "packs from the source")
            # The button acts: a click starts the broadcast, the next stops it.
            for filters in (1, 0):
                window.click(*BroadcastButton.RECT)
                host.wait_for(lambda: host.status()["data_filters"] == filters, 10,
                              "the button to leave %d data filter(s)" % filters)
            start_status = host.status()
            self.assertEqual(start_status["data_filters"], 0)

            tally, stop = Tally(), threading.Event()
            clients = ([HttpViewer("http%d" % i, tally, stop, i) for i in range(10)] +
                       [XnsReader("xns%d" % i, tally, stop, 100 + i) for i in range(5)] +
                       [RtspStorm("rtsp%d" % i, tally, stop, 200 + i) for i in range(3)] +
                       [Switcher("switcher", tally, stop, 300),
                        GroupReceiver("receiver", tally, stop, 400),
                        BroadcastButton("button", tally, stop, 500, window),
                        # The hostile ones, mixed in.
                        RtspIntruder("intruder", tally, stop, 600),
                        Pipeliner("pipeliner", tally, stop, 700),
                        IdleHolder("idle", tally, stop, 800),
                        XnsSquatter("squatter", tally, stop, 900),
                        BadChannel("badchannel", tally, stop, 1000)])
            began = time.monotonic()
            for c in clients:
                c.start()
            try:
                harness.wait_until(lambda: time.monotonic() - began >= warm_up, warm_up + 5,
                                   "the warm-up")
                rss_warm = rss_kb(pid)
                peak_rss, peak_threads = rss_warm, thread_count(pid)
                while time.monotonic() - began < seconds:
                    self.assertTrue(host.running(), "dvbcore ended during the soak\n" +
                                    host.output())
                    peak_rss = max(peak_rss, rss_kb(pid))
                    peak_threads = max(peak_threads, thread_count(pid))
                    stop.wait(1.0)
            finally:
                stop.set()
                for c in clients:
                    c.join(20)
            stuck = [c.name for c in clients if c.is_alive()]
            self.assertEqual(stuck, [], "clients still waiting for the server")
            counts, faults = tally.snapshot()
            # The button may have left the broadcast running on its own. One
            # more PLAY and TEARDOWN stops it: the PLAY takes the play count
            # to 1 (a broadcast already running stays), the TEARDOWN back to 0,
            # which stops a running broadcast.
            rtsp_play_teardown(1)

            # Every consumer is gone: no data filter, and no connection thread.
            host.wait_for(lambda: host.status()["data_filters"] == 0, 10,
                          "no data filter after the load (counts %s)" % counts)
            host.wait_for(lambda: thread_count(pid) <= threads_idle, 10,
                          "the thread count back to %d (now %d)"
                          % (threads_idle, thread_count(pid)))
            rss_end = rss_kb(pid)
            end_status = host.status()
            figures = dict(counts, seconds=round(time.monotonic() - began, 1),
                           rss_warm_kb=rss_warm, rss_end_kb=rss_end, rss_peak_kb=peak_rss,
                           threads_idle=threads_idle, threads_peak=peak_threads,
                           threads_end=thread_count(pid),
                           channel_changes=end_status["changes"] - start_status["changes"],
                           faults=faults)
            with open(os.path.join(artefact_dir(), "soak.json"), "w") as f:
                json.dump(figures, f, indent=1)
            print("soak figures: %s" % json.dumps(figures))

            self.assertEqual(faults, [], "faults during the soak")
            # The load really ran: every kind of client did its work.
            for name in ("http_streams", "xns_reads", "rtsp_play", "switch_web", "switch_xns",
                         "datagrams", "end_codes", "button_clicks", "attack_rtsp",
                         "attack_pipelined", "attack_idle", "attack_bad_channel"):
                self.assertGreater(counts.get(name, 0), 0, "no %s in %s" % (name, counts))
            self.assertEqual(counts["rtsp_play"], counts["rtsp_teardown"])
            # Each switch went to another channel and the host took each one.
            switches = counts["switch_web"] + counts["switch_xns"]
            self.assertEqual(figures["channel_changes"], switches)
            # AddressSanitizer holds freed memory back in its quarantine (up to
            # 256 MB), so there resident memory says nothing about a leak;
            # LeakSanitizer looks for leaks when the host ends instead.
            if not maps_library(pid, "libasan"):
                self.assertLessEqual(rss_end, rss_warm * 1.10,
                                     "resident memory grew from %d to %d kB" % (rss_warm, rss_end))

            # The counts are back where they began: ten streams and five files
            # may open again, and one RTSP PLAY starts the broadcast (the play
            # count is 0), its TEARDOWN stops it.
            viewers = [StreamReader("/dvbcore.mpg") for _ in range(10)]
            try:
                host.wait_for(lambda: all(v.body_size() > 0 for v in viewers), 10,
                              "ten streams accepted after the soak")
            finally:
                for v in viewers:
                    v.close()
            readers = [XnsClient(XNS_PORT) for _ in range(5)]
            try:
                self.assertEqual([r.command("OPEN,Live.(0).mpg") for r in readers],
                                 ["2147483647 OK"] * 5)
            finally:
                for r in readers:
                    r.close()
            host.wait_for(lambda: host.status()["data_filters"] == 0, 10,
                          "no data filter after the check clients")
            session = session_of(rtsp("PLAY", 1))
            host.wait_for(lambda: host.status()["data_filters"] == 1, 5, "the broadcast started")
            rtsp("TEARDOWN", 2, session)
            host.wait_for(lambda: host.status()["data_filters"] == 0, 5, "the broadcast stopped")
            self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    harness.main()
