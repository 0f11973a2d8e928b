"""What other Python threads, and the methods written in Python that a call
runs, may do while a call tracks, walks or evaluates elements that hold
Python methods (the calls that give the interpreter lock up while their
workers run): edits of the containers and of the elements in use are
refused, a second tracking of what is being tracked is refused, Ctrl-C and
the interpreter's exit end such calls promptly, and a released proxy of an
element a container still holds keeps answering its base calls.

Every case that crashed or hung without these rules runs in a child
interpreter with a time-out."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import Zelvo
from conftest import BUILD_PYTHON, run_python

SETUP = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import Zelvo
    Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
    MP = 938.272088

    class Field(Zelvo.UserField):
        # A uniform By (T), with a hook run at every evaluation.
        def __init__(self, length_m, By=0.01, hook=None):
            super().__init__(length_m)
            self.By, self.hook = By, hook
        def get_field(self, x, y, z, t):
            if self.hook is not None:
                self.hook()
            return [0.0, 0.0, 0.0], [0.0, self.By, 0.0]

    def bunch(n=64):
        M = np.zeros((n, 6)); M[:, 0] = np.linspace(-1, 1, n); M[:, 5] = 100.0
        return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M)

    def bunch_t(n=16):
        rows = np.zeros((n, 6)); rows[:, 0] = np.linspace(-1, 1, n); rows[:, 4] = 10.0; rows[:, 5] = 150.0
        return Zelvo.Bunch6dT(MP, 1.0, 1.0, rows)

    def phase_space(b):
        return b.get_phase_space("%x %xp %y %yp %t %Pc")

    def refused(action, texts):
        # Runs action; a RuntimeError is recorded, anything else goes through.
        try:
            action()
            return False
        except RuntimeError as error:
            texts.append(str(error))
            return True
""")


def run(body, timeout=120, **kwargs):
    done = run_python(SETUP + textwrap.dedent(body), timeout=timeout, **kwargs)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    return done.stdout.split("\n")


VOLUME_IN_USE = "the Volume is in use by a running call and its placements cannot be changed now"
VOLUME_TRACKING = "the Volume is tracking in a running call and cannot be used now"
LATTICE_IN_USE = "Lattice::track(): the lattice is in use by another running call; an element is tracked by one call"


# ---------------------------------------------------------------- container edits

def test_the_placements_of_a_walked_or_tracked_volume_cannot_change():
    out = run("""
        texts = []
        v = Zelvo.Volume()
        for i in range(4):
            v.add(Zelvo.Quadrupole(0.1, 1.0), 0, 0, 1.0 + 0.1 * i)

        # A visitor of the walk removing or replacing what it visits.
        class Editor(Zelvo.UserVisitor):
            def visit(self, e):
                if type(e) is Zelvo.Quadrupole:
                    refused(lambda: e.remove(), texts)
                    refused(lambda: e.replace_with(Zelvo.Drift(0.1)), texts)
        v.accept(Editor())
        print(v.size(), len(texts), sorted(set(texts)))

        # A field of the run, and a second thread, removing placements.
        texts.clear()
        field = Field(0.5)
        v.add_ref(field, 0, 0, 0)
        v.dt_mm, v.t_max_mm = 5.0, 300.0
        reference = v.track(bunch_t()).get_phase_space("%X %Px %Y %Py %Z %Pz")
        running, tried, other = threading.Event(), threading.Event(), []
        def remover():
            running.wait()
            refused(lambda: v.get_quadrupoles()[1].remove(), other)
            tried.set()
        def hook():
            if not running.is_set():  # the first evaluation waits for the other thread's attempt
                running.set()
                tried.wait(30)
            refused(lambda: v.get_quadrupoles()[0].remove(), texts)
        thread = threading.Thread(target=remover)
        thread.start()
        field.hook = hook
        result = v.track(bunch_t()).get_phase_space("%X %Px %Y %Py %Z %Pz")
        thread.join()
        print(v.size(), np.array_equal(result, reference), len(texts) > 0 and len(other) == 1)
        for text in set(texts + other):
            print(text)
    """)
    assert out[0] == "4 8 " + str(["in method 'Element_remove': " + VOLUME_IN_USE,
                                   "in method 'Element_replace_with': " + VOLUME_IN_USE])
    assert out[1] == "5 True True"
    # The volume refuses the edit, or the element itself while the run's workers may read it.
    assert set(out[2:-1]) <= {"in method 'Element_remove': " + VOLUME_TRACKING,
                              "in method 'Element_remove': the Quadrupole is in use by a running call and cannot be "
                              "changed now"}


# ---------------------------------------------------------------- tracking what is tracked

def test_a_lattice_in_use_is_not_tracked_again():
    out = run("""
        # A field, and an element, tracking the lattice that holds them: the
        # same refusal for both, and the lattice tracks normally afterwards.
        reenter = []
        def again():
            if reenter:
                lattice.track(bunch(4))
        class Tracker(Zelvo.UserElement):
            def track(self, b):
                again()
        for element in (Field(1.0, hook=again), Tracker(1.0)):
            lattice = Zelvo.Lattice()
            lattice.append_ref(element)
            reenter.append(True)
            try:
                lattice.track(bunch())
                print("tracked")
            except Exception as error:
                print(type(error).__name__, error)
            reenter.clear()
            print(lattice.track(bunch()).size())

        # Three threads tracking one lattice, and two lattices sharing their
        # field: each call tracks as the lone call does, or is refused.
        field = Field(1.0)
        field.set_nsteps(100)
        first, second = Zelvo.Lattice(), Zelvo.Lattice()
        for l in (first, second):
            l.append_ref(field)
            l.append(Zelvo.Drift(0.5))
        reference = phase_space(first.track(bunch()))
        outcomes = []
        def track(l):
            for repeat in range(4):
                try:
                    outcomes.append(np.array_equal(phase_space(l.track(bunch())), reference))
                except RuntimeError as error:
                    outcomes.append(str(error))
        threads = [threading.Thread(target=track, args=(l,)) for l in (first, first, second)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(outcomes), all(o is True or o.startswith("Lattice::track(): the ") for o in outcomes))
    """)
    assert out[:4] == ["RuntimeError " + LATTICE_IN_USE + " at a time", "64"] * 2
    assert out[4] == "12 True"


def test_a_call_that_runs_python_on_its_workers_runs_beside_another():
    # autophase tracks like track; a call beside a running one once waited
    # for ever for its workers, which waited for the interpreter lock.
    out = run("""
        long = Zelvo.Lattice()
        slow = Field(1.0)
        slow.set_nsteps(20000)
        long.append_ref(slow)
        thread = threading.Thread(target=lambda: long.track(bunch()), daemon=True)
        short = Zelvo.Lattice()
        short.append_ref(Field(1.0))
        alone = short.autophase(bunch())
        thread.start()
        time.sleep(0.2)
        print(short.autophase(bunch()) == alone, Zelvo.Lattice_view(short, short[0], short[0]).autophase(bunch()) == alone)
    """, timeout=60)
    assert out[0] == "True True"


# ---------------------------------------------------------------- settings and storage in use

def test_elements_in_use_by_a_running_loop_cannot_change():
    out = run("""
        texts = []
        fieldmap = Zelvo.Static_Magnetic_FieldMap_1d_CINT(np.linspace(0.1, 0.2, 2001), 0.0005)
        fieldmap.set_nsteps(200)
        field = Field(0.1)
        lattice = Zelvo.Lattice()
        for e in (field, fieldmap, field):
            lattice.append_ref(e)
        reference = phase_space(lattice.track(bunch(256)))

        # Another thread replacing the map's samples by the same ones
        # (set_smooth(0)) while the lattice tracks: refused while the call's
        # workers run, taken between its elements; the result is unchanged.
        stop = threading.Event()
        def smoother():
            while not stop.is_set():
                refused(lambda: fieldmap.set_smooth(0), texts)
                time.sleep(2e-4)
        thread = threading.Thread(target=smoother)
        thread.start()
        results = [phase_space(lattice.track(bunch(256))) for repeat in range(3)]
        stop.set()
        thread.join()
        print(all(np.array_equal(r, reference) for r in results), len(texts) > 0,
              set(texts) == {"in method 'Static_Magnetic_FieldMap_1d_CINT_set_smooth': the "
                             "Static_Magnetic_FieldMap_1d_CINT is in use by a running call and cannot be changed now"})

        # A field of a running volume changing the volume's options or
        # another placement: refused, the run as without the attempts.
        texts.clear()
        v = Zelvo.Volume()
        quad = Zelvo.Quadrupole(0.2, 100.0, 1.0)
        v.add_ref(quad, 0, 0, 0.5)
        attempts = [lambda: setattr(v, "dt_mm", 1e-3), lambda: setattr(v, "t_max_mm", 1e9),
                    lambda: setattr(v, "odeint_algorithm", "rk4"), lambda: quad.set_K1(100.0, 5.0)]
        inner = Field(0.5, By=0.0)
        v.add_ref(inner, 0, 0, 0)
        v.dt_mm, v.t_max_mm = 5.0, 300.0
        reference = v.track(bunch_t()).get_phase_space("%X %Px %Y %Py %Z %Pz")
        inner.hook = lambda: [refused(a, texts) for a in attempts]
        result = v.track(bunch_t()).get_phase_space("%X %Px %Y %Py %Z %Pz")
        print(np.array_equal(result, reference), (v.dt_mm, v.t_max_mm, v.odeint_algorithm, quad.get_K1(100.0)))
        print(sorted(set(t.split("': ")[0] for t in texts)))
    """)
    assert out[0] == "True True True"
    assert out[1] == "True (5.0, 300.0, 'rk2', 1.0)"
    assert out[2] == str(["in method 'Quadrupole_set_K1", "in method 'TrackingOptions_dt_mm_set",
                          "in method 'TrackingOptions_odeint_algorithm_set", "in method 'TrackingOptions_t_max_mm_set"])


# Maps whose storage (or a spacing the interpolation divides by) a setter
# replaces, each setter given the map's own values again so that an accepted
# change leaves the tracking as it was.
STORAGE_SETTERS = {
    "Static_Magnetic_FieldMap.set_Bx_By_Bz": """
        B = 0.01 * np.ones((5, 5, 9))
        fieldmap = Zelvo.Static_Magnetic_FieldMap(B, B, B, -0.002, -0.002, 0.001, 0.001, 0.001)
        change = lambda: fieldmap.set_Bx_By_Bz(B, B, B)
    """,
    "Static_Electric_FieldMap.set_Ex_Ey_Ez": """
        E = 1e5 * np.ones((5, 5, 9))
        fieldmap = Zelvo.Static_Electric_FieldMap(E, E, E, -0.002, -0.002, 0.001, 0.001, 0.001)
        change = lambda: fieldmap.set_Ex_Ey_Ez(E, E, E)
    """,
    "Static_Magnetic_FieldMap_2d.set_hz": """
        B = 0.01 * np.ones((5, 9))
        fieldmap = Zelvo.Static_Magnetic_FieldMap_2d(B, B, 0.001, 0.001)
        change = lambda: fieldmap.set_hz(0.001)
    """,
}


@pytest.mark.parametrize("setter", sorted(STORAGE_SETTERS))
def test_the_storage_of_a_map_in_use_is_not_replaced(setter):
    # Another thread replacing the storage the workers interpolate in once
    # freed it under them; now refused while the call's loops run.
    out = run(STORAGE_SETTERS[setter] + """
        fieldmap.set_nsteps(200)
        lattice = Zelvo.Lattice()
        for e in (Field(0.1), fieldmap, Field(0.1)):
            lattice.append_ref(e)
        reference = phase_space(lattice.track(bunch(256)))
        texts, stop = [], threading.Event()
        def changer():
            while not stop.is_set():
                refused(change, texts)
                time.sleep(2e-4)
        thread = threading.Thread(target=changer)
        thread.start()
        results = [phase_space(lattice.track(bunch(256))) for repeat in range(3)]
        stop.set()
        thread.join()
        print(all(np.array_equal(r, reference) for r in results), len(texts) > 0)
        for text in sorted(set(texts)):
            print(text)
    """)
    cls, method = setter.split(".")
    assert out[:-1] == ["True True", "in method '%s_%s': the %s is in use by a running call and cannot be changed now"
                        % (cls, method, cls)]


def test_an_element_written_in_python_sets_the_elements_after_it():
    # Between two elements no worker reads an element: a feedback element
    # setting the next quadrupole tracks as the lattice built with that
    # strength does.
    def line(K1, feedback=None):
        quad = Zelvo.Quadrupole(0.3, 100.0, K1)
        lattice = Zelvo.Lattice()
        if feedback is not None:
            lattice.append_ref(feedback(quad))
        lattice.append_ref(Zelvo.UserField(0.2))  # the call gives the lock up while its workers run
        lattice.append_ref(quad)
        return lattice

    class Setter(Zelvo.UserElement):
        def __init__(self, quad):
            super().__init__(0.0)
            self.quad = quad

        def track(self, b):
            self.quad.set_K1(100.0, 2.5)

    M = np.zeros((50, 6))
    M[:, 0] = np.linspace(-2.0, 2.0, 50)
    M[:, 5] = 100.0
    b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M)
    fed = line(0.5, Setter).track(b).get_phase_space("%x %xp %y %yp %t %Pc")
    built = line(2.5).track(b).get_phase_space("%x %xp %y %yp %t %Pc")
    np.testing.assert_array_equal(fed, built)


# ---------------------------------------------------------------- Ctrl-C and the interpreter's exit

LONG_RUNS = {
    # Each takes minutes without an interrupt.
    "effect": """
        class Kick(Zelvo.UserEffect):  # (runs on the calling thread)
            def compute_force(self, b, S_mm, dS_mm):
                return np.zeros((b.size(), 3))
        d = Zelvo.Drift(1.0)
        d.add_collective_effect(Kick())
        d.set_cfx_nsteps(2 * 10**4)
        line = Zelvo.Lattice()
        for repeat in range(1000):
            line.append_ref(d)
        call = lambda: line.track(bunch())
    """,
    "lattice": """
        f = Field(1.0)
        f.set_nsteps(10**6)
        line = Zelvo.Lattice()
        line.append_ref(f)
        call = lambda: line.track(bunch())
    """,
    "volume": """
        v = Zelvo.Volume()
        v.add_ref(Field(1e4), 0, 0, 0)
        v.odeint_algorithm, v.dt_mm, v.t_max_mm = "leapfrog", 1e-2, 1e8  # a field call per particle and step
        call = lambda: v.track(bunch_t(64))
    """,
}


def child(body, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD_PYTHON), env.get("PYTHONPATH", "")])
    return subprocess.Popen([sys.executable, "-c", SETUP + textwrap.dedent(body), *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def interrupt_when_ready(process, delay=0.5):
    try:
        assert process.stdout.readline() == "ready\n", process.stderr.read()[-3000:]
        time.sleep(delay)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    return out, err


@pytest.mark.parametrize("kind", sorted(LONG_RUNS))
def test_ctrl_c_reaches_the_script_within_a_second_with_python_fields(kind):
    process = child(LONG_RUNS[kind] + """
        print("ready", flush=True)
        start = time.monotonic()
        try:
            call()
            print("completed")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start)
        f2 = Field(0.1)
        short = Zelvo.Lattice()
        short.append_ref(f2)
        print(short.track(bunch(8)).size())  # the module works on
    """)
    out, err = interrupt_when_ready(process)
    assert process.returncode == 0, err[-3000:]
    outcome, elapsed, size = out.split()
    assert (outcome, size) == ("interrupted", "8")
    assert float(elapsed) < 0.5 + 1.0, elapsed


@pytest.mark.parametrize("kind", sorted(LONG_RUNS))
@pytest.mark.parametrize("ending", ["exit", "ctrl-c while joining"])
def test_the_interpreter_ends_cleanly_while_a_thread_runs_python_fields(kind, ending):
    process = child(LONG_RUNS[kind] + """
        thread = threading.Thread(target=call, daemon=True)
        thread.start()
        time.sleep(0.3)  # inside the call
        print("ready", flush=True)
        if sys.argv[-1] == "join":
            thread.join()
    """, "join" if ending != "exit" else "exit")
    if ending == "exit":
        try:
            out, err = process.communicate(timeout=60)
        finally:
            process.kill()
            process.wait()
    else:
        out, err = interrupt_when_ready(process)
    assert "terminate called" not in err and process.returncode in (0, -signal.SIGINT), (process.returncode, err[-3000:])


# ---------------------------------------------------------------- released proxies

def test_a_released_proxy_of_a_held_element_answers_its_base_calls():
    # The container still holds the element (by reference, or a clone
    # forwarding to the same object); the base calls of the methods the
    # class does not define (get_length) reach it during its forwarded calls.
    M = Zelvo._Zelvo
    b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, np.array([[1.0, 2.0, 0.0, 0.0, 0.0, 100.0]]))

    class Kick(Zelvo.UserElement):
        def track(self, bunch):
            bunch[0].xp += 1.0

    class Bend(Zelvo.UserField):
        def get_field(self, x, y, z, t):
            return [0.0, 0.0, 0.0], [0.0, 0.01, 0.0]

    for make, delete in ((Kick, M.delete_UserElement), (Bend, M.delete_UserField)):
        for place in ("append_ref", "append"):
            element = make(1.5)
            lattice = Zelvo.Lattice()
            getattr(lattice, place)(element)
            before = lattice.track(b).get_phase_space("%x %xp")
            delete(element)
            np.testing.assert_array_equal(lattice.track(b).get_phase_space("%x %xp"), before)
            assert lattice.get_length() == 1.5
            with pytest.raises(TypeError):
                element.get_length()  # outside the container's calls the proxy is released
