#!/usr/bin/env python3
"""Converts every recording (.vk) of a directory tree into per-frame PCD or .bin files on a Dask cluster.

    python3 convert_cluster.py RECORDINGS --config CONFIG_DIR -o OUT [-f pcd|bin]
                               [--scheduler tcp://HOST:8786 | --workers N]

One task per recording. Without --scheduler the conversion runs on a LocalCluster of N worker processes
on this machine; with it, on the workers of that existing cluster (every worker needs the rangix package
and must see RECORDINGS, CONFIG_DIR and OUT at the same paths, e.g. on a shared file system).

The frames of RECORDINGS/a/b/Source000001.vk go to OUT/a/b/Source000001/0000.pcd, 0001.pcd, ...: the
files `cloudconv -s RECORDINGS/a/b -o OUT/a/b -f pcd` writes. Each task reports its frames and failures;
a recording that fails does not stop the others. The exit status is 1 if any recording failed.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from contextlib import ExitStack
from pathlib import Path
from typing import List, Optional

from dask.distributed import Client, LocalCluster, as_completed

import rangix
from rangix.convert import FORMATS, ConversionReport, convert_recording


def convert_task(recording: str, out: str, config_dir: str, format: str) -> ConversionReport:
    """Runs on a worker: one recording, with the scanner's parameters loaded there."""
    try:
        params = rangix.load_parameters(config_dir)
    except rangix.RangixError as error:
        return ConversionReport(recording, out, failures=[f"parameters: {error}"])
    return convert_recording(recording, out, params, format)


def find_recordings(root: Path) -> List[Path]:
    return sorted(path for path in root.rglob("*.vk") if path.is_file())


def connect(args: argparse.Namespace, stack: ExitStack) -> Client:
    """A client of the given scheduler, or of a local cluster that ends with `stack`."""
    if args.scheduler:
        return stack.enter_context(Client(args.scheduler))
    scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="rangix-dask-"))
    cluster = stack.enter_context(LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address=None,
                                               local_directory=scratch))
    return stack.enter_context(Client(cluster))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recordings", type=Path, help="directory tree holding the recordings")
    parser.add_argument("--config", type=Path, required=True, help="directory of the scanner's parameter files")
    parser.add_argument("-o", "--output", type=Path, required=True, help="output directory")
    parser.add_argument("-f", "--format", choices=FORMATS, default="pcd", help="output format (default: pcd)")
    target = parser.add_mutually_exclusive_group()
    target.add_argument("--scheduler", help="address of an existing cluster's scheduler")
    target.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    args = parser.parse_args(argv)

    root = args.recordings.resolve()
    recordings = find_recordings(root)
    if not recordings:
        print(f"no recordings (.vk) under {root}", file=sys.stderr)
        return 1
    output, config = args.output.resolve(), args.config.resolve()

    failed = 0
    frames = 0
    with ExitStack() as stack:
        client = connect(args, stack)
        print(f"converting {len(recordings)} recordings on {client.scheduler.address}", flush=True)
        tasks = {
            client.submit(convert_task, str(path), str(output / path.parent.relative_to(root)), str(config),
                          args.format, key=f"convert-{path.relative_to(root)}", pure=False): path
            for path in recordings
        }
        for task in as_completed(tasks):
            try:
                report = task.result()
            except Exception as error:  # the task itself died (a worker lost, say)
                report = ConversionReport(str(tasks[task]), "", failures=[f"task failed: {error!r}"])
            frames += report.frames
            failed += not report.ok
            print(report, flush=True)
    print(f"{len(recordings) - failed} of {len(recordings)} recordings converted, {frames} frames")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
