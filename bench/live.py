#!/usr/bin/env python3
"""What a live source costs the host, against ffmpeg doing the same work in
the same run.

1. CPU: one 8 Mbit/s MPEG-TS arrives over UDP on loopback (ffmpeg -re sends
   the same datagrams to two ports with its tee muxer). dvbcore, without any
   plug-in, tunes one port and turns the TS into program-stream packs through
   its jitter buffer; the peer, `ffmpeg -i udp://... -c copy -f dvd`, turns
   the other into the same packs. Both processes' CPU time over the same
   window comes from /proc. Ratio host / ffmpeg: at most 1.0.
2. Tune to first pack: the host sits on a channel whose source is silent,
   then `tune` to the live one; the time until its status counts the first
   pack handed on. Budget: --live-delay + 0.8 s. For comparison, the time
   ffmpeg takes from start to its first output byte with analyzeduration
   500 ms.
3. Memory: the host's resident size at the start and end of the window.

Usage: bench/live.py [BUILD_DIR] [SECONDS]   (default build/, 30 s; builds nothing)
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
WINDOW = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
DIST = os.path.join(BUILD, "dist")
DELAY_MS = 1000
FF = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """CPU time of all the process's threads, in nanoseconds from schedstat
    (the clock ticks of /proc/PID/stat are too coarse for a process this idle)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total / 1e9


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def make_sample(folder):
    """30 s of 8 Mbit/s MPEG-2 video and MPEG audio in a TS, kept between runs."""
    path = os.path.join(folder, "live_8mbit_30s.ts")
    if not os.path.exists(path):
        subprocess.run(FF + ["-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25", "-f", "lavfi",
                             "-i", "sine=frequency=1000:sample_rate=48000", "-t", "30",
                             "-c:v", "mpeg2video", "-b:v", "7600k", "-minrate", "7600k",
                             "-maxrate", "7600k", "-bufsize", "1835k", "-g", "12", "-bf", "2",
                             "-c:a", "mp2", "-b:a", "192k", "-muxrate", "8000k", "-f", "mpegts",
                             path + ".part.ts"], check=True)
        os.replace(path + ".part.ts", path)
    return path


def host_folder(channels):
    """dvbcore and its core library alone: no plug-in, only the host's work."""
    folder = tempfile.mkdtemp(prefix="live-bench-")
    for name in ("dvbcore", "libdvbcore.so"):
        shutil.copy2(os.path.join(DIST, name), folder)
    os.mkdir(os.path.join(folder, "Plugins"))
    lines = ["[Channels]", "Count=%d" % len(channels)]
    for n, (cid, source) in enumerate(channels, 1):
        lines += ["[Channel%d]" % n, "Id=%d" % cid, "Name=Live %d" % cid, "Source=%s" % source]
    with open(os.path.join(folder, "channels.ini"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return folder


def start_host(folder, channel):
    return subprocess.Popen([os.path.join(folder, "dvbcore"), "--headless", "--channel",
                             str(channel), "--live-delay", str(DELAY_MS)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=open(os.path.join(folder, "host.log"), "a"), text=True,
                            bufsize=1, cwd=folder)


def status(host):
    try:
        host.stdin.write("status\n")
        host.stdin.flush()
    except BrokenPipeError:
        raise SystemExit("dvbcore ended (exit %s)" % host.wait())
    while True:
        line = host.stdout.readline()
        if not line:
            raise SystemExit("dvbcore ended (exit %s)" % host.wait())
        if line.startswith("status:"):
            return dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def cpu_bench(sample):
    host_port, peer_port = free_port(), free_port()
    folder = host_folder([(1, "udp://127.0.0.1:%d" % host_port)])
    out = "|".join("[f=mpegts]udp://127.0.0.1:%d?pkt_size=1316" % p for p in (host_port, peer_port))
    sender = subprocess.Popen(FF + ["-re", "-stream_loop", "-1", "-i", sample, "-map", "0",
                                    "-c", "copy", "-f", "tee", out])
    host = start_host(folder, 1)
    peer = subprocess.Popen(FF + ["-i", "udp://127.0.0.1:%d?overrun_nonfatal=1" % peer_port,
                                  "-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "dvd", "-y",
                                  "/dev/null"])
    try:
        deadline = time.monotonic() + 20
        while int(status(host).get("packs", 0)) == 0:
            if time.monotonic() > deadline:
                raise SystemExit("the host delivered no pack")
            time.sleep(0.2)
        time.sleep(3)  # both past their start
        h0, p0, m0, t0 = cpu_seconds(host.pid), cpu_seconds(peer.pid), rss_kb(host.pid), time.monotonic()
        packs0 = int(status(host)["packs"])
        time.sleep(WINDOW)
        h1, p1, m1, t1 = cpu_seconds(host.pid), cpu_seconds(peer.pid), rss_kb(host.pid), time.monotonic()
        packs1 = int(status(host)["packs"])
        if peer.poll() is not None:
            raise SystemExit("the ffmpeg peer ended early")
    finally:
        for p in (host, peer, sender):
            stop(p)
        shutil.rmtree(folder, ignore_errors=True)
    host_cpu, peer_cpu = (h1 - h0) / (t1 - t0), (p1 - p0) / (t1 - t0)
    rate = (packs1 - packs0) * 2048 * 8 / (t1 - t0) / 1e6
    print("cpu: host %.2f %% of a core (%.1f Mbit/s of packs), ffmpeg -f dvd %.2f %%, "
          "ratio host/ffmpeg %.2f (budget 1.00)" % (host_cpu * 100, rate, peer_cpu * 100,
                                                   host_cpu / peer_cpu))
    print("memory: host %d kB at the start of %.0f s, %d kB at its end (%+d kB)"
          % (m0, t1 - t0, m1, m1 - m0))
    return host_cpu / peer_cpu <= 1.0


def tune_bench(sample, runs=5):
    live_port, silent_port = free_port(), free_port()
    folder = host_folder([(1, "udp://127.0.0.1:%d" % silent_port),
                          (2, "udp://127.0.0.1:%d" % live_port)])
    sender = subprocess.Popen(FF + ["-re", "-stream_loop", "-1", "-i", sample, "-map", "0",
                                    "-c", "copy", "-f", "mpegts",
                                    "udp://127.0.0.1:%d?pkt_size=1316" % live_port])
    times = []
    try:
        for _ in range(runs):
            host = start_host(folder, 1)
            try:
                while "tuned" not in host.stdout.readline():
                    pass
                start = time.monotonic()
                host.stdin.write("tune 2\n")
                host.stdin.flush()
                while int(status(host).get("packs", 0)) == 0:
                    if time.monotonic() - start > 15:
                        raise SystemExit("no pack 15 s after the tune")
                    time.sleep(0.01)
                times.append(time.monotonic() - start)
            finally:
                stop(host)
        peer = []
        for _ in range(runs):
            start = time.monotonic()
            p = subprocess.Popen(FF + ["-analyzeduration", "500000", "-i",
                                       "udp://127.0.0.1:%d?overrun_nonfatal=1" % live_port, "-map", "0:v", "-map",
                                       "0:a", "-c", "copy", "-f", "dvd", "-"],
                                 stdout=subprocess.PIPE)
            p.stdout.read(1)
            peer.append(time.monotonic() - start)
            stop(p)
    finally:
        stop(sender)
        shutil.rmtree(folder, ignore_errors=True)
    budget = DELAY_MS / 1000 + 0.8
    best, worst = min(times), max(times)
    print("tune to first pack: %.2f s median, %.2f..%.2f s over %d tunes (budget %.2f s = "
          "live-delay %.2f s + 0.8 s); ffmpeg's first output after %.2f s median"
          % (sorted(times)[len(times) // 2], best, worst, runs, budget, DELAY_MS / 1000,
             sorted(peer)[len(peer) // 2]))
    return worst <= budget


def main():
    if not os.path.exists(os.path.join(DIST, "dvbcore")):
        raise SystemExit("no %s/dvbcore: build first" % DIST)
    cache = os.path.join(BUILD, "bench-media")
    os.makedirs(cache, exist_ok=True)
    sample = make_sample(cache)
    ok = cpu_bench(sample)
    ok = tune_bench(sample) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
