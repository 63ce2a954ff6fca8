"""Several XNS clients at once, clients that go away with the file open, and
the server ending under a reading client."""

import os
import socket
import threading
import time
import unittest

import harness
from xns_helpers import SETTINGS, XNS_PORT, XnsClient, XnsError, pack_end


def open_file(client):
    return client.command("OPEN,Test Card.(0).mpg")


class XnsClientsTest(unittest.TestCase):
    def test_five_files_open_and_the_sixth_is_refused(self):
        with harness.Host(settings=SETTINGS) as host:
            clients = [XnsClient(XNS_PORT) for _ in range(6)]
            try:
                replies = [open_file(c) for c in clients]
                self.assertEqual(replies, ["2147483647 OK"] * 5 + ["-1 ERROR PERMISSION DENIED"])
                # The refused client keeps its connection and is not registered.
                self.assertEqual(clients[5].read(100), ("-1 FILE NOT OPEN", b""))
                self.assertEqual(clients[5].command("TELL"), "-1 OK")
                # Each of the five reads whole packs.
                for c in clients[:5]:
                    line, data = c.read(65536)
                    self.assertEqual(line, "%d OK" % len(data))
                    self.assertEqual(pack_end(data), len(data))
                    self.assertGreater(len(data), 0)
                # One closes: the sixth may open now.
                self.assertEqual(clients[0].command("CLSE"), "0 OK")
                self.assertEqual(open_file(clients[5]), "2147483647 OK")
                self.assertEqual(host.status()["data_filters"], 1)
            finally:
                for c in clients:
                    c.close()
            host.wait_for(lambda: host.status()["data_filters"] == 0, 10,
                          "the data filter removed after every client left")

    def test_client_that_leaves_with_the_file_open(self):
        with harness.Host(settings=SETTINGS) as host:
            # One that connects and leaves at once gets nothing and changes nothing.
            with socket.create_connection(("127.0.0.1", XNS_PORT), timeout=5):
                pass
            keeper = XnsClient(XNS_PORT)
            leaver = XnsClient(XNS_PORT)
            self.assertEqual(open_file(keeper), "2147483647 OK")
            self.assertEqual(open_file(leaver), "2147483647 OK")
            self.assertEqual(leaver.read(65536)[0][-3:], " OK")
            leaver.close()
            # The leaver's registration comes back: besides the keeper, four
            # more files may open, and no fifth.
            others = [XnsClient(XNS_PORT) for _ in range(5)]
            try:
                for c in others[:3]:
                    self.assertEqual(open_file(c), "2147483647 OK")
                host.wait_for(lambda: open_file(others[3]) == "2147483647 OK", 10,
                              "the leaver's file given back")
                self.assertEqual(open_file(others[4]), "-1 ERROR PERMISSION DENIED")
            finally:
                for c in others:
                    c.close()
            self.assertEqual(host.status()["data_filters"], 1)
            start = len(host.stderr_lines)
            keeper.close()
            # The last consumer gone: the data filter is removed.
            host.wait_line(r"event: del filter", start=start, timeout=10)
            host.wait_for(lambda: host.status()["data_filters"] == 0, 10, "filter removed")

    def test_quit_while_a_client_reads(self):
        host = harness.Host(settings=SETTINGS)
        idle = reader = None
        try:
            idle = XnsClient(XNS_PORT)
            self.assertEqual(open_file(idle), "2147483647 OK")
            reader = XnsClient(XNS_PORT)
            self.assertEqual(open_file(reader), "2147483647 OK")
            host.wait_for(lambda: host.status()["data_filters"] == 1, 10, "the data filter")
            outcome = {}

            def read_loop():
                reads = 0
                try:
                    while True:
                        line, _ = reader.read(65536)
                        if not line.endswith(" OK"):
                            outcome["error"] = "unexpected reply %r" % line
                            return
                        reads += 1
                        if reads == 5:
                            outcome["reading"] = True
                except (XnsError, OSError) as error:
                    outcome["closed"] = str(error)
                    outcome["reads"] = reads

            t = threading.Thread(target=read_loop, daemon=True)
            t.start()
            harness.wait_until(lambda: outcome.get("reading") or "closed" in outcome, 10,
                               "the reader under way")
            self.assertNotIn("closed", outcome, "the reader was cut before the quit")
            self.assertEqual(host.stop(), 0)
            t.join(10)
            self.assertFalse(t.is_alive(), "the reader still waits for a reply")
            self.assertNotIn("error", outcome)
            self.assertIn("connection closed", outcome.get("closed", ""))
            # The idle one is cut too, without a reply.
            idle.expect_closed(5)
        finally:
            for c in (idle, reader):
                if c is not None:
                    c.close()
            host.close()

    def test_port_in_use_leaves_the_server_stopped(self):
        # Someone else holds the port: the host runs on, no accept loop spins.
        squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("0.0.0.0", XNS_PORT))
        squatter.listen(5)
        try:
            with harness.Host(settings=SETTINGS) as host:
                host.wait_for(lambda: host.status()["packs"] > 0, 10, "packs")
                with open("/proc/%d/stat" % host.process.pid) as f:
                    before = [int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13]]
                t0 = time.monotonic()
                harness.wait_until(lambda: time.monotonic() - t0 >= 2, 5, "two seconds")
                with open("/proc/%d/stat" % host.process.pid) as f:
                    after = [int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13]]
                ticks = sum(after) - sum(before)
                # A spinning loop would burn about 2 s of processor time here.
                self.assertLess(ticks / os.sysconf("SC_CLK_TCK"), 1.0, "CPU seconds in 2 s")
                # The port still belongs to the squatter.
                probe = socket.create_connection(("127.0.0.1", XNS_PORT), timeout=5)
                accepted, _ = squatter.accept()
                accepted.close()
                probe.close()
        finally:
            squatter.close()


if __name__ == "__main__":
    harness.main()
