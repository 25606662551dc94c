"""Cameras as an application finds and drives them."""

import logging
import os

import numpy as np

import vxtof
from conftest import WORK, run_python


def test_list_open_and_info():
    listed = vxtof.cameras()
    assert [(c.bus, c.port, c.product) for c in listed] == [(1, 1, "VXTOF-E1-320x240")]
    with vxtof.Camera(listed[0].location) as cam:
        assert cam.location == "1:1"
        assert vxtof.cameras()[0].product == "VXTOF-E1-320x240"  # also while open
        info = cam.info
        assert info.product == "VXTOF-E1-320x240" and info.serial == "SN000001"
        assert (info.chip.chip_number, info.chip.wafer_number) == (17, 5)
        assert info.calibration.valid and info.calibration.size > 0
        assert 1 <= len(info.temperatures_c) <= 4 and all(0 < t < 100 for t in info.temperatures_c)
        assert info.modulation_frequency_hz > 0
    assert not cam.is_open


def test_parameters_and_registers_round_trip(cam):
    assert cam.params.get(vxtof.Param.PRODUCT).rstrip(b"\0") == b"VXTOF-E1-320x240"
    both = cam.params.get([vxtof.Param.IDENT2, vxtof.Param.IDENT6])
    assert {k: v.rstrip(b"\0") for k, v in both.items()} == {2: b"VXCAM-V1.2", 6: b"SN000001"}
    cam.params.set(vxtof.Param.PARAM_12, 15, length=4)
    assert cam.params.get_int(vxtof.Param.PARAM_12) == 15
    values = np.array([0x12345678, 0, 0xFFFFFFFF], np.uint32)
    cam.write_registers(0x100, values, target=2)
    back = cam.read_registers(0x100, 3, target=2)
    assert back.dtype == np.uint32 and np.array_equal(back, values)
    assert cam.read_registers(0x100, 0, target=2).shape == (0,)


def test_library_log_goes_to_python_logging(cam, caplog):
    with caplog.at_level(logging.DEBUG, logger="vxtof"):
        cam.snapshot()
    texts = [r.getMessage() for r in caplog.records if r.name == "vxtof"]
    assert any("vxtof_cap_start" in t or "cap_stop" in t for t in texts), texts[:5]


def test_import_leaves_the_working_directory_alone(tmp_path):
    code, out = run_python("import vxtof\nwith vxtof.Camera() as c: c.snapshot()\nprint(vxtof.data_dir())",
                           "scene=flat", cwd=str(tmp_path))
    assert code == 0, out
    assert os.listdir(tmp_path) == []
    assert out.strip().splitlines()[-1].rstrip("/") == os.environ["VXTOF_DATA_DIR"]
    assert os.listdir(WORK) == []


def test_default_data_folder_is_the_users_cache(tmp_path):
    env_code = ("import os; os.environ.pop('VXTOF_DATA_DIR', None); os.environ['XDG_CACHE_HOME'] = %r\n"
                "import vxtof; print(vxtof.data_dir())" % str(tmp_path / "cache"))
    code, out = run_python(env_code, "scene=flat", cwd=str(tmp_path))
    assert code == 0, out
    assert out.strip().splitlines()[-1] == str(tmp_path / "cache" / "vxtof") + "/"
    assert os.path.isdir(tmp_path / "cache" / "vxtof")


def test_the_readme_example_runs(tmp_path):
    readme = os.path.join(os.environ.get("VXTOF_SOURCE_DIR", ""), "README.md")
    text = open(readme).read() if os.path.exists(readme) else ""
    start = text.find("```python\n")
    if start < 0:
        import pytest
        pytest.skip("no Python example in the README")
    example = text[start + len("```python\n"):text.index("```", start + 10)]
    code, out = run_python(example + "\nprint(len(points))\n", "scene=flat", cwd=str(tmp_path))
    assert code == 0, out
    median, count = (float(v) for v in out.strip().splitlines()[-2:])
    assert 1.5 < median < 2.5 and count > 70000
    try:
        import open3d
    except ImportError:
        print("open3d is not installed: the PLY is not read back with it")
        return
    assert len(open3d.io.read_point_cloud(str(tmp_path / "cloud.ply")).points) == count


def test_a_dropped_camera_is_closed():
    cam = vxtof.Camera()
    cam.snapshot()
    del cam  # no close: the package closes it once nothing refers to it
    with vxtof.Camera() as again:
        assert again.snapshot().size > 0
