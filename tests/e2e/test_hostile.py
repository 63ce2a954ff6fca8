# ctest-labels: concurrency
"""Hostile clients that try to take from the others what they need: the
broadcast (TEARDOWNs of no session or of another client's, a flood of PLAYs),
the framing of requests (split and pipelined requests), the XNS file slots,
the connection caps, the stream slots and the tuner (a ?chid= loop). Each
attack runs against the real host, and an honest client is served in time
all the same."""

import os
import re
import socket
import threading
import time
import unittest

import harness
from http_client import HTTP_PORT, StreamReader, raw, wait_for_server
from soak.load import GROUP, GROUP_PORT, RTSP_URL
from xns_helpers import SETTINGS as XNS_SETTINGS, XNS_PORT, XnsClient

PACK_START = b"\x00\x00\x01\xba"
# Another address of the loopback network: a second machine to the server.
OTHER_PEER = "127.0.0.2"


def session_of(head):
    found = re.search(r"\r\nSession: (\d+)", head)
    if not found:
        raise AssertionError("no Session line in %r" % head[:200])
    return int(found.group(1))


class Rtsp:
    """One RTSP connection that carries many requests, from a chosen source
    address; each reply is read to the end of its headers and its body."""

    def __init__(self, source="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", HTTP_PORT))
        self.held = b""
        self.cseq = 0

    def request(self, method, session=None, extra=""):
        self.cseq += 1
        named = "Session: %d\r\n" % session if session is not None else ""
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s%s\r\n"
                           % (method, RTSP_URL, self.cseq, named, extra)).encode())
        return self.reply()

    def reply(self):
        while b"\r\n\r\n" not in self.held:
            self._more()
        head, _, self.held = self.held.partition(b"\r\n\r\n")
        head = head.decode("latin-1")
        length = re.search(r"\r\nContent-Length: (\d+)", head)
        if length:
            while len(self.held) < int(length.group(1)):
                self._more()
            self.held = self.held[int(length.group(1)):]
        return head

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("the server closed the RTSP connection")
        self.held += data

    def close(self):
        self.sock.close()


def once(method, source="127.0.0.1", session=None):
    """One request on a connection of its own."""
    c = Rtsp(source)
    try:
        return c.request(method, session)
    finally:
        c.close()


def group_datagrams(seconds):
    """The datagrams of the broadcast that arrive within the time."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((GROUP, GROUP_PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
    s.settimeout(0.2)
    count = 0
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            try:
                s.recv(65536)
                count += 1
            except socket.timeout:
                pass
    finally:
        s.close()
    return count


def broadcasting(host):
    # The broadcast is the only consumer in these tests.
    return host.status()["data_filters"] == 1


class HonestPlayer:
    """An RTSP player on one connection: SETUP, PLAY, then a keep-alive."""

    def __init__(self, test, host):
        self.c = Rtsp()
        test.addCleanup(self.c.close)
        head = self.c.request("SETUP", extra="Transport: RTP/AVP;multicast\r\n")
        self.session = session_of(head)
        head = self.c.request("PLAY", self.session)
        test.assertTrue(head.startswith("RTSP/1.0 200 OK\r\n"), head)
        host.wait_for(lambda: broadcasting(host), 5, "the honest player's broadcast")
        self.test = test

    def still_served(self, host):
        """Its keep-alive is answered and the broadcast reaches the group."""
        head = self.c.request("GET_PARAMETER", self.session)
        self.test.assertTrue(head.startswith("RTSP/1.0 200 OK\r\n"), head)
        self.test.assertTrue(broadcasting(host), "the broadcast stopped")
        self.test.assertGreater(group_datagrams(1.0), 50, "no broadcast on the group")

    def teardown(self, host):
        head = self.c.request("TEARDOWN", self.session)
        self.test.assertTrue(head.startswith("RTSP/1.0 200 OK\r\n"), head)
        host.wait_for(lambda: not broadcasting(host), 5, "the honest TEARDOWN's stop")


class RtspSessionAttackTest(unittest.TestCase):
    def test_teardowns_of_other_sessions_leave_the_broadcast(self):
        with harness.Host(settings={"EnableHTTP": 1, "mcProto": 1}) as host:
            wait_for_server()
            honest = HonestPlayer(self, host)
            attacks = [
                ("a TEARDOWN with no Session", once("TEARDOWN")),
                ("the honest session from another address",
                 once("TEARDOWN", OTHER_PEER, honest.session)),
                ("its keep-alive from another address",
                 once("GET_PARAMETER", OTHER_PEER, honest.session)),
            ]
            # Guessed ids: numbers near the clock, small ones, the id plus one.
            for guess in (1, 2, 42, honest.session + 1, honest.session ^ 1,
                          int(time.monotonic() * 1e6) & 0xFFFFFFFF):
                if guess != honest.session:
                    attacks.append(("guessed id %d" % guess, once("TEARDOWN", session=guess)))
            for what, head in attacks:
                self.assertTrue(head.startswith("RTSP/1.0 454 Session Not Found\r\n"),
                                "%s: %r" % (what, head))
            honest.still_served(host)
            honest.teardown(host)

    def test_a_flood_of_plays_pushes_no_session_out(self):
        with harness.Host(settings={"EnableHTTP": 1, "mcProto": 1}) as host:
            wait_for_server()
            honest = HonestPlayer(self, host)
            # 128 PLAYs, each a new session on its own connection: the table
            # fills, then PLAYs are refused. The attacker then ends every
            # session it got; the honest one still holds the broadcast.
            statuses, got = [], []
            for _ in range(128):
                head = once("PLAY")
                statuses.append(head.split("\r\n")[0])
                if head.startswith("RTSP/1.0 200 OK"):
                    got.append(session_of(head))
            self.assertEqual(statuses.count("RTSP/1.0 200 OK"), 63, statuses)
            self.assertEqual(statuses.count("RTSP/1.0 453 Not Enough Bandwidth"), 65, statuses)
            for session in got:
                self.assertTrue(once("TEARDOWN", session=session).startswith("RTSP/1.0 200 OK"))
            honest.still_served(host)
            # The table has room again.
            late = once("PLAY")
            self.assertTrue(late.startswith("RTSP/1.0 200 OK"), late)
            once("TEARDOWN", session=session_of(late))
            honest.teardown(host)


OPEN = "OPEN,Live.(0).mpg"
OPENED = "2147483647 OK"


class XnsSlotTest(unittest.TestCase):
    def test_silent_holders_give_their_files_to_newcomers(self):
        with harness.Host(settings=XNS_SETTINGS) as host:
            XnsClient(XNS_PORT).close()
            host.wait_for(lambda: host.status()["packs"] > 0, 10, "packs from the source")
            # Four connections open the file and then say nothing; a fifth
            # keeps reading, as a player does.
            silent = [XnsClient(XNS_PORT) for _ in range(4)]
            reader = XnsClient(XNS_PORT)
            for c in silent + [reader]:
                self.addCleanup(c.close)
                self.assertEqual(c.command(OPEN), OPENED)
            opened = time.monotonic()
            stop = threading.Event()
            read_lines = []

            def keep_reading():
                while not stop.is_set():
                    read_lines.append(reader.read(65536)[0])
            thread = threading.Thread(target=keep_reading, daemon=True)
            thread.start()
            self.addCleanup(thread.join, 10)
            self.addCleanup(stop.set)
            # While all are fresh the sixth is refused: a paused player keeps
            # its file for a while.
            with XnsClient(XNS_PORT) as early:
                self.assertEqual(early.command(OPEN), "-1 ERROR PERMISSION DENIED")
            # Once they have been silent for 10 s, two newcomers each get a
            # file, in time, and read from it.
            newcomers = []
            for _ in range(2):
                c = XnsClient(XNS_PORT)
                self.addCleanup(c.close)
                host.wait_for(lambda c=c: c.command(OPEN) == OPENED, 20, "a newcomer's OPEN")
                newcomers.append(c)
            self.assertGreater(time.monotonic() - opened, 9, "a file taken too soon")
            for c in newcomers:
                line, data = c.read(65536)
                self.assertEqual(line, "%d OK" % len(data))
                self.assertTrue(data.startswith(PACK_START))
            # Two of the silent lost their files and are told so at their
            # next READ; the reader kept its own all along.
            lost = [c.command("READ,0,65536") == "-1 FILE NOT OPEN" for c in silent]
            self.assertEqual(lost.count(True), 2, lost)
            stop.set()
            thread.join(10)
            self.assertTrue(read_lines)
            self.assertNotIn("-1 FILE NOT OPEN", read_lines)


def idle_flood(port, count, per_second):
    """Connections that never send a byte, opened at the given rate; the
    server cuts them to make room. Closed at the end."""
    held = []
    try:
        for _ in range(count):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            time.sleep(1.0 / per_second)
    finally:
        for s in held:
            s.close()


class EvictionTest(unittest.TestCase):
    def test_idle_floods_leave_a_playing_session_and_an_open_file(self):
        settings = dict(XNS_SETTINGS, EnableHTTP=1, mcProto=1)
        with harness.Host(settings=settings) as host:
            wait_for_server()
            host.wait_for(lambda: host.status()["packs"] > 0, 10, "packs from the source")
            honest = HonestPlayer(self, host)
            paused = XnsClient(XNS_PORT)
            self.addCleanup(paused.close)
            self.assertEqual(paused.command(OPEN), OPENED)
            # Far more idle connections than either server's cap, on both
            # ports at once, while the player keeps its session alive (each
            # keep-alive further apart than the flood takes to fill the cap)
            # and the XNS player stays paused.
            floods = [threading.Thread(target=idle_flood, args=(port, 400, 100), daemon=True)
                      for port in (HTTP_PORT, XNS_PORT)]
            for f in floods:
                f.start()
            while any(f.is_alive() for f in floods):
                head = honest.c.request("GET_PARAMETER", honest.session)
                self.assertTrue(head.startswith("RTSP/1.0 200 OK\r\n"), head)
                time.sleep(1.5)
            for f in floods:
                f.join(10)
            # A page request is served in time, the player still plays, and
            # the paused XNS player reads on from its file.
            self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
            honest.still_served(host)
            line, data = paused.read(65536)
            self.assertEqual(line, "%d OK" % len(data))
            self.assertTrue(data.startswith(PACK_START))
            # The file's registration goes first, so that the broadcast is
            # the one consumer left.
            paused.close()
            host.wait_for(lambda: host.status()["data_filters"] == 1, 5, "the file closed")
            honest.teardown(host)


def stream_status(path, source="127.0.0.1", body=0):
    """The status line a stream request gets; with body, after that many
    bytes of the stream have come too."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", HTTP_PORT))
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < body:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.partition(b"\r\n")[0].decode("latin-1")


class SwitchLoopTest(unittest.TestCase):
    def test_a_chid_loop_holds_no_slot_and_tunes_once_in_two_seconds(self):
        with harness.Host(settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            host.wait_for(lambda: host.status()["packs"] > 0, 10, "packs from the source")
            changes_before = host.status()["changes"]
            stop = threading.Event()
            answers = []

            def loop(n):
                channel = 1 + n % 2
                while not stop.is_set():
                    answers.append(stream_status("/dvbcore.mpg?chid=%d" % channel, OTHER_PEER))
                    channel = 3 - channel
            attackers = [threading.Thread(target=loop, args=(n,), daemon=True) for n in range(10)]
            for a in attackers:
                a.start()
            began = time.monotonic()
            try:
                # An honest player, from its own address, is served each time
                # it asks, and gets its stream.
                served = []
                for _ in range(8):
                    served.append(stream_status("/dvbcore.mpg", body=65536))
                    time.sleep(0.75)  # a player's pace, so the loop runs some 6 s
            finally:
                stop.set()
                for a in attackers:
                    a.join(20)
            seconds = time.monotonic() - began
            self.assertEqual(served, ["HTTP/1.0 200 OK"] * 8)
            self.assertIn("HTTP/1.0 429 Too Many Requests", answers)
            # The loop's address retuned at most once per 2 s (and the switch
            # itself takes over a second).
            changes = host.status()["changes"] - changes_before
            self.assertGreater(changes, 0)
            self.assertLessEqual(changes, seconds / 2 + 1, (changes, seconds))

    def test_ids_out_of_range_or_unknown_tune_nothing(self):
        with harness.Host(settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            host.wait_for(lambda: host.status()["packs"] > 0, 10, "packs from the source")
            changes_before = host.status()["changes"]
            # 4294967298 would wrap to 2, a channel that exists.
            self.assertEqual(stream_status("/dvbcore.mpg?chid=4294967298"),
                             "HTTP/1.0 404 Not Found")
            began = time.monotonic()
            bar = raw("GET /set_ch.htm?chid=9999 HTTP/1.0\r\n\r\n")
            self.assertTrue(bar.startswith("HTTP/1.0 200 OK"), bar[:80])
            self.assertLess(time.monotonic() - began, 0.5, "an unknown id cost a switch")
            self.assertEqual(host.status()["changes"], changes_before)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class SettingsFileTest(unittest.TestCase):
    def test_start_removes_only_its_own_old_leftovers(self):
        host = harness.Host(settings={"EnableHTTP": 1}, start=False)
        with host:
            def beside(name, age):
                path = os.path.join(host.folder, name)
                with open(path, "w") as f:
                    f.write("[Nimbusrelayer]\nmcTTL=")
                then = time.time() - age
                os.utime(path, (then, then))
                return path
            users = [beside("Settings.ini.save-backup", 600), beside("Settings.ini.save-Ab12Cd", 600)]
            old = beside(".Settings.ini.nimbusrelayer-save-Ab12Cd", 120)
            fresh = beside(".Settings.ini.nimbusrelayer-save-Xy34Ef", 0)
            host.start()
            wait_for_server()
            self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
            for path in users + [fresh]:
                self.assertTrue(os.path.exists(path), path)
            self.assertFalse(os.path.exists(old))
            self.assertEqual(host.stop(), 0)

    def test_hostile_settings_files_leave_the_defaults(self):
        def fifo(path):
            os.mkfifo(path)

        def device(path):
            os.symlink("/dev/zero", path)

        def huge(path):
            with open(path, "w") as f:
                f.write("[Nimbusrelayer]\nEnableXNS=1\nXNS_PORT=%d\n" % XNS_PORT)
                f.truncate(300 << 20)  # sparse: 300 MB that cost no disk

        cases = [(fifo, "is not a regular file"), (device, "is not a regular file"),
                 (huge, "is larger than 16 MiB")]
        for make, said in cases:
            with self.subTest(make.__name__):
                host = harness.Host(start=False)
                with host:
                    path = os.path.join(host.folder, "Settings.ini")
                    if os.path.lexists(path):
                        os.remove(path)
                    make(path)
                    began = time.monotonic()
                    host.start()
                    host.wait_line(r"^status: ", timeout=10)
                    self.assertLess(time.monotonic() - began, 10)
                    lines = [l for l in host.stderr_lines if said in l]
                    self.assertEqual(len(lines), 1, host.output())
                    self.assertIn("running on the defaults", lines[0])
                    # Nothing of the file was read into memory.
                    self.assertLess(rss_kb(host.process.pid), 100000)
                    stopped = time.monotonic()
                    self.assertEqual(host.stop(), 0)
                    self.assertLess(time.monotonic() - stopped, 5, "quit took long")


class FramingTest(unittest.TestCase):
    def test_split_and_pipelined_requests_are_answered_in_order(self):
        with harness.Host(settings={"EnableHTTP": 1}) as host:
            wait_for_server()
            # Cut inside the method word, in two segments.
            c = Rtsp()
            try:
                c.sock.sendall(b"OPTI")
                time.sleep(0.2)  # the server has taken the first segment alone
                c.sock.sendall(("ONS %s RTSP/1.0\r\nCSeq: 7\r\n\r\n" % RTSP_URL).encode())
                head = c.reply()
                self.assertTrue(head.startswith("RTSP/1.0 200 OK\r\nCSeq: 7\r\n"), head)
                # 300 OPTIONS in one go, far more than one receive holds: each
                # answered in its turn, on the one connection.
                c.sock.sendall(b"".join(
                    ("OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (RTSP_URL, n)).encode()
                    for n in range(1, 301)))
                cseqs = [int(re.search(r"\r\nCSeq: (\d+)", c.reply()).group(1))
                         for _ in range(300)]
                self.assertEqual(cseqs, list(range(1, 301)))
            finally:
                c.close()
            # An HTTP request cut after its request line is answered whole.
            with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10) as s:
                s.sendall(b"GET /nothing HTTP/1.0\r\n")
                time.sleep(0.2)
                s.sendall(b"Host: box\r\n\r\n")
                reply = s.recv(4096).decode("latin-1")
            self.assertIn("'http://box/nothing' not found", reply)
            self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])


if __name__ == "__main__":
    harness.main()
