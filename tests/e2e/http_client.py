"""Small clients for the HTTP/RTSP e2e tests: raw requests over a socket, and
curl for ordinary GETs."""

import os
import socket
import subprocess
import time

HTTP_PORT = 8000
BASE = "http://127.0.0.1:%d" % HTTP_PORT


def raw(text, port=HTTP_PORT, timeout=10):
    """Sends one request as it stands and ends the sending side (an RTSP
    connection stays open for more requests until then); returns every byte
    until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(text.encode("latin-1"))
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks).decode("latin-1")


def curl(path, timeout=20, extra=()):
    """GET with curl; returns (headers text, body text)."""
    r = subprocess.run(["curl", "-sS", "--http1.0", "-D", "-", "--max-time", str(timeout)]
                       + list(extra) + [BASE + path],
                       capture_output=True, timeout=timeout + 10)
    if r.returncode != 0:
        raise AssertionError("curl %s failed (%d): %s" % (path, r.returncode, r.stderr.decode()))
    text = r.stdout.decode("latin-1")
    head, _, body = text.partition("\r\n\r\n")
    return head, body


def wait_for_server(port=HTTP_PORT, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("nothing listens on port %d after %.0f s" % (port, timeout))
            time.sleep(0.05)


class StreamReader:
    """A GET of a stream URL that keeps reading in the background."""

    def __init__(self, path="/dvbcore.mpg", port=HTTP_PORT, session=None, read=True,
                 rcvbuf=None):
        import threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        request = "GET %s HTTP/1.0\r\n" % path
        if session is not None:
            request += "Session: %d\r\n" % session
        self.sock.sendall((request + "\r\n").encode())
        self.data = bytearray()
        self.closed_at = None
        self.lock = threading.Lock()
        self.thread = None
        if read:
            self.thread = threading.Thread(target=self._run, daemon=True)
            self.thread.start()

    def _run(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.lock:
                    self.closed_at = time.monotonic()
                return
            with self.lock:
                self.data.extend(chunk)

    def header(self):
        with self.lock:
            at = self.data.find(b"\r\n\r\n")
            return None if at < 0 else bytes(self.data[:at + 4]).decode("latin-1")

    def body_size(self):
        with self.lock:
            at = self.data.find(b"\r\n\r\n")
            return 0 if at < 0 else len(self.data) - at - 4

    def body(self):
        with self.lock:
            at = self.data.find(b"\r\n\r\n")
            return b"" if at < 0 else bytes(self.data[at + 4:])

    def closed(self):
        with self.lock:
            return self.closed_at is not None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self.thread:
            self.thread.join(5)


def artefact_dir():
    build = os.environ.get("NIMBUS_BUILD") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
    path = os.path.join(build, "e2e-artefacts")
    os.makedirs(path, exist_ok=True)
    return path
