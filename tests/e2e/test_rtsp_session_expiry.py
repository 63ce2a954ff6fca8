# ctest-labels: slow
"""RTSP sessions that expire, against the real host and real players, in
real time (about 90 s): a player killed without TEARDOWN stops holding the
broadcast 60 s after its last request, while a player that keeps its
session alive holds it for as long as it plays."""

import re
import signal
import tempfile
import subprocess
import time
import unittest

import harness
from http_client import wait_for_server

URL = "rtsp://127.0.0.1:8000/live"
TIMEOUT_S = 60


def broadcasting(host):
    return host.status()["data_filters"] == 1


def ffmpeg(seconds, log=subprocess.DEVNULL):
    """An RTSP player; at log level trace its log shows every request sent."""
    return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "trace", "-rtsp_transport",
                             "udp_multicast", "-i", URL, "-t", str(seconds), "-f", "null", "-"],
                            stdout=subprocess.DEVNULL, stderr=log)


class SessionExpiryTest(unittest.TestCase):
    def test_killed_player_expires_and_a_living_one_holds_on(self):
        with harness.Host(settings={"EnableHTTP": 1, "mcProto": 1}) as host:
            wait_for_server()
            # The one that dies: it plays, then is killed (no TEARDOWN).
            dying = ffmpeg(600)
            host.wait_for(lambda: broadcasting(host), 30, "the broadcast started by PLAY")
            dying.send_signal(signal.SIGKILL)
            dying.communicate()
            killed_at = time.monotonic()

            # The one that lives plays for longer than the time-out; ffmpeg
            # keeps its session alive by itself (at half the time-out).
            log_file = tempfile.TemporaryFile("w+", errors="replace")
            living = ffmpeg(TIMEOUT_S + 25, log_file)
            started = time.monotonic()
            try:
                # Well past the killed player's time-out: the broadcast is
                # still on, held by the living one alone.
                harness.wait_until(lambda: time.monotonic() - killed_at > TIMEOUT_S + 10,
                                   TIMEOUT_S + 20, "the killed player's time-out to pass")
                self.assertTrue(broadcasting(host), host.output())
                self.assertIsNone(living.poll(), "the living player ended early")
                # When the living one ends (TEARDOWN), the broadcast stops at
                # once: the killed one's play no longer counts.
                living.wait(timeout=TIMEOUT_S + 60)
                ended = time.monotonic()
                log_file.seek(0)
                log = log_file.read()
                self.assertEqual(living.returncode, 0, log[-3000:])
                host.wait_for(lambda: not broadcasting(host), 5,
                              "the broadcast stopped by the last TEARDOWN")
                self.assertGreater(ended - started, TIMEOUT_S)
                # It kept the session alive: a request between PLAY and TEARDOWN.
                sent = re.findall(r"Sending:\n(\w+) rtsp:", log)
                play = sent.index("PLAY")
                self.assertIn(sent[play + 1], ("GET_PARAMETER", "OPTIONS"), sent)
                self.assertEqual(sent[-1], "TEARDOWN", sent)
            finally:
                if living.poll() is None:
                    living.kill()
                    living.wait()
                log_file.close()

    def test_silent_session_alone_stops_the_broadcast(self):
        with harness.Host(settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            dying = ffmpeg(600)
            host.wait_for(lambda: broadcasting(host), 30, "the broadcast started by PLAY")
            played_at = time.monotonic()
            dying.send_signal(signal.SIGKILL)
            dying.communicate()
            harness.wait_until(lambda: not broadcasting(host), TIMEOUT_S + 30,
                               "the broadcast stopped after the time-out")
            # Not before the time-out counted from the last request (PLAY,
            # shortly before the broadcast was seen running).
            self.assertGreater(time.monotonic() - played_at, TIMEOUT_S - 5)


if __name__ == "__main__":
    harness.main()
