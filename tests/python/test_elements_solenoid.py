"""Solenoids and current loops from Python: construction, the views of the
nominal field, which setters rebuild the field, argument texts, and their
fields checked against independent integrations: the solenoid against a
Biot-Savart quadrature over its current sheets, the loop against SciPy's
complete elliptic integrals."""

import math

import numpy as np
import pytest
from scipy import integrate, optimize, special

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

from binding_texts import overload_text

A_PER_T_M = 795774.715023846       # 1/mu0, as the solenoid's current views use it
COIL_A_PER_T_M = 795774.7154594767  # 1/mu0 = 1/(4 pi 1e-7), as the loop's current uses it
NAN = float("nan")




SOLENOID_PROTOTYPES = ["Solenoid::Solenoid()", "Solenoid::Solenoid(double,double,double)", "Solenoid::Solenoid(double,double)",
                       "Solenoid::Solenoid(double)", "Solenoid::Solenoid(double,double,double,double,int)"]
SET_R_PROTOTYPES = ["Solenoid::set_R(double,double)", "Solenoid::set_R(double)"]
COIL_PROTOTYPES = ["Coil::Coil()", "Coil::Coil(double,double,double)"]


# ---------------------------------------------------------------- independent fields

def sheet_radii(R1, R2, n):
    """Radii (mm) of n sheets carrying 1/n of the current each, midway
    between n + 1 evenly spaced boundaries; one sheet when R1 = R2."""
    if R1 == R2:
        return [R1]
    edges = np.linspace(R1, R2, n + 1)
    return list((edges[1:] + edges[:-1]) / 2)


def sheet_field(B0, L_mm, a, r, z):
    """(Br, Bz) in T of a current sheet of radius a (mm) and length L_mm,
    centred at z = 0, whose long-solenoid field would be B0, at (r, z) mm.
    Biot-Savart over the sheet: the integral along the sheet in closed form,
    the one around it by adaptive quadrature."""
    def primitive(phi, u):        # u = z' - z along the sheet
        rho2 = r * r + a * a - 2 * a * r * math.cos(phi)
        d = math.sqrt(rho2 + u * u)
        return u / (rho2 * d), 1 / d

    def integrand(phi, component):
        low, high = primitive(phi, -L_mm / 2 - z), primitive(phi, L_mm / 2 - z)
        if component == 0:
            return math.cos(phi) * (high[1] - low[1])
        return (a - r * math.cos(phi)) * (high[0] - low[0])

    scale = B0 * a / (4 * math.pi)
    # The integrand is even in phi: twice the integral over [0, pi].
    Br = 2 * scale * integrate.quad(integrand, 0, math.pi, args=(0,), epsabs=0, epsrel=1e-10, limit=200)[0]
    Bz = 2 * scale * integrate.quad(integrand, 0, math.pi, args=(1,), epsabs=0, epsrel=1e-10, limit=200)[0]
    return Br, Bz


def solenoid_field(B0, L_mm, radii, r, z):
    fields = [sheet_field(B0, L_mm, a, r, z) for a in radii]
    return tuple(sum(f[i] for f in fields) / len(radii) for i in (0, 1))


def solenoid_axis(B0, L_mm, radii, z):
    """On-axis field of finite sheets centred at z = 0 (closed form)."""
    def one(a):
        return B0 / 2 * ((z + L_mm / 2) / math.hypot(z + L_mm / 2, a) - (z - L_mm / 2) / math.hypot(z - L_mm / 2, a))
    return sum(one(a) for a in radii) / len(radii)


def loop_field(B0, a, r, z):
    """(Br, Bz) of a current loop of radius a with centre field B0 at (r, z)
    from the loop's centre (mm), from the complete elliptic integrals."""
    m = 4 * a * r / ((a + r) ** 2 + z ** 2)
    K, E = special.ellipk(m), special.ellipe(m)
    s = math.sqrt((a + r) ** 2 + z ** 2)
    d = (a - r) ** 2 + z ** 2
    mu0_I_over_2pi = a * B0 / math.pi          # mu0 I = 2 a B0
    Bz = mu0_I_over_2pi / s * (K + (a * a - r * r - z * z) / d * E)
    Br = 0.0 if r == 0 else mu0_I_over_2pi * z / (r * s) * (-K + (a * a + r * r + z * z) / d * E)
    return Br, Bz


def cylindrical(element, r, z_from_entrance, angle=0.3):
    """(Br, Bz) of an element's field query at radius r (mm) in the azimuth
    `angle`; the azimuthal component must vanish."""
    E, B = element.get_field(r * math.cos(angle), r * math.sin(angle), z_from_entrance, 0.0)
    assert not E.any()
    Br = B[0] * math.cos(angle) + B[1] * math.sin(angle)
    Bphi = -B[0] * math.sin(angle) + B[1] * math.cos(angle)
    assert abs(Bphi) <= 1e-12 * (abs(Br) + abs(B[2]) + 1e-300)
    return Br, B[2]


# ---------------------------------------------------------------- Solenoid

@pytest.mark.parametrize("arguments, L, R1, R2", [
    ((), 0.0, 0.0, 0.0),
    ((1.0,), 1.0, 0.0, 0.0),
    ((1.0, 2.0), 1.0, 0.0, 0.0),
    ((1.0, 2.0, 0.1), 1.0, 0.1, 0.1),
    ((0.5, 1.0, 0.1, 0.2, 4), 0.5, 0.1, 0.2),
])
def test_solenoid_constructors(arguments, L, R1, R2):
    s = Zelvo.Solenoid(*arguments)
    B0 = arguments[1] if len(arguments) > 1 else 0.0
    assert (s.get_length(), s.get_inner_R(), s.get_outer_R()) == (L, R1, R2)
    assert s.get_KS(299.792458) == pytest.approx(B0, rel=1e-15)
    assert s.get_max_current() == pytest.approx(B0 * L * A_PER_T_M, rel=1e-15)
    if R1 > 0:
        assert (s.get_aperture_shape(), s.get_aperture_x(), s.get_aperture_y()) == ("circular", R1, R1)
    if not arguments:
        assert s.get_aperture_shape() == "none"


def test_solenoid_views_of_the_nominal_field():
    s = Zelvo.Solenoid(1.0, 2.0, 0.1)
    assert s.get_KS(299.792458) == 2.0
    assert s.get_max_current() == pytest.approx(2 * A_PER_T_M, rel=1e-15)
    assert s.get_current_density() == float("inf")
    thick = Zelvo.Solenoid(0.5, 1.0, 0.1, 0.2, 4)
    assert thick.get_current_density() == pytest.approx(A_PER_T_M / 100, rel=1e-14)
    s.set_KS(2.0, 100.0)
    assert s.get_KS(100.0) == pytest.approx(2.0, rel=1e-15)
    B0 = 0.6671281903963041
    assert s.get_max_current() == pytest.approx(B0 * 1.0 * A_PER_T_M, rel=1e-15)
    s.set_length(2.0)
    assert s.get_KS(100.0) == pytest.approx(2.0, rel=1e-15)
    assert s.get_max_current() == pytest.approx(2 * B0 * A_PER_T_M, rel=1e-15)
    s.set_max_current(12345.0)
    assert s.get_max_current() == pytest.approx(12345.0, rel=1e-15)
    thick.set_current_density(5000.0)
    assert thick.get_current_density() == pytest.approx(5000.0, rel=1e-14)
    empty = Zelvo.Solenoid()
    assert (empty.get_KS(1.0), empty.get_inner_R(), empty.get_outer_R(), empty.get_max_current()) == (0, 0, 0, 0)
    assert math.isnan(empty.get_current_density())
    for z in (-1.0, 0.0, 0.5, 1e3):
        assert not empty.get_field(0.0, 0.0, z, 0.0)[1].any()
        assert not empty.get_field(3.0, -4.0, z, 0.0)[1].any()


def test_solenoid_aperture():
    s = Zelvo.Solenoid(1.0, 1.0, 0.1, 0.2, 1)
    assert (s.get_aperture_shape(), s.get_aperture_x()) == ("circular", 0.1)
    s.set_R(0.05, 0.2)
    assert (s.get_aperture_x(), s.get_inner_R(), s.get_outer_R()) == (0.05, 0.05, 0.2)
    s.set_aperture(0.03, 0.04, "rectangular")
    s.set_KS(1.0, 1000.0)
    s.set_length(0.8)
    s.set_max_current(1e5)
    s.set_current_density(1e3)
    assert (s.get_aperture_shape(), s.get_aperture_x(), s.get_aperture_y()) == ("rectangular", 0.03, 0.04)
    s.set_R(0.07)
    assert (s.get_aperture_shape(), s.get_aperture_x(), s.get_inner_R(), s.get_outer_R()) == ("circular", 0.07, 0.07, 0.07)


SOLENOID_ERRORS = [
    (lambda s: _Zelvo.new_Solenoid(1, 1, 0.1, 0.2), TypeError, overload_text("new_Solenoid", SOLENOID_PROTOTYPES)),
    (lambda s: _Zelvo.new_Solenoid(1, 1, 0.1, 0.2, 2.0), TypeError,
     "in method 'new_Solenoid', argument 5 of type 'int'\nAdditional information:\n" + overload_text("new_Solenoid", SOLENOID_PROTOTYPES)),
    (lambda s: _Zelvo.new_Solenoid(1, 1, 0.1, 0.2, 2**31), OverflowError, "in method 'new_Solenoid', argument 5 of type 'int'"),
    (lambda s: _Zelvo.new_Solenoid("1"), TypeError,
     "in method 'new_Solenoid', argument 1 of type 'double'\nAdditional information:\n" + overload_text("new_Solenoid", SOLENOID_PROTOTYPES)),
    (lambda s: _Zelvo.new_Solenoid(1, 1, 0.1, 0.2, 2, 3), TypeError,
     "new_Solenoid expected at most 5 arguments, got 6\nAdditional information:\n" + overload_text("new_Solenoid", SOLENOID_PROTOTYPES)),
    (lambda s: _Zelvo.Solenoid_set_R(s), TypeError, overload_text("Solenoid_set_R", SET_R_PROTOTYPES)),
    (lambda s: _Zelvo.Solenoid_set_R(s, 0.1, 0.2, 0.3), TypeError,
     "Solenoid_set_R expected at most 3 arguments, got 4\nAdditional information:\n" + overload_text("Solenoid_set_R", SET_R_PROTOTYPES)),
    (lambda s: _Zelvo.Solenoid_set_R(s, 0.1, "0.2"), TypeError,
     "in method 'Solenoid_set_R', argument 3 of type 'double'\nAdditional information:\n" + overload_text("Solenoid_set_R", SET_R_PROTOTYPES)),
    (lambda s: _Zelvo.Solenoid_set_R(None, 0.1), TypeError,
     "in method 'Solenoid_set_R', argument 1 of type 'Solenoid *'\nAdditional information:\n" + overload_text("Solenoid_set_R", SET_R_PROTOTYPES)),
    (lambda s: _Zelvo.Solenoid_get_KS(None, 1.0), TypeError, "in method 'Solenoid_get_KS', argument 1 of type 'Solenoid const *'"),
    (lambda s: _Zelvo.Solenoid_set_KS(s, 1.0), TypeError, "Solenoid_set_KS expected 3 arguments, got 2"),
    (lambda s: _Zelvo.Solenoid_set_KS(Zelvo.Coil(), 1.0, 1.0), TypeError, "in method 'Solenoid_set_KS', argument 1 of type 'Solenoid *'"),
    (lambda s: _Zelvo.Solenoid_set_max_current(s, "1"), TypeError, "in method 'Solenoid_set_max_current', argument 2 of type 'double'"),
    (lambda s: _Zelvo.Solenoid_get_inner_R(None), TypeError, "in method 'Solenoid_get_inner_R', argument 1 of type 'Solenoid const *'"),
]


@pytest.fixture(scope="module")
def solenoid():
    return Zelvo.Solenoid(1.0, 1.0, 0.1)


@pytest.mark.parametrize("call, exception, text", SOLENOID_ERRORS)
def test_solenoid_texts(solenoid, call, exception, text):
    s = solenoid
    with pytest.raises(exception) as caught:
        call(s)
    assert str(caught.value) == text
    assert (s.get_KS(299.792458), s.get_inner_R(), s.get_length()) == (1.0, 0.1, 1.0)


@pytest.mark.parametrize("n", [0, -1, -5])
def test_solenoid_needs_a_sheet(n):
    with pytest.raises(RuntimeError, match="at least 1"):
        Zelvo.Solenoid(1.0, 1.0, 0.1, 0.2, n)


GEOMETRIES = [
    # (L m, B0 T, R1 m, R2 m, n): one sheet, and several layers
    (0.4, 1.5, 0.05, 0.05, 1),
    (0.3, -2.0, 0.04, 0.07, 3),
]


@pytest.mark.parametrize("L, B0, R1, R2, n", GEOMETRIES)
def test_solenoid_field_on_and_off_the_axis(L, B0, R1, R2, n):
    s = Zelvo.Solenoid(L, B0, R1, R2, n)
    radii = sheet_radii(R1 * 1000, R2 * 1000, n)
    L_mm, centre = L * 1000, L * 500
    # On the axis: the closed form of the finite sheets.
    for z in [0.0, 0.3 * L_mm, L_mm / 2, L_mm + 20.0, -30.0]:
        E, B = s.get_field(0.0, 0.0, z, 0.0)
        assert B[0] == 0 and B[1] == 0, z
        assert B[2] == pytest.approx(solenoid_axis(B0, L_mm, radii, z - centre), rel=2e-4, abs=1e-9 * abs(B0)), z
    # Off the axis, from the table (r < 2 R2) and from the exact sum beyond.
    points = [(0.5 * R1 * 1000, 0.1 * L_mm), (0.9 * R1 * 1000, 0.45 * L_mm), (1.3 * R2 * 1000, 0.2 * L_mm),
              (1.5 * R2 * 1000, L_mm + 15.0), (2.5 * R2 * 1000, 0.3 * L_mm), (3.0 * R2 * 1000, -40.0)]
    for r, z in points:
        Br, Bz = cylindrical(s, r, z)
        Br0, Bz0 = solenoid_field(B0, L_mm, radii, r, z - centre)
        scale = abs(B0) * 1e-3 if r < 2 * R2 * 1000 else abs(B0) * 1e-7
        assert Br == pytest.approx(Br0, abs=scale), (r, z)
        assert Bz == pytest.approx(Bz0, abs=scale), (r, z)
    # Br vanishes on the axis and in the centre plane.
    for r in [0.0, 0.3 * R1 * 1000, 1.5 * R2 * 1000, 3 * R2 * 1000]:
        assert abs(cylindrical(s, r, centre)[0]) <= 1e-12 * abs(B0), r


def test_solenoid_fringe_ends_where_the_axis_field_is_one_ten_thousandth():
    L, B0, R = 0.2, 1.0, 0.05
    s = Zelvo.Solenoid(L, B0, R)
    L_mm, a = L * 1000, R * 1000
    centre_field = solenoid_axis(B0, L_mm, [a], 0.0)
    F = optimize.brentq(lambda d: solenoid_axis(B0, L_mm, [a], L_mm / 2 + d) / centre_field - 1e-4, 1.0, 1e5, xtol=1e-9)
    exit_mm = L_mm                                   # exit face, from the entrance
    inside = s.get_field(0.0, 0.0, exit_mm + 0.99 * F, 0.0)[1][2]
    assert inside / centre_field == pytest.approx(solenoid_axis(B0, L_mm, [a], L_mm / 2 + 0.99 * F) / centre_field, rel=1e-2)
    assert 1e-4 < inside / centre_field < 1.1e-4
    assert s.get_field(0.0, 0.0, exit_mm + 1.01 * F, 0.0)[1][2] == 0.0
    assert s.get_field(0.0, 0.0, -1.01 * F, 0.0)[1][2] == 0.0
    assert s.get_field(0.0, 0.0, -0.99 * F, 0.0)[1][2] == pytest.approx(inside, rel=1e-9)


SETTERS = [
    ("set_KS", (3.0, 500.0), lambda L, B0, R1, R2: (L, 3.0 * 500.0 / 299.792458, R1, R2)),
    ("set_length", (0.6,), lambda L, B0, R1, R2: (0.6, B0, R1, R2)),
    ("set_max_current", (2e5,), lambda L, B0, R1, R2: (L, 2e5 / (L * A_PER_T_M), R1, R2)),
    ("set_current_density", (4e3,), lambda L, B0, R1, R2: (L, (R2 - R1) * 1000 * L * 4e3 / (L * A_PER_T_M), R1, R2)),
    ("set_R", (0.03, 0.05), lambda L, B0, R1, R2: (L, B0, 0.03, 0.05)),
]


@pytest.mark.parametrize("setter, arguments, result", SETTERS, ids=[s[0] for s in SETTERS])
def test_solenoid_setters_rebuild_the_field(setter, arguments, result):
    L, B0, R1, R2, n = 0.4, 1.0, 0.04, 0.06, 1
    s = Zelvo.Solenoid(L, B0, R1, R2, n)
    getattr(s, setter)(*arguments)
    L, B0, R1, R2 = result(L, B0, R1, R2)
    assert s.get_KS(299.792458) == pytest.approx(B0, rel=1e-14)
    assert (s.get_length(), s.get_inner_R(), s.get_outer_R()) == pytest.approx((L, R1, R2), rel=1e-15)
    radii = sheet_radii(R1 * 1000, R2 * 1000, n)
    L_mm = L * 1000
    assert s.get_field(0.0, 0.0, L_mm / 2, 0.0)[1][2] == pytest.approx(solenoid_axis(B0, L_mm, radii, 0.0), rel=1e-4)
    # No jump where the table ends, at twice the outer radius.
    edge = 2 * R2 * 1000
    for z in (0.25 * L_mm, L_mm + 10.0):
        just_in, just_out = cylindrical(s, edge * (1 - 1e-9), z), cylindrical(s, edge * (1 + 1e-9), z)
        expected = solenoid_field(B0, L_mm, radii, edge, z - L_mm / 2)
        for i in (0, 1):
            assert just_in[i] == pytest.approx(expected[i], abs=1e-4 * abs(B0))
            assert just_out[i] == pytest.approx(expected[i], abs=1e-7 * abs(B0))


def test_solenoid_clone_keeps_its_field():
    s = Zelvo.Solenoid(0.3, 1.2, 0.05)
    clone = s.clone()
    assert type(clone) is Zelvo.Solenoid
    np.testing.assert_array_equal(clone.get_field(10.0, 5.0, 100.0, 0.0)[1], s.get_field(10.0, 5.0, 100.0, 0.0)[1])
    s.set_KS(0.0, 1000.0)
    assert not s.get_field(10.0, 5.0, 100.0, 0.0)[1].any() and clone.get_field(10.0, 5.0, 100.0, 0.0)[1].any()


# ---------------------------------------------------------------- Coil

def test_coil_accessors():
    c = Zelvo.Coil(0.1, 0.5, 0.05)
    assert (c.get_R(), c.get_B0(), c.get_length()) == (0.05, 0.5, 0.1)
    assert not c.get_static_Efield().any() and c.get_static_Bfield().shape == (3, 1)
    c.set_R_and_current(0.1, 1000.0)
    assert c.get_R() == 0.1 and c.get_B0() == pytest.approx(0.006283185307179586, rel=1e-15)
    assert c.get_B0() == pytest.approx(1000.0 / (2 * 0.1 * COIL_A_PER_T_M), rel=1e-15)
    c.set_B0(1.0)
    assert c.get_R() == 0.1
    c.set_R(0.2)
    assert c.get_B0() == 1.0
    empty = Zelvo.Coil()
    assert (empty.get_R(), empty.get_B0(), empty.get_length()) == (0.0, 0.0, 0.0)
    assert not empty.get_field(0.0, 0.0, 0.0, 0.0)[1].any()


COIL_ERRORS = [
    (lambda c: _Zelvo.new_Coil(1.0, 2.0), overload_text("new_Coil", COIL_PROTOTYPES)),
    (lambda c: _Zelvo.new_Coil(1.0), overload_text("new_Coil", COIL_PROTOTYPES)),
    (lambda c: _Zelvo.new_Coil(1.0, 2.0, "x"),
     "in method 'new_Coil', argument 3 of type 'double'\nAdditional information:\n" + overload_text("new_Coil", COIL_PROTOTYPES)),
    (lambda c: _Zelvo.new_Coil(1.0, 2.0, 3.0, 4.0),
     "new_Coil expected at most 3 arguments, got 4\nAdditional information:\n" + overload_text("new_Coil", COIL_PROTOTYPES)),
    (lambda c: _Zelvo.Coil_get_R(None), "in method 'Coil_get_R', argument 1 of type 'Coil const *'"),
    (lambda c: _Zelvo.Coil_set_R_and_current(Zelvo.Solenoid(), 0.1, 1.0),
     "in method 'Coil_set_R_and_current', argument 1 of type 'Coil *'"),
    (lambda c: _Zelvo.Coil_set_R_and_current(c, 0.1), "Coil_set_R_and_current expected 3 arguments, got 2"),
    (lambda c: _Zelvo.Coil_set_B0(c, "1"), "in method 'Coil_set_B0', argument 2 of type 'double'"),
]


@pytest.mark.parametrize("call, text", COIL_ERRORS)
def test_coil_texts(call, text):
    c = Zelvo.Coil(0.1, 0.5, 0.05)
    with pytest.raises(TypeError) as caught:
        call(c)
    assert str(caught.value) == text
    assert (c.get_R(), c.get_B0()) == (0.05, 0.5)


def test_coil_field():
    L, B0, R = 0.4, 0.8, 0.05
    c = Zelvo.Coil(L, B0, R)
    a, loop = R * 1000, L * 500                       # mm; the loop sits in the middle
    assert c.get_field(0.0, 0.0, loop, 0.0)[1][2] == pytest.approx(B0, rel=1e-6)
    for zeta in (-a, a):
        assert c.get_field(0.0, 0.0, loop + zeta, 0.0)[1][2] == pytest.approx(B0 / (2 * math.sqrt(2)), rel=1e-6)
    # Off the axis against the complete elliptic integrals (single precision).
    for r, zeta in [(0.3 * a, 0.0), (0.7 * a, 0.2 * a), (1.5 * a, -0.5 * a), (0.99 * a, 0.05 * a), (3 * a, 2 * a), (0.1 * a, 4 * a)]:
        Br, Bz = cylindrical(c, r, loop + zeta)
        Br0, Bz0 = loop_field(B0, a, r, zeta)
        scale = abs(Bz0) + abs(Br0)
        assert Br == pytest.approx(Br0, rel=1e-5, abs=2e-6 * scale), (r, zeta)
        assert Bz == pytest.approx(Bz0, rel=1e-5, abs=2e-6 * scale), (r, zeta)
    # The fringe extent: where the on-axis field falls to 1e-4 B0, 21.52 R.
    F = a * math.sqrt(1e4 ** (2 / 3) - 1)
    assert F == pytest.approx(21.52 * a, rel=1e-3)
    assert c.get_field(0.0, 0.0, loop + 0.999 * F, 0.0)[1][2] == pytest.approx(1e-4 * B0 * 1.003, rel=2e-3)
    assert c.get_field(0.0, 0.0, loop + 1.001 * F, 0.0)[1][2] == 0.0
    # Static fields add to the loop's.
    c.set_static_Bfield(0.0, 0.0, 0.1)
    c.set_static_Efield(1e5, 0.0, 0.0)
    E, B = c.get_field(0.0, 0.0, loop + 1.001 * F, 0.0)
    assert list(B) == [0.0, 0.0, 0.1] and list(E) == [1e5, 0.0, 0.0]


def test_coil_given_a_radius_and_a_current_later():
    c = Zelvo.Coil()
    c.set_R_and_current(0.1, 1000.0)
    loop = 0.0
    assert c.get_field(0.0, 0.0, loop + 2000.0, 0.0)[1][2] > 0          # inside about 2152 mm
    assert c.get_field(0.0, 0.0, loop + 2200.0, 0.0)[1][2] == 0.0
    c.set_length(1.0)                                                      # the loop moves to the new middle
    assert c.get_field(0.0, 0.0, 500.0, 0.0)[1][2] == pytest.approx(c.get_B0(), rel=1e-6)


def test_fields_do_not_depend_on_the_thread_count():
    saved = Zelvo.cvar.number_of_threads
    x = np.linspace(-60.0, 60.0, 41)
    try:
        fields = []
        for threads in thread_counts(1, 3):
            Zelvo.cvar.number_of_threads = threads
            s = Zelvo.Solenoid(0.2, 1.0, 0.025)                # the table is filled in parallel
            fields.append(s.get_field(x, 0.5 * x, np.linspace(-50.0, 250.0, 41), 0.0)[1])
        np.testing.assert_array_equal(fields[0], fields[1])
    finally:
        Zelvo.cvar.number_of_threads = saved


# ---------------------------------------------------------------- radius 0: the hard-edge solenoid in a volume

HARD_L, HARD_B0, HARD_P = 200.0, 0.15, 5.0  # mm, T, MeV/c (electrons)
HARD_STARTS = [(1.0, 0.0, 0.0, 0.0), (0.5, 2.0, -0.7, -1.0)]  # x mm, x' mrad, y mm, y' mrad


def hard_edge_reference(x, xp, y, yp):
    """(x, x', y, y') after 100 mm of drift, the hard-edge solenoid and 100 mm
    of drift: the body (uniform Bz) by SciPy, the end planes by the kicks
    of Busch's theorem (the canonical angular momentum P_phi + Q r A_phi,
    A_phi = Bz r/2, holds across the plane): dP_perp = Q (dBz/2) (y, -x)."""
    me, Q = Zelvo.cvar.electronmass, -1.0
    c = 299.792458  # MeV/c per T m

    def kick(s, dB):
        k = Q * dB / 2 * c / 1000  # MeV/c per mm
        Px, Py = s[3] + k * s[1], s[4] - k * s[0]
        return np.array([s[0], s[1], s[2], Px, Py, math.sqrt(np.sum(s[3:] ** 2) - Px * Px - Py * Py)])

    def drift_to(s, z):
        t = (z - s[2]) / s[5]
        return np.array([s[0] + s[3] * t, s[1] + s[4] * t, z, s[3], s[4], s[5]])

    def lorentz(_, s):
        W = math.sqrt(me * me + np.sum(s[3:] ** 2))
        return np.concatenate([s[3:] / W, Q * np.cross(s[3:] / W, [0, 0, HARD_B0 * 299792458]) / 1e9])

    Pz = HARD_P / math.sqrt(1 + (xp / 1e3) ** 2 + (yp / 1e3) ** 2)
    s = kick(drift_to(np.array([x, y, 0.0, Pz * xp / 1e3, Pz * yp / 1e3, Pz]), 100.0), HARD_B0)
    leave = lambda _, s: s[2] - 100.0 - HARD_L
    leave.terminal = True
    s = integrate.solve_ivp(lorentz, (0, 1e4), s, events=leave, rtol=1e-12, atol=1e-12).y_events[0][0]
    s = drift_to(kick(s, -HARD_B0), 200.0 + HARD_L)
    return np.array([s[0], 1e3 * s[3] / s[5], s[1], 1e3 * s[4] / s[5]])


def test_the_hard_edge_reference_is_the_solenoid_matrix():
    # x0 = 1 mm: r = cos(theta) turned by -theta in the Larmor frame, x' =
    # -k sin cos, y' = k sin^2 (theta = k L, k = Q B0 c/(2 P)), then 100 mm
    # of drift: the reference and the closed form agree to the paraxial order.
    k = -HARD_B0 * 299.792458 / (2 * HARD_P) / 1e3  # 1/mm
    th = k * HARD_L
    xp, yp = -k * math.sin(th) * math.cos(th) * 1e3, k * math.sin(th) ** 2 * 1e3
    closed = [math.cos(th) ** 2 + 0.1 * xp, xp, -math.sin(th) * math.cos(th) + 0.1 * yp, yp]
    np.testing.assert_allclose(hard_edge_reference(*HARD_STARTS[0]), closed, atol=2e-4)


@pytest.mark.parametrize("algorithm, dt_mm, tolerance", [
    ("rk2", 1.0, 1e-6), ("rk4", math.inf, 1e-6), ("rkck", 7.0, 1e-6), ("rk8pd", 1.0, 1e-6),
    ("analytic", 1.0, 1e-6), ("leapfrog", 0.1, 1e-2)])
def test_a_solenoid_of_radius_0_is_the_hard_edge_solenoid_in_a_volume(algorithm, dt_mm, tolerance):
    # Solenoid(L, B0) has radius 0: between its end planes a uniform B0 at
    # every radius (the mean, B0/2, on them), and in a volume the kicks of its
    # end fields where a particle crosses them.  Through 100 mm of drift, the
    # solenoid and 100 mm of drift, a volume then tracks what the reference
    # gives (the integrators at tight tolerances; the leapfrog to its first
    # order in the step), and the s-based map of a lattice to its paraxial
    # order (2e-4 mm, mrad at angles of a few mrad).
    s = Zelvo.Solenoid(HARD_L / 1e3, HARD_B0)
    for z, Bz in [(-1.0, 0.0), (0.0, HARD_B0 / 2), (100.0, HARD_B0), (HARD_L, HARD_B0 / 2), (HARD_L + 1, 0.0)]:
        np.testing.assert_array_equal(s.get_field(1.0, -2.0, z, 0.0)[1], [0.0, 0.0, Bz])
    me = Zelvo.cvar.electronmass
    M = np.array([[x, xp, y, yp, 0.0, HARD_P] for x, xp, y, yp in HARD_STARTS])
    bunch = Zelvo.Bunch6d(me, 1.0, -1, M)
    reference = np.array([hard_edge_reference(*start) for start in HARD_STARTS])
    line = Zelvo.Lattice()
    for e in (Zelvo.Drift(0.1), Zelvo.Solenoid(HARD_L / 1e3, HARD_B0), Zelvo.Drift(0.1)):
        line.append(e)
    s_based = line.track(bunch).get_phase_space("%x %xp %y %yp")
    v = Zelvo.Volume()
    v.add(s, 0, 0, 0.1)
    v.set_s0(0.0)
    v.set_s1(0.4)
    v.odeint_algorithm, v.dt_mm, v.odeint_epsabs = algorithm, dt_mm, 1e-10
    v.track(bunch)
    out = v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp")
    assert np.max(np.abs(out - reference)) < tolerance
    assert np.max(np.abs(out - s_based)) < 2e-4 + tolerance
    assert np.max(np.abs(s_based - M[:, :4])) > 0.5  # the solenoid focuses and turns


@pytest.fixture
def restore_threads():
    saved = Zelvo.cvar.number_of_threads
    yield
    Zelvo.cvar.number_of_threads = saved


def test_the_hard_edge_solenoid_tracks_back_and_on_any_thread_count(restore_threads):
    # A volume holding Solenoid(L, B0), as an element of a lattice: tracked
    # back from its exit it returns to the start (the kicks undone), and the
    # records are the same bits on every thread count.
    me = Zelvo.cvar.electronmass
    M = np.array([[x, xp, y, yp, 0.0, HARD_P] for x, xp, y, yp in HARD_STARTS] * 3)
    bunch = Zelvo.Bunch6d(me, 1.0, -1, M)
    results = []
    for count in thread_counts(1, 3):
        Zelvo.cvar.number_of_threads = count
        v = Zelvo.Volume()
        v.add(Zelvo.Solenoid(HARD_L / 1e3, HARD_B0), 0, 0, 0.1)
        v.set_s0(0.0)
        v.set_s1(0.4)
        v.odeint_algorithm, v.odeint_epsabs = "rkck", 1e-10
        line = Zelvo.Lattice()
        line.append(v)
        out = line.track(bunch)
        results.append(out.get_phase_space("%x %xp %y %yp %t %Pc"))
        np.testing.assert_allclose(line.btrack(out).get_phase_space("%x %xp %y %yp"), M[:, :4], atol=1e-6)
    assert results[0].tobytes() == results[-1].tobytes()
