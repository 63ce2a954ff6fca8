"""The tour's judgement of a player's decoded frames: a gap over 2 s fails,
except for the time a leg's service has no such stream."""

import unittest

from players import AUDIO, VIDEO
from test_tour import gaps, limited_legs

# Four legs of 6 s; the third has no video, the fourth no audio.
LEGS = [(0, 6, "Test Card", {VIDEO, AUDIO}), (6, 12, "Cinema AC3", {VIDEO, AUDIO}),
        (12, 18, "Radio Tone", {AUDIO}), (18, 24, "Silent Picture", {VIDEO})]


def frames(start, end, step=0.04):
    return [start + i * step for i in range(int((end - start) / step) + 1)]


class GapsTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("steady frames", VIDEO, frames(0, 12) + frames(18.5, 24), []),
            ("1.9 s after a change", VIDEO, frames(0, 6) + frames(7.9, 12) + frames(18.5, 24), []),
            ("2.5 s after a change", VIDEO, frames(0, 6) + frames(8.5, 12) + frames(18.5, 24),
             [(6.0, 8.5)]),
            # No video on the third leg: its 6 s are allowed, plus 2 s.
            ("back 1.5 s after the leg without", VIDEO, frames(0, 12) + frames(19.5, 24), []),
            ("back 3 s after the leg without", VIDEO, frames(0, 12) + frames(21, 24), [(12.0, 21.0)]),
            ("never back", VIDEO, frames(0, 12), [(12.0, 24.0)]),
            ("stops before the end", VIDEO, frames(0, 12) + frames(18.5, 21), [(21.0, 24.0)]),
            ("none where none is sent", AUDIO, frames(0, 18), []),
            ("nothing at all", AUDIO, [], [(0.0, 24.0)]),
        ]
        for name, kind, times, want in cases:
            with self.subTest(name):
                got = [(round(a, 1), round(b, 1)) for a, b, _, _ in gaps(times, LEGS, kind, 0, 24)]
                self.assertEqual(got, want)

    def test_a_longer_gap_may_be_allowed(self):
        times = frames(0, 8) + frames(11, 24)  # 3 s without video
        self.assertEqual(len(gaps(times, LEGS, VIDEO, 0, 24)), 1)
        self.assertEqual(gaps(times, LEGS, VIDEO, 0, 24, allowed=4.0), [])

    def test_lacking_time_is_reported(self):
        (a, b, gap, lacking), = gaps(frames(0, 12) + frames(21, 24), LEGS, VIDEO, 0, 24)
        self.assertAlmostEqual(gap, 9.0, places=1)
        self.assertEqual(lacking, 6)


class LimitsTest(unittest.TestCase):
    """Which kinds a limit excuses on which legs of the tour, per output."""

    TOUR = [(0, 6, "Test Card", {VIDEO, AUDIO}), (6, 12, "Cinema AC3", {VIDEO, AUDIO}),
            (12, 18, "Silent Picture", {VIDEO}), (18, 24, "Radio Tone", {AUDIO}),
            (24, 30, "Test Card", {VIDEO, AUDIO})]
    LIMITS = {"one": ("Cinema AC3", AUDIO, "why"),
              "late": ("Cinema AC3", AUDIO, "why", {"outputs": ("http",), "onwards": True}),
              "only": ("Test Card", VIDEO, "why", {"outputs": ("ts_udp",)}),
              ("own", "es_rtp"): ("Radio Tone", AUDIO, "why"),
              "own": ("Silent Picture", VIDEO, "why")}

    def test_cases(self):
        both, video, audio = {VIDEO, AUDIO}, {VIDEO}, {AUDIO}
        cases = [
            # A limit without a scope: its leg, on every output.
            ("one", "http", [both, video, video, audio, both], [1]),
            ("one", "ts_udp", [both, video, video, audio, both], [1]),
            # From its leg to the end of the tour, the first Test Card still
            # judged; on its outputs only.
            ("late", "http", [both, video, video, set(), video], [1, 2, 3, 4]),
            ("late", "ts_udp", [both, both, video, audio, both], []),
            # Every leg of that name.
            ("only", "ts_udp", [audio, both, video, audio, audio], [0, 4]),
            ("only", "http", [both, both, video, audio, both], []),
            ("none", "http", [both, both, video, audio, both], []),
            # One for an output of its own comes before the player's own.
            ("own", "es_rtp", [both, both, video, set(), both], [3]),
            ("own", "http", [both, both, set(), audio, both], [2]),
        ]
        for name, output, kinds, limited in cases:
            with self.subTest(name=name, output=output):
                legs, got = limited_legs(name, output, self.TOUR, self.LIMITS)
                self.assertEqual([k for _, _, _, k in legs], kinds)
                self.assertEqual(got, limited)
                self.assertEqual([l[:3] for l in legs], [l[:3] for l in self.TOUR])

if __name__ == "__main__":
    unittest.main(verbosity=2)
