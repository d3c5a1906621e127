"""The live scanner against the simulator on 127.0.0.1. Every test binds the host's data port 2368."""

import re
import subprocess
import sys
import threading
import time
import uuid
import warnings

import numpy as np
import pytest

import rangix
from conftest import build_program

WAIT = 30.0  # generous: the machine may be loaded


@pytest.fixture
def simulator(sim, monkeypatch):
    """A simulated scanner streaming the scene; the working directory holds the parameter files."""
    def serve(*faults):
        process = subprocess.Popen(
            [str(build_program("velkasim")), "serve", "--bind", "127.0.0.1:0", "--host", "127.0.0.1:2368",
             "--config", str(sim.config), "--pps", "8000", *faults],
            stderr=subprocess.PIPE, text=True)
        processes.append(process)
        for line in process.stderr:
            found = re.search(r"serving on [\d.]+:(\d+)", line)
            if found:
                return int(found.group(1))
        raise RuntimeError("velkasim did not start")

    processes = []
    monkeypatch.chdir(sim.directory)  # the scanner reads ./config
    yield serve
    for process in processes:
        process.terminate()
        process.wait(timeout=10)


def test_frames_arrive_through_the_blocking_iterator(simulator):
    port = simulator()
    with rangix.LiveScanner("127.0.0.1", port) as scanner:
        assert isinstance(scanner.device_id, uuid.UUID) and scanner.device_id.version == 4
        scanner.init()
        scanner.start()
        assert scanner.started
        received = []
        for frame_id, frame in scanner.frames(timeout=WAIT, with_ids=True):
            received.append((frame_id, frame))
            if len(received) == 3:
                break
        ids = [i for i, _ in received]
        assert ids == list(range(ids[0], ids[0] + 3))
        assert all(f.dtype == rangix.XYZI_DTYPE and len(f) > 0 for _, f in received)
        health = scanner.health()
        assert health["frames_delivered"] >= 3 and health["packets_decoded"] > 0
        assert set(health) >= {"datagrams_received", "packets_discarded", "kernel_drops", "frames_dropped",
                               "callback_exceptions"}
        scanner.stop()
        assert not scanner.started
        remaining = list(scanner.frames(timeout=WAIT))  # ends once the stopped run is drained
        assert len(remaining) <= 8


def test_two_scanners_in_one_process_each_on_its_own_local_port(simulator):
    # Each simulator streams to the port its commands came from.
    scanners = [rangix.LiveScanner("127.0.0.1", simulator(), local_port=0) for _ in range(2)]
    try:
        local_ports = {scanner.local_port for scanner in scanners}
        assert len(local_ports) == 2 and not local_ports & {0, 2368}
        with pytest.raises(ValueError):
            scanners[0].set_receive_buffer_size(0)
        assert scanners[0].receive_buffer_size == 0  # nothing granted before init()
        scanners[0].set_receive_buffer_size(2 << 20)
        for scanner in scanners:
            scanner.init()
            scanner.start()
        assert scanners[0].receive_buffer_size >= scanners[1].receive_buffer_size > 0
        for scanner in scanners:
            frame = next(iter(scanner.frames(timeout=WAIT)))
            assert len(frame) > 0
            assert scanner.health()["datagrams_received"] > 0
    finally:
        for scanner in scanners:
            scanner.reset()


def test_callback_receives_raw_frames_and_its_exceptions_are_reported_and_counted(simulator, monkeypatch):
    port = simulator()
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda hook: reported.append(hook.exc_value))
    frames = []
    enough = threading.Event()

    def callback(frame_id, frame):
        frames.append((frame_id, frame.dtype, scanner.frame_status()))
        if len(frames) == 2:
            raise ValueError("a mistake in the callback")
        if len(frames) >= 4:
            enough.set()

    with rangix.LiveScanner("127.0.0.1", port, raw=True) as scanner:
        scanner.on_frame(callback)
        scanner.init()
        scanner.start()
        assert enough.wait(WAIT), "the frames stopped after the callback raised"
        scanner.stop()
        assert scanner.health()["callback_exceptions"] == 1
    assert [type(e) for e in reported] == [ValueError] and str(reported[0]) == "a mistake in the callback"
    assert all(dtype == rangix.RAW_DTYPE for _, dtype, _ in frames)
    assert all(status["packets"] > 0 for _, _, status in frames)
    # Receive times of the frame's first and last packets, in ns since 1970 on the system clock.
    now_ns = time.time_ns()
    assert all(0 < s["first_packet_time_ns"] <= s["last_packet_time_ns"] <= now_ns for _, _, s in frames)


def test_the_gil_is_free_while_waiting_for_a_frame(simulator):
    port = simulator()
    with rangix.LiveScanner("127.0.0.1", port) as scanner:
        scanner.init()  # not started: no frame will come
        waiting = threading.Event()
        ran_while_waiting = threading.Event()
        done = threading.Event()

        def other_thread():
            while not done.is_set():
                if waiting.is_set():
                    ran_while_waiting.set()

        worker = threading.Thread(target=other_thread)
        worker.start()
        waiting.set()
        with pytest.raises(TimeoutError, match="no frame within"):
            next(scanner.frames(timeout=1.0))
        observed = ran_while_waiting.is_set()
        waiting.clear()
        done.set()
        worker.join()
        assert observed


def test_stopping_from_the_callback_is_refused(simulator, monkeypatch):
    port = simulator()
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda hook: reported.append(hook.exc_value))
    called = threading.Event()

    def callback(frame_id, frame):
        try:
            scanner.stop()
        finally:
            called.set()

    with rangix.LiveScanner("127.0.0.1", port) as scanner:
        scanner.on_frame(callback)
        scanner.init()
        scanner.start()
        assert called.wait(WAIT)
        scanner.on_frame(None)
        scanner.stop()
    assert isinstance(reported[0], RuntimeError)
    assert "cannot stop a device from its own frame callback" in str(reported[0])


def test_settings_registers_and_their_errors(simulator):
    port = simulator()
    with rangix.LiveScanner("127.0.0.1", port) as scanner:
        with pytest.raises(rangix.InvalidOperation, match="the device has not been initialized"):
            scanner.set_dac(5)
        scanner.init()
        with pytest.raises(rangix.InvalidParameter, match="the laser parameter is illegal"):
            scanner.set_laser(rangix.LaserParameter(level=20, factor=5, pulse_width=8))
        scanner.set_laser(rangix.LaserParameter(level=12, factor=5, pulse_width=8))
        assert scanner.lidar_parameter.laser.level == 12
        scanner.set_register(rangix.Register.REG_RW_24_090, [0x1234])
        assert scanner.get_register(rangix.Register.REG_RW_24_090) == 0x1234
        assert scanner.get_raw_data() == []  # not started


def test_failures_of_the_lifecycle_raise_with_the_reason(simulator, tmp_path, monkeypatch):
    port = simulator("--silent")
    with rangix.LiveScanner("127.0.0.1", port) as scanner:
        with pytest.raises(OSError):
            rangix.LiveScanner("127.0.0.1", port)  # the data port is taken
        with pytest.raises(rangix.DeviceIssue, match="time out before receiving response"):
            scanner.init()
        monkeypatch.chdir(tmp_path)  # no ./config
        with pytest.raises(rangix.DeviceIssue, match="Error missing configuration files"):
            scanner.init()
        with pytest.raises(rangix.DeviceIssue, match="Error calling init firstly please"):
            scanner.start()


def test_a_started_scanner_left_running_ends_cleanly(simulator, sim):
    port = simulator()
    # The callback refers to the scanner: a reference cycle that only the exit can break.
    script = (
        "import sys, threading, rangix\n"
        "scanner = rangix.LiveScanner('127.0.0.1', int(sys.argv[1]))\n"
        "seen = threading.Event()\n"
        "scanner.on_frame(lambda i, f: (scanner.health(), seen.set()))\n"
        "scanner.init(); scanner.start()\n"
        "assert seen.wait(30)\n"
        "print('leaving with the scanner running')\n"
    )
    done = subprocess.run([sys.executable, "-c", script, str(port)], cwd=sim.directory, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "leaving with the scanner running" in done.stdout


def _record_for_a_while(scanner, folder):
    scanner.saving_config = rangix.SavingConfig(True, rangix.FolderRule.SPECIFIED, folder)
    scanner.init()
    scanner.start()
    deadline = time.monotonic() + WAIT
    while scanner.health()["packets_recorded"] < 2000 and time.monotonic() < deadline:
        time.sleep(0.05)  # polling the counters, not synchronising threads


def test_a_clean_recording_reports_its_records_and_warns_of_nothing(simulator, tmp_path):
    port = simulator()
    with rangix.LiveScanner("127.0.0.1", port) as scanner:
        _record_for_a_while(scanner, tmp_path / "rec")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            scanner.stop()
        status = scanner.recording_status
        assert status["ok"] and not status["running"]
        assert status["lost_records"] == 0 and status["last_error"] == ""
        assert status["records_written"] == scanner.health()["packets_recorded"] >= 2000
        assert status["folder"] == str(tmp_path / "rec")


@pytest.fixture
def small_filesystem(tmp_path):
    """A 1 MiB tmpfs; mounting one needs root."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a 1 MiB tmpfs (run as root to test a full filesystem): " + mounted.stderr)
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=True)


def test_a_recording_that_fills_the_disk_warns_at_stop(simulator, small_filesystem):
    port = simulator()
    with rangix.LiveScanner("127.0.0.1", port) as scanner:
        _record_for_a_while(scanner, small_filesystem)
        with pytest.warns(rangix.errors.RecordingLossWarning, match="No space left on device"):
            scanner.stop()
        status = scanner.recording_status
        assert not status["ok"] and status["lost_records"] > 0
        assert "No space left on device" in status["last_error"]
