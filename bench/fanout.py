#!/usr/bin/env python3
"""Fan-out benchmark: ten HTTP clients on a 20 Mbit/s channel in real time.

Prints the host process's CPU share while it serves the ten clients, the
latency from the hand-over of a pack to the host's data filter (time stamps
logged inside the host by fanout_shim.c) to its arrival at each client's
socket (p50, p99), and the CPU of VLC serving the same file to ten clients
in the same run, with the ratio of the two. Also measures, on the same
clients, two floors (fanout_floor.c): a server that sends each pack to each
client in one send from one thread and does nothing else, and one that does
the same from a thread per client woken for each pack; so the figures show
how much of the host's cost is the sends themselves and the wake-ups.

Run from the source tree after a build:  bench/fanout.py [build]
It enters a private network namespace, like the e2e tests.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

CLIENTS = 10
WARM_UP_S = 4
WINDOW_S = 15
HOST_PORT = 8000
VLC_PORT = 8010
FLOOR_PORT = 8020


def build_dir():
    if len(sys.argv) > 1 and not sys.argv[1].startswith("--"):
        return os.path.abspath(sys.argv[1])
    return os.path.join(ROOT, "build")


def make_sample(path):
    """20 s of 720x576 MPEG-2 video at 19.5 Mbit/s and MPEG audio, ~20 Mbit/s in all."""
    if os.path.isfile(path):
        return
    tmp = path + ".part.mpg"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-t", "20", "-c:v", "mpeg2video", "-b:v", "19500k", "-minrate", "19500k",
                    "-maxrate", "19500k", "-bufsize", "1835k", "-muxrate", "21000k",
                    "-c:a", "mp2", "-b:a", "256k", "-f", "vob", tmp], check=True)
    os.rename(tmp, path)


def make_shim(build):
    out = os.path.join(build, "bench", "fanout_shim.so")
    source = os.path.join(HERE, "fanout_shim.c")
    if not os.path.isfile(out) or os.path.getmtime(out) < os.path.getmtime(source):
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", out, source, "-ldl"], check=True)
    return out


def make_floor(build):
    out = os.path.join(build, "bench", "fanout_floor")
    source = os.path.join(HERE, "fanout_floor.c")
    if not os.path.isfile(out) or os.path.getmtime(out) < os.path.getmtime(source):
        subprocess.run(["cc", "-O2", "-o", out, source, "-pthread"], check=True)
    return out


def cpu_seconds(pid):
    """User plus system time of a process (all its threads) in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_seconds(pid):
    """CPU seconds by thread id."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(tid)] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return out


def cpu_share(pid, seconds, threads=None):
    """The process's CPU share over the window; with `threads`, a list that
    receives the share of each thread, largest first."""
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    start_threads = thread_seconds(pid)
    deadline = start + seconds
    while time.monotonic() < deadline:
        time.sleep(0.1)
    wall = time.monotonic() - start
    if threads is not None:
        end_threads = thread_seconds(pid)
        threads.extend(sorted(((end_threads[t] - start_threads.get(t, 0)) / wall
                               for t in end_threads), reverse=True))
    return (cpu_seconds(pid) - start_cpu) / wall


# -- clients ---------------------------------------------------------------

def client_main(port, out_path, seconds):
    """One client: reads the stream and logs "scr microseconds" for every
    pack header at the time its SCR bytes arrived."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /dvbcore.mpg HTTP/1.0\r\n\r\n")
    data = bytearray()
    header_done = False
    scan_from = 0
    stamps = []
    total = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        chunk = s.recv(262144)
        if not chunk:
            break
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
        total += len(chunk)
        data += chunk
        if not header_done:
            at = data.find(b"\r\n\r\n")
            if at < 0:
                continue
            del data[:at + 4]
            header_done = True
        while True:
            at = data.find(b"\x00\x00\x01\xba", scan_from)
            if at < 0 or at + 10 > len(data):
                break
            p = data[at:at + 10]
            if (p[4] & 0xC0) == 0x40:
                scr = (((p[4] & 0x38) << 27) | ((p[4] & 0x03) << 28) | (p[5] << 20) |
                       ((p[6] & 0xF8) << 12) | ((p[6] & 0x03) << 13) | (p[7] << 5) | (p[8] >> 3))
                stamps.append((scr, now))
            scan_from = at + 4
        # Keep only what a header split across chunks needs.
        if len(data) > 16:
            cut = len(data) - 16
            del data[:cut]
            scan_from = max(0, scan_from - cut)
    s.close()
    with open(out_path, "w") as f:
        f.write("bytes %d\n" % total)
        for scr, us in stamps:
            f.write("%d %d\n" % (scr, us))


def start_clients(port, folder, seconds):
    procs = []
    for i in range(CLIENTS):
        out = os.path.join(folder, "client%d.log" % i)
        procs.append((subprocess.Popen([sys.executable, os.path.abspath(__file__), "--client",
                                        str(port), out, str(seconds)]), out))
    return procs


def wait_clients(procs):
    results = []
    for p, out in procs:
        p.wait(timeout=120)
        with open(out) as f:
            lines = f.read().split("\n")
        total = int(lines[0].split()[1])
        stamps = [tuple(map(int, l.split())) for l in lines[1:] if l]
        results.append((total, stamps))
    return results


def percentile(values, q):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(q * len(values)))]


# -- the two servers -------------------------------------------------------

def run_host(build, sample, folder):
    shim = make_shim(build)
    host_log = os.path.join(folder, "host_stamps.log")
    channels = ("[Channels]\nCount=1\n[Channel1]\nId=1\nName=Fanout\nSource=%s\nVideo=1\n"
                "Audio=1\nAudioCodings=0\nAudioTrack=0\nSignal=90\nScrambled=0\n" % sample)
    with harness.Host(settings={"EnableHTTP": 1}, channels_text=channels,
                      env={"LD_PRELOAD": shim, "FANOUT_LOG": host_log}) as host:
        pid = host.process.pid
        idle = cpu_share(pid, 5)
        procs = start_clients(HOST_PORT, folder, WARM_UP_S + WINDOW_S + 1)
        time.sleep(WARM_UP_S)
        per_thread = []
        busy = cpu_share(pid, WINDOW_S, per_thread)
        kbps = host.status()["kbps"]
        results = wait_clients(procs)
        host.stop()
    handed = {}
    with open(host_log) as f:
        for line in f:
            scr, us = map(int, line.split())
            handed.setdefault(scr, us)
    latencies = []
    for _, stamps in results:
        for scr, us in stamps:
            if scr in handed:
                latencies.append(us - handed[scr])
    return idle, busy, kbps, results, latencies, per_thread


def run_vlc(sample, folder):
    cvlc = shutil.which("cvlc")
    if cvlc is None:
        raise SystemExit("fanout: cvlc is missing (scripts/setup installs vlc-bin and "
                         "vlc-plugin-base)")
    argv = [cvlc, "-I", "dummy", "--no-video-title-show", "--loop", sample,
            "--sout", "#std{access=http,mux=ps,dst=:%d/dvbcore.mpg}" % VLC_PORT]
    if os.geteuid() == 0:
        # VLC refuses to run as root.
        os.chmod(folder, 0o755)
        argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                "env", "HOME=" + folder] + argv
    vlc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    try:
        harness.wait_until(lambda: _listening(VLC_PORT), 20, "VLC listening")
        procs = start_clients(VLC_PORT, folder, WARM_UP_S + WINDOW_S + 1)
        time.sleep(WARM_UP_S)
        busy = cpu_share(vlc.pid, WINDOW_S)
        results = wait_clients(procs)
    finally:
        os.killpg(vlc.pid, signal.SIGTERM)
        vlc.wait(10)
    return busy, results


def run_floor(build, sample, folder, mode):
    floor = subprocess.Popen([make_floor(build), str(FLOOR_PORT), sample, mode],
                             stdout=subprocess.DEVNULL)
    try:
        harness.wait_until(lambda: floor.poll() is not None or _listening(FLOOR_PORT), 20,
                           "the floor server listening")
        if floor.poll() is not None:
            raise SystemExit("fanout: the floor server exited with %d" % floor.returncode)
        procs = start_clients(FLOOR_PORT, folder, WARM_UP_S + WINDOW_S + 1)
        time.sleep(WARM_UP_S)
        busy = cpu_share(floor.pid, WINDOW_S)
        results = wait_clients(procs)
    finally:
        floor.kill()
        floor.wait(10)
    return busy, results


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def main():
    harness.enter_netns()
    harness._in_netns_setup()
    build = build_dir()
    os.environ.setdefault("NIMBUS_DIST", os.path.join(build, "dist"))
    os.makedirs(os.path.join(build, "bench"), exist_ok=True)
    sample = os.path.join(build, "bench", "fanout_20mbit.mpg")
    make_sample(sample)
    folder = tempfile.mkdtemp(prefix="fanout-")
    try:
        idle, busy, kbps, results, latencies, per_thread = run_host(build, sample, folder)
        seconds = WARM_UP_S + WINDOW_S + 1
        print("channel: %s, %d kbit/s as the host delivers it" % (os.path.basename(sample), kbps))
        print("host CPU, no clients:   %5.2f %% of one core" % (idle * 100))
        print("host CPU, %d clients:   %5.2f %% of one core (target <= 5 %%)" % (CLIENTS, busy * 100))
        print("  busiest threads: %s" % ", ".join("%.1f %%" % (t * 100) for t in per_thread[:12]))
        for i, (total, _) in enumerate(results):
            print("  client %d: %.1f Mbit/s" % (i, total * 8 / seconds / 1e6))
        print("latency hand-over -> client socket, %d packs: p50 %d us, p99 %d us, max %d us "
              "(target p99 < 1000 us)" % (len(latencies), percentile(latencies, 0.5),
                                          percentile(latencies, 0.99), max(latencies or [0])))
        for mode, title in (("one", "one thread"), ("threads", "a thread per client")):
            floor_busy, floor_results = run_floor(build, sample, folder, mode)
            print("floor, one send per pack and client, %s: %5.2f %% of one core"
                  % (title, floor_busy * 100))
            print("  floor clients: %s Mbit/s" % ", ".join(
                "%.1f" % (total * 8 / seconds / 1e6) for total, _ in floor_results))
            print("CPU ratio host / floor (%s): %.3f"
                  % (title, busy / floor_busy if floor_busy else float("nan")))
        if "--host-only" in sys.argv:
            return
        vlc_busy, vlc_results = run_vlc(sample, folder)
        print("VLC CPU, %d clients:    %5.2f %% of one core" % (CLIENTS, vlc_busy * 100))
        for i, (total, _) in enumerate(vlc_results):
            print("  VLC client %d: %.1f Mbit/s" % (i, total * 8 / seconds / 1e6))
        print("CPU ratio host / VLC: %.3f" % (busy / vlc_busy if vlc_busy else float("nan")))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        client_main(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
    else:
        main()
