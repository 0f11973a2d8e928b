"""The standing- and travelling-wave structures as a script uses them:
constructors and their dispatch texts, the coefficient conversions, the
geometry setters, the fields against closed forms (SciPy's Bessel
functions), structures back from a lattice as their own classes, and
identical tracking on 1 and 8 threads."""

import math

import numpy as np
import pytest
from scipy import special

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

F = 3e9
K = 2 * math.pi * F / 2.99792458e11  # 1/mm
PSI = 2.0943951023931953  # 2 pi / 3
ELECTRON = 0.51099895


def overload(cls, prototypes):
    return ("Wrong number or type of arguments for overloaded function 'new_%s'.\n"
            "  Possible C/C++ prototypes are:\n" % cls + "\n".join("    " + p for p in prototypes))


SW_OVERLOAD = overload("SW_Structure", ["SW_Structure::SW_Structure(std::vector< double > const &,double,double,double)",
                                        "SW_Structure::SW_Structure(double,double,double,double)",
                                        "SW_Structure::SW_Structure()"])
TW_OVERLOAD = overload("TW_Structure", [
    "TW_Structure::TW_Structure(std::vector< double > const &,int,double,double,double)",
    "TW_Structure::TW_Structure(double,int,double,double,double)",
    "TW_Structure::TW_Structure()"])


# ---------------------------------------------------------------- construction

def test_a_new_standing_wave_structure():
    s = Zelvo.SW_Structure(np.array([1.0, 0.5]), 3e9, 0.05, 4)
    assert s.get_cell_length() == pytest.approx(0.05, rel=1e-15)
    assert s.get_z0() == 0.0 and s.get_z1() == pytest.approx(0.2, rel=1e-15)
    got = s.get_coefficients()
    assert got.dtype == np.float64 and got.shape == (2, 1)
    np.testing.assert_array_equal(got, [[1.0], [0.5]])
    assert s.t0_is_unset() and s.get_nsteps() == 40


@pytest.mark.parametrize("given, stored", [
    (2.0, [2.0]), (np.array([2.0]), [2.0]), (np.array([[1, 2], [3, 4]]), [1.0, 2.0, 3.0, 4.0]), (2, [2.0]),
])
def test_coefficient_lists(given, stored):
    s = Zelvo.SW_Structure(given, 3e9, 0.05, 4)
    np.testing.assert_array_equal(s.get_coefficients()[:, 0], stored)


def test_a_new_travelling_wave_structure():
    t = Zelvo.TW_Structure(np.array([1.0]), 0, 3e9, PSI, 10)
    assert t.get_cell_length() == pytest.approx(299.792458 / 3e9 * 1e9 / 3 / 1000, rel=1e-14)
    assert t.get_z1() == pytest.approx(10 * t.get_cell_length(), rel=1e-15)
    np.testing.assert_array_equal(t.get_coefficients(), [[1.0]])


@pytest.mark.parametrize("cls", [Zelvo.SW_Structure, Zelvo.TW_Structure])
def test_default_structures_have_no_field(cls):
    s = cls()
    assert s.get_length() == 0.0 and s.get_coefficients().shape == (0, 1)
    E, B = s.get_field_complex(0.0, 0.0, 0.0, 0.0)
    assert not np.any(E) and not np.any(B)
    assert s.get_nsteps() == 10


@pytest.mark.parametrize("function, arguments, text", [
    ("new_TW_Structure", (1.0, 0.0, 3e9, PSI, 10),
     "in method 'new_TW_Structure', argument 2 of type 'int'\nAdditional information:\n" + TW_OVERLOAD),
    ("new_TW_Structure", (1.0, 0, "f", PSI, 10),
     "in method 'new_TW_Structure', argument 3 of type 'double'\nAdditional information:\n" + TW_OVERLOAD),
    ("new_SW_Structure", (1.0, 3e9, 0.05), SW_OVERLOAD),
    ("new_SW_Structure", (np.array([1.0]), 3e9, "L", 1),
     "in method 'new_SW_Structure', argument 3 of type 'double'\nAdditional information:\n" + SW_OVERLOAD),
    ("new_TW_Structure", (1.0, 0, 3e9, PSI, 10, 1),
     "new_TW_Structure expected at most 5 arguments, got 6\nAdditional information:\n" + TW_OVERLOAD),
])
def test_constructor_texts(function, arguments, text):
    with pytest.raises(TypeError) as caught:
        getattr(_Zelvo, function)(*arguments)
    assert str(caught.value) == text


@pytest.mark.parametrize("make", [
    lambda: Zelvo.SW_Structure(1.0, 0.0, 0.05, 1),
    lambda: Zelvo.SW_Structure(1.0, F, -0.05, 1),
    lambda: Zelvo.SW_Structure(np.array([1.0, np.nan]), F, 0.05, 1),
    lambda: Zelvo.SW_Structure(1.0, F, 0.05, 0.01),
    lambda: Zelvo.TW_Structure(1.0, 0, F, 0.0, 1),
    lambda: Zelvo.TW_Structure(1.0, 0, F, PSI, 0.0),
], ids=["SW frequency", "SW cell length", "SW NaN", "SW planes", "TW phase advance", "TW no cells"])
def test_input_without_a_grid_is_refused(make):
    with pytest.raises(RuntimeError):
        make()


# ---------------------------------------------------------------- setters

def test_geometry_setters():
    s = Zelvo.SW_Structure(np.array([1.0]), 3e9, 0.05, 4)
    s.set_z0(0.01)
    s.set_cell_length(0.1)
    assert s.get_cell_length() == pytest.approx(0.1) and s.get_z1() == pytest.approx(0.4)
    assert s.get_z0() == pytest.approx(0.01)
    s.set_z0(1.0)
    assert s.get_z0() == 0.0
    t = Zelvo.TW_Structure(np.array([1.0]), 0, 3e9, PSI, 10)
    t.set_z1(0.1)
    assert t.get_z1() == pytest.approx(0.1)
    t.set_z1(-1)
    assert t.get_z1() == pytest.approx(10 * t.get_cell_length())
    t.set_static_Bfield(0.1, 0, 0)
    np.testing.assert_array_equal(t.get_static_Bfield(), [[0.1], [0.0], [0.0]])
    assert not hasattr(t, "set_cell_length")


def test_travelling_wave_coefficients_and_their_texts():
    t = Zelvo.TW_Structure(np.array([1.0]), 0, 3e9, PSI, 1)
    t.set_coefficients(np.array([1.0, 0.2]), -1)
    np.testing.assert_array_equal(t.get_coefficients(), [[1.0], [0.2]])
    with pytest.raises(OverflowError) as caught:
        t.set_coefficients(np.array([3.0]), 2 ** 31)
    assert str(caught.value) == "in method 'TW_Structure_set_coefficients', argument 3 of type 'int'"
    with pytest.raises(TypeError) as caught:
        t.set_coefficients(np.array([3.0]), 1.0)
    assert str(caught.value) == "in method 'TW_Structure_set_coefficients', argument 3 of type 'int'"
    np.testing.assert_array_equal(t.get_coefficients(), [[1.0], [0.2]])
    with pytest.raises(TypeError) as caught:
        _Zelvo.TW_Structure_get_z1(Zelvo.Quadrupole())
    assert str(caught.value) == "in method 'TW_Structure_get_z1', argument 1 of type 'TW_Structure const *'"
    with pytest.raises(TypeError) as caught:
        _Zelvo.SW_Structure_set_cell_length(Zelvo.SW_Structure(), "a")
    assert str(caught.value) == "in method 'SW_Structure_set_cell_length', argument 2 of type 'double'"


# ---------------------------------------------------------------- fields

@pytest.mark.parametrize("phase", [0.0, 1.1, 2.9])
def test_synchronous_wave_on_the_axis(phase):
    a0 = 1e7
    t = Zelvo.TW_Structure(a0, 0, F, PSI, 2)
    t.set_t0(0.0)
    t.set_phi(phase)
    for z in (0.5, 21.7, 60.2):
        assert t.get_field(0.0, 0.0, z, 0.0)[0][2] == pytest.approx(a0 * math.sin(phase - K * z), abs=2e-4 * a0)


def test_backward_harmonic_grows_as_I0():
    t = Zelvo.TW_Structure(np.array([1e6]), -1, F, PSI, 1)
    t.set_t0(0.0)
    L = t.get_cell_length() * 1000
    kr = math.sqrt(((PSI - 2 * math.pi) / L) ** 2 - K ** 2)
    for r in (0.0, 8.0, 20.0):
        E, _ = t.get_field_complex(r, 0.0, 0.0, 0.0)
        assert E[2] == pytest.approx(-1e6j * special.i0(kr * r), rel=2e-3)


def test_standing_wave_field_against_scipy():
    s = Zelvo.SW_Structure(1e7, F, 0.05, 1)  # lambda/2 cells: kz = k, J0 at k_r = 0
    s.set_t0(0.0)
    L = 50.0
    kr = math.sqrt(abs(K ** 2 - (math.pi / L) ** 2))
    Z = special.i0 if math.pi / L > K else special.j0
    for r, z in ((0.0, 12.5), (10.0, 25.0), (30.0, 40.0)):
        E, B = s.get_field_complex(r, 0.0, z, 0.0)
        assert E[2].real == pytest.approx(1e7 * Z(kr * r) * math.sin(math.pi * z / L), abs=3e-4 * 1e7)
        assert E[2].imag == 0.0 and E[0].imag == 0.0 and B[1].real == 0.0


# ---------------------------------------------------------------- beams

def test_structures_in_a_lattice():
    line = Zelvo.Lattice()
    line.append(Zelvo.SW_Structure(np.array([1e7, 2e6]), F, 0.05, 2))
    line.append(Zelvo.TW_Structure(1e7, 0, F, PSI, 3))
    assert type(line[0]) is Zelvo.SW_Structure and type(line[1]) is Zelvo.TW_Structure
    M = np.zeros((12, 6))
    M[:, 0] = np.linspace(-10, 10, 12)
    M[:, 4] = np.linspace(0, 30, 12)
    M[:, 5] = 50.0
    saved = Zelvo.cvar.number_of_threads
    try:
        results = []
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            results.append(line.track(Zelvo.Bunch6d(ELECTRON, 1.0, -1.0, M)).get_phase_space("%x %xp %t %Pc"))
    finally:
        Zelvo.cvar.number_of_threads = saved
    np.testing.assert_array_equal(results[0], results[1])
    assert line[0].t0_is_set() and line[1].t0_is_set()
    assert np.ptp(results[0][:, 3]) > 0.01  # the particles crossed different phases
