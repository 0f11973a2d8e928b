"""The suite started in the background (`make test &`, nohup, a job runner
that starts its jobs so) inherits SIGINT as ignored, and so would every
interpreter its tests start: the tests that send Ctrl-C to a child must pass
all the same (conftest.py gives the children the default disposition)."""

import os
import pathlib
import subprocess
import sys

from conftest import TIMEOUT_SCALE

HERE = pathlib.Path(__file__).resolve().parent

# The tests that interrupt a child, by name: "ctrl_c" in the function name or
# "ctrl-c" in a case of its table.
INTERRUPT_TESTS = "ctrl_c or ctrl-c"


def test_the_interrupt_tests_pass_in_a_run_started_with_sigint_ignored():
    # The run is started the way a shell starts a background job: SIGINT set
    # to ignored, then exec (which keeps an ignored signal ignored).
    start = ("import os, signal, sys\n"
             "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
             "os.execv(sys.executable, [sys.executable] + sys.argv[1:])\n")
    env = dict(os.environ)
    env.pop("PYTEST_ADDOPTS", None)
    result = subprocess.run(
        [sys.executable, "-c", start, "-m", "pytest", str(HERE), "-q", "-p", "no:cacheprovider",
         "-k", INTERRUPT_TESTS],
        cwd=HERE.parents[1], env=env, capture_output=True, text=True, timeout=900 * TIMEOUT_SCALE)
    summary = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-3000:]
    assert " passed" in summary and "failed" not in summary and "error" not in summary, summary
    assert int(summary.split()[0]) >= 20, summary  # the interrupt tests were found and ran
