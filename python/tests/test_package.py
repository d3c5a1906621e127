"""The package as an editor and a user see it: exports, stubs, docstrings, exceptions."""

import ast
import inspect
from pathlib import Path

import pytest

import rangix
from rangix import _rangix

STUBS = Path(_rangix.__file__).with_name("_rangix.pyi")


def stub_names():
    tree = ast.parse(STUBS.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)} | {
                t.id for n in node.body if isinstance(n, ast.Assign) for t in n.targets}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = set()
    return names


def test_the_stubs_describe_the_whole_extension():
    stubs = stub_names()
    compiled = {name for name in dir(_rangix) if not name.startswith("__") or name == "__version__"}
    assert compiled == set(stubs), "names in the extension but not in the stubs, or the other way round"
    for name, members in stubs.items():
        obj = getattr(_rangix, name)
        if inspect.isclass(obj):
            public = {m for m in vars(obj) if not m.startswith("_")}
            if hasattr(obj, "__members__"):  # enumerations: the values, not pybind11's helpers
                public = set(obj.__members__)
            assert public <= members, f"{name}: {sorted(public - members)} missing from the stubs"


def test_every_public_name_is_exported_and_documented():
    for name in rangix.__all__:
        obj = getattr(rangix, name)
        if callable(obj) or inspect.ismodule(obj):
            assert (obj.__doc__ or "").strip(), f"rangix.{name} has no docstring"
    assert (Path(rangix.__file__).parent / "py.typed").exists()


def test_the_version_is_the_library_version():
    assert rangix.__version__.count(".") == 2


@pytest.mark.parametrize(
    "error, builtin",
    [
        (rangix.BadFile, OSError),
        (rangix.UnsupportedFile, OSError),
        (rangix.NonexistentFile, OSError),
        (rangix.ParameterFileError, OSError),
        (rangix.Timeout, TimeoutError),
        (rangix.SendFailure, ConnectionError),
        (rangix.RecvFailure, ConnectionError),
        (rangix.InvalidParameter, ValueError),
        (rangix.InvalidOperation, RuntimeError),
    ],
)
def test_errors_are_rangix_errors_and_builtin_ones(error, builtin):
    assert issubclass(error, rangix.RangixError) and issubclass(error, builtin)
    assert str(error("the library's text")) == "the library's text"


def test_the_library_log_can_be_quietened_without_losing_the_reasons(tmp_path, capfd):
    try:
        rangix.set_log_level("off")
        with pytest.raises(rangix.ParameterFileError, match="Invalid file"):
            rangix.Parameters().load(tmp_path / "LidarParameter.xml")
        assert "Invalid file" not in capfd.readouterr().out
        rangix.set_log_level("error")
        with pytest.raises(rangix.ParameterFileError):
            rangix.Parameters().load(tmp_path / "LidarParameter.xml")
        assert "Invalid file" in capfd.readouterr().out
        with pytest.raises(ValueError, match="unknown log level"):
            rangix.set_log_level("loud")
    finally:
        rangix.set_log_level("info")
