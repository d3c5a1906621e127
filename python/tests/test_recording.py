"""Reading recordings frame by frame into numpy."""

import json
import shutil
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import rangix
from conftest import build_program, record


@pytest.fixture(scope="module")
def cloudconv_frames(sim, tmp_path_factory):
    """The frames cloudconv writes for the simulator's recording, as .bin files in frame order."""
    out = tmp_path_factory.mktemp("cloudconv")
    subprocess.run([str(build_program("cloudconv")), "-s", str(sim.recording), "-f", "bin", "-o", str(out)],
                   cwd=sim.directory, check=True, capture_output=True)
    return sorted((out / "Source000000").glob("*.bin"))


def test_frames_are_the_points_cloudconv_writes(sim, sim_params, cloudconv_frames):
    frames = list(rangix.read_recording(sim.recording, sim_params))
    # and the open frame, which holds the first packets of the next sweep
    assert len(frames) == len(cloudconv_frames) == sim.frames + 1
    for frame, written in zip(frames, cloudconv_frames):
        assert frame.dtype == rangix.XYZI_DTYPE
        assert frame.tobytes() == written.read_bytes()


@pytest.mark.parametrize("raw", [False, True])
def test_frames_released_at_once_read_as_frames_kept(sim, sim_params, cloudconv_frames, raw):
    # A released frame's memory is decoded into again: what Python still holds must never change.
    kept = list(rangix.read_recording(sim.recording, sim_params, raw=raw))
    held = None
    for i, frame in enumerate(rangix.read_recording(sim.recording, sim_params, raw=raw, queue_size=1)):
        assert frame.tobytes() == kept[i].tobytes()
        if held is not None:
            assert held[1].tobytes() == held[0]  # the frame held over one step is untouched
        held = (frame.tobytes(), frame) if i % 2 == 0 else None
    assert i + 1 == len(kept) == len(cloudconv_frames)


def test_the_open_frame_at_the_end_is_yielded_when_it_holds_points_or_when_asked(sim, sim_params, tmp_path):
    # The next sweep's first packets hold points after an even number of frames (the sweep then starts
    # low, at the floor) and none after an odd number (it starts high, where the room is open).
    odd = record(tmp_path, frames=3)
    cases = [  # recording, keywords, frames expected, whether the last one is empty
        (odd, {}, 3, False),
        (odd, {"keep_empty": True}, 4, True),
        (odd, {"partial": False, "keep_empty": True}, 3, False),
        (sim, {}, 5, False),
        (sim, {"keep_empty": True}, 5, False),
        (sim, {"partial": False}, 4, False),
    ]
    for recording, keywords, count, last_empty in cases:
        frames = list(rangix.read_recording(recording.recording, sim_params, **keywords))
        assert len(frames) == count, (recording.frames, keywords)
        assert (len(frames[-1]) == 0) == last_empty, (recording.frames, keywords)
    complete = list(rangix.read_recording(sim.recording, sim_params, partial=False))
    for a, b in zip(list(rangix.read_recording(sim.recording, sim_params)), complete):
        assert np.array_equal(a, b)


def test_raw_frames_carry_the_same_points_and_their_measurements(sim, sim_params):
    plain = list(rangix.read_recording(sim.recording, sim_params))
    with rangix.read_recording(sim.recording, sim_params, raw=True) as reader:
        assert reader.dtype == rangix.RAW_DTYPE
        raw = list(reader)
    assert len(raw) == len(plain)
    for r, p in zip(raw, plain):
        assert r.dtype == rangix.RAW_DTYPE
        assert np.array_equal(rangix.xyz(r), rangix.xyz(p))
        assert np.array_equal(r["intensity"], p["intensity"])
    frame = raw[0]
    assert set(np.unique(frame["section_num"])) == {0, 1}  # the simulator alternates the channels
    assert frame["facet"].min() >= 0 and frame["facet"].max() <= 4
    assert frame["azimuth_code"].max() <= 14400
    assert frame["elevation_index"].min() >= 0 and frame["elevation_index"].max() <= 4095
    assert frame["distance_code"].min() > 0
    # Intensity is reflectivity / 255; the pulse width is reported as received.
    assert frame["intensity"].max() <= 1.0 and frame["pulse_width"].min() >= 0


def test_frames_own_the_decoded_points_without_a_copy(sim, sim_params):
    frame = next(iter(rangix.read_recording(sim.recording, sim_params)))
    assert not frame.flags.owndata and type(frame.base).__name__ == "PyCapsule"
    assert frame.flags.writeable and frame.flags.c_contiguous
    view = rangix.xyz(frame)
    assert np.shares_memory(view, frame)
    view[0, 2] = 123.0
    assert frame["z"][0] == 123.0


def test_the_reader_reports_header_and_progress(sim, sim_params):
    reader = rangix.read_recording(sim.recording, sim_params)
    assert (reader.header.frame_number, reader.header.steps, reader.header.factor_number) == (10, (20,) * 4, 5)
    assert reader.header.angles == (-20.0, -10.0, 0.0, 10.0, 20.0)
    assert rangix.read_recording_header(sim.recording).steps == (20,) * 4
    next(reader)
    next(reader)
    assert reader.frames_read == 2 and not reader.closed
    reader.close()
    assert reader.closed
    assert list(reader) == []  # a closed reader ends at once


def test_leaving_early_stops_the_reader_thread(tmp_path, sim, sim_params):
    # A long recording: the reader thread is far ahead, blocked on its full queue, when the loop leaves.
    long_recording = tmp_path / "long.vk"
    with open(long_recording, "wb") as out:
        data = sim.recording.read_bytes()
        out.write(data)
        for _ in range(20):
            out.write(data[60:])
    for queue_size in (1, 4):
        with rangix.read_recording(long_recording, sim_params, queue_size=queue_size) as frames:
            for index, _ in enumerate(frames):
                if index == 2:
                    break
        assert frames.closed
    # An abandoned reader is stopped when it is collected.
    reader = rangix.read_recording(long_recording, sim_params)
    next(reader)
    del reader


def test_reading_leaves_the_parameters_alone(tmp_path, sim, sim_params):
    params = sim_params.copy()
    params.lidar.view.frame = 3  # differs from the recording's header (10)
    frames = list(rangix.read_recording(sim.recording, params))
    assert params.lidar.view.frame == 3
    assert all(np.array_equal(a, b) for a, b in zip(frames, rangix.read_recording(sim.recording, sim_params)))


def test_readers_in_parallel_threads_share_one_parameter_set(sim, sim_params):
    expected = [f.tobytes() for f in rangix.read_recording(sim.recording, sim_params)]
    results = [None] * 4

    def read(slot):
        results[slot] = [f.tobytes() for f in rangix.read_recording(sim.recording, sim_params, queue_size=1)]

    threads = [threading.Thread(target=read, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results)


def test_a_changed_calibration_applies_to_the_next_reader(sim, sim_params):
    params = sim_params.copy()
    before = next(iter(rangix.read_recording(sim.recording, params)))
    params.calibration.coeff_left *= 2.0
    params.calibration.coeff_right *= 2.0
    after = next(iter(rangix.read_recording(sim.recording, params)))
    assert len(before) == len(after)
    assert not np.array_equal(rangix.xyz(before), rangix.xyz(after))


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("", rangix.NonexistentFile, "ReadPointCloudsFromSource: the file name is empty"),
        ("recording.vkx", rangix.UnsupportedFile,
         "ReadPointCloudsFromSource: the file extension is not '.vk': {path}"),
        ("missing.vk", rangix.NonexistentFile, "ReadPointCloudsFromSource: the source file doesn't exist: {path}"),
        ("short.vk", rangix.BadFile, "ReadPointCloudsFromSource: the source file is incomplete: {path}"),
    ],
    ids=["empty name", "extension", "missing", "truncated header"],
)
def test_file_errors_raise_at_once_with_the_library_message(tmp_path, sim_params, name, error, message):
    (tmp_path / "short.vk").write_bytes(b"\0" * 30)
    path = str(tmp_path / name) if name else ""
    with pytest.raises(error) as raised:
        rangix.read_recording(path, sim_params)
    assert str(raised.value) == message.format(path=path)
    assert isinstance(raised.value, (rangix.IOIssue, OSError))


def test_errors_found_while_reading_are_raised_by_the_iteration(tmp_path, sim, sim_params):
    dsp = tmp_path / "dsp.vk"
    data = bytearray(sim.recording.read_bytes())
    struct.pack_into("<I", data, 0, 1)  # file_type DSP: the packets cannot be decoded
    dsp.write_bytes(bytes(data))
    frames = rangix.read_recording(dsp, sim_params)
    with pytest.raises(rangix.BadFile, match="ReadPointCloudsFromSource: the data type in file is incorrect: "):
        next(frames)
    assert list(frames) == []


def test_a_truncated_recording_yields_the_frames_before_the_cut(tmp_path, sim, sim_params):
    cut = tmp_path / "cut.vk"
    data = sim.recording.read_bytes()
    cut.write_bytes(data[: len(data) * 2 // 3 + 7])
    frames = list(rangix.read_recording(cut, sim_params, partial=False))
    full = list(rangix.read_recording(sim.recording, sim_params, partial=False))
    assert 0 < len(frames) < len(full)
    assert all(np.array_equal(a, b) for a, b in zip(frames, full))


def test_paths_may_be_path_objects_or_strings(sim, sim_params, tmp_path):
    copy = tmp_path / "copy.vk"
    shutil.copy(sim.recording, copy)
    assert len(list(rangix.read_recording(str(copy), sim_params))) == len(list(rangix.read_recording(copy, sim_params)))


RECORD = 16 + 1468


def test_damaged_records_are_skipped_reported_and_the_rest_is_read(tmp_path, sim, sim_params):
    data = bytearray(sim.recording.read_bytes())
    records = (len(data) - 60) // RECORD
    damaged_at = 60 + (records // 2) * RECORD
    data[damaged_at + 9] ^= 0x10  # a flipped bit in the capture length of the middle record
    damaged = tmp_path / "damaged.vk"
    damaged.write_bytes(bytes(data))
    with pytest.warns(RuntimeWarning, match=f"1484 damaged bytes skipped at offset {damaged_at}"):
        with rangix.read_recording(damaged, sim_params) as reader:
            frames = list(reader)
    assert reader.finished
    assert reader.skipped_bytes == RECORD
    assert reader.skipped_regions == [(damaged_at, RECORD)]
    assert reader.truncated_bytes == 0
    full = list(rangix.read_recording(sim.recording, sim_params))
    assert len(frames) >= len(full) - 1  # one record lost, not the rest of the recording

    from rangix.convert import convert_recording
    with pytest.warns(RuntimeWarning):
        report = convert_recording(damaged, tmp_path / "out", sim_params, format="bin")
    assert report.ok and report.damaged_bytes == RECORD
    assert "1484 damaged bytes skipped" in str(report)


def test_a_recording_cut_by_a_power_loss_reads_without_a_warning(tmp_path, sim, sim_params, recwarn):
    data = sim.recording.read_bytes()
    cut = tmp_path / "cut.vk"
    cut.write_bytes(data[: len(data) - 700])
    with rangix.read_recording(cut, sim_params) as reader:
        list(reader)
    assert reader.skipped_bytes == 0 and reader.truncated_bytes == RECORD - 700
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("content", [b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8, bytes(range(7, 250)) * 13000],
                         ids=["renamed picture", "other bytes"])
def test_a_file_that_is_not_a_recording_raises_and_render_fails(tmp_path, sim, sim_params, content):
    foreign = tmp_path / "foreign.vk"
    foreign.write_bytes(content)
    frames = rangix.read_recording(foreign, sim_params)
    with pytest.raises(rangix.BadFile, match="the file is not a recording: "):
        next(frames)
    result = subprocess.run([sys.executable, "-m", "rangix.render", str(foreign), "--config",
                             str(sim.config), "-o", str(tmp_path / "out.png")],
                            capture_output=True, text=True)
    assert result.returncode != 0
    assert "is not a recording" in result.stderr
    assert not (tmp_path / "out.png").exists()


def test_frames_come_with_the_capture_times_of_their_first_and_last_packets(sim, sim_params):
    plain = list(rangix.read_recording(sim.recording, sim_params))
    timed = list(rangix.read_recording(sim.recording, sim_params, with_times=True))
    assert len(timed) == len(plain)
    assert all(np.array_equal(frame, p) for (_, frame), p in zip(timed, plain))
    times = [t for t, _ in timed]
    assert all(first <= last for first, last in times)
    # Frames follow one another: each begins when or after the one before ended (a recording keeps
    # milliseconds, so neighbouring packets may share one).
    assert all(a[1] <= b[0] for a, b in zip(times, times[1:]))
    assert times[-1][1] > times[0][0]
    summary = json.loads(rangix._rangix._summarize_recording(sim.recording))
    assert times[0][0] == summary["first_capture_ns"]
    assert times[-1][1] == summary["last_capture_ns"]
    # Nanoseconds of today's clock, as write_mcap takes them.
    assert 10**18 < times[0][0] < 2**31 * 10**9


def test_a_capture_reads_as_the_recording_it_was_made_from(sim, sim_params, tmp_path):
    subprocess.run([str(build_program("cloudconv")), "-s", str(sim.recording), "-f", "pcap", "-o", str(tmp_path)],
                   cwd=sim.directory, check=True, capture_output=True)
    pcap = tmp_path / "Source000000.pcap"
    recorded = list(rangix.read_recording(sim.recording, sim_params, with_times=True))
    for port in (None, 2368):
        with rangix.read_recording(pcap, sim_params, with_times=True, udp_port=port) as reader:
            assert reader.header is None
            captured = list(reader)
        assert [t for t, _ in captured] == [t for t, _ in recorded]
        assert all(np.array_equal(a, b) for (_, a), (_, b) in zip(captured, recorded))
    # The stream went to port 2368: on another port there is nothing, and the warning-free end says so
    # by yielding no frame.
    assert list(rangix.read_recording(pcap, sim_params, udp_port=2369)) == []
    with pytest.raises(ValueError):
        rangix.read_recording(pcap, sim_params, udp_port=70000)
    with pytest.raises(rangix.errors.BadFile):
        bad = tmp_path / "bad.pcapng"
        bad.write_bytes(b"not a capture at all")
        rangix.read_recording(bad, sim_params)
