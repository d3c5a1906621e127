"""rangix.write_mcap: the library's MCAP writer on numpy frames, read back record by record."""
import struct
import zlib

import numpy as np
import pytest

import rangix

MAGIC = b"\x89MCAP0\r\n"
T0 = 1_700_000_000_000_000_000


def records(data):
    """(opcode, content) of every record between the magics."""
    assert data[:8] == MAGIC and data[-8:] == MAGIC
    pos, end, found = 8, len(data) - 8, []
    while pos < end:
        opcode, length = struct.unpack_from("<BQ", data, pos)
        found.append((opcode, data[pos + 9 : pos + 9 + length]))
        pos += 9 + length
    assert pos == end
    return found


def messages(data):
    """(log_time, points) of every message, from uncompressed chunks."""
    found = []
    for opcode, content in records(data):
        if opcode != 6:
            continue
        _, _, size, crc, name_length = struct.unpack_from("<QQQII", content)
        assert content[32 : 32 + name_length] == b""
        (stored,) = struct.unpack_from("<Q", content, 32)
        chunk = content[40 : 40 + stored]
        assert len(chunk) == size and zlib.crc32(chunk) == crc
        pos = 0
        while pos < len(chunk):
            opcode, length = struct.unpack_from("<BQ", chunk, pos)
            body = chunk[pos + 9 : pos + 9 + length]
            _, _, log_time, _ = struct.unpack_from("<HIQQ", body)
            cdr = body[22:]
            found.append((log_time, cdr))
            pos += 9 + length
    return found


def frame(n, base):
    points = np.zeros(n, dtype=rangix.XYZI_DTYPE)
    points["x"] = base + np.arange(n)
    points["y"] = -points["x"]
    points["z"] = 0.5
    points["intensity"] = 0.25
    return points


def test_every_frame_becomes_a_message_stamped_with_its_time(tmp_path):
    path = tmp_path / "frames.mcap"
    frames = [(1_700_000_000_000_000_000 + i * 100_000_000, frame(10 + i, i)) for i in range(3)]
    assert rangix.write_mcap(path, iter(frames), topic="/scan", frame_id="lidar", compression="none") == 3
    data = path.read_bytes()
    channels = [c for op, c in records(data) if op == 4]
    assert channels and all(b"/scan" in c and b"cdr" in c for c in channels)
    found = messages(data)
    assert [t for t, _ in found] == [t for t, _ in frames]
    for (_, cdr), (_, points) in zip(found, frames):
        assert cdr[:4] == b"\x00\x01\x00\x00"
        assert b"lidar\x00" in cdr
        assert points.tobytes() in cdr  # the points travel as x, y, z, intensity float32


def test_compressed_file_holds_a_summary_and_a_valid_footer(tmp_path):
    path = tmp_path / "frames.mcap"
    rangix.write_mcap(path, [(T0, np.array([[1, 2, 3, 0.5]], dtype=np.float32))])
    data = path.read_bytes()
    opcodes = [op for op, _ in records(data)]
    assert opcodes.count(6) == 1 and opcodes.count(8) == 1  # a chunk and its index
    footer = records(data)[-1][1]
    summary_start, _, crc = struct.unpack("<QQI", footer)
    assert zlib.crc32(data[summary_start : len(data) - 8 - 4]) == crc


def test_a_failing_generator_leaves_a_complete_file_of_the_frames_before(tmp_path):
    path = tmp_path / "frames.mcap"

    def frames():
        yield T0, frame(2, 0)
        raise KeyError("source gone")

    with pytest.raises(KeyError):
        rangix.write_mcap(path, frames(), compression="none")
    assert [t for t, _ in messages(path.read_bytes())] == [T0]


def test_times_that_are_not_nanoseconds_since_1970_are_refused_and_the_frames_before_kept(tmp_path):
    cases = [  # a frame's time, the error expected
        (1_700_000_000.25, TypeError),  # time.time()
        (np.float64(1.7e18), TypeError),
        ("1700000000000000000", TypeError),
        (True, TypeError),
        (1_700_000_000, ValueError),  # seconds
        (1_700_000_000_000, ValueError),  # milliseconds
        (1_700_000_000_000_000, ValueError),  # microseconds
        (-1, ValueError),
        (2**31 * 10**9, ValueError),  # 2038-01-19: beyond a PointCloud2 stamp
        (2**64 + 5, ValueError),
    ]
    for stamp, error in cases:
        path = tmp_path / "frames.mcap"
        with pytest.raises(error, match="nanoseconds since 1970"):
            rangix.write_mcap(path, [(T0, frame(1, 0)), (stamp, frame(1, 1))], compression="none")
        assert [t for t, _ in messages(path.read_bytes())] == [T0], stamp
    good = [(np.int64(T0), frame(1, 0)), (2**31 * 10**9 - 1, frame(1, 1)), (10**17, frame(1, 2))]
    assert rangix.write_mcap(tmp_path / "ok.mcap", good, compression="none") == 3


def test_empty_frames_are_left_out(tmp_path):
    path = tmp_path / "frames.mcap"
    frames = [(T0, frame(2, 0)), (T0 + 1, frame(0, 0)), (T0 + 2, frame(3, 0))]
    assert rangix.write_mcap(path, frames, compression="none") == 2
    assert [t for t, _ in messages(path.read_bytes())] == [T0, T0 + 2]


def test_channel_offers_rosbag2_qos_profiles(tmp_path):
    path = tmp_path / "frames.mcap"
    rangix.write_mcap(path, [(T0, frame(1, 0))], compression="none")
    (channel, *_) = [c for op, c in records(path.read_bytes()) if op == 4]
    assert b"offered_qos_profiles" in channel
    assert b"- history: 3\n  depth: 0\n  reliability: 1\n  durability: 2\n" in channel


@pytest.mark.parametrize(
    "topic, frame_id, why",
    [
        ("/velka points", "velka", "a blank"),
        ("/2d/points", "velka", "begins with a digit"),
        ("velka/points", "velka", "fully qualified"),
        ("/velka/points", "/velka", "begin with"),
        ("", "velka", "empty"),
        ("/velka/points", "", "empty"),
    ],
)
def test_names_ros2_refuses_are_refused(tmp_path, topic, frame_id, why):
    path = tmp_path / "frames.mcap"
    with pytest.raises(ValueError, match=why):
        rangix.write_mcap(path, [(T0, frame(1, 0))], topic=topic, frame_id=frame_id)
    assert not path.exists()


def test_bad_arguments_are_refused(tmp_path):
    with pytest.raises(ValueError):
        rangix.write_mcap(tmp_path / "a.mcap", [], compression="lz5")
    with pytest.raises(rangix.errors.BadFile):
        rangix.write_mcap(tmp_path / "missing" / "a.mcap", [])
