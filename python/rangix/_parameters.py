"""Loading a scanner's parameter files from its configuration directory."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Union

from . import _rangix

PathLike = Union[str, "os.PathLike[str]"]


def load_parameters(config_dir: PathLike = "config") -> _rangix.Parameters:
    """Loads a scanner's parameter files from ``config_dir`` and derives the calibration.

    The calibration (LidarCheckParameter.xml) is required; the limits (LimitParameter.xml) and the
    operating settings (LidarParameter.xml) are loaded when present. Raises ParameterFileError.

        params = rangix.load_parameters("config")
    """
    directory = Path(config_dir)
    params = _rangix.Parameters()
    params.load(directory / _rangix.LIDAR_CHECK_FILE)
    for name in (_rangix.LIDAR_LIMIT_FILE, _rangix.LIDAR_PARAMETER_FILE):
        if (directory / name).exists():
            params.load(directory / name)
    params.derive_calibration()
    return params
