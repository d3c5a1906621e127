"""rangix.write_mcap: the library's MCAP writer on numpy frames, read back record by record."""
import struct
import zlib

import numpy as np
import pytest

import rangix

MAGIC = b"\x89MCAP0\r\n"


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
    rangix.write_mcap(path, [(5, np.array([[1, 2, 3, 0.5]], dtype=np.float32))])
    data = path.read_bytes()
    opcodes = [op for op, _ in records(data)]
    assert opcodes.count(6) == 1 and opcodes.count(8) == 1  # a chunk and its index
    footer = records(data)[-1][1]
    summary_start, _, crc = struct.unpack("<QQI", footer)
    assert zlib.crc32(data[summary_start : len(data) - 8 - 4]) == crc


def test_a_failing_generator_leaves_a_complete_file_of_the_frames_before(tmp_path):
    path = tmp_path / "frames.mcap"

    def frames():
        yield 1, frame(2, 0)
        raise KeyError("source gone")

    with pytest.raises(KeyError):
        rangix.write_mcap(path, frames(), compression="none")
    assert [t for t, _ in messages(path.read_bytes())] == [1]


def test_bad_arguments_are_refused(tmp_path):
    with pytest.raises(ValueError):
        rangix.write_mcap(tmp_path / "a.mcap", [], topic="")
    with pytest.raises(ValueError):
        rangix.write_mcap(tmp_path / "a.mcap", [], compression="lz5")
    with pytest.raises(rangix.errors.BadFile):
        rangix.write_mcap(tmp_path / "missing" / "a.mcap", [])
