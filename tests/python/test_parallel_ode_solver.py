"""The integration settings of a standalone Parallel_ODE_Solver (a shared class:
its proxy holds a std::shared_ptr holder)."""

import pytest

import Zelvo

ALGORITHMS = ["analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "yoshida4"]


def test_new_solver_defaults():
    solver = Zelvo.Parallel_ODE_Solver()
    assert solver.get_odeint_algorithm() == "rk2"
    assert solver.get_odeint_epsabs() == 0.001
    assert solver.get_odeint_epsrel() == 0.0
    assert repr(solver.this).startswith("<Swig Object of type 'std::shared_ptr< Parallel_ODE_Solver > *' at ")


@pytest.mark.parametrize("name", ALGORITHMS)
def test_every_algorithm_by_name(name):
    solver = Zelvo.Parallel_ODE_Solver()
    assert solver.set_odeint_algorithm(name) is True
    assert solver.get_odeint_algorithm() == name


def test_unknown_algorithm_keeps_the_selection(capfd):
    solver = Zelvo.Parallel_ODE_Solver()
    assert solver.set_odeint_algorithm("rk4") is True
    capfd.readouterr()
    with pytest.raises(ValueError, match="^unknown ODE integration algorithm 'RK4'$"):
        solver.set_odeint_algorithm("RK4")
    assert capfd.readouterr().err == "error: unknown ODE integration algorithm 'RK4'\n"
    assert solver.get_odeint_algorithm() == "rk4"


@pytest.mark.parametrize("value", [-1, 0, 1e-12, float("inf"), True])
def test_tolerances_stored_unchanged(value):
    solver = Zelvo.Parallel_ODE_Solver()
    solver.set_odeint_epsabs(value)
    solver.set_odeint_epsrel(value)
    assert solver.get_odeint_epsabs() == float(value) and type(solver.get_odeint_epsabs()) is float
    assert solver.get_odeint_epsrel() == float(value)


def test_nan_tolerance_stored():
    solver = Zelvo.Parallel_ODE_Solver()
    solver.set_odeint_epsrel(float("nan"))
    assert solver.get_odeint_epsrel() != solver.get_odeint_epsrel()


def test_solvers_are_independent():
    first, second = Zelvo.Parallel_ODE_Solver(), Zelvo.Parallel_ODE_Solver()
    first.set_odeint_algorithm("msadams")
    first.set_odeint_epsabs(1e-9)
    assert second.get_odeint_algorithm() == "rk2" and second.get_odeint_epsabs() == 0.001


def test_refusals_change_nothing():
    solver = Zelvo.Parallel_ODE_Solver()
    solver.set_odeint_algorithm("rkck")
    with pytest.raises(TypeError, match=r"^in method 'Parallel_ODE_Solver_set_odeint_algorithm', argument 2 of type 'char const \*'$"):
        solver.set_odeint_algorithm(b"rk4")
    with pytest.raises(TypeError, match=r"^in method 'Parallel_ODE_Solver_set_odeint_epsabs', argument 2 of type 'double'$"):
        solver.set_odeint_epsabs("1e-3")
    with pytest.raises(TypeError, match=r"^in method 'Parallel_ODE_Solver_set_odeint_epsabs', argument 1 of type 'Parallel_ODE_Solver \*'$"):
        Zelvo._Zelvo.Parallel_ODE_Solver_set_odeint_epsabs(None, 1.0)
    assert solver.get_odeint_algorithm() == "rkck" and solver.get_odeint_epsabs() == 0.001
