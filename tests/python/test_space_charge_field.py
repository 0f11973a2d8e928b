"""The frozen space-charge field of a bunch from Python: its fields against
closed forms of uniform and Gaussian charges (quiet-start bunches from SciPy's
quasi-random sampler, so that the mesh error sets the tolerances), the far
field against direct Coulomb and Biot-Savart sums, velocity slices, the charge
and velocity meshes, thread independence, degenerate bunches and the
functions' dispatch and texts."""

import math

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.special import elliprd, ndtri, wofz
from scipy.stats import qmc

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

from binding_texts import overload_text

EPS0 = 8.8541878128e-12  # F/m
E_CHARGE = 1.602176634e-19  # C
C_LIGHT = 299792458.0  # m/s
ME = 0.51099895  # MeV/c^2
NTOT = 1e9  # real particles of every test bunch
K = -NTOT * E_CHARGE / (4 * math.pi * EPS0)  # Q/(4 pi eps0) of the electron bunches, V m


def make_bunch(pos, P=(0.0, 0.0, 0.0), mass=ME, Q=-1.0, N=None):
    """A Bunch6dT of the positions (mm) with momenta P (MeV/c, one triple or
    one per particle) sharing NTOT electrons."""
    pos = np.asarray(pos, dtype=float)
    m = len(pos)
    M = np.zeros((m, 9))
    M[:, 0], M[:, 2], M[:, 4] = pos[:, 0], pos[:, 1], pos[:, 2]
    P = np.broadcast_to(np.asarray(P, dtype=float), (m, 3))
    M[:, 1], M[:, 3], M[:, 5] = P[:, 0], P[:, 1], P[:, 2]
    M[:, 6], M[:, 7] = mass, Q
    M[:, 8] = NTOT / m if N is None else N
    return Zelvo.Bunch6dT(M)


def sobol(n, d=3, seed=1):
    return qmc.Sobol(d, scramble=True, seed=seed).random(n)


def ball(n, axes, seed=3):
    s = sobol(n, seed=seed) * 2 - 1
    return s[np.sum(s * s, axis=1) <= 1] * np.asarray(axes)


def gaussian(n, sigmas, seed=5):
    return ndtri(sobol(n, seed=seed)) * np.asarray(sigmas)


def long_gaussian(n, sx, sy, L, seed=7):
    """Gaussian across, uniform over [-L/2, L/2] along z."""
    s = sobol(n, seed=seed)
    return np.column_stack([ndtri(s[:, 0]) * sx, ndtri(s[:, 1]) * sy, (s[:, 2] - 0.5) * L])


def momentum(gamma):
    return ME * math.sqrt(gamma * gamma - 1)


def field(f, p):
    E, B = f.get_field(p[0], p[1], p[2], 0.0)
    return np.asarray(E), np.asarray(B)


# ---------------------------------------------------------------- closed forms

def sphere_E(p, R):
    """Uniformly charged sphere: linear inside, Coulomb outside (V/m, mm in)."""
    r = np.linalg.norm(p)
    return K * np.asarray(p) * 1e-3 / (max(r, R) * 1e-3) ** 3


def ellipsoid_E(p, axes):
    """Uniform ellipsoid inside: E_i = rho n_i x_i / eps0 with the
    depolarisation factors n_x = abc/3 R_D(b^2, c^2, a^2) (cyclic)."""
    a, b, c = axes
    n = np.array([a * b * c / 3 * elliprd(b * b, c * c, a * a), a * b * c / 3 * elliprd(a * a, c * c, b * b),
                  a * b * c / 3 * elliprd(a * a, b * b, c * c)])
    rho = -NTOT * E_CHARGE / (4 / 3 * math.pi * a * b * c * 1e-9)
    return rho * n * np.asarray(p) * 1e-3 / EPS0


def round_line_E(p, sigma, L):
    """Round Gaussian line of charge Q/L: E_r = lambda/(2 pi eps0 r) (1 - exp(-r^2/2 sigma^2))."""
    x, y = p[0], p[1]
    r = math.hypot(x, y)
    lam = -NTOT * E_CHARGE / (L * 1e-3)
    Er = lam / (2 * math.pi * EPS0 * r * 1e-3) * (1 - math.exp(-r * r / (2 * sigma * sigma)))
    return np.array([Er * x / r, Er * y / r, 0.0])


def bassetti_erskine_E(p, sx, sy, L):
    """Flat Gaussian line (sx > sy), x, y >= 0: E_y + i E_x = lambda/(2 eps0 sqrt(2 pi (sx^2 - sy^2)))
    [w(z1) - exp(-x^2/2sx^2 - y^2/2sy^2) w(z2)]."""
    x, y = p[0] * 1e-3, p[1] * 1e-3
    sx, sy = sx * 1e-3, sy * 1e-3
    lam = -NTOT * E_CHARGE / (L * 1e-3)
    s = math.sqrt(2 * (sx * sx - sy * sy))
    w = wofz((x + 1j * y) / s) - math.exp(-x * x / (2 * sx * sx) - y * y / (2 * sy * sy)) * wofz(
        (x * sy / sx + 1j * y * sx / sy) / s)
    F = lam / (2 * EPS0 * math.sqrt(math.pi) * s) * w
    return np.array([F.imag, F.real, 0.0])


def gaussian_E(p, sigmas):
    """Field of a 3-D Gaussian charge by the one-dimensional integral
    E_i = Q/(4 pi eps0) 2/sqrt(pi) int 2 x_i t^2/(1 + 2 s_i^2 t^2) exp(-sum x^2 t^2/(1 + 2 s^2 t^2))
    / prod sqrt(1 + 2 s^2 t^2) dt (from 1/r = 2/sqrt(pi) int exp(-r^2 t^2) dt)."""
    x = np.asarray(p) * 1e-3
    s = np.asarray(sigmas) * 1e-3
    out = []
    for i in range(3):
        def f(u):
            t = u / (1 - u)
            d = 1 + 2 * s * s * t * t
            return 2 * x[i] * t * t / d[i] * np.exp(-np.sum(x * x * t * t / d)) / np.sqrt(np.prod(d)) / (1 - u) ** 2
        out.append(quad(f, 0, 1, epsabs=0, epsrel=1e-10, limit=200)[0])
    return K * 2 / math.sqrt(math.pi) * np.array(out)


# ---------------------------------------------------------------- fields against closed forms

L_LONG = 200.0  # mm, length of the long bunches (end effects ~ (r/L)^2 at the centre)


def _sphere():
    return make_bunch(ball(2 ** 17, (5.0, 5.0, 5.0))), 24


def _ellipsoid():
    return make_bunch(ball(2 ** 17, (3.0, 4.0, 6.0))), 24


def _round_long(gamma):
    return lambda: (make_bunch(long_gaussian(2 ** 17, 1.0, 1.0, L_LONG), P=(0, 0, momentum(gamma))), (64, 64, 16))


def _flat_long():
    return make_bunch(long_gaussian(2 ** 17, 2.0, 0.5, L_LONG)), (64, 64, 16)


PHI = 0.3
RADII = [0.5, 1.0, 2.0, 3.0]
# (name, bunch and mesh, points (mm), closed form, tolerance of |E - E_ref| over the case's largest |E_ref|, gamma)
CLOSED_FORMS = [
    ("sphere inside", _sphere, [r * np.array([0.6, 0.4, 0.69282]) for r in (1.0, 2.5, 4.0)],
     lambda p: sphere_E(p, 5.0), 4e-3, 1.0),
    ("sphere outside", _sphere, [r * np.array([0.6, 0.4, 0.69282]) for r in (10.0, 20.0, 100.0)],
     lambda p: sphere_E(p, 5.0), 5e-4, 1.0),
    ("ellipsoid inside", _ellipsoid, [np.array(v) for v in ([1.5, 0, 0], [0, 2.5, 0], [0, 0, 4], [1, -1.5, 2.5])],
     lambda p: ellipsoid_E(p, (3.0, 4.0, 6.0)), 3e-3, 1.0),
    ("round long at rest", _round_long(1.0), [r * np.array([math.cos(PHI), math.sin(PHI), 0]) for r in RADII],
     lambda p: round_line_E(p, 1.0, L_LONG), 2e-2, 1.0),
    ("round long gamma 100", _round_long(100.0), [r * np.array([math.cos(PHI), math.sin(PHI), 0]) for r in RADII],
     lambda p: round_line_E(p, 1.0, L_LONG), 2e-2, 100.0),
    ("round long gamma 2e4, outside", _round_long(2e4), [r * np.array([math.cos(PHI), math.sin(PHI), 0]) for r in (8.0, 15.0)],
     lambda p: round_line_E(p, 1.0, L_LONG), 5e-4, 2e4),
    ("flat long at rest", _flat_long, [np.array(v) for v in ([0.5, 0.2, 0], [2.0, 0.3, 0], [4.0, 1.0, 0], [1.0, 1.5, 0])],
     lambda p: bassetti_erskine_E(p, 2.0, 0.5, L_LONG), 2e-2, 1.0),
]


@pytest.mark.parametrize("name, build, points, closed_form, tolerance, gamma", CLOSED_FORMS,
                         ids=[c[0] for c in CLOSED_FORMS])
def test_fields_against_closed_forms(name, build, points, closed_form, tolerance, gamma):
    bunch, N = build()
    N = N if isinstance(N, tuple) else (N, N, N)
    f = Zelvo.SpaceCharge_Field(bunch, *N)
    beta = math.sqrt(1 - 1 / gamma ** 2)
    scale = max(np.linalg.norm(closed_form(p)) for p in points)  # the largest field of the case
    for p in points:
        E, B = field(f, p)
        E_ref = closed_form(p)
        assert np.linalg.norm(E - E_ref) <= tolerance * scale, (p, E, E_ref)
        # A bunch moving along z: B = beta z x E / c; at rest no magnetic field.
        B_ref = beta * np.cross([0.0, 0.0, 1.0], E) / C_LIGHT
        assert np.linalg.norm(B - B_ref) <= 1e-9 * np.linalg.norm(E) / C_LIGHT + 1e-3 * np.linalg.norm(B_ref)


def test_mesh_error_falls_fourfold_when_the_mesh_doubles():
    sigmas = (1.0, 1.5, 2.0)
    bunch = make_bunch(gaussian(2 ** 17, sigmas))
    points = gaussian(16, (0.8, 1.2, 1.6), seed=11)
    reference = [gaussian_E(p, sigmas) for p in points]
    scale = max(np.linalg.norm(r) for r in reference)
    errors = []
    for N in (16, 32):
        f = Zelvo.SpaceCharge_Field(bunch, N, N, N)
        errors.append(math.sqrt(np.mean([np.sum((field(f, p)[0] - r) ** 2) for p, r in zip(points, reference)])) / scale)
    assert errors[1] < 0.08
    assert 3.0 < errors[0] / errors[1] < 5.0, errors


# ---------------------------------------------------------------- far field and the box face

def direct_fields(pos, q_e, beta_p, points):
    """Coulomb and Biot-Savart sums over the particles (quasi-static), V/m and T."""
    E = []
    B = []
    for p in points:
        R = (np.asarray(p) - pos) * 1e-3
        r3 = np.linalg.norm(R, axis=1) ** 3
        e = q_e * E_CHARGE / (4 * math.pi * EPS0) * R / r3[:, None]
        E.append(e.sum(axis=0))
        B.append(np.cross(beta_p, e).sum(axis=0) / C_LIGHT)
    return np.array(E), np.array(B)


def test_far_field_against_direct_sums_for_an_asymmetric_bunch():
    # Skewed and off-centre, with small transverse velocities (rest-frame currents).
    u = sobol(4096, seed=13)
    pos = np.column_stack([3.0 + 2 * u[:, 0] ** 2, -2.0 + 1.5 * u[:, 1] + 0.5 * u[:, 0], 7.0 + 3 * u[:, 2] ** 3])
    beta_p = np.column_stack([0.01 * np.sin(5 * u[:, 2]), 0.005 + 0.004 * u[:, 0], np.zeros(len(u))])
    gamma_p = 1 / np.sqrt(1 - np.sum(beta_p ** 2, axis=1))
    P = ME * gamma_p[:, None] * beta_p
    f = Zelvo.SpaceCharge_Field(make_bunch(pos, P=P), 16, 16, 16)
    centre = pos.mean(axis=0)
    directions = np.array([[1, 0, 0], [0, -1, 0], [0, 0, 1], [-0.6, 0.48, -0.64], [0.3, 0.9, 0.3]])
    points = [centre + 40.0 * d / np.linalg.norm(d) for d in directions]
    E_ref, B_ref = direct_fields(pos, -NTOT / len(pos), beta_p, points)
    for p, e_ref, b_ref in zip(points, E_ref, B_ref):
        E, B = field(f, p)
        assert np.linalg.norm(E - e_ref) <= 1e-6 * np.linalg.norm(e_ref)
        assert np.linalg.norm(B - b_ref) <= 1e-4 * np.linalg.norm(b_ref)


@pytest.mark.parametrize("beta, points, tolerance", [
    # Far away: the multipole series, to its truncation.
    (0.6, [60.0 * np.asarray(d) for d in ([1, 0, 0], [0, 0, 1], [0.6, 0, 0.8], [-0.36, 0.48, -0.8])], 1e-6),
    # Beside a relativistic bunch, long in its rest frame: the series cannot
    # converge there (it is off by orders of magnitude), the sums over the
    # charged nodes hold to the mesh error.
    (0.995, [np.array(v) for v in ([8.0, 0, 0], [0, 15.0, 0], [30.0, 0, 0], [20, 20, 20], [0, 0, 40])], 1e-2),
], ids=["far", "beside"])
def test_far_field_of_a_moving_bunch_against_the_fields_of_uniform_motion(beta, points, tolerance):
    if beta < 0.9:
        u = sobol(4096, seed=17)
        pos = np.column_stack([1.0 + u[:, 0] ** 2, 2 * u[:, 1], -3.0 + 4 * u[:, 2] * u[:, 0]])
    else:
        pos = gaussian(2 ** 14, (1.0, 1.5, 3.0))
    f = Zelvo.SpaceCharge_Field(make_bunch(pos, P=(0, 0, ME * beta / math.sqrt(1 - beta ** 2))), 16, 16, 32)
    centre = pos.mean(axis=0)
    for d in points:
        p = centre + d
        # E of charges in uniform motion: q R (1 - b^2) / (4 pi eps0 R^3 (1 - b^2 sin^2 psi)^(3/2)).
        R = (p - pos) * 1e-3
        r = np.linalg.norm(R, axis=1)
        sin2 = 1 - (R[:, 2] / r) ** 2
        e = (-NTOT / len(pos)) * E_CHARGE / (4 * math.pi * EPS0) * R * (
            (1 - beta ** 2) / (r ** 3 * (1 - beta ** 2 * sin2) ** 1.5))[:, None]
        e_ref = e.sum(axis=0)
        E, B = field(f, p)
        assert np.linalg.norm(E - e_ref) <= tolerance * np.linalg.norm(e_ref), (d, E, e_ref)
        assert np.linalg.norm(B - np.cross([0, 0, beta], e_ref) / C_LIGHT) <= tolerance * np.linalg.norm(e_ref) / C_LIGHT


def test_line_charge_field_beside_a_flat_ultrarelativistic_bunch():
    # gamma >= 10000: per z plane the field of a line charge.  Beside the
    # flat face of a uniform 4 x 1 mm beam the plane's series cannot converge
    # (it is off by a factor 40 at 0.6 mm); the sums over the plane's charged
    # nodes agree with the sum of line charges over the particles.
    u = sobol(2 ** 17, seed=41)
    pos = np.column_stack([(u[:, 0] - 0.5) * 4, (u[:, 1] - 0.5) * 1, (u[:, 2] - 0.5) * L_LONG])
    gamma = 2e4
    f = Zelvo.SpaceCharge_Field(make_bunch(pos, P=(0, 0, momentum(gamma))), 32, 32, 16)
    lam = -NTOT * E_CHARGE / (L_LONG * 1e-3)
    for p in ([0, 0.6, 0], [1.5, 0.7, 0], [2.3, 0.6, 0], [0, 3, 0]):
        R = (np.array(p[:2]) - pos[:, :2]) * 1e-3
        ref = lam / (2 * math.pi * EPS0) / len(pos) * np.sum(R / np.sum(R * R, axis=1)[:, None], axis=0)
        E, B = field(f, p)
        assert np.linalg.norm(E[:2] - ref) <= 5e-3 * np.linalg.norm(ref) and E[2] == 0, p
        assert np.allclose(B, np.cross([0, 0, math.sqrt(1 - 1 / gamma ** 2)], E) / C_LIGHT, rtol=1e-12, atol=0)


def test_near_and_far_field_meet_at_the_box_face():
    # A uniform sphere turning about z (v = Omega x r, 0.01 c at the rim):
    # a Coulomb field and a magnetic dipole outside, which the far-field
    # series gives exactly.  At a face the near field takes the mesh's
    # one-sided edge derivative, accurate to first order in h/d (d the
    # distance from the centre): the two meet to that order, sign and size.
    pos = ball(2 ** 16, (5.0, 5.0, 5.0))
    beta_p = 0.01 / 5.0 * np.column_stack([-pos[:, 1], pos[:, 0], np.zeros(len(pos))])
    gamma_p = 1 / np.sqrt(1 - np.sum(beta_p ** 2, axis=1))
    N = 32
    f = Zelvo.SpaceCharge_Field(make_bunch(pos, P=ME * gamma_p[:, None] * beta_p), N, N, N)
    lo = pos.min(axis=0)
    hi = pos.max(axis=0)
    x0 = (hi + lo) / 2 - 0.55 * (hi - lo)
    L = 1.1 * (hi - lo)
    for axis in range(3):
        for side in (0, 1):
            face = (x0 + L / 2).copy()
            face[axis] = x0[axis] + side * L[axis]
            step = np.zeros(3)
            step[axis] = 1e-6 * (1 if side else -1)
            E_in, B_in = field(f, face - step)
            E_out, B_out = field(f, face + step)
            h_over_d = L[axis] / (N - 1) / (L[axis] / 2)
            assert np.linalg.norm(E_out - sphere_E(face, 5.0)) <= 5e-3 * np.linalg.norm(E_out)
            assert np.linalg.norm(E_in - E_out) <= 2 * h_over_d * np.linalg.norm(E_out), (axis, side)
            assert np.linalg.norm(B_in - B_out) <= 3 * h_over_d * np.linalg.norm(B_out), (axis, side, B_in, B_out)


# ---------------------------------------------------------------- velocity slices

def test_one_slice_against_two_on_a_slow_bunch():
    pos = gaussian(2 ** 14, (1.0, 1.0, 2.0))
    bz = 0.009 + 0.002 * sobol(len(pos), d=1, seed=19)[:, 0]
    P = np.column_stack([np.zeros(len(pos)), np.zeros(len(pos)), ME * bz / np.sqrt(1 - bz ** 2)])
    one = Zelvo.SpaceCharge_Field(make_bunch(pos, P=P), 16, 16, 16, 1)
    two = Zelvo.SpaceCharge_Field(make_bunch(pos, P=P), 16, 16, 16, 2)
    for p in ([0.5, 0.3, 1.0], [1.5, -1.0, -2.0], [20.0, 0.0, 10.0]):
        E1, B1 = field(one, p)
        E2, B2 = field(two, p)
        assert np.linalg.norm(E1 - E2) <= 1e-3 * np.linalg.norm(E1)
        assert np.linalg.norm(B1 - B2) <= 2e-2 * np.linalg.norm(B1)


def test_groups_on_slice_edges_are_counted_once():
    # Three equal groups with beta_z = -b, 0, +b and two slices [-b, 0), [0, b]:
    # the middle group sits on the inner edge and belongs to the upper slice only.
    b = 0.05
    pos = np.vstack([ball(2 ** 12, (1.0, 1.0, 1.0), seed=s) for s in (21, 22, 23)])
    n = len(pos) // 3
    bz = np.repeat([-b, 0.0, b], [n, n, len(pos) - 2 * n])
    P = np.column_stack([np.zeros(len(pos)), np.zeros(len(pos)), ME * bz / np.sqrt(1 - bz ** 2)])
    f = Zelvo.SpaceCharge_Field(make_bunch(pos, P=P), 16, 16, 16, 2)
    r = 1e4  # mm: far field, transverse to the motion
    E, _ = field(f, [r, 0.0, 0.0])
    charge = E[0] * 4 * math.pi * EPS0 * (r * 1e-3) ** 2 / E_CHARGE
    assert charge == pytest.approx(-NTOT, rel=3e-3)


# ---------------------------------------------------------------- charge and velocity meshes

def test_charge_density_integrates_to_the_deposited_charge_and_velocity_of_a_moving_bunch():
    pos = gaussian(2 ** 13, (1.0, 2.0, 1.5))
    beta = np.array([0.1, -0.05, 0.7])
    P = ME * beta / math.sqrt(1 - beta @ beta)
    f = Zelvo.SpaceCharge_Field(make_bunch(pos, P=P), 12, 12, 12)
    lo, hi = pos.min(axis=0), pos.max(axis=0)
    x0 = (hi + lo) / 2 - 0.55 * (hi - lo)
    h = 1.1 * (hi - lo) / 11
    grid = [x0[a] + h[a] * np.arange(12) for a in range(3)]
    X, Y, Zg = np.meshgrid(*grid, indexing="ij")
    rho = f.get_Q(X.ravel(), Y.ravel(), Zg.ravel())
    assert rho.shape == (12 ** 3, 1)
    assert rho.sum() * np.prod(h) == pytest.approx(-NTOT, rel=1e-2)
    # Inside the charge every node carries the common velocity.
    V = f.get_V(np.array([0.0, 0.5]), np.array([0.0, -0.5]), np.array([0.0, 0.3]))
    assert np.allclose(V, [beta, beta], rtol=0, atol=1e-12)
    assert f.get_Q(100.0, 0, 0) == 0.0
    assert np.array_equal(f.get_V(100.0, 0, 0), np.zeros((3, 1)))


# ---------------------------------------------------------------- threads

def test_one_and_eight_threads():
    pos = gaussian(2 ** 13, (1.0, 1.0, 3.0))
    bz = 0.3 + 0.2 * sobol(len(pos), d=1, seed=29)[:, 0]
    P = np.column_stack([np.zeros(len(pos)), np.zeros(len(pos)), ME * bz / np.sqrt(1 - bz ** 2)])
    bunch = make_bunch(pos, P=P)
    saved = Zelvo.cvar.number_of_threads
    fields = []
    try:
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            f = Zelvo.SpaceCharge_Field(bunch, 16, 16, 16, 2)
            fields.append([field(f, p) for p in ([0.2, 0.1, 0.5], [-1.0, 0.5, 2.0], [30.0, 0.0, 0.0], [0, 5, 40])])
    finally:
        Zelvo.cvar.number_of_threads = saved
    for k in (0, 1):  # near field: bitwise
        assert np.array_equal(fields[0][k][0], fields[1][k][0]) and np.array_equal(fields[0][k][1], fields[1][k][1])
    for k in (2, 3):  # far field: to rounding
        assert np.allclose(fields[0][k][0], fields[1][k][0], rtol=1e-12, atol=0)
        assert np.allclose(fields[0][k][1], fields[1][k][1], rtol=1e-12, atol=0)


# ---------------------------------------------------------------- empty and degenerate bunches

def test_empty_elements_are_zero_everywhere():
    M = np.zeros((4, 9))
    M[:, 0] = [0, 1, 2, 3]
    M[:, 6] = ME
    M[:, 7] = -1
    M[:, 8] = 1
    dead = Zelvo.Bunch6dT(M)
    for i in range(len(dead)):
        dead[i].t_lost = 0.0
    for f in (Zelvo.SpaceCharge_Field(), Zelvo.SpaceCharge_Field(Zelvo.Bunch6dT(), 8, 8, 8),
              Zelvo.SpaceCharge_Field(dead, 8, 8, 8)):
        for p in ([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1e3, -5.0, 2.0]):
            E, B = field(f, p)
            assert not E.any() and not B.any()
            assert f.get_Q(*p) == 0.0
            assert not f.get_V(*p).any()
    assert Zelvo.SpaceCharge_Field().get_length() == 0.0


def test_no_velocity_slice_keeps_the_density():
    pos = gaussian(2 ** 10, (1.0, 1.0, 1.0))
    bz = np.linspace(0.1, 0.2, len(pos))
    P = np.column_stack([np.zeros(len(pos)), np.zeros(len(pos)), ME * bz / np.sqrt(1 - bz ** 2)])
    f = Zelvo.SpaceCharge_Field(make_bunch(pos, P=P), 8, 8, 8, 0)
    E, B = field(f, [0.1, 0.1, 0.1])
    assert not E.any() and not B.any()
    assert f.get_Q(0.1, 0.1, 0.1) < 0
    assert 0.1 <= f.get_V(0.1, 0.1, 0.1)[2, 0] <= 0.2


def _one_particle():
    return make_bunch([[1.0, 2.0, 3.0]])


def _cathode():
    u = sobol(256, seed=31)
    return make_bunch(np.column_stack([u[:, 0] - 0.5, u[:, 1] - 0.5, np.zeros(len(u))]))


def _line():
    return make_bunch(np.column_stack([np.zeros(64), np.zeros(64), np.linspace(-1, 1, 64)]))


@pytest.mark.parametrize("build", [_one_particle, _cathode, _line], ids=["one particle", "one Z", "a line"])
def test_degenerate_bunches_give_finite_fields(build):
    f = Zelvo.SpaceCharge_Field(build(), 8, 8, 8)
    for p in ([1.0, 2.0, 3.0], [0.0, 0.0, 0.0], [0.2, 0.1, 0.0], [0.0, 0.0, 5.0], [30.0, -20.0, 10.0]):
        E, B = field(f, p)
        assert np.all(np.isfinite(E)) and np.all(np.isfinite(B)), p
    # Far away every such bunch is a point charge.
    E, _ = field(f, [1e4, 0.0, 0.0])
    assert E[0] * 4 * math.pi * EPS0 * 1e2 / E_CHARGE == pytest.approx(-NTOT, rel=1e-3)


@pytest.mark.parametrize("change, reason", [
    (lambda b: setattr(b[1], "X", float("nan")), "alive particle 1 has a non-finite coordinate"),
    (lambda b: setattr(b[2], "Z", float("inf")), "alive particle 2 has a non-finite coordinate"),
    (lambda b: setattr(b[1], "Pz", float("nan")), "alive particle 1 has a non-finite coordinate"),
])
def test_non_finite_coordinates_are_refused(change, reason):
    b = make_bunch(gaussian(8, (1, 1, 1)))
    change(b)
    with pytest.raises(RuntimeError, match=reason):
        Zelvo.SpaceCharge_Field(b, 8, 8, 8)
    # The same particle, lost, is ignored.
    b[1].t_lost = 0.0
    b[2].t_lost = 0.0
    Zelvo.SpaceCharge_Field(b, 8, 8, 8)


@pytest.mark.parametrize("sizes", [(1, 8, 8), (8, 1, 8), (8, 8, 1)])
def test_one_node_meshes_are_refused(sizes):
    with pytest.raises(RuntimeError, match="at least 2 nodes on every axis"):
        Zelvo.SpaceCharge_Field(make_bunch(gaussian(8, (1, 1, 1))), *sizes)


# ---------------------------------------------------------------- the module functions

NEW_TEXT = overload_text("new_SpaceCharge_Field", [
    "SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t,size_t)",
    "SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t)",
    "SpaceCharge_Field::SpaceCharge_Field()"])


def query_text(name):
    return overload_text("SpaceCharge_Field_%s" % name, [
        "SpaceCharge_Field::%s(double,double,double) const" % name,
        "SpaceCharge_Field::%s(VectorNd const &,VectorNd const &,VectorNd const &) const" % name])


@pytest.fixture(scope="module")
def small_field():
    return Zelvo.SpaceCharge_Field(make_bunch(gaussian(2 ** 10, (1.0, 1.0, 1.0))), 8, 8, 8)


@pytest.fixture(scope="module")
def bunch():
    return make_bunch(gaussian(64, (1.0, 1.0, 1.0)))


@pytest.mark.parametrize("arguments, error, text", [
    (("B", 8, 8), TypeError, NEW_TEXT),
    (("B", 8), TypeError, NEW_TEXT),
    (("B",), TypeError, NEW_TEXT),
    (("B", 8, 8, -1), OverflowError, "in method 'new_SpaceCharge_Field', argument 4 of type 'size_t'"),
    (("B", 8, 8, 8, -1), OverflowError, "in method 'new_SpaceCharge_Field', argument 5 of type 'size_t'"),
    (("B", 8, 8.0, 8), TypeError,
     "in method 'new_SpaceCharge_Field', argument 3 of type 'size_t'\nAdditional information:\n" + NEW_TEXT),
    (("Bunch6d", 8, 8, 8), TypeError,
     "in method 'new_SpaceCharge_Field', argument 1 of type 'Bunch6dT const &'\nAdditional information:\n" + NEW_TEXT),
    ((None, 8, 8, 8), TypeError,
     "invalid null reference in method 'new_SpaceCharge_Field', argument 1 of type 'Bunch6dT const &'"
     "\nAdditional information:\n" + NEW_TEXT),
    (("B", 8, 8, 8, 1, 1), TypeError,
     "new_SpaceCharge_Field expected at most 5 arguments, got 6\nAdditional information:\n" + NEW_TEXT),
])
def test_constructor_dispatch_and_texts(bunch, arguments, error, text):
    stand_in = {"B": bunch, "Bunch6d": Zelvo.Bunch6d()}
    arguments = [stand_in.get(a, a) if isinstance(a, str) else a for a in arguments]
    with pytest.raises(error) as caught:
        _Zelvo.new_SpaceCharge_Field(*arguments)
    assert str(caught.value) == text


def test_constructor_forms(bunch):
    f = Zelvo.SpaceCharge_Field(bunch, 0, 0, 0)
    assert isinstance(f, Zelvo.GenericField) and f.get_length() == 0.0
    f.set_length(2.0)  # stored by GenericField, the element's length stays 0
    assert f.get_length() == 0.0
    assert isinstance(Zelvo.SpaceCharge_Field(bunch, 4, 4, 4, 3), Zelvo.SpaceCharge_Field)
    assert isinstance(f.clone(), Zelvo.SpaceCharge_Field)
    assert np.array_equal(f.clone().get_field(0.1, 0.2, 0.3, 0)[0], f.get_field(0.1, 0.2, 0.3, 5.0)[0])


@pytest.mark.parametrize("name, columns", [("get_Q", 1), ("get_V", 3)])
@pytest.mark.parametrize("x, y, z, shape", [
    (np.array([0.1, 0.2]), np.array([0.0, 0.0]), np.array([0.5, 0.5]), (2, None)),
    (np.int64(0), 0.0, 0.0, (1, None)),                       # a NumPy integer is no number: the list form
    (np.zeros((2, 2)), np.zeros(4), np.zeros(4), (4, None)),  # a 2 x 2 array read row by row
    (np.zeros(0), np.zeros(0), np.zeros(0), (0, 0)),
])
def test_query_list_forms(small_field, name, columns, x, y, z, shape):
    result = getattr(small_field, name)(x, y, z)
    assert result.shape == (shape[0], columns if shape[1] is None else shape[1])


def test_query_point_forms_and_texts(small_field):
    assert isinstance(small_field.get_Q(0.1, 0, 0.2), float)
    assert isinstance(small_field.get_Q(np.float64(0.1), True, 0), float)
    assert small_field.get_V(0.1, 0, 0.2).shape == (3, 1)
    point = small_field.get_Q(0.1, -0.2, 0.3)
    assert small_field.get_Q(np.array([0.1]), np.array([-0.2]), np.array([0.3]))[0, 0] == point
    for name in ("get_Q", "get_V"):
        function = getattr(_Zelvo, "SpaceCharge_Field_" + name)
        with pytest.raises(TypeError) as caught:
            function(small_field, 1.0, 2.0)
        assert str(caught.value) == query_text(name)
        with pytest.raises(TypeError) as caught:
            function(None, 1.0, 2.0, 3.0)
        assert str(caught.value) == "in method 'SpaceCharge_Field_%s', argument 1 of type 'SpaceCharge_Field const *'" % name
        with pytest.raises(TypeError) as caught:
            function(small_field, "x", 2.0, 3.0)
        assert str(caught.value).endswith("\nAdditional information:\n" + query_text(name))
        with pytest.raises(RuntimeError):  # the text: test_vectors_of_different_lengths (a child process)
            function(small_field, np.zeros(3), np.zeros(3), np.zeros(2))
        with pytest.raises(Exception):
            function(small_field, [1.0, 2.0], [1.0, 2.0], [1.0, 2.0])
        with pytest.raises(Exception):
            function(small_field, np.zeros((2, 2, 2)), 0.0, 0.0)


def test_vectors_of_different_lengths(fresh_python):
    # In a child process: the duplicate-line filter of the test process's
    # other core copy may drop a repeated reason.
    code = """
import numpy as np, Zelvo
M = np.zeros((8, 9)); M[:, 0] = np.arange(8.0); M[:, 4] = np.arange(8.0) ** 2; M[:, 6:9] = (0.511, -1, 1)
f = Zelvo.SpaceCharge_Field(Zelvo.Bunch6dT(M), 8, 8, 8)
for query in (f.get_Q, f.get_V):
    try:
        query(np.zeros(3), np.zeros(3), np.zeros(2))
    except RuntimeError as e:
        print(type(e).__name__, e)
"""
    done = fresh_python(code)
    text = "the vectors 'x', 'y', and 'z' must have the same number of elements."
    assert done.stdout.splitlines() == ["RuntimeError " + text] * 2, done.stderr
    assert done.stderr.count("error: " + text) >= 1
