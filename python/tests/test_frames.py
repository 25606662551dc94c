"""Frames: what the package hands out is what the C API gives, decoded by the library."""

import ctypes
import os

import numpy as np
import pytest

import vxtof
from conftest import WORK, library

W, H = 320, 240


class FrameInfo(ctypes.Structure):
    _fields_ = [("frame_size", ctypes.c_uint32), ("frame_format", ctypes.c_uint16),
                ("frame_idx", ctypes.c_uint16), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("bytes_per_pixel", ctypes.c_uint8),
                ("reserved", ctypes.c_uint8), ("reserved2", ctypes.c_uint16)]


def c_capture():
    """One frame through the C API alone: raw bytes, distance image and point cloud."""
    lib = library()
    lib.vxtof_dev_open.restype = ctypes.c_void_p
    rec = ctypes.create_string_buffer(4096)  # larger than the device record
    dev = lib.vxtof_dev_open(rec)
    assert dev
    try:
        raw = (ctypes.c_uint8 * (4 << 20))()
        info = FrameInfo()
        assert lib.vxtof_cap_snapshot(ctypes.c_void_p(dev), raw, len(raw), ctypes.byref(info)) == 1
        dist = np.zeros(info.width * info.height, np.float32)
        fptr = dist.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
        assert lib.vxtof_frame_get_distance(ctypes.c_void_p(dev), fptr, dist.size, raw, len(raw),
                                            ctypes.byref(info)) == dist.size
        pts = np.zeros(dist.size * 3, np.float32)
        n = lib.vxtof_frame_get_pcl(ctypes.c_void_p(dev), pts.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                    pts.size, fptr, dist.size, info.width, info.height, None)
        return bytes(raw[:info.frame_size]), dist.reshape(info.height, info.width), pts[:3 * n].reshape(n, 3)
    finally:
        lib.vxtof_dev_close(ctypes.c_void_p(dev))


def test_raw_distance_and_points_are_the_c_apis():
    raw_c, dist_c, pts_c = c_capture()
    with vxtof.Camera() as cam:
        f = cam.snapshot()
        raw = f.raw
        assert isinstance(raw, memoryview) and raw.readonly
        assert raw.tobytes() == raw_c
        assert (f.width, f.height, f.size) == (W, H, len(raw_c))
        assert f.distance(invalid=None).tobytes() == dist_c.tobytes()
        pts = f.points()
        assert pts.dtype == np.float32 and pts.shape == pts_c.shape
        assert pts.tobytes() == pts_c.tobytes()


def test_raw_is_a_view_of_the_frame_not_a_copy(cam):
    f = cam.snapshot()
    a, b = f.raw, f.raw
    assert np.frombuffer(a, np.uint8).ctypes.data == np.frombuffer(b, np.uint8).ctypes.data
    with pytest.raises(TypeError):
        a[0] = 1
    del f  # the view keeps the bytes alive
    assert len(a) == W * H * 8 and a.tobytes() == b.tobytes()


def test_flat_wall_at_two_metres_from_elsewhere(cam):
    d = cam.snapshot().distance()
    assert d.shape == (H, W) and d.dtype == np.float32
    assert float(np.nanmedian(d)) == pytest.approx(2.0, abs=0.005)
    assert os.listdir(WORK) == []  # nothing was looked for or left in the working directory


def test_invalid_pixels_and_their_codes(cam):
    f = cam.snapshot()
    coded = f.distance(invalid=None)
    mask = f.invalid_mask()
    assert mask.dtype == np.uint16 and mask.shape == (H, W)
    codes = coded >= 65.25
    assert np.array_equal(mask != 0, codes)
    assert set(np.unique(mask)) <= {0, 65300, 65400, 65500}
    assert np.array_equal(np.isnan(f.distance()), codes)
    assert np.array_equal(f.distance(invalid=0.0)[codes], np.zeros(codes.sum(), np.float32))
    # The pixels that give points are exactly those the library accepts, in row order.
    organized = f.points(organized=True)
    dense = f.points()
    has_point = f.point_mask()
    assert organized.shape == (H, W, 3)
    assert np.array_equal(organized[has_point], dense)
    assert np.isnan(organized[~has_point]).all()
    assert np.array_equal(has_point, (coded > 0) & (coded < 60))


def test_gray_and_colours(cam):
    f = cam.snapshot()
    g = f.gray()
    assert g.shape == (H, W) and g.dtype == np.float32 and np.isfinite(g).all() and g.max() > 0
    rgb = f.colorize(0.0, 7.5)
    assert rgb.shape == (H, W, 3) and rgb.dtype == np.uint8
    # The colours are the library's own for the same image and range.
    assert np.array_equal(rgb, vxtof.colorize(f.distance(invalid=None), 0.0, 7.5))
    cols = f.point_colors()
    assert cols.shape == (len(f.points()), 3)


@pytest.mark.parametrize("bad, error", [
    (np.zeros((4,), np.float32), vxtof.ArgumentError),          # one dimension
    (np.zeros((2, 3, 4), np.float32), vxtof.ArgumentError),     # three
    (np.array([["a", "b"]]), vxtof.ArgumentError),              # not numbers
    ("not an array", vxtof.ArgumentError),
])
def test_colorize_refuses_what_is_not_an_image(bad, error):
    with pytest.raises(error):
        vxtof.colorize(bad)


def test_image_files_round_trip_through_the_library(cam, tmp_path):
    frames = [f for f in cam.stream(frames=3)]
    dist = np.stack([f.distance(invalid=None) for f in frames])
    vxtof.save_distance(tmp_path / "d.vxd", dist)
    back = vxtof.load_distance(tmp_path / "d.vxd")
    assert back.shape == (3, H, W) and back.tobytes() == dist.tobytes()
    vxtof.save_distance(tmp_path / "mm.vxd", dist[0], format="u16")
    mm = vxtof.load_distance(tmp_path / "mm.vxd")
    assert mm.shape == (1, H, W)
    # Millimetres, truncated.
    assert np.abs(mm[0] - dist[0]).max() < 0.0011 and (mm[0] <= dist[0] + 1e-6).all()
    gray = frames[0].gray()
    vxtof.save_gray(tmp_path / "g.vxg", gray)
    assert np.array_equal(vxtof.load_gray(tmp_path / "g.vxg")[0], np.trunc(gray))
    # A file cut in the middle of its last image keeps its complete images.
    data = (tmp_path / "d.vxd").read_bytes()
    (tmp_path / "cut.vxd").write_bytes(data[:-100])
    assert np.array_equal(vxtof.load_distance(tmp_path / "cut.vxd"), back[:2])


@pytest.mark.parametrize("content", [b"", b"VX_GRAY,U16,4,2\n" + bytes(16), b"not an image file\n",
                                     b"VX_DIST,F32,4,2\n" + bytes(8)])
def test_loading_a_wrong_file_raises(tmp_path, content):
    p = tmp_path / "x.vxd"
    p.write_bytes(content)
    with pytest.raises(vxtof.Error):
        vxtof.load_distance(p)
    with pytest.raises(vxtof.Error):
        vxtof.load_distance(tmp_path / "missing.vxd")


def read_ply(path):
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").splitlines()
    n = int(next(h for h in header if h.startswith("element vertex")).split()[-1])
    colour = "property uchar red" in header
    dtype = [("x", "<f4"), ("y", "<f4"), ("z", "<f4")] + ([("r", "u1"), ("g", "u1"), ("b", "u1")] if colour else [])
    rows = np.frombuffer(data[end:], dtype=dtype)
    assert len(rows) == n
    return header, rows


def test_ply_in_the_tools_layout(cam, tmp_path):
    f = cam.snapshot()
    n = f.save_ply(tmp_path / "cloud.ply")
    header, rows = read_ply(tmp_path / "cloud.ply")
    assert header[:4] == ["ply", "format binary_little_endian 1.0", "comment written by vxtof",
                          f"element vertex {n}"]
    pts = f.points()
    assert n == len(pts)
    assert np.array_equal(np.stack([rows["x"], rows["y"], rows["z"]], axis=1), pts)
    assert np.array_equal(np.stack([rows["r"], rows["g"], rows["b"]], axis=1), f.point_colors())
    assert not [p for p in os.listdir(tmp_path) if ".part" in p]


def test_open3d_reads_the_example_cloud(cam, tmp_path):
    o3d = pytest.importorskip("open3d", reason="python3-open3d is not installed")
    f = cam.snapshot()
    n = f.save_ply(tmp_path / "cloud.ply")
    cloud = o3d.io.read_point_cloud(str(tmp_path / "cloud.ply"))
    assert len(cloud.points) == n and n > 0
    assert np.allclose(np.asarray(cloud.points), f.points(), atol=1e-6)


def test_one_frame_decoded_by_several_threads_at_once(cam):
    import threading
    frames = list(cam.stream(frames=2))
    out = {}

    def work(k):
        f = frames[k % 2]
        out[k] = (k % 2, f.points().tobytes(), f.distance().tobytes(), f.gray().tobytes())

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    for k, (which, *images) in out.items():
        assert images == list(out[which][1:]), k
