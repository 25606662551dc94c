#!/usr/bin/env python3
# Writes the seed inputs of calib_files_fuzz and correction_files_fuzz: valid calibration and
# correction files of small geometries, and the usual damaged ones, behind each target's header
# bytes (see the targets for their layout). Run from anywhere; rewrites the seed-*.bin files.
import os
import struct

TOP = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(TOP, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name + ".bin"), "wb") as f:
        f.write(data)


def lut_text(width, height, distances, header=("8364", "361", "298.2", "341")):
    lines = list(header)
    for d in range(distances):
        for r in range(height):
            lines.append(" ".join(str(d * 100 - r * 10 + c) for c in range(width)))
    return ("\n".join(lines) + "\n").encode()


def param(offset=8364, temp=361, step=298.2, temp_ib=None):
    b = struct.pack("<iid", offset, temp, step)
    return b if temp_ib is None else b + struct.pack("<i", temp_ib)


def lut_input(flags, w, h, nd, par, t0, t1=None):
    head = bytes([flags, w, h, nd, len(par) if par is not None else 0xFF])
    body = (par or b"") + t0
    if t1 is not None:
        body += b"\0" + t1
    return head + body


def images_input(flags, w, h, images):
    return bytes([flags | 1, w, h, 0]) + b"".join(struct.pack("<H", v & 0xFFFF) for v in images)


calib = "calib_files_fuzz"
t = lut_text(4, 3, 2)
put(calib, "lut-whole", lut_input(0, 4, 3, 2, param(temp_ib=400), t, t))
put(calib, "lut-param16", lut_input(0, 4, 3, 2, param(temp=350), t, lut_text(4, 3, 1)))
put(calib, "lut-param-short", lut_input(0, 4, 3, 2, param()[:10], t, t))
put(calib, "lut-no-param", lut_input(4, 4, 3, 2, None, t, t))
put(calib, "lut-no-slot1", lut_input(0, 4, 3, 2, param(temp_ib=0), t))
put(calib, "lut-no-slot0", lut_input(2, 4, 3, 2, param(temp_ib=0), b"", t))
odd = (b"0x10\n-2147483649\nnan\n1e99\n1 2\n3 4 5 6 7 8 9\n\n-1 +2 0x7fffffff 99999999999\n"
       b"a b c d\n\t1\t2 \r\n")
put(calib, "lut-odd-numbers", lut_input(0, 4, 2, 3, param(-1, 2**31 - 1, float("inf")), odd, odd))
put(calib, "lut-headers-only", lut_input(8, 5, 5, 50, param(temp_ib=1), b"1\n2\n", b"3\n4\n5\n"))
# The chips' own sizes, cut after a few lines.
big = lut_text(320, 2, 1)
put(calib, "lut-epc660-cut", lut_input(0, 0xF0, 0xF0, 30, param(temp_ib=341), big, big))
put(calib, "lut-epc635-cut", lut_input(0, 0xF1, 0xF1, 30, param(temp_ib=341), big[:600], big))

put(calib, "images-three", images_input(0, 4, 3, [1000 + 300 * k + p for k in range(3)
                                                   for p in range(12)]))
put(calib, "images-partial", images_input(4, 4, 3, list(range(24)) + [7] * 6))
put(calib, "images-empty", images_input(0, 4, 3, []))
put(calib, "images-missing", images_input(2, 4, 3, [1, 2, 3]))
put(calib, "images-sixty", images_input(0, 2, 1, [30000 - 400 * k for k in range(60) for _ in
                                                  range(2)]))
put(calib, "images-flat", images_input(0, 3, 1, [500] * 9))
put(calib, "images-epc660-cut", images_input(0, 0xF0, 0xF0, list(range(512))))
put(calib, "images-too-large", images_input(0, 0xF4, 0xF4, list(range(64))))


def corr_input(flags, cols, rows, x0, xw, y0, text):
    return bytes([flags, cols, rows, x0, xw, y0]) + text


def gray_text(cols, rows, gain="1.5", offset="-3.25"):
    g = "\n".join(" ".join([gain] * cols) for _ in range(rows))
    o = "\n".join(" ".join([offset] * cols) for _ in range(rows))
    return (g + "\n" + o + "\n").encode()


corr = "correction_files_fuzz"
# 4 columns, 2 rows per half, two halves of the epc660.
put(corr, "gray-whole", corr_input(0, 4, 2, 4, 3, 6, gray_text(4, 4)))
put(corr, "gray-epc635", corr_input(2, 4, 2, 4, 3, 6, gray_text(4, 2)))
put(corr, "gray-missing", corr_input(0x80, 4, 2, 4, 3, 6, b""))
put(corr, "gray-odd", corr_input(0, 4, 1, 4, 3, 6, b"1e308 -1e308 nan inf\n0x1p3 - x 7 8 9 10\n"
                                 b"\n\v\f 2\r\n1.5e-320 4\n"))
put(corr, "gray-short-lines", corr_input(0, 5, 2, 4, 4, 6, b"2 2\n3\n4 4 4 4 4 4 4\n5\n"))
put(corr, "gray-epc660-cut", corr_input(0, 0xF0, 0xF0, 4, 255, 6, gray_text(320, 1)[:1500]))
put(corr, "gray-too-large", corr_input(0, 0xF3, 0xF3, 4, 255, 6, b"9 9 9\n"))

records = b"004 006 W\n005 006 E\n006 007 NW\n007 008 N\n008 009 NE\n006 008 SE\n007 009 S\n" \
    b"005 007 SW\n"
put(corr, "bad-whole", corr_input(1, 8, 4, 4, 7, 6, records))
put(corr, "bad-borders", corr_input(1, 4, 2, 4, 3, 6, b"004 006 W\n007 006 E\n004 009 SW\n"
                                    b"007 009 SE\n005 009 S\n005 006 N\n004 007 NE\n"))
put(corr, "bad-reduced", corr_input(1 | 4 | 16, 4, 2, 4, 7, 6, records))
put(corr, "bad-dual-mgx", corr_input(1 | 64, 8, 4, 4, 7, 6, records))
put(corr, "bad-odd", corr_input(1, 8, 4, 0, 255, 0, b"-01 -02 W\n999 999 E\n\n12\n012 034 XX\n"
                                b"0x1 0x2 N\r\n   \t\n005 006 NWX\n255 255 S"))
put(corr, "bad-epc660", corr_input(1, 0xF0, 0xF0, 4, 255, 6, records * 20))
put(corr, "bad-missing", corr_input(0x81, 8, 4, 4, 7, 6, b""))
