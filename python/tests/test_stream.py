"""Streams: capture runs exactly while the loop does, from one thread or several."""

import ctypes
import gc
import threading
import time

import numpy as np
import pytest

import vxtof
from conftest import library


def capturing(cam):
    """The library's own capturing flag of the camera."""
    lib = library()
    lib.vxtof_cap_is_ongoing.restype = ctypes.c_uint8
    return bool(lib.vxtof_cap_is_ongoing(ctypes.c_void_p(cam._dev._record)))


def test_frames_limit_and_capture_stops_at_the_end(cam):
    frames = list(cam.stream(frames=4))
    assert len(frames) == 4
    st = cam.stats
    assert st.frames_delivered == 4 and st.bytes_delivered == sum(f.size for f in frames)
    assert np.array_equal(np.diff([f.sequence for f in frames]), [1, 1, 1])
    stamps = [f.timestamp for f in frames]
    assert stamps == sorted(stamps) and stamps[0] <= time.monotonic()
    assert not capturing(cam)


def test_break_stops_capture_and_a_new_stream_starts_cleanly(cam):
    for f in cam.stream():
        assert capturing(cam)
        break
    assert not capturing(cam)
    again = list(cam.stream(frames=2))
    assert again[1].sequence == again[0].sequence + 1
    assert not capturing(cam)
    # A snapshot between streams gets a frame of its own.
    assert cam.snapshot().size == again[0].size


def test_an_exception_in_the_loop_or_dropping_the_stream_stops_capture(cam):
    with pytest.raises(KeyError):
        for f in cam.stream():
            raise KeyError("application error")
    assert not capturing(cam)
    s = cam.stream()
    next(s)
    assert capturing(cam)
    del s
    gc.collect()
    assert not capturing(cam)
    with cam.stream() as s:
        next(s)
    assert not capturing(cam)
    with pytest.raises(StopIteration):
        next(s)


def test_duration_ends_the_stream(cam):
    t0 = time.monotonic()
    n = sum(1 for _ in cam.stream(duration=0.3))
    elapsed = time.monotonic() - t0
    assert n >= 1 and elapsed < 3.0
    assert not capturing(cam)


def test_one_stream_per_camera(cam):
    s = cam.stream()
    with pytest.raises(vxtof.BusyError):
        cam.stream()
    with pytest.raises(vxtof.BusyError):
        cam.snapshot()
    s.close()
    assert len(list(cam.stream(frames=1))) == 1


def test_streaming_thread_and_parameter_thread(cam):
    """One thread streams while another reads parameters and registers: both get what they ask
    for and the stream loses no frame."""
    stop = threading.Event()
    errors, reads, seq = [], [], []

    def parameters():
        try:
            while not stop.is_set():
                reads.append(cam.params.get([vxtof.Param.PRODUCT, vxtof.Param.CHIP_INFO]))
                cam.read_registers(0x80, 4)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    t = threading.Thread(target=parameters)
    t.start()
    try:
        for f in cam.stream(frames=15):
            seq.append(f.sequence)
            assert np.isfinite(f.distance()).any()
    finally:
        stop.set()
        t.join()
    assert not errors
    assert len(reads) > 0 and all(r[vxtof.Param.PRODUCT].startswith(b"VXTOF-E1") for r in reads)
    assert np.array_equal(np.diff(seq), np.ones(14))


def test_two_threads_on_one_stream(cam):
    """Only one thread takes frames at a time; the other is told so and the stream goes on."""
    s = cam.stream()
    got = []

    def taker():
        for _ in range(10):
            try:
                got.append(next(s).sequence)
            except vxtof.BusyError:
                got.append("busy")

    threads = [threading.Thread(target=taker) for _ in range(2)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    frames = [g for g in got if g != "busy"]
    assert len(got) == 20 and len(frames) >= 10
    assert len(set(frames)) == len(frames)  # no frame handed out twice
    assert next(s).sequence > max(frames)
    s.close()
    assert not capturing(cam)


def test_close_from_another_thread_ends_the_stream():
    cam = vxtof.Camera()
    outcome = []

    def streamer():
        try:
            for _ in cam.stream():
                pass
        except vxtof.ClosedError as e:
            outcome.append(e)

    t = threading.Thread(target=streamer)
    t.start()
    time.sleep(0.3)
    cam.close()
    t.join(10)
    assert not t.is_alive()
    assert len(outcome) == 1
    with pytest.raises(vxtof.ClosedError):
        cam.snapshot()


def test_two_cameras_stream_at_once_from_two_threads():
    from conftest import run_python
    code, out = run_python("""
import threading, numpy as np, vxtof
found = vxtof.cameras()
assert len(found) == 2, found
medians = {}
def run(rec):
    with vxtof.Camera(rec) as cam:
        medians[rec.location] = [float(np.nanmedian(f.distance())) for f in cam.stream(frames=5)]
threads = [threading.Thread(target=run, args=(r,)) for r in found]
[t.start() for t in threads]; [t.join() for t in threads]
assert sorted(medians) == ["1:1", "1:2"], medians
print("ok", {k: round(v[-1], 3) for k, v in medians.items()})
""", "cameras=2,scene=flat,distance=2,noise=0")
    assert code == 0 and out.strip().splitlines()[-1].startswith("ok"), out


def test_waiting_for_a_frame_releases_the_gil():
    """At 2 frames per second the wait for each frame is long; a Python thread keeps running."""
    from conftest import run_python
    code, out = run_python("""
import threading, time, vxtof
ticks, stop = [], threading.Event()
def ticker():
    while not stop.is_set():
        ticks.append(time.monotonic()); time.sleep(0.01)
with vxtof.Camera() as cam:
    s = cam.stream()
    next(s)
    t = threading.Thread(target=ticker); t.start()
    for _ in range(3): next(s)
    stop.set(); t.join()
gaps = [b - a for a, b in zip(ticks, ticks[1:])]
print("gap", max(gaps), len(ticks))
""", "scene=flat,fps=2")
    assert code == 0, out
    _, gap, n = out.strip().splitlines()[-1].split()
    assert float(gap) < 0.3 and int(n) > 50, out


def test_exit_while_daemon_threads_stream():
    from conftest import run_python
    code, out = run_python("""
import threading, time, vxtof
cam = vxtof.Camera()
def run():
    while True:
        try:
            for f in cam.stream(): f.distance()
        except vxtof.Error:
            pass
for _ in range(2):
    threading.Thread(target=run, daemon=True).start()
time.sleep(0.5)
print("exiting")
""", "scene=flat")
    assert code == 0 and out.strip().splitlines()[-1] == "exiting", out
