"""Devices used as Python users use them: every scenario runs in an interpreter of its own, under
faulthandler and a time limit, so that an abort or a hang fails its own row and shows where it stuck."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import build_program

LIMIT = 60.0  # seconds for one child: generous, the machine may be loaded

# Every child starts with this: tracebacks of all threads on a fatal signal and, shortly before the time
# limit, on a hang (the child then exits, and the row fails with the tracebacks in its output).
PROLOGUE = f"""\
import faulthandler, gc, sys, threading, time, weakref
faulthandler.enable()
faulthandler.dump_traceback_later({LIMIT - 10}, exit=True)
import rangix
RECORDING, CONFIG, PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
WAIT = 30.0
def collected():

    # A frame callback running at that moment holds the cycle for the length of its call.
    for attempt in range(50):
        gc.collect()
        if gone() is None:
            return
        time.sleep(0.1)
def playback(**options):
    return rangix.PlaybackDevice([RECORDING], params=rangix.load_parameters(CONFIG), **options)
"""


@dataclass
class Child:
    returncode: int
    stdout: str
    stderr: str


def start_child(body: str, sim, port: int = 0) -> subprocess.Popen:
    script = PROLOGUE + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", script, str(sim.recording), str(sim.config), str(port)],
                            cwd=sim.directory, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process: subprocess.Popen) -> Child:
    try:
        out, err = process.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"the child hung\n--- stdout\n{out}\n--- stderr\n{err}")
    return Child(process.returncode, out, err)


def run_child(body: str, sim, port: int = 0) -> Child:
    return finish(start_child(body, sim, port))


@pytest.fixture
def simulator(sim):
    """A simulated scanner streaming to 127.0.0.1:2368; yields the port it listens on for commands."""
    process = subprocess.Popen(
        [str(build_program("velkasim")), "serve", "--bind", "127.0.0.1:0", "--host", "127.0.0.1:2368",
         "--config", str(sim.config), "--pps", "8000"],
        stderr=subprocess.PIPE, text=True)
    try:
        for line in process.stderr:
            found = re.search(r"serving on [\d.]+:(\d+)", line)
            if found:
                yield int(found.group(1))
                break
        else:
            raise RuntimeError("velkasim did not start")
    finally:
        process.terminate()
        process.wait(timeout=10)


# Each scenario prints "ok" when it got to its end; the child must then exit with 0.
SCENARIOS = {
    # The device is kept alive by its callback only; the callback drops it on the device's own thread.
    # (The collector is off: this is about the thread, not about collecting the cycle.)
    "one-shot signal clearing itself drops the last reference to the playback": """
        gc.disable()
        done = threading.Event()
        def make():
            player = playback(fps=100)
            def once():
                player.on_complete(None)
                done.set()
            player.on_complete(once)
            player.init()
            player.start()
            return weakref.ref(player)
        gone = make()
        assert done.wait(WAIT)
        print("ok")
    """,
    "one-shot frame callback clearing itself drops the last reference to the live scanner": """
        gc.disable()
        done = threading.Event()
        def make():
            scanner = rangix.LiveScanner("127.0.0.1", PORT)
            def once(frame_id, frame):
                scanner.on_frame(None)
                done.set()
            scanner.on_frame(once)
            scanner.init()
            scanner.start()
        make()
        assert done.wait(WAIT)
        print("ok")
    """,
    "stop() in the completion signal while the main thread stops the playback": """
        player = playback(fps=100)
        entered, refused = threading.Event(), []
        def completed():
            entered.set()
            time.sleep(0.2)  # lets the main thread get into its stop(); the row holds either way
            try:
                player.stop()
            except RuntimeError as e:
                refused.append(e)
        player.on_complete(completed)
        player.init()
        player.start()
        assert entered.wait(WAIT)
        player.stop()
        print(refused)
        print("ok")
    """,
    "leaving the with block while the completion signal stops the playback": """
        entered = threading.Event()
        with playback(fps=100) as player:
            def completed():
                entered.set()
                time.sleep(0.2)
                player.stop()
            player.on_complete(completed)
            player.init()
            player.start()
            assert entered.wait(WAIT)
        print("ok")
    """,
    "start_saving() in a frame callback while the main thread stops the scanner": """
        import tempfile
        folder = tempfile.mkdtemp()
        entered = threading.Event()
        def frame(frame_id, points):
            entered.set()
            time.sleep(0.2)
            scanner.start_saving()
        with rangix.LiveScanner("127.0.0.1", PORT) as scanner:
            scanner.saving_config = rangix.SavingConfig(False, rangix.FolderRule.SPECIFIED, folder)
            scanner.on_frame(frame)
            scanner.init()
            scanner.start()
            assert entered.wait(WAIT)
            scanner.stop()
        print("ok")
    """,
    "a live scanner in a cycle through a bound method is collected and frees its port": """
        class App:
            def __init__(self):
                self.scanner = rangix.LiveScanner("127.0.0.1", PORT)
                self.scanner.on_frame(self.handle)
                self.seen = threading.Event()
            def handle(self, frame_id, frame):
                self.seen.set()
        app = App()
        app.scanner.init()
        app.scanner.start()
        assert app.seen.wait(WAIT)
        gone = weakref.ref(app.scanner)
        del app
        collected()
        assert gone() is None
        rangix.LiveScanner("127.0.0.1", PORT)  # binds the data port again
        print("ok")
    """,
    "a playback in a cycle through its signals is collected": """
        class App:
            def __init__(self):
                self.player = playback()
                self.player.on_frame_complete(self.frame_done)
                self.player.on_complete(self.done)
                self.player.on_frame(self.frame)
            def frame(self, frame_id, frame): pass
            def frame_done(self, frame_id, file): pass
            def done(self): pass
        app = App()
        app.player.init()
        gone = weakref.ref(app.player)
        del app
        collected()
        assert gone() is None
        print("ok")
    """,
    "start() again while a thread iterates: the iterator gets every frame": """
        expected = len(list(rangix.read_recording(RECORDING, rangix.load_parameters(CONFIG), partial=False)))
        player = playback(fps=20)
        first, ids = threading.Event(), []
        def consume():
            for frame_id, frame in player.frames(timeout=WAIT, with_ids=True):
                ids.append(frame_id)
                first.set()
        player.init()
        player.start()
        consumer = threading.Thread(target=consume)
        consumer.start()
        assert first.wait(WAIT)
        try:
            player.start()
        except rangix.DeviceIssue:
            pass  # refused while playing: the run must go on untouched
        consumer.join(WAIT)
        assert ids[:expected] == list(range(expected)), ids
        print("ok")
    """,
}

LIVE = {name for name, body in SCENARIOS.items() if "PORT" in body}


@pytest.mark.parametrize("name", SCENARIOS)
def test_scenario(name, sim, request):
    port = request.getfixturevalue("simulator") if name in LIVE else 0
    child = run_child(SCENARIOS[name], sim, port)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1:] == ["ok"], child.stdout + child.stderr


FUTEX = 202  # the system call number of futex on x86-64: how a thread waits on a condition variable


def wait_until_blocked(pid: int):
    """Waits until the main thread of `pid` sleeps in futex: past the Python code, inside the wait."""
    syscall = Path(f"/proc/{pid}/task/{pid}/syscall")
    if os.uname().machine != "x86_64" or not syscall.exists():
        pytest.skip("needs /proc/<pid>/syscall on x86-64")
    deadline = time.monotonic() + LIMIT / 2
    while time.monotonic() < deadline:
        if syscall.read_text().split()[0] == str(FUTEX):
            return
        time.sleep(0.01)
    pytest.fail("the child never blocked")


def test_ctrl_c_ends_frames_on_a_paused_player(sim):
    process = start_child("""
        player = playback(fps=20)
        player.init()
        player.start()
        next(player.frames(timeout=WAIT))
        player.pause(True)
        try:  # a frame already on its way may still come; then nothing until the pause ends
            for frame in player.frames(timeout=1.0):
                pass
        except TimeoutError:
            pass
        print("waiting", flush=True)
        try:
            for frame in player.frames():
                pass
        except KeyboardInterrupt:
            print("interrupted")
    """, sim)
    assert process.stdout.readline() == "waiting\n"
    wait_until_blocked(process.pid)
    process.send_signal(signal.SIGINT)
    child = finish(process)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "interrupted\n"


RUNS = 20
BATCH = 5  # children at a time


@pytest.mark.parametrize("daemon", [True, False], ids=["daemon", "non-daemon"])
def test_exit_with_a_consumer_blocked_in_frames(sim, daemon):
    # A device never started: its iterator waits for ever.
    body = f"""
        player = rangix.PlaybackDevice([RECORDING])
        blocked = threading.Event()
        def consume():
            blocked.set()
            for frame in player.frames():
                pass
        threading.Thread(target=consume, daemon={daemon}).start()
        assert blocked.wait(WAIT)
        print("ok")
    """
    failures = []
    for first in range(0, RUNS, BATCH):
        children = [start_child(body, sim) for _ in range(first, min(first + BATCH, RUNS))]
        for child in map(finish, children):
            if child.returncode != 0 or child.stdout != "ok\n":
                failures.append(f"exit {child.returncode}: {child.stdout}{child.stderr}")
    assert not failures, f"{len(failures)} of {RUNS} runs failed; the first:\n{failures[0]}"
