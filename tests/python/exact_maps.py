"""Independent references for the magnets' maps, written without the
module's code: the canonical conversions of a bunch's slopes, the exact
magnetic kick, linear maps in the canonical momenta, and the flows of the
exact Hamiltonian of a sector-bend body and of the hard-edge fringe of its
faces, integrated by SciPy (DOP853, tolerances 1e-13).

Rows are (x mm, x' mrad, y mm, y' mrad); u, v = 1000 Px/|P|, 1000 Py/|P|
(mrad) are the transverse momenta over the particle's own."""

import numpy as np
from scipy.integrate import solve_ivp


def to_momenta(X):
    """(x, x', y, y') rows -> (x, u, y, v) rows (mm, mrad)."""
    X = np.array(X, dtype=float)
    d = np.sqrt(1 + (X[:, 1] ** 2 + X[:, 3] ** 2) / 1e6)
    X[:, 1] /= d
    X[:, 3] /= d
    return X


def to_slopes(U):
    """(x, u, y, v) rows -> (x, x', y, y') rows (mm, mrad)."""
    U = np.array(U, dtype=float)
    w = np.sqrt(1 - (U[:, 1] ** 2 + U[:, 3] ** 2) / 1e6)
    U[:, 1] /= w
    U[:, 3] /= w
    return U


def impulse(X, dpx, dpy):
    """A thin magnetic kick: the transverse momenta grow by (dpx, dpy) (in
    units of the particle's P, per particle) at constant |P| (a magnetic
    field does no work): the slopes are the new Px/Pz, Pz = sqrt(1 - px^2 - py^2)."""
    U = to_momenta(X)
    U[:, 1] += 1000 * np.asarray(dpx)
    U[:, 3] += 1000 * np.asarray(dpy)
    return to_slopes(U)


def canonical_linear(M):
    """The 4x4 matrix M (mm, mrad) acting on (x, u, y, v) between the
    conversions: the flow of a paraxial Hamiltonian in the canonical momenta."""
    return lambda X: to_slopes(to_momenta(X) @ np.asarray(M).T)


def _solve(rate, z0, s):
    sol = solve_ivp(rate, (0.0, s), z0, method="DOP853", rtol=1e-13, atol=1e-16)
    assert sol.success
    return sol.y[:, -1]


def bend_body(U, h, k0, k1=0.0, k2=0.0, L=1.0):
    """The body of a sector bend of frame curvature h (1/m) over its arc L
    (m), the particle's own strengths k0 (1/m), k1 (1/m^2), k2 (1/m^3):
    Hamilton's equations of
      H = -(1 + h x) w + k0 (x + h x^2/2) + k1 [(x^2 - y^2)/2 + h (x^3/3 - x y^2/2)] + k2 (x^3 - 3 x y^2)/6,
      w = sqrt(1 - u^2 - v^2),
    and the path dl/ds = (1 + h x)/w.  (x, u, y, v) rows in mm, mrad ->
    the rows at the exit and the paths (m)."""
    def rate(s, z):
        x, u, y, v, _ = z
        w = np.sqrt(1 - u * u - v * v)
        g = 1 + h * x
        return [g * u / w, h * w - k0 * g - k1 * (x + h * (x * x - y * y / 2)) - k2 * (x * x - y * y) / 2,
                g * v / w, k1 * y * g + k2 * x * y, g / w]
    out, paths = [], []
    for row in np.atleast_2d(U) / 1000:
        z = _solve(rate, list(row) + [0.0], L)
        out.append(1000 * z[:4])
        paths.append(z[4])
    return np.array(out), np.array(paths)


def edge_fringe(U, c, k0, psi=0.0):
    """The hard-edge fringe of a dipole face (in the face's frame), the flow
    over unit time of the generator
      G = c (k0/2) y^2 tan(phi - psi),  tan(phi) = u/w,
    c = +1 at an entrance face crossed forward, -1 at an exit face, psi the
    fringe correction with the face's sign (E. Forest, Beam Dynamics: A New
    Attitude, ch. 13).  (x, u, y, v) rows in mm, mrad."""
    def rate(_, z):
        x, u, y, v = z
        w = np.sqrt(1 - u * u - v * v)
        T = np.tan(np.arctan2(u, w) - psi)
        sec2 = 1 + T * T
        dphi_du, dphi_dv = 1 / w, u * v / (w * (u * u + w * w))
        half = c * k0 * y * y / 2
        return [half * sec2 * dphi_du, 0.0, half * sec2 * dphi_dv, -c * k0 * y * T]
    return np.array([1000 * _solve(rate, list(row), 1.0) for row in np.atleast_2d(U) / 1000])


class SoftEdgeBend:
    """A sector bend whose field has soft edges, for the fringe fields of
    the hard-edge model: By = B0 b1 b2 in the median plane, b = (1 +
    tanh(d/lam))/2 of the distance d (m) past each pole face (the faces
    turned by E1, E2 as the hard-edge bend's, at the effective field
    boundaries), off the plane to second order in y the curl- and
    divergence-free field
      B = (y db/dx, b - y^2/2 (d^2b/dx^2 + d^2b/dz^2), y db/dz);
    its fringe-field integral int b (1 - b) dz / g = lam/(2 g) for a full
    gap g.  The particle is followed by the Lorentz force in the Cartesian
    frame of the entrance (the arc of curvature h = angle/L bends towards
    -x), from a plane `drift` m before the entrance to one `drift` m past
    the exit, both in the field-free region."""

    def __init__(self, L, angle, E1, E2, lam, drift):
        self.h, self.L, self.lam, self.drift = angle / L, L, lam, drift
        rho = L / angle
        self.n1 = np.array([-np.sin(E1), 0.0, np.cos(E1)])
        self.Pe = np.array([-rho * (1 - np.cos(angle)), 0.0, rho * np.sin(angle)])
        self.ex = np.array([np.cos(angle), 0.0, np.sin(angle)])
        self.ez = np.array([-np.sin(angle), 0.0, np.cos(angle)])
        self.n2 = -(self.ez * np.cos(E2) + self.ex * np.sin(E2))

    def field(self, r):
        """B / B0 at r (m)."""
        lam = self.lam
        t1, t2 = np.tanh((r @ self.n1) / lam), np.tanh(((r - self.Pe) @ self.n2) / lam)
        b1, b2 = (1 + t1) / 2, (1 + t2) / 2
        d1, d2 = (1 - t1 * t1) / (2 * lam), (1 - t2 * t2) / (2 * lam)
        dd1, dd2 = -t1 * (1 - t1 * t1) / lam ** 2, -t2 * (1 - t2 * t2) / lam ** 2
        grad = d1 * b2 * self.n1 + b1 * d2 * self.n2
        lap = dd1 * b2 + 2 * d1 * d2 * (self.n1 @ self.n2) + b1 * dd2
        y = r[1]
        return np.array([y * grad[0], b1 * b2 - y * y * lap / 2, y * grad[2]])

    def __call__(self, X, p_rel):
        """(x, x', y, y') rows (mm, mrad) at the upstream plane -> rows at the
        downstream plane, in its frame, for the momentum p_rel P0."""
        k = self.h / p_rel
        out = []
        for x, xp, y, yp in np.atleast_2d(X) / 1000:
            n = np.array([xp, yp, 1.0]) / np.sqrt(1 + xp * xp + yp * yp)
            r = np.array([x, y, -self.drift])
            past = lambda l, Y: (Y[:3] - self.Pe) @ self.ez - self.drift
            past.terminal = True
            sol = solve_ivp(lambda l, Y: np.concatenate([Y[3:], k * np.cross(Y[3:], self.field(Y[:3]))]),
                            (0.0, self.L + 3 * self.drift), np.concatenate([r, n]), method="DOP853", rtol=1e-11,
                            atol=1e-14, events=past)
            assert sol.status == 1
            Y = sol.y_events[0][0]
            q, m = Y[:3] - self.Pe, Y[3:]
            out.append([q @ self.ex, (m @ self.ex) / (m @ self.ez), q[1], m[1] / (m @ self.ez)])
        return 1000 * np.array(out)
