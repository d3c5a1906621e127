"""rangix.ros2.Publisher seen from the other Debian DDS: the Fast DDS subscriber of the ROS 2 tests takes
the frames a script publishes and finds them byte for byte as sent."""

import os
import random
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

import rangix
import rangix.ros2
from conftest import build_program

LOOPBACK_CONFIG = Path(os.environ.get("RANGIX_SOURCE_DIR", "")) / "tests" / "ros2" / "cyclonedds-loopback.xml"


@pytest.fixture
def loopback_domain(monkeypatch):
    monkeypatch.setenv("ROS_DOMAIN_ID", str(random.randint(100, 199)))
    monkeypatch.setenv("CYCLONEDDS_URI", f"file://{LOOPBACK_CONFIG}")


def test_published_frames_reach_a_fast_dds_subscriber(tmp_path, loopback_domain):
    subscriber = build_program("ros2_subscriber")
    rng = np.random.default_rng(7)
    clouds = [rng.random((1000 + 37 * n, 4), dtype=np.float32) for n in range(3)]
    stamps = [1_700_000_000_000_000_000 + n * 100_000_000 for n in range(3)]
    received = tmp_path / "received"
    received.mkdir()
    process = subprocess.Popen([str(subscriber), "/python/points", "3", str(received), "60", "points-only"])
    try:
        with rangix.ros2.Publisher("/python/points", frame_id="py_frame", reliable=True) as publisher:
            deadline = time.monotonic() + 30
            while publisher.subscriptions < 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert publisher.subscriptions >= 1, "the subscriber was not found"
            for cloud, stamp in zip(clouds, stamps):
                publisher.publish(cloud, stamp)
            assert process.wait(timeout=90) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    lines = (received / "messages.txt").read_text().splitlines()
    for n, (cloud, stamp) in enumerate(zip(clouds, stamps)):
        assert (received / f"{n:04d}.bin").read_bytes() == rangix.as_points(cloud).tobytes()
        assert lines[n] == f"py_frame {stamp // 10**9} {stamp % 10**9} {len(cloud)}"


@pytest.mark.parametrize(
    "topic, why",
    [("velka/points", "relative"), ("/velka/0/points", "token starts with a digit"), ("/a//b", "empty token")],
)
def test_a_topic_ros_2_would_refuse_is_refused(topic, why, loopback_domain):
    with pytest.raises(ValueError):
        rangix.ros2.Publisher(topic)


def test_a_closed_publisher_refuses_frames(loopback_domain):
    publisher = rangix.ros2.Publisher("/python/closed")
    publisher.close()
    with pytest.raises(ValueError):
        publisher.publish(np.zeros((1, 4), dtype=np.float32), 0)
