"""The suite started in the background (`make test &`, nohup, a job runner
that starts its jobs so) inherits SIGINT as ignored, and so would every
interpreter its tests start: the tests that send Ctrl-C to a child must pass
all the same (conftest.py gives the children the default disposition)."""

import os
import pathlib
import re
import subprocess
import sys

from conftest import TIMEOUT_SCALE

HERE = pathlib.Path(__file__).resolve().parent

# The tests that interrupt a child, by name: "ctrl_c" in the function name or
# "ctrl-c" in a case of its table, in the files that send SIGINT.
INTERRUPT_TESTS = "ctrl_c or ctrl-c"


def test_the_interrupt_tests_pass_in_a_run_started_with_sigint_ignored():
    files = sorted(path for path in HERE.glob("test_*.py")
                   if path.name != pathlib.Path(__file__).name and "SIGINT" in path.read_text())
    # Each file's run is started the way a shell starts a background job:
    # SIGINT set to ignored, then exec (which keeps an ignored signal
    # ignored).  The files run side by side.
    start = ("import os, signal, sys\n"
             "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
             "os.execv(sys.executable, [sys.executable] + sys.argv[1:])\n")
    env = dict(os.environ)
    env.pop("PYTEST_ADDOPTS", None)
    runs = [(path.name, subprocess.Popen(
        [sys.executable, "-c", start, "-m", "pytest", str(path), "-q", "-p", "no:cacheprovider", "-k", INTERRUPT_TESTS],
        cwd=HERE.parents[1], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)) for path in files]
    passed, problems, outputs = 0, [], []
    try:
        for name, run in runs:
            outputs.append((name, run, run.communicate(timeout=600 * TIMEOUT_SCALE)[0]))
    finally:  # a run that times out takes the others with it
        for _, run in runs:
            run.kill()
            run.wait()
    for name, run, out in outputs:
        summary = out.strip().splitlines()[-1] if out.strip() else ""
        if run.returncode == 5:  # no interrupt test in this file
            continue
        found = re.match(r"(\d+) passed", summary)
        if run.returncode != 0 or not found or "failed" in summary or "error" in summary:
            problems.append("%s: %s" % (name, out[-6000:]))
        else:
            passed += int(found.group(1))
    assert not problems, "\n".join(problems)
    assert passed >= 20, passed  # the interrupt tests were found and ran
