"""Python code that runs inside a call (an argument's __float__ or 'this'
while later arguments are converted) can neither free nor resize what the
call already holds; the pointer objects of proxies keep their chains sound;
conversion errors keep their class; no exception text ends with a line break.

The cases that read freed memory without the guards run in child processes
with a time-out, so that a crash or a hang fails the case and not the run."""

import textwrap

import numpy as np
import pytest

import Zelvo

M = Zelvo._Zelvo
MASS = Zelvo.electronmass  # MeV/c^2


def bunch(n=1000):
    """An electron bunch of n particles at 10 MeV/c."""
    M6 = np.zeros((n, 6))
    M6[:, 0] = np.linspace(-1.0, 1.0, n)  # x, mm
    M6[:, 5] = 10.0  # Pc, MeV/c
    return Zelvo.Bunch6d(MASS, 1.0, -1.0, M6)


PRELUDE = textwrap.dedent("""
    import numpy as np
    import Zelvo
    M = Zelvo._Zelvo
    def bunch(n):
        M6 = np.zeros((n, 6)); M6[:, 0] = np.linspace(-1.0, 1.0, n); M6[:, 5] = 10.0
        return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M6)
    refusals = []
    class Freeing:
        # A number whose conversion runs 'action' and records its refusal.
        def __init__(self, action): self.action = action
        def __float__(self):
            try:
                self.action()
            except RuntimeError as error:
                refusals.append(str(error))
            return 1.0
    def kick(b, action):
        # A kick whose force (a number, so a 1 x 1 matrix that the kick then
        # refuses) runs 'action' while it is converted.
        try:
            b.kick(Freeing(action), 1.0)
        except RuntimeError as error:
            assert "force matrix" in str(error), error
""")

# Each case: the code (after PRELUDE), the text the refusal must contain.
CASES = {
    "delete the bunch being kicked": ("""
        b = bunch(20000)
        kick(b, lambda: M.delete_Bunch6d(b))
        assert b.size() == 20000
    """, "in method 'delete_Bunch6d': the Bunch6d is in use by a running call and cannot be freed now"),
    "delete a time-based bunch being kicked": ("""
        b = Zelvo.Bunch6dT(bunch(20000))
        kick(b, lambda: M.delete_Bunch6dT(b))
    """, "the Bunch6dT is in use by a running call and cannot be freed now"),
    "append to the beam of a borrowed bunch": ("""
        beam = Zelvo.Beam(bunch(20000))
        b = beam[0]
        def grow():
            for _ in range(40):
                beam.append(bunch(100))
        kick(b, grow)
        assert len(beam) == 1
    """, "in method 'Beam_append': the Beam is in use by a running call and cannot be resized or replaced now"),
    "replace the beam of a borrowed bunch": ("""
        beam = Zelvo.Beam(bunch(20000))
        kick(beam[0], lambda: beam.__assign__(bunch(1)))
        assert beam[0].size() == 20000
    """, "in method 'Beam___assign__': the Beam is in use"),
    "delete the beam of a borrowed bunch": ("""
        beam = Zelvo.Beam(bunch(20000))
        kick(beam[0], lambda: M.delete_Beam(beam))
        assert len(beam) == 1
    """, "in method 'delete_Beam': the Beam is in use"),
    "clear a bunch while a matrix is appended to it": ("""
        b = bunch(2000)
        p = b[1999]
        try:
            b.append(Freeing(lambda: b.clear()))  # a 1 x 1 matrix, which append then refuses
        except ValueError as error:
            assert "8-. 9- or 10-column matrix" in str(error), error
        assert p.Pc == 10.0
    """, "in method 'Bunch6d_clear': the Bunch6d is in use by a running call and cannot be resized or replaced now"),
    "set the phase space of a bunch being kicked": ("""
        b = bunch(2000)
        kick(b, lambda: b.set_phase_space(np.zeros((1, 6))))
        assert b.size() == 2000
    """, "in method 'Bunch6d_set_phase_space': the Bunch6d is in use"),
    "a 'this' that frees the object of the call": ("""
        f, g = Zelvo.Frame(), Zelvo.Frame(1.0, 2.0, 3.0, 0.0, 0.0, 0.0)
        class Evil:
            @property
            def this(self):
                try:
                    M.delete_Frame(f)
                except RuntimeError as error:
                    refusals.append(str(error))
                return g.this
        f *= Evil()
        assert f.get_origin()[2, 0] == 3.0
    """, "in method 'delete_Frame': the Frame is in use by a running call and cannot be freed now"),
    "a text's 'this' that frees the shared object of the call": ("""
        s = Zelvo.Parallel_ODE_Solver()
        class Evil:
            @property
            def this(self):
                try:
                    M.delete_Parallel_ODE_Solver(s)
                except RuntimeError as error:
                    refusals.append(str(error))
                raise AttributeError("this")
        try:
            s.set_odeint_algorithm(Evil())
        except TypeError as error:
            assert "argument 2 of type 'char const *'" in str(error), error
        assert s.get_odeint_epsabs() > 0.0
    """, "in method 'delete_Parallel_ODE_Solver': the Parallel_ODE_Solver is in use by a running call"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_what_a_call_holds_is_neither_freed_nor_moved(fresh_python, name):
    code, refusal = CASES[name]
    script = PRELUDE + textwrap.dedent(code) + textwrap.dedent("""
        assert refusals, "nothing was refused"
        print(refusals[0])
    """)
    done = fresh_python(script, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert refusal in done.stdout


def test_objects_are_free_again_after_a_call():
    b = bunch(10)
    with pytest.raises(TypeError):
        b.kick(np.zeros((10, 3)), "not a length")  # fails after b was marked
    beam = Zelvo.Beam(b)
    beam[0].drift(1.0)
    beam.append(b)  # no mark is left behind by the calls before
    assert len(beam) == 2
    b.clear()
    assert b.size() == 0
    M.delete_Beam(beam)
    with pytest.raises(TypeError):
        beam.size()


def test_pointer_chains_never_loop(fresh_python):
    done = fresh_python(textwrap.dedent("""
        import Zelvo
        b = Zelvo.Bunch6d(3)
        for other in (b.this, Zelvo.Beam(b)[0].this):
            try:
                b.this.append(other)
            except ValueError as error:
                print(error)
        try:
            Zelvo.Bunch6dT(b, b)  # walks b's chain for a Frame: must end
        except TypeError:
            print("no Frame")
        print(b.size(), repr(b.this).startswith("<Swig Object of type"))
    """), timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [
        "Attempt to append a SwigPyObject that is already in this chain",
        "Attempt to append a SwigPyObject that carries a chain of its own",
        "no Frame",
        "3 True",
    ]


def test_comparing_a_pointer_object_leaves_no_error_set():
    # The look-up of the other object's type names may fail (out of memory in
    # a long fuzz run; here a metaclass that raises): the comparison is then
    # with no pointer object, and nothing is left pending for the next call.
    class Failing(type):
        def __getattribute__(cls, name):
            if name == "__module__":
                raise MemoryError("no module name")
            return super().__getattribute__(name)

    class SwigPyObjectLookalike(metaclass=Failing):
        pass

    d = Zelvo.Drift(1.0)
    other = SwigPyObjectLookalike()
    assert (d.this == other) is False and (d.this != other) is True
    assert d.this == d.this and d.this != Zelvo.Drift(1.0).this  # pointer objects compare their addresses
    assert d.get_length() == 1.0


def test_ownership_flag_takes_only_a_truth_value():
    p = Zelvo.Particle()
    assert p.thisown
    with pytest.raises(ValueError, match="truth value of an array"):
        p.thisown = np.ones(2)
    assert p.thisown
    p.thisown = 0
    assert not p.thisown
    p.thisown = True


def test_conversion_errors_keep_their_class():
    with pytest.raises(MemoryError) as numpy_refusal:
        np.empty((1 << 40, 3))  # 24 TiB
    huge = np.broadcast_to(np.float32(1.0), (1 << 40, 3))  # as much once converted to float64
    with pytest.raises(MemoryError) as caught:
        bunch(3).kick(huge, 1.0)
    assert type(caught.value) is type(numpy_refusal.value)
    assert "in method 'Bunch6d_kick', argument 2 of type 'MatrixNd const &'" in getattr(caught.value, "__notes__", [])

    class Refusing:
        def __float__(self):
            raise ZeroDivisionError("no number")

    with pytest.raises(ZeroDivisionError) as caught:
        bunch(3).kick(Refusing(), 1.0)
    assert str(caught.value) == "in method 'Bunch6d_kick', argument 2 of type 'MatrixNd const &': no number"


@pytest.mark.parametrize("call", [
    lambda: Zelvo.Bunch6d(MASS, 1.0, -1.0, np.zeros((3, 5))),
    lambda: Zelvo.Bunch6dT(np.zeros((2, 7))),
    lambda: Zelvo.Bunch6dT(3).set_phase_space(np.zeros((2, 5))),
    lambda: Zelvo.Frame(1, 2, 3),
    lambda: M.new_Frame(*range(7)),
    lambda: Zelvo.Bunch6d(3)[7],
    lambda: bunch(3).kick(np.zeros((2, 3)), 1.0),
])
def test_exception_texts_end_without_a_line_break(call):
    with pytest.raises(Exception) as caught:
        call()
    text = str(caught.value)
    assert text and not text.endswith("\n") and not text.endswith("\r")


def test_the_module_exports_no_typecheck_precedences():
    for module in (Zelvo, M):
        assert [name for name in dir(module) if name.startswith("ZELVO_TYPECHECK")] == []
