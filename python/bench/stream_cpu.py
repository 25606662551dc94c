"""CPU that Camera.stream() costs beyond the C path, at the camera's frame rate.

Runs the same capture twice in one process on the virtual camera, once through the C API
(vxtof_cap_get_frames_meta in a loop, called through ctypes) and once through Camera.stream(),
and prints the process CPU time per second of streaming for each. The virtual camera renders its
frames in this process too; that part is the same for both runs.

    VXTOF_VIRTUAL=scene=flat PYTHONPATH=build/python python3 python/bench/stream_cpu.py [SECONDS]
"""

import ctypes
import os
import resource
import sys
import time

os.environ.setdefault("VXTOF_VIRTUAL", "scene=flat,fps=30")
import vxtof  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def c_path(decode):
    lib = [ctypes.CDLL(l.split()[-1]) for l in open("/proc/self/maps") if "/libvxtof.so" in l][0]
    lib.vxtof_dev_open.restype = ctypes.c_void_p
    rec = ctypes.create_string_buffer(4096)
    dev = ctypes.c_void_p(lib.vxtof_dev_open(rec))
    buf = (ctypes.c_uint8 * 6220800)()
    info = (ctypes.c_uint8 * 64)()
    meta = (ctypes.c_uint8 * 64)()
    dist = (ctypes.c_float * (320 * 240))()
    assert lib.vxtof_cap_start(dev) == 1
    frames, t0, c0 = 0, time.monotonic(), cpu()
    while time.monotonic() - t0 < SECONDS:
        if lib.vxtof_cap_get_frames_meta(dev, 1, buf, len(buf), info, meta) == 1:
            frames += 1
            if decode:
                lib.vxtof_frame_get_distance(dev, dist, len(dist), buf, len(buf), info)
    used, wall = cpu() - c0, time.monotonic() - t0
    lib.vxtof_cap_stop(dev)
    lib.vxtof_dev_close(dev)
    return frames / wall, used / wall


def py_path(decode):
    with vxtof.Camera() as cam:
        frames, t0, c0 = 0, time.monotonic(), cpu()
        for f in cam.stream(duration=SECONDS):
            frames += 1
            if decode:
                f.distance()
        used, wall = cpu() - c0, time.monotonic() - t0
    return frames / wall, used / wall


for decode in (False, True):
    what = "frames and distance images" if decode else "raw frames"
    c_fps, c_cpu = c_path(decode)
    p_fps, p_cpu = py_path(decode)
    print(f"{what}: C path {c_fps:.1f} fps, {100 * c_cpu:.1f} % of a core; "
          f"Camera.stream() {p_fps:.1f} fps, {100 * p_cpu:.1f} % of a core; "
          f"beyond the C path {100 * (p_cpu - c_cpu):+.1f} % of a core")
