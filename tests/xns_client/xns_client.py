"""A small, exact XNS client for the tests (Python 3 standard library only).

One command per send; the client waits for each reply before the next
command, because the server takes one receive as one command. Every reply
line is checked to be exactly 32 bytes: the text, then blanks.

    with XnsClient(1400) as c:
        c.greet()                       # "HELLO XSTREAM 6.0" CR LF -> "HELLO XBOX!"
        groups = c.listing()            # "*CAT" -> the share's items
        c.command("OPEN,Test Card.(1).mpg")   # -> "2147483647 OK"
        line, data = c.read(65536)      # "READ,0,65536" -> ("2048 OK", pack)
        c.command("CLSE")               # -> "0 OK"
"""

import re
import socket
import time

LINE = 32
GREETING = b"HELLO XBOX!"
_ITEM = re.compile(rb"<ITEM><ATTRIB>(\d+)</ATTRIB><PATH>([^<]*)</PATH></ITEM>\n")


class XnsError(AssertionError):
    pass


def connect(port, host="127.0.0.1", timeout=10):
    """Connects, retrying until the server listens or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=2)
        except OSError as error:
            if time.monotonic() >= deadline:
                raise XnsError("cannot connect to XNS on %s:%d: %s" % (host, port, error))
            time.sleep(0.05)


def parse_listing(block):
    """'<SHARES>\\n' items '</SHARES>' -> [(attrib, path)]; the block must be whole."""
    if not block.startswith(b"<SHARES>\n") or not block.endswith(b"</SHARES>"):
        raise XnsError("listing is not framed by <SHARES>: %r" % block[:80])
    body = block[len(b"<SHARES>\n"):-len(b"</SHARES>")]
    items, at = [], 0
    while at < len(body):
        m = _ITEM.match(body, at)
        if not m:
            raise XnsError("bad listing item at %d: %r" % (at, body[at:at + 80]))
        items.append((int(m.group(1)), m.group(2).decode("utf-8")))
        at = m.end()
    return items


class XnsClient:
    def __init__(self, port=1400, host="127.0.0.1", timeout=10):
        self.sock = connect(port, host, timeout)
        self.sock.settimeout(timeout)
        self.timeout = timeout

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- bytes ----------------------------------------------------------------
    def send(self, text, end=b"\r\n"):
        data = text.encode("utf-8") if isinstance(text, str) else text
        self.sock.sendall(data + end)

    def recv_exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise XnsError("connection closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return bytes(data)

    def reply_line(self):
        """One padded reply line -> its text, after checking the padding."""
        raw = self.recv_exact(LINE)
        text = raw.rstrip(b" ")
        if b"\0" in raw or b"\r" in raw or b"\n" in raw:
            raise XnsError("reply line holds NUL, CR or LF: %r" % raw)
        return text.decode("ascii")

    def expect_no_bytes(self, wait=0.3):
        """Nothing arrives within `wait` seconds (the connection stays open)."""
        self.sock.settimeout(wait)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return
        finally:
            self.sock.settimeout(self.timeout)
        raise XnsError("unexpected bytes (or close) after the reply: %r" % data)

    def expect_closed(self, timeout=5):
        """The server closes the connection without sending anything more."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            return
        except socket.timeout:
            raise XnsError("connection still open after %.1f s" % timeout)
        if data:
            raise XnsError("bytes instead of a close: %r" % data[:64])

    # -- commands -------------------------------------------------------------
    def greet(self, end=b"\r\n"):
        self.send("HELLO XSTREAM 6.0", end)
        reply = self.recv_exact(len(GREETING))
        if reply != GREETING:
            raise XnsError("greeting answered with %r" % reply)
        return reply

    def command(self, text):
        """A command answered by one reply line; returns the line's text."""
        self.send(text)
        return self.reply_line()

    def listing(self, folder=None):
        """'*CAT' (with the folder as field 2) -> [(attrib, path)]."""
        self.send("*CAT" if folder is None else "*CAT,%s" % folder)
        line = self.reply_line()
        m = re.fullmatch(r"(\d+) OK", line)
        if not m:
            raise XnsError("listing answered with %r" % line)
        return parse_listing(self.recv_exact(int(m.group(1))))

    def read(self, length, position=0):
        """'READ,position,length' -> (line text, data); no data for '0 OK'."""
        self.send("READ,%d,%d" % (position, length))
        line = self.reply_line()
        m = re.fullmatch(r"(\d+) OK", line)
        if not m:
            return line, b""
        return line, self.recv_exact(int(m.group(1)))
