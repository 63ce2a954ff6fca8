#!/usr/bin/env python3
"""XNS reading benchmark, against the host's own pack count in the same run.

1. One XNS client reads in a loop for 10 s on a sample channel at the
   real-time pace. It counts the packs it receives against the packs the
   host delivered in the same window (ratio 1.000: none missed).
2. On a 20 Mbit/s channel (the fan-out benchmark's load), the host's
   processor share over 10 s with ten HTTP streams alone, then with five
   XNS readers added, each of which must get every pack in order (their
   SCRs never go back); then VLC serving the same ten HTTP streams (bench/fanout's
   run), and the ratio of the host with both to VLC with the HTTP alone.
3. The floors of the protocol (xns_floor.c): a minimal server that answers
   the same five readers' READs, one recv and one send per READ, from the
   same file at the same pace; once with a thread per connection (the
   host's design), once with one epoll thread for all. A floor's share plus
   the host's for the ten HTTP streams alone is the least that the host with
   both could cost in that design.

Every client runs in a process of its own, so that no client slows another.
Run from the source tree after a build:  bench/xns_readers.py [build]
It enters a private network namespace, like the e2e tests, and prints a
Markdown table of the figures, headed by the commit and the machine's load.
"""

import datetime
import multiprocessing
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "xns_client"))

import harness  # noqa: E402
from xns_client import XnsClient, XnsError  # noqa: E402
from xns_helpers import pack_scr  # noqa: E402

# The VLC run of the fan-out benchmark, for the same ten clients.
from importlib.machinery import SourceFileLoader  # noqa: E402
fanout = SourceFileLoader("fanout", os.path.join(HERE, "fanout")).load_module()

XNS_PORT, HTTP_PORT = 1400, 8000
WINDOW = 10.0
SETTINGS = {"EnableXNS": 1, "XNS_PORT": XNS_PORT, "EnableHTTP": 1, "HTTP_PORT": HTTP_PORT}


def build_dir():
    if len(sys.argv) > 1:
        return os.path.abspath(sys.argv[1])
    return os.path.join(ROOT, "build")


def commit():
    """The commit measured, as git describes it (with -dirty for local changes)."""
    def git(*args):
        done = subprocess.run(["git", "-C", ROOT] + list(args), capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else ""
    described = git("describe", "--always", "--dirty", "--tags")
    full = git("rev-parse", "HEAD")
    return "%s (%s)" % (described, full) if described else "unknown (no git)"


def newest(source):
    """The later change time of a floor's source and of the header it shares."""
    return max(os.path.getmtime(source), os.path.getmtime(os.path.join(HERE, "paced_file.h")))


def make_floor(build):
    out = os.path.join(build, "bench", "xns_floor")
    source = os.path.join(HERE, "xns_floor.c")
    if not os.path.isfile(out) or os.path.getmtime(out) < newest(source):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", out, source,
                        "-pthread"], check=True)
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# -- clients, each in its own process ----------------------------------------

def xns_reader(counter, ready, stop, disorder):
    """Reads pack after pack; counts them, and the packs whose SCR is before
    the one before (out of order). Packs of one SCR are no fault: at the loop
    point the host keeps the last SCR for the first packs of the new pass,
    and some of them are then the same bytes (the bench file's video has
    runs of equal packs), so a pack twice shows only in the count."""
    with XnsClient(XNS_PORT) as client:
        if client.command("OPEN,bench.(0).mpg") != "2147483647 OK":
            return
        ready.set()
        last = None
        try:
            while not stop.is_set():
                _, data = client.read(65536)
                if data:
                    scr = pack_scr(data)
                    if last is not None and scr < last:
                        with disorder.get_lock():
                            disorder.value += 1
                    last = scr
                    with counter.get_lock():
                        counter.value += 1
        except (XnsError, OSError):
            pass


def http_stream(counter, ready, stop, disorder):
    with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=5) as s:
        s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
        try:
            while not stop.is_set():
                chunk = s.recv(65536)
                if not chunk:
                    return
                with counter.get_lock():
                    counter.value += len(chunk)
                ready.set()
        except OSError:
            pass


class Clients:
    def __init__(self, target, count):
        self.stop = multiprocessing.Event()
        self.counters = [multiprocessing.Value("q", 0) for _ in range(count)]
        self.disorder = [multiprocessing.Value("q", 0) for _ in range(count)]
        self.ready = [multiprocessing.Event() for _ in range(count)]
        self.procs = [multiprocessing.Process(target=target, args=(c, r, self.stop, d),
                                              daemon=True)
                      for c, r, d in zip(self.counters, self.ready, self.disorder)]
        for p in self.procs:
            p.start()

    def wait_ready(self, what, timeout=15):
        harness.wait_until(lambda: all(r.is_set() for r in self.ready), timeout, what)

    def values(self):
        return [c.value for c in self.counters]

    def end(self):
        self.stop.set()
        for p in self.procs:
            p.join(5)
            if p.is_alive():
                p.kill()


def window(host, seconds=WINDOW):
    """Packs the host delivered and its processor share over the window."""
    pid = host.process.pid
    p0, c0, t0 = host.status()["packs"], cpu_seconds(pid), time.monotonic()
    harness.wait_until(lambda: time.monotonic() - t0 >= seconds, seconds + 5, "the window")
    p1, c1, t1 = host.status()["packs"], cpu_seconds(pid), time.monotonic()
    return p1 - p0, (c1 - c0) / (t1 - t0)


def run_floor(build, sample, mode):
    """The floor server with five readers: its share over the window, what
    each reader got, and each reader's packs out of order."""
    floor = subprocess.Popen([make_floor(build), str(XNS_PORT), sample, mode])
    try:
        readers = Clients(xns_reader, 5)
        readers.wait_ready("five XNS readers of the floor")
        starts = readers.values()
        c0, t0 = cpu_seconds(floor.pid), time.monotonic()
        harness.wait_until(lambda: floor.poll() is not None or time.monotonic() - t0 >= WINDOW,
                           WINDOW + 5, "the floor's window")
        if floor.poll() is not None:
            raise SystemExit("xns_readers: the floor server exited with %d" % floor.returncode)
        cpu = (cpu_seconds(floor.pid) - c0) / (time.monotonic() - t0)
        got = [v - s for v, s in zip(readers.values(), starts)]
        disorder = [d.value for d in readers.disorder]
        readers.end()
    finally:
        floor.kill()
        floor.wait(10)
    return cpu, got, disorder


def percent(share):
    return "%.1f %%" % (100 * share)


def main():
    harness.enter_netns()
    harness._in_netns_setup()
    build = build_dir()
    os.environ.setdefault("NIMBUS_DIST", os.path.join(build, "dist"))
    rows = []  # case, host delivered, received, host CPU

    with harness.Host(settings=SETTINGS) as host:
        host.wait_for(lambda: host.status()["signal"] == 1, 10, "signal")
        name = host.status()["name"]
        reader = Clients(xns_reader, 1)
        reader.wait_ready("the reader")
        before = reader.values()[0]
        delivered, cpu = window(host)
        received = reader.values()[0] - before
        reader.end()
        rows.append(("1 XNS reader, \"%s\", %.0f s" % (name, WINDOW), "%d packs" % delivered,
                     "%d (ratio %.3f)" % (received, received / max(delivered, 1)), percent(cpu)))

    media = os.path.join(build, "bench")
    subprocess.run([os.path.join(ROOT, "scripts", "make-media"), "--bench", media], check=True)
    sample = os.path.join(media, "bench_20mbit_20s.mpg")
    channels = ("[Channels]\nCount=1\n[Channel1]\nId=1\nName=Fanout\nSource=%s\nVideo=1\n"
                "Audio=1\nAudioCodings=0\nAudioTrack=0\nSignal=90\nScrambled=0\n" % sample)
    with harness.Host(settings=SETTINGS, channels_text=channels) as host:
        host.wait_for(lambda: host.status()["signal"] == 1, 10, "signal")
        _, idle = window(host, 5)
        http = Clients(http_stream, 10)
        http.wait_ready("ten HTTP streams")
        _, cpu_http = window(host)
        readers = Clients(xns_reader, 5)
        readers.wait_ready("five XNS readers")
        starts = readers.values()
        delivered, cpu_both = window(host)
        got = [v - s for v, s in zip(readers.values(), starts)]
        readers.end()
        http.end()
        rows.append(("no clients, 20 Mbit/s, 5 s", "-", "-", percent(idle)))
        rows.append(("10 HTTP streams, 20 Mbit/s, %.0f s" % WINDOW, "-", "-", percent(cpu_http)))
        rows.append(("10 HTTP streams + 5 XNS readers, 20 Mbit/s, %.0f s" % WINDOW,
                     "%d packs" % delivered,
                     "%d-%d each (%.3f-%.3f)" % (min(got), max(got), min(got) / max(delivered, 1),
                                                 max(got) / max(delivered, 1)),
                     "%s (ratio %.2f to HTTP alone); out of order: %s"
                     % (percent(cpu_both), cpu_both / max(cpu_http, 1e-6),
                        [d.value for d in readers.disorder])))
    floors = {}
    for mode, what in (("threads", "a thread per connection"), ("events", "one epoll thread")):
        floor_cpu, floor_got, floor_disorder = run_floor(build, sample, mode)
        floors[mode] = floor_cpu
        rows.append(("floor, %s: 5 XNS readers alone, one recv and one send per READ, %.0f s"
                     % (what, WINDOW), "-", "%d-%d each" % (min(floor_got), max(floor_got)),
                     "%s; with the host's 10 HTTP streams alone %s; out of order: %s"
                     % (percent(floor_cpu), percent(floor_cpu + cpu_http), floor_disorder)))
    import tempfile
    vlc_busy, _, _ = fanout.run_vlc(sample, tempfile.mkdtemp(prefix="xns-readers-"))
    rows.append(("VLC, the same 10 HTTP streams, %.0f s" % fanout.WINDOW_S, "-", "-",
                 "%s; host (10 HTTP + 5 XNS) / VLC (10 HTTP) %.3f, target <= 1.0; "
                 "floor (5 XNS) + host (10 HTTP) / VLC: threads %.3f, events %.3f"
                 % (percent(vlc_busy), cpu_both / max(vlc_busy, 1e-6),
                    (floors["threads"] + cpu_http) / max(vlc_busy, 1e-6),
                    (floors["events"] + cpu_http) / max(vlc_busy, 1e-6))))

    print("# XNS readers: figures")
    print()
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    print("Commit %s, %s UTC, %d cores, load average %.1f at the end."
          % (commit(), now, os.cpu_count() or 0, os.getloadavg()[0]))
    print()
    print("| Case | Host delivered | Received | Host CPU (one core) |")
    print("|---|---|---|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
