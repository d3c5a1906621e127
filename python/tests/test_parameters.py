"""Parameter files, the records inside a parameter set, and its copies."""

import copy
import pickle

import numpy as np
import pytest

import rangix


def test_load_parameters_reads_all_three_files_and_derives(sim, sim_params):
    lidar = sim_params.lidar
    assert (lidar.view.frame, list(lidar.view.steps)) == (10, [20, 20, 20, 20])
    assert list(lidar.view.perspectives) == [-20.0, -10.0, 0.0, 10.0, 20.0]
    assert (lidar.laser.level, lidar.laser.factor, lidar.laser.pulse_width) == (10, 5, 8)
    assert sim_params.limits.max_step > 0
    assert sim_params.calibration.k != 0.0
    view = sim_params.zero_range_view
    assert view.min < -20.0 < 20.0 < view.max  # derived: the scan field lies within the reachable range


def test_save_then_load_restores_the_operating_settings(tmp_path, sim_params):
    params = sim_params.copy()
    params.lidar.laser = rangix.LaserParameter(level=12, factor=3, pulse_width=9)
    params.lidar.view.steps[2] = 33  # the array is a view: the element changes in the set
    params.lidar.view.perspectives = [-15, -5, 0, 5, 15.5]
    params.lidar.type = rangix.RawDataType.DSP
    params.lidar.temprature = 25
    params.save(tmp_path / "LidarParameter.xml")

    loaded = rangix.Parameters()
    loaded.load(tmp_path / "LidarParameter.xml")
    assert (loaded.lidar.laser.level, loaded.lidar.laser.factor, loaded.lidar.laser.pulse_width) == (12, 3, 9)
    assert list(loaded.lidar.view.steps) == [20, 20, 33, 20]
    assert list(loaded.lidar.view.perspectives) == [-15.0, -5.0, 0.0, 5.0, 15.5]
    assert loaded.lidar.type == rangix.RawDataType.DSP
    assert loaded.lidar.temprature == 25
    assert "<Interval_Angle_5>15.500000</Interval_Angle_5>" in (tmp_path / "LidarParameter.xml").read_text()


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("LidarParameter.xml", None, "Error deserializing VelkaDeviceParameter: Invalid file("),
        ("Other.xml", "<LidarParameterInfo/>", "Error deserializing VelkaDeviceParameter: File name changed"),
        ("LimitParameter.xml", "<LidarParameterInfo><EchoParameter><v>1</v><v>3</v></EchoParameter>"
                               "</LidarParameterInfo>",
         "Error deserializing VelkaDeviceParameter: FactorParameter node not found"),
        ("LidarCheckParameter.xml", "<LidarParameterInfo><unclosed></LidarParameterInfo>", "malformed XML"),
    ],
    ids=["missing", "misnamed", "section missing", "malformed"],
)
def test_load_failures_raise_with_the_library_reason(tmp_path, name, content, message):
    path = tmp_path / name
    if content is not None:
        path.write_text(content)
    with pytest.raises(rangix.ParameterFileError, match=message.replace("(", r"\(")) as raised:
        rangix.Parameters().load(path)
    assert isinstance(raised.value, OSError)


def test_save_into_a_missing_directory_raises(tmp_path, sim_params):
    with pytest.raises(rangix.ParameterFileError, match="Error serializing VelkaDeviceParameter"):
        sim_params.save(tmp_path / "missing" / "LidarParameter.xml")


def test_load_parameters_requires_the_calibration(tmp_path):
    with pytest.raises(rangix.ParameterFileError, match="LidarCheckParameter.xml"):
        rangix.load_parameters(tmp_path)


def test_copies_and_pickles_are_independent_and_complete(sim_params):
    for clone in (sim_params.copy(), copy.deepcopy(sim_params), pickle.loads(pickle.dumps(sim_params))):
        assert clone.lidar.view.frame == sim_params.lidar.view.frame
        assert clone.calibration.k == sim_params.calibration.k
        assert list(clone.calibration.rotator_mirror_alpha) == list(sim_params.calibration.rotator_mirror_alpha)
        assert clone.limits.max_speed == sim_params.limits.max_speed
        assert clone.distance_left.coeff == sim_params.distance_left.coeff
        assert clone.zero_range_view.max == sim_params.zero_range_view.max  # derived again
        clone.lidar.view.frame = 99
        assert sim_params.lidar.view.frame != 99


def test_nested_records_are_live_views_of_the_set():
    params = rangix.Parameters()
    view = params.lidar.view
    view.frame = 7
    view.steps[:] = [1, 2, 3, 4]
    assert params.lidar.view.frame == 7
    assert params.lidar.view.steps.tolist() == [1, 2, 3, 4]
    del params  # the view keeps its set alive
    assert view.steps.tolist() == [1, 2, 3, 4]


def test_array_fields_check_their_length():
    view = rangix.ViewParameter()
    with pytest.raises(ValueError, match="4 numbers"):
        view.steps = [1, 2, 3]
    assert view.steps.dtype == np.uint32 and view.perspectives.dtype == np.float32


def test_records_describe_themselves():
    laser = rangix.LaserParameter(level=1, factor=2, pulse_width=3)
    assert repr(laser) == "LaserParameter(level=1, factor=2, pulse_width=3)"
    assert "steps=[20, 20, 20, 20]" in repr(rangix.ViewParameter(steps=[20, 20, 20, 20]))
