"""Recordings: what a stream records reads back as it was delivered, and decodes on the replayed
camera as it did live."""


import numpy as np
import pytest

import vxtof
from conftest import run_python


def test_a_recorded_stream_reads_back_and_decodes_as_live(cam, tmp_path):
    path = tmp_path / "session.vxr"
    live = list(cam.stream(frames=5, record=path, compress=True))
    np.save(tmp_path / "live.npy", np.stack([f.distance(invalid=None) for f in live]))
    with vxtof.Recording(path) as rec:
        assert len(rec) == 5
        info = rec.info
        assert info.frame_count == 5 and info.product == "VXTOF-E1-320x240" and info.compressed
        assert (info.chip.chip_number, info.chip.wafer_number) == (17, 5)
        for i, (got, want) in enumerate(zip(rec, live)):
            assert got.raw.tobytes() == want.raw.tobytes()
            assert (got.sequence, got.camera_counter, got.timestamp) == \
                (i, want.camera_counter, want.timestamp)
        assert rec[-1].raw.tobytes() == live[-1].raw.tobytes()
        with pytest.raises(IndexError):
            rec[5]
        with pytest.raises(vxtof.Error):
            rec[0].distance()  # no camera given
    # On the recorded camera, replayed, the frames decode to the live distances bit for bit.
    code, out = run_python(f"""
import numpy as np, vxtof
with vxtof.Camera() as cam, vxtof.Recording({str(path)!r}, camera=cam) as rec:
    got = np.stack([f.distance(invalid=None) for f in rec])
want = np.load({str(tmp_path / "live.npy")!r})
print("same" if got.tobytes() == want.tobytes() else "differ", float(np.abs(got - want).max()))
""", f"replay={path}")
    assert code == 0 and out.strip().splitlines()[-1].startswith("same"), out


def test_recording_errors(cam, tmp_path):
    with pytest.raises(vxtof.Error):
        vxtof.Recording(tmp_path / "missing.vxr")
    (tmp_path / "junk.vxr").write_bytes(b"not a recording" * 100)
    with pytest.raises(vxtof.Error):
        vxtof.Recording(tmp_path / "junk.vxr")
    with pytest.raises(vxtof.Error):
        cam.stream(record=tmp_path / "no" / "such" / "dir.vxr")
    # The camera still streams afterwards.
    assert len(list(cam.stream(frames=1))) == 1
    # A recording cut short keeps its whole frames.
    path = tmp_path / "cut.vxr"
    list(cam.stream(frames=4, record=path))
    data = path.read_bytes()
    (tmp_path / "short.vxr").write_bytes(data[: len(data) * 3 // 4])
    with vxtof.Recording(tmp_path / "short.vxr") as rec:
        assert rec.info.recovered and 1 <= len(rec) < 4
