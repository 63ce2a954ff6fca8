#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target family into OUT/<family>/.

The seeds are small, built here field by field, so nothing binary is kept in
the repository. Families: ingest (a config byte, then program-stream packs),
packs (a chunk size byte, four offset bytes, then a program-stream file for
the host's pack reader), http (one request each), xns (a config byte, then
commands separated by NUL bytes), settings (Settings.ini files).
"""
import os
import struct
import sys


def pack_header(scr, mux_rate=15000, stuffing=0):
    """ISO/IEC 13818-1 pack header: start code, SCR base, mux rate, stuffing."""
    h = bytearray(b"\x00\x00\x01\xba")
    h.append(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03))  # '01', SCR 32..30, marker, 29..28
    h.append((scr >> 20) & 0xFF)                                  # SCR 27..20
    h.append(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03))  # SCR 19..15, marker, 14..13
    h.append((scr >> 5) & 0xFF)                                   # SCR 12..5
    h.append(((scr << 3) & 0xF8) | 0x04)                          # SCR 4..0, marker, extension 8..7
    h.append(0x01)                                                # extension 6..0, marker
    h += bytes([(mux_rate >> 14) & 0xFF, (mux_rate >> 6) & 0xFF,  # program_mux_rate, 22 bits,
                ((mux_rate << 2) & 0xFC) | 0x03])                 # then two marker bits
    h.append(0xF8 | stuffing)                                     # reserved, pack_stuffing_length
    h += b"\xff" * stuffing
    return bytes(h)


def pts_field(pts):
    """Five bytes: '0010', PTS 32..30, marker, 29..15, marker, 14..0, marker."""
    return bytes([0x21 | ((pts >> 29) & 0x0E),
                  (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1,
                  (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1])


def pes(stream_id, payload, pts=None, length=None):
    """PES packet with the '10' flags byte; a PTS when given. `length`
    overrides PES_packet_length (to claim more bytes than there are)."""
    optional = pts_field(pts) if pts is not None else b""
    body = bytes([0x81, 0x80 if pts is not None else 0x00, len(optional)]) + optional + payload
    declared = len(body) if length is None else length
    return b"\x00\x00\x01" + bytes([stream_id]) + struct.pack(">H", declared) + body


def system_header():
    """A system header (stream id BB) as a pack may carry before its PES."""
    body = bytes([0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF, 0xC0, 0xC0, 0x20, 0xE0, 0xE0, 0xE8])
    return b"\x00\x00\x01\xbb" + struct.pack(">H", len(body)) + body


def padding(n):
    return b"\x00\x00\x01\xbe" + struct.pack(">H", n) + b"\xff" * n


def audio_payload(n, bitrate_index=12):
    """MPEG-1 Layer II frame header (no CRC, 48 kHz), then filler."""
    frame = bytes([0xFF, 0xFD, (bitrate_index << 4) | 0x04, 0x00])
    return (frame + bytes(range(256)) * (n // 256 + 1))[:n]


def video_payload(n):
    """Sequence header, group, P picture, then slices every 400 bytes."""
    out = bytearray()
    out += b"\x00\x00\x01\xb3" + bytes([0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18])
    out += b"\x00\x00\x01\xb8" + bytes([0x00, 0x08, 0x00, 0x00])
    out += b"\x00\x00\x01\x00" + bytes([0x12, 0x50, 0xFF, 0x07, 0x80])  # temporal ref 73, P, f_code 7
    slice_no = 1
    while len(out) < n:
        out += b"\x00\x00\x01" + bytes([slice_no]) + bytes((i * 7 + 1) & 0xFF or 1 for i in range(396))
        slice_no = slice_no % 0xAF + 1
        if slice_no == 5:
            out += b"\x00\x00\x01\x00" + bytes([0x08, 0x18, 0xFF, 0x04, 0xC8])  # a B picture
    return bytes(out[:n])


def private_payload(n, substream=True):
    """AC-3 in private stream 1, with or without the 80 02 00 01 header."""
    head = b"\x80\x02\x00\x01" if substream else b""
    return (head + b"\x0b\x77" + bytes(range(1, 255)) * (n // 254 + 1))[:n]


def pack(scr, *packets, stuffing=0):
    return pack_header(scr, stuffing=stuffing) + b"".join(packets)


def ps_sequences():
    """Program-stream byte strings, each a few packs long."""
    a = pack(3600, pes(0xC0, audio_payload(1000), pts=3600))
    a2 = pack(7200, pes(0xC0, audio_payload(1001, 0), pts=7200))
    a3 = pack(10800, pes(0xC1, audio_payload(3, 15), pts=10800))  # piece size 0
    v = pack(5400, system_header(), pes(0xE0, video_payload(3000), pts=9000))
    v2 = pack(9000, pes(0xE0, video_payload(900), pts=12600), stuffing=3)
    p1 = pack(12600, pes(0xBD, private_payload(1536), pts=12600))
    p2 = pack(16200, padding(20), pes(0xBD, private_payload(700, substream=False)))
    mpeg1 = b"\x00\x00\x01\xba\x21\x00\x01\x00\x01\x80\x00\x01"  # '0010' MPEG-1 header
    end = b"\x00\x00\x01\xb9"
    long_claim = pack(19800, pes(0xE0, video_payload(200), length=4000))  # says 4000, has 200
    top_scr = pack((1 << 32) | 5, pes(0xC0, audio_payload(400)))
    return {
        "av": a + v + a2 + p1,
        "audio": a + a2 + a3,
        "video": v + v2 + v,
        "private": p1 + p2,
        "odd": mpeg1 + long_claim + end + top_scr + b"\x00\x00\x01\xba",
        "scr_zero": pack(0, pes(0xC0, audio_payload(200))) + pack(0, pes(0xE0, video_payload(200))),
        # Today's codecs, found from the packs: H.264 on another host's
        # video id with AAC in ADTS, HEVC with E-AC-3 in private stream 1.
        "h264_aac": pack(3600, pes(0xE2, CODECS["h264"] + video_payload(600), pts=3600))
                    + pack(5400, pes(0xC0, CODECS["adts"], pts=5400))
                    + pack(7200, pes(0xE2, video_payload(900), pts=7200)),
        "hevc_eac3": pack(3600, pes(0xE0, CODECS["hevc"] + video_payload(600), pts=3600))
                     + pack(5400, pes(0xBD, b"\x80\x01\x00\x01" + CODECS["eac3"], pts=5400)),
    }


HTTP = {
    "frameset": b"GET / HTTP/1.0\r\nHost: box:8000\r\n\r\n",
    "status": b"GET /set_ch.htm HTTP/1.0\r\nHost: box\r\n\r\n",
    "switch": b"GET /set_ch.htm?chid=2 HTTP/1.1\r\nHost: box\r\n\r\n",
    "groups": b"GET /list.htm HTTP/1.0\r\n\r\n",
    "group": b"GET /list.htm?fav=1&page=0 HTTP/1.0\r\nHost: <&>'\"\r\n\r\n",
    "group_page": b"GET /list.htm?fav=2&page=1&name=A%20b HTTP/1.0\r\n\r\n",
    "stream": b"GET /dvbcore.mpg HTTP/1.0\r\nSession: 1234\r\n\r\n",
    "by_name": b"GET /Test_Card HTTP/1.0\r\n\r\n",
    "missing": b"GET /nothing HTTP/1.0\r\nHost: box:8000\r\n\r\n",
    "post": b"POST / HTTP/1.0\r\n\r\n",
    "lower": b"get / HTTP/1.0\r\n\r\n",
    "options": b"OPTIONS rtsp://box:8000/ RTSP/1.0\r\nCSeq: 1\r\n\r\n",
    "describe": b"DESCRIBE rtsp://box:8000/ RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n",
    "setup": b"SETUP rtsp://box:8000/ RTSP/1.0\r\nCSeq:3\r\nTransport: RTP/AVP;multicast\r\n\r\n",
    "play": b"PLAY rtsp://box:8000/ RTSP/1.0\r\nCSeq: 4\r\nSession: 99\r\n\r\n",
    "pause": b"PAUSE rtsp://box:8000/ RTSP/1.0\r\nCSeq: 5\r\nSession: 99\r\n\r\n",
    "teardown": b"TEARDOWN rtsp://box:8000/ RTSP/1.0\r\nCSeq: 6\r\nSession: 99\r\n\r\n",
    "announce": b"ANNOUNCE rtsp://box/ RTSP/1.0\r\nCSeq: 7\r\n\r\n",
    "bare_lf": b"GET /list.htm HTTP/1.0\nHost: x\n\n",
    "empty": b"\r\n",
}

XNS = {
    "browse": b"HELLO XSTREAM 6.0\r\n\0*CAT\0*CAT,BACK\0*CAT,Essentials.(1)\0*CAT,All.(4)\0",
    "play": b"OPEN,Test_Card.(0).mpg\0READ,0,65536\0READ,0,100\0TELL\0INFO\0CLSE\0CLSE\0",
    "switch": b"OPEN,Cinema_AC3.(2).mpg\r\n\0READ,,2048\0READ,0,0\0READ,0,-5\0DBUG\0CLSE\0",
    "odd": b"read,0,1\0HELLO\0\0OPEN\0OPEN,(3)\0OPEN,,,x(\0*CAT,,,Group (9\0READ\0",
}

# A cut seed byte, then what a client sends on one connection.
FRAMING = {
    "pipelined": b"\x05" + b"".join(b"OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n" % n for n in range(40)),
    "split_method": b"\x01OPTI" + b"ONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n\r\nPLAY * RTSP/1.0\n\n",
    "http_then_rest": b"\x00GET / HTTP/1.0\r\nHost: x\r\n\r\nGET /a HTTP/1.0\r\n",
    "full_room": b"\x07GET /" + b"a" * 5000 + b"\r\n\r\n",
}

# Three bytes a request: connection (bit 3 new, bit 2 address), method
# (0 OPTIONS .. 6 GET_PARAMETER), session choice (0 none, 1 own, 2 another
# connection's, 3 the last given, 4 a small number).
RTSP = {
    "play_and_teardown": bytes([0, 2, 0, 0, 3, 1, 0, 6, 1, 0, 5, 1]),
    "teardown_other": bytes([0, 3, 0, 1, 5, 2, 5, 5, 0, 1, 5, 3, 0, 5, 1]),
    "flood": b"".join(bytes([8 | (n & 4), 3, 0]) for n in range(70)),
    "other_address": bytes([0, 3, 0, 12, 3, 3, 13, 6, 3, 12, 5, 3, 0, 5, 1]),
}

SETTINGS = {
    "defaults": b"[Nimbusrelayer]\r\nmcProto=0\r\nmcStreamType=1\r\nmcTTL=1\r\n"
                b"AUDIO_PID=33\r\nVIDEO_PID=34\r\nPMT_PID=32\r\nAudioOnlyStream=0\r\n"
                b"UDPAddress=235.1.1.1\r\nUDPPort=5000\r\nBindAddress=127.0.0.1\r\n"
                b"EnableXNS=0\r\nEnableHTTP=0\r\nAlwaysBroadcast=0\r\nXNS_PORT=1400\r\n"
                b"HTTP_PORT=8000\r\n",
    "masked": b"[other]\nmcTTL=5\n[NIMBUSRELAYER]\nmcttl=100\nmcProto=3\nmcStreamType=2\n"
              b"XNS_PORT=70000\nAUDIO_PID=8192\nVIDEO_PID=-1\nHTTP_PORT= +8080x\n"
              b"UDPAddress=123456789012345678901\nUDPPort=6553012\nHTTPContentLength=99\n",
    "messy": b"; comment\n[Nimbusrelayer]\n  EnableHTTP = 1 \nBindAddress=\n=x\nnoequals\n"
             b"[Nimbusrelayer]\nEnableHTTP=0\n[\nUDPPort=\"5002\"\n",
}


def frames(header, length, count):
    """Audio frames: each the header, then filler to its length."""
    return (header + b"\x55" * (length - len(header))) * count


# Elementary streams for the codec detectors, each a start code, NAL header
# or frame header that decides, and near misses.
CODECS = {
    "mpeg2": b"\x00\x00\x01\xb3\x2d\x02\x40\x33\xff\xff",       # sequence header
    "h264": b"\x00\x00\x00\x01\x09\xf0\x00\x00\x01\x67\x64\x00\x28\xac",  # AUD, SPS
    "hevc": b"\x00\x00\x01\x40\x01\x0c\x01\x00\x00\x01\x42\x01\x01",  # VPS, SPS
    "mpeg2_slice": b"\x00\x00\x01\x00\x00\x0f\x00\x00\x01\xb5\x8f\x00\x00\x01\x27\x42\x00\x1e",
    "mp2": frames(b"\xff\xfd\xa4\x44", 576, 2),                # MPEG-1 layer II
    "adts": frames(b"\xff\xf1\x4c\x80\x19\x1f\xfc", 200, 3),  # AAC, 200-byte frames
    "latm": frames(b"\x56\xe0\x64\x40\x00\x20", 103, 2),      # LOAS, 103-byte frames
    "ac3": frames(b"\x0b\x77\x12\x34\x14\x40", 768, 2),       # bsid 8
    "eac3": frames(b"\x0b\x77\x01\x7f\x34\x80", 768, 2),      # bsid 16
    "adts_short": frames(b"\xff\xf1\x4c\x80\x00\xff\xfc", 7, 4),  # frame_length 7
}


def main():
    out = sys.argv[1]
    families = {"ingest": {}, "packs": {}, "http": HTTP, "xns": XNS, "settings": SETTINGS,
                "codecs": {}, "framing": FRAMING, "rtsp": RTSP}
    for name, es in CODECS.items():
        for chunk in (0, 1, 5, 64):  # chunk size byte (0: all at once)
            families["codecs"][f"{name}_{chunk}"] = bytes([chunk]) + es
    # Whole packs too, for FindCodecs.
    for name, es in (("h264", CODECS["h264"]), ("adts", CODECS["adts"])):
        families["codecs"][f"pack_{name}"] = b"\x00" + pack(3600, pes(0xE2 if name == "h264" else 0xC0, es, pts=3600))
    families["codecs"]["pack_eac3"] = b"\x00" + pack(3600, pes(0xBD, b"\x80\x01\x00\x01" + CODECS["eac3"]))
    for name, ps in ps_sequences().items():
        # Chunk size byte (0: all at once), four bytes of loop offset.
        for chunk in (0, 1, 7, 188):
            families["packs"][f"{name}_{chunk}"] = bytes([chunk, 0, 1, 0x20, 0x40]) + ps
        # Config byte: audio and video, video only, audio only, AudioOnlyStream,
        # a version 5 host, AC-3 audio coding.
        for config in (3, 1, 2, 3 | 4, 3 | 8, 3 | 0x20):
            families["ingest"][f"{name}_{config}"] = bytes([config]) + ps
    families["xns"] = {name: b"\x01" + text for name, text in XNS.items()}
    families["xns"].update({"no_list_" + name: b"\x00" + text for name, text in XNS.items()})
    for family, seeds in families.items():
        folder = os.path.join(out, family)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
