"""X display helpers for the tests of the relayer's windows: a private Xvfb,
xdotool to find and click windows, ImageMagick to take screenshots and read
pixels, and the settings window's controls placed by the template."""

import os
import re
import shutil
import socket
import struct
import subprocess
import time

import harness

TITLE = "Live Nimbusrelayer v0.12."
NOTE_TITLE = "Nimbusrelayer"
TEMPLATE_W, TEMPLATE_H = 301, 207  # the settings template, dialog units


def artifacts():
    build = os.environ.get("NIMBUS_BUILD") or os.path.join(harness.dist(), "..")
    path = os.path.join(os.path.abspath(build), "e2e-artefacts")
    os.makedirs(path, exist_ok=True)
    return path


class Display:
    """A private Xvfb server; fails (never skips) when it cannot start."""

    def __init__(self):
        for tool in ("Xvfb", "xdotool", "import"):
            if shutil.which(tool) is None:
                raise AssertionError("%s is missing (scripts/setup installs it)" % tool)
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.close()
                raise AssertionError("Xvfb did not start: %s" % self.process.stderr.read(2000))
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip().isdigit():
            self.close()
            raise AssertionError("Xvfb gave no display number")
        self.name = ":" + number.strip().decode()
        self.env = dict(os.environ, DISPLAY=self.name)

    def run(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, timeout=20)

    def find_window(self, title):
        """The id of the visible window whose name is exactly title, or None."""
        r = self.run("xdotool", "search", "--onlyvisible", "--name",
                     "^%s$" % re.escape(title))
        ids = r.stdout.split()
        return ids[0].decode() if ids else None

    def find_windows(self, title):
        """The ids of every visible window named exactly title."""
        r = self.run("xdotool", "search", "--onlyvisible", "--name",
                     "^%s$" % re.escape(title))
        return [i.decode() for i in r.stdout.split()]

    def window_name(self, wid):
        return self.run("xdotool", "getwindowname", wid).stdout.decode().strip()

    def geometry(self, wid):
        out = self.run("xdotool", "getwindowgeometry", "--shell", wid).stdout.decode()
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def screenshot(self, name, wid="root"):
        path = os.path.join(artifacts(), name)
        r = self.run("import", "-window", wid, path)
        if r.returncode != 0:
            raise AssertionError("screenshot failed: %s" % r.stderr.decode())
        return path

    def pixels(self, wid):
        """The window's pixels as (width, height, bytes of RGB)."""
        r = self.run("import", "-window", wid, "-depth", "8", "ppm:-")
        data = r.stdout
        fields, pos = [], 0
        while len(fields) < 4:  # P6, width, height, maximum
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos) + 1
                continue
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(data[start:pos])
        if fields[0] != b"P6" or fields[3] != b"255":
            raise AssertionError("unexpected screenshot format %r" % fields)
        return int(fields[1]), int(fields[2]), data[pos + 1:]

    def click(self, wid, x, y):
        self.run("xdotool", "mousemove", "--window", wid, str(x), str(y))
        self.run("xdotool", "click", "1")

    def answer_boxes(self, title="Error"):
        """Clicks OK on every box named title, the topmost taking the input
        first; true once none is left."""
        boxes = self.find_windows(title)
        for box in boxes:
            try:
                w, h = self.geometry(box)
            except KeyError:  # gone meanwhile
                continue
            self.click(box, w // 2, h - 24)  # the OK button, centred at the bottom
        return not self.find_windows(title)

    def type_text(self, text):
        self.run("xdotool", "key", "ctrl+a")  # FLTK's select-all
        self.run("xdotool", "type", "--delay", "20", text)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()


class SettingsWindow:
    """Controls of the settings window, placed through the template's
    proportions (the window keeps them whatever the font's base units)."""

    def __init__(self, display, wid):
        self.display, self.wid = display, wid
        self.w, self.h = display.geometry(wid)

    def rect(self, x, y, cx, cy):
        fx, fy = self.w / TEMPLATE_W, self.h / TEMPLATE_H
        return (int(x * fx), int(y * fy), max(1, int(cx * fx)), max(1, int(cy * fy)))

    def click(self, x, y, cx, cy):
        left, top, width, height = self.rect(x, y, cx, cy)
        self.display.click(self.wid, left + width // 2, top + height // 2)

    def type_into(self, x, y, cx, cy, text):
        self.click(x, y, cx, cy)
        self.display.type_text(text)

    def region(self, x, y, cx, cy):
        w, h, data = self.display.pixels(self.wid)
        left, top, width, height = self.rect(x, y, cx, cy)
        out = []
        for row in range(top + 1, min(top + height - 1, h)):
            for col in range(left + 1, min(left + width - 1, w)):
                i = (row * w + col) * 3
                out.append(tuple(data[i:i + 3]))
        return out

    def meter_text(self):
        return self.region(248, 90, 25, 9)  # control 51

    def meter_fill(self):
        bar = self.region(135, 90, 112, 9)  # control 50: dark blue where filled
        return sum(1 for r, g, b in bar if b > 110 and r < 60 and g < 60)


def open_settings(display, host):
    """Asks the host for the relayer's settings window and finds it on the display."""
    host.settings()
    wid = host.wait_for(lambda: display.find_window(TITLE), 10,
                        "the settings window on the display")
    return SettingsWindow(display, wid)


def receive_datagrams(group, port, stop, counts):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1")))
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            data = s.recv(65536)
            counts.append(len(data))
        except socket.timeout:
            pass
    s.close()
