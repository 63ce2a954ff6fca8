"""Shared bits of the XNS end-to-end tests: the client, and pack checks."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "xns_client"))

from xns_client import XnsClient, XnsError, parse_listing  # noqa: E402,F401

XNS_PORT = 1400
SETTINGS = {"EnableXNS": 1, "XNS_PORT": XNS_PORT}


def pack_end(data):
    """Walks one program-stream pack (ISO/IEC 13818-1 2.5.3.3): the pack
    header, then PES packets by their 16-bit lengths. Returns the offset where
    the pack ends, or None when the bytes do not form a pack."""
    if data[:4] != b"\x00\x00\x01\xba":
        return None
    if len(data) >= 14 and data[4] >> 6 == 1:  # MPEG-2 pack header
        at = 14 + (data[13] & 7)                # pack_stuffing_length
    else:                                       # MPEG-1 pack header
        at = 12
    while at < len(data):
        if data[at:at + 3] != b"\x00\x00\x01" or at + 6 > len(data):
            return None
        if data[at + 3] == 0xBA:  # the next pack begins
            break
        at += 6 + int.from_bytes(data[at + 4:at + 6], "big")
    return at


def pack_scr(data):
    """The 33-bit SCR base of an MPEG-2 pack header."""
    b = data[4:9]
    return ((((b[0] >> 3) & 7) << 30) | ((b[0] & 3) << 28) | (b[1] << 20) |
            ((b[2] >> 3) << 15) | ((b[2] & 3) << 13) | (b[3] << 5) | (b[4] >> 3))
