"""Long calls that run no Python (tracking a lattice, a volume run with space
charge, the forces of a space-charge engine) give the interpreter lock up
while they run, as NumPy's long operations do: other Python threads go on, the objects the call uses cannot
be changed from them meanwhile (a clear RuntimeError instead of a crash),
elements written in Python still work beside such a call, and Ctrl-C still
stops it.

Each case runs in a child interpreter with a time-out.  The long calls are
sized by a first, short run in the same child, so that they last a few
seconds however loaded the machine is."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BUILD_PYTHON, TIMEOUT_SCALE, run_python

SETUP = textwrap.dedent("""
    import threading, time
    import numpy as np
    import Zelvo
    Zelvo.cvar.number_of_threads = min(2, Zelvo.cvar.max_number_of_threads)

    def bunch(n=2000):
        rng = np.random.default_rng(1)
        M = np.column_stack([rng.normal(0, 1, (n, 4)), np.zeros(n), np.full(n, 1000.0)])
        return Zelvo.Bunch6d(Zelvo.protonmass, 1e-3, 1.0, M)

    def ring():
        # A FODO cell of thick quadrupoles, drifts and a thin sextupole.
        cell = Zelvo.Lattice()
        for k1 in (1.2, -1.2):
            cell.append(Zelvo.Quadrupole(0.3, 1000.0, k1))
            cell.append(Zelvo.Drift(1.0))
            cell.append(Zelvo.Sextupole(0.0, 1.0))
        return cell

    def long_lattice(cell, b, seconds, copies=False):
        # cell repeated (nested by reference, or copies) for about 'seconds'
        # of tracking.
        sample = Zelvo.Lattice()
        for turn in range(20):
            sample.append_ref(cell)
        sample.track(b)  # the first call starts the workers
        t0 = time.perf_counter()
        sample.track(b)
        turns = max(2, int(20 * seconds / max(time.perf_counter() - t0, 1e-6)))
        lattice = Zelvo.Lattice()
        for turn in range(turns):
            if copies:
                lattice.append(cell)
            else:
                lattice.append_ref(cell)
        return lattice

    class Ticker:
        # Another Python thread, waking every 10 ms: the longest wait
        # between its ticks during a call, with the call's start and end.
        def __init__(self):
            self.ticks, self.stop, self.running = [], threading.Event(), threading.Event()
            self.thread = threading.Thread(target=self.run)
            self.thread.start()
            self.running.wait()
            time.sleep(0.05)
        def run(self):
            while not self.stop.is_set():
                self.ticks.append(time.perf_counter())
                self.running.set()
                time.sleep(0.01)
        def longest_gap(self, start, end):
            inside = [start] + [t for t in self.ticks if start < t < end] + [end]
            return max(b - a for a, b in zip(inside, inside[1:]))
        def end(self):
            self.stop.set()
            self.thread.join()
""")


def run(code, timeout=300):
    process = run_python(SETUP + textwrap.dedent(code), timeout=timeout)
    assert process.returncode == 0, process.stderr[-3000:]
    return process.stdout.split("\n")


# The gap allowed between two ticks of 10 ms [s], far below the length of
# the calls (seconds, during which a call that keeps the lock stops the
# ticks).  A loaded machine may hold the ticking thread back once, so the
# best of three calls counts.
LONGEST_GAP = 0.2 * TIMEOUT_SCALE

LONG_CALLS = {
    "Lattice.track": """
        b = bunch()
        lattice = long_lattice(ring(), b, 3.0)
        call = lambda: lattice.track(b)
    """,
    "Lattice_view.track": """
        b = bunch()
        lattice = long_lattice(ring(), b, 3.0, copies=True)
        view = Zelvo.Lattice_view(lattice, lattice[0], lattice[lattice.size() - 1])
        call = lambda: view.track(b)
    """,
    "Volume.track with space charge": """
        rng = np.random.default_rng(2)
        n = 4000
        M = np.column_stack([rng.normal(0, 1, (n, 2)), rng.normal(0, 1, (n, 2)),
                             rng.normal(0, 1, n), np.full(n, 100.0)])
        bt = Zelvo.Bunch6dT(Zelvo.electronmass, 1e-10, -1.0, M)
        Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(16, 16, 16)
        volume = Zelvo.Volume()
        volume.add(Zelvo.Drift(100.0), 0, 0, 0)
        volume.dt_mm, volume.sc_dt_mm = 1.0, 1.0
        volume.t_max_mm = 20.0
        t0 = time.perf_counter()
        volume.track(bt)
        volume.t_max_mm = 20.0 * max(2.0, 3.0 / max(time.perf_counter() - t0, 1e-6))
        call = lambda: volume.track(bt)
    """,
    "SpaceCharge.compute_force": """
        engine = Zelvo.SpaceCharge_P2P()
        def electrons(n):
            rng = np.random.default_rng(3)
            M = np.column_stack([rng.normal(0, 1, (n, 5)), np.full(n, 100.0)])
            return Zelvo.Bunch6d(Zelvo.electronmass, 1e9, -1.0, M)
        engine.compute_force(electrons(2000))
        t0 = time.perf_counter()
        engine.compute_force(electrons(4000))
        many = electrons(int(4000 * max(1.5, (3.0 / max(time.perf_counter() - t0, 1e-6)) ** 0.5)))
        call = lambda: engine.compute_force(many)
    """,
}


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_other_python_threads_run_during_a_long_call(name):
    out = run(LONG_CALLS[name] + """
        for attempt in range(3):
            ticker = Ticker()
            start = time.perf_counter()
            call()
            end = time.perf_counter()
            ticker.end()
            gap = ticker.longest_gap(start, end)
            print(end - start > 1.0, gap, flush=True)
            if gap < %r:
                break
    """ % LONGEST_GAP)
    results = [line.split() for line in out if line]
    assert all(long_enough == "True" for long_enough, gap in results)
    best = min(float(gap) for long_enough, gap in results)
    assert best < LONGEST_GAP, f"another thread waited {best} s during {name}"


def test_what_a_running_call_uses_cannot_change_from_another_thread():
    # A second thread tries, while the main thread tracks, every kind of
    # change of what the call holds: each is refused with its reason, the
    # result is that of a call without the attempts, and once the call has
    # ended the same changes are taken.
    out = run("""
        b = bunch(500)
        cell = ring()
        lattice = long_lattice(cell, b, 2.0)
        quad = cell[0]
        M = b.get_phase_space("%x %xp %y %yp %t %Pc")
        reference = lattice.track(b).get_phase_space("%x %xp %y %yp %t %Pc")
        Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(8, 8, 8)
        few = bunch(20)
        attempts = {
            "entry": lambda: lattice.append(Zelvo.Drift(1.0)),
            "nested entry": lambda: cell.append(Zelvo.Drift(1.0)),
            "element": lambda: quad.set_K1(1000.0, 1.2),
            "bunch": lambda: b.set_phase_space(M),
            "table": lambda: lattice.get_transport_table("%S %mean_x"),
            "threads": lambda: setattr(Zelvo.cvar, "number_of_threads", 1),
            "engine": lambda: setattr(Zelvo.cvar, "SC_engine", Zelvo.SpaceCharge_PIC_FreeSpace(8, 8, 8)),
            "engine forces": lambda: Zelvo.cvar.SC_engine.compute_force(few),
        }
        outcomes, started = {}, threading.Event()
        def attempt():
            started.wait()
            # The element's refusal tells that the call runs (an accepted
            # attempt sets the value it has).
            deadline = time.perf_counter() + 60
            while time.perf_counter() < deadline:
                try:
                    quad.set_K1(1000.0, 1.2)
                except RuntimeError:
                    break
                time.sleep(0.001)
            for what, change in attempts.items():
                try:
                    change()
                    outcomes[what] = "taken"
                except (RuntimeError, ValueError) as error:
                    outcomes[what] = str(error)
        other = threading.Thread(target=attempt)
        other.start()
        started.set()
        result = lattice.track(b).get_phase_space("%x %xp %y %yp %t %Pc")
        other.join()
        for what in attempts:
            print(what, "|", outcomes[what])
        print(np.array_equal(result, reference))
        for what, change in attempts.items():
            change()
        print("taken after the call", lattice.size() > cell.size())
    """)
    outcomes = dict(line.split(" | ") for line in out[:8])
    assert outcomes["entry"] == ("in method 'Lattice_append': the Lattice is in use by a running call and its "
                                 "entries cannot be changed now")
    assert outcomes["nested entry"] == outcomes["entry"]
    assert outcomes["element"] == ("in method 'Quadrupole_set_K1': the Quadrupole is in use by a running call "
                                   "and cannot be changed now")
    assert outcomes["bunch"] == ("in method 'Bunch6d_set_phase_space': the Bunch6d is in use by a running call "
                                 "and cannot be resized or replaced now")
    assert outcomes["table"] == ("in method 'Lattice_get_transport_table': the Lattice is in use by a running "
                                 "call and its results cannot be read now")
    assert outcomes["threads"].startswith("the thread count cannot change while a call"), outcomes["threads"]
    assert outcomes["engine"] == ("in variable 'ZLV::SC_engine': a running call may use the engine; it cannot be "
                                  "replaced now")
    assert outcomes["engine forces"].endswith("is in use by a running call and cannot be used now"), \
        outcomes["engine forces"]
    assert out[8:10] == ["True", "taken after the call True"]


def test_elements_written_in_python_work_beside_a_call_without_the_lock():
    # One thread tracks a lattice with an element and a field written in
    # Python (their calls take the lock, on the workers too) while the main
    # thread tracks a long lattice without any: the tracking calls of other
    # threads wait for the end of a call without the lock (one engine, one
    # message stream), a call that starts beside one of theirs keeps the
    # lock, and every result is that of the call made alone.
    out = run("""
        Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
        class Kick(Zelvo.UserElement):
            def track(self, b):
                M = b.get_phase_space("%x %xp %y %yp %t %Pc")
                M[:, 1] += 0.1
                b.set_phase_space(M)
        class Field(Zelvo.UserField):
            def get_field(self, x, y, z, t):
                return [0.0, 0.0, 0.0], [0.0, 0.001, 0.0]
        python_lattice = Zelvo.Lattice()
        python_lattice.append(Kick(0.0))
        field = Field(0.5)
        field.set_nsteps(20)
        python_lattice.append_ref(field)
        python_lattice.append(Zelvo.Drift(1.0))
        small = bunch(64)
        alone_python = python_lattice.track(small).get_phase_space("%x %xp %y %yp %t %Pc")
        b = bunch(500)
        lattice = long_lattice(ring(), b, 1.0)
        alone = lattice.track(b).get_phase_space("%x %xp %y %yp %t %Pc")
        same = []
        def beside():
            for repeat in range(5):
                r = python_lattice.track(small).get_phase_space("%x %xp %y %yp %t %Pc")
                same.append(np.array_equal(r, alone_python))
        results = []
        for repeat in range(2):
            other = threading.Thread(target=beside)
            other.start()
            results.append(np.array_equal(lattice.track(b).get_phase_space("%x %xp %y %yp %t %Pc"), alone))
            other.join()
        print(results, len(same), all(same))
    """)
    assert out[0] == "[True, True] 10 True"


# Calls far longer than the time-out unless Ctrl-C stops them: 10^8 steps
# through a field element, a volume run with space charge of 10^6 kicks.
INTERRUPTED_CALLS = {
    "Lattice.track": """
        e = Zelvo.Static_Magnetic_FieldMap_1d(np.full(5, 0.1), 0.1)
        e.set_nsteps(10**8)
        lattice = Zelvo.Lattice(); lattice.append(e)
        M = np.zeros((2, 6)); M[:, 5] = 100.0
        electrons = lambda: Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)
        call = lambda: lattice.track(electrons())
        after = lambda: (lattice[0].set_nsteps(10), lattice.track(electrons()).size())[1]
    """,
    "Volume.track with space charge": LONG_CALLS["Volume.track with space charge"] + """
        volume.t_max_mm = 1e6
        after = lambda: (setattr(volume, "t_max_mm", 2.0), volume.track(bt).size())[1]
    """,
}


@pytest.mark.parametrize("name", list(INTERRUPTED_CALLS))
def test_ctrl_c_stops_a_long_call_without_the_lock(name):
    # KeyboardInterrupt while another thread ticks; what the call used works
    # afterwards.
    code = SETUP + textwrap.dedent(INTERRUPTED_CALLS[name]) + textwrap.dedent("""
        ticker = Ticker()
        try:
            print("ready", flush=True)
            call()
            print("completed")
        except KeyboardInterrupt:
            print("interrupted")
        ticker.end()
        print(after() > 0)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD_PYTHON), os.environ.get("PYTHONPATH", "")]))
    process = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        line = process.stdout.readline()
        assert line == "ready\n", line + process.stderr.read()
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60 * TIMEOUT_SCALE)
    except subprocess.TimeoutExpired:
        pytest.fail("the call did not answer Ctrl-C")
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
    assert process.returncode == 0, err[-3000:]
    assert out.split("\n")[:2] == ["interrupted", "True"]
