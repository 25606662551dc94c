#!/usr/bin/env python3
# Writes the seed inputs of record_fuzz: tiny recordings (frames of a few dozen bytes, a small
# stand-in calibration package) in the layout README.md describes under "Recording", whole, cut
# short, and damaged where it matters. Run from anywhere; rewrites the seed-*.bin files.
import os
import struct
import zlib

TOP = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(TOP, "corpus", "record_fuzz")


def crc(b):
    return zlib.crc32(b) & 0xFFFFFFFF


def header(meta_and_calib, calib_size, flags=0):
    h = b"VXTOFREC" + struct.pack("<HHIIIQI", 1, 64, 256, calib_size, flags, 1_700_000_000_000_000_000,
                                  crc(meta_and_calib))
    h += struct.pack("<Q", 5_000_000_000) + bytes(16)
    return h + struct.pack("<I", crc(h))


def meta():
    m = b"VXTOF-E1-320x240".ljust(32, b"\0") + b"VXCAM-V1.2".ljust(32, b"\0")
    m += bytes([1, 2, 0, 0]).ljust(32, b"\0") + b"SN000001"
    m += bytes([4, 8, 3, 1, 1, 0, 0, 0])
    m += struct.pack("<HHHHHH", 2, 3, 17, 5, 0x102, 0)
    m += struct.pack("<iiiiB3x", 12000, 1, 700, 700, 1)
    return m.ljust(256, b"\0")


def zstd_rle(byte, n):
    # One zstd frame: single segment, 1-byte content size, one last RLE block.
    return struct.pack("<IBB", 0xFD2FB528, 0x20, n) + struct.pack("<I", 1 | (1 << 1) | (n << 3))[:3] + bytes([byte])


def frame(seq, payload, frame_size, encoding=0, t=0):
    h = struct.pack("<IIIHHQIIHHHHII", 0x52465856, len(payload), frame_size, encoding, 2,
                    5_000_000_000 + t, seq, seq, seq, 370, 340, 0, 4, 4)
    h += struct.pack("<I", crc(payload))
    return h + struct.pack("<I", crc(h)) + payload


def recording(frames, calib=b"PK-calibration-package", flags=0, index=True):
    body = meta() + calib
    out = header(body, len(calib), flags) + body
    entries = []
    for f, t in frames:
        entries.append(struct.pack("<QQ", len(out), 5_000_000_000 + t))
        out += f
    if index:
        ih = struct.pack("<IIQ", 0x58495856, len(entries), 0) + b"".join(entries)
        tr = b"VXRECEND" + struct.pack("<QIII", len(out), len(entries), crc(ih), 0)
        out += ih + tr + struct.pack("<I", crc(tr))
    return out


def put(name, data):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "seed-" + name + ".bin"), "wb") as f:
        f.write(data)


def main():
    raw = bytes(range(32))
    frames = [(frame(0, raw, 32, t=0), 0), (frame(1, raw[::-1], 32, t=33), 33),
              (frame(2, zstd_rle(7, 32), 32, encoding=1, t=66), 66)]
    whole = recording(frames, flags=1)
    put("whole", whole)
    put("empty", recording([]))
    put("no-index", recording(frames, index=False))
    put("cut", whole[:len(whole) - 40 - 16 * 3 - 20])
    bad_index = bytearray(whole)
    bad_index[-40] ^= 0xFF
    put("bad-index", bytes(bad_index))
    bad_payload = bytearray(whole)
    bad_payload[64 + 256 + 22 + 56 + 3] ^= 0xFF
    put("bad-payload", bytes(bad_payload))
    put("zstd-size-lie", recording([(frame(0, zstd_rle(1, 32), 200, encoding=1), 0)]))
    put("huge-frame", recording([(frame(0, b"", 0x7FFFFFF, encoding=1), 0)]))
    put("header-only", whole[:64])


if __name__ == "__main__":
    main()
