"""Pictures of a frame: a top view and a side view, coloured by height or intensity, axes in metres.

Rendered with matplotlib's Agg canvas, so no display is needed:

    import rangix, rangix.plot
    frame = next(iter(rangix.read_recording("Source000000.vk", rangix.load_parameters("config"))))
    rangix.plot.render(frame, "frame.png")

Coordinates are taken to be metres, the unit of the scanner's distance calibration. Points at the origin
(measurements outside a channel's azimuth window, which carry no distance) are left out. In the side view,
points fade with their distance from the scanner's forward axis, so that what stands in front of the
scanner is seen in front of the side walls.
"""

from __future__ import annotations

import os
from typing import Literal, Optional, Union

import numpy as np
import numpy.typing as npt
from matplotlib import colormaps
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.cm import ScalarMappable
from matplotlib.colors import Normalize
from matplotlib.figure import Figure

from ._points import xyz

__all__ = ["render", "COLOR_BY"]

COLOR_BY = ("height", "intensity")
ColorBy = Literal["height", "intensity"]


def render(
    frame: npt.ArrayLike,
    path: Optional[Union[str, "os.PathLike[str]"]] = None,
    *,
    color_by: ColorBy = "height",
    title: Optional[str] = None,
    point_size: float = 1.0,
    dpi: int = 120,
    cmap: Optional[str] = None,
) -> Figure:
    """Draws ``frame`` seen from above (x, y) and from the side (x, z), and saves it to ``path`` if given.

    ``frame`` is a frame of read_recording() or any array rangix.xyz() accepts; ``color_by="intensity"``
    needs an intensity field. The format follows the file extension (PNG for .png). Returns the figure.
    """
    if color_by not in COLOR_BY:
        raise ValueError(f"color_by must be one of {COLOR_BY}, not {color_by!r}")
    points = np.asarray(frame)
    coordinates = np.asarray(xyz(points), dtype=np.float64)
    measured = np.any(coordinates != 0.0, axis=1)
    coordinates = coordinates[measured]
    if color_by == "height":
        values = coordinates[:, 2]
        label, default_cmap = "height z [m]", "viridis"
    else:
        if points.dtype.names is None or "intensity" not in points.dtype.names:
            raise ValueError("color_by='intensity' needs points with an intensity field")
        values = np.asarray(points["intensity"], dtype=np.float64).reshape(-1)[measured]
        label, default_cmap = "intensity", "inferno"

    figure = Figure(figsize=(13, 5.5), dpi=dpi, layout="constrained")
    FigureCanvasAgg(figure)
    top, side = figure.subplots(1, 2, width_ratios=[1.15, 1])
    norm = Normalize(*_colour_limits(values))
    colourmap = colormaps[cmap or default_cmap]
    colours = colourmap(norm(values))
    # From above, higher points are drawn last, so walls, a box or a pillar stand out over the floor.
    above = np.argsort(coordinates[:, 2], kind="stable")
    top.scatter(coordinates[above, 0], coordinates[above, 1], c=colours[above], s=point_size, linewidths=0,
                rasterized=True)
    # From the side, points nearer the scanner's forward axis are drawn last and the others fade with
    # their distance from it, so objects in front of the scanner stand out from the side walls.
    beside = np.argsort(-np.abs(coordinates[:, 1]), kind="stable")
    side.scatter(coordinates[beside, 0], coordinates[beside, 2], c=_faded(colours, coordinates[:, 1])[beside],
                 s=point_size, linewidths=0, rasterized=True)

    for axes, vertical, name in ((top, "y [m]  (left)", "top view"), (side, "z [m]  (up)", "side view")):
        axes.set_aspect("equal", adjustable="datalim")
        axes.set_xlabel("x [m]  (forward)")
        axes.set_ylabel(vertical)
        axes.set_title(name)
        axes.grid(True, linewidth=0.3, alpha=0.5)
        axes.plot([0.0], [0.0], marker="^", color="red", markersize=7, linestyle="none", label="scanner")
    top.legend(loc="upper left", fontsize="small")
    figure.colorbar(ScalarMappable(norm=norm, cmap=colourmap), ax=[top, side], label=label, shrink=0.9)
    counted = f"{len(coordinates)} points"
    figure.suptitle(f"{title} ({counted})" if title else counted)
    if path is not None:
        figure.savefig(os.fspath(path))
    return figure


def _faded(colours: np.ndarray, lateral: np.ndarray) -> np.ndarray:
    """The colours blended towards white by up to 80 % as |lateral| grows to its 99th percentile."""
    if lateral.size == 0:
        return colours
    reach = max(float(np.percentile(np.abs(lateral), 99.0)), 1e-6)
    fade = 0.8 * np.clip(np.abs(lateral) / reach, 0.0, 1.0)[:, None]
    faded = colours.copy()
    faded[:, :3] = colours[:, :3] * (1.0 - fade) + fade
    return faded


def _colour_limits(values: np.ndarray) -> tuple:
    """The 1st to 99th percentile: a few stray points must not wash out the colours of the scene."""
    if values.size == 0:
        return (0.0, 1.0)
    low, high = np.percentile(values, [1.0, 99.0])
    if high <= low:
        high = low + 1e-6
    return (float(low), float(high))
