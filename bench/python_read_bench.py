#!/usr/bin/python3
"""Reading a 100 MiB recording into numpy frames, against the C++ read benchmark on the same file.

    /usr/bin/python3 bench/python_read_bench.py [--build-dir build/release] [--rounds 5] [--json FILE]

Writes the recording with bench/make_recording, then in each round runs bench/read_bench on it and reads
it through rangix.read_recording frame by frame. read_bench measures the library reading the whole file
into clouds (ReadRecording, the C++ read benchmark) and reading it with a callback that drops every frame
once seen (ReadRecordingStreamed, which is how the Python iterator consumes it). The Python package is
expected to reach at least 95 % of the streamed C++ reader, and the C++ reader that keeps every frame at
least 75 % of the streamed one. --json writes those ratios to FILE (scripts/bench.sh reads them).

Rounds alternate between C++ and Python so that both meet the same load, and each figure is the best of
its rounds: on a shared machine the best run is the one least disturbed by others.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGET = 0.95
KEEP_ALL_TARGET = 0.75
KINDS = (("xyzi", False), ("raw", True))
CPP_BENCHMARKS = ("ReadRecording", "ReadRecordingStreamed")


def cpp_round(build: Path, recording: Path, config: Path) -> dict:
    """MB/s of read_bench's ReadRecording* benchmarks, keyed (benchmark, point type)."""
    done = subprocess.run(
        [str(build / "bench" / "read_bench"), f"--recording={recording}", f"--config={config}",
         "--benchmark_filter=ReadRecording", "--benchmark_format=json"],
        check=True, capture_output=True, text=True)
    speeds = {}
    for entry in json.loads(done.stdout)["benchmarks"]:
        name, points = entry["run_name"].split("/")[:2]
        speeds[(name, "raw" if points == "PointRawData" else "xyzi")] = entry["bytes_per_second"] / 1e6
    return speeds


def python_round(rangix, recording: Path, params) -> dict:
    """MB/s of iterating over every frame of the recording, and the points seen, per point type."""
    speeds = {}
    for kind, raw in KINDS:
        start = time.perf_counter()
        points = 0
        for frame in rangix.read_recording(recording, params, raw=raw):
            points += len(frame)
        speeds[kind] = recording.stat().st_size / (time.perf_counter() - start) / 1e6
        speeds[kind + " points"] = points
    return speeds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=Path("build/release"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", type=Path, help="write the ratios to this file")
    args = parser.parse_args()
    build = args.build_dir.resolve()
    sys.path.insert(0, str(build / "python"))
    import rangix

    best_cpp, best_python = {}, {}
    with tempfile.TemporaryDirectory(prefix="rangix-python-bench-") as scratch:
        directory = Path(scratch)
        subprocess.run([str(build / "bench" / "make_recording"), str(directory)], check=True, capture_output=True)
        recording, config = directory / "Source000001.vk", directory / "config"
        params = rangix.load_parameters(config)
        python_round(rangix, recording, params)  # warm-up: Google Benchmark's iterations hide their first too
        for _ in range(args.rounds):
            for key, value in cpp_round(build, recording, config).items():
                best_cpp[key] = max(best_cpp.get(key, 0.0), value)
            for key, value in python_round(rangix, recording, params).items():
                best_python[key] = max(best_python.get(key, 0.0), value)
        size = recording.stat().st_size

    print(f"recording: {size / 2**20:.1f} MiB, {best_python['xyzi points']} points; best of {args.rounds} rounds")
    print(f"{'points':<6} {'Python MB/s':>12}  {'C++ benchmark':<22} {'C++ MB/s':>9} {'Python/C++':>11}")
    ok = True
    ratios = {}
    for kind, _ in KINDS:
        for name in CPP_BENCHMARKS:
            ratio = best_python[kind] / best_cpp[(name, kind)]
            print(f"{kind:<6} {best_python[kind]:>12.1f}  {name:<22} {best_cpp[(name, kind)]:>9.1f} {ratio:>10.0%}")
        streamed = best_cpp[("ReadRecordingStreamed", kind)]
        ratios[f"python_{kind}"] = best_python[kind] / streamed
        ratios[f"keep_all_{kind}"] = best_cpp[("ReadRecording", kind)] / streamed
        ok &= ratios[f"python_{kind}"] >= TARGET
    print(f"target: Python at least {TARGET:.0%} of the streamed C++ reader: {'met' if ok else 'NOT met'}")
    for kind, _ in KINDS:
        print(f"keep-every-frame / streamed C++ reader, {kind}: {ratios[f'keep_all_{kind}']:.0%} "
              f"(target {KEEP_ALL_TARGET:.0%})")
    if args.json:
        args.json.write_text(json.dumps(ratios))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
