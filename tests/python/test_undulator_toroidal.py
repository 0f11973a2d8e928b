"""Undulator and ToroidalHarmonics from Python: constructors and their texts,
accessors, the toroidal matrices' two kinds of setters, derived proxies taken
by the base functions, and the fields through the field queries against
independent references (the undulator's closed form and Maxwell's equations
by finite differences; -mu0 grad Phi with Phi built from mpmath's Legendre
functions of the second kind)."""

import math

import mpmath
import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo

MU0 = 1.25663706212e-6       # T m / A
E_OVER_ME_C = 586.6792055068462  # 1/(T m)


def overload_text(function, prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n" % function
            + "\n".join("    %s" % p for p in prototypes))


UNDULATOR_PROTOTYPES = ["Undulator::Undulator(double,double,double,double)", "Undulator::Undulator(double,double,double)"]
UNDULATOR_OVERLOAD = overload_text("new_Undulator", UNDULATOR_PROTOTYPES)


def grid(n=7, r=4.0, z0=1.0, z1=55.0, seed=3):
    rng = np.random.default_rng(seed)
    return rng.uniform(-r, r, n), rng.uniform(-r, r, n), rng.uniform(z0, z1, n)


def jacobian(element, x, y, z, h):
    """dB_i/dx_j (T/mm) at each point, by fourth-order central differences of
    the many-point field query: an (n, 3, 3) array."""
    J = np.empty((len(x), 3, 3))
    for j in range(3):
        def B(d):
            p = [x.copy(), y.copy(), z.copy()]
            p[j] = p[j] + d
            return element.get_field(p[0], p[1], p[2], np.zeros(1))[1]
        J[:, :, j] = (-B(2 * h) + 8 * B(h) - 8 * B(-h) + B(-2 * h)) / (12 * h)
    return J


def assert_maxwell(element, x, y, z, h=1e-3, rtol=1e-7):
    J = jacobian(element, x, y, z, h)
    scale = np.abs(J).max(axis=(1, 2))
    assert (scale > 0).all()
    div = J[:, 0, 0] + J[:, 1, 1] + J[:, 2, 2]
    curl = np.stack([J[:, 2, 1] - J[:, 1, 2], J[:, 0, 2] - J[:, 2, 0], J[:, 1, 0] - J[:, 0, 1]], axis=1)
    np.testing.assert_array_less(np.abs(div), rtol * scale)
    np.testing.assert_array_less(np.abs(curl).max(axis=1), rtol * scale)


# ================================================================ Undulator

@pytest.mark.parametrize("arguments, length, nsteps", [
    ((0.02, 1.5, 10), 0.2, 100), ((0.02, 1.5, 10, 0), 0.2, 100), ((0.03, 1, 100), 3.0, 1000),
    ((0.05, 2, 2.57, -40.0), 0.1285, 25), ((1, True, 3), 3.0, 30)])
def test_undulator_construction(arguments, length, nsteps):
    u = Zelvo.Undulator(*arguments)
    period, K = arguments[0], arguments[1]
    assert u.get_length() == pytest.approx(length, rel=1e-15)
    assert u.get_nsteps() == nsteps
    assert u.get_B() == pytest.approx(K * 2 * math.pi / period / E_OVER_ME_C, rel=1e-15)
    for getter in (u.get_static_Efield, u.get_static_Bfield):
        value = getter()
        assert value.shape == (3, 1) and value.dtype == np.float64 and not value.any()


def test_undulator_peak_field_of_the_example():
    assert Zelvo.Undulator(0.02, 1.5, 10).get_B() == pytest.approx(0.803231, abs=1e-6)
    assert Zelvo.Undulator(0.02, 1.5, 10).get_B() == Zelvo.Undulator(0.02, 1.5, 10, 0).get_B()


@pytest.mark.parametrize("arguments, text", [
    ((), UNDULATOR_OVERLOAD),
    ((0.02,), UNDULATOR_OVERLOAD),
    ((0.02, 1.5), UNDULATOR_OVERLOAD),
    ((0.02, 1.5, 10, 0, 1), "new_Undulator expected at most 4 arguments, got 5\nAdditional information:\n"
     + UNDULATOR_OVERLOAD),
] + [(tuple("x" if i == k else 1.0 for i in range(n)),
      "in method 'new_Undulator', argument %d of type 'double'\nAdditional information:\n%s" % (k + 1, UNDULATOR_OVERLOAD))
     for n in (3, 4) for k in range(n)])
def test_undulator_constructor_texts(arguments, text):
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_Undulator(*arguments)
    assert str(caught.value) == text


def test_undulator_accessors_and_their_texts():
    u = Zelvo.Undulator(0.02, 1.5, 10)
    u.set_static_Bfield(1, 2, 3)
    np.testing.assert_array_equal(u.get_static_Bfield(), [[1.0], [2.0], [3.0]])
    assert not u.get_static_Efield().any()
    u.set_static_Efield(0, 0, 1e6)
    u.set_B(0.5)
    assert u.get_B() == 0.5 and u.get_length() == pytest.approx(0.2) and u.get_nsteps() == 100
    np.testing.assert_array_equal(u.get_static_Bfield(), [[1.0], [2.0], [3.0]])
    np.testing.assert_array_equal(u.get_static_Efield(), [[0.0], [0.0], [1e6]])
    with pytest.raises(TypeError) as caught:
        _Zelvo.Undulator_set_B(u, "x")
    assert str(caught.value) == "in method 'Undulator_set_B', argument 2 of type 'double'"
    with pytest.raises(TypeError) as caught:
        _Zelvo.Undulator_set_static_Efield(u, 1, 2, "3")
    assert str(caught.value) == "in method 'Undulator_set_static_Efield', argument 4 of type 'double'"
    with pytest.raises(TypeError) as caught:
        _Zelvo.Undulator_set_B(u)
    assert str(caught.value) == "Undulator_set_B expected 2 arguments, got 1"
    assert u.get_B() == 0.5 and u.get_static_Efield()[2, 0] == 1e6
    for function, kind, rest in [("get_B", "const *", ()), ("get_static_Efield", "const *", ()),
                                 ("get_static_Bfield", "const *", ()), ("set_B", "*", (1.0,)),
                                 ("set_static_Efield", "*", (0, 0, 0)), ("set_static_Bfield", "*", (0, 0, 0))]:
        for wrong in (None, Zelvo.ConstantField(1.0), Zelvo.ToroidalHarmonics(1.0, 0.5)):
            with pytest.raises(TypeError) as caught:
                getattr(_Zelvo, "Undulator_" + function)(wrong, *rest)
            assert str(caught.value) == "in method 'Undulator_%s', argument 1 of type 'Undulator %s'" % (function, kind)
    assert _Zelvo.delete_Undulator(None) is None
    with pytest.raises(TypeError, match=r"^in method 'delete_Undulator', argument 1 of type 'Undulator \*'$"):
        _Zelvo.delete_Undulator(Zelvo.Drift())


def test_undulator_on_axis_field_and_its_phase():
    period, K = 0.03, 1.2
    B0 = K * 2 * math.pi / period / E_OVER_ME_C
    u = Zelvo.Undulator(period, K, 4, 250.0)
    z = np.array([0.0, 3.0, 7.5, 15.0, 22.5, 30.0, 41.0, 120.0])
    E, B = u.get_field(np.zeros(1), np.zeros(1), z, np.zeros(1))
    np.testing.assert_allclose(B[:, 1], B0 * np.cos(2 * math.pi * z / 30.0), rtol=0, atol=1e-15)
    assert not B[:, 0].any() and not E.any()
    np.testing.assert_allclose(B[:, 2], 0, atol=1e-15)
    _, b = u.get_field(0, 0, 15.0, 0)
    assert b.shape == (3,) and b[1] == pytest.approx(-B0, rel=1e-15)
    # Outside the length, and beyond the half width, nothing (not NaN).
    u.set_width(0.01)
    u.set_static_Bfield(0, 0, 0.1)
    for point in [(0, 0, -0.001), (0, 0, 120.001), (5.001, 0, 10)]:
        E, B = u.get_field(*point, 0)
        assert not E.any() and not B.any()


@pytest.mark.parametrize("kx2_over_ku2", [0.0, 0.4, -0.6, 1.8])
def test_undulator_field_is_the_closed_form_and_satisfies_maxwell(kx2_over_ku2):
    period, K = 0.04, 1.5
    ku = 2 * math.pi / period
    kx2 = kx2_over_ku2 * ku * ku
    u = Zelvo.Undulator(period, K, 2, kx2)
    B0 = u.get_B()
    x, y, z = grid(r=4.0, z0=2.0, z1=78.0)
    X, Y, Z = x / 1000, y / 1000, z / 1000
    kx, ky = np.sqrt(complex(kx2)), np.sqrt(complex(ku * ku - kx2))
    # By = B0 cosh(kx x) cosh(ky y) cos(ku z) with kx^2 + ky^2 = ku^2, and the
    # components of -grad of its potential; complex roots cover every sign.
    a, da = np.cosh(kx * X), kx * np.sinh(kx * X)
    b, db = np.sinh(ky * Y) / ky, np.cosh(ky * Y)
    expected = np.stack([B0 * np.cos(ku * Z) * da * b, B0 * np.cos(ku * Z) * a * db,
                         -B0 * ku * np.sin(ku * Z) * a * b], axis=1)
    assert np.abs(expected.imag).max() < 1e-15
    _, B = u.get_field(x, y, z, np.zeros(1))
    np.testing.assert_allclose(B, expected.real, rtol=0, atol=1e-13)
    assert_maxwell(u, x, y, z)
    # kx^2 > 0: the field grows with |x|; kx^2 < 0: it falls.
    By_off = u.get_field(8.0, 0, 0, 0)[1][1]
    assert (By_off > B0) if kx2 > 0 else (By_off < B0) if kx2 < 0 else (By_off == B0)


# ================================================================ ToroidalHarmonics

def test_toroidal_construction():
    t = Zelvo.ToroidalHarmonics(1.0, 0.6)
    assert t.get_a() == pytest.approx(0.8, rel=1e-15) and t.M00 == 0.0 and type(t.M00) is float
    for name in ("Mcc", "Mcs", "Msc", "Mss"):
        value = getattr(t, name)
        assert value.shape == (0, 0) and value.dtype == np.float64
    assert t.get_length() == 0.0
    for getter in (t.get_static_Efield, t.get_static_Bfield):
        assert getter().shape == (3, 1) and not getter().any()
    assert math.isnan(Zelvo.ToroidalHarmonics(1.0, 2.0).get_a())
    assert math.isnan(Zelvo.ToroidalHarmonics(0.0, 0.0).get_a())
    assert Zelvo.ToroidalHarmonics(2, 0).get_a() == 2.0


@pytest.mark.parametrize("arguments, text", [
    ((1.0,), "new_ToroidalHarmonics expected 2 arguments, got 1"),
    ((1.0, 2.0, 3.0), "new_ToroidalHarmonics expected 2 arguments, got 3"),
    (("a", 1.0), "in method 'new_ToroidalHarmonics', argument 1 of type 'double'"),
    ((1.0, None), "in method 'new_ToroidalHarmonics', argument 2 of type 'double'"),
])
def test_toroidal_constructor_texts(arguments, text):
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_ToroidalHarmonics(*arguments)
    assert str(caught.value) == text


@pytest.mark.parametrize("name", ["Mcc", "Mcs", "Msc", "Mss"])
@pytest.mark.parametrize("value, expected", [
    (np.ones((3, 4)), np.ones((3, 4))),
    (np.array([1.0, 2.0]), [[1.0, 2.0]]),
    (5.0, [[5.0]]),
    (np.arange(6).reshape(2, 3), [[0, 1, 2], [3, 4, 5]]),
    (np.ones((4, 2))[::2].T, np.ones((2, 2))),
    (np.zeros((0, 3)), np.zeros((0, 0))),
])
def test_toroidal_matrix_setters(name, value, expected):
    t = Zelvo.ToroidalHarmonics(1.0, 0.6)
    getattr(t, "set_" + name)(value)
    stored = getattr(t, name)
    np.testing.assert_array_equal(stored, expected)
    assert stored.shape == np.asarray(expected).shape and stored.dtype == np.float64
    # A copy: changing it leaves the element as it was.
    if stored.size:
        stored[0, 0] = -99.0
        np.testing.assert_array_equal(getattr(t, name), expected)
    # The data member's own setter takes a wrapped MatrixNd only; anything
    # else is refused and changes nothing.
    for wrong, text in [(np.ones((2, 2)), "in method 'ToroidalHarmonics_%s_set', argument 2 of type 'MatrixNd'"),
                        (2.0, "in method 'ToroidalHarmonics_%s_set', argument 2 of type 'MatrixNd'"),
                        (t, "in method 'ToroidalHarmonics_%s_set', argument 2 of type 'MatrixNd'"),
                        (None, "invalid null reference in method 'ToroidalHarmonics_%s_set', argument 2 of type 'MatrixNd'")]:
        with pytest.raises(TypeError) as caught:
            setattr(t, name, wrong)
        assert str(caught.value) == text % name
        np.testing.assert_array_equal(getattr(t, name), expected)
    # Arrays NumPy cannot take as float64 matrices are refused, unchanged.
    for wrong in (np.ones((2, 2, 2)), np.ones((2, 2), dtype=complex), "abc"):
        with pytest.raises((TypeError, ValueError)):
            getattr(t, "set_" + name)(wrong)
        np.testing.assert_array_equal(getattr(t, name), expected)


def test_toroidal_scalar_member_and_texts():
    t = Zelvo.ToroidalHarmonics(1.0, 0.6)
    t.M00 = 2
    assert t.M00 == 2.0 and _Zelvo.ToroidalHarmonics_M00_get(t) == 2.0
    with pytest.raises(TypeError) as caught:
        _Zelvo.ToroidalHarmonics_M00_set(t, "x")
    assert str(caught.value) == "in method 'ToroidalHarmonics_M00_set', argument 2 of type 'double'"
    assert t.M00 == 2.0
    cases = [("M00_get", "*", ()), ("M00_set", "*", (1.0,)), ("Mcc_get", "*", ()), ("Mss_set", "*", (None,)),
             ("set_Mcs", "*", (np.ones(2),)), ("get_a", "const *", ()), ("get_static_Bfield", "const *", ()),
             ("set_static_Efield", "*", (0, 0, 0)), ("delete_ToroidalHarmonics", "*", ())]
    for function, kind, rest in cases:
        name = function if function.startswith("delete_") else "ToroidalHarmonics_" + function
        # (None as the object is refused once the other arguments converted,
        # and no MatrixNd object exists for Mss_set.)
        for wrong in ((Zelvo.Undulator(0.03, 1, 1),) if function.startswith("delete_") or function == "Mss_set"
                      else (None, Zelvo.Undulator(0.03, 1, 1))):
            with pytest.raises(TypeError) as caught:
                getattr(_Zelvo, name)(wrong, *rest)
            assert str(caught.value) == "in method '%s', argument 1 of type 'ToroidalHarmonics %s'" % (name, kind)
    with pytest.raises(TypeError) as caught:
        _Zelvo.ToroidalHarmonics_set_Mcc(t)
    assert str(caught.value) == "ToroidalHarmonics_set_Mcc expected 2 arguments, got 1"
    assert _Zelvo.delete_ToroidalHarmonics(None) is None


def test_derived_proxies_are_taken_by_the_base_functions():
    for e in (Zelvo.Undulator(0.03, 1.0, 2), Zelvo.ToroidalHarmonics(0.125, 0.075)):
        name = type(e).__name__
        _Zelvo.GenericField_set_length(e, 0.25)
        assert _Zelvo.Element_get_length(e) == 0.25
        assert _Zelvo.Parallel_ODE_Solver_set_odeint_algorithm(e, "rk4") is True
        assert e.get_odeint_algorithm() == "rk4"
        _Zelvo.Element_set_aperture(e, 0.01)
        assert not e.is_point_inside_aperture(10.0, 0) and e.is_point_inside_aperture(9.9, 0)
        clone = e.clone()
        assert type(clone) is type(e) and clone.get_length() == 0.25, name
        # No class of its own takes an unrelated element.
        for function in ("ConstantField_get_static_Bfield", "TimeDependent_Field_get_t0"):
            with pytest.raises(TypeError, match="argument 1 of type"):
                getattr(_Zelvo, function)(e)


# The toroidal coordinates of a point (mm), from its distances d1, d2 to the
# far and near side of the focal ring of radius a in its meridian plane.
def toroidal_coordinates(a, x, y, z):
    rho = mpmath.hypot(x, y)
    d1, d2 = mpmath.hypot(rho + a, z), mpmath.hypot(rho - a, z)
    eta = mpmath.log(d1 / d2)
    cos_xi = (d1 ** 2 + d2 ** 2 - 4 * a * a) / (2 * d1 * d2)
    xi = mpmath.acos(cos_xi) * (1 if z > 0 else -1)
    return eta, xi, mpmath.atan2(y, x)


def toroidal_potential(a, kind, n, m, coefficient, x, y, z):
    """Phi (A) of one harmonic, with mpmath's Q^m_{n-1/2} of type 3 (argument
    above 1), whose phase e^{i m pi} the expansion leaves out."""
    eta, xi, phi = toroidal_coordinates(a, x, y, z)
    Q = (-1) ** m * mpmath.re(mpmath.legenq(n - 0.5, m, mpmath.cosh(eta), type=3))
    angle = {"cc": mpmath.cos(n * xi) * mpmath.cos(m * phi), "cs": mpmath.sin(n * xi) * mpmath.cos(m * phi),
             "sc": mpmath.cos(n * xi) * mpmath.sin(m * phi), "ss": mpmath.sin(n * xi) * mpmath.sin(m * phi)}[kind]
    return coefficient * mpmath.sqrt(mpmath.cosh(eta) - mpmath.cos(xi)) * Q * angle


TOROIDAL_POINTS = [(60.0, 10.0, 20.0), (-90.0, 40.0, -15.0), (30.0, -110.0, 5.0), (140.0, 25.0, -0.5)]


@pytest.mark.parametrize("kind, n, m", [("cc", 0, 0), ("cc", 1, 0), ("cc", 2, 3), ("cc", 0, 2), ("cs", 1, 1),
                                        ("cs", 3, 0), ("sc", 2, 1), ("ss", 3, 2), ("ss", 1, 4)])
def test_single_harmonic_is_minus_mu0_grad_phi(kind, n, m):
    a, coefficient = 100.0, 40.0  # mm (R = 125 mm, r = 75 mm), A
    t = Zelvo.ToroidalHarmonics(0.125, 0.075)
    matrices = {k: np.zeros((n + 1, m + 1)) for k in ("cc", "cs", "sc", "ss")}
    matrices[kind][n, m] = coefficient
    t.set_Mcc(matrices["cc"])
    t.set_Mcs(matrices["cs"])
    t.set_Msc(matrices["sc"])
    t.set_Mss(matrices["ss"])
    points = np.array(TOROIDAL_POINTS)
    _, B = t.get_field(points[:, 0], points[:, 1], points[:, 2], np.zeros(1))
    h = mpmath.mpf("1e-3")
    with mpmath.workdps(30):
        for (x, y, z), b in zip(TOROIDAL_POINTS, B):
            grad = []
            for j in range(3):
                def f(d):
                    q = [mpmath.mpf(x), mpmath.mpf(y), mpmath.mpf(z)]
                    q[j] += d
                    return toroidal_potential(a, kind, n, m, coefficient, *q)
                grad.append(float((-f(2 * h) + 8 * f(h) - 8 * f(-h) + f(-2 * h)) / (12 * h)) * 1000)  # A/m
            expected = -MU0 * np.array(grad)
            np.testing.assert_allclose(b, expected, rtol=0, atol=1e-9 * np.abs(expected).max())


def test_azimuthal_term_is_the_field_of_a_straight_current():
    t = Zelvo.ToroidalHarmonics(0.125, 0.075)
    t.M00 = 250.0
    x, y, z = grid(n=9, r=150.0, z0=-60.0, z1=60.0)
    _, B = t.get_field(x, y, z, np.zeros(1))
    rho = np.hypot(x, y) / 1000
    B_phi = -MU0 * t.M00 / rho   # a current -2 pi M00 along the axis
    np.testing.assert_allclose(B[:, 0], -B_phi * y / 1000 / rho, rtol=1e-11)
    np.testing.assert_allclose(B[:, 1], B_phi * x / 1000 / rho, rtol=1e-11)
    np.testing.assert_allclose(B[:, 2], 0, atol=1e-11 * np.abs(B_phi).max())
    # On the axis, the static field only.
    t.set_static_Bfield(0.1, 0.2, 0.3)
    np.testing.assert_array_equal(t.get_field(0, 0, 12.0, 0)[1], [0.1, 0.2, 0.3])


def test_toroidal_field_satisfies_maxwell_and_zero_pairs_change_nothing():
    rng = np.random.default_rng(11)
    t = Zelvo.ToroidalHarmonics(0.125, 0.075)
    for name in ("Mcc", "Mcs", "Msc", "Mss"):
        getattr(t, "set_" + name)(rng.uniform(-30, 30, (4, 4)))
    t.M00 = 5.0
    x, y, z = np.array([60.0, -90.0, 30.0, 140.0]), np.array([10.0, 40.0, -110.0, 25.0]), np.array([20.0, -15.0, 5.0, 0.0])
    assert_maxwell(t, x, y, z)
    E, B = t.get_field(x, y, z, np.zeros(1))
    # The same set inside larger matrices of zeros (orders so high that their
    # special functions would overflow), and with a short Mss read as zeros.
    padded = Zelvo.ToroidalHarmonics(0.125, 0.075)
    padded.M00 = 5.0
    for name in ("Mcc", "Mcs", "Msc", "Mss"):
        big = np.zeros((200, 6))
        big[:4, :4] = getattr(t, name)
        getattr(padded, "set_" + name)(big)
    np.testing.assert_array_equal(padded.get_field(x, y, z, np.zeros(1))[1], B)
    short = t.clone()
    mss = t.Mss
    mss[3, :] = 0
    short.set_Mss(mss[:3])
    zeroed = t.clone()
    zeroed.set_Mss(mss)
    np.testing.assert_array_equal(short.get_field(x, y, z, np.zeros(1))[1], zeroed.get_field(x, y, z, np.zeros(1))[1])
    # A term whose special function overflows makes the field NaN.
    failing = Zelvo.ToroidalHarmonics(0.125, 0.075)
    failing.set_Mcc(np.eye(181)[180:])  # order n = 0, m = 180
    E, B = failing.get_field(80.0, 10.0, 5.0, 0)
    assert np.isnan(E).all() and np.isnan(B).all()
