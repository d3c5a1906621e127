"""What a recording holds, without decoding a point: the summary `cloudconv info` prints."""

from __future__ import annotations

import json
import os
from typing import Any, Dict, List, Optional, Union

from . import _rangix

_RECORDING_SUFFIXES = (".vk", ".pcap", ".pcapng")


def _recordings_below(folder: str) -> List[str]:
    # As cloudconv searches a folder: every recording below it, in path order, links to folders not followed.
    found = []
    for root, _dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            if name.endswith(_RECORDING_SUFFIXES) and os.path.isfile(path):
                found.append(path)
    return sorted(found, key=os.fsencode)


def _summary(path: str, udp_port: Optional[int]) -> Dict[str, Any]:
    summary: Dict[str, Any] = json.loads(_rangix._summarize_recording(path, udp_port))
    summary["path"] = path  # the name as given, also where it is not valid UTF-8
    return summary


def inspect(
    path: Union[str, "os.PathLike[str]"], *, udp_port: Optional[int] = None
) -> Union[Dict[str, Any], List[Dict[str, Any]]]:
    """The summary of a recording (.vk, .pcap, .pcapng) as a dict, or for a folder a list of them, one per
    recording below it in path order.

    Keys: path, format ("vk", "pcap", "pcapng"), file_bytes, header (a dict of the .vk header's fields,
    None for a capture), header_problem, packets, frames (complete ones), open_frame_packets,
    first_capture_ns, last_capture_ns, first_capture_utc, last_capture_utc (ISO 8601, None without
    packets), duration_s, packets_per_s, frames_per_s, bytes_per_s, link_type, capture_packets,
    udp_ports (datagrams by destination port, keys as strings), damaged and notes (the reader's report).
    A capture's measurement datagrams are those to ``udp_port``; None finds the port they go to (2368
    among several). Only packets are read, so this takes a fraction of a conversion's time. Raises NonexistentFile,
    UnsupportedFile or BadFile as the readers do.
    """
    text = os.fspath(path)
    if os.path.isdir(text):
        return [_summary(p, udp_port) for p in _recordings_below(text)]
    return _summary(text, udp_port)
