"""An IPTV head-end made of ffmpeg, inside the test's network namespace: the
sample channels as MPEG-TS over multicast UDP and RTP, over HTTP, as HLS
served over HTTP, over SRT, and one multi-program TS. Each feed is one ffmpeg
process that a test can kill and start again."""

import http.server
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import harness

FFMPEG = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"]


def media(name):
    return os.path.join(harness.dist(), "media", name)


def looped(name):
    """Input arguments that read a sample in real time, for ever."""
    return ["-re", "-stream_loop", "-1", "-i", media(name)]


class Feed:
    """One ffmpeg process (or another head-end's command) writing a live
    feed; start() again after kill()."""

    def __init__(self, args, command=None):
        self.argv = command or FFMPEG + args
        self.process = None
        self.starts = 0

    def start(self):
        if shutil.which(self.argv[0]) is None:
            harness._fail("%s is not installed (scripts/setup installs it)" % self.argv[0])
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True)
        self.starts += 1
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=10)
        self.process.stderr.close()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill()


# Sample in MPEG-TS: copy the program stream's video and audio as they are.
TS_OUT = ["-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f", "mpegts"]


def udp_feed(group, port, sample="test_card.mpg", rtp=False):
    if rtp:
        return Feed(looped(sample) + TS_OUT[:-2] + ["-f", "rtp_mpegts",
                                                    "rtp://%s:%d?pkt_size=1316" % (group, port)])
    return Feed(looped(sample) + TS_OUT + ["udp://%s:%d?pkt_size=1316" % (group, port)])


def http_feed(port, sample="test_card.mpg"):
    """ffmpeg's own HTTP server: one client, then it ends."""
    return Feed(looped(sample) + TS_OUT + ["-listen", "1", "http://127.0.0.1:%d/live.ts" % port])


def srt_feed(port, sample="test_card.mpg"):
    return Feed(looped(sample) + TS_OUT +
                ["srt://127.0.0.1:%d?mode=listener&pkt_size=1316" % port])


def rtsp_feed(port, folder, sample="test_card.mpg"):
    """An RTSP server that answers as a SAT>IP server does, with TS over RTP:
    VLC's RTSP output (ffmpeg has no RTSP server for players). VLC refuses to
    run as root, so it runs as nobody, from a TS copy it may read."""
    ts = os.path.join(folder, "rtsp_source.ts")
    subprocess.run(FFMPEG + ["-y", "-i", media(sample)] + TS_OUT + [ts], check=True)
    home = os.path.join(folder, "vlc-home")
    os.makedirs(home, exist_ok=True)
    for path in (folder, home):
        os.chmod(path, 0o777)
    os.chmod(ts, 0o644)
    command = ["cvlc", "-I", "dummy", "--loop", ts, "--sout",
               "#rtp{mux=ts,sdp=rtsp://127.0.0.1:%d/?src=1&freq=11494}" % port, "--sout-keep"]
    if os.geteuid() == 0:
        command = ["runuser", "-u", "nobody", "--", "env", "HOME=" + home] + command
    return Feed(None, command=command)


def multi_program_feed(group, port):
    """Two services in one TS: 101 (Test Card: MPEG-2 video and MPEG audio)
    and 202 (Cinema AC3: MPEG-2 video and AC-3)."""
    return Feed(looped("test_card.mpg") + looped("cinema_ac3.mpg") +
                ["-map", "0:v", "-map", "0:a", "-map", "1:v", "-map", "1:a", "-c", "copy",
                 "-program", "program_num=101:title=One:st=0:st=1",
                 "-program", "program_num=202:title=Two:st=2:st=3",
                 "-f", "mpegts", "udp://%s:%d?pkt_size=1316" % (group, port)])


def h264_feed(group, port):
    """A service in codecs the relayer does not carry: H.264 and AAC."""
    return Feed(["-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-re", "-f", "lavfi",
                 "-i", "sine=frequency=500:sample_rate=48000", "-c:v", "libx264", "-preset",
                 "ultrafast", "-g", "25", "-c:a", "aac", "-f", "mpegts",
                 "udp://%s:%d?pkt_size=1316" % (group, port)])


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class HlsHeadEnd:
    """ffmpeg writes a live HLS playlist with SEGMENT-second segments into a
    folder; a small HTTP server serves it at http://127.0.0.1:PORT/live.m3u8."""

    def __init__(self, port, segment=6, sample="test_card.mpg"):
        self.port = port
        self.folder = tempfile.mkdtemp(prefix="nimbus-hls-")
        self.feed = Feed(looped(sample) + TS_OUT[:-2] +
                         ["-f", "hls", "-hls_time", str(segment), "-hls_list_size", "6",
                          "-hls_flags", "delete_segments+temp_file",
                          os.path.join(self.folder, "live.m3u8")])
        handler = lambda *a, **k: _QuietHandler(*a, directory=self.folder, **k)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def url(self):
        return "http://127.0.0.1:%d/live.m3u8" % self.port

    def segments(self):
        return len([n for n in os.listdir(self.folder) if n.endswith(".ts")])

    def __enter__(self):
        self.thread.start()
        self.feed.start()
        return self

    def __exit__(self, *exc):
        self.feed.kill()
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)


def channels_ini(entries):
    """channels.ini text from (id, name, source, extra keys dict) tuples."""
    lines = ["[Channels]", "Count=%d" % len(entries)]
    for n, (cid, name, source, extra) in enumerate(entries, 1):
        lines += ["[Channel%d]" % n, "Id=%d" % cid, "Name=%s" % name, "Source=%s" % source]
        lines += ["%s=%s" % kv for kv in extra.items()]
    return "\n".join(lines) + "\n"


def cpu_seconds(pid):
    """User and system CPU time of a process so far, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def decoded_frames(url, seconds=4, extra=()):
    """Plays URL with ffmpeg for SECONDS and returns {stream index: frames
    decoded}, and ffmpeg's warnings."""
    out = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-v", "warning"] + list(extra) +
                         ["-i", url, "-t", str(seconds), "-map", "0", "-f", "framemd5", "-"],
                         capture_output=True, text=True, timeout=seconds + 30)
    frames = {}
    for line in out.stdout.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        index = int(line.split(",")[0])
        frames[index] = frames.get(index, 0) + 1
    return frames, out.stderr
