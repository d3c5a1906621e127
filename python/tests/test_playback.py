"""The playback device: recordings, .bin and PCD files replayed as frames."""

import subprocess
import sys
import threading

import numpy as np
import pytest

import rangix
from conftest import build_program

WAIT = 30.0


@pytest.fixture(scope="module")
def expected(sim, sim_params):
    """The completed frames of the simulator's recording, as the reader yields them."""
    return list(rangix.read_recording(sim.recording, sim_params, partial=False))


def test_a_recording_is_played_through_the_iterator(sim, sim_params, expected):
    with rangix.PlaybackDevice([sim.recording], params=sim_params, fps=100) as player:
        player.init()
        player.start()
        played = list(player.frames(timeout=WAIT, with_ids=True))
    assert [i for i, _ in played] == list(range(len(expected)))
    assert all(np.array_equal(f, e) for (_, f), e in zip(played, expected))
    assert player.health()["frames_delivered"] == len(expected)


def test_a_capture_of_the_stream_plays_the_frames_of_the_recording(sim, sim_params, expected, tmp_path):
    # cloudconv -f pcap writes the recording's datagrams as a capture, as tcpdump would have taken them.
    subprocess.run([str(build_program("cloudconv")), "-s", str(sim.recording), "-f", "pcap", "-o", str(tmp_path)],
                   cwd=sim.directory, check=True, capture_output=True)
    capture = tmp_path / "Source000000.pcap"
    with rangix.PlaybackDevice([capture], params=sim_params, fps=100) as player:
        player.init()
        player.start()
        played = list(player.frames(timeout=WAIT))
    assert len(played) == len(expected)
    assert all(np.array_equal(f, e) for f, e in zip(played, expected))


@pytest.mark.parametrize("udp_port, plays", [(None, True), (2369, True), (2368, False)],
                         ids=["found", "given", "given wrongly"])
def test_a_capture_on_another_port_plays_when_found_or_given(sim, sim_params, expected, tmp_path, udp_port,
                                                            plays):
    # The second scanner of a pair streams to 2369.
    subprocess.run([str(build_program("cloudconv")), "-s", str(sim.recording), "-f", "pcap", "-o", str(tmp_path),
                    "--udp-port", "2369"], cwd=sim.directory, check=True, capture_output=True)
    capture = tmp_path / "Source000000.pcap"
    with rangix.PlaybackDevice([capture], params=sim_params, fps=100, udp_port=udp_port) as player:
        player.init()
        player.start()
        played = list(player.frames(timeout=WAIT))
    assert len(played) == (len(expected) if plays else 0)
    assert all(np.array_equal(f, e) for f, e in zip(played, expected))


@pytest.mark.parametrize("udp_port, error", [(0, ValueError), (65536, ValueError), ("2368", TypeError)])
def test_a_port_outside_udp_ports_is_refused_by_the_playback_device(sim, udp_port, error):
    with pytest.raises(error):
        rangix.PlaybackDevice([sim.recording], udp_port=udp_port)


def test_bin_and_pcd_files_are_played_in_list_order(tmp_path, sim_params, expected):
    files = []
    for i, frame in enumerate(expected):
        path = tmp_path / (f"{i}.bin" if i % 2 else f"{i}.pcd")
        (rangix.write_bin if i % 2 else rangix.write_pcd)(path, frame)
        files.append(path)
    # The device asks for a calibration even when no recording is in the list.
    with rangix.PlaybackDevice(files, params=sim_params, fps=100) as player:
        player.init()
        player.start()
        played = list(player.frames(timeout=WAIT))
    assert len(played) == len(expected)
    assert all(np.array_equal(f, e) for f, e in zip(played, expected))


def test_callbacks_and_signals_with_a_raising_callback(sim, sim_params, expected, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda hook: reported.append(hook.exc_value))
    frames, completed_files, done = [], [], threading.Event()

    def on_frame(frame_id, frame):
        frames.append(frame_id)
        if frame_id == 1:
            raise KeyError("frame 1")

    with rangix.PlaybackDevice([sim.recording], params=sim_params, fps=100, raw=True) as player:
        player.on_frame(on_frame)
        player.on_frame_complete(lambda frame_id, file: completed_files.append((frame_id, file)))
        player.on_complete(done.set)
        player.init()
        player.start()
        assert done.wait(WAIT)
        assert player.health()["callback_exceptions"] == 1
    assert frames == list(range(len(expected)))
    assert completed_files == [(i, str(sim.recording)) for i in range(len(expected))]
    assert [type(e) for e in reported] == [KeyError]


def test_a_paused_playback_holds_its_frames_and_loses_none(sim, sim_params, expected):
    with rangix.PlaybackDevice([sim.recording], params=sim_params, fps=20) as player:
        player.init()
        player.start()
        frames = player.frames(timeout=WAIT, with_ids=True)
        played = [next(frames)]
        player.pause(True)
        # A frame already on its way may still come; then nothing until the pause ends.
        held = player.frames(timeout=1.0, with_ids=True)
        with pytest.raises(TimeoutError):
            for item in held:
                played.append(item)
        assert len(played) < len(expected)
        player.pause(False)
        played += list(player.frames(timeout=WAIT, with_ids=True))
    assert [i for i, _ in played] == list(range(len(expected)))
    assert all(np.array_equal(f, e) for (_, f), e in zip(played, expected))


def test_settings_and_failures(tmp_path, sim, sim_params):
    player = rangix.PlaybackDevice([sim.recording], params=sim_params)
    assert player.fps == 10
    player.fps = 100
    for wrong in (0, 101):
        with pytest.raises(ValueError, match=r"PlaybackDevice::SetFPS: fps must be in \[1, 100\]"):
            player.fps = wrong
    assert player.fps == 100
    missing = rangix.PlaybackDevice([tmp_path / "missing.vk"], params=sim_params)
    with pytest.raises(rangix.DeviceIssue, match="doesn't exist"):
        missing.init()
