"""What Python hands the package at its edges: time-outs, ports, integer fields, buffers with strides and
file names that are not valid UTF-8. Each row says what the input must give."""

from __future__ import annotations

import math
import os
import shutil

import numpy as np
import pytest

import rangix

REPLY = bytes.fromhex("E3E3E3E3 6400 78563412 A9A8A3A2")  # a register-read reply carrying 0x12345678


def played(sim, sim_params, timeout):
    with rangix.PlaybackDevice([sim.recording], params=sim_params, fps=100) as player:
        player.init()
        player.start()
        return list(player.frames(timeout=timeout))


@pytest.mark.parametrize("timeout", [math.inf, 9.3e9, 1e300], ids=["inf", "9.3e9", "1e300"])
def test_a_timeout_beyond_any_wait_waits_for_every_frame(sim, sim_params, timeout):
    assert len(played(sim, sim_params, timeout)) == sim.frames


@pytest.mark.parametrize("timeout", [math.nan, -1.0, -math.inf], ids=["nan", "negative", "-inf"])
def test_a_timeout_that_is_no_duration_is_a_value_error(sim, sim_params, timeout):
    player = rangix.PlaybackDevice([sim.recording], params=sim_params)
    with pytest.raises(ValueError, match="timeout must be None or a number of seconds >= 0"):
        player.frames(timeout=timeout)


def test_a_zero_timeout_polls(sim, sim_params):
    player = rangix.PlaybackDevice([sim.recording], params=sim_params)
    with pytest.raises(TimeoutError):
        next(player.frames(timeout=0))


@pytest.mark.parametrize("port, error", [
    (65536, ValueError),  # above the 16 bits of a UDP port
    (2**32, TypeError),  # not even the library's 32-bit number
    (-1, TypeError),
], ids=["65536", "2**32", "negative"])
def test_a_port_outside_udp_ports_is_refused(port, error):
    with pytest.raises(error):
        rangix.LiveScanner("127.0.0.1", port)
    with pytest.raises(error):
        rangix.LiveScanner("127.0.0.1", 9, local_port=port)


@pytest.mark.parametrize("steps, error", [
    ([-1, 2, 3, 4], ValueError),  # would wrap to 4294967295
    ([2**32, 2, 3, 4], ValueError),  # would wrap to 0
    ([2.9, 2, 3, 4], TypeError),  # would be cut to 2
    ([1, 2, 3], ValueError),  # one short
    ("abcd", TypeError),
], ids=["negative", "too-large", "fraction", "short", "text"])
def test_integer_fields_take_integers_in_range_only(steps, error):
    view = rangix.ViewParameter(steps=[5, 6, 7, 8])
    with pytest.raises(error):
        view.steps = steps
    assert list(view.steps) == [5, 6, 7, 8]  # left as it was
    with pytest.raises(error):
        rangix.ViewParameter(steps=steps)


def test_integer_fields_take_numpy_integers_and_floats_take_any_real():
    view = rangix.ViewParameter(steps=np.array([1, 2, 3, 4], dtype=np.int64), perspectives=[1, 2.5, 3, 4, 5])
    view.steps = [np.uint32(4294967295), True, 0, 7]
    assert list(view.steps) == [4294967295, 1, 0, 7]
    assert list(view.perspectives) == [1.0, 2.5, 3.0, 4.0, 5.0]


@pytest.mark.parametrize("buffer", [
    memoryview(bytes(b for pair in zip(REPLY, b"\0" * len(REPLY)) for b in pair))[::2],  # every other byte
    memoryview(REPLY[::-1])[::-1],  # negative stride
    np.frombuffer(REPLY * 2, dtype=np.uint8)[: len(REPLY)],
], ids=["strided", "reversed", "numpy-slice"])
def test_a_reply_is_read_in_its_logical_order_whatever_its_strides(buffer):
    assert rangix.parse_read_register_reply(buffer) == 0x12345678


def test_a_reversed_view_of_a_wrong_reply_is_refused():
    with pytest.raises(ValueError, match="not a register-read reply"):
        rangix.parse_read_register_reply(memoryview(REPLY)[::-1])


@pytest.fixture
def odd_name(tmp_path, sim):
    """A copy of the recording under a name that is not valid UTF-8 (as os.fsdecode gives it)."""
    path = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"rec\xff\xfe.vk"))
    shutil.copyfile(sim.recording, path)
    return path


def test_file_names_that_are_not_utf8_survive_the_round_trip(odd_name, sim_params):
    with rangix.read_recording(odd_name, sim_params) as reader:
        assert reader.path == odd_name
    files = []
    with rangix.PlaybackDevice([odd_name], params=sim_params, fps=100) as player:
        assert player.files == [odd_name]
        player.on_frame_complete(lambda frame_id, file: files.append(file))
        player.init()
        player.start()
        assert len(list(player.frames(timeout=30))) > 0
    assert files and set(files) == {odd_name}
    config = rangix.SavingConfig(True, rangix.FolderRule.SPECIFIED, odd_name)
    assert config.path == odd_name


def test_an_error_about_a_name_that_is_not_utf8_keeps_its_text(tmp_path, sim_params):
    missing = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"gone\xff.vk"))
    with pytest.raises(rangix.DeviceIssue, match=r"Playback file .*gone\\xff\.vk doesn't exist"):
        rangix.PlaybackDevice([missing], params=sim_params).init()


@pytest.mark.parametrize("read", [
    lambda d, p: rangix.read_bin(d / "missing.bin"),
    lambda d, p: rangix.read_pcd(d / "missing.pcd"),
    lambda d, p: rangix.read_recording(d / "missing.vk", p),
], ids=["bin", "pcd", "recording"])
def test_a_missing_file_is_a_file_not_found_error_and_still_a_bad_file(tmp_path, sim_params, read):
    with pytest.raises(FileNotFoundError) as raised:
        read(tmp_path, sim_params)
    assert isinstance(raised.value, rangix.BadFile)
    assert isinstance(raised.value, rangix.NonexistentFile)
    assert "doesn't exist" in str(raised.value) and "missing." in str(raised.value)
