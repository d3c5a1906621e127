"""Type stubs of the compiled part of rangix (re-exported by the package)."""

import os
import uuid
from typing import Any, Callable, ClassVar, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, os.PathLike[str]]
_Bytes = Union[bytes, bytearray, memoryview]

__version__: str
LIDAR_CHECK_FILE: str
LIDAR_LIMIT_FILE: str
LIDAR_PARAMETER_FILE: str
XYZI_DTYPE: np.dtype[np.void]
RAW_DTYPE: np.dtype[np.void]

def set_log_level(level: str) -> None:
    """From which level the library's own log lines are shown: trace, debug, info, warning, error,
    critical or off."""

# --- parameter records ------------------------------------------------------------------------------------

# The enumerations convert to int (int(), operator.index) and compare equal to their own members; they are
# not ints themselves and their classes are not iterable: __members__ maps the names to the members.

class RawDataType:
    """Raw-data mode of a scanner."""

    FPGA: ClassVar[RawDataType]  # 0
    DSP: ClassVar[RawDataType]  # 1
    __members__: ClassVar[Dict[str, RawDataType]]
    def __init__(self, value: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class ScanMode:
    """Sweep of the galvanometer."""

    TWO_WAY: ClassVar[ScanMode]  # 0
    ONE_WAY: ClassVar[ScanMode]  # 1
    __members__: ClassVar[Dict[str, ScanMode]]
    def __init__(self, value: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class LaserParameter:
    """Laser settings."""

    level: int
    factor: int
    pulse_width: int
    def __init__(self, level: int = 0, factor: int = 0, pulse_width: int = 0) -> None: ...

class ViewParameter:
    """Vertical scan field: four intervals between five angles."""

    frame: int
    steps: npt.NDArray[np.uint32]
    perspectives: npt.NDArray[np.float32]
    def __init__(self, frame: int = 0, steps: Optional[Sequence[int]] = None,
                 perspectives: Optional[Sequence[float]] = None) -> None: ...

class LidarParameter:
    """Operating settings of a scanner (LidarParameter.xml)."""

    temprature: int
    seed_dac: int
    dc_q: int
    dc_i: int
    threshold: int
    min_time: int
    max_time: int
    echo_num: int
    type: RawDataType
    view: ViewParameter
    laser: LaserParameter
    speed: int
    point_size: int
    def __init__(self) -> None: ...

class ZeroRange:
    """A closed interval."""

    min: float
    max: float
    def __init__(self, min: float = 0.0, max: float = 0.0) -> None: ...

class CheckParameter:
    """Calibration of a scanner (LidarCheckParameter.xml); angles in degrees."""

    k: float
    zero_range_left_min: float
    zero_range_left_max: float
    zero_range_right_min: float
    zero_range_right_max: float
    alpha_right: float
    theta_right: float
    roll_right: float
    pitch_right: float
    yaw_right: float
    alpha_left: float
    theta_left: float
    roll_left: float
    pitch_left: float
    yaw_left: float
    rotator_roll: float
    rotator_pitch: float
    rotator_yaw: float
    rotator_mirror_alpha: npt.NDArray[np.float32]
    rotator_mirror_theta: npt.NDArray[np.float32]
    galvano_mirror_right_theta: float
    galvano_mirror_left_theta: float
    a_left: float
    a_right: float
    b_left: float
    b_right: float
    azimuth: float
    right_elevation: float
    left_elevation: float
    coeff_left: float
    coeff2_left: float
    distance_left: float
    coeff_right: float
    coeff2_right: float
    distance_right: float
    def __init__(self) -> None: ...

class LimitParameter:
    """Limits of the settings (LimitParameter.xml)."""

    echo_range: ZeroRange
    factor_range: ZeroRange
    time_range: ZeroRange
    max_step: int
    max_speed: int
    single_step_angle: int
    distance: int
    permission: int
    def __init__(self) -> None: ...

class DistanceParameter:
    """Periodic distance correction and pulse-width term of one channel."""

    coeff: float
    offset: float
    pulsewidth_coeff: float
    def __init__(self) -> None: ...

class Parameters:
    """The complete parameter set of one scanner."""

    echo_number: int
    def __init__(self) -> None: ...
    def load(self, path: _Path) -> None:
        """Reads one parameter file (chosen by its name); raises ParameterFileError."""
    def save(self, path: _Path) -> None:
        """Writes the operating settings in the layout of LidarParameter.xml; raises ParameterFileError."""
    def derive_calibration(self) -> None:
        """Derives the lookup tables and the zero_range_* ranges from the calibration."""
    def copy(self) -> Parameters: ...
    def __copy__(self) -> Parameters: ...
    def __deepcopy__(self, memo: Any) -> Parameters: ...
    @property
    def lidar(self) -> LidarParameter: ...
    @property
    def calibration(self) -> CheckParameter: ...
    @property
    def limits(self) -> LimitParameter: ...
    @property
    def distance_left(self) -> DistanceParameter: ...
    @property
    def distance_right(self) -> DistanceParameter: ...
    @property
    def zero_range_left(self) -> ZeroRange: ...
    @property
    def zero_range_right(self) -> ZeroRange: ...
    @property
    def zero_range_view(self) -> ZeroRange: ...

# --- recordings -------------------------------------------------------------------------------------------

class FileHeader:
    """The 60-byte header of a recording."""

    @property
    def file_type(self) -> int: ...
    @property
    def frame_number(self) -> int: ...
    @property
    def echo_number(self) -> int: ...
    @property
    def lazer_type(self) -> int: ...
    @property
    def factor_number(self) -> int: ...
    @property
    def pulse_width(self) -> int: ...
    @property
    def steps(self) -> Tuple[int, int, int, int]: ...
    @property
    def angles(self) -> Tuple[float, float, float, float, float]: ...

class RecordingReader(Iterator[Any]):
    """Frames of one recording; see read_recording()."""

    def __iter__(self) -> RecordingReader: ...
    def __next__(self) -> Any:
        """A frame, or ((first_ns, last_ns), frame) when read with with_times=True."""
    def __enter__(self) -> RecordingReader: ...
    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> bool: ...
    def close(self) -> None:
        """Stops reading and discards frames not yet taken; iteration then ends."""
    @property
    def path(self) -> str: ...
    @property
    def header(self) -> Optional[FileHeader]: ...
    @property
    def raw(self) -> bool: ...
    @property
    def dtype(self) -> np.dtype[np.void]: ...
    @property
    def frames_read(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def finished(self) -> bool:
        """Whether the iteration reached the end of the file."""
    @property
    def skipped_bytes(self) -> int:
        """Bytes of damaged records passed over (known once finished)."""
    @property
    def skipped_regions(self) -> List[Tuple[int, int]]:
        """(offset, bytes) of each damaged place passed over, at most 64 (known once finished)."""
    @property
    def truncated_bytes(self) -> int:
        """Bytes of a last record cut off by the end of the file; not damage (known once finished)."""

def read_recording(path: _Path, params: Parameters, *, raw: bool = False, partial: bool = True,
                   keep_empty: bool = False, queue_size: int = 4, with_times: bool = False,
                   udp_port: Optional[int] = None) -> RecordingReader:
    """Reads a recording (.vk) or a capture (.pcap, .pcapng) frame by frame into numpy structured arrays."""

def read_recording_header(path: _Path) -> FileHeader:
    """The header of a recording (.vk)."""

def _summarize_recording(path: _Path, udp_port: Optional[int] = None) -> str: ...
def _read_bin(path: _Path, padding: int) -> npt.NDArray[Any]: ...
def _write_bin(path: _Path, points: npt.NDArray[Any], padding: int) -> None: ...
def _read_pcd(path: _Path) -> npt.NDArray[Any]: ...
def _write_pcd(path: _Path, points: npt.NDArray[Any], rgb_layout: bool) -> None: ...
def _write_las(path: _Path, points: npt.NDArray[Any], time_ns: int, point_times_ns: Optional[npt.NDArray[Any]],
               version: str, crs: Optional[str]) -> None: ...

class _McapWriter:
    def __init__(self, path: _Path, topic: str, frame_id: str, compression: str) -> None: ...
    def write(self, points: npt.NDArray[Any], time_ns: int) -> bool: ...
    def close(self) -> None: ...

class _Ros2Publisher:
    def __init__(self, topic: str, frame_id: str, reliable: bool) -> None: ...
    def publish(self, points: npt.NDArray[Any], stamp_ns: int) -> None: ...
    def subscriptions(self) -> int: ...
    def close(self) -> None: ...

# --- command packets --------------------------------------------------------------------------------------

class Register:
    """A register of the scanner; the value is its byte offset."""

    LOGIC_VERSION_NUM: ClassVar[Register]  # 0x00
    TDC_GPX_REG0: ClassVar[Register]  # 0x04
    TDC_GPX_REG1: ClassVar[Register]  # 0x08
    TDC_GPX_REG2: ClassVar[Register]  # 0x0C
    TDC_GPX_REG3: ClassVar[Register]  # 0x10
    TDC_GPX_REG4: ClassVar[Register]  # 0x14
    TDC_GPX_REG5: ClassVar[Register]  # 0x18
    TDC_GPX_REG6: ClassVar[Register]  # 0x1C
    TDC_GPX_REG7: ClassVar[Register]  # 0x20
    TDC_GPX_REG11: ClassVar[Register]  # 0x24
    TDC_GPX_REG12: ClassVar[Register]  # 0x28
    ROTARY_MOTOR_CTL: ClassVar[Register]  # 0x2C
    LASER_TRIGGER_FREQ: ClassVar[Register]  # 0x30
    LASER_CTL: ClassVar[Register]  # 0x34
    GALVANO1_CTL: ClassVar[Register]  # 0x38
    GALVANO2_CTL: ClassVar[Register]  # 0x3C
    GALVANO_DAC_CTL1: ClassVar[Register]  # 0x40
    GALVANO_DAC_CTL2: ClassVar[Register]  # 0x44
    GALVANO_DAC_CTL3: ClassVar[Register]  # 0x48
    GALVANO_DAC_SET0: ClassVar[Register]  # 0x4C
    GALVANO_DAC_SET1: ClassVar[Register]  # 0x50
    ETHERNET_CONFIG_REG_0: ClassVar[Register]  # 0x54
    GALVANO2_DAC_INTVL: ClassVar[Register]  # 0x58
    GALVANO3_CTL: ClassVar[Register]  # 0x5C
    TDC_TIME_RANGE: ClassVar[Register]  # 0x60
    STATUS_REG: ClassVar[Register]  # 0x64
    TDC_GPX_TIME_RANGE: ClassVar[Register]  # 0x68
    GALVANO1_ANGLE_INTVL_1: ClassVar[Register]  # 0x6C
    GALVANO1_ANGLE_INTVL_2: ClassVar[Register]  # 0x70
    GALVANO1_ANGLE_INTVL_3: ClassVar[Register]  # 0x74
    GALVANO1_ANGLE_INTVL_4: ClassVar[Register]  # 0x78
    GALVANO2_ANGLE_INTVL_1: ClassVar[Register]  # 0x7C
    GALVANO2_ANGLE_INTVL_2: ClassVar[Register]  # 0x80
    GALVANO2_ANGLE_INTVL_3: ClassVar[Register]  # 0x84
    GALVANO2_ANGLE_INTVL_4: ClassVar[Register]  # 0x88
    GALVANO_ANGLE_SELECT: ClassVar[Register]  # 0x8C
    REG_RW_24_090: ClassVar[Register]  # 0x90
    REG_RW_25_094: ClassVar[Register]  # 0x94
    REG_RW_26_098: ClassVar[Register]  # 0x98
    REG_RW_27_09C: ClassVar[Register]  # 0x9C
    REG_RW_28_0A0: ClassVar[Register]  # 0xA0
    REG_RW_29_0A4: ClassVar[Register]  # 0xA4
    REG_RW_2A_0A8: ClassVar[Register]  # 0xA8
    REG_RW_2B_0AC: ClassVar[Register]  # 0xAC
    REG_RW_2C_0B0: ClassVar[Register]  # 0xB0
    REG_RW_2D_0B4: ClassVar[Register]  # 0xB4
    REG_RW_2E_0B8: ClassVar[Register]  # 0xB8
    REG_RW_2F_0BC: ClassVar[Register]  # 0xBC
    __members__: ClassVar[Dict[str, Register]]
    def __init__(self, value: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class IntervalSet:
    """Galvanometer schedule of one view setting, completed by is_valid()."""

    speed: int
    steps: List[int]
    parameters: List[int]
    zero_position: int
    def __init__(self, steps: Sequence[int], parameters: Sequence[int]) -> None: ...
    def is_valid(self, frame: int, max_step: int, max_speed: int, min_single_angle: int) -> bool: ...

def register_command(register: int, parameters: Sequence[int]) -> Tuple[int, int]:
    """(address, packed value) of the write of ``register`` with the field values P0..P4."""

def register_packets(register: int, parameters: Sequence[int]) -> List[bytes]: ...
def read_register_packets(register: int) -> List[bytes]: ...
def parse_read_register_reply(reply: _Bytes) -> int:
    """The register value of a 14-byte read reply; ValueError for anything else."""

def view_field_packets(interval_set: IntervalSet) -> List[bytes]: ...
def laser_packets(laser: LaserParameter) -> List[bytes]: ...
def scan_mode_packets(mode: ScanMode) -> List[bytes]: ...
def raw_data_type_packets(type: RawDataType) -> List[bytes]: ...
def echo_number_packets(distance: int, echo_number: int) -> List[bytes]: ...
def version_packets(version: int) -> List[bytes]: ...
def dc_and_threshold_packets(dc_q: int, dc_i: int, threshold: int) -> List[bytes]: ...
def time_window_packets(min: int, max: int) -> List[bytes]: ...
def temprature_packets(temprature: int) -> List[bytes]: ...
def dac_packets(dac: int) -> List[bytes]: ...
def stop_device_packets(lidar: LidarParameter) -> List[bytes]: ...
def galvanometer_packets(values: Sequence[int], frame: int) -> List[bytes]: ...

# --- devices ----------------------------------------------------------------------------------------------

_FrameCallback = Callable[[int, npt.NDArray[Any]], Any]

class FrameIterator(Iterator[Any]):
    """Frames of a device as they arrive; see the devices' frames() method."""

    def __iter__(self) -> FrameIterator: ...
    def __next__(self) -> Any: ...

class FolderRule:
    """Where a live scanner records."""

    DEFAULT: ClassVar[FolderRule]  # 0
    SPECIFIED: ClassVar[FolderRule]  # 1
    EVERY_START: ClassVar[FolderRule]  # 2
    __members__: ClassVar[Dict[str, FolderRule]]
    def __init__(self, value: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class SavingConfig:
    """Whether and where a live scanner records."""

    saving_enabled: bool
    rule: FolderRule
    path: str
    backlog_budget: int
    def __init__(self, saving_enabled: bool = False, rule: FolderRule = FolderRule.DEFAULT,
                 path: _Path = "") -> None: ...

class LiveScanner:
    """A live Velka scanner, addressed by IP address and UDP port."""

    def __init__(
        self, ip_address: str, port: int, *, raw: bool = False, queue_size: int = 8, local_port: int = 2368
    ) -> None: ...
    def init(self) -> None:
        """Loads ./config, connects and configures the scanner; raises DeviceIssue with the reason."""
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def reset(self) -> None: ...
    def __enter__(self) -> LiveScanner: ...
    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> bool: ...
    def on_frame(self, callback: Optional[_FrameCallback]) -> None:
        """Frames go to callback(frame_id, frame) on the device's thread; None: to frames()."""
    def frames(self, timeout: Optional[float] = None, with_ids: bool = False) -> FrameIterator:
        """Iterates over the frames as they arrive; TimeoutError after ``timeout`` seconds without one
        (None or inf: no limit; ValueError when negative or NaN); Ctrl-C raises KeyboardInterrupt."""
    def health(self) -> Dict[str, int]:
        """The data path's counters."""
    def frame_status(self) -> Dict[str, int]: ...
    @property
    def started(self) -> bool: ...
    @property
    def raw(self) -> bool: ...
    @property
    def device_id(self) -> uuid.UUID: ...
    @property
    def ip_address(self) -> str: ...
    @property
    def port(self) -> int: ...
    @property
    def local_port(self) -> int:
        """The local UDP data port the scanner streams to."""
    def set_receive_buffer_size(self, size: int) -> None:
        """The socket receive buffer (bytes) asked for at the next init(); 1 MiB unless set."""
    @property
    def receive_buffer_size(self) -> int:
        """The receive buffer (bytes) the kernel granted at the last init(); 0 before it."""
    @property
    def lidar_parameter(self) -> LidarParameter: ...
    def save_parameters(self) -> None: ...
    def set_view_speed(self, view: ViewParameter) -> None: ...
    def set_laser(self, laser: LaserParameter) -> None: ...
    def set_scan_mode(self, mode: ScanMode) -> None: ...
    def set_raw_data_type(self, type: RawDataType) -> None: ...
    def set_echo_number(self, echo_number: int) -> None: ...
    def set_temprature(self, temprature: int) -> None: ...
    def set_dac(self, dac: int) -> None: ...
    def set_register(self, register: int, parameters: Sequence[int]) -> None: ...
    def get_register(self, register: int) -> int: ...
    def get_raw_data(self) -> List[bytes]: ...
    saving_config: SavingConfig
    def start_saving(self) -> None: ...
    def stop_saving(self) -> None:
        """Stops recording; warns with RecordingLossWarning when the recording lost records."""
    @property
    def recording_status(self) -> Dict[str, Any]:
        """The recording that runs or ran last: records written and lost, and why."""

class PlaybackDevice:
    """Replays recordings (.vk), captures (.pcap, .pcapng), .bin and PCD files as if a scanner sent them."""

    def __init__(self, files: Sequence[Union[str, os.PathLike[str]]], padding: int = 0, *,
                 params: Optional[Parameters] = None, fps: int = 10, raw: bool = False,
                 queue_size: int = 8, udp_port: Optional[int] = None) -> None: ...
    def init(self) -> None:
        """Checks that every file exists and starts reading ahead; raises DeviceIssue with the reason."""
    def start(self) -> None:
        """Plays from the first frame held in the buffer."""
    def stop(self) -> None:
        """Stops the playback; the reading ahead goes on."""
    def pause(self, paused: bool = True) -> None:
        """Holds the frames (True) or lets them go on (False)."""
    def __enter__(self) -> PlaybackDevice: ...
    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> bool: ...
    def on_frame(self, callback: Optional[_FrameCallback]) -> None:
        """Frames go to callback(frame_id, frame) on the device's thread; None: to frames()."""
    def on_frame_complete(self, callback: Optional[Callable[[int, str], Any]]) -> None:
        """callback(frame_id, file) after each frame, on the device's thread."""
    def on_complete(self, callback: Optional[Callable[[], Any]]) -> None:
        """callback() when the playback ends, on the device's thread."""
    def frames(self, timeout: Optional[float] = None, with_ids: bool = False) -> FrameIterator:
        """Iterates over the frames as they are played; ends when the playback is complete or stopped."""
    def health(self) -> Dict[str, int]:
        """Frames delivered and dropped, callback exceptions."""
    def frame_status(self) -> Dict[str, int]:
        """In a callback or signal: the frame being delivered (packets, capture times in ns)."""
    fps: int
    @property
    def started(self) -> bool: ...
    @property
    def raw(self) -> bool: ...
    @property
    def device_id(self) -> uuid.UUID: ...
    @property
    def files(self) -> List[str]: ...

def _stop_all_devices() -> None: ...
def _release_iterators() -> None: ...
