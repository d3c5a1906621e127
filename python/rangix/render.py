"""Renders one frame of a recording to a picture.

    python3 -m rangix.render RECORDING --config DIR --frame N -o frame.png [--color-by intensity]
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import errors, load_parameters, read_recording

# What a user without the plotting library is told; python3-rangix only recommends it.
MISSING_MATPLOTLIB = ("python3 -m rangix.render needs matplotlib, which is not installed: "
                      "apt-get install python3-matplotlib")


def main(argv: Optional[List[str]] = None) -> int:
    try:
        from .plot import COLOR_BY, render
    except ModuleNotFoundError as error:
        if error.name is None or error.name.split(".")[0] != "matplotlib":
            raise
        print(MISSING_MATPLOTLIB, file=sys.stderr)
        return 1
    parser = argparse.ArgumentParser(prog="python3 -m rangix.render", description=__doc__.splitlines()[0])
    parser.add_argument("recording", help="the recording (.vk)")
    parser.add_argument("--config", default="config",
                        help="directory of the scanner's parameter files (default: config)")
    parser.add_argument("--frame", type=int, default=0, help="index of the frame, from 0 (default: 0)")
    parser.add_argument("-o", "--output", default="frame.png", help="picture to write (default: frame.png)")
    parser.add_argument("--color-by", choices=COLOR_BY, default="height", help="colouring (default: height)")
    parser.add_argument("--dpi", type=int, default=120, help="resolution (default: 120)")
    args = parser.parse_args(argv)
    if args.frame < 0:
        parser.error("--frame must be 0 or more")

    try:
        params = load_parameters(args.config)
        with read_recording(args.recording, params) as frames:
            for index, frame in enumerate(frames):
                if index == args.frame:
                    break
            else:
                print(f"{args.recording} has {frames.frames_read} frames; there is no frame {args.frame}",
                      file=sys.stderr)
                return 1
        render(frame, args.output, color_by=args.color_by, dpi=args.dpi,
               title=f"{args.recording}, frame {args.frame}")
    except (errors.RangixError, OSError) as error:
        print(f"cannot render {args.recording}: {error}", file=sys.stderr)
        return 1
    print(f"{args.output}: frame {args.frame} of {args.recording}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
