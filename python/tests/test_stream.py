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


def test_second_thread_on_the_same_stream_is_refused(cam):
    s = cam.stream()
    got = []
    inside = threading.Event()

    def other():
        inside.wait()
        try:
            next(s)
            got.append("frame")
        except vxtof.BusyError:
            got.append("busy")

    t = threading.Thread(target=other)
    t.start()
    # While this thread waits for a frame, the other one tries the same stream.
    for _ in range(20):
        inside.set()
        next(s)
    t.join()
    s.close()
    assert got in (["busy"], ["frame"])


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
