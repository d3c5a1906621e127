"""rangix.write_las: the library's LAS writer on numpy frames, read back at the format's offsets."""
import struct

import numpy as np
import pytest

import rangix

T0 = 1_709_208_000_250_000_000


def points(n):
    p = np.zeros(n, dtype=rangix.XYZI_DTYPE)
    p["x"] = np.arange(n)
    p["intensity"] = 0.5
    return p


@pytest.mark.parametrize("version, header, record, time_at", [("1.4", 375, 30, 22), ("1.2", 227, 34, 20)])
def test_each_point_keeps_its_own_time_in_either_version(tmp_path, version, header, record, time_at):
    path = tmp_path / "frame.las"
    times = np.array([T0, T0, T0 + 10**6, T0 + 2 * 10**6], dtype=np.int64)
    rangix.write_las(path, points(4), time_ns=T0, point_times_ns=times, version=version)
    data = path.read_bytes()
    assert data[:4] == b"LASF" and data[24:26] == bytes([1, int(version[-1])])
    assert len(data) == header + 4 * record
    stored = [struct.unpack_from("<d", data, header + i * record + time_at)[0] for i in range(4)]
    # Adjusted standard GPS time: the milliseconds between the packets survive.
    assert np.allclose(np.diff(stored), [0, 1e-3, 1e-3], atol=1e-6)


def test_coordinate_system_becomes_a_record(tmp_path):
    rangix.write_las(tmp_path / "a.las", points(1), crs="EPSG:25832")
    data = (tmp_path / "a.las").read_bytes()
    assert b"LASF_Projection" in data and b'PROJCS["ETRS89 / UTM zone 32N"' in data
    rangix.write_las(tmp_path / "b.las", points(1), crs="EPSG:25832", version="1.2")
    data = (tmp_path / "b.las").read_bytes()
    assert struct.pack("<4H", 3072, 0, 1, 25832) in data


@pytest.mark.parametrize(
    "keywords, error",
    [
        ({"version": "1.3"}, ValueError),
        ({"crs": "EPSG:0"}, ValueError),
        ({"crs": "not a system"}, ValueError),
        ({"crs": 'LOCAL_CS["site",LOCAL_DATUM["none",0],UNIT["metre",1]]', "version": "1.2"}, ValueError),
        ({"time_ns": 1.7e18}, TypeError),
        ({"point_times_ns": [1, 2]}, ValueError),
        ({"point_times_ns": [0.5, 1.5, 2.5]}, TypeError),
    ],
)
def test_bad_arguments_are_refused(tmp_path, keywords, error):
    with pytest.raises(error):
        rangix.write_las(tmp_path / "a.las", points(3), **keywords)
    assert not (tmp_path / "a.las").exists()
