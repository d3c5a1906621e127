"""The type stubs describe the module as it is at run time: what a type checker accepts works, and what
the runtime refuses, the checker refuses too."""

from __future__ import annotations

import ast
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import rangix
from rangix import _rangix

STUB = Path(rangix.__file__).with_name("_rangix.pyi")

# Checked with mypy --strict. The lines marked "type: ignore" are what the runtime refuses; strict mode
# reports an ignore that is not needed, so the stubs must refuse them as well.
EXAMPLE = """\
from __future__ import annotations

from typing import List

import numpy as np
import numpy.typing as npt

import rangix


def coordinates(frame: npt.NDArray[np.void]) -> npt.NDArray[np.float32]:
    return rangix.xyz(frame)


def number_of(mode: rangix.ScanMode) -> int:
    return int(mode) + mode.value


def names() -> List[str]:
    return list(rangix.ScanMode.__members__) + [rangix.FolderRule.SPECIFIED.name]


def play(player: rangix.PlaybackDevice, seen: List[int]) -> None:
    player.on_complete(lambda: None)
    player.on_frame_complete(lambda frame_id, file: seen.append(frame_id))
    for frame in player.frames(timeout=1.0):
        seen.append(len(frame))


def refused() -> None:
    for member in rangix.ScanMode:  # type: ignore[attr-defined]
        print(member)
    number: int = rangix.RawDataType.FPGA  # type: ignore[assignment]
    print(number)
"""


def test_a_typed_example_passes_mypy_strict(tmp_path):
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.fail("mypy is not installed (scripts/setup.sh installs it)")
    example = tmp_path / "example.py"
    example.write_text(EXAMPLE)
    package_root = str(Path(rangix.__file__).resolve().parent.parent)
    done = subprocess.run(
        # The example is checked strictly; the package's own modules only lend it their types.
        [mypy, "--strict", "--follow-imports=silent", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(example)],
        env={**os.environ, "MYPYPATH": package_root}, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def base_names(node: ast.ClassDef):
    return {ast.unparse(base) for base in node.bases}


def declares_members(node: ast.ClassDef) -> bool:
    return any(isinstance(statement, ast.AnnAssign) and ast.unparse(statement.target) == "__members__"
               for statement in node.body)


ENUMS = [name for name, node in stub_classes().items()
         if declares_members(node) or base_names(node) & {"enum.IntEnum", "enum.Enum", "IntEnum"}]


def test_every_enumeration_of_the_module_is_in_the_stubs():
    assert sorted(ENUMS) == sorted(name for name, value in vars(_rangix).items()
                                   if isinstance(value, type) and hasattr(value, "__members__"))


@pytest.mark.parametrize("name", ENUMS)
def test_an_enumeration_is_what_its_stub_says(name):
    node = stub_classes()[name]
    runtime = getattr(_rangix, name)
    declared_int_enum = bool(base_names(node) & {"enum.IntEnum", "IntEnum"})
    assert issubclass(runtime, int) == declared_int_enum
    try:
        iter(runtime)
        iterable = True
    except TypeError:
        iterable = False
    assert iterable == declared_int_enum
    members = [statement.target.id for statement in node.body
               if isinstance(statement, ast.AnnAssign) and ast.unparse(statement.annotation) == f"ClassVar[{name}]"]
    assert members == list(runtime.__members__)
    for member in runtime.__members__.values():
        assert int(member) == member.value and isinstance(member.name, str)


@pytest.mark.parametrize("points", [
    np.zeros((5, 3), dtype=np.float64),
    np.zeros((5, 4), dtype=np.float64),
    np.zeros((5, 3), dtype=np.int32),
    np.zeros(5, dtype=rangix.XYZI_DTYPE),
    np.zeros(5, dtype=rangix.RAW_DTYPE),
    np.zeros(5, dtype=[("x", "f8"), ("y", "f8"), ("z", "f8")]),
], ids=["float64", "float64-xyzi", "int32", "xyzi", "raw", "structured-float64"])
def test_xyz_returns_float32_whatever_it_is_given(points):
    coordinates = rangix.xyz(points)
    assert coordinates.dtype == np.float32 and coordinates.shape == (5, 3)
