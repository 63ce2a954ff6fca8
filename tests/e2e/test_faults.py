# ctest-labels: concurrency
"""Clients and surroundings that misbehave, against the real host: a client
that resets in the middle of a pack, one that never reads, ten stalled
players and five silent XNS readers that must give their slots back, a
player that pauses, a request one byte per second, 1,500 idle connections,
connections that never send a request, a flood of channel switches, the RTP
ports taken by another program, and the media file removed while it plays.
Each time the host goes
on serving the others, and afterwards every registration and every
connection thread is given back."""

import os
import resource
import socket
import struct
import threading
import time
import unittest

import harness
from http_client import HTTP_PORT, StreamReader, raw, wait_for_server
from soak.load import rtsp, thread_count
from xns_helpers import SETTINGS as XNS_SETTINGS, XNS_PORT, XnsClient, pack_end

SETTINGS = dict(XNS_SETTINGS, EnableHTTP=1)
PACK_START = b"\x00\x00\x01\xba"


def reset(sock):
    """Closes with a reset (RST) instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def small_window_socket():
    """A TCP socket whose receive buffer is small, so that a client that does
    not read stalls the sender soon."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    return s


def start_host(test, **kwargs):
    host = harness.Host(settings=kwargs.pop("settings", SETTINGS), **kwargs)
    test.addCleanup(host.close)
    # Every thread of the host is up once it prints its first status line
    # (the servers listen before the first channel is tuned); counted before
    # any connection, the number holds no connection thread.
    host.wait_line(r"^status: ")
    threads_idle = thread_count(host.process.pid)
    wait_for_server()
    XnsClient(XNS_PORT).close()
    host.wait_for(lambda: host.status()["packs"] > 0, 10, "packs from the source")
    host.wait_for(lambda: host.status()["data_filters"] == 0, 10, "no consumer at the start")
    return host, threads_idle


def check_all_given_back(test, host, threads_idle):
    """No consumer and no connection thread is left, and the counts are where
    they began: ten streams and five files open again."""
    pid = host.process.pid
    host.wait_for(lambda: host.status()["data_filters"] == 0, 10, "no data filter left")
    host.wait_for(lambda: thread_count(pid) <= threads_idle, 10,
                  "the thread count back to %d" % threads_idle)
    streams = [StreamReader("/dvbcore.mpg") for _ in range(10)]
    try:
        host.wait_for(lambda: all(s.body().startswith(PACK_START) for s in streams), 10,
                      "ten streams accepted")
    finally:
        for s in streams:
            s.close()
    files = [XnsClient(XNS_PORT) for _ in range(5)]
    try:
        test.assertEqual([f.command("OPEN,Live.(0).mpg") for f in files], ["2147483647 OK"] * 5)
    finally:
        for f in files:
            f.close()
    host.wait_for(lambda: host.status()["data_filters"] == 0, 10, "no data filter left")
    host.wait_for(lambda: thread_count(pid) <= threads_idle, 10,
                  "the thread count back to %d" % threads_idle)


def http_stream_then_reset(body_bytes):
    """Starts a stream, reads the header and part of the first pack, resets."""
    s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
    s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < body_bytes:
        chunk = s.recv(body_bytes)
        if not chunk:
            raise AssertionError("stream closed before %d body bytes" % body_bytes)
        data += chunk
    reset(s)
    return data


def xns_read_then_reset(block_bytes):
    """Opens the file, asks for a pack, takes its line and part of it, resets."""
    c = XnsClient(XNS_PORT)
    c.greet()
    if c.command("OPEN,Live.(0).mpg") != "2147483647 OK":
        raise AssertionError("OPEN refused")
    c.send("READ,0,65536")
    line = c.reply_line()
    part = c.recv_exact(block_bytes)
    reset(c.sock)
    return line, part


def stream_status():
    """The status line a new stream request gets, or "" when the connection
    closes first."""
    with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10) as s:
        s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(256)
            if not chunk:
                break
            data += chunk
    return data.partition(b"\r\n")[0].decode("latin-1")


def silent_xns_reader(stop):
    """An XNS player that opens the file and asks for pack after pack, but
    never reads the answers; its small receive buffer fills at once."""
    x = small_window_socket()
    x.connect(("127.0.0.1", XNS_PORT))
    x.sendall(b"OPEN,Live.(0).mpg\r\n")
    got = b""
    while len(got) < 32:
        chunk = x.recv(32 - len(got))
        if not chunk:
            raise AssertionError("the OPEN got no answer")
        got += chunk
    if got.rstrip() != b"2147483647 OK":
        raise AssertionError("OPEN refused: %r" % got)

    def ask():
        while not stop.is_set():
            try:
                x.sendall(b"READ,0,65536\r\n")
            except OSError:
                return
            stop.wait(0.02)  # one command per receive of the server
    threading.Thread(target=ask, daemon=True).start()
    return x


class FaultTest(unittest.TestCase):
    def test_ten_stalled_players_give_their_slots_back(self):
        # Ten players open the stream and never read, each with a small
        # receive buffer: they hold every slot, so a new player is refused,
        # until their sockets have taken nothing for 10 s. Then their streams
        # end and a new player is served.
        host, threads_idle = start_host(self)
        stalled = []
        try:
            for _ in range(10):
                s = small_window_socket()
                s.connect(("127.0.0.1", HTTP_PORT))
                s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
                stalled.append(s)
            # Each has its header, so each holds a slot (a request made before
            # that could take one of theirs).
            for s in stalled:
                host.wait_for(lambda: s.recv(15, socket.MSG_PEEK) == b"HTTP/1.0 200 OK", 10,
                              "a stalled player's header")
            host.wait_for(lambda: stream_status() == "HTTP/1.0 403 Forbidden", 10,
                          "every slot held by the stalled players")
            held = time.monotonic()
            host.wait_for(lambda: stream_status() == "HTTP/1.0 200 OK", 30,
                          "a new player served once the stalled ones time out")
            waited = time.monotonic() - held
            # Not before their sockets had taken nothing for 10 s (they filled
            # within the first second or so).
            self.assertGreater(waited, 7, "the stalled players were cut too soon")
            # The stalled streams end one after another, and the probe above
            # holds its slot until the sender finds it gone: a player refused
            # in the meantime asks again, as a real one would.
            player = [StreamReader("/dvbcore.mpg")]

            def served():
                header = player[0].header()
                if header is not None and not header.startswith("HTTP/1.0 200"):
                    player[0].close()
                    player[0] = StreamReader("/dvbcore.mpg")
                    return False
                return player[0].body_size() > 100000

            try:
                host.wait_for(served, 20, "the new player's stream")
                self.assertTrue(player[0].body().startswith(PACK_START))
            finally:
                player[0].close()
        finally:
            for s in stalled:
                reset(s)
        check_all_given_back(self, host, threads_idle)
        self.assertEqual(host.stop(), 0)

    def test_player_that_pauses_keeps_its_stream(self):
        # A pause of a few seconds is no stall: the stream goes on after it.
        host, threads_idle = start_host(self)
        paused = StreamReader("/dvbcore.mpg", read=False, rcvbuf=4096)
        try:
            host.wait_for(lambda: len(paused.sock.recv(65536, socket.MSG_PEEK)) > 2000, 10,
                          "the stream's first bytes")
            pause = time.monotonic()
            host.wait_for(lambda: time.monotonic() - pause > 5, 10, "a pause of five seconds")
            got = 0
            while got < 2000000:
                chunk = paused.sock.recv(65536)
                self.assertTrue(chunk, "the paused stream was closed after %d bytes" % got)
                got += len(chunk)
        finally:
            paused.close()
        check_all_given_back(self, host, threads_idle)
        self.assertEqual(host.stop(), 0)

    def test_five_silent_xns_readers_give_their_files_back(self):
        # Five players open the file and send READ after READ without reading
        # the answers: every file is open, so a sixth is refused, until their
        # sends have made no progress for 10 s. Then their connections end and
        # a new reader is served.
        host, threads_idle = start_host(self)
        stop = threading.Event()
        silent = []
        try:
            for _ in range(5):
                silent.append(silent_xns_reader(stop))
            with XnsClient(XNS_PORT) as refused:
                self.assertEqual(refused.command("OPEN,Live.(0).mpg"),
                                 "-1 ERROR PERMISSION DENIED")
            held = time.monotonic()

            def a_file_opens():
                with XnsClient(XNS_PORT) as c:
                    return c.command("OPEN,Live.(0).mpg") == "2147483647 OK"
            host.wait_for(a_file_opens, 40, "a new reader served once the silent ones time out")
            self.assertGreater(time.monotonic() - held, 7, "the silent readers were cut too soon")
            with XnsClient(XNS_PORT) as reader:
                self.assertEqual(reader.command("OPEN,Live.(0).mpg"), "2147483647 OK")
                line, data = reader.read(65536)
                self.assertEqual(line, "%d OK" % len(data))
                self.assertEqual(pack_end(data), len(data))
        finally:
            stop.set()
            for x in silent:
                reset(x)
        check_all_given_back(self, host, threads_idle)
        self.assertEqual(host.stop(), 0)

    def test_client_resets_in_the_middle_of_a_pack(self):
        host, threads_idle = start_host(self)
        steady = StreamReader("/dvbcore.mpg")
        try:
            host.wait_for(lambda: steady.body_size() > 0, 10, "the steady stream")
            for kind in ("http", "xns"):
                with self.subTest(kind=kind):
                    for _ in range(20):
                        if kind == "http":
                            data = http_stream_then_reset(1000)
                            self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\n"))
                            self.assertTrue(data.partition(b"\r\n\r\n")[2].startswith(PACK_START))
                        else:
                            line, part = xns_read_then_reset(100)
                            self.assertRegex(line, r"^\d+ OK$")
                            self.assertGreater(int(line.split()[0]), 100)  # a pack was cut
                            self.assertTrue(part.startswith(PACK_START))
                    mark = steady.body_size()
                    host.wait_for(lambda: steady.body_size() > mark + 100000, 10,
                                  "the steady stream flowing after the resets")
            self.assertFalse(steady.closed(), "the steady stream was cut")
        finally:
            steady.close()
        check_all_given_back(self, host, threads_idle)
        self.assertEqual(host.stop(), 0)

    def test_client_that_never_reads(self):
        host, threads_idle = start_host(self)
        steady = StreamReader("/dvbcore.mpg")
        stalled = []
        try:
            host.wait_for(lambda: steady.body_size() > 0, 10, "the steady stream")
            host.wait_line(r"^status: ", start=len(host.stderr_lines))  # a whole second
            before = host.status()
            # An HTTP stream that is never read.
            s = small_window_socket()
            s.connect(("127.0.0.1", HTTP_PORT))
            s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
            stalled.append(s)
            # An XNS reader that asks for pack after pack and never reads the
            # answers: its connection thread ends up blocked in its send.
            x = small_window_socket()
            x.connect(("127.0.0.1", XNS_PORT))
            x.sendall(b"HELLO XSTREAM 6.0\r\n")
            host.wait_for(lambda: len(x.recv(11, socket.MSG_PEEK)) == 11, 5, "the greeting")
            x.recv(11)
            x.sendall(b"OPEN,Live.(0).mpg\r\n")
            host.wait_for(lambda: len(x.recv(32, socket.MSG_PEEK)) == 32, 5, "the OPEN reply")
            self.assertEqual(x.recv(32).rstrip(), b"2147483647 OK")
            stalled.append(x)
            stop = threading.Event()

            def ask():
                while not stop.is_set():
                    try:
                        x.sendall(b"READ,0,65536\r\n")
                    except OSError:
                        return
                    stop.wait(0.02)  # one command per receive of the server
            asker = threading.Thread(target=ask, daemon=True)
            asker.start()
            try:
                # Long enough for the stalled clients to fill every buffer on
                # their way (some seconds of stream): the host's flow and the
                # steady stream then go on at the rate they had before.
                mark = steady.body_size()
                host.wait_for(lambda: steady.body_size() > mark + 4000000, 40,
                              "the steady stream past the stalled clients")
                started, mark = time.monotonic(), steady.body_size()
                host.wait_for(lambda: time.monotonic() - started > 3, 10, "a measuring window")
                rate = (steady.body_size() - mark) * 8 / 1000 / (time.monotonic() - started)
                self.assertGreater(rate, 0.7 * before["kbps"],
                                   "the steady stream slowed to %.0f kbit/s from %d"
                                   % (rate, before["kbps"]))
                self.assertGreater(host.status()["pps"], 0.7 * before["pps"],
                                   "the host's flow slowed")
                # A new client is served meanwhile.
                self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
                with XnsClient(XNS_PORT) as other:
                    other.greet()
                    self.assertEqual(other.command("OPEN,Live.(0).mpg"), "2147483647 OK")
                    line, data = other.read(65536)
                    self.assertEqual(pack_end(data), len(data))
            finally:
                stop.set()
                asker.join(5)
            self.assertFalse(steady.closed(), "the steady stream was cut")
        finally:
            for s in stalled:
                reset(s)
            steady.close()
        check_all_given_back(self, host, threads_idle)
        self.assertEqual(host.stop(), 0)

    def test_request_one_byte_per_second(self):
        host, threads_idle = start_host(self)
        # HTTP reads a request until its headers end, across segments, but
        # it must be whole within 10 s of the connection: one that dribbles
        # in is cut then, unanswered, and never holds the server up
        # meanwhile.
        s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
        opened = time.monotonic()
        self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])  # served while s is silent
        s.settimeout(15)
        reply = b""
        try:
            for byte in b"GET / HT":
                s.sendall(bytes([byte]))
                self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
                time.sleep(1)  # the dribble's own pace
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass
        self.assertLess(time.monotonic() - opened, 13, "the dribbling request held its connection")
        self.assertEqual(reply, b"")
        s.close()

        # XNS takes each receive as one command: a greeting that dribbles in
        # byte by byte is a row of one-letter commands, each answered with the
        # greeting (the answer to what it does not know), and the connection
        # stays; another client is served in between.
        slow = XnsClient(XNS_PORT)
        try:
            for byte in b"HELL":
                slow.send(bytes([byte]), end=b"")
                second = time.monotonic()
                self.assertEqual(slow.recv_exact(11), b"HELLO XBOX!")
                with XnsClient(XNS_PORT) as other:
                    other.greet()
                    self.assertEqual(other.command("OPEN,Live.(0).mpg"), "2147483647 OK")
                host.wait_for(lambda: time.monotonic() - second >= 1, 5, "a second")
            slow.expect_no_bytes(0.3)
            self.assertEqual(slow.command("TELL"), "-1 OK")
        finally:
            slow.close()
        check_all_given_back(self, host, threads_idle)
        self.assertEqual(host.stop(), 0)

    def test_fifteen_hundred_idle_connections(self):
        # More idle connections than the host has descriptors (1,024): each
        # server keeps at most its cap open (64 beyond the ten streams for
        # HTTP, 16 for XNS) and closes the one idle the longest for each new
        # one, so the threads and descriptors stay bounded and a new client
        # always gets in.
        # The host runs with the usual limit of 1,024 descriptors, this test
        # with room for its 1,500 connections.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
        host, threads_idle = start_host(self)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
        self.assertGreaterEqual(resource.getrlimit(resource.RLIMIT_NOFILE)[0], 2000,
                                "this test needs 2,000 descriptors of its own")
        with open("/proc/%d/limits" % host.process.pid) as f:
            self.assertRegex(f.read(), r"Max open files\s+1024\s")
        pid = host.process.pid
        fds_idle = len(os.listdir("/proc/%d/fd" % pid))
        cap_http, cap_xns = 74, 16
        idle = []
        try:
            opening = time.monotonic()
            for port, count in ((HTTP_PORT, 1200), (XNS_PORT, 300)):
                for _ in range(count):
                    idle.append(socket.create_connection(("127.0.0.1", port), timeout=30))
            opening = time.monotonic() - opening
            # Bounded, not one thread and descriptor per connection.
            threads, fds = thread_count(pid), len(os.listdir("/proc/%d/fd" % pid))
            print("1,500 idle connections opened in %.2f s: %d threads (%d before), %d descriptors "
                  "(%d before)" % (opening, threads, threads_idle, fds, fds_idle))
            self.assertLessEqual(threads, threads_idle + cap_http + cap_xns)
            self.assertLessEqual(fds, fds_idle + cap_http + cap_xns)
            # The others are served meanwhile, at once: a page, a stream, an
            # XNS file.
            start = time.monotonic()
            self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
            stream = StreamReader("/dvbcore.mpg")
            try:
                host.wait_for(lambda: stream.body_size() > 100000, 10, "a stream flowing")
            finally:
                stream.close()
            with XnsClient(XNS_PORT) as c:
                c.greet()
                self.assertEqual(c.command("OPEN,Live.(0).mpg"), "2147483647 OK")
                line, data = c.read(65536)
                self.assertEqual(line, "%d OK" % len(data))
                self.assertGreater(len(data), 0)
            served = time.monotonic() - start
            print("1,500 idle connections: page, stream and XNS file served in %.2f s" % served)
            self.assertLess(served, 10, "the new clients waited")
            # The host closed every idle connection: the oldest to make room,
            # the rest after their 10 s without a request.
            for s in idle:
                s.settimeout(30)
                try:
                    self.assertEqual(s.recv(1), b"", "an idle connection got bytes")
                except ConnectionResetError:
                    pass
        finally:
            for s in idle:
                s.close()
        check_all_given_back(self, host, threads_idle)
        self.assertEqual(host.stop(), 0)

    def test_connections_without_a_request_time_out(self):
        host, threads_idle = start_host(self)

        def opened(port, first=b""):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            if first:
                s.sendall(first)
            return s

        def closes_after(s):
            """Seconds until the host closes the connection (what it sent
            before is read and dropped)."""
            s.settimeout(90)
            started = time.monotonic()
            try:
                while s.recv(65536):
                    pass
            except ConnectionResetError:
                pass
            return time.monotonic() - started

        results = {}
        cases = {
            "http, nothing sent": (HTTP_PORT, b""),
            "rtsp, headers not closed": (HTTP_PORT, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n"),
            "xns, no command": (XNS_PORT, b""),
            # Kept for its next request, as long as an RTSP session lives.
            "rtsp, kept after a reply": (HTTP_PORT, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
            # XNS connections stay open between commands.
            "xns, after a command": (XNS_PORT, b"HELLO XSTREAM 6.0\r\n"),
        }
        sockets = {name: opened(port, first) for name, (port, first) in cases.items()}
        threads = [threading.Thread(target=lambda n=n, s=s: results.__setitem__(n, closes_after(s)))
                   for n, s in sockets.items() if n != "xns, after a command"]
        for t in threads:
            t.start()
        try:
            # Meanwhile others are served.
            self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
            for t in threads:
                t.join(120)
            for name in ("http, nothing sent", "rtsp, headers not closed", "xns, no command"):
                self.assertGreater(results[name], 9, name)
                self.assertLess(results[name], 20, name)
            self.assertGreater(results["rtsp, kept after a reply"], 55)
            self.assertLess(results["rtsp, kept after a reply"], 75)
            greeted = sockets["xns, after a command"]
            self.assertEqual(greeted.recv(11), b"HELLO XBOX!")
            greeted.sendall(b"TELL\r\n")
            self.assertEqual(greeted.recv(32).rstrip(), b"-1 OK", "the XNS connection stayed")
        finally:
            for s in sockets.values():
                s.close()
        check_all_given_back(self, host, threads_idle)
        self.assertEqual(host.stop(), 0)

    def test_channel_switch_flood(self):
        host, threads_idle = start_host(self)

        def fire_and_forget(count, ids):
            """Switch requests whose clients leave at once: set_ch.htm, and
            XNS OPEN of a channel file, which takes the same path."""
            for i in range(count):
                s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
                s.sendall(b"GET /set_ch.htm?chid=%d HTTP/1.0\r\n\r\n" % ids[i % len(ids)])
                s.close()
            for i in range(8):
                x = socket.create_connection(("127.0.0.1", XNS_PORT), timeout=10)
                x.sendall(b"OPEN,Channel.(%d).mpg\r\n" % ids[i % len(ids)])
                x.close()

        def switch_messages():
            return [line for line in host.stderr_lines
                    if "event: send message 0x90000003 " in line]

        # 50 requests, then a real user's switch: carried out within about
        # two switches (1.25 s each), not behind the queue of the others.
        # The first flood switch takes one request and the next takes all
        # that came meanwhile; the user asks once that one is under way.
        before = len(switch_messages())
        fire_and_forget(50, (2, 4))
        host.wait_for(lambda: len(switch_messages()) >= before + 2, 10,
                      "the second switch of the flood")
        start = time.monotonic()
        reply = raw("GET /set_ch.htm?chid=3 HTTP/1.0\r\n\r\n", timeout=30)
        took = time.monotonic() - start
        self.assertIn("200 OK", reply[:40])
        self.assertIn(">Silent_Picture</a>", reply, "the reply names the channel being tuned")
        self.assertLess(took, 5, "the user's switch took %.1f s" % took)
        user_took = took
        self.assertEqual(host.status()["channel"], 3)

        # Another flood, and quit at once: the pauses end, the host exits.
        fire_and_forget(50, (2, 4))
        start = time.monotonic()
        self.assertEqual(host.stop(timeout=20), 0)
        took = time.monotonic() - start
        self.assertLess(took, 2, "quit took %.1f s with switches queued" % took)
        print("switch flood: the user's switch in %.2f s, quit in %.2f s" % (user_took, took))
        # 116 requests reached the host as a handful of switches, and none
        # of the first flood's came after the user's.
        messages = switch_messages()[before:]
        self.assertLessEqual(len(messages), 6, messages)
        self.assertTrue(messages[2].endswith(" value 3"), messages)

    def test_settings_file_with_bad_ports(self):
        # Ports outside their range read as the default, as the settings
        # window would correct them: no port 4294967295 in the SDP, no
        # random XNS port, no HTTP server on a port the file cannot mean.
        bad = {"EnableHTTP": 1, "EnableXNS": 1, "UDPPort": -1, "mcStreamType": 0,
               "XNS_PORT": 0, "HTTP_PORT": 70000}
        with harness.Host(settings=bad) as host:
            wait_for_server()
            sdp = rtsp("DESCRIBE", 1)
            self.assertIn("\r\nm=audio 5000 ", sdp)
            self.assertIn("\r\nm=video 5002 ", sdp)
            with XnsClient(XNS_PORT) as c:
                c.greet()
            self.assertEqual(host.stop(), 0)
        # Equal ports: the XNS server, started first, has the port, and the
        # host's log names why the HTTP server is off.
        same = {"EnableHTTP": 1, "EnableXNS": 1, "XNS_PORT": 8000, "HTTP_PORT": 8000}
        with harness.Host(settings=same) as host:
            host.wait_line(r"^Nimbusrelayer: the HTTP server is off: XNS_PORT and HTTP_PORT "
                           r"are both 8000$")
            with XnsClient(8000) as c:
                c.greet()
            self.assertEqual(host.stop(), 0)

    def test_rtp_ports_taken(self):
        # Another program holds the local ports of both RTP sessions: there is
        # no broadcast, whatever the transport, and nothing else breaks. The
        # case with the ports free shows the receiver would see datagrams.
        for taken, proto in ((True, 0), (True, 1), (False, 0)):
            with self.subTest(taken=taken, mcProto=proto):
                squatters = []
                if taken:
                    for port in range(10000, 10004):
                        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        u.bind(("0.0.0.0", port))
                        squatters.append(u)
                receivers = []
                try:
                    for port in (5000, 5002):
                        r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        r.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                        r.bind(("235.1.1.1", port))
                        r.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                     socket.inet_aton("235.1.1.1") + socket.inet_aton("127.0.0.1"))
                        r.setblocking(False)
                        receivers.append(r)
                    settings = dict(SETTINGS, AlwaysBroadcast=1, mcProto=proto)
                    with harness.Host(settings=settings) as host:
                        wait_for_server()
                        # The broadcast counts as running (one consumer).
                        host.wait_for(lambda: host.status()["data_filters"] == 1, 10,
                                      "the broadcast's data filter")
                        packs = host.status()["packs"]
                        # 200 packs delivered are seconds of broadcast.
                        host.wait_for(lambda: host.status()["packs"] > packs + 200, 20,
                                      "200 more packs")

                        def datagrams():
                            n = 0
                            for r in receivers:
                                try:
                                    while r.recv(70000):
                                        n += 1
                                except BlockingIOError:
                                    pass
                            return n
                        if taken:
                            self.assertEqual(datagrams(), 0, "datagrams without RTP sessions")
                        else:
                            self.assertGreater(datagrams(), 0)
                        # Everything else works.
                        self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
                        self.assertIn("m=video 5000", rtsp("DESCRIBE", 1))
                        stream = StreamReader("/dvbcore.mpg")
                        try:
                            host.wait_for(lambda: stream.body().startswith(PACK_START), 10,
                                          "a stream")
                        finally:
                            stream.close()
                        with XnsClient(XNS_PORT) as c:
                            c.greet()
                            self.assertEqual(c.command("OPEN,Live.(0).mpg"), "2147483647 OK")
                            self.assertRegex(c.read(65536)[0], r"^[1-9]\d* OK$")
                        self.assertEqual(host.stop(), 0)
                finally:
                    for s in squatters + receivers:
                        s.close()

    def test_media_file_removed_while_it_plays(self):
        # Channel 1 plays its own copy of two seconds of the test card; the
        # copy is removed while it plays. At the end of the pass the source is
        # gone: no signal, the stream ends, the host and relayer go on, and
        # another channel plays.
        channels = ("[Channels]\nCount=2\n"
                    "[Channel1]\nId=1\nName=Short\nSource=short.mpg\nVideo=1\nAudio=1\n"
                    "AudioCodings=0\nSignal=80\n"
                    "[Channel2]\nId=2\nName=Tone\nSource=media/radio_tone.mpg\nAudio=1\n"
                    "AudioCodings=0\nSignal=60\n")
        host = harness.Host(settings=SETTINGS, channels_text=channels, start=False)
        self.addCleanup(host.close)
        copy = os.path.join(host.folder, "short.mpg")
        with open(os.path.join(harness.dist(), "media", "test_card.mpg"), "rb") as f:
            with open(copy, "wb") as out:
                out.write(f.read(2048 * 512))  # whole 2048-byte packs
        host.start()
        wait_for_server()
        host.wait_for(lambda: host.status()["signal"] == 1, 10, "the signal")
        stream = StreamReader("/dvbcore.mpg")
        try:
            host.wait_for(lambda: stream.body_size() > 0, 10, "the stream")
            os.remove(copy)
            host.wait_for(lambda: host.status()["signal"] == 0, 15,
                          "no signal once the removed file's pass ended")
            host.wait_line(r"^dvbcore: .*short\.mpg: ", timeout=5)
            # Without packs the stream ends on its own.
            host.wait_for(stream.closed, 5, "the stream ended without packs")
            host.wait_for(lambda: host.status()["data_filters"] == 0, 5, "no data filter")
        finally:
            stream.close()
        self.assertIn("200 OK", raw("GET / HTTP/1.0\r\n\r\n")[:40])
        host.tune(2)
        host.wait_for(lambda: host.status()["signal"] == 1, 10, "the signal of channel 2")
        stream = StreamReader("/dvbcore.mpg")
        try:
            host.wait_for(lambda: stream.body().startswith(PACK_START), 10, "channel 2 streams")
        finally:
            stream.close()
        self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    harness.main()
