"""How every wrapper converts its arguments and reports what does not fit:
argument counts, scalars, texts, objects, overload dispatch and the
translation of core exceptions."""

import numpy as np
import pytest

import Zelvo

M = Zelvo._Zelvo
ADDITIONAL = "\nAdditional information:\nWrong number or type of arguments for overloaded function '%s'.\n"


def frame_overloads():
    return (ADDITIONAL % "new_Frame" + "  Possible C/C++ prototypes are:\n"
            "    Frame::Frame(double,double,double,double,double,double)\n"
            "    Frame::Frame(double,double,double,Rotation const &)\n"
            "    Frame::Frame(Vector3d const &,double,double,double)\n"
            "    Frame::Frame(Vector3d const &,Rotation const &)\n"
            "    Frame::Frame()\n"
            "    Frame::Frame(Vector3d const &)\n"
            "    Frame::Frame(Rotation const &)")


BOOST_OVERLOADS = (ADDITIONAL % "lorentz_boost" + "  Possible C/C++ prototypes are:\n"
                   "    ZLV::lorentz_boost(StaticVector< 3 > const &,StaticVector< 4 > const &)\n"
                   "    ZLV::lorentz_boost(StaticVector< 3 > const &,FourVector const &)")


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: M.new_Frame(*range(7)), TypeError,
         "new_Frame expected at most 6 arguments, got 7" + frame_overloads()),
        (lambda: M.Frame___imul__(Zelvo.Frame()), TypeError, "Frame___imul__ expected 2 arguments, got 1"),
        (lambda: M.relativistic_velocity_addition(np.zeros(3)), TypeError,
         "relativistic_velocity_addition expected 2 arguments, got 1"),
        (lambda: M.Parallel_ODE_Solver_set_odeint_epsabs(Zelvo.Parallel_ODE_Solver(), 1.0, 2.0), TypeError,
         "Parallel_ODE_Solver_set_odeint_epsabs expected 2 arguments, got 3"),
        (lambda: M.lorentz_boost(np.zeros(3), np.zeros(4), 1), TypeError,
         "lorentz_boost expected at most 2 arguments, got 3" + BOOST_OVERLOADS),
        (lambda: M.new_Frame(1, 2, 3), TypeError, frame_overloads()[len("\nAdditional information:\n"):]),
        (lambda: M.lorentz_boost(np.zeros(3)), TypeError, BOOST_OVERLOADS[len("\nAdditional information:\n"):]),
    ],
)
def test_argument_counts(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == text


def method_error(function, number, type_text):
    return "in method '%s', argument %d of type '%s'" % (function, number, type_text)


@pytest.mark.parametrize(
    "call, error, text",
    [
        # double: floats, ints and bools; nothing else
        (lambda: Zelvo.Frame(1, 2, 3, 4, 5, "6"), TypeError, method_error("new_Frame", 6, "double") + frame_overloads()),
        (lambda: Zelvo.Frame(1, 2, 3, 4, 5, 2**1100), TypeError,
         method_error("new_Frame", 6, "double") + frame_overloads()),
        (lambda: Zelvo.Parallel_ODE_Solver().set_odeint_epsrel(None), TypeError,
         method_error("Parallel_ODE_Solver_set_odeint_epsrel", 2, "double")),
        # unsigned long: 0 to 2**64 - 1, no float
        (lambda: Zelvo.rng_set_seed(-1), OverflowError, method_error("rng_set_seed", 1, "unsigned long")),
        (lambda: Zelvo.rng_set_seed(2**64), OverflowError, method_error("rng_set_seed", 1, "unsigned long")),
        (lambda: Zelvo.rng_set_seed(1.0), TypeError, method_error("rng_set_seed", 1, "unsigned long")),
        (lambda: Zelvo.rng_set_seed(np.uint64(1)), TypeError, method_error("rng_set_seed", 1, "unsigned long")),
        # char const *: a str; no bytes and no None where the core reads the text
        (lambda: Zelvo.rng_set(b"mt19937"), TypeError, method_error("rng_set", 1, "char const *")),
        (lambda: Zelvo.rng_set(None), TypeError, method_error("rng_set", 1, "char const *")),
        (lambda: Zelvo.rng_set("\udc80"), TypeError, method_error("rng_set", 1, "char const *")),
        (lambda: Zelvo.Parallel_ODE_Solver().set_odeint_algorithm(None), TypeError,
         method_error("Parallel_ODE_Solver_set_odeint_algorithm", 2, "char const *")),
        # references: None is the null-reference error, another class the argument error
        (lambda: M.Frame___imul__(Zelvo.Frame(), None), TypeError,
         "invalid null reference " + method_error("Frame___imul__", 2, "Frame const &")),
        (lambda: M.Frame___itruediv__(Zelvo.Frame(), Zelvo.Parallel_ODE_Solver()), TypeError,
         method_error("Frame___itruediv__", 2, "Frame const &")),
        (lambda: Zelvo.Frame(None), TypeError,
         "invalid null reference " + method_error("new_Frame", 1, "Rotation const &") + frame_overloads()),
        (lambda: Zelvo.Frame(1, 2, 3, "R"), TypeError, method_error("new_Frame", 4, "Rotation const &") + frame_overloads()),
        (lambda: Zelvo.lorentz_boost(np.zeros(3), None), TypeError,
         "invalid null reference " + method_error("lorentz_boost", 2, "FourVector const &") + BOOST_OVERLOADS),
        # the object of a method: the right class, never None
        (lambda: M.Frame_get_origin(None), TypeError, method_error("Frame_get_origin", 1, "Frame const *")),
        (lambda: M.Frame_get_nz(Zelvo.Parallel_ODE_Solver()), TypeError, method_error("Frame_get_nz", 1, "Frame const *")),
        (lambda: M.Frame___imul__(None, Zelvo.Frame()), TypeError, method_error("Frame___imul__", 1, "Frame *")),
        (lambda: M.Parallel_ODE_Solver_set_odeint_epsabs(Zelvo.Frame(), 1.0), TypeError,
         method_error("Parallel_ODE_Solver_set_odeint_epsabs", 1, "Parallel_ODE_Solver *")),
        (lambda: M.Parallel_ODE_Solver_get_odeint_epsrel(None), TypeError,
         method_error("Parallel_ODE_Solver_get_odeint_epsrel", 1, "Parallel_ODE_Solver *")),
        (lambda: M.Parallel_ODE_Solver_get_odeint_algorithm(Zelvo.Frame()), TypeError,
         method_error("Parallel_ODE_Solver_get_odeint_algorithm", 1, "Parallel_ODE_Solver const *")),
        (lambda: M.Frame_swiginit(Zelvo.Frame(), 3), TypeError, "Attempt to append a non SwigPyObject"),
    ],
)
def test_argument_errors(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == text


def test_numbers_accepted_for_double():
    # True is the int 1, NumPy's float64 a float subclass: both convert exactly.
    assert np.array_equal(Zelvo.Frame(True, np.float64(2.5), 3, 0, 0, 0).get_origin(), [[1.0], [2.5], [3.0]])
    solver = Zelvo.Parallel_ODE_Solver()
    solver.set_odeint_epsabs(2**53 + 1)
    assert solver.get_odeint_epsabs() == float(2**53)
    Zelvo.rng_set_seed(2**64 - 1)


@pytest.mark.parametrize(
    "function, value, result",
    [
        ("int_argument", -2**31, -2**31),
        ("int_argument", 2**31, OverflowError),
        ("int_argument", 2**64, OverflowError),
        ("int_argument", 1.0, TypeError),
        ("int_argument", np.int32(1), TypeError),
        ("int_argument", True, 1),
        ("size_argument", 2**64 - 1, 2**64 - 1),
        ("size_argument", -1, OverflowError),
        ("size_argument", 2.0, TypeError),
        ("bool_argument", True, True),
        ("bool_argument", 1, TypeError),
        ("bool_argument", np.bool_(True), TypeError),
        ("double_argument", True, 1.0),
        ("double_argument", np.float32(0.5), TypeError),
        ("string_argument", "\u00e9t\u00e9", "\u00e9t\u00e9"),
        ("string_argument", None, TypeError),
        ("string_argument", b"x", TypeError),
    ],
)
def test_scalar_conversions(harness, function, value, result):
    type_text = {"int_argument": "int", "size_argument": "size_t", "bool_argument": "bool",
                 "double_argument": "double", "string_argument": "std::string const &"}[function]
    if isinstance(result, type) and issubclass(result, Exception):
        with pytest.raises(result) as caught:
            getattr(harness, function)(value)
        assert type(caught.value) is result
        assert str(caught.value).endswith(method_error(function, 1, type_text))
    else:
        converted = getattr(harness, function)(value)
        assert converted == result and type(converted) is type(result)


def test_overload_dispatch_of_lorentz_boost():
    beta = np.array([0.6, 0.0, 0.0])
    # (4,) and (4, 1) arrays reach the array form; (1, 4) does not and ends in
    # the FourVector form's argument error.
    for X in (np.array([1.0, 0, 0, 0]), np.array([[1.0], [0], [0], [0]]), np.array([1, 0, 0, 0])):
        assert Zelvo.lorentz_boost(beta, X).shape == (4, 1)
    with pytest.raises(TypeError) as caught:
        Zelvo.lorentz_boost(beta, np.ones((1, 4)))
    assert str(caught.value) == method_error("lorentz_boost", 2, "FourVector const &") + BOOST_OVERLOADS


def test_frame_dispatch_reports_the_chosen_form_alone():
    # Four arguments whose first is no Vector3d go to form 2, whose argument
    # error is extended by the overload message.
    with pytest.raises(TypeError) as caught:
        Zelvo.Frame(1, "2", 3, 4)
    assert str(caught.value) == method_error("new_Frame", 2, "double") + frame_overloads()


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda h: h.core_error(1, "the bunch holds no particle"), RuntimeError, "the bunch holds no particle"),
        (lambda h: h.core_error(0, "step size underflow at S = 1.5 m"), RuntimeError, "step size underflow at S = 1.5 m"),
        (lambda h: h.silent_core_error(), RuntimeError, "inconsistent input"),
        (lambda h: h.string_error("cannot open 'field.dat'"), RuntimeError, "cannot open 'field.dat'"),
        (lambda h: h.text_error(), RuntimeError, "a text thrown by the core"),
        (lambda h: h.range_error(), RuntimeError, "index 7 out of range"),
        (lambda h: h.argument_error(), RuntimeError, "negative length"),
        (lambda h: h.memory_error(), MemoryError, "out of memory"),
        (lambda h: h.other_error(), RuntimeError, "unknown error in the Zelvo core"),
    ],
)
def test_core_exceptions_become_python_exceptions(harness, capfd, call, error, text):
    with pytest.raises(error) as caught:
        call(harness)
    assert str(caught.value) == text
    # The interpreter goes on: the same module still answers.
    assert harness.int_argument(3) == 3
    capfd.readouterr()


def test_explicit_destructor_leaves_a_refusing_proxy():
    # delete_X frees an owned object once; the proxy then refuses every use
    # instead of reaching freed memory, and is not freed again when collected.
    frame, solver = Zelvo.Frame(1, 2, 3, 0, 0, 0), Zelvo.Parallel_ODE_Solver()
    M.delete_Frame(frame)
    M.delete_Parallel_ODE_Solver(solver)
    assert not frame.thisown and not solver.thisown
    with pytest.raises(TypeError, match=r"^in method 'Frame_get_origin', argument 1 of type 'Frame const \*'$"):
        frame.get_origin()
    with pytest.raises(TypeError, match="argument 1 of type 'Parallel_ODE_Solver const \\*'"):
        solver.get_odeint_algorithm()
    M.delete_Frame(frame)
    M.delete_Frame(None)
    M.delete_Parallel_ODE_Solver(None)


def test_destructors_of_proxies_and_no_leak_message(fresh_python):
    # Every object made or returned by these functions is freed by its own
    # destructor: the binding runtime prints nothing when they are collected.
    script = """
import gc, numpy as np, Zelvo
f = Zelvo.Frame(1, 2, 3, 0.1, 0.2, 0.3)
g = Zelvo.Frame()
f *= g
f /= g
s = Zelvo.Parallel_ODE_Solver()
s.set_odeint_algorithm("rk4")
Zelvo._Zelvo.delete_Frame(None)
Zelvo._Zelvo.delete_Parallel_ODE_Solver(None)
Zelvo._Zelvo.delete_Parallel_ODE_Solver(s)
v = Zelvo.lorentz_boost(np.array([0.1, 0.2, 0.3]), np.array([1.0, 0, 0, 0]))
del f, g, s, v
gc.collect()
print("done")
"""
    result = fresh_python(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
