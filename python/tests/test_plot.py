"""Pictures of frames, and the render command."""

import os
import subprocess
import sys

import numpy as np
import pytest

import rangix
import rangix.plot
import rangix.render
from matplotlib.image import imread

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def frame(sim, sim_params):
    return next(iter(rangix.read_recording(sim.recording, sim_params)))


@pytest.mark.parametrize("color_by", rangix.plot.COLOR_BY)
def test_a_frame_is_drawn_from_above_and_from_the_side(tmp_path, frame, color_by):
    figure = rangix.plot.render(frame, tmp_path / "frame.png", color_by=color_by)
    top, side = figure.axes[:2]
    assert (top.get_title(), side.get_title()) == ("top view", "side view")
    assert top.get_xlabel().startswith("x [m]") and top.get_ylabel().startswith("y [m]")
    assert side.get_ylabel().startswith("z [m]")
    measured = np.count_nonzero(np.any(rangix.xyz(frame) != 0, axis=1))
    assert len(top.collections[0].get_offsets()) == measured  # the points at the origin are left out
    image = imread(tmp_path / "frame.png")
    assert image.shape[1] > image.shape[0] > 400
    colours = np.unique((image[..., :3] * 255).astype(np.uint8).reshape(-1, 3), axis=0)
    assert len(colours) > 50  # a coloured scene, not an empty canvas


def test_plain_coordinate_arrays_are_drawn_too(tmp_path):
    points = np.array([[1.0, 0.0, -1.0], [2.0, 1.0, 0.0], [3.0, -1.0, 1.0]])
    rangix.plot.render(points, tmp_path / "points.png")
    assert (tmp_path / "points.png").read_bytes().startswith(PNG_SIGNATURE)
    with pytest.raises(ValueError, match="intensity"):
        rangix.plot.render(points, color_by="intensity")


def run_render(*args, cwd):
    return subprocess.run([sys.executable, "-m", "rangix.render", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, env=os.environ.copy())


def test_the_render_command_writes_the_chosen_frame(tmp_path, sim):
    done = run_render(sim.recording, "--config", sim.config, "--frame", 2, "-o", tmp_path / "f2.png",
                      "--color-by", "intensity", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "f2.png").read_bytes().startswith(PNG_SIGNATURE)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--frame", "99"], "there is no frame 99"),
        (["--config", "missing"], "LidarCheckParameter.xml"),
    ],
    ids=["frame out of range", "no configuration"],
)
def test_the_render_command_reports_what_went_wrong(tmp_path, sim, args, message):
    base = ["--config", sim.config, "-o", tmp_path / "x.png"]
    done = run_render(sim.recording, *base, *args, cwd=tmp_path)
    assert done.returncode == 1
    assert message in done.stderr
    assert not (tmp_path / "x.png").exists()


def test_the_render_command_without_matplotlib_says_what_is_missing_in_one_line(tmp_path, sim):
    # None in sys.modules makes every import of the package fail as if it were not installed.
    hide = ("import runpy, sys; sys.modules['matplotlib'] = None; sys.argv[0] = 'render'; "
            "runpy.run_module('rangix.render', run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", hide, str(sim.recording), "--config", str(sim.config)],
                          cwd=tmp_path, capture_output=True, text=True, env=os.environ.copy())
    assert done.returncode == 1
    assert done.stderr == rangix.render.MISSING_MATPLOTLIB + "\n"
    assert done.stdout == ""
