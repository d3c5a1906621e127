#!/usr/bin/python3
"""Runs the shell and Python blocks of one document against the built programs, as a reader would.

Every fenced block whose language is `sh` or `python` runs, in document order, unless a marker line
directly above it says why it cannot:

    <!-- not-run: needs a scanner -->

Other marker lines, also directly above the block (several may be stacked):

    <!-- status: 3 -->                    the status the block ends with (0 when not given)
    <!-- in: demo -->                     the folder the block runs in, below the document's folder
    <!-- then: test -f out/a.mcap -->     a shell check run after the block where it ended; must succeed

A block's output, when the document shows it, is the next fenced block after it with a line
`<!-- output -->` directly above that block. The text must match what the block printed (standard output
and standard error together, trailing blanks ignored): a line `...` stands for any number of lines, and
`...` inside a line for any text.

All blocks of a document share one folder, made fresh before the first block: the simulator's recording
with its parameter files (`velkasim record --out . --frames 3`), the same recording as Source000001.vk,
in raw_data/ and in raw_data/2026-12-13/ (as a live scanner's default rule files them), and its packets
as a capture, day.pcap. Each block starts in that folder (or
the one its `in` marker names), a shell block in a `bash -e -o pipefail` of its own; Python blocks share
one namespace for the document, as a reader's interpreter session would. The programs are found through
PATH: the build folders given with --path come first.

A build without the Python package (a sanitized one) passes --skip-python with the reason.

usage: run_doc_blocks.py [--path DIR]... [--timeout SECONDS] [--skip-python REASON] DOCUMENT
"""

import argparse
import contextlib
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback
from dataclasses import dataclass, field
from pathlib import Path

RUNNABLE = {"sh", "python"}
FENCE = re.compile(r"^(\s*)```\s*([\w+-]*)\s*$")
MARKER = re.compile(r"^<!--\s*([a-z-]+):?\s*(.*?)\s*-->\s*$")
KNOWN_MARKERS = {"not-run", "status", "then", "in", "output", "snippet"}


class DocumentError(Exception):
    pass


@dataclass
class Block:
    language: str
    line: int  # line number of the opening fence
    code: str
    markers: dict = field(default_factory=dict)
    checks: list = field(default_factory=list)
    output: str = None


def markers_above(lines, index):
    """The marker lines stacked directly above line `index`, nearest last."""
    found = []
    i = index - 1
    while i >= 0 and MARKER.match(lines[i]):
        found.append(MARKER.match(lines[i]).groups())
        i -= 1
    return list(reversed(found))


def parse(document: Path):
    lines = document.read_text(encoding="utf-8").splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        end = i + 1
        while end < len(lines) and not re.match(r"^\s*```\s*$", lines[end]):
            end += 1
        if end == len(lines):
            raise DocumentError(f"{document}:{i + 1}: block never closed")
        indent = len(fence.group(1))
        code = "\n".join(line[indent:] for line in lines[i + 1:end]) + "\n"
        block = Block(fence.group(2), i + 1, code)
        for name, value in markers_above(lines, i):
            if name not in KNOWN_MARKERS:
                raise DocumentError(f"{document}:{i + 1}: unknown marker '{name}'")
            if name == "then":
                block.checks.append(value)
            else:
                block.markers[name] = value
        if "output" in block.markers:
            runnable = [b for b in blocks if b.language in RUNNABLE]
            if not runnable or runnable[-1].output is not None:
                raise DocumentError(f"{document}:{i + 1}: output block without a block to show it for")
            runnable[-1].output = code
        else:
            if block.language in RUNNABLE and "not-run" in block.markers and not block.markers["not-run"]:
                raise DocumentError(f"{document}:{i + 1}: 'not-run' needs a reason")
            blocks.append(block)
        i = end + 1
    return blocks


def matches(expected: str, actual: str) -> bool:
    """Whether `actual` is the text `expected` shows, `...` standing for lines or parts of a line."""
    pattern = []
    for line in expected.rstrip("\n").splitlines():
        if line.strip() == "...":
            pattern.append(r"(?:[^\n]*\n)*?")
        else:
            parts = [re.escape(part) for part in line.rstrip().split("...")]
            pattern.append("[^\n]*".join(parts) + r"[ \t]*\n")
    text = "\n".join(line.rstrip() for line in actual.rstrip("\n").splitlines()) + "\n"
    return re.fullmatch("".join(pattern), text) is not None


def make_folder(folder: Path, env: dict):
    """The simulator's recording and what the documents name beside it."""
    def run(*args):
        subprocess.run(args, cwd=folder, env=env, check=True, capture_output=True, timeout=120)

    run("velkasim", "record", "--out", ".", "--frames", "3")
    shutil.copy(folder / "Source000000.vk", folder / "Source000001.vk")
    (folder / "raw_data" / "2026-12-13").mkdir(parents=True)
    shutil.copy(folder / "Source000000.vk", folder / "raw_data" / "Source000000.vk")
    shutil.copy(folder / "Source000000.vk", folder / "raw_data" / "2026-12-13" / "Source000000.vk")
    with tempfile.TemporaryDirectory(dir=folder) as captures:
        run("cloudconv", "-s", "Source000000.vk", "-f", "pcap", "-o", captures)
        shutil.move(str(Path(captures) / "Source000000.pcap"), folder / "day.pcap")


class Session:
    def __init__(self, folder: Path, env: dict, timeout: float):
        self.folder = folder
        self.env = env
        self.timeout = timeout
        self.namespace = {"__name__": "__main__"}

    def shell(self, code: str, cwd: Path):
        """(status, output) of a shell block, status None when it overran. Whatever the block left running
        in the background is ended with it."""
        block = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", code], cwd=cwd, env=self.env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            output, _ = block.communicate(timeout=self.timeout)
            status = block.returncode
        except subprocess.TimeoutExpired:
            status = None
        with contextlib.suppress(ProcessLookupError):
            os.killpg(block.pid, signal.SIGKILL)
        if status is None:
            output, _ = block.communicate()
        return status, output

    def python(self, code: str, cwd: Path, name: str):
        """(status, output) of a Python block, run in the document's namespace."""
        output = io.StringIO()
        status = 0
        previous = Path.cwd()
        os.chdir(cwd)
        try:
            with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
                exec(compile(code, name, "exec"), self.namespace)
        except SystemExit as stop:
            status = stop.code if isinstance(stop.code, int) else 1
        except BaseException:  # the reader sees the traceback and a failed status
            output.write(traceback.format_exc())
            status = 1
        finally:
            os.chdir(previous)
        return status, output.getvalue()


def run_document(document: Path, env: dict, timeout: float, skip_python: str = None) -> int:
    blocks = parse(document)
    failures = 0
    ran = skipped = 0
    with tempfile.TemporaryDirectory(prefix="docs-") as tmp:
        folder = Path(tmp) / "work"
        folder.mkdir()
        make_folder(folder, env)
        session = Session(folder, env, timeout)
        for block in blocks:
            if block.language not in RUNNABLE:
                continue
            where = f"{document.name}:{block.line}"
            reason = block.markers.get("not-run") or (skip_python if block.language == "python" else None)
            if reason:
                print(f"skip {where}: {reason}")
                skipped += 1
                continue
            ran += 1
            cwd = folder / block.markers.get("in", ".")
            if block.language == "sh":
                status, output = session.shell(block.code, cwd)
            else:
                status, output = session.python(block.code, cwd, where)
            expected = int(block.markers.get("status", "0"))
            problems = []
            if status is None:
                problems.append(f"did not end within {timeout:.0f} s")
            elif status != expected:
                problems.append(f"ended with status {status}, the document says {expected}")
            if block.output is not None and not matches(block.output, output):
                problems.append("printed other text than the document shows:\n" + block.output.rstrip()
                                + "\n--- printed:")
            for check in block.checks:
                done = subprocess.run(["bash", "-c", check], cwd=cwd, env=env, text=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
                if done.returncode != 0:
                    problems.append(f"check '{check}' failed: {done.stdout.strip()}")
            if problems:
                failures += 1
                print(f"FAIL {where}:\n{block.code.rstrip()}\n--- " + "\n--- ".join(problems))
                print(output.rstrip())
            else:
                print(f"ok   {where}")
    print(f"{document.name}: {ran} blocks run, {failures} failed, {skipped} not run")
    return 1 if failures else 0


def main(argv):
    parser = argparse.ArgumentParser(description="Runs the shell and Python blocks of a document.")
    parser.add_argument("--path", action="append", default=[], help="folder of programs, before PATH")
    parser.add_argument("--timeout", type=float, default=120, help="seconds a block may take")
    parser.add_argument("--skip-python", metavar="REASON", help="leave the Python blocks out")
    parser.add_argument("document", type=Path)
    args = parser.parse_args(argv[1:])
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(Path(p).resolve()) for p in args.path] + [env.get("PATH", "")])
    os.environ["PATH"] = env["PATH"]  # Python blocks that start programs find the same ones
    try:
        return run_document(args.document.resolve(), env, args.timeout, args.skip_python)
    except DocumentError as error:
        print(f"run_doc_blocks.py: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
