#!/usr/bin/env python3
"""Does a settings window that does not answer slow the data thread?

In one run, under a private Xvfb and in a private network namespace:
  - dvbcore with its main window, the broadcast running (AlwaysBroadcast=1)
    and the relayer's settings window open, so that every 2 seconds of
    stream the data thread updates the bandwidth meter;
  - for PHASE seconds the UI thread answers (the peer), then for PHASE
    seconds it is frozen on purpose (ptrace interrupt of the main thread
    only; every other thread runs on), then it is let go again.
It prints the packs per second that the host delivered (from its status
lines) and the datagrams per second that reached the group in both phases,
and their ratios (frozen / answering; 1.0 means no slow-down). Afterwards
the window must answer again (OK closes it).

Usage: bench/ui_meter_frozen_window.py [BUILD_DIR]   (default build/)
"""

import ctypes
import os
import re
import socket
import struct
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
os.environ.setdefault("NIMBUS_DIST", os.path.join(BUILD, "dist"))
os.environ.setdefault("NIMBUS_BUILD", BUILD)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from ui_display import TITLE, Display, SettingsWindow  # noqa: E402

PHASE = 6.0
PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WALL = 0x40000000

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


def ptrace(request, tid):
    if libc.ptrace(request, tid, None, None) != 0:
        raise SystemExit("ptrace %#x on %d: %s" % (request, tid, os.strerror(ctypes.get_errno())))


def freeze_thread(tid):
    ptrace(PTRACE_SEIZE, tid)
    ptrace(PTRACE_INTERRUPT, tid)
    os.waitpid(tid, WALL)  # the main thread alone is stopped now


def thaw_thread(tid):
    ptrace(PTRACE_DETACH, tid)


def receive(stop, stamps):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 5000))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("235.1.1.1"), socket.inet_aton("127.0.0.1")))
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            s.recv(65536)
            stamps.append(time.monotonic())
        except socket.timeout:
            pass
    s.close()


def packs_per_second(lines, since, until):
    # "status: ... packs=N ..." once a second, with the time we saw it.
    picked = [(t, int(m.group(1))) for t, line in lines
              for m in [re.search(r"\bpacks=(\d+)", line)] if m and since <= t <= until]
    if len(picked) < 2:
        raise SystemExit("too few status lines between %.1f and %.1f" % (since, until))
    return (picked[-1][1] - picked[0][1]) / (picked[-1][0] - picked[0][0])


def main():
    harness.enter_netns()
    harness._in_netns_setup()
    display = Display()
    stamped = []  # (time seen, stderr line)
    try:
        with harness.Host(headless=False, env=display.env,
                          settings={"AlwaysBroadcast": 1, "UDPAddress": "235.1.1.1"}) as host:
            host.settings()
            wid = host.wait_for(lambda: display.find_window(TITLE), 10, "the settings window")
            window = SettingsWindow(display, wid)
            stop, stamps = threading.Event(), []
            receiver = threading.Thread(target=receive, args=(stop, stamps))
            receiver.start()

            def stamp_lines():
                seen = 0
                while not stop.is_set():
                    lines = host.stderr_lines
                    while seen < len(lines):
                        stamped.append((time.monotonic(), lines[seen]))
                        seen += 1
                    time.sleep(0.05)

            stamper = threading.Thread(target=stamp_lines)
            stamper.start()
            try:
                time.sleep(2.0)  # the stream settles
                t0 = time.monotonic()
                time.sleep(PHASE)
                t1 = time.monotonic()
                freeze_thread(host.process.pid)
                try:
                    # The UI thread also serves standard input: no answer while frozen.
                    asked = len(host.stdout_lines)
                    host.process.stdin.write("status\n")
                    host.process.stdin.flush()
                    time.sleep(PHASE)  # no host.* waits here: they poll the process
                    t2 = time.monotonic()
                    answered_frozen = any(line.startswith("status:")
                                          for line in host.stdout_lines[asked:])
                finally:
                    thaw_thread(host.process.pid)
                if answered_frozen:
                    raise SystemExit("the UI thread answered while it should be frozen")
                host.wait_line(r"^status:", stream="stdout", timeout=10, start=asked)
            finally:
                stop.set()
                receiver.join()
                stamper.join()

            answering = packs_per_second(stamped, t0, t1)
            frozen = packs_per_second(stamped, t1 + 1.0, t2)
            grams_answering = sum(1 for t in stamps if t0 <= t < t1) / (t1 - t0)
            grams_frozen = sum(1 for t in stamps if t1 + 1.0 <= t < t2) / (t2 - t1 - 1.0)
            window.click(190, 189, 50, 14)  # OK: the window answers again
            host.wait_for(lambda: display.find_window(TITLE) is None, 10,
                          "the window to answer after the freeze")
            host.stop()
    finally:
        display.close()
    print("packs/s   answering UI %8.1f   frozen UI %8.1f   ratio %.3f"
          % (answering, frozen, frozen / answering))
    print("datagrams/s answering UI %6.1f   frozen UI %8.1f   ratio %.3f"
          % (grams_answering, grams_frozen,
             grams_frozen / grams_answering if grams_answering else float("nan")))


if __name__ == "__main__":
    main()
