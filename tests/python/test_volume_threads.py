"""A Volume holding fields written in Python on worker threads, and other
Python threads calling into a volume while it tracks.  Each case runs in a
child interpreter with a time-out, so a deadlock or a crash fails the test
instead of stopping the suite."""

import textwrap

SETUP = """
import math, threading, time
import numpy as np
import Zelvo

MP = 938.272088
B = (0.0, 0.3, 1.2)

class Uniform(Zelvo.UserField):
    def get_field(self, x, y, z, t):
        return (np.zeros(3), np.array(B))

def volume(field):
    v = Zelvo.Volume()
    v.add_ref(field, 0, 0, 0)
    v.odeint_algorithm, v.dt_mm, v.t_max_mm = "rk4", 10.0, 1500.0
    return v

def beam(n=64):
    rng = np.random.default_rng(3)
    rows = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 5, n), rng.normal(0, 1, n),
                            rng.normal(0, 5, n), 10 + rng.normal(0, 1, n), 150 + rng.normal(0, 1, n)])
    return Zelvo.Bunch6dT(MP, 1.0, 1.0, rows)
"""


def run(fresh_python, body, timeout=120):
    done = fresh_python(textwrap.dedent(SETUP) + textwrap.dedent(body), timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def test_a_python_field_on_four_threads_tracks_like_a_constant_field(fresh_python):
    out = run(fresh_python, """
        Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
        constant = Zelvo.ConstantField(2.0)
        constant.set_static_Bfield(*B)
        a = volume(Uniform(2.0)).track(beam())
        b = volume(constant).track(beam())
        A, C = a.get_phase_space("%X %Px %Y %Py %Z %Pz"), b.get_phase_space("%X %Px %Y %Py %Z %Pz")
        assert a.size() == 64 and a.t == 1500.0
        assert np.array_equal(A, C), np.abs(A - C).max()
        # the volume in a lattice reaches the Python field too
        line = Zelvo.Lattice()
        inner = volume(Uniform(2.0))
        inner.t_max_mm = math.inf  # to s1
        line.append_ref(inner)
        s = Zelvo.Bunch6d(MP, 1.0, 1.0, np.array([[1.0, 2.0, 0, 0, 0, 150.0]] * 16))
        assert line.track(s).size() == 16
        print("same")
    """)
    assert out.strip() == "same"


def test_other_threads_wait_or_are_refused_while_a_volume_tracks(fresh_python):
    out = run(fresh_python, """
        Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)

        started, tried = threading.Event(), threading.Event()

        class Slow(Uniform):
            def get_field(self, x, y, z, t):
                if not started.is_set():
                    started.set()
                    tried.wait(10)  # the other thread calls at least once during the run
                time.sleep(1e-5)  # gives the interpreter lock away often
                return (np.zeros(3), np.array(B))

        v = volume(Slow(2.0))
        v.t_max_mm = 100.0
        tried.set()
        expected = v.track(beam()).get_phase_space("%X %Px %Y %Py %Z %Pz")
        started.clear()
        tried.clear()
        results, refused, done = {}, [], threading.Event()

        def track():
            results["run"] = v.track(beam()).get_phase_space("%X %Px %Y %Py %Z %Pz")
            done.set()

        calls = [lambda: v.add(Zelvo.Drift(1.0), 0, 0, 5), lambda: v.clear(), lambda: v.get_lost_particles(),
                 lambda: v.get_bunch_at_s1(), lambda: v.set_s1(3.0), lambda: v.set_length(1.0),
                 lambda: setattr(v, "dt_mm", 1.0), lambda: v.track(beam(4)), lambda: Zelvo.Volume(v),
                 lambda: Zelvo.Volume().__assign__(v), lambda: v.set_static_Bfield(0, 0, 9.0)]
        runner = threading.Thread(target=track)
        runner.start()
        started.wait()
        while not done.is_set():
            for call in calls:
                try:
                    call()
                except RuntimeError as error:
                    refused.append(str(error))
                tried.set()
                time.sleep(1e-4)  # leaves the lock to the run's workers
        runner.join()
        assert np.array_equal(results["run"], expected)
        assert refused and all("the Volume is tracking in a running call" in text for text in refused), refused[:3]
        print(len(refused) > 0)
    """)
    assert out.strip() == "True"


def test_a_worker_gone_on_without_the_python_field_lets_other_threads_and_ctrl_c_in(fresh_python):
    # The worker's particle leaves the field written in Python after a few
    # steps and would drift on for hours; the caller's particle, at rest in
    # that field, calls it at every step.  Soon after its last call the
    # worker gives the interpreter lock back: the main thread runs (collects
    # garbage) and its Ctrl-C stops the run, where before every other thread
    # waited for the lock until the worker's part ended.
    out = run(fresh_python, """
        import gc, os, signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        Zelvo.cvar.number_of_threads = 2
        tracking, worker_called = [], threading.Event()

        class Entrance(Uniform):
            def get_field(self, x, y, z, t):
                if threading.get_ident() not in tracking:
                    worker_called.set()
                return (np.zeros(3), np.zeros(3))

        v = Zelvo.Volume()
        v.add_ref(Entrance(0.5), 0, 0, 0)
        v.add_ref(Zelvo.Drift(1000.0), 0, 0, 0.5)
        v.odeint_algorithm, v.dt_mm, v.t_max_mm = "leapfrog", 0.05, 1e9
        # part 0, the caller's: at rest in the field; part 1, a worker's:
        # 0.1 mm before the field's end at 100 MeV/c
        rows = np.array([[0, 0, 0, 0, 250.0, 0], [0, 0, 0, 0, 499.9, 100.0]])
        b = Zelvo.Bunch6dT(Zelvo.electronmass, 1.0, -1.0, rows)
        outcome = []

        def track():
            tracking.append(threading.get_ident())
            try:
                v.track(b)
                outcome.append("ended")
            except KeyboardInterrupt:
                outcome.append("interrupted")

        runner = threading.Thread(target=track)
        runner.start()
        assert worker_called.wait(60)
        gc.collect()
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(60)
        except KeyboardInterrupt:
            pass
        runner.join(60)
        print(outcome)
    """)
    assert out.strip() == "['interrupted']"
