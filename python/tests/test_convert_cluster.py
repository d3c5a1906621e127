"""The Dask conversion example: its output equals cloudconv's, file for file."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import build_program, record

EXAMPLE = Path(os.environ.get("RANGIX_SOURCE_DIR", Path(__file__).parents[2])) / "examples/python/convert_cluster.py"


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """Recordings in nested directories, one of them broken, and the scanner's configuration."""
    base = tmp_path_factory.mktemp("fleet")
    root = base / "recordings"
    layout = {"a/Source000000.vk": (3, 1), "a/Source000001.vk": (2, 2), "b/c/Source000007.vk": (2, 3)}
    config = None
    for relative, (frames, seed) in layout.items():
        made = record(base / f"sim{seed}", frames, seed)
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(made.recording, root / relative)
        config = made.config
    (root / "b" / "broken.vk").write_bytes(b"\0" * 30)  # shorter than a header
    return root, config


def cloudconv_output(root, config, out, format):
    """What cloudconv writes, run on each directory of the tree as the example documents."""
    work = out.parent / f"cloudconv-work-{format}"
    work.mkdir()
    shutil.copytree(config, work / "config")  # cloudconv reads the calibration from ./config
    for directory in sorted({p.parent for p in root.rglob("*.vk")}):
        target = out / directory.relative_to(root)
        target.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([str(build_program("cloudconv")), "-s", str(directory), "-o", str(target), "-f", format],
                       cwd=work, capture_output=True, check=False)  # status 1: the broken recording


def files_under(directory):
    return {p.relative_to(directory): p.read_bytes() for p in directory.rglob("*") if p.is_file()}


def run_example(root, config, out, format, *target):
    return subprocess.run([sys.executable, str(EXAMPLE), str(root), "--config", str(config), "-o", str(out),
                           "-f", format, *target], capture_output=True, text=True, timeout=300)


def check_against_cloudconv(tmp_path, tree, format, done):
    root, config = tree
    expected = tmp_path / "expected"
    cloudconv_output(root, config, expected, format)
    assert done.returncode == 1, done.stdout + done.stderr  # one recording failed ...
    assert "broken.vk" in done.stdout and "FAILED" in done.stdout
    assert "3 of 4 recordings converted" in done.stdout  # ... and the others were converted
    produced, wanted = files_under(tmp_path / "out"), files_under(expected)
    # Every completed frame of every good recording, and the partial last frames that hold points.
    assert {name.parent for name in wanted} == {Path("a/Source000000"), Path("a/Source000001"),
                                                Path("b/c/Source000007")}
    assert len(wanted) >= 3 + 2 + 2
    assert sorted(produced) == sorted(wanted)
    assert all(produced[name] == wanted[name] for name in wanted)


def test_a_local_cluster_of_two_workers_converts_like_cloudconv(tmp_path, tree):
    root, config = tree
    done = run_example(root, config, tmp_path / "out", "pcd", "--workers", "2")
    check_against_cloudconv(tmp_path, tree, "pcd", done)


def test_an_existing_cluster_is_used_by_its_scheduler_address(tmp_path, tree):
    import distributed  # scripts/setup.sh installs python3-distributed
    root, config = tree
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp",
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        done = run_example(root, config, tmp_path / "out", "bin", "--scheduler", cluster.scheduler_address)
    check_against_cloudconv(tmp_path, tree, "bin", done)
