"""The soak's clients, each a thread that runs until told to stop and counts
what it saw, and what /proc shows of the host process.

Every client tells apart the ends it caused itself from the ends the server
caused: a stream that closes while its client still wants it is a cut."""

import os
import random
import re
import socket
import struct
import threading
import time

from http_client import HTTP_PORT
from xns_helpers import XNS_PORT, XnsClient, XnsError

PACK_START = b"\x00\x00\x01\xba"
END_CODE = b"\x00\x00\x01\xb9"
GROUP, GROUP_PORT = "235.1.1.1", 5000
RTSP_URL = "rtsp://127.0.0.1:%d/live" % HTTP_PORT


# -- the host process, seen from /proc ----------------------------------------

def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def maps_library(pid, name):
    """Whether the process has a library whose path holds name mapped."""
    with open("/proc/%d/maps" % pid) as f:
        return any(name in line for line in f)


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


# -- shared tally ---------------------------------------------------------------

class Tally:
    """Counters and fault records shared by the client threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.faults = []

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + n

    def fault(self, text):
        with self.lock:
            self.faults.append("%.1f %s" % (time.monotonic(), text))

    def get(self, name):
        with self.lock:
            return self.counts.get(name, 0)

    def snapshot(self):
        with self.lock:
            return dict(self.counts), list(self.faults)


class Client(threading.Thread):
    def __init__(self, name, tally, stop, seed):
        super().__init__(name=name, daemon=True)
        self.tally, self.stop_event, self.random = tally, stop, random.Random(seed)

    def pause(self, low, high):
        """A random pause, cut short by the stop."""
        self.stop_event.wait(self.random.uniform(low, high))

    def run(self):
        try:
            while not self.stop_event.is_set():
                self.once()
        except Exception as error:  # a client fault is a finding, not a crash of the test
            self.tally.fault("%s: %s: %r" % (self.name, type(error).__name__, error))


# -- HTTP streams ---------------------------------------------------------------

class HttpViewer(Client):
    """Joins the stream, watches it for a random while, leaves, comes back.
    A 403 (all ten places taken, for instance while the server has not yet
    seen a previous visit end) is counted and retried."""

    def once(self):
        wanted = self.random.uniform(0.3, 4.0)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            # A player's buffer of some seconds: a test process that the
            # machine holds up for a moment is not a client that stopped
            # reading (which the server may cut).
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.settimeout(5)
            s.connect(("127.0.0.1", HTTP_PORT))
            s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
            data = bytearray()
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            if head.startswith(b"HTTP/1.0 403 "):
                self.tally.add("http_refused")
                self.pause(0.1, 0.5)
                return
            if not head.startswith(b"HTTP/1.0 200 OK"):
                self.tally.fault("%s: stream answered with %r" % (self.name, head[:80]))
                return
            self.tally.add("http_streams")
            size, first = len(body), body[:4]
            deadline = time.monotonic() + wanted
            while time.monotonic() < deadline and not self.stop_event.is_set():
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    self.tally.fault("%s: stream stalled for 5 s" % self.name)
                    return
                if not chunk:
                    self.tally.fault("%s: stream cut by the server after %d bytes"
                                     % (self.name, size))
                    return
                if len(first) < 4:
                    first = (first + chunk)[:4]
                size += len(chunk)
            if size and first != PACK_START:
                self.tally.fault("%s: stream body begins with %r" % (self.name, first))
            self.tally.add("http_bytes", size)
            # Now and then a reset instead of an orderly close.
            if self.random.random() < 0.2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.pause(0.0, 1.0)


# -- XNS readers ----------------------------------------------------------------

class XnsReader(Client):
    """Opens the live file (the current channel, so no switch), reads packs
    for a random while, closes, reconnects. A refused open (the switcher
    holds a place for a moment) is counted and retried."""

    def once(self):
        wanted = self.random.uniform(2.0, 10.0)
        with XnsClient(XNS_PORT, timeout=5) as c:
            c.greet()
            reply = c.command("OPEN,Live.(0).mpg")
            if reply == "-1 ERROR PERMISSION DENIED":
                self.tally.add("xns_refused")
                self.pause(0.1, 0.5)
                return
            if reply != "2147483647 OK":
                self.tally.fault("%s: OPEN answered %r" % (self.name, reply))
                return
            self.tally.add("xns_opens")
            deadline = time.monotonic() + wanted
            while time.monotonic() < deadline and not self.stop_event.is_set():
                try:
                    line, data = c.read(65536)
                except (XnsError, OSError) as error:
                    self.tally.fault("%s: READ cut: %s" % (self.name, error))
                    return
                if line == "0 OK":
                    self.tally.add("xns_empty_reads")  # no pack within 500 ms
                elif line != "%d OK" % len(data) or not data.startswith(PACK_START):
                    self.tally.fault("%s: READ gave %r with %r" % (self.name, line, data[:8]))
                    return
                else:
                    self.tally.add("xns_reads")
                    self.tally.add("xns_bytes", len(data))
            if self.random.random() < 0.5:
                if c.command("CLSE") != "0 OK":
                    self.tally.fault("%s: CLSE refused" % self.name)
            # else: the connection ends with the file open
        self.pause(0.0, 0.5)


# -- RTSP -----------------------------------------------------------------------

def rtsp(method, cseq, session=None):
    """One request on a connection of its own; session names the server's id."""
    named = "Session: %d\r\n" % session if session is not None else ""
    request = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, RTSP_URL, cseq, named)
    with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=5) as s:
        s.sendall(request.encode())
        s.shutdown(socket.SHUT_WR)  # one request: the server then closes
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data.decode("latin-1")
            data += chunk


def session_of(reply):
    """The server's id in a reply's Session line; None without one."""
    at = reply.find("\r\nSession: ")
    if at < 0:
        return None
    digits = reply[at + 11:].split(";")[0].split("\r")[0]
    return int(digits) if digits.isdigit() else None


def rtsp_play_teardown(cseq):
    """A PLAY and the TEARDOWN of the session it was given."""
    rtsp("TEARDOWN", cseq + 1, session_of(rtsp("PLAY", cseq)))


class RtspStorm(Client):
    """PLAY, a short while, TEARDOWN, again and again; every PLAY is
    balanced by its TEARDOWN, so the play count ends where it began."""

    cseq = 0

    def once(self):
        self.cseq += 2
        session = None
        for method in ("PLAY", "TEARDOWN"):
            reply = rtsp(method, self.cseq, session)
            session = session_of(reply)
            if not reply.startswith("RTSP/1.0 200 OK\r\nCSeq: %d\r\n" % self.cseq):
                self.tally.fault("%s: %s answered %r" % (self.name, method, reply[:80]))
            self.tally.add("rtsp_" + method.lower())
            if method == "PLAY":
                # Even while stopping: the TEARDOWN always follows its PLAY.
                time.sleep(self.random.uniform(0.0, 0.4))
        self.pause(0.0, 0.2)


# -- channel switches -------------------------------------------------------------

class Switcher(Client):
    """A channel switch every two seconds, taking turns between the web route
    and an XNS OPEN of the channel's file. Each switch goes to a channel other
    than the last one, so each one is a channel change of the host."""

    CHANNELS = (2, 3, 4, 1)

    def __init__(self, *args):
        super().__init__(*args)
        self.turn = 0
        self.xns = None

    def once(self):
        started = time.monotonic()
        channel = self.CHANNELS[self.turn % len(self.CHANNELS)]
        if self.turn % 2 == 0:
            with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10) as s:
                s.sendall(b"GET /set_ch.htm?chid=%d HTTP/1.0\r\n\r\n" % channel)
                reply = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            if not reply.startswith(b"HTTP/1.0 200 OK"):
                self.tally.fault("switcher: set_ch.htm answered %r" % reply[:80])
            self.tally.add("switch_web")
        else:
            if self.xns is None:
                self.xns = XnsClient(XNS_PORT, timeout=10)
                self.xns.greet()
            reply = self.xns.command("OPEN,Channel %d.(%d).mpg" % (channel, channel))
            if reply == "2147483647 OK":
                if self.xns.command("CLSE") != "0 OK":
                    self.tally.fault("switcher: CLSE refused")
            elif reply != "-1 ERROR PERMISSION DENIED":  # a refused open still switches
                self.tally.fault("switcher: OPEN answered %r" % reply)
            self.tally.add("switch_xns")
        self.turn += 1
        self.stop_event.wait(max(0.0, 2.0 - (time.monotonic() - started)))

    def run(self):
        try:
            super().run()
        finally:
            if self.xns is not None:
                self.xns.close()


# -- the broadcast, as a receiver sees it ------------------------------------------

class GroupReceiver(Client):
    """Joins the broadcast group and checks each datagram: whole 188-byte
    transport packets, at most 1400 bytes, and after a stop the end code."""

    def __init__(self, *args):
        super().__init__(*args)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((GROUP, GROUP_PORT))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
        self.sock.settimeout(0.2)

    def once(self):
        try:
            data = self.sock.recv(70000)
        except socket.timeout:
            return
        self.tally.add("datagrams")
        body = data
        if len(data) % 188 == 4 and data.endswith(END_CODE):
            self.tally.add("end_codes")
            body = data[:-4]
        if len(data) > 1400 or len(body) % 188 or any(
                body[i] != 0x47 for i in range(0, len(body), 188)):
            self.tally.fault("receiver: a datagram of %d bytes is not whole TS packets"
                             % len(data))

    def run(self):
        try:
            super().run()
        finally:
            self.sock.close()


# -- the settings window's broadcast button -----------------------------------------

class BroadcastButton(Client):
    """Clicks START/STOP BROADCAST of the open settings window (on Xvfb, the
    FLTK back end) every second or three, as a user would. The button acts on
    the real state, which the RTSP storm changes as well."""

    RECT = (93, 189, 89, 14)  # control 3, dialog units

    def __init__(self, name, tally, stop, seed, window):
        super().__init__(name, tally, stop, seed)
        self.window = window

    def once(self):
        self.pause(1.0, 3.0)
        if self.stop_event.is_set():
            return
        self.window.click(*self.RECT)
        self.tally.add("button_clicks")


# -- hostile clients -------------------------------------------------------------

def from_address(source, port, timeout=5):
    """A connection from one of the loopback network's other addresses."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_to_end(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


class RtspIntruder(Client):
    """From another address: TEARDOWNs without a session or naming guessed
    ids, keep-alives of ids it was never given. Each must be refused with
    454 and change nothing, so the storm's sessions and the broadcast go on."""

    def once(self):
        kind = self.random.randrange(3)
        session = "" if kind == 0 else "Session: %d\r\n" % self.random.choice(
            (1, 2, 42, self.random.getrandbits(32)))
        method = "TEARDOWN" if kind < 2 else "GET_PARAMETER"
        with from_address("127.0.0.2", HTTP_PORT) as s:
            s.sendall(("%s %s RTSP/1.0\r\nCSeq: 9\r\n%s\r\n" % (method, RTSP_URL, session)).encode())
            s.shutdown(socket.SHUT_WR)
            reply = read_to_end(s).decode("latin-1")
        if not reply.startswith("RTSP/1.0 454 Session Not Found\r\n"):
            self.tally.fault("%s: %s %r answered %r" % (self.name, method, session, reply[:60]))
        self.tally.add("attack_rtsp")
        self.pause(0.1, 0.5)


class Pipeliner(Client):
    """An RTSP request cut inside its method word, then twenty pipelined
    OPTIONS in one go: each answered in its turn on the one connection."""

    def once(self):
        with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=5) as s:
            s.sendall(b"OPTI")
            self.pause(0.05, 0.2)
            s.sendall(b"".join(b"OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n\r\n"
                               % (RTSP_URL.encode(), n) for n in range(21))[4:])
            s.shutdown(socket.SHUT_WR)
            replies = read_to_end(s).decode("latin-1")
        cseqs = [int(c) for c in re.findall(r"\r\nCSeq: (\d+)\r\n", replies)]
        if cseqs != list(range(21)):
            self.tally.fault("%s: pipelined OPTIONS answered %r" % (self.name, cseqs))
        self.tally.add("attack_pipelined")
        self.pause(0.2, 1.0)


class IdleHolder(Client):
    """Connections that never send a byte, on both servers, some tens held
    at a time below the caps; the servers cut them at their time-out."""

    def __init__(self, *args):
        super().__init__(*args)
        self.held = []

    def once(self):
        port, most = self.random.choice(((HTTP_PORT, 40), (XNS_PORT, 6)))
        mine = [h for h in self.held if h[0] == port]
        if len(mine) >= most:
            self.held.remove(mine[0])
            mine[0][1].close()
        self.held.append((port, socket.create_connection(("127.0.0.1", port), timeout=5)))
        self.tally.add("attack_idle")
        self.pause(0.1, 0.3)

    def run(self):
        try:
            super().run()
        finally:
            for _, s in self.held:
                s.close()


class XnsSquatter(Client):
    """Opens the file and falls silent for longer than 10 s, then reads once:
    its file may have gone to a reader that needed it ("-1 FILE NOT OPEN")."""

    def once(self):
        with XnsClient(XNS_PORT, timeout=10) as c:
            if c.command("OPEN,Live.(0).mpg") != "2147483647 OK":
                self.tally.add("attack_squat_refused")
                self.pause(1.0, 2.0)
                return
            self.pause(11.0, 14.0)
            if self.stop_event.is_set():
                return
            c.send("READ,0,65536")
            line = c.reply_line()
            if line == "-1 FILE NOT OPEN":
                self.tally.add("attack_squat_lost")
            elif line.endswith(" OK"):
                c.recv_exact(int(line.split()[0]) if line.split()[0].isdigit() else 0)
                self.tally.add("attack_squat_kept")
            else:
                self.tally.fault("%s: READ answered %r" % (self.name, line))


class BadChannel(Client):
    """Channel ids past 32 bits and ids the catalogue does not know: a 404 for
    a stream, the status page for set_ch.htm, and no switch either way."""

    def once(self):
        if self.random.random() < 0.5:
            path, want = b"/dvbcore.mpg?chid=4294967298", b"HTTP/1.0 404 Not Found\r\n"
        else:
            path, want = b"/set_ch.htm?chid=9999", b"HTTP/1.0 200 OK\r\n"
        with from_address("127.0.0.3", HTTP_PORT) as s:
            s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path)
            reply = read_to_end(s)
        if not reply.startswith(want):
            self.tally.fault("%s: %s answered %r" % (self.name, path, reply[:60]))
        self.tally.add("attack_bad_channel")
        self.pause(0.2, 1.0)
