"""Reading and writing .bin and PCD files from and to numpy arrays."""

import numpy as np
import pytest

import rangix


@pytest.fixture
def points():
    rng = np.random.default_rng(7)
    cloud = np.zeros(500, dtype=rangix.XYZI_DTYPE)
    for name in ("x", "y", "z"):
        cloud[name] = rng.uniform(-50, 50, cloud.shape[0])
    cloud["intensity"] = rng.uniform(0, 1, cloud.shape[0])
    return cloud


@pytest.mark.parametrize("padding", [0, 1, 4])
def test_bin_round_trip_is_bit_exact(tmp_path, points, padding):
    rangix.write_bin(tmp_path / "frame.bin", points, padding=padding)
    assert (tmp_path / "frame.bin").stat().st_size == len(points) * (4 + padding) * 4
    back = rangix.read_bin(tmp_path / "frame.bin", padding=padding)
    assert back.dtype == rangix.XYZI_DTYPE
    assert back.tobytes() == points.tobytes()


@pytest.mark.parametrize("layout, field", [(None, b"intensity"), ("intensity", b"intensity"), ("rgb", b"rgb")])
def test_pcd_round_trip_is_bit_exact_in_either_layout(tmp_path, points, layout, field):
    rangix.write_pcd(tmp_path / "frame.pcd", points, **({} if layout is None else {"layout": layout}))
    data = (tmp_path / "frame.pcd").read_bytes()
    assert data.startswith(b"# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z " + field + b"\n")
    assert b"\nPOINTS 500\nDATA binary\n" in data
    assert rangix.read_pcd(tmp_path / "frame.pcd").tobytes() == points.tobytes()


def test_pcd_layout_must_be_known(tmp_path, points):
    with pytest.raises(ValueError, match="layout must be one of intensity, rgb, not 'RGB'"):
        rangix.write_pcd(tmp_path / "frame.pcd", points, layout="RGB")
    assert not (tmp_path / "frame.pcd").exists()


@pytest.mark.parametrize(
    "make, intensity",
    [
        (lambda p: np.stack([p["x"], p["y"], p["z"]], axis=1), False),
        (lambda p: np.stack([p["x"], p["y"], p["z"], p["intensity"]], axis=1).astype(np.float64), True),
        (lambda p: p[["x", "y", "z"]], False),
        (lambda p: np.rec.fromarrays([p["z"], p["intensity"], p["y"], p["x"]], names="z,intensity,y,x"), True),
    ],
    ids=["N x 3 float32", "N x 4 float64", "structured without intensity", "structured in another order"],
)
def test_writers_accept_common_point_layouts(tmp_path, points, make, intensity):
    rangix.write_bin(tmp_path / "frame.bin", make(points))
    back = rangix.read_bin(tmp_path / "frame.bin")
    assert np.array_equal(rangix.xyz(back), rangix.xyz(points))
    assert np.array_equal(back["intensity"], points["intensity"] if intensity else np.zeros(len(points)))


def test_writers_reject_what_is_not_points(tmp_path):
    with pytest.raises(ValueError, match="shape"):
        rangix.write_bin(tmp_path / "f.bin", np.zeros((4, 2)))
    with pytest.raises(ValueError, match="z"):
        rangix.write_pcd(tmp_path / "f.pcd", np.zeros(3, dtype=[("x", "f4"), ("y", "f4")]))


def test_a_frame_is_written_straight_from_the_library_memory(tmp_path, sim, sim_params):
    frame = next(iter(rangix.read_recording(sim.recording, sim_params)))
    rangix.write_bin(tmp_path / "whole.bin", frame)
    rangix.write_bin(tmp_path / "every_other.bin", frame[::2])  # a strided view is copied first
    assert (tmp_path / "whole.bin").read_bytes() == frame.tobytes()
    assert (tmp_path / "every_other.bin").read_bytes() == frame[::2].tobytes()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda d, p: rangix.read_bin(d / "frame.BIN"), rangix.UnsupportedFile,
         "ReadPointCloudsFromBin: the file extension is not '.bin'"),
        (lambda d, p: rangix.read_bin(d / "missing.bin"), rangix.NonexistentFile,
         "ReadPointCloudsFromBin: the source file doesn't exist: {d}/missing.bin"),
        (lambda d, p: rangix.read_bin(""), rangix.NonexistentFile, "ReadPointCloudsFromBin: the file name is empty"),
        (lambda d, p: rangix.read_pcd(d / "missing.pcd"), rangix.NonexistentFile,
         "ReadPointCloudsFromPCD: the source file doesn't exist: {d}/missing.pcd"),
        (lambda d, p: rangix.write_pcd(d / "empty.pcd", p[:0]), RuntimeError,
         "WritePointCloudToPCD: unable to generate header"),
        (lambda d, p: rangix.write_bin(d / "no" / "dir.bin", p), rangix.BadFile,
         "WritePointCloudToBin: failed to open "),
    ],
    ids=["bin extension", "bin missing", "bin empty name", "pcd missing", "pcd empty cloud", "bin unwritable"],
)
def test_file_errors_keep_the_library_message(tmp_path, points, call, error, message):
    with pytest.raises(error) as raised:
        call(tmp_path, points)
    assert str(raised.value).startswith(message.format(d=tmp_path))
    assert not (tmp_path / "empty.pcd").exists()


def test_pcd_files_of_other_tools_are_read_by_field_name(tmp_path):
    (tmp_path / "ascii.pcd").write_text(
        "VERSION 0.7\nFIELDS intensity z y x\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
        "WIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA ascii\n0.5 3 2 1\n\n0.25 6 5 4\n")
    cloud = rangix.read_pcd(tmp_path / "ascii.pcd")
    assert rangix.xyz(cloud).tolist() == [[1, 2, 3], [4, 5, 6]]
    assert cloud["intensity"].tolist() == [0.5, 0.25]
