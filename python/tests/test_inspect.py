"""rangix.inspect: the summary of a recording that cloudconv info prints, without decoding a point."""

import json
import shutil
import subprocess

import pytest

import rangix
from conftest import build_program


def test_a_recording_is_summarised_as_cloudconv_info_summarises_it(sim):
    summary = rangix.inspect(sim.recording)
    assert summary["format"] == "vk"
    assert summary["frames"] == sim.frames
    assert summary["packets"] > summary["open_frame_packets"] >= 0
    assert summary["damaged"] is False and summary["notes"] == []
    assert summary["header"]["frame_number"] == rangix.read_recording_header(sim.recording).frame_number
    assert summary["last_capture_ns"] >= summary["first_capture_ns"]
    info = subprocess.run([str(build_program("cloudconv")), "info", "--json", str(sim.recording)],
                          capture_output=True, text=True, check=True)
    assert json.loads(info.stdout)["recordings"] == [summary]


def test_a_folder_gives_one_summary_per_recording_below_it(tmp_path, sim):
    (tmp_path / "day" / "later").mkdir(parents=True)
    shutil.copy(sim.recording, tmp_path / "day" / "b.vk")
    shutil.copy(sim.recording, tmp_path / "day" / "later" / "a.vk")
    (tmp_path / "day" / "notes.txt").write_text("not a recording")
    summaries = rangix.inspect(tmp_path / "day")
    assert [s["path"] for s in summaries] == [str(tmp_path / "day" / "b.vk"),
                                             str(tmp_path / "day" / "later" / "a.vk")]
    assert summaries[0]["packets"] == summaries[1]["packets"]


def test_damage_is_reported_and_what_is_no_recording_raises(tmp_path, sim):
    data = bytearray(sim.recording.read_bytes())
    data[60 + 1484:60 + 1484] = b"\x5a" * 3000  # a junk block between the first two records
    damaged = tmp_path / "damaged.vk"
    damaged.write_bytes(bytes(data))
    summary = rangix.inspect(damaged)
    assert summary["damaged"] is True
    assert "3000 damaged bytes skipped" in summary["notes"][0]
    (tmp_path / "short.vk").write_bytes(b"short")
    with pytest.raises(rangix.errors.RangixError):
        rangix.inspect(tmp_path / "short.vk")
    with pytest.raises(ValueError):
        rangix.inspect(damaged, udp_port=0)
