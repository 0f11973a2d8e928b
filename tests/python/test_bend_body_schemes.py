"""The maps of combined-function bend bodies, pole faces and field-free
thick multipoles against independent references (exact_maps: SciPy's
integration of the exact Hamiltonians; the exact drift in closed form).

A body with K1 or K2 is tracked by a symmetric composition of exact dipole
pieces and thin kicks whose order and piece count follow the body's phase
advance; these cases span the weak bodies (few pieces of the sixth-order
scheme), the strong ones (the eighth-order scheme) and bodies of many
pieces, off momentum and at large amplitude, forward and backward."""

import math

import numpy as np
import pytest

import Zelvo
import exact_maps as em

M = Zelvo.protonmass  # MeV
P0 = 3000.0           # MeV/c

# Rows (x mm, x' mrad, y mm, y' mrad, relative momentum deviation).
STARTS = np.array([[1.0, 0.1, -0.5, 0.2, 0.0],
                   [10.0, 2.0, 8.0, -1.5, 1e-3],
                   [-20.0, -1.0, 15.0, 1.0, -3e-3],
                   [30.0, 0.5, -30.0, -2.0, 1e-2]])


def bunch(rows):
    ps = np.column_stack([rows[:, :4], np.zeros(len(rows)), P0 * (1 + rows[:, 4])])
    return Zelvo.Bunch6d(M, 1.0, 1.0, ps)


def track(element, rows, backward=False):
    lattice = Zelvo.Lattice()
    lattice.append(element)
    b = bunch(rows)
    out = lattice.btrack(b) if backward else lattice.track(b)
    return out.get_phase_space("%x %xp %y %yp")


# (L m, angle rad, K1 1/m^2, K2 1/m^3, the tolerance relative to the largest
# coordinate at the exit): the phase advance sqrt(|K1| + h^2) L from 0.1 to
# 2.8.  The very strong body's defocusing takes the last start to 1.1 rad.
BODIES = {
    "weak": (1.0, 0.05, 0.01, 0.0, 1e-9),
    "synchrotron, focusing": (2.1976, 2 * math.pi / 200, 0.0570527, 0.03, 1e-9),
    "synchrotron, defocusing": (2.1976, 2 * math.pi / 200, -0.0571, 0.0, 1e-9),
    "strong, with a sextupole": (1.5, 0.3, 0.3, 2.0, 1e-9),
    "very strong": (1.0, 0.1, 8.0, 0.0, 2e-8),
}


@pytest.mark.parametrize("name", sorted(BODIES))
def test_combined_function_bodies_follow_the_exact_hamiltonian(name):
    """Faces without angle or fringe integral (their hard-edge fringe, the
    vertical lens of the crossing angle, is part of the map) and the body
    between them, for particles of their own momenta: within 1e-9 of the
    largest coordinate at the exit (mm, mrad)."""
    L, angle, K1, K2, tolerance = BODIES[name]
    b = Zelvo.SBend(L, angle, P0, 0.0, 0.0, K1)
    b.set_K2(K2)
    h = angle / L
    got = track(b, STARTS)
    for row, g in zip(STARTS, got):
        p_rel = 1 + row[4]
        U = em.edge_fringe(em.to_momenta(row[None, :4]), +1, h / p_rel)
        U, _ = em.bend_body(U, h, h / p_rel, K1 / p_rel, K2 / p_rel, L)
        want = em.to_slopes(em.edge_fringe(U, -1, h / p_rel))[0]
        np.testing.assert_allclose(g, want, rtol=0, atol=tolerance * np.abs(want).max())


@pytest.mark.parametrize("name", sorted(BODIES))
def test_a_backward_pass_undoes_a_forward_one(name):
    """With turned faces and fringe fields as well, to the body's tolerance
    of the largest coordinate (the fringes' implicit midpoint iterates and
    the roundings grow with the defocusing both ways)."""
    L, angle, K1, K2, tolerance = BODIES[name]
    b = Zelvo.SBend(L, angle, P0, 0.04, -0.03, K1)
    b.set_K2(K2)
    b.set_hgap(0.03)
    b.set_fint(0.5)
    there = track(b, STARTS)
    rows = np.column_stack([there, STARTS[:, 4]])
    back = track(b, rows, backward=True)
    np.testing.assert_allclose(back, STARTS[:, :4], rtol=0, atol=tolerance * np.abs(STARTS[:, :4]).max())


def field_turn_back(X, k0, E):
    """From the plane of a face turned by E back to the body's entrance
    plane in the dipole field of curvature k0: the exact circle (the
    horizontal momentum turns by k0 per unit of path, dPx/dl = -k0 Pz,
    dPz/dl = k0 Px), its path to the plane found by brentq.  (x, u, y, v)
    rows (m, rad) in the face's frame."""
    from scipy.optimize import brentq
    out = []
    for x, u, y, v in X:
        pz = math.sqrt(1 - u * u - v * v)

        def at(l):
            a = k0 * l
            return (x + (u * math.sin(a) - pz * (1 - math.cos(a))) / k0,
                    (pz * math.sin(a) + u * (1 - math.cos(a))) / k0,
                    u * math.cos(a) - pz * math.sin(a), pz * math.cos(a) + u * math.sin(a))

        def to_plane(l):  # the body's entrance plane: X sin E + Z cos E = 0
            X_, Z_, _, _ = at(l)
            return X_ * math.sin(E) + Z_ * math.cos(E)
        l = brentq(to_plane, -0.5, 0.5, xtol=1e-18, rtol=1e-15)
        X_, Z_, px, pz_ = at(l)
        out.append([X_ * math.cos(E) - Z_ * math.sin(E), px * math.cos(E) - pz_ * math.sin(E), y + v * l, v])
    return np.array(out)


@pytest.mark.parametrize("E1, hgap, fint", [(-0.0982, 0.0, 0.0), (-0.0982, 0.03, 0.6), (0.0, 0.03, 0.6),
                                            (0.2, 0.02, 0.4)])
def test_a_dipedge_face_is_the_turn_the_fringe_and_the_turn_back(E1, hgap, fint):
    """A zero-length bend of field K0 with an entrance face: the field-free
    turn of the momentum into the face's plane and the particle's move to it
    along its line, the hard-edge fringe with the correction psi of the
    particle's own k0, the exact circle back to the body's plane; then the
    exit face's fringe (no angle; its fringe integral is the entrance's).
    Within the implicit midpoint rule's departure from the fringe's flow,
    of order (k0 y)^2 times its kick."""
    K0 = 0.121
    b = Zelvo.SBend(0.0, 0.0, P0, E1, 0.0, 0.0)
    b.set_K0(K0)
    b.set_hgap(hgap)
    b.set_fint(fint)
    got = track(b, STARTS)
    for row, g in zip(STARTS, got):
        k0 = K0 / (1 + row[4])
        x, u, y, v = em.to_momenta(row[None, :4])[0] / 1000  # m, rad
        w = math.sqrt(1 - u * u - v * v)
        c, s = math.cos(E1), math.sin(E1)
        ur, wr = u * c + w * s, w * c - u * s
        t = x * s / wr  # the path to the face's plane
        X = np.array([[1000 * (x * c + t * ur), 1000 * ur, 1000 * (y + t * v), 1000 * v]])
        psi = k0 * 2 * hgap * fint * (1 + s * s) / c
        X = field_turn_back(em.edge_fringe(X, +1, k0, psi) / 1000, k0, E1) * 1000
        if hgap * fint != 0:
            X = em.edge_fringe(X, -1, k0, -k0 * 2 * hgap * fint)
        want = em.to_slopes(X)[0]
        np.testing.assert_allclose(g, want, rtol=0, atol=1e-7)


@pytest.mark.parametrize("make", [lambda: Zelvo.Corrector(0.54, P0, 0.0, 0.0),
                                  lambda: Zelvo.Multipole(0.22, P0, np.array([0, 0, 0, 0.0])),
                                  lambda: Zelvo.Multipole(0.5, np.zeros(3))])
@pytest.mark.parametrize("aperture", [None, 0.02])
def test_a_thick_multipole_without_field_is_the_exact_drift(make, aperture):
    """x += L x', y += L y', t += L d E/(c P) (d = |(x', y', 1000)|/1000);
    a particle outside the aperture is lost at the element's entrance."""
    e = make()
    if aperture is not None:
        e.set_aperture(aperture, aperture, "circular")
    L = 1000 * e.get_length()  # mm
    ps = np.array([[1.0, 2.0, -3.0, 0.5, 0.0, P0], [-25.0, 30.0, 5.0, -40.0, 0.0, 0.9 * P0],
                   [1.0, 0.0, 1.0, 0.0, 0.0, 1.01 * P0]])
    lattice = Zelvo.Lattice()
    lattice.append(e)
    out = lattice.track(Zelvo.Bunch6d(M, 1.0, 1.0, ps))
    got = out.get_phase_space("%x %xp %y %yp %t")
    d = np.sqrt(ps[:, 1] ** 2 + ps[:, 3] ** 2 + 1e6) / 1000
    E = np.hypot(ps[:, 5], M)
    want = np.column_stack([ps[:, 0] + L * ps[:, 1] / 1000, ps[:, 1], ps[:, 2] + L * ps[:, 3] / 1000, ps[:, 3],
                            L * d * E / ps[:, 5]])
    alive = np.ones(len(ps), bool) if aperture is None else np.hypot(ps[:, 0], ps[:, 2]) < 1000 * aperture
    assert len(got) == alive.sum()
    np.testing.assert_allclose(got, want[alive], rtol=1e-13, atol=1e-11)
