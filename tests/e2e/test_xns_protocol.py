"""One XNS client against the real host: greeting, listings, opening a
channel file (which switches the host), reading packs, closing."""

import time
import unittest

import harness
from xns_helpers import SETTINGS, XNS_PORT, XnsClient, pack_end, pack_scr


class XnsProtocolTest(unittest.TestCase):
    def test_session(self):
        with harness.Host(settings=SETTINGS) as host:
            host.wait_for(lambda: host.status()["signal"] == 1, 10, "signal on the first channel")
            with XnsClient(XNS_PORT) as c:
                # The greeting with CR LF and with LF alone; 11 bytes, nothing after.
                c.greet(b"\r\n")
                c.expect_no_bytes()
                c.greet(b"\n")
                self.assertEqual(c.command("TELL"), "-1 OK")

                # The current channel's name comes from the host's table,
                # where blanks are underscores.
                top = c.listing()
                self.assertEqual(top, [(16, "Essentials.(1)"), (16, "Big Mix.(2)"),
                                       (16, "Eighty Channels.(3)"), (16, "All Channels.(4)"),
                                       (128, "Test_Card.(0).mpg")])
                self.assertEqual(c.listing("BACK"), top)
                self.assertEqual(c.listing("Essentials.(1)"),
                                 [(128, "Test Card.(1).mpg"), (128, "Cinema AC3.(2).mpg"),
                                  (128, "Silent Picture.(3).mpg"), (128, "Radio Tone.(4).mpg")])
                # A page of 80, over 4096 bytes, is listed whole, in list order.
                eighty = c.listing("Eighty Channels.(3)")
                ids = [int(path.rsplit(".(", 1)[1][:-5]) for _, path in eighty]
                self.assertEqual(ids, list(range(5, 85)))

                self.assertEqual(c.read(100), ("-1 FILE NOT OPEN", b""))
                self.assertEqual(c.command("OPEN,Cinema AC3.(2).mpg"), "2147483647 OK")
                host.wait_for(lambda: host.status()["channel"] == 2, 10, "switch to channel 2")
                host.wait_for(lambda: host.status()["data_filters"] == 1, 10, "the data filter")

                scrs = []
                for _ in range(20):
                    line, data = c.read(65536)
                    self.assertEqual(line, "%d OK" % len(data))
                    self.assertGreater(len(data), 0, "a READ that found no pack")
                    self.assertEqual(data[:4], b"\x00\x00\x01\xba")
                    self.assertEqual(pack_end(data), len(data), "not one whole pack")
                    scrs.append(pack_scr(data))
                # Never the same pack twice: the clock only moves on.
                self.assertEqual(scrs, sorted(set(scrs)))

                line, data = c.read(100)
                self.assertEqual(line, "100 OK")
                self.assertEqual(len(data), 100)
                self.assertEqual(data[:4], b"\x00\x00\x01\xba")

                self.assertEqual(c.command("CLSE"), "0 OK")
                self.assertEqual(c.command("CLSE"), "-1 FILE NOT OPEN")
                host.wait_for(lambda: host.status()["data_filters"] == 0, 10,
                              "the data filter removed after CLSE")
                # The connection stays usable.
                self.assertEqual(c.command("DBUG"), "0 OK")


    def test_every_channel_of_all_channels_and_the_last_one_opens(self):
        with harness.Host(settings=SETTINGS) as host:
            host.wait_for(lambda: host.status()["signal"] == 1, 10, "signal on the first channel")
            with XnsClient(XNS_PORT) as c:
                top = dict((path, attrib) for attrib, path in c.listing())
                self.assertEqual(top.get("All Channels.(4)"), 16)
                items = c.listing("All Channels.(4)")
                # Both pages of the group, every channel once, in list order.
                ids = [int(path.rsplit(".(", 1)[1][:-5]) for _, path in items]
                self.assertEqual(ids, list(range(1, 105)))
                self.assertEqual(items[79], (128, "Nature World 80.(80).mpg"))
                self.assertEqual(items[-1], (128, "Travel Guide 104.(104).mpg"))
                self.assertEqual(c.command("OPEN," + items[-1][1]), "2147483647 OK")
                host.wait_for(lambda: host.status()["channel"] == 104, 10, "switch to channel 104")
                # Channel 104 is audio only: its packs carry MPEG audio.
                deadline = time.monotonic() + 20
                while True:
                    line, data = c.read(65536)
                    if b"\x00\x00\x01\xc0" in data and b"\x00\x00\x01\xe0" not in data:
                        break
                    self.assertLess(time.monotonic(), deadline, "no audio-only pack after the switch")
                self.assertEqual(line, "%d OK" % len(data))
                self.assertEqual(c.command("CLSE"), "0 OK")


if __name__ == "__main__":
    harness.main()
