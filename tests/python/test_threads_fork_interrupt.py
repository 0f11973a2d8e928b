"""Scripts that fork (multiprocessing, os.fork), use Python threads, change the
thread count or press Ctrl-C: no hang, no crash, no threads left behind.
Every case that could hang or crash runs in a child interpreter with a time-out."""

import os
import signal
import subprocess
import sys
import time

import pytest

import Zelvo
from conftest import BUILD_PYTHON, run_python

LIMIT_TEXT = "in variable 'ZLV::number_of_threads': the thread count must be at most 1024"

BUNCH = """
import numpy as np
import Zelvo

def drifted(n=1000):
    b = Zelvo.Bunch6d(Zelvo.electronmass, 0.0, 1.0, np.ones((n, 6)))
    b.drift(1.0)
    return float(b.get_phase_space("%x")[n - 1, 0])

Zelvo.cvar.number_of_threads = 2
assert drifted() == 2.0  # the parent's pool is running now
"""


def check(result):
    assert result.returncode == 0, "exit status %d\n%s" % (result.returncode, result.stderr)
    return result.stdout


# The child inherits the parent's pool without its threads; its loops must run
# normally, through os.fork and through a fork pool of multiprocessing.
@pytest.mark.parametrize(
    "script",
    [
        """
pid = os.fork()
if pid == 0:
    os._exit(0 if drifted() == 2.0 else 3)
_, status = os.waitpid(pid, 0)
print("ok" if os.waitstatus_to_exitcode(status) == 0 else status)
""",
        """
with multiprocessing.get_context("fork").Pool(2) as pool:
    print("ok" if pool.map(drifted, [1000, 5000]) == [2.0, 2.0] else "wrong")
""",
    ],
    ids=["os.fork", "fork pool"],
)
def test_forked_children_run_their_parallel_loops(script):
    out = check(run_python("import os, multiprocessing\n" + BUNCH + script, timeout=30))
    assert out.split() == ["ok"]


# A second Python thread replaces the bunch of a beam while the main thread
# drifts it: the interpreter lock is held for the whole drift, so the
# replacement waits for its end instead of freeing the particles under it.
def test_a_second_thread_waits_for_the_core_call():
    script = """
import threading, time
import numpy as np
import Zelvo
Zelvo.cvar.number_of_threads = 8
big = Zelvo.Bunch6d(Zelvo.electronmass, 0.0, 1.0, np.ones((2000000, 6)))
beam = Zelvo.Beam(big)
def replace():
    time.sleep(0.0005)
    beam.__assign__(Zelvo.Bunch6d(1))
for repeat in range(3):
    other = threading.Thread(target=replace)
    other.start()
    beam[0].drift(0.001)
    other.join()
    assert len(beam[0]) == 1
    beam.__assign__(big)
print("ok")
"""
    assert check(run_python(script, timeout=120)).split() == ["ok"]


# Workers beyond the count in use exit when the count is lowered; counts far
# beyond any machine are refused with the bound in the message.
def test_thread_count_bounds_and_idle_workers():
    script = """
import os, time
import numpy as np
import Zelvo
def threads(settled_at=None):
    # A joined thread may stay listed for a moment after its join returns.
    for wait in range(200):
        n = len(os.listdir("/proc/self/task"))
        if settled_at is None or n <= settled_at:
            break
        time.sleep(0.01)
    return n
Zelvo.cvar.number_of_threads = 1  # before any loop: no worker yet
b = Zelvo.Bunch6d(Zelvo.electronmass, 0.0, 1.0, np.ones((5000, 6)))
b.drift(1.0)
own = threads()
Zelvo.cvar.number_of_threads = 300
b.drift(1.0)
high = threads()
Zelvo.cvar.number_of_threads = 8
low = threads(own + 7)
b.drift(1.0)
print(high - own, low - own, threads(own + 7) - own)
"""
    out = check(run_python(script, timeout=60)).split()
    assert [int(v) for v in out] == [299, 7, 7]


@pytest.mark.parametrize("value", [1025, 2000, 2**63 - 1])
def test_thread_counts_beyond_the_bound_are_refused(value):
    saved = Zelvo.cvar.number_of_threads
    with pytest.raises(ValueError) as caught:
        Zelvo.cvar.number_of_threads = value
    assert str(caught.value) == LIMIT_TEXT
    assert Zelvo.cvar.number_of_threads == saved


def test_the_thread_count_cannot_change_during_a_call_that_lets_threads_run():
    # The per-part resources of such a call are sized by the count it read;
    # the refusal names its reason, also when every part is refused at once.
    # (In a child: the test harness module brings a filter of its own onto
    # the error stream.)
    script = """
import numpy as np
import Zelvo
Zelvo.cvar.number_of_threads = 4
refusals = []
class Changing(Zelvo.UserField):
    def get_field(self, x, y, z, t):
        try:
            Zelvo.cvar.number_of_threads = 5
        except RuntimeError as error:
            refusals.append(str(error))
        return [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]
lattice = Zelvo.Lattice()
lattice.append_ref(Changing(1.0))
M = np.zeros((8, 6))
M[:, 5] = 100.0
lattice.track(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M))
print(len(refusals) > 0, sorted(set(refusals)), Zelvo.cvar.number_of_threads)
"""
    out = check(run_python(script, timeout=60))
    assert out.splitlines() == [
        "True ['the thread count cannot change while a call that lets other threads run is in progress'] 4"]


def test_the_bound_itself_is_accepted():
    saved = Zelvo.cvar.number_of_threads
    try:
        Zelvo.cvar.number_of_threads = 1024
        assert Zelvo.cvar.number_of_threads == 1024
    finally:
        Zelvo.cvar.number_of_threads = saved


# Ctrl-C during a long core call (an SDDS file of 10^6 rows, written block by
# block, takes seconds) stops it at its next loop with KeyboardInterrupt,
# instead of once the call is over.
def test_ctrl_c_stops_a_long_call():
    script = """
import sys, time
import numpy as np
import Zelvo
Zelvo.cvar.number_of_threads = 1
b = Zelvo.Bunch6d(Zelvo.electronmass, 0.0, 1.0, np.ones((1000000, 6)))
print("ready", flush=True)
start = time.monotonic()
try:
    b.save_as_sdds_file("/dev/null")
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, time.monotonic() - start, flush=True)
b.drift(1.0)  # the module is usable afterwards
print(len(b))
"""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD_PYTHON), env.get("PYTHONPATH", "")])
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    outcome, elapsed, size = out.split()
    assert outcome == "interrupted"
    # Without the check the call runs to its end (seconds), then raises.
    assert float(elapsed) < 1.0, elapsed
    assert size == "1000000"
