"""Why the extension did not load: most often an interpreter other than the one it was built for."""

from pathlib import Path
import re

BUILT_FOR = "/usr/bin/python3"


def _built_versions():
    """The Python versions of the extension files beside this module, from their ABI tags."""
    versions = []
    for extension in sorted(Path(__file__).parent.glob("_rangix*.so")):
        tag = re.search(r"cpython-(\d)(\d+)", extension.name)
        if tag:
            versions.append(f"{tag.group(1)}.{tag.group(2)}")
    return versions


def explain_import_error(error, executable, version_info):
    """The text of the ImportError raised in place of `error`."""
    running = f"{version_info[0]}.{version_info[1]}"
    built = _built_versions()
    built_text = f"Python {', '.join(built)}" if built else "no Python version (no extension file found)"
    return (
        f"rangix's compiled extension cannot be loaded by {executable} (Python {running}): {error}. "
        f"The package is built for Debian's interpreter {BUILT_FOR} and holds an extension for {built_text}; "
        f"run it with {BUILT_FOR}, or rebuild the package with the interpreter you use "
        f"(cmake -DRANGIX_PYTHON_EXECUTABLE=...)."
    )
