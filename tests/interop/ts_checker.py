"""Checks a captured MPEG transport stream the way a strict receiver would.
Python 3 standard library only.

    checker = TsChecker()
    for arrival, datagram in capture:          # arrival: time.time() seconds
        checker.feed_datagram(datagram, arrival, rtp=False)
    errors = checker.finish(legs)              # list of readable lines

What it checks:
- continuity counters per PID (+1 on each packet with payload, unchanged on
  a packet without, free after a discontinuity_indicator);
- the CRC_32 of every PAT and PMT section;
- PCR intervals of at most 40 ms of stream time on the PCR PID, and no PCR
  step (backwards, or over a second forwards) without discontinuity_indicator;
- from the capture times, that PCRs are spaced on the wire too: at most 50 ms
  between the arrivals of two PCRs, and arrival jitter (the arrival time less
  the PCR's time, from one discontinuity or step to the next) of at most
  15 ms peak to peak; with legs, on each leg from LEG_SETTLE after its
  change on, since a change pauses the source;
- a PAT and a PMT at least every 100 ms of stream time (the PCR's time line,
  interpolated by packet position);
- that every PES on a PID of the program goes with what the current PMT
  declares there (stream id 0xE0-0xEF for video of any codec, 0xC0-0xDF
  for MPEG audio and AAC, 0xBD for private data), and that its payload's
  first bytes are what that stream type carries (a start code for MPEG-2
  video, H.264 and HEVC where a PES begins with one, an ADTS, LOAS, MPEG
  audio or AC-3 sync word where the payload begins with a sync word): a
  receiver files a PES that comes before the PMT of its service with the
  program before;
- with legs (start, end, name, kinds) given, that the PMT of each leg names
  exactly the streams of that service: 0x02 video, 0x1B H.264, 0x24 HEVC,
  0x03/0x04 MPEG audio, 0x0F AAC in ADTS, 0x11 AAC in LATM, 0x06 with the
  AC-3 descriptor (0x6A) for AC-3 and with the enhanced AC-3 descriptor
  (0x7A) for E-AC-3. A PMT for the new service
  must come within LEG_SETTLE seconds of the change.
"""

import struct
import sys

PCR_MAX = 0.040          # seconds between PCRs
PSI_MAX = 0.100          # seconds between PATs, and between PMTs
STEP = 1.0               # a PCR move over this (or backwards) is a step
ARRIVAL_GAP_MAX = 0.050  # seconds between the arrivals of two PCRs
JITTER_MAX = 0.015       # PCR arrival jitter, peak to peak
LEG_SETTLE = 2.0         # seconds after a change for the new PMT
PCR_WRAP = (1 << 33) * 300
PCR_HZ = 27_000_000

# The PES stream ids that go with a PMT's stream types.
PES_IDS = {0x01: range(0xE0, 0xF0), 0x02: range(0xE0, 0xF0), 0x03: range(0xC0, 0xE0),
           0x04: range(0xC0, 0xE0), 0x06: (0xBD,), 0x0F: range(0xC0, 0xE0),
           0x11: range(0xC0, 0xE0), 0x1B: range(0xE0, 0xF0), 0x24: range(0xE0, 0xF0)}

# Stream kinds a PMT entry stands for.
VIDEO, MPEG_AUDIO, AC3 = "video", "mpeg-audio", "ac3"
H264, HEVC, AAC, AAC_LATM, EAC3 = "h264", "hevc", "aac", "aac-latm", "eac3"


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def rtp_payload(datagram):
    """The payload of an RTP packet (version 2, CSRCs and extension skipped)."""
    if len(datagram) < 12 or datagram[0] >> 6 != 2:
        return None
    at = 12 + 4 * (datagram[0] & 0x0F)
    if datagram[0] & 0x10:
        if len(datagram) < at + 4:
            return None
        at += 4 + 4 * struct.unpack(">H", datagram[at + 2:at + 4])[0]
    end = len(datagram)
    if datagram[0] & 0x20:
        end -= datagram[-1]
    return datagram[at:end] if at <= end else None


def stream_kind(stream_type, descriptors):
    """What a PMT entry declares, as a short word a message can show."""
    if stream_type in (0x01, 0x02):
        return VIDEO
    if stream_type in (0x03, 0x04):
        return MPEG_AUDIO
    named = {0x1B: H264, 0x24: HEVC, 0x0F: AAC, 0x11: AAC_LATM}
    if stream_type in named:
        return named[stream_type]
    if stream_type == 0x06:
        tags = [tag for tag, _ in descriptors]
        if 0x7A in tags:
            return EAC3
        if 0x6A in tags:
            return AC3
        return "private data without AC-3 descriptor"
    if stream_type == 0x81:
        return "stream type 0x81 (not DVB AC-3)"
    return "stream type 0x%02x" % stream_type


# What the first bytes of a PES payload may be, for each kind the PMT
# declares: start codes tell the video codecs apart, sync words the audio.
PAYLOAD_KINDS = {VIDEO: ("mpeg-video",), H264: ("h264",), HEVC: ("hevc",),
                 MPEG_AUDIO: ("mpeg-audio",), AAC: ("adts",), AAC_LATM: ("loas",),
                 AC3: ("ac3",), EAC3: ("eac3",)}


def payload_kind(pes):
    """What the payload of a PES (its first packet's bytes) begins with, when
    it begins with a start code or sync word that names a codec; else None."""
    if len(pes) < 9 or pes[6] >> 6 != 2:
        return None
    p = bytes(pes[9 + pes[8]:])
    if p[:1] and p[0] & 0xF8 == 0x80 and p[4:6] == b"\x0b\x77":
        p = p[4:]  # a program stream's AC-3 sub-stream header
    if p[:3] == b"\x00\x00\x01" or p[:4] == b"\x00\x00\x00\x01":
        c = p[3:5] if p[2] == 1 else p[4:6]
        if len(c) < 2:
            return None
        # Only codes that no other of the three codecs can begin with: MPEG
        # video's sequence, extension and group codes (no NAL header has its
        # top bit set); an H.264 AUD, SPS or IDR slice; an HEVC VPS, SPS,
        # PPS, AUD or SEI in layer 0 (a slice of MPEG video there would have
        # the forbidden quantiser_scale_code 0).
        if c[0] in (0xB3, 0xB5, 0xB8):
            return "mpeg-video"
        if (c[0] == 0x09 and c[1] & 0x1F == 0x10) or c[0] in (0x27, 0x47, 0x67, 0x25, 0x45, 0x65):
            return "h264"
        if c[0] in (0x40, 0x42, 0x44, 0x46, 0x4E, 0x50) and c[1] == 0x01:
            return "hevc"
        return None
    if len(p) >= 6 and p[:2] == b"\x0b\x77":
        return "eac3" if p[5] >> 3 > 10 else "ac3"
    # A sync word with a valid rate: stuffing bytes (0xFF) are none.
    if len(p) >= 3 and p[0] == 0xFF and p[1] & 0xF6 == 0xF0 and (p[2] >> 2) & 0x0F < 13:
        return "adts"
    if (len(p) >= 3 and p[0] == 0xFF and p[1] & 0xE0 == 0xE0 and p[1] & 0x06
            and p[2] >> 4 != 15 and (p[2] >> 2) & 3 != 3):
        return "mpeg-audio"
    if len(p) >= 2 and p[0] == 0x56 and p[1] & 0xE0 == 0xE0:
        return "loas"
    return None


def parse_descriptors(data):
    out, at = [], 0
    while at + 2 <= len(data):
        tag, length = data[at], data[at + 1]
        out.append((tag, bytes(data[at + 2:at + 2 + length])))
        at += 2 + length
    return out


def parse_pmt(section):
    """[(stream_type, pid, descriptors)], pcr_pid of a PMT section."""
    pcr_pid = ((section[8] & 0x1F) << 8) | section[9]
    info = ((section[10] & 0x0F) << 8) | section[11]
    at, end = 12 + info, len(section) - 4
    streams = []
    while at + 5 <= end:
        stream_type = section[at]
        pid = ((section[at + 1] & 0x1F) << 8) | section[at + 2]
        es_info = ((section[at + 3] & 0x0F) << 8) | section[at + 4]
        streams.append((stream_type, pid, parse_descriptors(section[at + 5:at + 5 + es_info])))
        at += 5 + es_info
    return streams, pcr_pid


class TsChecker:
    def __init__(self):
        self.errors = []
        self.packets = 0
        self.last_cc = {}
        self.sections = {}       # pid -> bytes being assembled
        self.pmt_pids = set()
        self.pcr_pid = None
        self.pcrs = []           # (packet index, pcr, discontinuity, arrival)
        self.pats = []           # packet indexes of current PATs
        self.pmts = []           # current PMTs: (packet index, arrival, kinds, pmt pid)
        # Every PAT and PMT section, current or not, for their repetition:
        # a receiver that tunes in during a change finds the tables marked
        # as not yet current, and monitors (TR 101 290's PAT and PMT checks)
        # count every section of the table's id.
        self.pat_marks, self.pmt_marks = [], []
        self.es = None           # pid -> stream_type of the current PMT
        self.es_kind = {}        # pid -> stream kind of the current PMT
        self.es_pids = set()     # every PID a PMT has named
        self.arrivals = []
        self.origin = None       # arrival time that messages count from

    def zero(self):
        return self.origin if self.origin is not None else self.arrivals[0]

    def error(self, text):
        self.errors.append(text)

    # -- input ---------------------------------------------------------------
    def feed_datagram(self, datagram, arrival, rtp=False):
        if rtp:
            payload = rtp_payload(datagram)
            if payload is None:
                self.error("datagram %d is not RTP version 2" % len(self.arrivals))
                return
            datagram = payload
        if len(datagram) % 188:
            self.error("datagram of %d bytes is not whole TS packets" % len(datagram))
        for at in range(0, len(datagram) - 187, 188):
            self.feed(datagram[at:at + 188], arrival)

    def feed(self, p, arrival):
        index = self.packets
        self.packets += 1
        self.arrivals.append(arrival)
        if p[0] != 0x47:
            self.error("packet %d: sync byte 0x%02x" % (index, p[0]))
            return
        pid = ((p[1] & 0x1F) << 8) | p[2]
        if pid == 0x1FFF:
            return
        afc = (p[3] >> 4) & 3
        cc = p[3] & 0x0F
        at = 4
        discontinuity = False
        if afc & 2:
            length = p[4]
            at = 5 + length
            if length > 0:
                flags = p[5]
                discontinuity = bool(flags & 0x80)
                if flags & 0x10 and length >= 7:
                    base = (p[6] << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7)
                    ext = ((p[10] & 1) << 8) | p[11]
                    if pid == self.pcr_pid:
                        self.pcrs.append((index, base * 300 + ext, discontinuity, arrival))
        last = self.last_cc.get(pid)
        if last is not None and not discontinuity:
            want = (last + 1) % 16 if afc & 1 else last
            if cc != want:
                self.error("continuity counter on PID 0x%x: %d after %d at packet %d%s"
                           % (pid, cc, last, index, "" if afc & 1 else " (no payload)"))
        self.last_cc[pid] = cc
        if afc & 1 and p[1] & 0x40 and pid in self.es_pids:
            self._pes_start(pid, p[at:], index)
        if afc & 1 and (pid == 0 or pid in self.pmt_pids):
            self._psi(pid, p, at, index, arrival)

    def _pes_start(self, pid, head, index):
        if len(head) < 4 or head[:3] != b"\x00\x00\x01":
            return
        stream_id, stream_type = head[3], self.es.get(pid)
        if stream_type is None:
            self.error("PES (stream id 0x%02x) on PID 0x%x at packet %d, which the current PMT "
                       "does not name" % (stream_id, pid, index))
            return
        ids = PES_IDS.get(stream_type)
        if ids is not None and stream_id not in ids:
            self.error("PES of stream id 0x%02x on PID 0x%x at packet %d, which the current PMT "
                       "declares as stream type 0x%02x" % (stream_id, pid, index, stream_type))
            return
        found = payload_kind(head)
        kind = self.es_kind.get(pid)
        if found is not None and kind in PAYLOAD_KINDS and found not in PAYLOAD_KINDS[kind]:
            self.error("PES on PID 0x%x at packet %d begins like %s, which the current PMT "
                       "declares as %s" % (pid, index, found, kind))

    # -- tables --------------------------------------------------------------
    def _psi(self, pid, p, at, index, arrival):
        if at >= 188:
            return
        if p[1] & 0x40:
            pointer = p[at]
            held = self.sections.get(pid)
            if held is not None:
                self._section(pid, held + p[at + 1:at + 1 + pointer], index, arrival)
            self.sections[pid] = bytes(p[at + 1 + pointer:])
        elif pid in self.sections:
            self.sections[pid] += bytes(p[at:])
        else:
            return
        data = self.sections[pid]
        # Whole sections in the held bytes; stuffing (0xFF) ends them.
        while len(data) >= 3 and data[0] != 0xFF:
            length = ((data[1] & 0x0F) << 8) | data[2]
            if len(data) < 3 + length:
                self.sections[pid] = data
                return
            self._section(pid, data[:3 + length], index, arrival)
            data = data[3 + length:]
        self.sections[pid] = None if not data or data[0] == 0xFF else data
        if self.sections[pid] is None:
            del self.sections[pid]

    def _section(self, pid, section, index, arrival):
        if len(section) < 12:
            self.error("short section (%d bytes) on PID 0x%x" % (len(section), pid))
            return
        body, crc = section[:-4], struct.unpack(">I", section[-4:])[0]
        if crc32_mpeg(body) != crc:
            self.error("CRC_32 wrong in table 0x%02x on PID 0x%x at packet %d"
                       % (section[0], pid, index))
            return
        current = section[5] & 1
        if pid == 0 and section[0] == 0x00:
            self.pat_marks.append(index)
            if not current:
                return
            self.pats.append(index)
            pids = set()
            for at in range(8, len(section) - 4 - 3, 4):
                program = (section[at] << 8) | section[at + 1]
                if program:
                    pids.add(((section[at + 2] & 0x1F) << 8) | section[at + 3])
            self.pmt_pids = pids
        elif section[0] == 0x02:
            self.pmt_marks.append(index)
            if not current:
                return
            streams, self.pcr_pid = parse_pmt(section)
            self.es = {es_pid: t for t, es_pid, _ in streams}
            self.es_kind = {es_pid: stream_kind(t, d) for t, es_pid, d in streams}
            self.es_pids |= set(self.es)
            kinds = sorted(stream_kind(t, d) for t, _, d in streams)
            self.pmts.append((index, arrival, kinds, pid))

    # -- verdict -------------------------------------------------------------
    def stream_times(self):
        """Stream time (s) of each packet from the first PCR on, interpolated
        between PCRs; a PCR step is bridged by the arrival time."""
        if len(self.pcrs) < 2:
            return {}
        axis = [0.0]
        for (_, a, _, ta), (_, b, disc, tb) in zip(self.pcrs, self.pcrs[1:]):
            delta = ((b - a) % PCR_WRAP) / PCR_HZ
            if disc or delta > STEP:
                delta = max(0.0, tb - ta)
            axis.append(axis[-1] + delta)
        times = {}
        for k in range(len(self.pcrs) - 1):
            i0, i1 = self.pcrs[k][0], self.pcrs[k + 1][0]
            t0, t1 = axis[k], axis[k + 1]
            for i in range(i0, i1):
                times[i] = t0 + (t1 - t0) * (i - i0) / (i1 - i0)
        times[self.pcrs[-1][0]] = axis[-1]
        return times

    def check_pcr(self):
        if not self.pcrs:
            self.error("no PCR on the PCR PID (0x%x)" % (self.pcr_pid or 0)
                       if self.pcr_pid is not None else "no PMT, so no PCR PID")
            return
        worst = 0.0
        for (_, a, _, ta), (i, b, disc, tb) in zip(self.pcrs, self.pcrs[1:]):
            if disc:
                continue
            forward = (b - a) % PCR_WRAP
            if forward > PCR_WRAP // 2:
                self.error("PCR steps back by %.3f s without discontinuity_indicator "
                           "at packet %d (arrival +%.2f s)"
                           % ((PCR_WRAP - forward) / PCR_HZ, i, tb - self.zero()))
            elif forward > STEP * PCR_HZ:
                self.error("PCR steps forward by %.3f s without discontinuity_indicator "
                           "at packet %d (arrival +%.2f s)"
                           % (forward / PCR_HZ, i, tb - self.zero()))
            elif forward > PCR_MAX * PCR_HZ + 0.5:
                worst = max(worst, forward / PCR_HZ)
                self.error("PCR interval of %.1f ms (over %d ms) at packet %d (arrival +%.2f s)"
                           % (forward * 1000 / PCR_HZ, PCR_MAX * 1000, i, tb - self.zero()))

    def check_pcr_arrival(self, pcrs, where=""):
        """PCRs on the wire: the gaps between their arrivals, and the jitter
        of arrival against the PCR's own time line."""
        if len(pcrs) < 2:
            return
        segments = [[pcrs[0][3]]]   # per time line: arrival less PCR time
        starts = [pcrs[0][3]]
        clock = 0.0
        for (_, a, _, ta), (i, b, disc, tb) in zip(pcrs, pcrs[1:]):
            if tb - ta > ARRIVAL_GAP_MAX + 1e-6:
                self.error("PCR arrival gap of %.1f ms (over %d ms) at packet %d (arrival +%.2f s)%s"
                           % ((tb - ta) * 1000, ARRIVAL_GAP_MAX * 1000, i, tb - self.zero(), where))
            forward = (b - a) % PCR_WRAP
            if disc or forward > STEP * PCR_HZ:
                # A new time line: jitter is measured on each one alone.
                segments.append([])
                starts.append(tb)
                clock = 0.0
            else:
                clock += forward / PCR_HZ
            segments[-1].append(tb - clock)
        for start, offsets in zip(starts, segments):
            spread = max(offsets) - min(offsets)
            if spread > JITTER_MAX + 1e-6:
                self.error("PCR arrival jitter of %.1f ms peak to peak (over %d ms) from +%.2f s%s"
                           % (spread * 1000, JITTER_MAX * 1000, start - self.zero(), where))

    def check_repetition(self, what, indexes, times):
        if not indexes:
            self.error("no %s at all" % what)
            return
        if not times:
            return
        first, last = min(times), max(times)
        marks = [times[i] for i in indexes if i in times]
        points = [times[first]] + marks + [times[last]]
        for a, b in zip(points, points[1:]):
            if b - a > PSI_MAX + 1e-6:
                self.error("%s interval of %.0f ms (over %d ms) at stream time %.2f s"
                           % (what, (b - a) * 1000, PSI_MAX * 1000, a))

    def check_legs(self, legs):
        """legs: [(start, end, name, kinds)] in arrival time; kinds a set of
        VIDEO / MPEG_AUDIO / AC3."""
        for start, end, name, kinds in legs:
            want = sorted(kinds)
            mine = [(t, k) for _, t, k, _ in self.pmts if start <= t < end]
            matched = [t for t, k in mine if k == want]
            if not matched:
                seen = sorted({", ".join(k) for _, k in mine}) or ["no PMT"]
                self.error("leg '%s' (+%.1f s): no PMT with [%s]; saw %s"
                           % (name, start - self.zero(), ", ".join(want), "; ".join(seen)))
                continue
            if matched[0] > start + LEG_SETTLE:
                self.error("leg '%s': the matching PMT came %.2f s after the change (over %.0f s)"
                           % (name, matched[0] - start, LEG_SETTLE))
            wrong = [(t, k) for t, k in mine if t > matched[0] and k != want]
            if wrong:
                self.error("leg '%s': PMT with [%s] at +%.2f s after the change, want [%s]"
                           % (name, ", ".join(wrong[0][1]), wrong[0][0] - start, ", ".join(want)))

    def finish(self, legs=(), timed=True):
        """timed: the arrivals are capture times (not a file's)."""
        if self.packets == 0:
            self.error("no TS packets captured")
            return self.errors
        times = self.stream_times()
        self.check_pcr()
        if timed and legs:
            # On each service, once its change has settled: a change itself
            # pauses the source.
            for start, end, name, _ in legs:
                self.check_pcr_arrival([p for p in self.pcrs if start + LEG_SETTLE <= p[3] < end],
                                       " on leg '%s'" % name)
        elif timed:
            self.check_pcr_arrival(self.pcrs)
        self.check_repetition("PAT", self.pat_marks, times)
        self.check_repetition("PMT", self.pmt_marks, times)
        if legs:
            self.check_legs(legs)
        return self.errors


def main(argv):
    """ts_checker.py FILE [--rtp]: checks a capture of TS (whole packets) or,
    with --rtp, a file of 2-byte-length-prefixed RTP datagrams."""
    if len(argv) < 2:
        sys.stderr.write("usage: ts_checker.py FILE [--rtp]\n")
        return 2
    data = open(argv[1], "rb").read()
    checker = TsChecker()
    if "--rtp" in argv:
        at = 0
        while at + 2 <= len(data):
            n = struct.unpack(">H", data[at:at + 2])[0]
            checker.feed_datagram(data[at + 2:at + 2 + n], 0.0, rtp=True)
            at += 2 + n
    else:
        checker.feed_datagram(data, 0.0)
    errors = checker.finish(timed=False)
    for e in errors:
        print(e)
    print("%d packets, %d PCRs, %d PATs, %d PMTs: %s"
          % (checker.packets, len(checker.pcrs), len(checker.pats), len(checker.pmts),
             "%d errors" % len(errors) if errors else "clean"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
