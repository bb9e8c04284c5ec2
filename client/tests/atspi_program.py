"""The program under test on the accessibility bus, for the AT-SPI readers.

Shared by atspi_walk.py and atspi_flow.py, which tests/atspi_screens_test.sh
runs from this folder (so Python finds this module beside them).
"""

import contextlib
import subprocess
import time

import pyatspi


@contextlib.contextmanager
def running(path):
    """The program at `path`, started with its commands on stdin and its
    answers on stdout, and told to quit (killed when it does not) on leaving.
    """
    # Reaching the registry starts the accessibility bus before the program
    # looks for it.
    pyatspi.Registry.getDesktop(0)
    program = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield program
    finally:
        try:
            program.stdin.write("quit\n")
            program.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
        try:
            program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.kill()


def application_of(pid, seconds=20, wait=time.sleep):
    """The application of process `pid` on the bus; `wait(0.2)` between looks
    (a reader that listens to events passes what keeps them flowing).
    """
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:  # an application that went away meanwhile
                continue
        wait(0.2)
    raise SystemExit("the program never appeared on the accessibility bus")
