"""rangix: Velka laser range finders in Python.

Read recordings frame by frame into numpy, read and write .bin and PCD files, load and save a scanner's
parameter files, and build its command packets, all with the decoding of libRangix.

    import rangix

    params = rangix.load_parameters("config")
    with rangix.read_recording("Source000000.vk", params) as frames:
        for frame in frames:                      # numpy structured arrays: x, y, z, intensity
            print(len(frame), frame["z"].max())

A live scanner (LiveScanner) and a playback device (PlaybackDevice) hand their frames to a callback or to a
blocking iterator. Pictures of a frame:
rangix.plot (needs matplotlib). Errors: rangix.errors.
"""

import sys as _sys

try:
    from . import _rangix  # noqa: F401
except ImportError as _error:
    from ._interpreter import explain_import_error as _explain

    raise ImportError(_explain(_error, _sys.executable, _sys.version_info)) from _error

from . import errors
from ._inspect import inspect
from ._parameters import load_parameters
from ._points import as_points, read_bin, read_pcd, write_bin, write_las, write_mcap, write_pcd, xyz
from ._rangix import (
    LIDAR_CHECK_FILE,
    LIDAR_LIMIT_FILE,
    LIDAR_PARAMETER_FILE,
    RAW_DTYPE,
    XYZI_DTYPE,
    CheckParameter,
    DistanceParameter,
    FileHeader,
    FolderRule,
    FrameIterator,
    IntervalSet,
    LaserParameter,
    LidarParameter,
    LimitParameter,
    LiveScanner,
    Parameters,
    PlaybackDevice,
    RawDataType,
    RecordingReader,
    Register,
    SavingConfig,
    ScanMode,
    ViewParameter,
    ZeroRange,
    __version__,
    dac_packets,
    dc_and_threshold_packets,
    echo_number_packets,
    galvanometer_packets,
    laser_packets,
    parse_read_register_reply,
    raw_data_type_packets,
    read_recording,
    read_recording_header,
    read_register_packets,
    register_command,
    register_packets,
    scan_mode_packets,
    set_log_level,
    stop_device_packets,
    temprature_packets,
    time_window_packets,
    version_packets,
    view_field_packets,
)
from .errors import *  # noqa: F401,F403  (the exception classes, listed in errors.__all__)

__all__ = [
    # parameters
    "Parameters",
    "load_parameters",
    "LidarParameter",
    "ViewParameter",
    "LaserParameter",
    "CheckParameter",
    "LimitParameter",
    "DistanceParameter",
    "ZeroRange",
    "RawDataType",
    "ScanMode",
    "LIDAR_CHECK_FILE",
    "LIDAR_LIMIT_FILE",
    "LIDAR_PARAMETER_FILE",
    # recordings and point files
    "read_recording",
    "RecordingReader",
    "read_recording_header",
    "inspect",
    "FileHeader",
    "XYZI_DTYPE",
    "RAW_DTYPE",
    "as_points",
    "xyz",
    "read_bin",
    "write_bin",
    "read_pcd",
    "write_pcd",
    "write_las",
    "write_mcap",
    # devices
    "LiveScanner",
    "PlaybackDevice",
    "FrameIterator",
    "SavingConfig",
    "FolderRule",
    # command packets
    "Register",
    "IntervalSet",
    "register_command",
    "register_packets",
    "read_register_packets",
    "parse_read_register_reply",
    "view_field_packets",
    "laser_packets",
    "scan_mode_packets",
    "raw_data_type_packets",
    "echo_number_packets",
    "version_packets",
    "dc_and_threshold_packets",
    "time_window_packets",
    "temprature_packets",
    "dac_packets",
    "stop_device_packets",
    "galvanometer_packets",
    "set_log_level",
    "errors",
]
# Spelled as an extension of the list so that type checkers see the exception classes as exported.
__all__ += errors.__all__
