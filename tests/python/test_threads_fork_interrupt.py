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

LIMIT_TEXT = ("in variable 'ZLV::number_of_threads': the thread count must be at most max_number_of_threads (%d)" %
              Zelvo.cvar.max_number_of_threads)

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
Zelvo.cvar.number_of_threads = min(8, Zelvo.cvar.max_number_of_threads)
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


# Workers beyond the count in use exit when the count is lowered; counts
# beyond the machine's are refused with the bound in the message.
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
top = Zelvo.cvar.max_number_of_threads
lower = max(1, top // 2)
Zelvo.cvar.number_of_threads = top
b.drift(1.0)
high = threads()
Zelvo.cvar.number_of_threads = lower
low = threads(own + lower - 1)
b.drift(1.0)
print(high - own, low - own, threads(own + lower - 1) - own)
"""
    out = check(run_python(script, timeout=60)).split()
    top = Zelvo.cvar.max_number_of_threads
    lower = max(1, top // 2)
    assert [int(v) for v in out] == [top - 1, lower - 1, lower - 1]


@pytest.mark.parametrize("value", [Zelvo.cvar.max_number_of_threads + 1, 2000, 2**63 - 1])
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
Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
refusals = []
class Changing(Zelvo.UserField):
    def get_field(self, x, y, z, t):
        try:
            Zelvo.cvar.number_of_threads = 1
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
        "True ['the thread count cannot change while a call that lets other threads run is in progress'] %d" %
        min(4, Zelvo.cvar.max_number_of_threads)]


def test_the_bound_itself_is_accepted():
    saved = Zelvo.cvar.number_of_threads
    try:
        Zelvo.cvar.number_of_threads = Zelvo.cvar.max_number_of_threads
        assert Zelvo.cvar.number_of_threads == Zelvo.cvar.max_number_of_threads
    finally:
        Zelvo.cvar.number_of_threads = saved


# Under an address-space limit a thread may fail to start.  The core's own
# loops raise then (and run again once memory is back); FFTW, which starts
# threads of its own at its first threaded transform and would wait for
# ever for one that failed to start, runs its loops on the core's threads,
# so the space-charge transform ends with its forces.  The child's malloc
# keeps one arena: each thread's own arena reserves 64 MB of address space
# at the thread's first allocation, whichever loop that falls in, so the
# room left by the limit depended on how the loops before it had been
# scheduled (on a loaded machine it went, and a thread that could not get
# its thread-local data ended the process).
LIMITED = """
import os, resource
import numpy as np
import Zelvo
Zelvo.cvar.number_of_threads = Zelvo.cvar.max_number_of_threads
def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024
M = np.ones((5000, 6)); M[:, 5] = 100.0; M[:, 0] = np.linspace(-1.0, 1.0, 5000)
if WORK == "transform":
    Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M).drift(1.0)  # the core's workers exist now, FFTW's do not
# Room for the data, not for a stack of 8 MB per thread.
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (40 << 20), resource.RLIM_INFINITY))
try:
    if WORK == "transform":
        F = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32).compute_force(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M))
        print("forces", F.shape, bool(np.isfinite(F).all()))
    else:
        Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, np.ones((100000, 6))).drift(1.0)
        print("drifted")
except RuntimeError as error:
    print("refused", error)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
small = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M[:10])
small.drift(1.0)
print("after", small.size())
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer maps terabytes")
@pytest.mark.parametrize("work, outcome", [("loop", "refused cannot start a thread for a parallel loop"),
                                           ("transform", "forces (5000, 3) True")])
def test_threads_that_cannot_start_end_the_call(work, outcome):
    out = check(run_python("WORK = %r\n" % work + LIMITED, {"MALLOC_ARENA_MAX": "1"}, timeout=60)).splitlines()
    if Zelvo.cvar.max_number_of_threads > 2:  # fewer threads fit in the room left
        assert out[0].startswith(outcome), out
    assert out[-1] == "after 10"


# Ctrl-C during a long core call (an SDDS file of 10^6 rows, written block by
# block, takes seconds) stops it at its next loop with KeyboardInterrupt,
# instead of once the call is over.  The child first writes the file once
# uninterrupted: on a machine loaded by other work both calls slow down, so
# the interrupted one is held to a fraction of the whole call's time (and to
# 1 s on a quiet machine).
def test_ctrl_c_stops_a_long_call():
    script = """
import sys, time
import numpy as np
import Zelvo
Zelvo.cvar.number_of_threads = 1
b = Zelvo.Bunch6d(Zelvo.electronmass, 0.0, 1.0, np.ones((1000000, 6)))
start = time.monotonic()
b.save_as_sdds_file("/dev/null")
print("ready", time.monotonic() - start, flush=True)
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
        ready, whole = child.stdout.readline().split()
        assert ready == "ready"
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
    assert float(elapsed) < max(1.0, float(whole) / 2), (elapsed, whole)
    assert size == "1000000"
