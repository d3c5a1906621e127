#!/usr/bin/python3
"""The headline figures in a few minutes, each against its baseline of the same run, beside its target and
the figure last published in docs/performance.md; a figure more than 15 % worse than the published one is
flagged. Run through scripts/bench.sh, which builds the benchmarks first.

    /usr/bin/python3 bench/guard.py [--build-dir build/release] [--runs N] [--publish]

--publish writes this run's figures into the table of docs/performance.md (with the machine, the load
average and the date), for a change that is to become the new reference.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PERFORMANCE = ROOT / "docs" / "performance.md"
BEGIN, END = "<!-- bench-figures:begin -->", "<!-- bench-figures:end -->"
SLIDE = 0.15  # worse than the published figure by more than this is flagged


@dataclass
class Figure:
    key: str
    what: str
    value: float
    higher_is_better: bool
    target: float | None = None

    def meets_target(self) -> bool | None:
        if self.target is None:
            return None
        return self.value >= self.target if self.higher_is_better else self.value <= self.target

    def slid_from(self, published: float) -> bool:
        if self.higher_is_better:
            return self.value < published * (1 - SLIDE)
        # A figure that should be zero slides as soon as it is not.
        return self.value > published * (1 + SLIDE) if published > 0 else self.value > 0


def benchmark_runs(program: Path, pattern: str, *extra: str) -> list[dict]:
    """Runs a Google Benchmark program; every iteration run's result, repetitions included, in order."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([str(program), f"--benchmark_filter={pattern}", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json", *extra], check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(out.name))["benchmarks"]
    return [r for r in results if r.get("run_type", "iteration") == "iteration"]


def benchmarks(program: Path, pattern: str, *extra: str) -> dict[str, dict]:
    """Runs a Google Benchmark program; its results keyed by run name."""
    return {r["run_name"]: r for r in benchmark_runs(program, pattern, *extra)}


def one(results: dict[str, dict], prefix: str) -> dict:
    for name, result in results.items():
        if name.startswith(prefix):
            return result
    raise KeyError(f"no benchmark {prefix} in the results")


def live_figures(bench: Path) -> list[Figure]:
    runs = benchmarks(bench / "live_bench",
                      "BM_BareReceive/x10_nominal:10/|BM_LivePath/x10_nominal:10/buffer_MiB:0/|BM_LiveScanners/scanners:4/")
    floor = one(runs, "BM_BareReceive/x10_nominal:10/")["cpu_floor_%"]
    live = one(runs, "BM_LivePath/x10_nominal:10/")
    four = one(runs, "BM_LiveScanners/scanners:4/")
    # Thirty times the nominal rate with the 8 MiB receive buffer docs/performance.md names, three runs in a row.
    fast = benchmark_runs(bench / "live_bench", "BM_LivePath/x10_nominal:300/buffer_MiB:8/",
                          "--benchmark_repetitions=3")
    fast_lost = sum(r["lost_kernel"] + r["lost_queue"] for r in fast)
    return [
        Figure("live_1x_vs_floor", f"device CPU at 1x / bare receive ({live['cpu_device_%']:.1f} % / {floor:.1f} %)",
               live["cpu_device_%"] / floor, False, 1.5),
        Figure("live_4_vs_floor", f"4 scanners' CPU / 4 bare receives ({four['cpu_device_%']:.1f} % / {4 * floor:.1f} %)",
               four["cpu_device_%"] / (4 * floor), False, 1.5),
        Figure("live_30x_lost", "packets lost at 30x, 8 MiB buffer, three runs (kernel + queue)", fast_lost,
               False, 0.0),
    ]


def decode_figures(bench: Path) -> list[Figure]:
    runs = benchmarks(bench / "decode_bench", "Decode/PointXYZI$")
    points = one(runs, "Decode/PointXYZI")["points/s"]
    return [Figure("decode_Mpoints_per_s", "decoding, million points a second (XYZI)", points / 1e6, True)]


def conversion_figures(bench: Path) -> list[Figure]:
    runs = benchmarks(bench / "cloudconv_bench", "BM_ConvertOneRecordingVsCopy")
    ratio = one(runs, "BM_ConvertOneRecordingVsCopy")["speed_vs_copy"]
    return [Figure("cloudconv_vs_copy", "cloudconv -f bin + sync / copy + sync", ratio, True, 0.85)]


def reader_figures(build: Path) -> list[Figure]:
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([sys.executable, str(ROOT / "bench" / "python_read_bench.py"), "--build-dir", str(build),
                        "--rounds", "3", "--json", out.name], check=False, stdout=subprocess.DEVNULL)
        ratios = json.load(open(out.name))
    return [
        Figure("python_xyzi", "Python reader / streamed C++ reader, XYZI", ratios["python_xyzi"], True, 0.95),
        Figure("python_raw", "Python reader / streamed C++ reader, raw", ratios["python_raw"], True, 0.95),
        Figure("keep_all_xyzi", "keep-every-frame / streamed C++ reader, XYZI", ratios["keep_all_xyzi"], True, 0.75),
        Figure("keep_all_raw", "keep-every-frame / streamed C++ reader, raw", ratios["keep_all_raw"], True, 0.75),
    ]


def fastest(runs: list[dict], prefix: str) -> float:
    """The shortest real time of the runs whose name starts with `prefix`."""
    times = [r["real_time"] for r in runs if r["run_name"].startswith(prefix)]
    if not times:
        raise KeyError(f"no benchmark {prefix} in the results")
    return min(times)


def writer_figures(bench: Path) -> list[Figure]:
    # A .bin write of 16 MB takes 6 to 10 ms and moves with the page cache: the fastest of three
    # repetitions of each keeps that out of the ratios.
    runs = benchmark_runs(bench / "mcap_las_bench", ".", "--benchmark_repetitions=3")
    binary = fastest(runs, "BM_WriteBin")
    mcap = fastest(runs, "BM_WriteMcap/1")
    las = fastest(runs, "BM_WriteLas")
    records = benchmarks(bench / "recorder_bench", "Sustained|PlainBuffered")
    plain = one(records, "BM_PlainBufferedWrite")["real_time"]
    recorder = one(records, "BM_RecordingToDiskSustained")["real_time"]
    return [
        Figure("mcap_vs_bin", "MCAP (zstd) writing speed / .bin writing", binary / mcap, True),
        Figure("las_vs_bin", "LAS writing speed / .bin writing", binary / las, True),
        Figure("recorder_vs_plain", "recorder's sustained rate / plain buffered write of the records + fsync", plain / recorder, True, 0.90),
    ]


def viewer_figures(build: Path) -> list[Figure]:
    done = subprocess.run([str(build / "bench" / "view_bench"), "4"], check=True, capture_output=True, text=True)
    lag = re.search(r"10 fps: .*lag mean ([0-9.]+) ms", done.stdout)
    if lag is None:
        raise RuntimeError("view_bench printed no lag: " + done.stdout)
    return [Figure("view_lag_ms", "live view lag at 10 frames/s, mean ms (one frame period: 100)",
                   float(lag.group(1)), False, 100.0)]


def ros2_figures(build: Path) -> list[Figure]:
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        # Exits 1 when frames were lost: that is a figure here, not a failure to measure.
        subprocess.run([sys.executable, str(ROOT / "bench" / "ros2_bench.py"), "--build-dir", str(build),
                        "--rates", "10", "--beyond", "", "--json", out.name], check=False, stdout=subprocess.DEVNULL)
        run = json.load(open(out.name))[0]
    return [
        Figure("ros2_lost_10fps", "rangix-ros2 frames lost at 10 frames/s, reliable, to a Fast DDS subscriber",
               run["frames"] - run["received"], False, 0.0),
        Figure("ros2_latency_ms", f"rangix-ros2 callback to subscriber at 10 frames/s, mean ms (max "
               f"{run['latency_max_ms']:.0f}; one frame period: 100)", run["latency_mean_ms"], False, 100.0),
    ]


def published() -> dict[str, float]:
    text = PERFORMANCE.read_text()
    if BEGIN not in text:
        return {}
    block = text[text.index(BEGIN):text.index(END)]
    figures = {}
    for line in block.splitlines():
        cells = [c.strip().strip("`") for c in line.strip().strip("|").split("|")]
        if len(cells) >= 2:
            try:
                figures[cells[0]] = float(cells[1])
            except ValueError:
                pass
    return figures


def publish(figures: list[Figure], runs: int) -> None:
    load = os.getloadavg()[0]
    command = "scripts/bench.sh" + (f" --runs {runs}" if runs > 1 else "")
    best = f", the best of {runs} runs of each figure (losses: any run's)" if runs > 1 else ""
    rows = [BEGIN,
            f"{datetime.date.today()}, {platform.node()}, {os.cpu_count()} CPUs, load average {load:.1f} at the end, "
            f"`{command}`{best}:",
            "",
            "| figure | published | target | what |",
            "|---|---|---|---|"]
    for f in figures:
        target = "" if f.target is None else f"{'≥' if f.higher_is_better else '≤'} {f.target:g}"
        rows.append(f"| `{f.key}` | {f.value:.3g} | {target} | {f.what} |")
    rows.append(END)
    text = PERFORMANCE.read_text()
    block = "\n".join(rows)
    if BEGIN in text:
        text = text[:text.index(BEGIN)] + block + text[text.index(END) + len(END):]
    else:
        text += "\n## Guarded figures (`scripts/bench.sh`)\n\n" + block + "\n"
    PERFORMANCE.write_text(text)


def measure_all(build: Path, bench: Path) -> list[Figure]:
    figures: list[Figure] = []
    for measure in (lambda: live_figures(bench), lambda: decode_figures(bench), lambda: conversion_figures(bench),
                    lambda: reader_figures(build), lambda: writer_figures(bench), lambda: viewer_figures(build),
                    lambda: ros2_figures(build)):
        figures += measure()
    return figures


def best_of(runs: list[list[Figure]]) -> list[Figure]:
    """Each figure's best value over the runs, in the order of the first run."""
    best = []
    for figure in runs[0]:
        same = [f for run in runs for f in run if f.key == figure.key]
        pick = max if figure.higher_is_better else min
        if figure.target == 0 and not figure.higher_is_better:
            pick = max  # a count of losses: what any run lost is lost
        best.append(pick(same, key=lambda f: f.value))
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--publish", action="store_true")
    parser.add_argument("--runs", type=int, default=1,
                        help="measure this many times and keep each figure's best (a shared machine's "
                             "noise only ever makes a figure worse)")
    args = parser.parse_args()
    build = args.build_dir.resolve()
    bench = build / "bench"

    print(f"load average before: {os.getloadavg()[0]:.1f}", flush=True)
    figures = best_of([measure_all(build, bench) for _ in range(max(args.runs, 1))])
    print(f"load average after: {os.getloadavg()[0]:.1f}")

    before = published()
    slid = []
    print(f"{'figure':<22} {'now':>8} {'target':>8} {'published':>10}  what")
    for f in figures:
        target = "" if f.target is None else f"{'>=' if f.higher_is_better else '<='}{f.target:g}"
        met = f.meets_target()
        mark = "" if met is None else (" ok" if met else " MISSED")
        old = before.get(f.key)
        flag = ""
        if old is not None and f.slid_from(old):
            flag = f"  SLID >{SLIDE:.0%} from {old:g}"
            slid.append(f.key)
        print(f"{f.key:<22} {f.value:>8.3g} {target:>8} {'' if old is None else f'{old:g}':>10}  {f.what}{mark}{flag}")
    if args.publish:
        publish(figures, max(args.runs, 1))
        print(f"published into {PERFORMANCE.relative_to(ROOT)}")
    if slid:
        print("worse than published by more than 15 %: " + ", ".join(slid))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
