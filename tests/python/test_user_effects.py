"""UserEffect: a collective effect written in Python, driven by tracking like
a built-in effect.  Its rows reach the selected particles only, the bunch it
returns joins after the kick, results are bit-identical on any thread count,
every kind of result is converted or refused with its text, errors of the
override reach the script, base calls do not recurse, and the Python object
lives exactly as long as someone (the script or a container) holds it."""

import gc
import itertools
import sys
import textwrap
import traceback

import numpy as np
import pytest

import Zelvo
from binding_texts import overload_text
from conftest import run_python, thread_counts

_Z = Zelvo._Zelvo
ADD = "\nAdditional information:\n"
UE = ["UserEffect::compute_force(Bunch6d const &,double,double)", "UserEffect::compute_force(Bunch6d const &,double)",
      "UserEffect::compute_force(Bunch6d const &)", "UserEffect::compute_force(Bunch6dT const &,double)",
      "UserEffect::compute_force(Bunch6dT const &)"]
P_MeV = 100.0
SHAPE_LINE = "in UserEffect() the returned force must be a 3-column matrix with as many rows as particles in the bunch"
OVERRIDE_LINE = "compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass"


_marks = itertools.count()


def mark_error_stream():
    """Writes a line of its own on the error stream, so that the next line is
    shown even when it repeats the one before: the stream drops a repeated
    line, and the reset at the start of tracking does not reach a filter that
    another module of the binding runtime (the array harness) may have put
    in front of it."""
    with pytest.raises(ValueError):
        Zelvo.Drift(1.0).set_aperture_shape("mark %d" % next(_marks))


def bunch(n=6, lost=()):
    M = np.zeros((n, 6))
    M[:, 0] = np.arange(n) + 1.0  # x = 1, 2, ... mm
    M[:, 2] = np.linspace(-1.0, 1.0, n)
    M[:, 5] = P_MeV
    b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M)
    for i in lost:
        b[i].S_lost = 0.0
    return b


def tracked(effect, b, cfx_nsteps=1, length_m=1.0):
    drift = Zelvo.Drift(length_m)
    drift.set_nsteps(1)
    drift.set_cfx_nsteps(cfx_nsteps)
    drift.add_collective_effect(effect)
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    return lattice.track(b)


class Constant(Zelvo.UserEffect):
    """Fx = 1 MeV/m on every particle it receives; records the calls."""

    def __init__(self, created=None):
        super().__init__()
        self.calls = []
        self.created = created

    def compute_force(self, b, *steps):
        x = b.get_phase_space("%X" if isinstance(b, Zelvo.Bunch6dT) else "%x")
        self.calls.append((b.size(), steps, x[:, 0].tolist() if b.size() else []))
        F = np.zeros((b.size(), 3))
        F[:, 0] = 1.0
        return F if self.created is None else (F, self.created())


class Result(Zelvo.UserEffect):
    """Returns what `make(bunch)` gives."""

    def __init__(self, make):
        super().__init__()
        self.make = make

    def compute_force(self, b, *steps):
        return self.make(b)


# ---------------------------------------------------------------- tracking

def test_constant_rows_land_on_the_selected_particles_only():
    e = Constant()
    out = tracked(e, bunch(lost=(1, 4)))
    # Two kicks (entrance and exit) each of half the length, the length each
    # effect is told (S_mm, dS_mm): dx' = 1000 F L / P.
    assert [c[0] for c in e.calls] == [4, 4]
    assert e.calls[0][2] == [1.0, 3.0, 4.0, 6.0]
    assert e.calls[0][1] == (0.0, 500.0) and e.calls[1][1] == (1000.0, 500.0)
    # dx' = 1000 F L / (beta P) mrad over the whole length (second-order
    # terms of 1e-5 from the first kick's change of beta_z).
    beta = P_MeV / np.hypot(P_MeV, Zelvo.electronmass)
    assert out.size() == 4  # the lattice keeps the lost ones in its lost list
    np.testing.assert_allclose(out.get_phase_space("%xp")[:, 0], 1000 * 1.0 / (beta * P_MeV), rtol=1e-4)


def test_a_returned_bunch_is_appended_after_the_kick():
    def one_new():
        M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P_MeV]])
        return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M)
    e = Constant(created=one_new)
    out = tracked(e, bunch(n=2))
    assert out.size() == 4  # two made at each of the two kicks
    xp = out.get_phase_space("%xp")[:, 0]
    assert xp[0] > 9 and xp[1] > 9  # kicked twice
    assert 4 < xp[2] < 6            # made at the entrance, kicked at the exit
    assert xp[3] == 0.0             # made at the exit, after its kick


class Coupling(Zelvo.UserEffect):
    """Forces that depend on every particle (a mean-field kick)."""

    def compute_force(self, b, *steps):
        X = b.get_phase_space("%x %y %xp")
        F = np.empty((len(X), 3))
        F[:, 0] = np.sin(X[:, 0] - X[:, 0].mean())
        F[:, 1] = X[:, 1] * X[:, 2]
        F[:, 2] = 1e-3 * X[:, 0]
        return F


@pytest.fixture
def restore_threads():
    saved = Zelvo.cvar.number_of_threads
    yield
    Zelvo.cvar.number_of_threads = saved


def test_the_result_is_bit_identical_at_one_and_four_threads(restore_threads):
    rng = np.random.default_rng(7)
    M = np.column_stack([rng.normal(0, 1, 5000), rng.normal(0, 1, 5000), rng.normal(0, 1, 5000),
                         rng.normal(0, 1, 5000), np.zeros(5000), np.full(5000, P_MeV)])
    b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)
    results = []
    for threads in thread_counts(1, 4):
        Zelvo.cvar.number_of_threads = threads
        results.append(tracked(Coupling(), b, cfx_nsteps=5).get_phase_space("%x %xp %y %yp %t %Pc"))
    np.testing.assert_array_equal(results[0], results[1])


def test_a_time_based_bunch_reaches_the_time_based_form():
    seen = []

    class Timed(Zelvo.UserEffect):
        def compute_force(self, b, *steps):
            seen.append((type(b).__name__, steps))
            return np.ones((b.size(), 3))
    bT = Zelvo.Bunch6dT(bunch(n=3))
    F, made = Zelvo.CollectiveEffect.compute_force(Timed(), bT, 2.5)
    assert seen == [("Bunch6dT", (2.5,))] and F.shape == (3, 3) and isinstance(made, Zelvo.Bunch6dT)
    v = Zelvo.Volume()
    v.set_s0(-1.0)
    v.set_s1(1.0)
    v.dt_mm, v.cfx_dt_mm, v.t_max_mm = 10.0, 20.0, 100.0
    v.add_collective_effect(Timed())
    v.track(bT)
    assert len(seen) > 3 and all(kind == "Bunch6dT" and len(s) == 1 for kind, s in seen)
    # Each kick tells the effect the time it stands for: half the interval
    # at the two ends of the run, the whole one in between.
    dts = [s[0] for _, s in seen[1:]]
    assert dts[0] == dts[-1] == 10.0 and set(dts[1:-1]) == {20.0}


# ---------------------------------------------------------------- results

def one_particle():
    return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, np.array([[1.0, 0.0, 0.0, 0.0, 0.0, P_MeV]]))


ACCEPTED = [
    ("array", lambda b: np.full((b.size(), 3), 2.0), 0),
    ("list [F, bunch]", lambda b: [np.full((b.size(), 3), 2.0), one_particle()], 1),
    ("tuple (F, bunch)", lambda b: (np.full((b.size(), 3), 2.0), one_particle()), 1),
    ("tuple of lists", lambda b: ([[2.0, 2.0, 2.0]] * b.size(), Zelvo.Bunch6d(0)), 0),
    ("int array", lambda b: np.full((b.size(), 3), 2), 0),
    ("Fortran order", lambda b: np.asfortranarray(np.full((b.size(), 3), 2.0)), 0),
]


@pytest.mark.parametrize("name, make, added", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_results_that_are_taken(name, make, added):
    F, made = Zelvo.CollectiveEffect.compute_force(Result(make), bunch(n=3), 0.0, 0.0)
    np.testing.assert_array_equal(F, np.full((3, 3), 2.0))
    assert made.size() == added


def test_a_one_dimensional_force_of_three_is_one_row():
    out = tracked(Result(lambda b: np.array([1.0, 0.0, 0.0])), one_particle())
    assert out.get_phase_space("%xp")[0, 0] > 9


FAILING = [
    # (name, result, exception, text): the call ends with the error
    ("4 columns", lambda b: np.ones((b.size(), 4)), TypeError, "The force matrix must be a 3-column Numpy array."),
    ("2 columns", lambda b: np.ones((b.size(), 2)), TypeError, "The force matrix must be a 3-column Numpy array."),
    ("one row too many", lambda b: np.ones((b.size() + 1, 3)), TypeError, SHAPE_LINE),
    ("one row too few", lambda b: (np.ones((b.size() - 1, 3)), Zelvo.Bunch6d(0)), TypeError, SHAPE_LINE),
    ("3-D array", lambda b: np.ones((b.size(), 3, 1)), TypeError, "NumPy array must be 2-dimensional."),
    ("tuple of a float", lambda b: (1.0, Zelvo.Bunch6d(0)), TypeError, "NumPy array must be 2-dimensional."),
    ("1-D array of 4", lambda b: np.ones(4), TypeError, "The force matrix must be a 3-column Numpy array."),
    ("a float", lambda b: 1.5, TypeError, "Expected a tuple of (NumPy array, Bunch6d)"),
    ("a dict", lambda b: {}, TypeError, "Expected a tuple of (NumPy array, Bunch6d)"),
    ("a triple", lambda b: (np.ones((b.size(), 3)), Zelvo.Bunch6d(0), 0), TypeError,
     "Expected a tuple of (NumPy array, Bunch6d)"),
    ("(F, None)", lambda b: (np.ones((b.size(), 3)), None), TypeError, "Second element of the tuple must be a Bunch6d."),
    ("(F, Bunch6dT)", lambda b: (np.ones((b.size(), 3)), Zelvo.Bunch6dT(b)), TypeError,
     "Second element of the tuple must be a Bunch6d."),
    ("strings", lambda b: (np.array([["a", "b", "c"]] * b.size()), Zelvo.Bunch6d(0)), TypeError, None),
    ("complex", lambda b: np.ones((b.size(), 3), complex), TypeError, None),
]


@pytest.mark.parametrize("name, make, exception, text", FAILING, ids=[f[0] for f in FAILING])
def test_results_that_cannot_be_used_end_the_call(name, make, exception, text):
    with pytest.raises(exception) as info:
        tracked(Result(make), bunch(n=3))
    if text is not None:
        assert str(info.value) == text
    with pytest.raises(exception):
        Zelvo.CollectiveEffect.compute_force(Result(make), bunch(n=3), 0.0, 0.0)


# Forces of the wrong shape, and fields that are no pair, in the runs of a
# lattice (Bunch6d) and of a volume (Bunch6dT), in a child interpreter: the
# run ends with the TypeError instead of going on without the kick or the
# field.
WRONG_RESULTS = {
    "force of N - 1 rows": ("effect", "np.ones((b.size() - 1, 3))", SHAPE_LINE),
    "force of 2 columns": ("effect", "np.ones((b.size(), 2))", "The force matrix must be a 3-column Numpy array."),
    "field None": ("field", "None", "Return value must be a tuple (Numpy array, Numpy array)."),
    "field of three": ("field", "([0.0] * 3, [0.0] * 3, [0.0] * 3)",
                       "Return value must be a tuple (Numpy array, Numpy array)."),
}


@pytest.mark.parametrize("label", sorted(WRONG_RESULTS))
def test_a_wrong_result_ends_the_run_with_its_type_error(label):
    kind, result, text = WRONG_RESULTS[label]
    done = run_python(textwrap.dedent("""
        import numpy as np
        import Zelvo
        class Effect(Zelvo.UserEffect):
            def compute_force(self, b, *steps):
                return %s
        class Field(Zelvo.UserField):
            def get_field(self, x, y, z, t):
                b = None
                return %s
        M = np.zeros((4, 6)); M[:, 0] = np.arange(4.0); M[:, 5] = 100.0
        b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M)
        if %r == "effect":
            element = Zelvo.Drift(0.1)
            element.set_cfx_nsteps(2)
            element.add_collective_effect(Effect())
        else:
            element = Field(0.1)
        lattice = Zelvo.Lattice()
        lattice.append(element)
        volume = Zelvo.Volume()
        volume.add(element, 0, 0, 0)
        volume.dt_mm, volume.cfx_dt_mm = 10.0, 10.0
        for run in (lambda: lattice.track(b), lambda: volume.track(Zelvo.Bunch6dT(b))):
            try:
                run()
                print("tracked")
            except TypeError as error:
                print("TypeError:", error)
    """ % (result, result, kind)), timeout=120)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    assert done.stdout.split("\n")[:2] == ["TypeError: " + text] * 2


def test_an_empty_selection_takes_any_result_silently(capfd):
    sizes = []
    e = Result(lambda b: sizes.append(b.size()) or np.ones((5, 3)))
    tracked(e, bunch(n=3, lost=(0, 1, 2)))
    assert sizes == [0, 0] and "error:" not in capfd.readouterr().err


# ---------------------------------------------------------------- errors and base calls

class Raising(Zelvo.UserEffect):
    def compute_force(self, b, *steps):
        raise ValueError("no force today")


def test_an_error_of_the_override_reaches_the_script_with_its_traceback(restore_threads):
    Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
    with pytest.raises(ValueError, match="^no force today$") as info:
        tracked(Raising(), bunch(n=400))
    assert "compute_force" in [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert tracked(Constant(), bunch(n=400)).size() == 400  # the next run is clean


# A field written in Python whose get_field, on the workers of the tracking
# loop, asks a failing UserEffect for its forces: the effect's director runs
# on a worker thread, and its error reaches the script once all parts ended.
ON_WORKERS = textwrap.dedent("""
    import traceback
    import numpy as np
    import Zelvo
    Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
    class Raising(Zelvo.UserEffect):
        def compute_force(self, b, *steps):
            if b.size() and b[0].x > 250:
                raise ValueError("no force for x = %d" % int(b[0].x))
            return np.zeros((b.size(), 3))
    effect = Raising()
    class Field(Zelvo.UserField):
        def get_field(self, x, y, z, t):
            one = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, np.array([[x, 0, 0, 0, 0, 100.0]]))
            F, made = Zelvo.CollectiveEffect.compute_force(effect, one, z, 0.0)
            return [0, 0, 0], [0, 0, 0]
    field = Field(1.0)
    lattice = Zelvo.Lattice()
    lattice.append_ref(field)
    M = np.zeros((400, 6)); M[:, 0] = np.arange(400) + 0.5; M[:, 5] = 100.0
    try:
        lattice.track(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M))
        print("no error")
    except ValueError as e:
        frames = [f.name for f in traceback.extract_tb(e.__traceback__)]
        print(type(e).__name__, str(e).startswith("no force for x = "), "compute_force" in frames)
    M[:, 0] = 0.5
    print(lattice.track(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M)).size())
""")


def test_an_error_raised_by_the_effect_on_a_worker_thread_reaches_the_script():
    done = run_python(ON_WORKERS, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ValueError True True", "400"]


def test_the_lent_bunch_is_read_only_in_size():
    # The bunch is the tracked one itself when every particle is selected: a
    # method that would resize or replace its records is refused.
    class Resizing(Zelvo.UserEffect):
        def compute_force(self, b, *steps):
            b.resize(0)
            return np.zeros((b.size(), 3))
    with pytest.raises(RuntimeError, match="in use by a running call"):
        tracked(Resizing(), bunch(n=3))
    kept = []

    class Keeping(Zelvo.UserEffect):
        def compute_force(self, b, *steps):
            kept.append(b)
            return np.zeros((b.size(), 3))
    tracked(Keeping(), bunch(n=3))
    with pytest.raises(ReferenceError):
        kept[0].size()  # valid during the call only


def test_base_calls_run_the_default_once(capfd):
    class Full(Zelvo.UserEffect):
        calls = 0

        def compute_force(self, b, *steps):
            Full.calls += 1
            return super().compute_force(b, *steps)

    class Short(Zelvo.UserEffect):
        calls = 0

        def compute_force(self, b, *steps):
            Short.calls += 1
            return Zelvo.UserEffect.compute_force(self, b)

    for cls in (Full, Short):
        mark_error_stream()
        F, made = Zelvo.CollectiveEffect.compute_force(cls(), bunch(n=2), 0.0, 0.0)
        assert cls.calls == 1 and F.shape == (0, 0) and made.size() == 0
        assert capfd.readouterr().err.count(OVERRIDE_LINE) == 1
    # Without an override: both lines for each step, tracking goes on.
    mark_error_stream()
    out = tracked(type("Plain", (Zelvo.UserEffect,), {})(), bunch(n=2))
    err = capfd.readouterr().err
    assert out.size() == 2 and OVERRIDE_LINE in err and SHAPE_LINE in err


def test_the_module_function_reaches_the_override_with_omitted_steps():
    e = Constant()
    F, made = _Z.UserEffect_compute_force(e, bunch(n=2))
    assert e.calls[-1][1] == (0.0, 0.0) and F.shape == (2, 3) and isinstance(made, Zelvo.Bunch6d)
    _Z.UserEffect_compute_force(e, bunch(n=2), 5.0)
    assert e.calls[-1][1] == (5.0, 0.0)
    _Z.UserEffect_compute_force(e, Zelvo.Bunch6dT(bunch(n=2)))
    assert e.calls[-1][1] == (0.0,)
    # The full form on the object itself is a base call.
    F, made = _Z.UserEffect_compute_force(e, bunch(n=2), 1.0, 2.0)
    assert F.shape == (0, 0) and len(e.calls) == 3


UE_CASES = [
    # (arguments, text); "e" a UserEffect subclass, "b" a Bunch6d, "t" a Bunch6dT
    (("e",), overload_text("UserEffect_compute_force", UE)),
    (("e", "b", 0.0, 0.0, 0.0), "UserEffect_compute_force expected at most 4 arguments, got 5" + ADD +
     overload_text("UserEffect_compute_force", UE)),
    (("e", "t", 0.0, 0.0), "in method 'UserEffect_compute_force', argument 2 of type 'Bunch6d const &'" + ADD +
     overload_text("UserEffect_compute_force", UE)),
    (("e", "x", 0.0), "in method 'UserEffect_compute_force', argument 2 of type 'Bunch6d const &'" + ADD +
     overload_text("UserEffect_compute_force", UE)),
    (("e", None), "invalid null reference in method 'UserEffect_compute_force', argument 2 of type 'Bunch6dT const &'" +
     ADD + overload_text("UserEffect_compute_force", UE)),
    (("e", "b", "x", 0.0), "in method 'UserEffect_compute_force', argument 3 of type 'double'" + ADD +
     overload_text("UserEffect_compute_force", UE)),
    (("e", "b", 0.0, "x"), "in method 'UserEffect_compute_force', argument 4 of type 'double'" + ADD +
     overload_text("UserEffect_compute_force", UE)),
    ((None, "b", 0.0, 0.0), "in method 'UserEffect_compute_force', argument 1 of type 'UserEffect *'" + ADD +
     overload_text("UserEffect_compute_force", UE)),
    (("k", "b", 0.0, 0.0), "in method 'UserEffect_compute_force', argument 1 of type 'UserEffect *'" + ADD +
     overload_text("UserEffect_compute_force", UE)),
]


@pytest.mark.parametrize("args, text", UE_CASES, ids=[str(i) for i in range(len(UE_CASES))])
def test_user_effect_compute_force_texts(args, text):
    b = bunch(n=2)
    objects = {"e": Constant(), "b": b, "t": Zelvo.Bunch6dT(b), "k": Zelvo.MultipoleKick()}
    args = tuple(objects[a] if isinstance(a, str) and a in objects else a for a in args)
    with pytest.raises(TypeError) as info:
        _Z.UserEffect_compute_force(*args)
    assert str(info.value) == text


def test_construction_release_and_disown_texts():
    with pytest.raises(RuntimeError, match="^accessing abstract class or protected constructor$"):
        Zelvo.UserEffect()
    with pytest.raises(RuntimeError, match="^accessing abstract class or protected constructor$"):
        _Z.new_UserEffect(None)
    assert _Z.delete_UserEffect(None) is None
    for name in ("delete_UserEffect", "disown_UserEffect"):
        with pytest.raises(TypeError, match=r"^in method '%s', argument 1 of type 'UserEffect \*'$" % name):
            getattr(_Z, name)(bunch())

    class Uninitialized(Zelvo.UserEffect):
        def __init__(self):
            pass  # UserEffect.__init__ not called: there is no effect

    drift = Zelvo.Drift(1.0)
    with pytest.raises(TypeError, match="^in method 'Element_add_collective_effect', argument 2 of type"):
        drift.add_collective_effect(Uninitialized())


# ---------------------------------------------------------------- lifetime

class Counted(Constant):
    freed = 0

    def __del__(self):
        Counted.freed += 1


def test_the_object_lives_while_the_core_holds_it_and_is_freed_once_nobody_does():
    Counted.freed = 0
    e = Counted()
    count = sys.getrefcount(e)
    drift = Zelvo.Drift(1.0)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(e)  # the element's clone keeps e alive
    drift.add_collective_effect(e)
    assert sys.getrefcount(e) == count + 2
    lattice = Zelvo.Lattice()
    lattice.append(drift)  # a copy of the element, with clones of its own
    assert sys.getrefcount(e) == count + 4
    del e
    gc.collect()
    assert Counted.freed == 0
    lattice.track(bunch(n=2))
    del drift
    gc.collect()
    assert Counted.freed == 0
    del lattice
    gc.collect()
    assert Counted.freed == 1
    e = Counted()
    del e
    gc.collect()
    assert Counted.freed == 2  # nothing held it


def test_disowning_makes_the_object_keep_itself():
    e = Constant()
    count = sys.getrefcount(e)
    _Z.disown_UserEffect(e)
    _Z.disown_UserEffect(e)
    assert sys.getrefcount(e) == count + 1
