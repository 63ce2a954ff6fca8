"""The shipped ch_favorites.so against the channels.ini that make-media writes,
in a copy of the dist tree: it finds the file beside the copy's core library
and offers the groups, pages, flags and tuning data that the file implies."""

import ctypes
import os
import unittest

import harness

PAGE = 80


class Entry(ctypes.LittleEndianStructure):
    _pack_ = 1
    _fields_ = [("id", ctypes.c_uint32), ("flags", ctypes.c_uint8),
                ("unused", ctypes.c_uint8 * 3), ("name", ctypes.c_char * 65)]


class Record(ctypes.LittleEndianStructure):
    _pack_ = 1
    _fields_ = [("count", ctypes.c_int32), ("entries", Entry * 80)]


class FavoritesCatalogueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert ctypes.sizeof(Record) == 5844
        # A copy of dist, not started: only its files are used.
        cls.host = harness.Host(start=False)
        path = os.path.join(cls.host.folder, "Plugins", "NRL", "ch_favorites.so")
        if not os.path.isfile(path):
            raise AssertionError("no %s: the favourites sub-plug-in was not built" % path)
        cls.lib = ctypes.CDLL(path)
        for name in ("IsConnected", "GetFavList", "GetChList", "FillTpInfo"):
            getattr(cls.lib, name).restype = ctypes.c_int32
        cls.lib.GetChList.argtypes = [ctypes.c_uint32, ctypes.POINTER(Record), ctypes.c_uint32]
        cls.lib.GetFavList.argtypes = [ctypes.POINTER(Record), ctypes.c_uint32]
        cls.lib.FillTpInfo.argtypes = [ctypes.c_uint32, ctypes.c_void_p]

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def page(self, group, page):
        record = Record()
        pages = self.lib.GetChList(group, ctypes.byref(record), page)
        return pages, [(e.id, e.flags, e.name.decode()) for e in record.entries[:record.count]]

    def test_finds_the_copy_of_the_channel_list(self):
        # The library resolved the core library of this copy, not of build/dist.
        with open("/proc/self/maps") as f:
            maps = f.read()
        self.assertIn(os.path.join(self.host.folder, "libdvbcore.so"), maps)
        self.assertEqual(self.lib.IsConnected(), 1)

    def test_groups(self):
        record = Record()
        self.assertEqual(self.lib.GetFavList(ctypes.byref(record), 0), 1)
        groups = [(e.id, e.name.decode()) for e in record.entries[:record.count]]
        self.assertEqual(groups, [(1, "Essentials"), (2, "Big Mix"), (3, "Eighty Channels"),
                                  (4, "All Channels")])

    def test_pages(self):
        cases = [
            # group, page, page count, channel ids on the page
            (1, 0, 1, list(range(1, 5))),
            (2, 0, 2, list(range(1, 81))),
            (2, 1, 2, list(range(81, 91))),
            (3, 0, 1, list(range(5, 85))),
            (3, 1, 0, []),
            (4, 0, 2, list(range(1, 81))),
            (4, 1, 2, list(range(81, 105))),
            (4, 2, 0, []),
            (5, 0, 0, []),
        ]
        for group, page, pages, ids in cases:
            with self.subTest(group=group, page=page):
                got_pages, entries = self.page(group, page)
                self.assertEqual(got_pages, pages)
                self.assertEqual([e[0] for e in entries], ids)

    def test_sample_channels_and_flags(self):
        _, entries = self.page(4, 0)
        by_id = {e[0]: e for e in entries}
        cases = [
            # id, flags (1 video, 2 no letter, 4 red marker), name
            (1, 1, "Test Card"),
            (2, 1, "Cinema AC3"),
            (3, 1, "Silent Picture"),
            (4, 0, "Radio Tone"),
            (5, 1, "Morning News 5"),
            (20, 4, "Nature World 20"),    # scrambled, audio only
            (60, 4, "Nature World 60"),
            (61, 1, "Late Show 61"),
        ]
        for cid, flags, name in cases:
            with self.subTest(id=cid):
                self.assertEqual(by_id[cid], (cid, flags, name))

    def test_tuning_data(self):
        for cid, result in ((4, 1), (104, 1), (105, 0), (0, 0)):
            with self.subTest(id=cid):
                block = (ctypes.c_uint8 * 80)(*([0xAA] * 80))
                self.assertEqual(self.lib.FillTpInfo(cid, block), result)
                if result:
                    want = b"NRTP" + cid.to_bytes(4, "little") + bytes(64) + b"\xaa" * 8
                else:
                    want = b"\xaa" * 80
                self.assertEqual(bytes(block), want)


if __name__ == "__main__":
    harness.main()
