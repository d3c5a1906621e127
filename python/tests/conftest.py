"""Shared fixtures: the simulator's recordings and the programs of the build tree."""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

import rangix


def build_program(name: str) -> Path:
    """A program of the build tree, named by CTest's environment; the test is skipped without it."""
    value = os.environ.get(f"RANGIX_{name.upper()}")
    if not value:
        pytest.skip(f"{name} is not built (RANGIX_{name.upper()} unset)")
    return Path(value)


@dataclass
class SimRecording:
    directory: Path  # holds config/ and the recording
    recording: Path
    config: Path
    frames: int  # completed frames; the recording also holds the start of one more


def record(directory: Path, frames: int, seed: int = 1) -> SimRecording:
    subprocess.run(
        [str(build_program("velkasim")), "record", "--out", str(directory), "--frames", str(frames),
         "--seed", str(seed)],
        check=True, capture_output=True)
    return SimRecording(directory, directory / "Source000000.vk", directory / "config", frames)


@pytest.fixture(scope="session")
def sim(tmp_path_factory) -> SimRecording:
    """Four frames of the simulator's scene (room, box, pillar) with its parameter files."""
    return record(tmp_path_factory.mktemp("sim"), frames=4)


@pytest.fixture(scope="session")
def sim_params(sim) -> rangix.Parameters:
    return rangix.load_parameters(sim.config)
