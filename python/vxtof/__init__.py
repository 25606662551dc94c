"""vxtof: the vxtof time-of-flight cameras from Python, frames as numpy arrays.

    import vxtof
    with vxtof.Camera() as cam:            # the first camera ("BUS:PORT" picks one)
        for frame in cam.stream(frames=30):
            d = frame.distance()           # float32 (height, width) in metres, NaN where invalid

Environment, read at import:

- ``VXTOF_VIRTUAL=CONFIG`` serves the package from the virtual camera instead of USB hardware
  (``CONFIG`` takes the keys of ``VXTOF_VCAM``, e.g. ``scene=flat,distance=2,noise=0``; an empty
  value or ``1`` gives the default camera). It is process-wide and must be set before the import.
- ``VXTOF_DATA_DIR`` is the folder for the calibration data the library unpacks from the camera;
  default ``$XDG_CACHE_HOME/vxtof`` or ``~/.cache/vxtof``. ``set_data_dir`` changes it later.

The library's log goes to the ``logging`` logger ``"vxtof"`` (its TRC level as ``TRACE`` = 5).
Every failure raises ``vxtof.Error`` or one of its subclasses.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import os
import threading
import time
import weakref
from dataclasses import dataclass
from typing import Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from ._errors import ArgumentError, BusyError, ClosedError, Error, NoCamera, Timeout, Unplugged

__all__ = [
    "ArgumentError", "BusyError", "Camera", "CameraInfo", "CaptureStats", "CameraRecord", "CalibrationInfo",
    "ChipInfo", "ClosedError", "Error", "Frame", "NoCamera", "Param", "Params", "Recording",
    "RecordingInfo", "Stream", "Timeout",
    "Unplugged", "cameras", "colorize", "data_dir", "load_distance", "load_gray", "save_distance",
    "save_gray", "save_ply", "set_data_dir", "__version__",
]

_TRUE_WORDS = {"", "1", "yes", "on", "true"}


def _load_virtual_camera() -> Optional[ctypes.CDLL]:
    """Loads the virtual bus ahead of libusb when VXTOF_VIRTUAL asks for it."""
    config = os.environ.get("VXTOF_VIRTUAL")
    if config is None:
        return None
    os.environ["VXTOF_VCAM"] = "" if config.strip().lower() in _TRUE_WORDS else config
    candidates: List[str] = []
    if os.environ.get("VXTOF_VCAM_LIB"):
        candidates.append(os.environ["VXTOF_VCAM_LIB"])
    try:
        from . import _config
        here = os.path.dirname(os.path.abspath(__file__))
        candidates += [os.path.normpath(os.path.join(here, p)) for p in _config.VCAM_LIBRARIES]
    except ImportError:
        pass
    candidates.append("libvxtof_vcam.so")
    problems = []
    for path in candidates:
        if os.sep in path and not os.path.isfile(path):
            problems.append(f"{path}: not found")
            continue
        try:
            # Global, so that the library's libusb calls meet the virtual bus.
            return ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
        except OSError as e:
            problems.append(str(e))
    raise ImportError("VXTOF_VIRTUAL is set but the virtual camera library cannot be loaded "
                      "(set VXTOF_VCAM_LIB to its path): " + "; ".join(problems))


_vcam = _load_virtual_camera()

from . import _vxtof  # noqa: E402  (after the virtual bus, which must come first)

__version__: str = _vxtof.version()

# ------------------------------------------------------------------------------------------------
# Logging

TRACE = 5
logging.addLevelName(TRACE, "TRACE")
_logger = logging.getLogger("vxtof")
_PY_LEVELS = (TRACE, logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR)


def _log_sink(level: int, text: str) -> None:
    py_level = _PY_LEVELS[level] if 0 <= level < len(_PY_LEVELS) else logging.ERROR
    if _logger.isEnabledFor(py_level):
        _logger.log(py_level, "%s", text.rstrip("\r\n"))


def _sync_log_level() -> None:
    """Asks the library for the messages the "vxtof" logger would keep, and no others."""
    threshold = 5
    for lib_level, py_level in enumerate(_PY_LEVELS):
        if _logger.isEnabledFor(py_level):
            threshold = lib_level
            break
    _vxtof.set_log_threshold(threshold)


def _default_data_dir() -> str:
    explicit = os.environ.get("VXTOF_DATA_DIR")
    if explicit:
        return os.path.abspath(explicit)
    xdg = os.environ.get("XDG_CACHE_HOME", "")
    base = xdg if os.path.isabs(xdg) else os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vxtof")


if not _vxtof.init(_default_data_dir(), _log_sink):
    _logger.warning("cannot create the data folder %s: cameras open without their calibration "
                    "data; set VXTOF_DATA_DIR or call vxtof.set_data_dir()", _default_data_dir())
_sync_log_level()
atexit.register(_vxtof.shutdown)


def data_dir() -> str:
    """The folder the library keeps calibration data in (with its trailing separator)."""
    return _vxtof.data_dir()


def set_data_dir(path: Union[str, "os.PathLike[str]"]) -> None:
    """Sets the data folder (created when missing) for cameras opened afterwards."""
    _vxtof.set_data_dir(os.path.abspath(os.fspath(path)))


# ------------------------------------------------------------------------------------------------
# Cameras


class CameraRecord(NamedTuple):
    """One attached camera as ``cameras()`` lists it."""

    bus: int
    port: int
    address: int
    speed: int  # 0 unknown, 1 low, 2 full, 3 high, 4 super
    product: Optional[str]  # None when the camera could not be asked (in use elsewhere)

    @property
    def location(self) -> str:
        """The "BUS:PORT" text that ``Camera`` accepts."""
        return f"{self.bus}:{self.port}"


def cameras() -> List[CameraRecord]:
    """The attached cameras, in bus order."""
    _sync_log_level()
    return [CameraRecord(c.bus, c.port, c.address, c.speed, c.product)
            for c in _vxtof.list_cameras()]


class Param:
    """Camera parameter ids that the library itself uses."""

    MODE = 0
    IDENT2 = 2
    PRODUCT = 3
    IDENT5 = 5
    IDENT6 = 6
    CHIP_INFO = 7
    CALIB_INFO = 8
    IMAGING_MODE = 10
    PARAM_12 = 12
    INTEG_TIME = 13
    TEMPERATURE = 15
    SYNC = 17


@dataclass(frozen=True)
class ChipInfo:
    part_version: int
    chip_number: int
    wafer_number: int


@dataclass(frozen=True)
class CalibrationInfo:
    valid: bool  # the camera holds a valid calibration package
    version: int
    size: int  # package size in bytes
    valid_size: int
    checksum: int


@dataclass(frozen=True)
class CameraInfo:
    """What ``Camera.info`` reports."""

    product: str
    ident2: str
    ident5: bytes
    serial: str  # parameter 6 as text
    bus: int
    port: int
    address: int
    speed: int
    chip: ChipInfo
    calibration: CalibrationInfo
    temperatures_c: Tuple[float, ...]  # as the camera reports them, degrees Celsius
    modulation_frequency_hz: int


def _le(data: bytes, start: int, size: int, signed: bool = False) -> int:
    return int.from_bytes(data[start:start + size].ljust(size, b"\0"), "little", signed=signed)


@dataclass(frozen=True)
class CaptureStats:
    """Stream counters of the library since the last capture start."""

    bytes_delivered: int
    bytes_skipped: int  # stream bytes skipped, and bytes of discarded or dropped frames
    frames_delivered: int
    frames_discarded: int  # damaged frames thrown away
    frames_dropped: int  # good frames dropped: the library's frame buffer was full
    checksum_failures: int
    index_gaps: int  # frame indices missing from the camera's numbering


class Params:
    """Camera parameters: ``camera.params.get(ids)`` and ``camera.params.set(id, value)``."""

    def __init__(self, camera: "Camera") -> None:
        # Weak, so that a dropped camera is freed (and closed) at once, not by a later collection.
        self._camera_ref = weakref.ref(camera)

    @property
    def _camera(self) -> "Camera":
        camera = self._camera_ref()
        if camera is None:
            raise ClosedError("the camera is closed")
        return camera

    def get(self, ids: Union[int, Iterable[int]]) -> Union[bytes, Dict[int, bytes]]:
        """Reads parameters: the value bytes for one id, or ``{id: bytes}`` for several (one
        command)."""
        if isinstance(ids, (int, np.integer)):
            return self._camera._device().param_get([int(ids)])[0]
        id_list = [_int_arg(i, "parameter id") for i in ids]
        values = self._camera._device().param_get(id_list)
        return dict(zip(id_list, values))

    def get_int(self, pid: int, signed: bool = False) -> int:
        """A parameter read as a little-endian number of its reported length."""
        return int.from_bytes(self.get(pid), "little", signed=signed)

    def set(self, pid: int, value: Union[int, bytes, bytearray, memoryview],
            length: Optional[int] = None) -> None:
        """Writes one parameter. A number is sent little-endian in ``length`` bytes (default the
        fewest of 1, 2 and 4 that hold it); bytes are sent as they are (at most 18)."""
        pid = _int_arg(pid, "parameter id")
        if isinstance(value, (bytes, bytearray, memoryview)):
            if length is not None:
                raise ArgumentError("length applies to numbers only")
            data = bytes(value)
        elif isinstance(value, (int, np.integer)) and not isinstance(value, bool):
            value = int(value)
            if length is None:
                length = 1 if -0x80 <= value <= 0xFF else 2 if -0x8000 <= value <= 0xFFFF else 4
            if length not in (1, 2, 4, 8):
                raise ArgumentError("length must be 1, 2, 4 or 8")
            try:
                data = value.to_bytes(length, "little", signed=value < 0)
            except OverflowError:
                raise ArgumentError(f"{value} does not fit in {length} bytes") from None
        else:
            raise ArgumentError(f"a parameter value is a number or bytes, not {type(value).__name__}")
        self._camera._device().param_set([(pid, data)])


def _int_arg(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ArgumentError(f"{what} must be an integer, not {type(value).__name__}")
    return int(value)


def _parse_location(location: Union[None, str, Tuple[int, int], CameraRecord]) -> Optional[Tuple[int, int]]:
    if location is None:
        return None
    if isinstance(location, CameraRecord):
        return (location.bus, location.port)
    if isinstance(location, str):
        parts = location.split(":")
        if len(parts) != 2 or not all(p.strip().isdigit() for p in parts):
            raise ArgumentError(f"a camera location is BUS:PORT, not {location!r}")
        bus, port = (int(p) for p in parts)
    elif isinstance(location, tuple) and len(location) == 2:
        bus, port = (_int_arg(v, "bus and port") for v in location)
    else:
        raise ArgumentError(f"a camera location is BUS:PORT, not {location!r}")
    if not (0 <= bus <= 255 and 0 <= port <= 255):
        raise ArgumentError("bus and port are 0 to 255")
    return (bus, port)


class Camera:
    """An open camera. ``Camera()`` opens the first camera, ``Camera("BUS:PORT")`` a particular
    one; use it as a context manager (or call ``close``). Methods may be called from several
    threads: commands are serialised per camera, and one thread at a time takes frames."""

    def __init__(self, location: Union[None, str, Tuple[int, int], CameraRecord] = None) -> None:
        loc = _parse_location(location)
        _sync_log_level()
        self._dev = _vxtof.Device.open(loc)
        self.params = Params(self)

    def _device(self):
        dev = self._dev
        if dev is None:
            raise ClosedError("the camera is closed")
        return dev

    def close(self) -> None:
        """Stops capture and closes the camera; waits for calls in progress on other threads.
        Frames taken earlier keep their raw bytes but can no longer be decoded."""
        dev = self._dev
        if dev is not None:
            dev.close()

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        dev = self._dev
        state = "open" if dev is not None and dev.is_open else "closed"
        return f"<vxtof.Camera {self.location} {self.product!r} {state}>"

    @property
    def is_open(self) -> bool:
        return self._dev is not None and self._dev.is_open

    @property
    def location(self) -> str:
        """"BUS:PORT" of the camera."""
        dev = self._device()
        return f"{dev.bus}:{dev.port}"

    @property
    def product(self) -> str:
        return self._device().product

    @property
    def info(self) -> CameraInfo:
        """Identity, chip, calibration state, temperatures and modulation frequency (read from
        the camera now)."""
        dev = self._device()
        chip, calib, temp = dev.param_get([Param.CHIP_INFO, Param.CALIB_INFO, Param.TEMPERATURE])
        temps = tuple(_le(temp, 2 * i, 2, signed=True) / 10.0 for i in range(min(len(temp), 8) // 2))
        ident6 = dev.ident6
        return CameraInfo(
            product=dev.product, ident2=dev.ident2, ident5=dev.ident5,
            serial=ident6.split(b"\0")[0].decode("ascii", "replace"),
            bus=dev.bus, port=dev.port, address=dev.address, speed=dev.speed,
            chip=ChipInfo(_le(chip, 0, 2), _le(chip, 2, 2), _le(chip, 4, 2)),
            calibration=CalibrationInfo(bool(calib[:1] == b"\x01"), _le(calib, 3, 4),
                                        _le(calib, 7, 4), _le(calib, 11, 4), _le(calib, 15, 2)),
            temperatures_c=temps,
            modulation_frequency_hz=int(dev.modulation_frequency_khz()) * 1000,
        )

    def read_registers(self, reg: int, n: int = 1, target: int = 1) -> np.ndarray:
        """Reads ``n`` 32-bit registers from ``reg`` of a target (1 = the sensor chip) into a
        uint32 array."""
        return self._device().reg_read(_int_arg(target, "target"), _int_arg(reg, "register"),
                                       _int_arg(n, "register count"))

    def write_registers(self, reg: int, values: Union[int, Sequence[int], np.ndarray],
                        target: int = 1) -> None:
        """Writes registers ``reg``, ``reg + 1``, ... of a target from integers (0 to 2**32 - 1)
        in one command."""
        arr = np.atleast_1d(np.asarray(values))
        self._device().reg_write(_int_arg(target, "target"), _int_arg(reg, "register"), arr)

    def set_filter(self, filter_id: int, param: Optional[bytes] = None) -> None:
        """Switches a driver filter on with its parameter bytes, or off with ``param=None``."""
        self._device().filter(_int_arg(filter_id, "filter id"), None if param is None else bytes(param))

    def snapshot(self, timeout: Optional[float] = 5.0) -> "Frame":
        """One frame, starting and stopping capture around it (not while a stream runs); raises
        ``Timeout`` when none arrives within ``timeout`` seconds."""
        _sync_log_level()
        return Frame(self._device().snapshot(timeout))

    def stream(self, frames: Optional[int] = None, duration: Optional[float] = None,
               timeout: Optional[float] = 5.0,
               record: Union[None, str, "os.PathLike[str]"] = None,
               compress: bool = False) -> "Stream":
        """Streams frames: an iterator that ends after ``frames`` frames or ``duration`` seconds
        (both None: until the loop stops), raising ``Timeout`` when no frame arrives within
        ``timeout`` seconds (checked between the library's waits, which last at most 2.1 s).
        Capture stops when the loop ends or breaks, when the stream is closed
        or garbage-collected; ``with cam.stream() as s:`` stops it at the end of the block.
        Waiting releases the GIL.

        ``record=PATH`` also writes every frame the stream delivers into a recording (.vxr, with
        the camera's identity and calibration; ``compress=True`` for zstd); it is complete when
        the stream ends. Read it with ``Recording``."""
        _sync_log_level()
        return Stream(self, frames, duration, timeout, record, compress)

    @property
    def stats(self) -> CaptureStats:
        """The library's stream counters since the last capture start (any thread)."""
        return CaptureStats(**self._device().stats())

    @property
    def discarded_frames(self) -> int:
        """Incomplete frames the library discarded since the current stream started."""
        return self._device().discarded


class Stream:
    """A running capture; see ``Camera.stream``."""

    def __init__(self, camera: Camera, frames: Optional[int], duration: Optional[float],
                 timeout: Optional[float], record=None, compress: bool = False) -> None:
        if frames is not None and (_int_arg(frames, "frames") < 0):
            raise ArgumentError("frames must be 0 or more")
        for name, value in (("duration", duration), ("timeout", timeout)):
            if value is not None and (not isinstance(value, (int, float)) or not value >= 0):
                raise ArgumentError(f"{name} must be a number of seconds, 0 or more")
        self._frames = frames
        self._end = None if duration is None else time.monotonic() + float(duration)
        self._timeout = None if timeout is None else float(timeout)
        self._count = 0
        self._handle = camera._device().stream(None if record is None else os.fspath(record),
                                               bool(compress))

    def __iter__(self) -> Iterator["Frame"]:
        return self

    def __next__(self) -> "Frame":
        handle = self._handle
        if handle is None:
            raise StopIteration
        if self._frames is not None and self._count >= self._frames:
            self.close()
            raise StopIteration
        wait = self._timeout
        ends_by_duration = False
        if self._end is not None:
            left = self._end - time.monotonic()
            if left <= 0:
                self.close()
                raise StopIteration
            if wait is None or left < wait:
                wait, ends_by_duration = left, True
        try:
            frame = handle.next(wait)
        except Timeout:
            self.close()
            if ends_by_duration:
                raise StopIteration from None
            raise
        except (BusyError, ArgumentError):
            raise  # the stream itself is fine
        except BaseException:
            self.close()
            raise
        self._count += 1
        return Frame(frame)

    @property
    def count(self) -> int:
        """Frames delivered so far."""
        return self._count

    def close(self) -> None:
        """Stops capture (again: nothing). Raises ``Error`` when the recording of the stream
        could not be completed (its whole frames stay readable)."""
        handle, self._handle = self._handle, None
        if handle is not None:
            handle.close()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


# ------------------------------------------------------------------------------------------------
# Frames


class Frame:
    """One raw frame and what the library makes of it. Decoding goes through the camera's driver,
    so it needs the camera open; the distance and gray images are decoded once per frame."""

    __slots__ = ("_f",)

    def __init__(self, handle) -> None:
        self._f = handle

    def __repr__(self) -> str:
        return f"<vxtof.Frame {self.index} {self.width}x{self.height} {self.size} bytes>"

    @property
    def index(self) -> int:
        """The camera's frame index (16 bits)."""
        return self._f.index

    @property
    def width(self) -> int:
        return self._f.width

    @property
    def height(self) -> int:
        return self._f.height

    @property
    def format(self) -> int:
        """The frame format code of the stream."""
        return self._f.format

    @property
    def size(self) -> int:
        """Raw frame length in bytes."""
        return self._f.size

    @property
    def timestamp(self) -> float:
        """When the frame's last byte arrived, in seconds of the monotonic clock (the clock of
        ``time.monotonic()``), as the library measured it."""
        return self._f.host_time_ns / 1e9

    @property
    def camera_counter(self) -> int:
        """The camera's own frame counter from the frame header."""
        return self._f.camera_counter

    @property
    def sequence(self) -> int:
        """Frames the library delivered on this camera before this one (since it was opened): a
        gap within a stream means frames that were not taken in time. In a recording: the
        frame's number in it, from 0."""
        return self._f.sequence

    @property
    def raw(self) -> memoryview:
        """The raw frame bytes, read-only, without a copy."""
        return self._f.raw

    def distance(self, invalid: Optional[float] = float("nan")) -> np.ndarray:
        """Distance image, float32 (height, width) in metres; the pixels the library marks
        unusable get ``invalid`` (None keeps its codes 65.3, 65.4 and 65.5)."""
        return self._f.distance(None if invalid is None else float(invalid))

    def invalid_mask(self) -> np.ndarray:
        """uint16 (height, width): 0 for a valid pixel, else the library's reason code: 65300 low
        amplitude, 65400 saturated, 65500 outside the ADC limits or the calibrated range."""
        return self._f.invalid_mask()

    def gray(self) -> np.ndarray:
        """Gray (amplitude) image, float32 (height, width)."""
        return self._f.gray()

    def points(self, organized: bool = False) -> np.ndarray:
        """The library's point cloud in metres: float32 (N, 3), one point per valid pixel in row
        order; ``organized=True`` gives (height, width, 3) with NaN where a pixel has no point."""
        return self._f.points(bool(organized))

    def point_mask(self) -> np.ndarray:
        """bool (height, width): the pixels that give a point (0 < distance < 60 m)."""
        return self._f.valid_mask()

    def colorize(self, lo: Optional[float] = None, hi: Optional[float] = None) -> np.ndarray:
        """uint8 (height, width, 3) RGB with the library's colour map, near red to far blue, over
        ``lo``..``hi`` metres (default: the 1st to 99th percentile of the valid pixels)."""
        return self._f.colorize(lo, hi)

    def point_colors(self, lo: Optional[float] = None, hi: Optional[float] = None) -> np.ndarray:
        """uint8 (N, 3): the ``colorize`` colour of each point of ``points()``."""
        return self.colorize(lo, hi)[self.point_mask()]

    def save_ply(self, path: Union[str, "os.PathLike[str]"], color: bool = True) -> int:
        """Writes the point cloud as a binary PLY (coloured by depth unless ``color=False``);
        returns the number of points."""
        pts = self.points()
        save_ply(path, pts, self.point_colors() if color else None)
        return len(pts)


# ------------------------------------------------------------------------------------------------
# Recordings


@dataclass(frozen=True)
class RecordingInfo:
    """What a recording says about itself."""

    frame_count: int
    product: str
    serial: str
    chip: ChipInfo
    compressed: bool
    recovered: bool  # the file had no valid index (cut short) and was scanned
    start_time: float  # wall clock at the start, seconds since the epoch
    duration: float  # seconds from the first to the last frame
    modulation_frequency_hz: int
    calibration_size: int  # bytes of the recorded calibration package (0: none)
    file_size: int


class Recording:
    """A recording (.vxr) as ``Camera.stream(record=...)`` or ``vxtof record`` writes it:
    ``len(rec)``, ``rec[i]``, iteration, ``rec.info``. The frames' raw bytes and time stamps need
    nothing else; decoding them needs the recorded camera: run with
    ``VXTOF_VIRTUAL=replay=PATH`` and pass ``camera=vxtof.Camera()``. Then ``distance()`` gives
    what the live session decoded."""

    def __init__(self, path: Union[str, "os.PathLike[str]"], camera: Optional[Camera] = None) -> None:
        self._camera = camera
        self._h = _vxtof.RecordingHandle.open(os.fspath(path))

    def close(self) -> None:
        self._h.close()

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __len__(self) -> int:
        return self._h.count()

    def __getitem__(self, index: int) -> Frame:
        index = _int_arg(index, "frame index")
        n = len(self)
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError(f"frame {index} of a recording of {n} frames")
        dev = self._camera._device() if self._camera is not None else None
        return Frame(self._h.read(index, dev))

    def __iter__(self) -> Iterator[Frame]:
        for i in range(len(self)):
            yield self[i]

    @property
    def info(self) -> RecordingInfo:
        d = self._h.info()
        return RecordingInfo(
            frame_count=d["frame_count"], product=d["product"],
            serial=d["ident6"].split(b"\0")[0].decode("ascii", "replace"),
            chip=ChipInfo(d["part_version"], d["chip_number"], d["wafer_number"]),
            compressed=d["compressed"], recovered=d["recovered"],
            start_time=d["start_time_ns"] / 1e9,
            duration=max(d["last_time_ns"] - d["first_time_ns"], 0) / 1e9,
            modulation_frequency_hz=d["modulation_frequency_khz"] * 1000,
            calibration_size=d["calibration_size"], file_size=d["file_size"])


def colorize(image: np.ndarray, lo: Optional[float] = None, hi: Optional[float] = None) -> np.ndarray:
    """Colours a distance image (metres, (height, width)) with the library's colour map."""
    return _vxtof.colorize(image, lo, hi)


# ------------------------------------------------------------------------------------------------
# Files

_DIST_FORMATS = {"f32": 0, "u32": 1, "u16": 2}
_GRAY_FORMATS = {"u16": 2, "u8": 3}


def load_distance(path: Union[str, "os.PathLike[str]"]) -> np.ndarray:
    """Every image of a distance file ("VX_DIST", as the tool writes them): float32
    (n, height, width) in metres."""
    return _vxtof.load_images(os.fspath(path), True)


def load_gray(path: Union[str, "os.PathLike[str]"]) -> np.ndarray:
    """Every image of a gray file ("VX_GRAY"): float32 (n, height, width)."""
    return _vxtof.load_images(os.fspath(path), False)


def save_distance(path: Union[str, "os.PathLike[str]"], images: np.ndarray, format: str = "f32") -> None:
    """Writes distance images (height, width) or (n, height, width) in metres with the library's
    writer: format "f32", or "u32" / "u16" in millimetres."""
    if format not in _DIST_FORMATS:
        raise ArgumentError(f"distance formats are {', '.join(_DIST_FORMATS)}")
    _vxtof.save_images(os.fspath(path), images, True, _DIST_FORMATS[format])


def save_gray(path: Union[str, "os.PathLike[str]"], images: np.ndarray, format: str = "u16") -> None:
    """Writes gray images with the library's writer: format "u16" or "u8"."""
    if format not in _GRAY_FORMATS:
        raise ArgumentError(f"gray formats are {', '.join(_GRAY_FORMATS)}")
    _vxtof.save_images(os.fspath(path), images, False, _GRAY_FORMATS[format])


def save_ply(path: Union[str, "os.PathLike[str]"], points: np.ndarray,
             colors: Optional[np.ndarray] = None) -> None:
    """Writes points (N, 3) in metres, and optional uint8 colours (N, 3), as a binary
    little-endian PLY in the layout of the vxtof tool. The file appears only once complete."""
    pts = np.asarray(points)
    if pts.ndim != 2 or pts.shape[1] != 3 or pts.dtype.kind not in "fiu":
        raise ArgumentError("points must be a numeric array of shape (N, 3)")
    fields = [("x", "<f4"), ("y", "<f4"), ("z", "<f4")]
    if colors is not None:
        col = np.asarray(colors)
        if col.shape != pts.shape or col.dtype.kind not in "iu" or col.min(initial=0) < 0 or col.max(initial=0) > 255:
            raise ArgumentError("colors must be integers 0 to 255 of shape (N, 3) like the points")
        fields += [("red", "u1"), ("green", "u1"), ("blue", "u1")]
    rows = np.empty(len(pts), dtype=fields)
    rows["x"], rows["y"], rows["z"] = pts[:, 0], pts[:, 1], pts[:, 2]
    header = ("ply\nformat binary_little_endian 1.0\ncomment written by vxtof\n"
              f"element vertex {len(pts)}\nproperty float x\nproperty float y\nproperty float z\n")
    if colors is not None:
        rows["red"], rows["green"], rows["blue"] = col[:, 0], col[:, 1], col[:, 2]
        header += "property uchar red\nproperty uchar green\nproperty uchar blue\n"
    header += "end_header\n"
    target = os.fspath(path)
    tmp = f"{target}.part{os.getpid()}.{threading.get_ident()}"
    try:
        with open(tmp, "wb") as f:
            f.write(header.encode("ascii"))
            f.write(rows.tobytes())
        os.replace(tmp, target)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise Error(f"writing {target} failed: {e.strerror or e}") from e
