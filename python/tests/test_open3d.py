"""Frames and PCD files handed to Open3D and back."""

import numpy as np
import open3d as o3d  # scripts/setup.sh installs python3-open3d
import pytest

import rangix


@pytest.fixture(scope="module")
def frame(sim, sim_params):
    return next(iter(rangix.read_recording(sim.recording, sim_params)))


def test_a_frame_becomes_an_open3d_point_cloud(frame):
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(rangix.xyz(frame).astype(np.float64)))
    assert len(cloud.points) == len(frame)
    assert np.allclose(cloud.get_min_bound(), rangix.xyz(frame).min(axis=0))
    assert np.allclose(cloud.get_max_bound(), rangix.xyz(frame).max(axis=0))


def test_open3d_reads_the_pcd_files_we_write(tmp_path, frame):
    rangix.write_pcd(tmp_path / "frame.pcd", frame)
    cloud = o3d.io.read_point_cloud(str(tmp_path / "frame.pcd"))
    assert np.array_equal(np.asarray(cloud.points), rangix.xyz(frame).astype(np.float64))


def test_open3d_reads_our_intensity_as_intensity_not_colour(tmp_path, frame):
    rangix.write_pcd(tmp_path / "frame.pcd", frame)
    cloud = o3d.t.io.read_point_cloud(str(tmp_path / "frame.pcd"))
    assert "colors" not in cloud.point
    assert np.array_equal(cloud.point["intensity"].numpy()[:, 0], frame["intensity"])


def test_we_read_the_pcd_files_open3d_writes(tmp_path, frame):
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(rangix.xyz(frame).astype(np.float64)))
    for ascii in (False, True):
        path = tmp_path / f"open3d-{ascii}.pcd"
        assert o3d.io.write_point_cloud(str(path), cloud, write_ascii=ascii)
        back = rangix.read_pcd(path)
        assert np.allclose(rangix.xyz(back), rangix.xyz(frame), rtol=0, atol=1e-6)
