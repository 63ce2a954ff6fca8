"""The TS checker against small synthetic streams: a clean one passes, and
each fault (a bad continuity counter, a bad CRC, a PCR gap, a PCR step
without discontinuity_indicator, late tables, a PMT that does not match the
service, a PES that the PMT does not declare) gives its own error line."""

import os
import struct
import subprocess
import tempfile
import unittest

from ts_checker import (AAC, AC3, EAC3, H264, HEVC, LEG_SETTLE, MPEG_AUDIO, VIDEO, TsChecker,
                        crc32_mpeg,
                        rtp_payload)

PMT_PID, VIDEO_PID, AUDIO_PID = 0x100, 0x101, 0x102

# A PAT of program 1 on PMT PID 0x100, as one whole packet.
PAT_PACKET = bytes.fromhex(
    "47 40 00 10"      # sync, PUSI, PID 0, payload only, CC 0
    "00"               # pointer_field
    "00 b0 0d"         # table_id 0 (PAT), section_syntax 1, section_length 13
    "00 01"            # transport_stream_id 1
    "c1"               # version 0, current_next 1
    "00 00"            # section_number, last_section_number
    "00 01 e1 00"      # program 1 -> PMT PID 0x100
) + struct.pack(">I", crc32_mpeg(bytes.fromhex("00b00d0001c100000001e100")))
PAT_PACKET += b"\xff" * (188 - len(PAT_PACKET))


def packet(pid, cc, payload=b"", pusi=False, adaptation=None):
    """One TS packet; adaptation is the adaptation field's bytes after its
    length byte (flags first), or None for none."""
    afc = (1 if payload or adaptation is None else 0) | (2 if adaptation is not None else 0)
    head = bytes([0x47, (0x40 if pusi else 0) | (pid >> 8), pid & 0xFF, (afc << 4) | (cc & 15)])
    room = 184 - len(payload)
    if adaptation is None:
        return head + payload + b"\xff" * room
    field = adaptation + b"\xff" * (room - 1 - len(adaptation))
    return head + bytes([len(field)]) + field + payload


def pcr_field(pcr_27mhz, discontinuity=False):
    base, ext = divmod(pcr_27mhz, 300)
    return bytes([(0x80 if discontinuity else 0) | 0x10, (base >> 25) & 0xFF, (base >> 17) & 0xFF,
                  (base >> 9) & 0xFF, (base >> 1) & 0xFF, ((base & 1) << 7) | 0x7E | (ext >> 8),
                  ext & 0xFF])


def section_packet(pid, cc, table):
    return packet(pid, cc, b"\x00" + table + struct.pack(">I", crc32_mpeg(table)), pusi=True)


def pmt_table(entries, pcr_pid=VIDEO_PID, version=0):
    """entries: [(stream_type, pid, descriptor bytes)]."""
    body = b"".join(bytes([t, 0xE0 | pid >> 8, pid & 0xFF, 0xF0 | len(d) >> 8, len(d) & 0xFF]) + d
                    for t, pid, d in entries)
    length = 9 + len(body) + 4
    return (bytes([0x02, 0xB0 | length >> 8, length & 0xFF, 0x00, 0x01, 0xC1 | version << 1, 0, 0,
                   0xE0 | pcr_pid >> 8, pcr_pid & 0xFF, 0xF0, 0x00]) + body)


TEST_CARD = [(0x02, VIDEO_PID, b""), (0x04, AUDIO_PID, b"")]
CINEMA_AC3 = [(0x02, VIDEO_PID, b""), (0x06, AUDIO_PID, b"\x6a\x01\x00")]


class Stream:
    """Builds a stream of 10 ms ticks: each tick has a PCR packet and a
    video packet; tables every `tables` ticks."""

    def __init__(self, entries=TEST_CARD, tables=5):
        self.entries, self.tables = entries, tables
        self.cc = {}
        self.packets = []        # (arrival, bytes)
        self.pcr = 27_000_000
        self.arrival = 1000.0

    def next_cc(self, pid, payload=True):
        cc = self.cc.get(pid, 15)
        if payload:
            cc = (cc + 1) % 16
        self.cc[pid] = cc
        return cc

    def tick(self, ms=10, discontinuity=False, pcr_step=0, current=True, late=0.0, stall=0.0):
        """late: this tick's packets arrive so much later than their time;
        stall: the wire pauses so long before it, for every later tick."""
        self.pcr = (self.pcr + ms * 27_000 + pcr_step) % ((1 << 33) * 300)
        self.arrival += ms / 1000 + stall
        arrival = self.arrival + late
        if len(self.packets) // 3 % self.tables == 0:
            pat, pmt = bytearray(PAT_PACKET[5:17]), bytearray(pmt_table(self.entries))
            if not current:  # current_next_indicator 0
                pat[5] &= 0xFE
                pmt[5] &= 0xFE
            self.packets.append((arrival, section_packet(0, self.next_cc(0), bytes(pat))))
            self.packets.append((arrival, section_packet(
                PMT_PID, self.next_cc(PMT_PID), bytes(pmt))))
        self.packets.append((arrival, packet(VIDEO_PID, self.next_cc(VIDEO_PID, False),
                                              adaptation=pcr_field(self.pcr, discontinuity))))
        self.packets.append((arrival, packet(VIDEO_PID, self.next_cc(VIDEO_PID), b"\0" * 184)))
        self.packets.append((arrival, packet(AUDIO_PID, self.next_cc(AUDIO_PID), b"\0" * 184)))

    def run(self, ticks, **kw):
        for _ in range(ticks):
            self.tick(**kw)
        return self

    def check(self, legs=(), rtp=False):
        c = TsChecker()
        for arrival, p in self.packets:
            if rtp:
                c.feed_datagram(b"\x80\x21\x00\x01" + b"\0" * 8 + p, arrival, rtp=True)
            else:
                c.feed(p, arrival)
        return c.finish(legs)


class TsCheckerTest(unittest.TestCase):
    def assertOneError(self, errors, text):
        self.assertEqual(len(errors), 1, errors)
        self.assertIn(text, errors[0])

    def test_fixture_pat_is_well_formed(self):
        self.assertEqual(len(PAT_PACKET), 188)
        c = TsChecker()
        c.feed(PAT_PACKET, 0.0)
        self.assertEqual(c.errors, [])
        self.assertEqual(c.pmt_pids, {PMT_PID})

    def test_clean_stream_passes_plain_and_over_rtp(self):
        for rtp in (False, True):
            with self.subTest(rtp=rtp):
                self.assertEqual(Stream().run(100).check(rtp=rtp), [])

    def test_bad_continuity_counter(self):
        s = Stream().run(20)
        at = [i for i, (_, p) in enumerate(s.packets) if p[1:3] == b"\x01\x02"][10]
        arrival, p = s.packets[at]
        s.packets[at] = (arrival, p[:3] + bytes([(p[3] & 0xF0) | ((p[3] + 3) & 0x0F)]) + p[4:])
        errors = s.check()
        # The bad one, and the good one after it.
        self.assertEqual(len(errors), 2, errors)
        self.assertTrue(all("continuity counter on PID 0x102" in e for e in errors), errors)

    def test_packet_without_payload_must_keep_its_counter(self):
        s = Stream().run(20)
        # The PCR packets carry no payload; one that counts up is wrong.
        at = next(i for i, (_, p) in enumerate(s.packets)
                  if i > 30 and ((p[1] & 0x1F) << 8 | p[2]) == VIDEO_PID and p[3] >> 4 == 2)
        arrival, p = s.packets[at]
        s.packets[at] = (arrival, p[:3] + bytes([0x20 | ((p[3] + 1) & 0x0F)]) + p[4:])
        errors = s.check()
        self.assertTrue(any("(no payload)" in e for e in errors), errors)

    def test_bad_crc(self):
        s = Stream().run(20)
        at = next(i for i, (_, p) in enumerate(s.packets) if i > 10 and p[1:3] == b"\x41\x00")
        arrival, p = s.packets[at]
        s.packets[at] = (arrival, p[:12] + bytes([p[12] ^ 0x01]) + p[13:])
        self.assertOneError(s.check(), "CRC_32 wrong in table 0x02 on PID 0x100")

    def test_pcr_gap(self):
        s = Stream().run(20)
        s.tick(ms=60)
        s.run(20)
        errors = s.check()
        # A gap in value that is a gap on the wire as well.
        self.assertEqual(len(errors), 2, errors)
        self.assertIn("PCR interval of 60.0 ms (over 40 ms)", errors[0])
        self.assertIn("PCR arrival gap of 60.0 ms (over 50 ms)", errors[1])

    def test_pcrs_spaced_on_the_wire(self):
        # (name, how the 60 ticks come, the kinds of error expected)
        on_time = [{}] * 20
        cases = [
            ("as their clock says", [{}] * 60, []),
            ("a constant delay", [{"late": 0.3}] * 60, []),
            ("a little jitter", on_time + [{"late": 0.007 * (k % 2)} for k in range(40)], []),
            ("jitter of 20 ms", on_time + [{"late": 0.020 * (k % 2)} for k in range(40)],
             ["PCR arrival jitter of 20.0 ms"]),
            # Six PCRs 10 ms apart held and sent at once, as the filler PCRs
            # of a pack once left.
            ("bursts", on_time + [{"late": 0.010 * (5 - k % 6)} for k in range(40)],
             ["PCR arrival gap of 60.0 ms", "PCR arrival jitter of 50.0 ms"]),
            ("a stall of the wire", on_time + [{"stall": 0.045}] + [{}] * 39,
             ["PCR arrival gap of 55.0 ms", "PCR arrival jitter of 45.0 ms"]),
            ("a new time line at a discontinuity", on_time + [
                {"stall": 0.030, "pcr_step": 27_000_000 * 5, "discontinuity": True}] + [{}] * 39,
             []),
        ]
        for name, ticks, texts in cases:
            with self.subTest(name):
                s = Stream()
                for kw in ticks:
                    s.tick(**kw)
                errors = s.check()
                for text in texts:
                    self.assertTrue(any(text in e for e in errors), (text, errors))
                for e in errors:
                    self.assertTrue(any(text in e for text in texts), (e, texts))
                if not texts:
                    self.assertEqual(errors, [])

    def test_pcr_arrival_is_judged_per_leg(self):
        # A pause of the wire at a change (1000.2 s) is the change's; the same
        # pause within a leg, once it has settled, is a fault of that leg.
        s = Stream().run(20)
        s.tick(stall=0.3)
        s.run(400)
        settled = 1000.1 - LEG_SETTLE
        self.assertEqual(s.check([(1000.0, 1000.2, "Test Card", {VIDEO, MPEG_AUDIO}),
                                  (1000.2, 1004.7, "Test Card", {VIDEO, MPEG_AUDIO})]), [])
        errors = s.check([(settled, 1004.7, "Test Card", {VIDEO, MPEG_AUDIO})])
        self.assertEqual(len(errors), 2, errors)
        self.assertIn("PCR arrival gap of 310.0 ms (over 50 ms)", errors[0])
        self.assertIn("on leg 'Test Card'", errors[0])
        self.assertIn("PCR arrival jitter of 300.0 ms", errors[1])

    def test_pcr_steps_need_the_discontinuity_indicator(self):
        cases = [("back", -6 * 27_000_000, "steps back by 5.990 s"),
                 ("forward", 30 * 27_000_000, "steps forward by 30.010 s")]
        for name, step, text in cases:
            with self.subTest(name):
                s = Stream().run(20)
                s.tick(pcr_step=step)
                s.run(20)
                self.assertOneError(s.check(), text)
            with self.subTest(name + " with the indicator"):
                s = Stream().run(20)
                s.tick(pcr_step=step, discontinuity=True)
                s.run(20)
                self.assertEqual(s.check(), [])

    def test_pcr_across_the_33_bit_wrap_is_no_step(self):
        s = Stream()
        s.pcr = (1 << 33) * 300 - 5 * 270_000   # five ticks before the wrap
        s.run(20)
        self.assertLess(s.pcr, 20 * 270_000, "the fixture's PCR did not wrap")
        self.assertEqual(s.check(), [])

    def test_tables_every_100_ms(self):
        self.assertEqual(Stream(tables=10).run(60).check(), [])
        errors = Stream(tables=12).run(60).check()
        self.assertTrue(any("PAT interval of 120 ms" in e for e in errors), errors)
        self.assertTrue(any("PMT interval of 120 ms" in e for e in errors), errors)
        # Tables marked not current (during a change) count for their
        # repetition, but not for what the service carries.
        stream = Stream(tables=10).run(20)
        stream.run(30, current=False).run(20)
        self.assertEqual(stream.check(), [])
        legs = [(1000.25, 1000.45, "Test Card", {VIDEO, MPEG_AUDIO})]
        self.assertOneError(Stream(TEST_CARD, tables=10).run(20).run(40, current=False).check(legs),
                            "no PMT with [mpeg-audio, video]; saw no PMT")

    def test_pmt_must_match_the_service(self):
        start = 1000.0
        legs = [(start, start + 2, "Cinema AC3", {VIDEO, AC3})]
        self.assertEqual(Stream(CINEMA_AC3).run(100).check(legs), [])
        no_descriptor = [(0x02, VIDEO_PID, b""), (0x06, AUDIO_PID, b"")]
        errors = Stream(no_descriptor).run(100).check(legs)
        self.assertOneError(errors, "private data without AC-3 descriptor")
        # A stream too many: Test Card's PMT on the "Silent Picture" leg.
        errors = Stream(TEST_CARD).run(100).check([(start, start + 2, "Silent Picture", {VIDEO})])
        self.assertOneError(errors, "no PMT with [video]; saw mpeg-audio, video")
        self.assertEqual(Stream(TEST_CARD).run(100).check(
            [(start, start + 2, "Test Card", {VIDEO, MPEG_AUDIO})]), [])

    def test_pes_goes_with_the_current_pmt(self):
        silent = [(0x02, VIDEO_PID, b"")]
        cases = [
            ("AC-3 before the PMT that declares it", None, 0xBD, "declares as stream type 0x04"),
            ("AC-3 after it", CINEMA_AC3, 0xBD, None),
            ("mp2 after a PMT without audio", silent, 0xC0, "does not name"),
            ("video", None, 0xE0, None),
        ]
        for name, entries, stream_id, text in cases:
            with self.subTest(name):
                s = Stream(TEST_CARD).run(20)
                if entries is not None:
                    s.packets.append((s.arrival, section_packet(
                        PMT_PID, s.next_cc(PMT_PID), pmt_table(entries, version=1))))
                pid = VIDEO_PID if stream_id == 0xE0 else AUDIO_PID
                pes = bytes([0, 0, 1, stream_id, 0, 0, 0x80, 0, 0])
                s.packets.append((s.arrival, packet(pid, s.next_cc(pid), pes, pusi=True)))
                errors = s.check()
                if text is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertOneError(errors, text)

    def test_new_codecs_in_the_pmt_and_their_pes(self):
        hd = [(0x1B, VIDEO_PID, b""), (0x0F, AUDIO_PID, b"")]           # H.264, AAC in ADTS
        uhd = [(0x24, VIDEO_PID, b""), (0x06, AUDIO_PID, b"\x7a\x01\x00")]  # HEVC, E-AC-3
        start = 1000.0
        self.assertEqual(Stream(hd).run(100).check([(start, start + 2, "HD", {H264, AAC})]), [])
        self.assertEqual(Stream(uhd).run(100).check([(start, start + 2, "UHD", {HEVC, EAC3})]),
                         [])
        # E-AC-3 declared as plain AC-3 is another service.
        errors = Stream(CINEMA_AC3).run(100).check([(start, start + 2, "UHD", {VIDEO, EAC3})])
        self.assertOneError(errors, "no PMT with [eac3, video]; saw ac3, video")

        # The first bytes of each PES payload against what the PMT declares.
        sps = b"\x00\x00\x00\x01\x67\x64\x00\x28"        # H.264 SPS
        vps = b"\x00\x00\x01\x40\x01\x0c"                  # HEVC VPS
        sequence = b"\x00\x00\x01\xb3\x2d\x02"             # MPEG-2 sequence header
        adts = b"\xff\xf1\x4c\x80\x19\x1f"
        mp2 = b"\xff\xfd\xa4\x44"
        eac3 = b"\x0b\x77\x01\x7f\x34\x80"                 # bsid 16
        ac3 = b"\x0b\x77\x12\x34\x14\x40"                  # bsid 8
        cases = [
            ("H.264 SPS under H.264", hd, 0xE0, sps, None),
            ("MPEG-2 under H.264", hd, 0xE0, sequence, "begins like mpeg-video, which the current "
                                                        "PMT declares as h264"),
            ("HEVC VPS under HEVC", uhd, 0xE0, vps, None),
            ("H.264 under HEVC", uhd, 0xE0, sps, "begins like h264"),
            ("a slice under H.264", hd, 0xE0, b"\x00\x00\x01\x21\x9a", None),  # not told
            ("ADTS under AAC", hd, 0xC0, adts, None),
            ("MPEG audio under AAC", hd, 0xC0, mp2, "begins like mpeg-audio"),
            ("E-AC-3 under E-AC-3", uhd, 0xBD, eac3, None),
            ("AC-3 under E-AC-3", uhd, 0xBD, ac3, "begins like ac3, which the current PMT "
                                                 "declares as eac3"),
            ("E-AC-3 under AC-3", CINEMA_AC3, 0xBD, eac3, "begins like eac3"),
            ("mid-frame bytes", hd, 0xC0, b"\x12\x34", None),
        ]
        for name, entries, stream_id, payload, text in cases:
            with self.subTest(name):
                s = Stream(entries).run(20)
                pid = VIDEO_PID if stream_id == 0xE0 else AUDIO_PID
                pes = bytes([0, 0, 1, stream_id, 0, 0, 0x80, 0, 0]) + payload
                s.packets.append((s.arrival, packet(pid, s.next_cc(pid), pes, pusi=True)))
                errors = s.check()
                if text is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertOneError(errors, text)

    def test_rtp_payload_skips_csrcs_and_extension(self):
        ts = PAT_PACKET
        plain = b"\x80\x21\x00\x01" + b"\0" * 8 + ts
        with_csrc_and_ext = (b"\x91\x21\x00\x01" + b"\0" * 8 + b"\0" * 4
                             + b"\xbe\xde\x00\x01" + b"\0" * 4 + ts)
        self.assertEqual(rtp_payload(plain), ts)
        self.assertEqual(rtp_payload(with_csrc_and_ext), ts)
        self.assertIsNone(rtp_payload(b"\x40" + plain[1:]))


class AgainstFfmpegTest(unittest.TestCase):
    """ffmpeg's own TS muxer: with tight PCR and table periods it reads clean,
    with its defaults (PCR about every 80 ms here) it does not."""

    def mux(self, folder, options):
        dist = os.environ.get("NIMBUS_DIST",
                              os.path.join(os.path.dirname(__file__), "..", "..", "build", "dist"))
        source = os.path.join(dist, "media", "test_card.mpg")
        self.assertTrue(os.path.isfile(source), "no sample at %s (build first)" % source)
        out = os.path.join(folder, "out.ts")
        r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, "-c", "copy", "-t", "5",
                            "-f", "mpegts"] + options + [out], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        c = TsChecker()
        c.feed_datagram(open(out, "rb").read(), 0.0)
        return c.finish(timed=False)

    def test_ffmpeg_muxer(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(self.mux(folder, ["-pcr_period", "20", "-pat_period", "0.05"]), [])
            errors = self.mux(folder, [])
            self.assertTrue(any("PCR interval" in e for e in errors), errors[:5])


if __name__ == "__main__":
    unittest.main(verbosity=2)
