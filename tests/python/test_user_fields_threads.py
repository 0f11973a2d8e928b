"""A field written in Python (UserField) tracked by the core on several
threads: the same integration as a core field of the same value, the exact
helix with the "analytic" algorithm, calls from more than one thread, and
exceptions raised on any thread reaching the script.  Runs that could hang
run in child processes with a time-out."""

import math
import textwrap
import threading
import time

import numpy as np
import pytest

import Zelvo

from conftest import run_python

P_MeV, By_T, L_m = 100.0, 0.1, 1.0


def bunch(n=400, charge=1.0):
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-2.0, 2.0, n)  # x (mm)
    M[:, 1] = np.linspace(-1.0, 1.0, n)  # x' (mrad)
    M[:, 2] = np.linspace(1.0, -1.0, n)  # y (mm)
    M[:, 5] = P_MeV
    return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, charge, M)


class UniformB(Zelvo.UserField):
    def __init__(self, length_m, B, wait_for_a_worker=False):
        super().__init__(length_m)
        self.B = B
        self.threads = set()
        self.caller = threading.get_ident() if wait_for_a_worker else None

    def get_field(self, x, y, z, t):
        thread = threading.get_ident()
        self.threads.add(thread)
        if thread == self.caller:
            # The calling thread's part holds on, giving the interpreter lock
            # away, until a worker has called too: on a loaded machine the
            # caller could otherwise run every part before a worker wakes.
            give_up = time.monotonic() + 30
            while len(self.threads) < 2 and time.monotonic() < give_up:
                time.sleep(0.001)
        return [0.0, 0.0, 0.0], list(self.B)


@pytest.fixture
def four_threads():
    saved = Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
    yield
    Zelvo.cvar.number_of_threads = saved


def through(element, b):
    lattice = Zelvo.Lattice()
    lattice.append_ref(element)
    return lattice.track(b).get_phase_space("%x %xp %y %yp %t %Pc")


@pytest.mark.parametrize("algorithm", ["rk2", "rk4", "leapfrog", "analytic"])
def test_a_python_field_is_integrated_like_a_core_field(four_threads, algorithm):
    field = UniformB(L_m, (0.0, By_T, 0.0), wait_for_a_worker=True)
    core = Zelvo.ConstantField(L_m)
    core.set_static_Bfield(0.0, By_T, 0.0)
    for e in (field, core):
        e.set_nsteps(20)
        assert e.set_odeint_algorithm(algorithm)
    b = bunch()
    np.testing.assert_array_equal(through(field, b), through(core, b))
    assert len(field.threads) > 1


@pytest.mark.parametrize("charge", [1.0, -1.0])
def test_the_analytic_algorithm_gives_the_helix(four_threads, charge):
    # A particle entering along the axis of a uniform By bends on a circle of
    # radius R = P/(c B |Q|); after the length L its angle is asin(L/R), its
    # offset R(1 - cos theta) towards -Q By x, and it flew the arc R theta.
    field = UniformB(L_m, (0.0, By_T, 0.0))
    field.set_odeint_algorithm("analytic")
    field.set_nsteps(7)
    M = np.zeros((1, 6))
    M[0, 5] = P_MeV
    b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, charge, M)
    x, xp, y, yp, t, Pc = through(field, b)[0]
    R = P_MeV / (Zelvo.clight * 1e-6 * By_T)  # m
    theta = math.asin(L_m / R)
    beta = P_MeV / math.hypot(P_MeV, Zelvo.electronmass)
    side = -charge
    # Each exact step ends once z is within 2^-20 of the step length.
    rel = 7 * 2.0**-20
    assert x == pytest.approx(side * 1e3 * R * (1 - math.cos(theta)), rel=rel)
    assert xp == pytest.approx(side * 1e3 * math.tan(theta), rel=rel)
    assert t == pytest.approx(1e3 * R * theta / beta, rel=rel)
    assert (y, yp, Pc) == (0.0, 0.0, pytest.approx(P_MeV, rel=1e-14))


def test_without_an_override_a_user_field_is_a_drift():
    b = bunch(50)
    plain = Zelvo.UserField(1.5)
    plain.set_length(3.0)
    assert plain.get_length() == 1.5
    out = through(plain, b)
    M = b.get_phase_space("%x %xp %y %yp %t %Pc")
    np.testing.assert_allclose(out[:, 0], M[:, 0] + 1.5 * M[:, 1], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out[:, 1:4], M[:, 1:4], rtol=1e-14, atol=1e-14)


# The child's override raises ValueError for the particles of some parts
# only: y (constant along a field-free line) tells which part a particle is
# in (4 parts of 400 particles; part 0 runs on the calling thread).
RAISING = textwrap.dedent("""
    import sys, threading, traceback
    import numpy as np
    import Zelvo
    Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
    class Picky(Zelvo.UserField):
        def __init__(self, parts):
            super().__init__(1.0)
            self.parts = parts
        def get_field(self, x, y, z, t):
            if int(y) // 100 in self.parts:
                raise ValueError("no field for part %d" % (int(y) // 100))
            return [0, 0, 0], [0, 0, 0]
    M = np.zeros((400, 6)); M[:, 2] = np.arange(400) + 0.5; M[:, 5] = 100.0
    b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M)
    for parts in ({1, 2, 3}, {3}, {0}, {0, 2}):
        field = Picky(parts)
        lattice = Zelvo.Lattice()
        lattice.append_ref(field)
        try:
            lattice.track(b)
            print("no error")
        except ValueError as e:
            frames = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print(type(e).__name__, e, "get_field" in frames)
        field.parts = set()
        print(lattice.track(b).size())
""")


def test_an_error_raised_on_any_thread_reaches_the_script():
    done = run_python(RAISING, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines == ["ValueError no field for part 1 True", "400",
                     "ValueError no field for part 3 True", "400",
                     "ValueError no field for part 0 True", "400",
                     "ValueError no field for part 0 True", "400"]


NESTED = textwrap.dedent("""
    import numpy as np
    import Zelvo
    Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
    class Inner(Zelvo.UserField):
        def get_field(self, x, y, z, t):
            return [0, 0, 0], [0, 0.1, 0]
    inner = Inner(1.0)
    class Outer(Zelvo.UserField):
        # Each call asks the core for a field at several points, which runs a
        # parallel loop of its own over another Python field.
        def get_field(self, x, y, z, t):
            E, B = Zelvo.UserField.get_field(inner, np.array([x, x]), np.array([y, y]), np.array([z, z]),
                                             np.array([t, t]))
            return E[0], B[0]
    outer = Outer(1.0)
    outer.set_nsteps(3)
    lattice = Zelvo.Lattice()
    lattice.append_ref(outer)
    M = np.zeros((64, 6)); M[:, 5] = 100.0
    print(lattice.track(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M)).size())
""")


def test_an_override_that_runs_a_parallel_loop_of_its_own_does_not_deadlock():
    done = run_python(NESTED, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["64"]


SHARED_CORE = textwrap.dedent("""
    import os, subprocess, sys, time
    import numpy as np
    import Zelvo
    # One core for the tracking and for a process that keeps it busy: the
    # system takes it from a worker between its calls of the field, for
    # longer than the interpreter's switch interval.
    cpu = sorted(os.sched_getaffinity(0))[-1]
    os.sched_setaffinity(0, {cpu})
    busy = subprocess.Popen([sys.executable, "-c", "import os, time\\n"
                             "os.sched_setaffinity(0, {%d})\\n"
                             "end, parent = time.monotonic() + 100, os.getppid()\\n"
                             "while time.monotonic() < end and os.getppid() == parent: pass" % cpu])
    class Uniform(Zelvo.UserField):
        def get_field(self, x, y, z, t):
            return [0.0, 0.0, 0.0], [0.0, 0.01, 0.0]
    field = Uniform(1.0)
    field.set_nsteps(10)
    lattice = Zelvo.Lattice()
    lattice.append_ref(field)
    M = np.zeros((1000, 6)); M[:, 0] = np.linspace(-1, 1, 1000); M[:, 5] = 100.0
    b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)
    try:
        Zelvo.cvar.number_of_threads = 1
        alone = lattice.track(b).get_phase_space("%x %xp %y %yp %t %Pc")
        Zelvo.cvar.number_of_threads = 2
        same = [np.array_equal(lattice.track(b).get_phase_space("%x %xp %y %yp %t %Pc"), alone) for _ in range(10)]
    finally:
        busy.kill()
        busy.wait()
    print(all(same))
""")


def test_a_python_field_on_a_core_shared_with_a_busy_process_tracks_as_on_one_thread():
    # A worker whose kept interpreter lock grew older than the switch
    # interval while the system ran the other process takes it over at its
    # next call, instead of giving it back under that call.
    done = run_python(SHARED_CORE, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["True"]


def test_the_field_at_many_points_calls_the_override_on_the_workers():
    field = UniformB(1.0, (0.0, 0.2, 0.0))
    saved = Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
    try:
        n = 1000
        E, B = Zelvo.UserField.get_field(field, np.zeros(n), np.zeros(n), np.linspace(0, 1000, n), np.zeros(n))
    finally:
        Zelvo.cvar.number_of_threads = saved
    assert E.shape == (n, 3) and np.all(B == [0.0, 0.2, 0.0]) and np.all(E == 0)
