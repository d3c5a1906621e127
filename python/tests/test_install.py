"""The package installed by `cmake --install` into a scratch prefix, imported from there."""

import os
import subprocess
import sys
from pathlib import Path

import pytest


def test_the_installed_package_imports_and_finds_its_library(tmp_path, sim):
    build = os.environ.get("RANGIX_BUILD_DIR")
    python_dir = os.environ.get("RANGIX_PYTHON_INSTALL_DIR")
    if not build or not python_dir:
        pytest.skip("needs the build tree (RANGIX_BUILD_DIR, RANGIX_PYTHON_INSTALL_DIR)")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True, capture_output=True)
    site = prefix / python_dir
    assert (site / "rangix" / "_rangix.pyi").exists() and (site / "rangix" / "py.typed").exists()

    # Only the prefix: no build tree on the module path, no library path from the environment.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    probe = (
        "import sys, rangix\n"
        "print(rangix.__file__)\n"
        "params = rangix.load_parameters(sys.argv[2])\n"
        "print(sum(len(f) for f in rangix.read_recording(sys.argv[1], params)))\n"
    )
    done = subprocess.run([sys.executable, "-c", probe, str(sim.recording), str(sim.config)], env=env,
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    location, points = done.stdout.split()
    assert Path(location).is_relative_to(site)
    assert int(points) > 0
