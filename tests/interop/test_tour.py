"""Real players watch a channel tour on each output of the relayer.

The real host runs in a private network namespace (tests/e2e/harness.py).
For one output, ffmpeg, mpv, GStreamer and VLC (not on RTSP: Debian's VLC
has no RTSP client) play at the same time while the host tours "Test Card"
-> "Cinema AC3" -> "Silent Picture" -> "Radio Tone" -> "Test Card", six
seconds on each; the first stay on "Test Card" lasts past the sample's loop
point (the samples are 20 s long). Each player must keep decoding video and
audio: no gap over 2 s in wall-clock time, except for the time a service has
no such stream. On the multicast transport streams our own TS checker reads a
capture of the whole tour too. Then fresh players join on "Cinema AC3" and
must decode its video and AC-3 within the warm-up, and go on for a leg.
Where a player cannot do a part for any stream, OUTPUTS and LIMITS say so
and why.

One test per output; ctest runs each as its own case (TourTest.test_NAME),
each in its own namespace. By hand, from build/:
    NIMBUS_DIST=$PWD/dist python3 ../tests/interop/test_tour.py TourTest.test_http
NIMBUS_KEEP=1 keeps each player's log (log.txt), and the capture of a
multicast output (capture.pickle), in /tmp/interop-OUTPUT-*.
"""

import os
import pickle
import re
import select
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from http_client import raw, wait_for_server  # noqa: E402
import players  # noqa: E402
from players import AUDIO, VIDEO  # noqa: E402
import ts_checker  # noqa: E402
from ts_checker import AC3, MPEG_AUDIO  # noqa: E402

GROUP, PORT = "235.1.1.1", 5000
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # SCM_TIMESTAMPNS has its number
HTTP_URL = "http://127.0.0.1:8000/dvbcore.mpg"
RTSP_URL = "rtsp://127.0.0.1:8000/"
UDP_FFMPEG = "udp://%s:%d?fifo_size=1000000&overrun_nonfatal=1" % (GROUP, PORT)

MAX_GAP = 2.0            # seconds without decoded video or audio
LEG = 6.0                # seconds on each channel
LOOP = 20.0              # length of the samples
WARM_UP = 30.0           # for every player to decode its first video and audio
PLAYER_DELAY = 5.0       # how far behind the host a player may show things
ALL = ("ffmpeg", "mpv", "gstreamer", "vlc")
NO_VLC = ("ffmpeg", "mpv", "gstreamer")

# In a program stream (HTTP, small packs over UDP) GStreamer's demuxer adds
# the AC-3 that starts mid-stream as a new pad, which playbin never links to
# its audio sink: ffmpeg's own program stream with the same change (Test
# Card's mp2, then Cinema AC3 from 6.1 s: -i test_card.mpg -i a.mp2
# -itsoffset 6.1 -i cinema_ac3.mpg ... -f vob) decodes no AC-3 either, from a
# file, paced over HTTP or its packs paced as datagrams to udp:// (its audio
# stops at 6.5 s). On the TS outputs it does follow.
GST_PS_AC3 = ("Cinema AC3", AUDIO, "GStreamer does not link the AC-3 that starts mid-stream in a "
              "program stream (nor in ffmpeg's own) after its mp2")
# A description gives each media one payload format, the one of the service
# at DESCRIBE time (MPEG audio, 14, on "Test Card"). With both on the audio
# line ("m=audio 5000 RTP/AVP 14 96" and both rtpmaps), ffmpeg and GStreamer
# take the first one's format only: on the AC-3 channel ffmpeg says "Could not
# find codec parameters for stream 0 (Audio: mp2 ...)" and GStreamer decodes
# nothing at all, video neither; with 96 first, the same on the mp2 channel.
# So no description lets a player follow MPEG audio -> AC-3; the fresh join
# DESCRIBEs anew and checks the AC-3.
GST_SDP_AC3 = ("Cinema AC3", AUDIO, "its description names the audio payload type of the service "
               "at its start (14), not the AC-3 (96) that follows")

# What a player cannot do: (leg, kind, why[, scope]), by player, or by
# (player, output) for that output alone; scope may name the outputs and
# "onwards" (that leg and every later one). The fresh join on "Cinema AC3"
# checks the AC-3 decoding of these players instead.
LIMITS = {
    "ffmpeg": ("Cinema AC3", AUDIO,
               "the ffmpeg command line picks its decoders once, at the start, so after joining "
               "on mp2 it never decodes the AC-3 that follows"),
    # mpv stays with the audio track it chose at the start. In a TS the AC-3
    # comes on the same PID and goes to the mp2 decoder ("Error decoding
    # audio"); in a program stream it is a new track, listed ("Audio --aid=2
    # (ac3 2ch 48000Hz)") but not picked.
    "mpv": ("Cinema AC3", AUDIO,
            "mpv stays with the audio track it chose at the start: the AC-3 that follows goes "
            "to its mp2 decoder (TS) or is a new track it does not pick (program stream)"),
    # In a program stream (HTTP, small packs over UDP) VLC never creates the
    # AC-3 ES that starts while its mp2 ES is selected, and an mp2 ES whose
    # PES pause for a few seconds never sounds again ("buffer too late
    # (-10 s)": its dates stay behind). ffmpeg's own program stream of the
    # same tour fails the same way, over HTTP and UDP: video of the four
    # channels, mp2 0-6 s and 18-30 s, AC-3 6-12 s (ffmpeg -f concat ...
    # -f vob); also with no AC-3 at all, and with a pause of 3 s.
    "vlc": ("Cinema AC3", AUDIO,
            "in a program stream VLC never starts the AC-3 ES that follows its mp2 ES, and its mp2 "
            "ES stays silent after any pause (ffmpeg's own stream of the tour too)",
            {"outputs": ("http", "es_udp"), "onwards": True}),
    ("gstreamer", "http"): GST_PS_AC3,
    ("gstreamer", "es_udp"): GST_PS_AC3,
    ("gstreamer", "es_rtp"): GST_SDP_AC3,
    ("gstreamer", "rtsp_es_rtp"): GST_SDP_AC3,
}
# Who cannot join the output in the middle of a stream: {(player, output): why}.
# GStreamer's program stream demuxer behind a live source (udp://) adds the
# first SCR it sees to the segment twice ("diff of 0:00:15.8 wrt upstream
# start 0; adjusting base", a segment from 31.6 s), so every buffer falls
# before the segment and is dropped, unless the stream starts at about 0 s.
# ffmpeg's own program stream of Cinema AC3 moved to start at 15.3 s
# (-output_ts_offset 15.8 -f vob), its packs paced as datagrams, decodes
# nothing either; moved to 0.3 s it plays. The tour's players join the
# output as the host starts, at about 0 s.
NO_FRESH_JOIN = {
    ("gstreamer", "es_udp"): "GStreamer's program stream demuxer behind a live source drops "
                             "every buffer of a stream that does not start at about 0 s",
}
# Where a player pauses itself to fill its buffer: {(player, output): why}.
# The time it says it is paused does not count in its gaps; decoding must
# start again within MAX_GAP of the end of the pause.
# GStreamer over HTTP buffers about 2 s of the stream's first bit rate, and
# gst-launch pauses the pipeline when that buffer runs low until it is full
# again; a change to a service of a lower rate drains it. ffmpeg's own
# program stream with such a change (Test Card, then Silent Picture from 6 s:
# -f concat of the pieces, -f vob), paced over HTTP, pauses it 4.7 s at the
# change ("Buffering, setting pipeline to PAUSED").
PAUSES = {
    ("gstreamer", "http"): "gst-launch pauses to refill its network buffer when the bit rate falls",
}
# Where a player holds the stream in a jitter buffer of its own and starts a
# new program's clock afresh behind it: {(player, output): (seconds, why)}.
# Its gaps after a change may be longer by that buffer, no more.
# GStreamer's RTSP source buffers 2 s ("latency = 2000"); at each program
# change its TS demuxer drains the old program and times the new one from
# buffers that carry that latency, so the pictures' timestamps have a hole
# that grows with the buffer. The same TS over RTP, played through the SDP
# file (sdp://, 200 ms) in the tour beside it, has gaps of 1.0-1.4 s after
# the changes, and 0.8-1.2 s as plain UDP with no jitter buffer; through
# RTSP 1.7-2.2 s of video and 2.5-2.8 s of audio. ffmpeg's own TS of the
# same tour through the same RTSP path: 1.75 and 2.0 s of video, 2.8 s of
# audio.
LATENCY = {
    ("gstreamer", "rtsp_ts_rtp"): (2.0, "GStreamer's RTSP source holds 2 s of stream, and "
                                        "times each new program from behind it"),
}
limit_evidence = re.compile(r"(?i)new audio stream|header missing|ac3|ac-3|mp2|decoding (stream|audio)|--aid"
                            r"|buffer too late")

# What a player cannot follow from a leg of the tour on: (first leg, why,
# its log lines that show it). From that leg to the end its gaps are
# reported, not checked. The evidence is a control that ffmpeg wrote with
# the same changes and continuous timestamps (the same video, mp2 0-6 s and
# 18-30 s, AC-3 6-12 s, no video 18-24 s), played live: as a program stream
# (-f vob) served at the pace of its SCR over HTTP, mpv froze at 6 s ("Audio
# device underrun detected") until the mp2 came back at 18 s, then "Reset
# playback due to audio timestamp reset" and "delaying audio start 18.048 vs.
# 6.520": the buffered 12 s of video first, with no sound. As a TS (-f
# mpegts) paced by its PCR over UDP, it froze from 6 to 18 s just the same.
FROM_LEG = {
    "mpv": ("Cinema AC3",
            "mpv waits for its audio track: on a live stream whose chosen audio pauses (AC-3 "
            "or no sound) its picture stops until that track comes back, and then it plays "
            "the buffered stream behind live by the pause; ffmpeg's own stream of the same "
            "tour does the same",
            re.compile(r"(?i)underrun|reset playback|invalid audio pts|delaying audio")),
}

# (channel id, name, stream kinds in the PMT)
TOUR = [(1, "Test Card", {ts_checker.VIDEO, MPEG_AUDIO}),
        (2, "Cinema AC3", {ts_checker.VIDEO, AC3}),
        (3, "Silent Picture", {ts_checker.VIDEO}),
        (4, "Radio Tone", {MPEG_AUDIO}),
        (1, "Test Card", {ts_checker.VIDEO, MPEG_AUDIO})]


def kinds_of(pmt_kinds):
    out = set()
    if ts_checker.VIDEO in pmt_kinds:
        out.add(VIDEO)
    if pmt_kinds & {MPEG_AUDIO, AC3}:
        out.add(AUDIO)
    return out


def sdp_file(folder):
    return os.path.join(folder, "stream.sdp")


def multicast(ffmpeg_url, ffmpeg_in=(), mpv_opts=(), gst=None, vlc=None):
    return {"ffmpeg": ffmpeg_url, "ffmpeg_in": list(ffmpeg_in), "mpv": ffmpeg_url.split("?")[0],
            "mpv_opts": list(mpv_opts), "gst": gst, "vlc": vlc}


RTSP_TARGET = {"ffmpeg": RTSP_URL, "ffmpeg_in": ["-rtsp_transport", "udp_multicast"],
               "mpv": RTSP_URL, "mpv_opts": ["--rtsp-transport=udp_multicast"],
               "gst": RTSP_URL, "vlc": None}

# GStreamer's RTP stack (rtpbin, in its RTSP and SDP sources) sends an RTCP BYE
# at its first report on a multicast group, as it takes its own looped-back
# report for a clash of SSRCs; ffmpeg's RTP reader (in ffmpeg and in mpv) ends
# its input at any BYE on the group. So on these outputs GStreamer starts
# first and the others once its BYEs went out: {output: RTP sessions}.
GST_BYES = {"ts_rtp": 1, "es_rtp": 2, "rtsp_ts_rtp": 1, "rtsp_es_rtp": 2}

TS_RTP_SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=TS over RTP\r\nc=IN IP4 %s/1\r\n"
              "t=0 0\r\nm=video %d RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n" % (GROUP, PORT))

# name: (settings, players, target, capture: None / "udp" / "rtp", SDP by DESCRIBE)
OUTPUTS = {
    "http": ({"EnableHTTP": 1}, ALL,
             {"ffmpeg": HTTP_URL, "ffmpeg_in": [], "mpv": HTTP_URL, "mpv_opts": [],
              "gst": HTTP_URL, "vlc": HTTP_URL}, None, False),
    "ts_udp": ({"AlwaysBroadcast": 1}, ALL,
               multicast(UDP_FFMPEG, gst="udp://%s:%d" % (GROUP, PORT),
                         vlc="udp://@%s:%d" % (GROUP, PORT)), "udp", False),
    # GStreamer's rtp:// source (rtpsrc) gets no buffer even from ffmpeg's own
    # TS over RTP, and a fixed pipeline cannot follow the program's new
    # streams at a change; playbin reads the usual description of TS over
    # RTP (TS_RTP_SDP, written by the test) through its sdp:// source.
    "ts_rtp": ({"AlwaysBroadcast": 1, "mcProto": 1}, ALL,
               multicast("rtp://%s:%d" % (GROUP, PORT), gst="ts-sdp",
                         vlc="rtp://@%s:%d" % (GROUP, PORT)), "rtp", False),
    # Debian's VLC reads an SDP file with its announcement parser only, which
    # takes a single RTP stream and hands a description with more media to
    # the RTSP library that Debian leaves out: a description of audio and
    # video ("invalid SDP", then "does not look like an MPEG PS stream")
    # plays nothing, whoever wrote it. So VLC does not watch ES over RTP.
    "es_rtp": ({"AlwaysBroadcast": 1, "mcProto": 1, "mcStreamType": 0, "EnableHTTP": 1}, NO_VLC,
               "sdp", None, True),
    "es_udp": ({"AlwaysBroadcast": 1, "mcStreamType": 0}, ALL,
               multicast(UDP_FFMPEG, ffmpeg_in=["-f", "mpeg"],
                         mpv_opts=["--demuxer-lavf-format=mpeg"],
                         gst="udp://%s:%d" % (GROUP, PORT), vlc="udp://@%s:%d" % (GROUP, PORT)),
               None, False),
    # GStreamer's RTSP source takes RTP only: for a TS over plain UDP ("udp"
    # in the SDP, RAW/RAW/UDP in SETUP) it finds no element ("no suitable
    # plugins found", gst_rtspsrc_setup_streams_start).
    "rtsp_ts_udp": ({"EnableHTTP": 1}, ("ffmpeg", "mpv"), RTSP_TARGET, "udp", False),
    "rtsp_ts_rtp": ({"EnableHTTP": 1, "mcProto": 1}, NO_VLC, RTSP_TARGET, "rtp", False),
    "rtsp_es_rtp": ({"EnableHTTP": 1, "mcProto": 1, "mcStreamType": 0}, NO_VLC, RTSP_TARGET,
                    None, False),
    # No tour for RTSP with elementary streams over plain UDP: ffmpeg's RTSP
    # client (in ffmpeg and mpv) reads a raw UDP transport as MPEG-TS only,
    # and GStreamer's takes RTP only, so none of them can play small program
    # stream packs over RTSP, whatever the description says.
}


def sdp_target(path):
    return {"ffmpeg": path, "ffmpeg_in": ["-protocol_whitelist", "file,udp,rtp"],
            "mpv": path, "mpv_opts": ["--demuxer-lavf-o=protocol_whitelist=[file,udp,rtp]"],
            # playbin plugs no SDP reader for file://; sdp:// is GStreamer's own.
            "gst": "sdp://" + path, "vlc": path}


class RtcpWatch:
    """Counts RTCP BYE packets on the group's RTCP ports (5001, 5003)."""

    def __init__(self):
        self.socks = []
        for port in (PORT + 1, PORT + 3):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((GROUP, port))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
            self.socks.append(s)
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            ready, _, _ = select.select(self.socks, [], [], 0.2)
            for s in ready:
                d = s.recv(2000)
                at = 0
                while at + 4 <= len(d):
                    if d[at + 1] == 203:
                        self.count += 1
                    at += 4 * (((d[at + 2] << 8) | d[at + 3]) + 1)

    def byes(self):
        return self.count

    def stop(self):
        self.running = False
        self.thread.join(5)
        for s in self.socks:
            s.close()


class Capture:
    """Every datagram to the group, with its arrival time, in the background."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Room for many seconds of stream, so that a busy machine loses
        # nothing (which would read as a continuity error); root may pass
        # the system's cap.
        force = getattr(socket, "SO_RCVBUFFORCE", 33)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, force, 32 << 20)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
        # The kernel's time of arrival of each datagram, not the time this
        # thread gets to read it.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((GROUP, PORT))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
        self.datagrams = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if ready:
                data, ancillary, _, _ = self.sock.recvmsg(70000, socket.CMSG_SPACE(16))
                arrival = time.time()
                for level, kind, value in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                        seconds, nanoseconds = struct.unpack("qq", value[:16])
                        arrival = seconds + nanoseconds / 1e9
                self.datagrams.append((arrival, data))

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


def channel_table(folder):
    """{id: (name, video, audio)} from the host's channels.ini."""
    table, current = {}, {}
    with open(os.path.join(folder, "channels.ini"), errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                current = {} if re.match(r"\[Channel\d+\]$", line) else None
            elif "=" in line and current is not None:
                key, _, value = line.partition("=")
                current[key] = value
                if {"Id", "Name", "Video", "Audio"} <= current.keys():
                    table[int(current["Id"])] = (current["Name"], current["Video"] == "1",
                                                 current["Audio"] == "1")
    return table


def gaps(times, legs, kind, start, end, allowed=MAX_GAP):
    """Gaps over `allowed` in one kind's events between start and end, less the
    time of the legs whose service has no such stream: [(from, to, gap, lacking)]."""
    points = [start] + [t for t in times if start < t <= end] + [end]
    out = []
    for a, b in zip(points, points[1:]):
        if b - a <= allowed:
            continue
        lacking = sum(e - s for s, e, _, kinds in legs if kind not in kinds and s < b and e > a)
        if b - a - lacking > allowed:
            out.append((a, b, b - a, lacking))
    return out


def limit_of(name, output, limits=None):
    """The limit of player `name` on `output`: its own for that output, or
    the one for every output."""
    limits = LIMITS if limits is None else limits
    return limits.get((name, output), limits.get(name))


def limited_legs(name, output, legs, limits=None):
    """The legs [(start, end, name, kinds)] that player `name` is judged on
    for `output`, less what LIMITS excuses, and the indexes of the legs it
    excused a kind on."""
    limit = limit_of(name, output, limits)
    scope = limit[3] if limit and len(limit) > 3 else {}
    if not limit or output not in scope.get("outputs", (output,)):
        return legs, []
    leg_name, kind = limit[:2]
    first = next(i for i, leg in enumerate(legs) if leg[2] == leg_name)
    # "onwards": that leg and every later one.
    limited = [i for i, leg in enumerate(legs)
               if leg[2] == leg_name or (scope.get("onwards") and i > first)]
    return [(s, e, n, k - {kind} if i in limited else k)
            for i, (s, e, n, k) in enumerate(legs)], limited


class TourTest(unittest.TestCase):
    def setUp(self):
        self.sdp_texts = []  # the descriptions DESCRIBE gave, for the report

    def tour(self, output):
        settings, names, target, capture_kind, describe = OUTPUTS[output]
        folder = tempfile.mkdtemp(prefix="interop-%s-" % output)
        os.chmod(folder, 0o777)
        capture = Capture() if capture_kind else None
        started = []
        try:
            with harness.Host(settings=settings) as host:
                t0 = time.time()   # the host has tuned channel 1: its sample starts
                table = channel_table(host.folder)
                for cid, name, kinds in TOUR:
                    self.assertIn(cid, table, "channel %d missing from channels.ini" % cid)
                    self.assertEqual(table[cid], (name, ts_checker.VIDEO in kinds,
                                                  bool(kinds - {ts_checker.VIDEO})),
                                     "channel %d of channels.ini is not the tour's" % cid)
                if settings.get("EnableHTTP"):
                    wait_for_server(timeout=20)
                if target == "sdp":
                    target = sdp_target(self.describe(folder))
                if target["gst"] == "ts-sdp":
                    path = os.path.join(folder, "ts_rtp.sdp")
                    with open(path, "w") as f:
                        f.write(TS_RTP_SDP)
                    target = dict(target, gst="sdp://" + path)
                self.start_players(output, names, folder, target, started)
                timeline = self.run_tour(host, started, t0)
                players.stop_all(started)
                self.fresh = self.fresh_join(output, host, folder, names, target)
        finally:
            players.stop_all(started)
            if capture:
                capture.stop()
        # The players' file outputs (mpv's stats) are read once they ended.
        report, failures = self.judge(output, started, capture, capture_kind, *timeline)
        if not os.environ.get("NIMBUS_KEEP"):
            shutil.rmtree(folder, ignore_errors=True)
        elif capture:
            with open(os.path.join(folder, "capture.pickle"), "wb") as f:
                pickle.dump({"t0": timeline[0], "datagrams": capture.datagrams,
                             "rtp": capture_kind == "rtp"}, f)
        print(report)
        sys.stdout.flush()
        if failures:
            self.fail("%s: %d failed checks:\n  %s\n\n%s"
                      % (output, len(failures), "\n  ".join(failures), report))

    def start_players(self, output, names, folder, target, started):
        order = sorted(names, key=lambda n: n != "gstreamer") if output in GST_BYES else names
        watch = RtcpWatch() if output in GST_BYES else None
        try:
            for name in order:
                p = players.PLAYERS[name](folder, target)
                p.start()
                started.append(p)
                if name == "gstreamer" and watch:
                    # Its first report comes a few seconds after it starts.
                    deadline = time.time() + 12
                    while time.time() < deadline and watch.byes() < GST_BYES[output]:
                        p.watch()
                        time.sleep(0.05)
                    self.gst_byes = watch.byes()
        finally:
            if watch:
                watch.stop()

    def describe(self, folder):
        """The SDP of the broadcast from an RTSP DESCRIBE, saved to a file."""
        reply = raw("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"
                    % RTSP_URL)
        head, _, body = reply.partition("\r\n\r\n")
        self.assertTrue(head.startswith("RTSP/1.0 200"), "DESCRIBE failed: %r" % reply[:300])
        self.assertIn("m=", body, "DESCRIBE gave no media lines: %r" % reply)
        path = sdp_file(folder)
        with open(path, "w") as f:
            f.write(body)
        self.sdp_texts.append(body)
        return path

    def run_tour(self, host, started, t0):
        def watch_until(deadline, done=lambda: False):
            while time.time() < deadline and not done():
                for p in started:
                    p.watch()
                time.sleep(0.05)
            for p in started:
                p.watch()

        # Warm-up: every player decodes video and audio of the first channel.
        watch_until(time.time() + WARM_UP,
                    lambda: all(p.count(VIDEO) and p.count(AUDIO) for p in started))
        tour_start = time.time()
        warm = {p.name: (p.count(VIDEO) > 0, p.count(AUDIO) > 0) for p in started}
        # The first stay lasts past a loop point of the sample, by a leg.
        loop = t0 + LOOP
        while loop < tour_start + 1.0:
            loop += LOOP
        first_end = loop + LEG
        legs = []   # (start, end, name, player kinds), wall time
        changes = []
        start = tour_start
        for i, (cid, name, pmt_kinds) in enumerate(TOUR):
            if i:
                start = time.time()
                host.tune(cid)
                changes.append((start, name))
            end = first_end if i == 0 else start + LEG
            watch_until(end)
            legs.append((start, time.time(), name, kinds_of(pmt_kinds), pmt_kinds))
        return t0, tour_start, warm, legs, changes, loop

    def fresh_join(self, output, host, folder, names, target):
        """Fresh players join on "Cinema AC3": each decodes video and AC-3
        within the warm-up, then keeps on for a leg."""
        host.tune(2)
        joined = time.time()
        fresh = []
        if OUTPUTS[output][2] == "sdp":
            # A player that joins gets the description of the service now on.
            os.makedirs(os.path.join(folder, "fresh"), exist_ok=True)
            target = sdp_target(self.describe(os.path.join(folder, "fresh")))
        self.no_fresh = [n for n in names if (n, output) in NO_FRESH_JOIN]
        names = [n for n in names if n not in self.no_fresh]
        try:
            self.start_players(output, names, os.path.join(folder, "fresh"), target, fresh)
            deadline = time.time() + WARM_UP
            while time.time() < deadline and not all(p.count(VIDEO) and p.count(AUDIO)
                                                     for p in fresh):
                for p in fresh:
                    p.watch()
                time.sleep(0.05)
            warmed = time.time()
            while time.time() < warmed + LEG:
                for p in fresh:
                    p.watch()
                time.sleep(0.05)
        finally:
            players.stop_all(fresh)
        return fresh, joined, warmed

    def judge(self, output, started, capture, capture_kind, t0, tour_start, warm, legs, changes,
              loop):
        end = legs[-1][1]
        rel = lambda t: t - t0
        player_legs = [(s, e, n, k) for s, e, n, k, _ in legs]
        lines = ["interop %s: host started at 0.0 s; the sample loops at %.1f s; tour from %.1f s"
                 " to %.1f s" % (output, rel(loop), rel(tour_start), rel(end)),
                 "  legs: " + ", ".join("%s %.1f-%.1f s" % (n, rel(s), rel(e))
                                        for s, e, n, _ in player_legs)]
        failures = []
        for p in started:
            lines.append("  %s: %s" % (p.name, p.command_line))
            legs_seen = player_legs
            paused = []
            if (p.name, output) in PAUSES:
                spans = sorted(p.pauses())

                def later(t):
                    # What the host sent at t shows later by every pause the
                    # player made before it got that far.
                    shift = 0.0
                    for a, b in spans:
                        if a < t + shift + PLAYER_DELAY:
                            shift += b - a
                    return t + shift
                legs_seen = [(later(s) if s > tour_start else s, later(e), n, k)
                             for s, e, n, k in legs_seen]
                paused = [(a, b, "paused", set()) for a, b in spans]
                lines.append("    not counted: the %d pauses it made to buffer (%s): %s"
                             % (len(spans), PAUSES[(p.name, output)],
                                ", ".join("%.1f-%.1f s" % (rel(a), rel(b)) for a, b in spans)))
            mine, limited = limited_legs(p.name, output, legs_seen)
            if limited:
                leg_name, kind, why = limit_of(p.name, output)[:3]
                lines.append("    not checked: %s on '%s'%s in the tour: %s"
                             % (kind, leg_name, " and after" if len(limited) > 1 else "", why))
                evidence = []
                for i in limited:
                    s, e = player_legs[i][:2]
                    evidence += [l for t, l in p.lines_between(s, e + 2) if limit_evidence.search(l)]
                lines += ["      seen: " + l[:160] for l in evidence[:3]]
            after = FROM_LEG.get(p.name)
            if after:
                leg_name, why, evidence = after
                first = next(i for i, leg in enumerate(mine) if leg[2] == leg_name)
                mine = [(s, e, n, set() if i >= first else k) for i, (s, e, n, k) in enumerate(mine)]
                lines.append("    not checked: gaps from '%s' on: %s" % (leg_name, why))
                seen = [l for t, l in p.lines_between(mine[first][0], end + 2) if evidence.search(l)]
                lines += ["      seen: " + l[:160] for l in seen[:4]]
            allowed = MAX_GAP
            if (p.name, output) in LATENCY:
                extra, why = LATENCY[(p.name, output)]
                allowed += extra
                lines.append("    gaps of up to %.1f s allowed: %s" % (allowed, why))
            died = p.died_at()
            if died is not None:
                failures.append("%s ended by itself at %.1f s (exit %s); its last lines:\n      %s"
                                % (p.name, rel(died), p.exit_code, "\n      ".join(p.tail(8))))
            for kind in (VIDEO, AUDIO):
                times = p.times(kind)
                if not warm[p.name][kind == AUDIO]:
                    failures.append("%s decoded no %s within %.0f s of its start"
                                    % (p.name, kind, WARM_UP))
                per_leg = []
                for (s, e, n, kinds), (_, _, _, sent) in zip(mine, player_legs):
                    count = sum(1 for t in times if s < t <= e)
                    note = (" (none sent)" if kind not in sent else
                            " (not checked)" if kind not in kinds else "")
                    per_leg.append("%s %d%s" % (n, count, note))
                lines.append("    %s events per leg: %s" % (kind, ", ".join(per_leg)))
                for a, b, gap, lacking in gaps(times, mine + paused, kind, tour_start, end,
                                               allowed):
                    # A player shows what it got a while ago (its buffer),
                    # so a change up to PLAYER_DELAY before the gap counts.
                    near = [("the change to '%s' at %.1f s" % (n, rel(c))) for c, n in changes
                            if a - PLAYER_DELAY <= c <= b]
                    if a - PLAYER_DELAY <= loop <= b:
                        near.append("the loop point at %.1f s" % rel(loop))
                    failures.append(
                        "%s on %s: no decoded %s for %.1f s, from %.1f s to %.1f s%s%s"
                        % (p.name, output, kind, gap, rel(a), rel(b),
                           (" (after %s)" % ", ".join(near)) if near else "",
                           (" (%.1f s of it the service sent none)" % lacking) if lacking else ""))
            warned = p.warnings(tour_start - WARM_UP, end)
            if warned:
                lines.append("    %d warning lines, the first ones:" % len(warned))
                lines += ["      %.1f s %s" % (rel(t), l[:160]) for t, l in warned[:6]]
        if capture is not None:
            checker = ts_checker.TsChecker()
            checker.origin = t0
            for arrival, d in capture.datagrams:
                if tour_start <= arrival <= end:
                    checker.feed_datagram(d, arrival, rtp=capture_kind == "rtp")
            ts_errors = checker.finish([(s, e, n, k) for s, e, n, _, k in legs])
            lines.append("  TS checker: %d packets, %d PCRs, %d PATs, %d PMTs, %d errors"
                         % (checker.packets, len(checker.pcrs), len(checker.pats),
                            len(checker.pmts), len(ts_errors)))
            # The first few of each kind of error, and how many there were.
            kinds = {}
            for e in ts_errors:
                kinds.setdefault(re.split(r"[\d(]", e, 1)[0].strip(), []).append(e)
            for kind, errors in kinds.items():
                failures += ["TS checker on %s: %s" % (output, e) for e in errors[:3]]
                if len(errors) > 3:
                    failures.append("TS checker on %s: %d more of '%s...'"
                                    % (output, len(errors) - 3, kind))
        if output in GST_BYES:
            lines.append("  GStreamer's RTCP BYEs seen before the other players started: %d"
                         % getattr(self, "gst_byes", 0))
        fresh, joined, warmed = self.fresh
        lines.append("  fresh join on 'Cinema AC3' at %.1f s:" % rel(joined))
        for name in self.no_fresh:
            lines.append("    %s: not checked: %s" % (name, NO_FRESH_JOIN[(name, output)]))
        for p in fresh:
            firsts = []
            for kind in (VIDEO, AUDIO):
                times = p.times(kind)
                if not times or times[0] > joined + WARM_UP:
                    failures.append("%s on %s: joined fresh on 'Cinema AC3', decoded no %s within "
                                    "%.0f s; its last lines:\n      %s"
                                    % (p.name, output, kind, WARM_UP, "\n      ".join(p.tail(6))))
                    continue
                firsts.append("first %s after %.1f s" % (kind, times[0] - joined))
                for a, b, gap, _ in gaps(times, [], kind, warmed, warmed + LEG):
                    failures.append("%s on %s: joined fresh on 'Cinema AC3', no decoded %s for "
                                    "%.1f s, from %.1f s to %.1f s"
                                    % (p.name, output, kind, gap, rel(a), rel(b)))
            lines.append("    %s: %s" % (p.name, ", ".join(firsts) or "nothing decoded"))
        for n, text in enumerate(self.sdp_texts):
            lines.append("  SDP from DESCRIBE%s:\n    " % (" for the fresh join" if n else "")
                         + text.strip().replace("\r\n", "\n    "))
        return "\n".join(lines), failures

    def test_http(self):
        self.tour("http")

    def test_ts_udp(self):
        self.tour("ts_udp")

    def test_ts_rtp(self):
        self.tour("ts_rtp")

    def test_es_rtp(self):
        self.tour("es_rtp")

    def test_es_udp(self):
        self.tour("es_udp")

    def test_rtsp_ts_udp(self):
        self.tour("rtsp_ts_udp")

    def test_rtsp_ts_rtp(self):
        self.tour("rtsp_ts_rtp")

    def test_rtsp_es_rtp(self):
        self.tour("rtsp_es_rtp")


if __name__ == "__main__":
    harness.main()
