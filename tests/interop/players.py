"""Real players, headless, and what each one decoded when (wall clock).

Every player runs in its own session (process group), so that stop() ends
it and whatever it started. Each turns its output into events: the wall
time (time.time()) of each decoded video frame and of each piece of decoded
audio, per kind ("video", "audio"):

- ffmpeg: showinfo / ashowinfo print one line per decoded frame on stderr.
- mpv: --dump-stats writes one "video-flip" per shown frame with mpv's own
  clock; a small script prints audio-pts and that clock every 50 ms, which
  both gives the audio events (audio-pts moved) and ties mpv's clock to ours.
- GStreamer: playbin with identity before each fakesink prints one line per
  buffer.
- VLC: the WAV file of --aout afile grows with every piece of sound played;
  the scene filter writes every 5th picture as a small PNG file.
"""

import os
import re
import signal
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VIDEO, AUDIO = "video", "audio"


def real_root():
    """Whether uid 0 here is the machine's root, not a user namespace's."""
    try:
        with open("/proc/self/uid_map") as f:
            first = f.read().split()
    except OSError:
        return True
    return first[:3] == ["0", "0", "4294967295"]


class Player:
    name = "player"
    # Log lines worth showing with a failure.
    warning = re.compile(r"(?i)error|warn|invalid|too late|non-monotonous|discontinu|reset|missed")

    def __init__(self, folder, target):
        """target: dict with the output's addresses (see tour.OUTPUTS)."""
        self.folder = os.path.join(folder, self.name)
        os.makedirs(self.folder, exist_ok=True)
        os.chmod(self.folder, 0o777)
        self.target = target
        self.lines = []          # (wall time, text)
        self.events = {VIDEO: [], AUDIO: []}
        self.lock = threading.Lock()
        self.process = None
        self.started = None
        self.exit_code = None
        self.stopping = False
        self.threads = []

    # -- process -------------------------------------------------------------
    def argv(self):
        raise NotImplementedError

    def start(self):
        argv = self.argv()
        self.command_line = " ".join(argv)
        self.started = time.time()
        self.process = subprocess.Popen(argv, cwd=self.folder, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True, env=self.env())
        for stream in (self.process.stdout, self.process.stderr):
            t = threading.Thread(target=self._read, args=(stream,), daemon=True)
            t.start()
            self.threads.append(t)

    def env(self):
        return dict(os.environ)

    def _read(self, stream):
        for raw in stream:
            now = time.time()
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            # Status lines end in a carriage return; keep the last part.
            line = line.split("\r")[-1]
            with self.lock:
                if len(self.lines) < 200000:
                    self.lines.append((now, line))
                self.parse(now, line)

    def parse(self, now, line):
        pass

    def add(self, kind, when):
        self.events[kind].append(when)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def interrupt(self):
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGINT)
            except ProcessLookupError:
                pass

    def stop(self):
        """SIGINT to the whole group, then SIGKILL after a deadline."""
        if self.stopping or self.process is None:
            return
        self.stopping = True
        if self.process.poll() is None:
            self.interrupt()
            try:
                self.process.wait(8)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.process.wait()
        for t in self.threads:
            t.join(5)
        self.finish()
        self.save_log()

    def finish(self):
        """Reads what the player left in files, after it ended."""

    def save_log(self):
        with self.lock, open(os.path.join(self.folder, "log.txt"), "w") as f:
            f.write(self.command_line + "\n")
            for t, l in self.lines:
                f.write("%.3f %s\n" % (t, l))

    def died_at(self):
        """The wall time the player was seen to end by itself, or None."""
        return getattr(self, "_died_at", None)

    def watch(self):
        """Called about every 50 ms by the tour."""
        if not self.stopping and self.process is not None and self.process.poll() is not None \
                and self.died_at() is None:
            self._died_at = time.time()
            self.exit_code = self.process.returncode

    def count(self, kind):
        with self.lock:
            return len(self.events[kind])

    def times(self, kind):
        with self.lock:
            return sorted(self.events[kind])

    def warnings(self, start, end):
        with self.lock:
            return [(t, l) for t, l in self.lines if start <= t <= end and self.warning.search(l)]

    def lines_between(self, start, end):
        with self.lock:
            return [(t, l) for t, l in self.lines if start <= t <= end]

    def tail(self, n=15):
        with self.lock:
            return [l for _, l in self.lines[-n:]]


class Ffmpeg(Player):
    name = "ffmpeg"
    frame = re.compile(r"\[Parsed_(a?)showinfo_\d+ @ [^\]]*\] n:\s*\d+ pts:\s*-?\d+ pts_time:")

    def argv(self):
        t = self.target
        return (["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info"] + t["ffmpeg_in"]
                + ["-i", t["ffmpeg"], "-map", "0:v?", "-map", "0:a?", "-vf", "showinfo",
                   "-af", "ashowinfo", "-f", "null", "-"])

    def parse(self, now, line):
        m = self.frame.search(line)
        if m:
            self.add(AUDIO if m.group(1) else VIDEO, now)


class Mpv(Player):
    name = "mpv"
    watch_line = re.compile(r"nimbus-watch (\S+) (\S+)")

    def argv(self):
        t = self.target
        self.stats = os.path.join(self.folder, "mpv.stats")
        self.flips = []
        return (["mpv", "--no-config", "--vo=null", "--ao=null", "--msg-level=all=info,cplayer=v",
                 "--input-terminal=no", "--dump-stats=" + self.stats,
                 "--script=" + os.path.join(HERE, "mpv_watch.lua")] + t["mpv_opts"] + [t["mpv"]])

    def parse(self, now, line):
        m = self.watch_line.search(line)
        if not m:
            return
        clock = float(m.group(1))
        # The line reaches us a little after mpv wrote it: the smallest
        # difference is the closest to the true offset of the two clocks.
        offset = now - clock
        self.offset = min(getattr(self, "offset", offset), offset)
        pts = m.group(2)
        if pts != "none" and pts != getattr(self, "last_pts", None):
            self.add(AUDIO, now)
        self.last_pts = pts

    def watch(self):
        super().watch()
        self.read_stats()

    def read_stats(self):
        """New whole lines of the stats file; the frames are kept in mpv's
        clock and moved onto ours when asked for."""
        try:
            with open(self.stats, "rb") as f:
                f.seek(getattr(self, "stats_at", 0))
                data = f.read()
        except OSError:
            return
        end = data.rfind(b"\n") + 1
        self.stats_at = getattr(self, "stats_at", 0) + end
        for line in data[:end].decode("utf-8", "replace").splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "start" and parts[2] == "video-flip":
                with self.lock:
                    self.flips.append(int(parts[0]) / 1e6)

    def finish(self):
        self.read_stats()

    def count(self, kind):
        if kind == VIDEO:
            with self.lock:
                return len(self.flips) if hasattr(self, "offset") else 0
        return super().count(kind)

    def times(self, kind):
        if kind == VIDEO:
            with self.lock:
                if not hasattr(self, "offset"):
                    return []
                return sorted(t + self.offset for t in self.flips)
        return super().times(kind)


class Gstreamer(Player):
    name = "gstreamer"
    buffer_line = re.compile(r"GstIdentity:(vwatch|awatch): last-message = chain ")
    warning = re.compile(r"^(ERROR|WARNING)|^(?!.*last-message).*(?i:error|warn)")

    def argv(self):
        self.paused_at = None  # the pipeline paused to buffer, since then
        self.spans = []        # (from, to) of the pauses that ended
        sink = "identity name=%s silent=false ! fakesink sync=true"
        # stdbuf: gst-launch prints through stdio, which a pipe would buffer.
        launch = ["stdbuf", "-oL", "-eL", "gst-launch-1.0", "-e", "-v"]
        source = self.target["gst"]
        return launch + ["playbin", "uri=" + source, "video-sink=" + sink % "vwatch",
                         "audio-sink=" + sink % "awatch"]

    def parse(self, now, line):
        m = self.buffer_line.search(line)
        if m:
            self.add(VIDEO if m.group(1) == "vwatch" else AUDIO, now)
        elif "Buffering, setting pipeline to PAUSED" in line:
            self.paused_at = self.paused_at or now
        elif "Done buffering, setting pipeline to PLAYING" in line:
            if self.paused_at:
                self.spans.append((self.paused_at, now))
            self.paused_at = None

    def pauses(self):
        """[(from, to)]: where gst-launch paused the pipeline to buffer; one
        still paused runs to now."""
        with self.lock:
            spans = list(self.spans)
            if self.paused_at:
                spans.append((self.paused_at, time.time()))
            return spans


class Vlc(Player):
    name = "vlc"
    # Not the scene filter's own complaints about its converter.
    warning = re.compile(r"(?i)too late|pts_delay|need a starting|discontinu|deadlock|clock gap"
                         r"|(?<!chain )(?<!main )filter error|demux error|decoder error|packetizer")

    def argv(self):
        self.wav = os.path.join(self.folder, "out.wav")
        self.scenes = os.path.join(self.folder, "scenes")
        os.makedirs(self.scenes, exist_ok=True)
        os.chmod(self.scenes, 0o777)
        self.wav_size = 0
        self.seen = {}
        vlc = ["cvlc", "-I", "dummy", "--no-color", "-v", "--vout", "dummy", "--aout", "afile",
               "--audiofile-file=" + self.wav, "--video-filter=scene", "--scene-path=" + self.scenes,
               "--scene-ratio=5", "--scene-width=32", "--scene-height=24", "--scene-format=png",
               "--no-sub-autodetect-file", self.target["vlc"]]
        # VLC refuses to run as root. Root of the machine hands it to nobody;
        # the root of a user namespace (unshare -rn) has no other user, so
        # VLC gets a namespace of its own where it is nobody.
        if os.geteuid() != 0:
            return vlc
        if real_root():
            return ["runuser", "-u", "nobody", "--", "env", "HOME=" + self.folder] + vlc
        return ["unshare", "--user", "--map-user=65534", "--map-group=65534", "--",
                "env", "HOME=" + self.folder] + vlc

    def env(self):
        env = dict(os.environ)
        env["HOME"] = self.folder
        return env

    def watch(self):
        super().watch()
        now = time.time()
        try:
            size = os.path.getsize(self.wav)
        except OSError:
            size = 0
        # VLC opens the file anew (empty) when the audio format changes, so
        # any growth since the last look counts, also of a new file.
        if size != self.wav_size:
            if size > self.wav_size or 0 < size < self.wav_size:
                with self.lock:
                    self.add(AUDIO, now)
            self.wav_size = size
        try:
            entries = list(os.scandir(self.scenes))
        except OSError:
            return
        # A new video output numbers its pictures from 1 again, over the
        # old files: a file counts anew when its time changes.
        for e in entries:
            try:
                when = e.stat().st_mtime_ns
            except OSError:
                continue
            if self.seen.get(e.name) != when:
                self.seen[e.name] = when
                with self.lock:
                    self.add(VIDEO, min(when / 1e9, now))


def stop_all(group):
    """Interrupts every player at once, then waits for each."""
    for p in group:
        if not p.stopping:
            p.interrupt()
    for p in group:
        p.stop()


PLAYERS = {p.name: p for p in (Ffmpeg, Mpv, Gstreamer, Vlc)}
