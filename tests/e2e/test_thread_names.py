"""Every thread of the host and the relayer has a name of its own, as top -H,
gdb and perf show it (/proc/PID/task/TID/comm)."""

import collections
import os
import socket
import threading
import unittest

import harness
from xns_helpers import XNS_PORT, XnsClient

HTTP_PORT = 8000
SETTINGS = {"EnableXNS": 1, "XNS_PORT": XNS_PORT, "EnableHTTP": 1, "HTTP_PORT": HTTP_PORT}


def drain(stream):
    """Reads the stream until it ends, so that the server never stalls on it."""
    try:
        while stream.recv(65536):
            pass
    except OSError:
        pass


def thread_names(pid):
    """TID -> name of each thread of the process; a thread that ends while
    it is read is left out."""
    names = {}
    folder = "/proc/%d/task" % pid
    for tid in os.listdir(folder):
        try:
            with open(os.path.join(folder, tid, "comm")) as f:
                names[int(tid)] = f.read().strip()
        except FileNotFoundError:
            pass
    return names


class ThreadNamesTest(unittest.TestCase):
    def test_every_thread_is_named(self):
        with harness.Host(settings=SETTINGS) as host:
            pid = host.process.pid
            stream = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
            xns = XnsClient(XNS_PORT)
            try:
                stream.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
                self.assertTrue(stream.recv(4096), "the stream sent nothing")
                reader = threading.Thread(target=drain, args=(stream,), daemon=True)
                reader.start()
                self.assertEqual(xns.command("OPEN,Test Card.(0).mpg"), "2147483647 OK")
                expected = {"dvb-data", "dvb-tuner", "dvb-status", "nrl-http-accept",
                            "nrl-http-conn", "nrl-http-send", "nrl-xns-accept", "nrl-xns-conn"}
                seen = {}

                def all_there():
                    seen.clear()
                    seen.update(thread_names(pid))
                    return expected <= set(seen.values())

                try:
                    harness.wait_until(all_there, 20, "the named threads")
                except AssertionError:
                    self.fail("missing %s among %s"
                              % (sorted(expected - set(seen.values())), sorted(seen.values())))
                # The program's name belongs to its main thread alone: any other
                # thread that shows it was started without a name.
                counts = collections.Counter(seen.values())
                self.assertEqual(counts["dvbcore"], 1, "threads named dvbcore: %s" % seen)
                self.assertEqual(seen[pid], "dvbcore")
            finally:
                xns.close()
                stream.shutdown(socket.SHUT_RDWR)
                stream.close()


if __name__ == "__main__":
    harness.main()
