"""Converting a recording into one point-cloud file per frame, laid out as cloudconv lays them out.

``convert_recording(recording, out, params, "pcd")`` writes ``out/<stem>/0000.pcd``, ``0001.pcd``, ... for the
frames of ``recording`` that hold points (the frame still being built when the file ended included, unless
it is empty), the files ``cloudconv -s recording -o out -f pcd`` writes. Frames are written while the recording is read, so
memory holds a few frames, not the whole recording.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Union

from . import _rangix, errors
from ._points import write_bin, write_pcd

__all__ = ["FORMATS", "ConversionReport", "convert_recording"]

FORMATS = ("pcd", "bin")
PathLike = Union[str, "os.PathLike[str]"]


@dataclass
class ConversionReport:
    """What converting one recording did."""

    recording: str
    output_dir: str  # where the frame files went: <out>/<stem>
    frames: int = 0  # frames read
    written: int = 0  # frame files written
    skipped: int = 0  # empty frames, which are not written (as by cloudconv)
    damaged_bytes: int = 0  # bytes of damaged records passed over; the frames after them were converted
    failures: List[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.failures

    def __str__(self) -> str:
        summary = f"{self.recording}: {self.frames} frames, {self.written} written"
        if self.skipped:
            summary += f", {self.skipped} empty skipped"
        if self.damaged_bytes:
            summary += f", {self.damaged_bytes} damaged bytes skipped"
        if self.failures:
            summary += "; FAILED: " + "; ".join(self.failures)
        return summary


def convert_recording(recording: PathLike, out: PathLike, params: _rangix.Parameters,
                      format: str = "pcd") -> ConversionReport:
    """Writes every frame of ``recording`` to ``out/<stem>/NNNN.<format>`` (format "pcd" or "bin").

    Never raises for a bad recording or an unwritable frame: each failure is a message in the report's
    ``failures``, and frames after an unwritable one are still written.
    """
    if format not in FORMATS:
        raise ValueError(f"format must be one of {FORMATS}, not {format!r}")
    recording = Path(recording)
    target = Path(out) / recording.stem
    report = ConversionReport(str(recording), str(target))
    write = write_pcd if format == "pcd" else write_bin
    try:
        with _rangix.read_recording(recording, params) as frames:
            for index, frame in enumerate(frames):
                report.frames += 1
                if index == 0:
                    target.mkdir(parents=True, exist_ok=True)
                if len(frame) == 0:
                    report.skipped += 1
                    continue
                try:
                    write(target / f"{index:04d}.{format}", frame)
                    report.written += 1
                except (errors.RangixError, OSError, RuntimeError) as error:
                    report.failures.append(f"frame {index}: {error}")
        report.damaged_bytes = frames.skipped_bytes
    except (errors.RangixError, OSError) as error:
        report.failures.append(str(error))
    except RuntimeWarning as error:  # damage, under a warning filter that turns warnings into errors
        report.failures.append(str(error))
    return report
