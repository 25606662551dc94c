"""Failures reach Python as the right exception, with the library's code, and never crash the
interpreter."""

import numpy as np
import pytest

import vxtof
from conftest import run_python

PROBE = """
import vxtof, sys
try:
    with vxtof.Camera() as cam:
{body}
except vxtof.Error as e:
    print(type(e).__name__, e.code, e)
    sys.exit(0)
print("no error")
"""


@pytest.mark.parametrize("virtual, body, expected", [
    ("cameras=0", "        pass", "NoCamera"),
    ("scene=flat", "        vxtof.Camera('1:7')", "NoCamera"),
    ("scene=flat,faults=timeout,timescale=20", "        cam.snapshot(timeout=None)", "Timeout -5"),
    ("scene=flat,faults=timeout", "        cam.snapshot(timeout=0.5)", "Timeout 0"),
    ("scene=flat,faults=unplug:3", "        [f for f in cam.stream(frames=10)]", "Unplugged"),
    ("scene=flat,faults=stall", "        cam.snapshot()", "Error -7"),
    ("scene=flat,faults=access", "        pass", "Error -1 cannot open the camera: [vxtof_ll_dev_open] no permission"),
    ("scene=flat", "        vxtof.Camera('1:1')", "BusyError"),
    ("scene=flat", "        vxtof.Camera()", "BusyError"),
])
def test_failures_map_to_their_exception(virtual, body, expected):
    code, out = run_python(PROBE.format(body=body), virtual)
    assert code == 0, out
    last = out.strip().splitlines()[-1]
    assert last.startswith(expected), out


def test_unplugged_during_commands_and_frames():
    code, out = run_python(PROBE.format(body="""        for f in cam.stream(): pass"""),
                           "scene=flat,faults=unplug:2")
    assert code == 0 and out.strip().splitlines()[-1].startswith("Unplugged"), out
    code, out = run_python(PROBE.format(body="""        try:
            for _ in cam.stream(): pass
        except vxtof.Unplugged:
            cam.params.get(vxtof.Param.PRODUCT)
    """), "scene=flat,faults=unplug:4")
    assert code == 0 and out.strip().splitlines()[-1].startswith("Unplugged"), out
    assert "reading parameters failed" in out, out


def test_use_after_close():
    cam = vxtof.Camera()
    frame = cam.snapshot()
    cam.close()
    cam.close()  # again: nothing
    for call in (cam.snapshot, cam.stream, lambda: cam.params.get(3), lambda: cam.read_registers(0, 1),
                 lambda: cam.write_registers(0, [1]), lambda: cam.info, frame.distance, frame.points):
        with pytest.raises(vxtof.ClosedError) as e:
            call()
        assert isinstance(e.value, vxtof.Error) and e.value.code == -1
    assert len(frame.raw) == frame.size  # the raw bytes stay


@pytest.mark.parametrize("call", [
    lambda c: c.write_registers(0x80, np.array([1.5, 2.0])),        # floats
    lambda c: c.write_registers(0x80, np.array([[1, 2]])),          # two dimensions
    lambda c: c.write_registers(0x80, [-1]),                        # below the range
    lambda c: c.write_registers(0x80, [2 ** 32]),                   # above it
    lambda c: c.write_registers(0x80, np.array([2 ** 63], np.uint64)),
    lambda c: c.write_registers(0x80, ["1"]),
    lambda c: c.read_registers(0x80, 70000),
    lambda c: c.read_registers(-1, 1),
    lambda c: c.read_registers(0x80, 1.0),
    lambda c: c.params.set(13, b"x" * 19),
    lambda c: c.params.set(13, 1 << 40, length=4),
    lambda c: c.params.set(13, 1.5),
    lambda c: c.params.get(300),
    lambda c: c.params.get(["3"]),
    lambda c: c.stream(frames=-1),
    lambda c: c.stream(timeout=-1),
    lambda c: c.stream(duration=float("nan")),
    lambda c: c.snapshot(timeout=float("nan")),
    lambda c: vxtof.Camera("one:two"),
    lambda c: vxtof.Camera((1, 999)),
    lambda c: vxtof.save_ply("/tmp/x.ply", np.zeros((4, 2))),
    lambda c: vxtof.save_distance("/tmp/x.vxd", np.zeros(5)),
    lambda c: vxtof.save_distance("/tmp/x.vxd", np.zeros((2, 2)), format="f64"),
])
def test_bad_arguments_raise_argument_error(cam, call):
    with pytest.raises(vxtof.ArgumentError):
        call(cam)
    # The camera still works afterwards.
    assert cam.params.get(vxtof.Param.PRODUCT).startswith(b"VXTOF")


def test_writing_into_a_missing_folder_raises(tmp_path):
    with pytest.raises(vxtof.Error):
        vxtof.save_distance(tmp_path / "no" / "such.vxd", np.zeros((2, 2), np.float32))
    with pytest.raises(vxtof.Error):
        vxtof.save_ply(tmp_path / "no" / "such.ply", np.zeros((2, 3), np.float32))


def test_a_data_folder_that_cannot_be_made_is_reported_not_fatal(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a folder")
    code, out = run_python("import os; os.environ['VXTOF_DATA_DIR'] = %r\nimport vxtof\nprint('imported')"
                           % str(blocker / "data"), "scene=flat", cwd=str(tmp_path))
    assert code == 0 and "imported" in out and "cannot create the data folder" in out, out
