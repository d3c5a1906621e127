#!/usr/bin/python3
"""rangix-ros2 to a Fast DDS subscriber over loopback, reliable: frames lost, latency, publisher CPU.

    /usr/bin/python3 bench/ros2_bench.py [--build-dir build/release] [--frames 100] [--rates 10,20,...]
                                         [--json FILE]

Plays frames of 71 000 points (x, y, z, intensity as float32, 1.1 MB each, about one scanner frame) from
.bin files with `rangix-ros2 --play ... --fps RATE --reliable --wait-subscribers 1` while
bench/ros2_latency_subscriber (Fast DDS, the other DDS) takes them, once per rate, each a process of its
own as a user runs them. rangix-ros2 stamps frames of .bin files with the system clock in its frame
callback and the subscriber notes the system clock when it holds the decoded message: on one machine the
difference is the latency from the publisher's callback to the subscriber. The publisher's CPU is read
from /proc (all its threads: playback, encoding, the DDS's) over the run from its second second on, when
the player has read its files ahead. The first rate is the headline (the scanner's 10 frames a second);
the others ramp up to find the highest rate one subscriber takes without losing a frame. The player's top
rate is 100 frames a second; past it (--beyond) the same publisher code is driven from Python
(rangix.ros2.Publisher), until a rate loses frames.

A run of the default rates takes about a minute. --json writes the figures of every rate to FILE.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
POINTS = 71_000
DISTINCT_FRAMES = 10  # files on disk; the playlist repeats them
CPU_SETTLE_S = 1.0  # the player reads every file ahead at its start: not counted in the publisher's CPU
TICKS = os.sysconf("SC_CLK_TCK")


@dataclass
class Run:
    rate: int  # asked with --fps
    frames: int  # published
    received: int
    achieved_rate: float  # frames a second between the first and the last frame's stamps
    latency_mean_ms: float
    latency_max_ms: float
    publisher_cpu_percent: float  # of one core
    load_average: float  # 1-minute, at the end of the run


def write_frames(folder: Path) -> list[Path]:
    rng = np.random.default_rng(1)
    files = []
    for i in range(DISTINCT_FRAMES):
        points = rng.uniform(-50, 50, (POINTS, 4)).astype(np.float32)
        points[:, 3] = rng.uniform(0, 255, POINTS)
        path = folder / f"frame{i:02d}.bin"
        points.tofile(path)
        files.append(path)
    return files


def process_cpu_ticks(pid: int) -> int | None:
    """utime + stime of every thread of `pid` so far, in clock ticks; None once it has ended."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return int(fields[11]) + int(fields[12])  # fields 14 and 15 of proc(5), counted after the name


class CpuSampler(threading.Thread):
    """Samples a process's CPU ticks against the system clock until it ends."""

    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid = pid
        self.samples: list[tuple[int, int]] = []  # (time_ns, ticks)

    def run(self) -> None:
        while (ticks := process_cpu_ticks(self.pid)) is not None:
            self.samples.append((time.time_ns(), ticks))
            time.sleep(0.1)

    def percent_between(self, start_ns: int, end_ns: int) -> float:
        window = [s for s in self.samples if start_ns <= s[0] <= end_ns]
        if len(window) < 2:
            return float("nan")
        (t0, c0), (t1, c1) = window[0], window[-1]
        return 100.0 * (c1 - c0) / TICKS / ((t1 - t0) / 1e9)


def dds_environment() -> dict[str, str]:
    """A domain of the run's own, discovery on loopback only."""
    return dict(os.environ, ROS_DOMAIN_ID=str(random.randint(100, 199)),
                CYCLONEDDS_URI=f"file://{ROOT / 'tests' / 'ros2' / 'cyclonedds-loopback.xml'}")


def start_subscriber(build: Path, env: dict[str, str], frames: int, rate: int, out: Path) -> subprocess.Popen:
    timeout = int(frames / rate) + 60
    return subprocess.Popen([str(build / "bench" / "ros2_latency_subscriber"), "/velka/points", str(frames),
                             str(timeout), str(out)], env=env, stderr=subprocess.PIPE, text=True)


def evaluate(rate: int, frames: int, subscriber: subprocess.Popen, subscriber_log: str, out: Path,
             cpu: CpuSampler | None) -> Run:
    if not out.exists():
        raise RuntimeError(f"the subscriber ended with {subscriber.returncode}: {subscriber_log}")
    rows = [tuple(map(int, line.split())) for line in out.read_text().splitlines()]
    if not rows:
        raise RuntimeError(f"the subscriber received nothing: {subscriber_log}")
    if any(width != POINTS for _, _, width in rows):
        raise RuntimeError("a cloud arrived with another number of points")
    latencies = [(receipt - stamp) / 1e6 for stamp, receipt, _ in rows]
    first, last = rows[0][0], rows[-1][0]
    return Run(rate=rate, frames=frames, received=len(rows),
               achieved_rate=(len(rows) - 1) / ((last - first) / 1e9) if last > first else float("nan"),
               latency_mean_ms=sum(latencies) / len(latencies), latency_max_ms=max(latencies),
               publisher_cpu_percent=cpu.percent_between(first + int(CPU_SETTLE_S * 1e9), last) if cpu else float("nan"),
               load_average=os.getloadavg()[0])


def run_rate(build: Path, playlist: list[Path], rate: int, work: Path) -> Run:
    """rangix-ros2 playing the .bin files at `rate`."""
    env = dds_environment()
    arrivals_file = work / f"arrivals_{rate}.txt"
    frames = len(playlist)
    subscriber = start_subscriber(build, env, frames, rate, arrivals_file)
    command = [str(build / "apps" / "rangix-ros2" / "rangix-ros2"), "--fps", str(rate), "--reliable",
               "--wait-subscribers", "1"]
    for path in playlist:
        command += ["--play", str(path)]
    publisher = subprocess.Popen(command, env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True)
    sampler = CpuSampler(publisher.pid)
    sampler.start()
    subscriber_log = subscriber.communicate()[1]
    published = publisher.communicate(timeout=60)[0]
    sampler.join()
    if publisher.returncode != 0:
        raise RuntimeError(f"rangix-ros2 ended with {publisher.returncode}:\n{published}")
    if f"/velka/points: {frames} frames" not in published:
        raise RuntimeError(f"rangix-ros2 did not publish the {frames} frames:\n{published}")
    return evaluate(rate, frames, subscriber, subscriber_log, arrivals_file, sampler)


def run_beyond(build: Path, files: list[Path], frames: int, rate: int, work: Path) -> Run:
    """Past the player's top rate: the same publisher code driven from Python (rangix.ros2.Publisher), each
    frame stamped just before it is published. Finds the subscriber's limit, not the program's."""
    sys.path.insert(0, str(build / "python"))
    import rangix.ros2

    env = dds_environment()
    os.environ.update(ROS_DOMAIN_ID=env["ROS_DOMAIN_ID"], CYCLONEDDS_URI=env["CYCLONEDDS_URI"])
    clouds = [np.fromfile(path, dtype=np.float32).reshape(-1, 4) for path in files]
    arrivals_file = work / f"arrivals_{rate}.txt"
    subscriber = start_subscriber(build, env, frames, rate, arrivals_file)
    with rangix.ros2.Publisher("/velka/points", reliable=True) as publisher:
        deadline = time.monotonic() + 30
        while publisher.subscriptions < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        start = time.monotonic()
        for i in range(frames):
            time.sleep(max(0.0, start + i / rate - time.monotonic()))
            publisher.publish(clouds[i % len(clouds)], time.time_ns())
        subscriber_log = subscriber.communicate()[1]
    return evaluate(rate, frames, subscriber, subscriber_log, arrivals_file, None)


def show(run: Run) -> None:
    print(f"{run.rate:>4} {run.received:>4}/{run.frames:<4} {run.achieved_rate:>9.1f} {run.latency_mean_ms:>10.1f} ms "
          f"{run.latency_max_ms:>5.1f} ms {run.publisher_cpu_percent:>6.1f} % {run.load_average:>5.2f}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--frames", type=int, default=100,
                        help="frames played at each rate (at least three seconds' worth)")
    parser.add_argument("--rates", default="10,20,30,50,70,100",
                        help="--fps of each run, the first the headline, the rest a ramp")
    parser.add_argument("--beyond", default="125,150,175,200,250,300,400",
                        help="rates past the player's top one (100), published from Python, while none loses a "
                             "frame; empty: none")
    parser.add_argument("--json", type=Path, help="write every run's figures to this file")
    args = parser.parse_args()
    build = args.build_dir.resolve()
    rates = [int(r) for r in args.rates.split(",")]

    print(f"load average before: {os.getloadavg()[0]:.2f}", flush=True)
    runs = []
    with tempfile.TemporaryDirectory(prefix="ros2_bench_") as folder:
        work = Path(folder)
        files = write_frames(work)
        print(f"{'fps':>4} {'received':>9} {'achieved':>9} {'latency mean':>13} {'max':>8} {'pub CPU':>8} {'load':>5}")
        for rate in rates:
            # Three seconds of frames at least: longer than the buffers on the way can hide.
            playlist = [files[i % len(files)] for i in range(max(args.frames, 3 * rate))]
            runs.append(run_rate(build, playlist, rate, work))
            show(runs[-1])
        beyond = [int(r) for r in args.beyond.split(",") if r]
        if beyond and all(r.received == r.frames for r in runs):
            print("past the player's top rate, published from Python:")
            for rate in beyond:
                runs.append(run_beyond(build, files, max(args.frames, 3 * rate), rate, work))
                show(runs[-1])
                if runs[-1].received < runs[-1].frames:
                    break
    headline = runs[0]
    sustained = [r for r in runs if r.received == r.frames]
    print(f"at {headline.rate} fps: {headline.received} of {headline.frames} frames, latency mean "
          f"{headline.latency_mean_ms:.1f} ms, max {headline.latency_max_ms:.1f} ms (one frame period: "
          f"{1000 / headline.rate:.0f} ms), publisher CPU {headline.publisher_cpu_percent:.1f} % of a core")
    if sustained:
        best = max(sustained, key=lambda r: r.achieved_rate)
        print(f"highest rate without loss: {best.achieved_rate:.1f} frames a second (asked {best.rate})")
    if args.json:
        args.json.write_text(json.dumps([asdict(r) for r in runs], indent=1))
    return 0 if headline.received == headline.frames else 1


if __name__ == "__main__":
    sys.exit(main())
