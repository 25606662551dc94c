"""Open, stream and close many times: Python memory and the process size stay flat."""

import os
import tracemalloc

import vxtof

CYCLES = int(os.environ.get("VXTOF_PY_CYCLES", "20"))


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cycle():
    with vxtof.Camera() as cam:
        for f in cam.stream(frames=2):
            f.distance()
            f.points()


def test_open_stream_close_cycles_do_not_leak():
    for _ in range(5):  # warm-up: caches and first allocations of the library and of Python
        cycle()
    rss = [rss_kib()]
    for _ in range(CYCLES):
        cycle()
        rss.append(rss_kib())
    tracemalloc.start()
    base_py = tracemalloc.take_snapshot()
    for _ in range(max(CYCLES // 2, 5)):
        cycle()
    grown_py = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(base_py, "filename"))
    tracemalloc.stop()
    # The allocator grows the heap in a few steps of its own; a leak makes nearly every cycle
    # grow (a frame is 600 KB, the frame buffer 6 MB).
    growing = sum(1 for a, b in zip(rss, rss[1:]) if b - a > 256)
    assert growing <= max(3, CYCLES // 10), rss
    assert rss[-1] - rss[0] < 64 * 1024, rss
    assert grown_py < 256 * 1024, grown_py
    assert len(os.listdir("/proc/self/task")) <= 4  # no event thread left behind
