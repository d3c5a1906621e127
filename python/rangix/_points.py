"""Point arrays: reading and writing .bin and PCD files, and views of the coordinates."""

from __future__ import annotations

import os
from typing import Iterable, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _rangix

PathLike = Union[str, "os.PathLike[str]"]

XYZI_DTYPE: np.dtype = _rangix.XYZI_DTYPE
RAW_DTYPE: np.dtype = _rangix.RAW_DTYPE


def as_points(points: npt.ArrayLike) -> np.ndarray:
    """The points as a one-dimensional array of XYZI_DTYPE, without copying when they already are one.

    Accepts a structured array with fields x, y and z (intensity, when present, is kept; otherwise 0), or
    a plain (N, 3) or (N, 4) array of numbers (x, y, z and optionally intensity in the columns).
    """
    array = np.asarray(points)
    if array.dtype == XYZI_DTYPE and array.ndim == 1:
        return array
    if array.dtype.names is not None:
        missing = [name for name in ("x", "y", "z") if name not in array.dtype.names]
        if missing:
            raise ValueError(f"points lack the field(s) {', '.join(missing)}")
        flat = array.reshape(-1)
        out = np.zeros(flat.shape[0], dtype=XYZI_DTYPE)
        for name in ("x", "y", "z", "intensity"):
            if name in array.dtype.names:
                out[name] = flat[name]
        return out
    if array.ndim != 2 or array.shape[1] not in (3, 4):
        raise ValueError(f"expected a structured array or an (N, 3) or (N, 4) array, got shape {array.shape}")
    out = np.zeros(array.shape[0], dtype=XYZI_DTYPE)
    for column, name in enumerate(("x", "y", "z", "intensity")[: array.shape[1]]):
        out[name] = array[:, column]
    return out


def xyz(points: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """The coordinates as an (N, 3) float32 array: a view of a frame's memory where the layout allows.

    For frames of XYZI_DTYPE and RAW_DTYPE no point is copied; writing to the view changes the frame.
    """
    array = np.asarray(points)
    fields = array.dtype.fields
    if fields is None:
        if array.ndim != 2 or array.shape[1] < 3:
            raise ValueError(f"expected an (N, 3) or wider array, got shape {array.shape}")
        return array[:, :3].astype(np.float32, copy=False)
    flat = array.reshape(-1)
    if _coordinates_are_adjacent(fields):
        x = flat["x"]
        return np.lib.stride_tricks.as_strided(x, shape=(flat.shape[0], 3), strides=(flat.strides[0], 4))
    return np.stack([flat["x"], flat["y"], flat["z"]], axis=1).astype(np.float32, copy=False)


def _coordinates_are_adjacent(fields) -> bool:
    try:
        (tx, ox), (ty, oy), (tz, oz) = (fields[n][:2] for n in ("x", "y", "z"))
    except KeyError as missing:
        raise ValueError(f"points lack the field {missing}") from None
    f4 = np.dtype("<f4")
    return tx == ty == tz == f4 and oy == ox + 4 and oz == ox + 8


def read_bin(path: PathLike, padding: int = 0) -> np.ndarray:
    """Reads a .bin file: records of x, y, z, intensity (float32) each followed by ``padding`` floats.

    Returns an array of XYZI_DTYPE. A trailing partial record is ignored. Raises NonexistentFile,
    UnsupportedFile (extension other than .bin) or BadFile.
    """
    return _rangix._read_bin(path, padding)


def write_bin(path: PathLike, points: npt.ArrayLike, padding: int = 0) -> None:
    """Writes points to a .bin file, each record followed by ``padding`` zero floats.

    The name gets the extension .bin (added, or replacing another one); an existing file is replaced.
    ``points`` is anything as_points() accepts. Raises NonexistentFile or BadFile.
    """
    _rangix._write_bin(path, as_points(points), padding)


def read_pcd(path: PathLike) -> np.ndarray:
    """Reads an ASCII, binary or binary_compressed PCD file with at least the fields x, y and z.

    Returns an array of XYZI_DTYPE. The intensity is the field "intensity"; only a file without one is
    taken for the older layout="rgb" files and gives its rgb (or rgba) field, 0 without those. Normals
    are never read as intensity. Raises NonexistentFile, UnsupportedFile or BadFile.
    """
    return _rangix._read_pcd(path)


PCD_LAYOUTS = ("intensity", "rgb")


def write_pcd(path: PathLike, points: npt.ArrayLike, layout: str = "intensity") -> None:
    """Writes points as a binary PCD 0.7 file of four float fields.

    layout="intensity" (the default) writes the fields x y z intensity, the layout of PCL's PointXYZI
    that every tool reads; layout="rgb" writes x y z rgb with the intensity in rgb, as files of earlier
    releases did (other tools take it for a colour). The name gets the extension .pcd. A PCD file cannot
    be empty: an empty array raises RuntimeError and no file is written. Raises ValueError for another
    layout, NonexistentFile or BadFile.
    """
    if layout not in PCD_LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(PCD_LAYOUTS)}, not {layout!r}")
    _rangix._write_pcd(path, as_points(points), layout == "rgb")


# Frame times written to MCAP must be nanoseconds since 1970. Seconds (1.7e9), milliseconds and
# microseconds (1.7e15) of any date lie below 1e17 ns (March 1973); a PointCloud2 header keeps its seconds
# as int32, so nothing from 2038-01-19T03:14:08Z on can be stamped.
MCAP_TIME_MIN_NS = 10**17
MCAP_TIME_END_NS = 2**31 * 10**9


def _mcap_time_ns(time_ns: object) -> int:
    """``time_ns`` as an int, refused when it cannot be nanoseconds since 1970 a PointCloud2 can carry."""
    if isinstance(time_ns, (bool, np.bool_)) or not isinstance(time_ns, (int, np.integer)):
        raise TypeError(
            f"frame times must be integer nanoseconds since 1970, not {type(time_ns).__name__} {time_ns!r}"
            " (seconds from time.time() are int(t * 1e9) nanoseconds; read_recording(..., with_times=True)"
            " gives each frame's capture times)"
        )
    stamp = int(time_ns)
    if not MCAP_TIME_MIN_NS <= stamp < MCAP_TIME_END_NS:
        raise ValueError(
            f"frame time {stamp} is not nanoseconds since 1970 between 1973-03-03 and 2038-01-19"
            " (seconds, milliseconds or microseconds would be; a PointCloud2 stamp ends in 2038)"
        )
    return stamp


def write_las(
    path: PathLike,
    points: npt.ArrayLike,
    *,
    time_ns: int = 0,
    point_times_ns: Optional[npt.ArrayLike] = None,
    version: str = "1.4",
    crs: Optional[str] = None,
) -> None:
    """Writes points as a LAS file, as ``cloudconv -f las`` writes a frame.

    ``version="1.4"`` writes point format 6, ``"1.2"`` point format 3 (GPS time, colour 0) for readers that
    stop at LAS 1.3. Coordinates lie on a 0.1 mm grid, the intensity (0 to 1) becomes 0 to 65535.
    ``time_ns`` is the frame's capture time in nanoseconds since 1970 (UTC; 0 for unknown): the file's
    creation day and every point's GPS time (adjusted standard GPS time), unless ``point_times_ns`` gives
    each point its own (one integer a point, e.g. its packet's capture time). ``crs`` names the points'
    coordinate system, ``"EPSG:NNNN"`` or OGC WKT: LAS 1.4 stores it as a WKT record, LAS 1.2 as GeoTIFF
    keys of its EPSG code (a WKT without one is refused for 1.2). The name gets the extension .las.
    Raises ValueError for a bad version, coordinate system or time list, TypeError for a time that is not
    an integer, NonexistentFile or BadFile.
    """
    if isinstance(time_ns, (bool, np.bool_)) or not isinstance(time_ns, (int, np.integer)):
        raise TypeError(f"time_ns must be integer nanoseconds since 1970, not {type(time_ns).__name__}")
    if time_ns < 0:
        raise ValueError("time_ns must not be negative")
    times = None
    if point_times_ns is not None:
        times = np.asarray(point_times_ns)
        if times.dtype.kind not in "iu":
            raise TypeError("point_times_ns must be integer nanoseconds since 1970")
        if times.size and times.min() < 0:
            raise ValueError("point_times_ns must not be negative")
        times = times.astype(np.uint64)
    _rangix._write_las(path, as_points(points), int(time_ns), times, version, crs)


def write_mcap(
    path: PathLike,
    frames: Iterable[Tuple[int, npt.ArrayLike]],
    topic: str = "/velka/points",
    frame_id: str = "velka",
    compression: str = "zstd",
) -> int:
    """Writes frames into an MCAP file as ROS 2 sensor_msgs/msg/PointCloud2 messages; returns their number.

    ``frames`` is an iterable of ``(time_ns, points)`` pairs: the frame's capture time in nanoseconds since
    1970 (UTC; the message's log time, publish time and header stamp) and anything as_points() accepts.
    It may be a generator: frames are written one at a time. The messages carry the fields x, y, z and
    intensity as float32 on channel ``topic`` in coordinate frame ``frame_id``; chunks are compressed
    with zstd (``compression="none"`` stores them as they are). An existing file is replaced. When
    ``frames`` raises, the frames before are kept in a complete file and the error propagates.

    A frame without points is not written (a message of width 0 is no frame to ROS tools) and is not
    counted. A time that is not an integer (a float of seconds from ``time.time()``) raises TypeError; an
    integer below 1e17 (seconds, milliseconds or microseconds, not nanoseconds) or from 2038-01-19 on
    (beyond a PointCloud2 stamp's int32 seconds) raises ValueError; the frames before stay in a complete
    file. ``topic`` must be a fully qualified ROS 2 topic name and ``frame_id`` a valid frame id, else
    ValueError names the rule broken. Raises NonexistentFile or BadFile for the file.
    """
    writer = _rangix._McapWriter(path, topic, frame_id, compression)
    count = 0
    try:
        for time_ns, points in frames:
            if writer.write(as_points(points), _mcap_time_ns(time_ns)):
                count += 1
    except BaseException:
        try:
            writer.close()
        except Exception:  # the first error is the one to report
            pass
        raise
    writer.close()
    return count
