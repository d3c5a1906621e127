"""The package as an editor and a user see it: exports, stubs, docstrings, exceptions."""

import ast
import inspect
import os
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
    project = os.environ.get("RANGIX_PROJECT_VERSION")
    if project is None:
        pytest.skip("needs the build's version (RANGIX_PROJECT_VERSION)")
    assert rangix.__version__ == project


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


def test_an_extension_that_does_not_load_names_the_interpreter_it_was_built_for():
    # An interpreter that cannot load the extension meets an ImportError; stand in for one by blocking the
    # module, as a foreign interpreter that finds no extension of its own ABI does.
    import os
    import subprocess
    import sys

    probe = "import sys; sys.modules['rangix._rangix'] = None; import rangix"
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                            env=dict(os.environ), check=False)
    assert result.returncode != 0
    last_line = result.stderr.strip().splitlines()[-1]
    assert last_line.startswith("ImportError: rangix's compiled extension cannot be loaded by "), last_line
    assert f"(Python {sys.version_info[0]}.{sys.version_info[1]})" in last_line
    assert "built for Debian's interpreter /usr/bin/python3" in last_line
    assert f"extension for Python {sys.version_info[0]}.{sys.version_info[1]}" in last_line


def test_the_import_error_says_which_python_the_extension_is_for():
    from rangix._interpreter import explain_import_error

    text = explain_import_error(ImportError("no module named rangix._rangix"), "/opt/py/bin/python3", (3, 12))
    assert "cannot be loaded by /opt/py/bin/python3 (Python 3.12): no module named rangix._rangix" in text
    assert "/usr/bin/python3" in text
    built = Path(_rangix.__file__).name
    assert f"cpython-{built.split('cpython-')[1][0]}" in built  # the tag the version is read from
    assert "extension for Python 3." in text
