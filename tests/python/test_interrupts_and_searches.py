"""Ctrl-C reaches a script from inside long calls whose work runs in one
parallel loop (the adaptive integration of a field element or of a volume,
the collisions of intra-beam scattering, the transit tables of standing-wave
beam loading, the rebuild of an RF structure's field grid) and through the scans that
skip failed samples (autophase); searches with nothing to search answer at
once; a FIFO given as a twiss table does not block, and a text that is no
table builds no lattice.  Every case that could hang runs in a child
interpreter with a time-out."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import Zelvo
from conftest import BUILD_PYTHON

PRELUDE = """
import numpy as np
import Zelvo
Zelvo.cvar.number_of_threads = 2

def bunch(n=2, P=100.0):
    M = np.zeros((n, 6)); M[:, 5] = P
    return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)

def bunchT(n=2, P=100.0):
    M = np.zeros((n, 6)); M[:, 5] = P
    return Zelvo.Bunch6dT(Zelvo.electronmass, 1.0, -1.0, M)
"""

# Each call takes far longer than the test waits (tens of seconds to hours,
# in one parallel loop or in a scan of many runs) unless Ctrl-C stops it.
LONG_CALLS = {
    # 10^8 steps through a field element in one pass over the particles.
    "lattice field element": """
e = Zelvo.Static_Magnetic_FieldMap_1d(np.full(5, 0.1), 0.1)
e.set_nsteps(10**8)
L = Zelvo.Lattice(); L.append(e)
ready(); L.track(bunch())
""",
    # One adaptive step after another across 10 m of a 30 GHz map, one chunk.
    "volume integration": """
V = Zelvo.Volume()
e = Zelvo.RF_FieldMap_1d(np.ones(1001) * 3e7 + 0j, 0.01, -1, 3e10, 1); e.set_t0(0)
V.add(e, 0, 0, 0)
V.odeint_epsabs = 3e-14
ready(); V.track(bunchT(2, 1.0))
""",
    # 37 + 100 runs of 10^5 chunks each: the scan must not take Ctrl-C for a
    # failed sample.
    "volume autophase scan": """
V = Zelvo.Volume()
V.add(Zelvo.RF_FieldMap_1d(np.ones(101) * 3e7 + 0j, 0.01, -1, 3e9, 1), 0, 0, 0)
V.dt_mm = 2e-5
ready(); V.autophase(bunchT(2, 1.0))
""",
    # 3 x 10^5 protons of a hot bunch, each with some 1000 collisions drawn
    # one by one in one step.
    "intra-beam scattering": """
rng = np.random.default_rng(1)
n = 300000
M = np.column_stack([rng.uniform(-1, 1, n), rng.normal(0, 0.05, n), rng.uniform(-1, 1, n),
                     rng.normal(0, 0.05, n), rng.uniform(-9.4, 9.4, n), np.full(n, 100.0)])
d = Zelvo.Drift(0.1); d.set_cfx_nsteps(1)
d.add_collective_effect(Zelvo.IntraBeamScattering(16, 16, 16, 1000))
L = Zelvo.Lattice(); L.append(d)
b = Zelvo.Bunch6d(Zelvo.protonmass, 1e9, 1.0, M)
ready(); L.track(b)
""",
    # The transit tables of 10 cells of 15 cm for a proton: 2 x 21^3 test
    # particles, the slow ones of 10^5 field evaluations each.
    "standing-wave beam loading": """
e = Zelvo.RF_FieldMap_1d(np.full(151, 2e7) + 0j, 0.01, -1, 1e9, 1); e.set_t0(0)
ready(); Zelvo.BeamLoadingSW(e, 5000, 3000, 10, Zelvo.protonmass, 1, 1.0)
""",
    # 10^5 harmonics at each of 101 x 303 grid nodes.
    "standing-wave coefficients": """
e = Zelvo.SW_Structure(1e6, 3e9, 0.05, 3)
ready(); e.set_coefficients(np.ones(100000))
""",
    # 3000 modes at each of 203 x 203 x 101 grid nodes (the highest
    # evanescent order still finite at the grid's corners: k_r r ~ 340).
    "pillbox coefficients": """
e = Zelvo.Pillbox_Cavity(np.full((1, 1), 1e6), 3e9, 0.05, 1)
ready(); e.set_coefficients(np.ones((30, 100)))
""",
    # 501 x 1001 table nodes, each summing 100 current sheets.
    "solenoid table": """
ready(); Zelvo.Solenoid(0.0, 0.1, 10.0, 1.0, 100)
""",
}


def child(code):
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    return subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def interrupted(script, failure, timeout=8):
    """Runs script in a child, sends SIGINT 0.5 s after it printed "ready"
    and returns (when it was sent, the child's output); fails with failure
    when the child goes on for longer than the time-out [s] (without the
    checks inside the loop a call goes on far longer)."""
    process = child(script)
    try:
        assert process.stdout.readline() == "ready\n", process.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(failure)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, err
    return sent, out


def interrupted_call(body):
    """The script of a child that runs body (which calls ready() once the call
    is about to start) and prints "interrupted" and the time of its
    KeyboardInterrupt, then the size of a new lattice."""
    return PRELUDE + """
import sys, time
def ready():
    print("ready", flush=True)
try:
""" + "".join("    " + line + "\n" for line in body.strip().splitlines()) + """
    print("completed", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
print(Zelvo.Lattice().size(), flush=True)  # the module is usable afterwards
"""


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_ctrl_c_stops_a_long_call_from_inside_its_loop(name):
    script = interrupted_call(LONG_CALLS[name])
    sent, out = interrupted(script, f"{name}: Ctrl-C did not stop the call")
    word, when, size = out.split()
    assert word == "interrupted"
    assert float(when) - sent < 5
    assert size == "0"


# Calls that answered Ctrl-C only after a long stretch of work: a run that a
# field written in Python starts on a worker of another run (it keeps the
# interpreter lock that the other run's thread needs to ask for Ctrl-C, and
# went on to its end: here, never), and the cooling-force tables (each row,
# 5e7 contributions, asked once).  Each answers within a second; a loaded
# machine may hold a child back once, so the best of three tries counts.
QUICK_ANSWERS = {
    "a run started by a field on a worker": """
import threading
inner = Zelvo.Volume()
inner.add(Zelvo.Quadrupole(530.0, 100.0, 0.01), 0, 0, 0)  # defocused electrons never leave it
rng = np.random.default_rng(1)
M = np.column_stack([rng.normal(0, 1, 8), rng.normal(0, 1, 8), rng.normal(0, 1, 8), rng.normal(0, 1, 8),
                     np.zeros(8), np.full(8, 100.0)])
inner_bunch = Zelvo.Bunch6dT(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M))
started = []
class Nesting(Zelvo.UserField):
    def get_field(self, x, y, z, t):
        if not started and threading.current_thread() is not threading.main_thread():
            started.append(1)
            ready()
            inner.track(inner_bunch)
        return [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]
outer = Zelvo.Volume()
outer.add(Nesting(1.0), 0, 0, 0)
outer.track(bunchT(4096, 10.0))
""",
    "cooling-force tables": """
cooler = Zelvo.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.5)
ready()
for i in range(1000):  # new spreads: new tables every time
    cooler.set_temperature(0.04 * (1 + 1e-3 * i), 1.7e-4)
    cooler.compute_cooling_force()
""",
}


@pytest.mark.parametrize("name", sorted(QUICK_ANSWERS))
def test_ctrl_c_is_answered_within_a_second(name):
    answers = []
    for _ in range(3):
        sent, out = interrupted(interrupted_call(QUICK_ANSWERS[name]), f"{name}: Ctrl-C did not stop the call", 60)
        word, when, size = out.split()[-3:]
        assert (word, size) == ("interrupted", "0"), out
        answers.append(float(when) - sent)
        if answers[-1] < 1.0:
            break
    assert min(answers) < 1.0, answers


# The same calls on a second Python thread, while the main thread waits for
# it: the interpreter runs signal handlers on its main thread only, which
# cannot get the interpreter lock while the call holds it.  Ctrl-C stops the
# call in its thread with KeyboardInterrupt, and the main thread then gets
# its own (also after a handler of the script's was set and the default put
# back).
@pytest.mark.parametrize("name", ["lattice field element", "solenoid table", "pillbox coefficients"])
@pytest.mark.parametrize("handler", ["default", "reset"])
def test_ctrl_c_stops_a_long_call_on_another_thread(name, handler):
    script = PRELUDE + """
import signal, sys, threading, time
if %r == "reset":
    signal.signal(signal.SIGINT, lambda *args: None)
    signal.signal(signal.SIGINT, signal.default_int_handler)
def ready():
    print("ready", flush=True)
outcome = []
def run():
    try:
""" % handler + "".join("        " + line + "\n" for line in LONG_CALLS[name].strip().splitlines()) + """
        outcome.append("completed")
    except KeyboardInterrupt:
        outcome.append("interrupted")
thread = threading.Thread(target=run)
try:
    thread.start()  # (the call may start before start() returns)
    thread.join()
    print("joined", flush=True)
except KeyboardInterrupt:
    print("main interrupted", flush=True)
thread.join()
print(outcome, Zelvo.Lattice().size(), flush=True)
"""
    _, out = interrupted(script, f"{name}: Ctrl-C did not reach the call on the other thread")
    assert out.splitlines() == ["main interrupted", "['interrupted'] 0"]


# An empty bunch, or a particle at rest in a volume where nothing moves it:
# no path to measure and nothing to phase, answered at once instead of a run
# that waits for the particle to leave.
def test_searches_with_nothing_to_search_answer_at_once(fresh_python):
    script = PRELUDE + """
import math
empty = Zelvo.Volume()
with_map = Zelvo.Volume()
with_map.add(Zelvo.RF_FieldMap_1d(np.ones(5) * 1e6 + 0j, 0.1, -1, 1e9, 1), 0, 0, 0)
at_rest = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, np.zeros((1, 6)))
print(empty.get_path_length(Zelvo.Bunch6d()), with_map.get_path_length(Zelvo.Bunch6d()),
      empty.get_path_length(at_rest), math.isnan(with_map.autophase(Zelvo.Bunch6dT())),
      math.isnan(empty.autophase(Zelvo.Bunch6dT(at_rest, Zelvo.Frame(), False))), flush=True)
"""
    result = fresh_python(script, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0.0", "0.0", "0.0", "True", "True"]
    assert "the bunch has no alive particle; nothing is phased" in result.stderr


# A FIFO with no writer opens without waiting and reads as an empty file:
# no lattice, no transfer line, an answer at once.
def test_a_fifo_as_twiss_table_does_not_block(tmp_path, fresh_python):
    fifo = tmp_path / "table"
    os.mkfifo(fifo)
    script = PRELUDE + f"""
lattice = Zelvo.Lattice({str(fifo)!r})
print(lattice.size(), flush=True)
try:
    Zelvo.TransferLine({str(fifo)!r})
    print("built", flush=True)
except RuntimeError as e:
    print("refused", flush=True)
"""
    result = fresh_python(script, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] == "0"


# A file that names none of a twiss table's columns is no table: rows of a
# script or a log are no elements.
def test_a_text_that_is_no_table_builds_no_lattice(tmp_path, capfd):
    path = tmp_path / "notes.txt"
    path.write_text("import numpy as np\nx = 1\n# comment\n\n  indented line\n")
    capfd.readouterr()
    with pytest.raises(ValueError, match="^file '%s' is no twiss table" % path):
        Zelvo.Lattice(str(path))
    err = capfd.readouterr().err
    assert f"error: file '{path}' is no twiss table" in err
    # A table with its column-name line still reads rows before it as drifts.
    table = tmp_path / "t.tfs"
    table.write_text('@ PC %le 1.0\n  "D0" DRIFT 0.5\n* NAME KEYWORD L\n$ %s %s %le\n "D1" DRIFT 1.5\n')
    lattice = Zelvo.Lattice(str(table))
    assert lattice.size() == 2
