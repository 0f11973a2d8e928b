"""Twiss functions of a bunch with dispersion: beta and alpha come from one
covariance, the (x, x') block with the part correlated with the momentum
deviation removed (its Schur complement), so beta gamma - alpha^2 = 1 over
the dispersion-corrected emittance.  The reference is NumPy on the particles;
the projected emittance stays the plain one."""

import numpy as np
import pytest

import Zelvo

MASS = Zelvo.cvar.electronmass
P0 = 100.0  # MeV/c
N = 100_000


def dispersive_matrix(rng, D_mm, Dp_mrad, spread=5e-3, beta=8.0, alpha=-1.2, eps=1e-3):
    """x [mm], x' [mrad] of a Twiss beam (beta [m], alpha, geometric eps
    [mm mrad]) plus D delta and D' delta, delta of rms `spread`; the same in y
    with its own dispersion."""
    M = np.zeros((N, 6))
    delta = rng.normal(0, spread, N)
    for plane, (D, Dp, b, a) in enumerate([(D_mm, Dp_mrad, beta, alpha), (-0.5 * D_mm, 0.3 * Dp_mrad, 3.0, 0.7)]):
        u, v = rng.normal(size=(2, N))
        x = np.sqrt(eps * b) * u
        xp = -a * np.sqrt(eps / b) * u + np.sqrt(eps / b) * v
        M[:, 2 * plane] = x + D * delta
        M[:, 2 * plane + 1] = xp + Dp * delta
    M[:, 4] = rng.normal(0, 1.0, N)
    M[:, 5] = P0 * (1 + delta)
    return M


def corrected_twiss(x, xp, d):
    """beta [m], alpha, gamma [1/m], emittance [mm mrad] of the covariance of
    (x, xp) conditioned on d (sample covariance, n - 1)."""
    S = np.cov(np.vstack([x, xp, d]))
    C = S[:2, :2] - np.outer(S[:2, 2], S[:2, 2]) / S[2, 2]
    eps = np.sqrt(np.linalg.det(C))
    return C[0, 0] / eps, -C[0, 1] / eps, C[1, 1] / eps, eps


@pytest.mark.parametrize("D_mm, Dp_mrad", [(150.0, -20.0), (-40.0, 5.0), (0.0, 0.0)])
def test_bunch6d_alpha_is_the_partner_of_beta(D_mm, Dp_mrad):
    M = dispersive_matrix(np.random.default_rng(7), D_mm, Dp_mrad)
    info = Zelvo.Bunch6d(MASS, 1.0, -1.0, M).get_info()
    E = np.hypot(MASS, M[:, 5])
    delta = 1000 * E / P0  # get_info's momentum variable, per mille of P0 (P0: the first particle's)
    for x, xp, beta, alpha in [(M[:, 0], M[:, 1], info.beta_x, info.alpha_x),
                               (M[:, 2], M[:, 3], info.beta_y, info.alpha_y)]:
        b, a, g, eps = corrected_twiss(x, xp, delta)
        assert beta == pytest.approx(b, rel=1e-9)
        assert alpha == pytest.approx(a, rel=1e-9, abs=1e-12)
        assert beta * g - alpha ** 2 == pytest.approx(1, rel=1e-9)
    # The projected emittance is not corrected: normalised, of (x, x') alone.
    projected = np.sqrt(np.linalg.det(np.cov(M[:, 0], M[:, 1])))
    assert info.emitt_x == pytest.approx(projected * M[0, 5] / MASS, rel=1e-9)


@pytest.mark.parametrize("D_mm, Dp_mrad", [(150.0, -20.0), (0.0, 0.0)])
def test_bunch6dt_alpha_is_the_partner_of_beta(D_mm, Dp_mrad):
    M = dispersive_matrix(np.random.default_rng(8), D_mm, Dp_mrad)
    bunch = Zelvo.Bunch6dT(Zelvo.Bunch6d(MASS, 1.0, -1.0, M))
    info = bunch.get_info()
    X, Px, Y, Py, Pz = bunch.get_phase_space("%X %Px %Y %Py %Pz").T
    ref = bunch.get_phase_space("%Px %Py %Pz")[0]
    P_ref = np.linalg.norm(ref)
    for x, px, beta, alpha in [(X, Px, info.beta_x, info.alpha_x), (Y, Py, info.beta_y, info.alpha_y)]:
        b, a, g, eps = corrected_twiss(x, 1000 * px / P_ref, Pz)  # slopes in mrad of the reference momentum
        assert beta == pytest.approx(b, rel=1e-9)
        assert alpha == pytest.approx(a, rel=1e-9, abs=1e-12)
        assert beta * g - alpha ** 2 == pytest.approx(1, rel=1e-9)
