#!/usr/bin/env python3
"""How fast the host hands out the packs of a sample with --pace fast.

For each sample (the 20-second Test Card and the 20 Mbit/s bench sample) it
runs, in the same run and best of five each:
  - dvbcore --headless --once --pace fast with the sample as its only
    channel and the probe plug-in as data filter (it checks every pack), and
    reads the delivery time the host reports at the end of the source;
  - the peer: ffmpeg -i SAMPLE -map 0 -c copy -f null - (demux and remux of the
    same packs, no decoding).
It prints both times and their ratio (peer time / host time; above 1 means
the host is faster), and the host's speed as a multiple of real time.

Usage: bench/pace.py [BUILD_DIR]   (default build/; builds nothing)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
DIST = os.path.join(BUILD, "dist")
PROBE = os.path.join(BUILD, "host-test", "probe.so")
RUNS = 5


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    return float(out.strip())


def host_run(folder):
    start = time.perf_counter()
    r = subprocess.run([os.path.join(folder, "dvbcore"), "--headless", "--once", "--pace", "fast"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    wall = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit("dvbcore failed (exit %d):\n%s" % (r.returncode, r.stderr))
    m = re.search(r"end of source after (\d+) packs in (\d+) us", r.stderr)
    if not m or "bad=0" not in r.stderr:
        raise SystemExit("dvbcore did not report a clean end of source:\n%s" % r.stderr)
    return int(m.group(1)), int(m.group(2)) / 1e6, wall


def peer_run(sample):
    start = time.perf_counter()
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", sample, "-map", "0", "-c", "copy",
                    "-f", "null", "-"], check=True)
    return time.perf_counter() - start


def bench(sample):
    folder = tempfile.mkdtemp(prefix="pace-")
    try:
        for name in ("dvbcore", "libdvbcore.so"):
            shutil.copy2(os.path.join(DIST, name), folder)
        os.makedirs(os.path.join(folder, "Plugins"))
        shutil.copy2(PROBE, os.path.join(folder, "Plugins"))
        with open(os.path.join(folder, "channels.ini"), "w") as f:
            f.write("[Channels]\nCount=1\n[Channel1]\nId=1\nName=Bench\nSource=%s\n"
                    "Video=1\nAudio=1\nAudioCodings=0\n" % sample)
        host = [host_run(folder) for _ in range(RUNS)]
        peer = [peer_run(sample) for _ in range(RUNS)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    packs = host[0][0]
    delivery = min(h[1] for h in host)
    wall = min(h[2] for h in host)
    best_peer = min(peer)
    seconds = duration(sample)
    print("%s: %.1f s, %d packs, %.1f MB" % (os.path.basename(sample), seconds, packs,
                                             os.path.getsize(sample) / 1e6))
    print("  dvbcore --pace fast: delivery %.1f ms (%.0fx real time), whole run %.1f ms"
          % (delivery * 1e3, seconds / delivery, wall * 1e3))
    print("  ffmpeg -c copy -f null: %.1f ms" % (best_peer * 1e3))
    print("  ratio ffmpeg / dvbcore delivery: %.1f" % (best_peer / delivery))


def main():
    for needed in (os.path.join(DIST, "dvbcore"), PROBE):
        if not os.path.exists(needed):
            raise SystemExit("missing %s: build first (cmake --build build)" % needed)
    bench_media = os.path.join(BUILD, "bench-media")
    subprocess.run([os.path.join(ROOT, "scripts", "make-media"), "--bench", bench_media],
                   check=True)
    bench(os.path.join(DIST, "media", "test_card.mpg"))
    bench(os.path.join(bench_media, "bench_20mbit_20s.mpg"))


if __name__ == "__main__":
    main()
