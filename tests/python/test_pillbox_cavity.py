"""The RF_Field functions and the pillbox cavity as a script uses them:
construction and its texts, the geometry setters, the complex and absolute
field queries against the TM010 closed form (SciPy's Bessel functions), the
energy gain in an autophased lattice, and identical results on 1 and 8
threads.  Cavities here are a fraction of a cell long: a grid has
203 x 203 x trunc(101 |N|) nodes and is kept for the process's lifetime."""

import math

import numpy as np
import pytest
from scipy import special

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

F = 1.3e9
K = 2 * math.pi * F / 2.99792458e11  # 1/mm
C = 299792458.0
E0 = 1e7
ELECTRON = 0.51099895

PROTOTYPES = ["Pillbox_Cavity::Pillbox_Cavity(MatrixNd const &,double,double,double)",
              "Pillbox_Cavity::Pillbox_Cavity()"]
OVERLOAD = ("Wrong number or type of arguments for overloaded function 'new_Pillbox_Cavity'.\n"
            "  Possible C/C++ prototypes are:\n" + "\n".join("    " + p for p in PROTOTYPES))


@pytest.fixture(scope="module")
def cavity():
    """[[E0]] at 1.3 GHz, cells of 0.115 m, 0.05 of a cell (5 planes)."""
    c = Zelvo.Pillbox_Cavity(np.array([[E0]]), F, 0.115, 0.05)
    c.set_t0(0.0)
    return c


def electron_bunch(Pc, x=0.0, threads_rows=1):
    M = np.zeros((threads_rows, 6))
    M[:, 0] = x
    M[:, 5] = Pc
    return Zelvo.Bunch6d(ELECTRON, 1.0, -1.0, M)


# ---------------------------------------------------------------- construction

def test_a_new_cavity():
    c = Zelvo.Pillbox_Cavity(np.array([[1.0]]), 1.3e9, 0.115, 1.0 / 20)
    assert c.get_z0() == 0.0
    assert c.get_z1() == pytest.approx(0.115 / 20, rel=1e-14)
    assert c.get_cell_length() == pytest.approx(0.115, rel=1e-15)
    assert c.get_frequency() == pytest.approx(1.3e9, rel=1e-15)
    assert c.t0_is_unset()
    np.testing.assert_array_equal(c.get_coefficients(), [[1.0]])
    assert isinstance(c, Zelvo.RF_Field) and isinstance(c, Zelvo.GenericField)


@pytest.mark.parametrize("given, stored", [
    (np.array([1.0, 0.5]), [[1.0, 0.5]]),
    (2.0, [[2.0]]),
    (np.array([[1, 2], [3, 4]]), [[1.0, 2.0], [3.0, 4.0]]),
])
def test_coefficient_shapes(given, stored):
    c = Zelvo.Pillbox_Cavity(given, F, 0.2, 0.02)
    got = c.get_coefficients()
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, stored)


def test_the_default_cavity_has_no_field():
    c = Zelvo.Pillbox_Cavity()
    assert c.get_length() == 0.0 and c.get_cell_length() == 0.0
    assert c.get_coefficients().shape == (0, 0)
    E, B = c.get_field_complex(0.0, 0.0, 0.0, 0.0)
    assert not np.any(E) and not np.any(B)


@pytest.mark.parametrize("arguments, text", [
    ((np.array([[1.0]]), 1.3e9, 0.1), OVERLOAD),
    ((np.array([[1.0]]),), OVERLOAD),
    ((np.array([[1.0]]), "f", 0.1, 1), "in method 'new_Pillbox_Cavity', argument 2 of type 'double'\n"
                                         "Additional information:\n" + OVERLOAD),
    ((np.array([[1.0]]), 1.3e9, 0.1, 1, 2), "new_Pillbox_Cavity expected at most 4 arguments, got 5\n"
                                             "Additional information:\n" + OVERLOAD),
])
def test_constructor_texts(arguments, text):
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_Pillbox_Cavity(*arguments)
    assert str(caught.value) == text.rstrip("\n")


@pytest.mark.parametrize("arguments", [
    (np.array([[1.0]]), 0.0, 0.1, 1),
    (np.array([[1.0]]), F, -0.1, 1),
    (np.array([[1.0]]), F, 0.1, 0.01),
    (np.array([[np.nan]]), F, 0.1, 0.05),
], ids=["frequency", "cell length", "planes", "NaN"])
def test_input_without_a_grid_is_refused(arguments):
    with pytest.raises(RuntimeError):
        Zelvo.Pillbox_Cavity(*arguments)


def test_a_refused_setter_changes_nothing():
    c = Zelvo.Pillbox_Cavity(np.array([[3.0]]), F, 0.1, 0.05)
    with pytest.raises(RuntimeError):
        c.set_coefficients(np.array([[np.inf]]))
    with pytest.raises(RuntimeError):
        c.set_cell_length(0.0)
    np.testing.assert_array_equal(c.get_coefficients(), [[3.0]])
    assert c.get_cell_length() == pytest.approx(0.1)


# An evanescent order (kz > k) grows as I_m(k_r r) across the cavity: where
# that overflows a double on the grid (out to the corners, r = sqrt(2) R)
# no grid can be built.  Cells of 1 cm at 1 MHz (R = 115 m) give k_r r up to
# 5e4: the cavity is refused at once instead of filling millions of nodes
# with infinities, each a slow Bessel value (in a child: that never ended).
def test_a_mode_that_overflows_on_the_grid_is_refused_at_once(fresh_python):
    script = """
import numpy as np
import Zelvo
try:
    Zelvo.Pillbox_Cavity(np.ones((5, 6)), 1e6, 0.01, 0.5)
    print("built")
except RuntimeError as error:
    print(error)
c = Zelvo.Pillbox_Cavity(np.ones((1, 3)), 3e9, 0.05, 0.02)
for change in (lambda: c.set_coefficients(np.ones((1, 300))), lambda: c.set_cell_length(1e-4)):
    try:
        change()
        print("changed")
    except RuntimeError:
        print("refused")
print(c.get_coefficients().shape, c.get_cell_length())
"""
    result = fresh_python(script, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("Pillbox_Cavity: the evanescent mode (0, 1) grows as I_0(k_r r) with k_r r up to ")
    assert lines[0].endswith("on the field grid; its field overflows (the cells are too short for this frequency)")
    assert lines[1:] == ["refused", "refused", "(1, 3) 0.05"]


def test_the_overflow_bound_is_that_of_a_double():
    # 3 GHz, 5 cm cells, one order at a time: the first longitudinal order
    # whose I_0 overflows at the grid's corners (SciPy's) is refused; the
    # last one with k_r r below 700 (I_0 ~ 1e302) builds a finite field.
    f, L_mm = 3e9, 50.0
    k = 2 * math.pi * f / (C * 1e3)
    corner = math.sqrt(2) * 2.40483 / k
    xi = [math.sqrt(max((j * math.pi / L_mm) ** 2 - k * k, 0.0)) * corner for j in range(400)]
    first = next(j for j in range(2, 400) if math.isinf(special.iv(0, xi[j])))
    last = max(j for j in range(2, 400) if xi[j] < 700)
    assert last < first
    for j, refused in ((last, False), (first, True)):
        A = np.zeros((1, j + 1))
        A[0, j] = 1.0
        if refused:
            with pytest.raises(RuntimeError, match=r"the evanescent mode \(0, %d\)" % j):
                Zelvo.Pillbox_Cavity(A, f, L_mm / 1e3, 0.02)
        else:
            E, B = Zelvo.Pillbox_Cavity(A, f, L_mm / 1e3, 0.02).get_field_complex(0.0, 0.0, 0.0, 0.0)
            assert np.all(np.isfinite(E)) and np.all(np.isfinite(B))


# ---------------------------------------------------------------- geometry

def test_active_region_setters():
    c = Zelvo.Pillbox_Cavity(np.array([[1.0]]), F, 0.1, 0.03)  # 3 mm
    c.set_z1(1.0)
    assert c.get_z1() == pytest.approx(0.003)
    c.set_z0(0.001)
    assert c.get_z0() == pytest.approx(0.001) and c.get_length() == pytest.approx(0.002)
    c.set_z1(0.0005)  # below z0
    assert c.get_z1() == pytest.approx(0.003)
    c.set_z0(-0.1)
    assert c.get_z0() == 0.0
    c.set_z0(0.001)
    c.set_cell_length(0.2)  # one cell from z0, whatever the number of cells
    assert c.get_cell_length() == pytest.approx(0.2) and c.get_z1() == pytest.approx(0.201)
    c.set_static_Bfield(0, 0, 0.5)
    np.testing.assert_array_equal(c.get_static_Bfield(), [[0.0], [0.0], [0.5]])


# ---------------------------------------------------------------- RF_Field functions

def test_phase_frequency_and_period():
    c = Zelvo.Pillbox_Cavity(np.array([[1.0]]), F, 0.1, 0.03)
    _Zelvo.RF_Field_set_frequency(c, 1.0e9)
    assert _Zelvo.RF_Field_get_frequency(c) == pytest.approx(1.0e9, rel=1e-15)
    assert _Zelvo.RF_Field_get_period(c) == pytest.approx(299.792458, rel=1e-15)
    c.set_phid(90)
    assert c.get_phi() == pytest.approx(math.pi / 2, rel=1e-15) and c.get_phid() == pytest.approx(90, rel=1e-15)
    c.set_phi(math.pi)
    assert c.get_phid() == pytest.approx(180, rel=1e-15)
    d = Zelvo.Pillbox_Cavity()
    assert d.get_period() == math.inf and d.get_frequency() == 0.0
    # Powers: nothing for a cavity.
    before = c.get_field_complex(10.0, 0.0, 1.0, 3.0)
    assert c.set_P_map(2.0) is None and c.set_P_actual(8.0) is None
    np.testing.assert_array_equal(c.get_field_complex(10.0, 0.0, 1.0, 3.0)[0], before[0])


ARGUMENT_ONE = [
    ("RF_Field_get_phi", "RF_Field const *", ()),
    ("RF_Field_get_phid", "RF_Field const *", ()),
    ("RF_Field_get_period", "RF_Field const *", ()),
    ("RF_Field_get_frequency", "RF_Field const *", ()),
    ("RF_Field_get_field_abs", "RF_Field const *", (0.0, 0.0, 0.0, 0.0)),
    ("RF_Field_get_field_complex", "RF_Field const *", (0.0, 0.0, 0.0, 0.0)),
    ("RF_Field_set_phi", "RF_Field *", (1.0,)),
    ("RF_Field_set_phid", "RF_Field *", (1.0,)),
    ("RF_Field_set_P_map", "RF_Field *", (1.0,)),
    ("RF_Field_set_P_actual", "RF_Field *", (1.0,)),
    ("RF_Field_set_frequency", "RF_Field *", (1.0,)),
    ("Pillbox_Cavity_get_z0", "Pillbox_Cavity const *", ()),
    ("Pillbox_Cavity_get_coefficients", "Pillbox_Cavity const *", ()),
    ("Pillbox_Cavity_get_static_Bfield", "Pillbox_Cavity const *", ()),
    ("Pillbox_Cavity_set_coefficients", "Pillbox_Cavity *", (np.array([[1.0]]),)),
    ("Pillbox_Cavity_set_cell_length", "Pillbox_Cavity *", (0.1,)),
]


@pytest.mark.parametrize("function, kind, rest", ARGUMENT_ONE, ids=[a[0] for a in ARGUMENT_ONE])
@pytest.mark.parametrize("wrong", [None, "quadrupole"])
def test_argument_one_texts(function, kind, rest, wrong):
    obj = Zelvo.Quadrupole() if wrong else None
    with pytest.raises(TypeError) as caught:
        getattr(_Zelvo, function)(obj, *rest)
    assert str(caught.value) == "in method '%s', argument 1 of type '%s'" % (function, kind)


@pytest.mark.parametrize("call, text", [
    (lambda c: _Zelvo.RF_Field_set_phid(c, "1"), "in method 'RF_Field_set_phid', argument 2 of type 'double'"),
    (lambda c: _Zelvo.RF_Field_get_field_complex(c, 0, 0, 0, "t"),
     "in method 'RF_Field_get_field_complex', argument 5 of type 'double'"),
    (lambda c: _Zelvo.RF_Field_set_frequency(c), "RF_Field_set_frequency expected 2 arguments, got 1"),
    (lambda c: _Zelvo.Pillbox_Cavity_set_cell_length(c, "a"),
     "in method 'Pillbox_Cavity_set_cell_length', argument 2 of type 'double'"),
    (lambda c: _Zelvo.Pillbox_Cavity_set_static_Bfield(c, 0, 0, "b"),
     "in method 'Pillbox_Cavity_set_static_Bfield', argument 4 of type 'double'"),
])
def test_other_argument_texts(cavity, call, text):
    with pytest.raises(TypeError) as caught:
        call(cavity)
    assert str(caught.value) == text


# ---------------------------------------------------------------- fields

@pytest.mark.parametrize("phase_deg", [0.0, 45.0, 90.0, 250.0])
def test_tm010_against_scipy(cavity, phase_deg):
    cavity.set_phid(phase_deg)
    try:
        phase = math.radians(phase_deg)
        for r in (0.0, 17.3, 55.5, 81.0):
            E, B = cavity.get_field_complex(r, 0.0, 2.2, 0.0)
            assert E.dtype == np.complex128 and E.shape == (3,) and B.shape == (3,)
            e = complex(math.cos(phase), math.sin(phase))
            assert E[2] == pytest.approx(E0 * special.j0(K * r) * e, abs=3e-4 * E0)
            # B_theta = i (E0/c) J1(k r) e^{i phase}: in quadrature with Ez.
            assert B[1] == pytest.approx(1j * E0 / C * special.j1(K * r) * e, abs=3e-4 * E0 / C)
            Ereal, Breal = cavity.get_field(r, 0.0, 2.2, 0.0)
            np.testing.assert_allclose(Ereal, E.real, rtol=0, atol=1e-9 * E0)
            np.testing.assert_allclose(Breal, B.real, rtol=0, atol=1e-9 * E0 / C)
    finally:
        cavity.set_phid(0.0)


def test_the_axis_factor_of_tm010(cavity):
    """The field particles see on the axis is E0 times tm010_axis_factor():
    the grid's cubic B-spline at a node weighs it 4/6 and its neighbours 1/6
    along x and along y, over J0 at R/101 and sqrt(2) R/101 (k R = 2.40483).
    An amplitude E0/factor puts E0 on the axis."""
    a = 2.40483 / 101
    factor = (16 + 16 * special.j0(a) + 4 * special.j0(math.sqrt(2) * a)) / 36
    assert Zelvo.Pillbox_Cavity.tm010_axis_factor() == pytest.approx(factor, rel=1e-15)
    assert factor == pytest.approx(0.99990552, abs=1e-8)
    assert cavity.get_field(0.0, 0.0, 2.2, 0.0)[0][2] == pytest.approx(E0 * factor, rel=1e-13)


def test_field_abs_follows_time(cavity):
    period = cavity.get_period()
    E0_abs, B0_abs = cavity.get_field_abs(30.0, 0.0, 2.0, 0.0)
    E1_abs, B1_abs = cavity.get_field_abs(30.0, 0.0, 2.0, period / 4)
    assert E0_abs.dtype == np.float64 and E0_abs.shape == (3,) and B0_abs.shape == (3,)
    assert np.all(E0_abs >= 0) and np.all(B1_abs >= 0)
    # At t = 0 Ez is at its crest and B zero; a quarter period later the reverse.
    assert E0_abs[2] > 1e6 and E1_abs[2] < 1e-6 * E0_abs[2]
    assert B1_abs[1] > 1e-3 and B0_abs[1] < 1e-6 * B1_abs[1]


def test_outside_the_region_and_the_radius(cavity):
    E, B = cavity.get_field_complex(0.0, 0.0, 200.0, 0.0)
    assert not np.any(E) and not np.any(B)
    E, B = cavity.get_field_complex(200.0, 0.0, 2.0, 0.0)
    assert np.all(np.isnan(E.real)) and np.all(E.imag == 0) and np.all(np.isnan(B.real))


def test_unset_t0_warns_and_uses_the_stored_t0(fresh_python):
    code = ("import numpy as np, Zelvo\n"
            "c = Zelvo.Pillbox_Cavity(np.array([[1e7]]), 1.3e9, 0.1, 0.02)\n"
            "print(c.get_field(0, 0, 1, 0)[0][2])\n")
    done = fresh_python(code)
    assert done.returncode == 0, done.stderr
    assert ("the reference time 't0' is not set in Pillbox_Cavity(). Set it or use autophase() "
            "to have Zelvo set it for you.") in done.stderr
    assert float(done.stdout) == pytest.approx(1e7, rel=2e-4)


def test_two_script_threads_building_at_once():
    import threading
    built = {}

    def build(i):
        built[i] = Zelvo.Pillbox_Cavity(np.array([[1e6 * (1 + i % 2)]]), F, 0.1, 0.02)

    threads = [threading.Thread(target=build, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, c in built.items():
        c.set_t0(0.0)
        E, _ = c.get_field(25.0, 0.0, 1.0, 0.0)
        assert E[2] == pytest.approx(1e6 * (1 + i % 2) * special.j0(K * 25.0), rel=3e-4)


# ---------------------------------------------------------------- beams

def test_lattice_gain_threads_and_element_back():
    D = 0.05 * 1000.0  # mm
    cavity = Zelvo.Pillbox_Cavity(np.array([[E0]]), F, 1.0, 0.05)
    cavity.set_nsteps(100)
    line = Zelvo.Lattice()
    line.append(cavity)
    got = line[0]
    assert type(got) is Zelvo.Pillbox_Cavity
    Pc = 1e5
    saved = Zelvo.cvar.number_of_threads
    try:
        results = []
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            M = np.zeros((16, 6))
            M[:, 0] = np.linspace(-20, 20, 16)
            M[:, 5] = Pc
            results.append(line.track(Zelvo.Bunch6d(ELECTRON, 1.0, -1.0, M)).get_phase_space("%x %xp %Pc"))
        np.testing.assert_array_equal(results[0], results[1])
    finally:
        Zelvo.cvar.number_of_threads = saved
    axis = results[0][np.argmin(np.abs(results[0][:, 0])), 2]
    gain = line.track(electron_bunch(Pc)).get_phase_space("%Pc")[0, 0] - Pc
    # Transit-time crest 2 E0 sin(k D/2)/k (V/m mm -> MeV: 1e-9).
    assert gain == pytest.approx(E0 * 2 * math.sin(K * D / 2) / K * 1e-9, rel=1.2e-4)
    assert axis - Pc == pytest.approx(gain * special.j0(K * 1.333), rel=1e-2)


def test_a_lattice_autophase_that_finds_no_crest_says_what_becomes_of_t0(capfd):
    """The reference particle (the bunch's mean, outside the aperture) is
    lost at every phase: the message says t0 is left unset until the element
    tracks a beam, and the lattice's own tracking then sets it to the
    earliest time of the bunch's alive particles."""
    cavity = Zelvo.Pillbox_Cavity(np.array([[E0]]), F, 0.115, 0.05)
    cavity.set_aperture(0.001, 0.001, "circular")
    line = Zelvo.Lattice()
    line.append(cavity)
    cavity = line[0]
    M = np.zeros((2, 6))
    M[:, 0], M[:, 4], M[:, 5] = [10.0, 0.0], [7.0, 3.0], 10.0
    capfd.readouterr()
    line.autophase(Zelvo.Bunch6d(ELECTRON, 1.0, -1.0, M))
    err = capfd.readouterr().err
    assert ("RF_Field::autophase() could not find the crest: the reference particle was lost at every phase "
            "tried; 't0' is left unset, and tracking a beam through the element sets it to the earliest time of "
            "the beam's first bunch") in err
    assert cavity.t0_is_set() and cavity.get_t0() == 3.0


# A cavity switched off (a ring's cavity with VOLT = 0 in a MAD-X table) is
# the exact straight line, while its aperture, the wall at its radius, loses
# what it loses: the closed-form drift through the same circle.  Widened
# beyond the radius, where the field is undefined, the particle that crosses
# the wall is still lost.
@pytest.mark.parametrize("widened", [False, True])
def test_a_cavity_switched_off_is_the_drift_inside_its_wall(widened):
    c = Zelvo.Pillbox_Cavity(np.array([[0.0]]), F, 0.115, 0.5)
    c.set_t0(0.0)
    R = special.jn_zeros(0, 1)[0] * C / (2 * math.pi * F)  # the TM010 wall, m
    if widened:
        c.set_aperture(2 * R, -1, "circular")
    L = c.get_length()
    M = np.zeros((5, 6))
    M[:, 0] = [0.0, 1.0, -3.0, 0.6 * R * 1e3, (R + 0.01) * 1e3]  # mm
    M[:, 1] = [0.0, 2.0, -1.5, 0.5, 0.0]                           # mrad
    M[:, 2] = [0.0, -2.0, 4.0, 0.0, 0.0]
    M[:, 3] = [0.0, 0.5, 3.0, 0.0, 0.0]
    M[:, 5] = 100.0                                                # MeV/c
    lattice = Zelvo.Lattice()
    lattice.append(c)
    tracked = lattice.track(Zelvo.Bunch6d(ELECTRON, 1.0, -1.0, M))
    out = tracked.get_phase_space("%x %xp %y %yp %t", "all")
    beta = 100.0 / math.hypot(100.0, ELECTRON)
    for k in range(4):
        x, xp, y, yp = M[k, :4]
        n = math.sqrt(1 + (xp / 1e3) ** 2 + (yp / 1e3) ** 2)
        np.testing.assert_allclose(out[k, :4], [x + xp * L, xp, y + yp * L, yp], rtol=0, atol=1e-11)
        assert out[k, 4] == pytest.approx(L * 1e3 * n / beta, rel=1e-12)  # mm/c
    assert tracked.get_ngood() == 4 and lattice.get_lost_particles().shape[0] == 1
