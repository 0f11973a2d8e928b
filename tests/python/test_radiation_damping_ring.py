"""Radiation damping of a whole electron ring against xtrack.

A ring of 16 sector bends (rho = 5 m) in eight weakly focusing FODO cells
with one RF cavity, at 5 GeV: 11 MeV radiated a turn, damping in 350 to
2300 turns.  Its large dispersion in the bends moves damping from the
horizontal to the longitudinal plane (Jx about 0.4, Jz about 2.6): an
electron outside the arc radiates more, over a longer path in the same field
(Sands' I4 = integral of D h^3, SLAC-121).  From Zelvo's own tracking: the
closed orbit with radiation and RF, the one-turn map around it (central
differences) whose eigenvalues give the damping times, and the diffusion of
one turn (sampled photons, a bunch started on the closed orbit), with which
the envelope equation Sigma = M Sigma M^T + D gives the equilibrium.  xtrack
gives the same from its own twiss with radiation (bends in 20 thick slices,
converged); the cavity is a thin one of the voltage the test measures on
Zelvo's.  The cavity's field is E0 sin^2(pi z/L): with its slope vanishing
at both ends it has no first-order transverse kick, so that a thin cavity
is its equivalent."""

import os
import warnings

import numpy as np
import pytest
import scipy.linalg

import Zelvo

os.environ.setdefault("XSUITE_ALLOW_KERNEL_COMPILATION", "1")  # only where no compiled kernel fits
import xtrack as xt  # noqa: E402

ME = Zelvo.electronmass
E0 = 5000.0                       # MeV
P0 = np.sqrt(E0**2 - ME**2)       # MeV/c
BETA0 = P0 / E0
CELLS, RHO = 8, 5.0               # 16 bends of rho 5 m
ANGLE = np.pi / CELLS             # rad, one bend
L_BEND, L_QUAD, L_DRIFT, K1 = RHO * ANGLE, 0.4, 0.5, 0.6
L_CAV, HARMONIC = 0.5, 100
CIRCUMFERENCE = CELLS * (2 * L_QUAD + 4 * L_DRIFT + 2 * L_BEND) + L_CAV  # m
F_RF = HARMONIC * BETA0 * 299792458.0 / CIRCUMFERENCE                     # Hz
T_TURN = 1000.0 * CIRCUMFERENCE / BETA0                                   # mm/c
U0 = 8.846e-5 * (E0 / 1000) ** 4 / RHO * 1000  # MeV, C_gamma E^4/rho: sets the RF, no reference
V_RF = 2 * U0                                   # MeV, effective voltage
KICKS = 4                                       # radiation kicks (or pieces) per bend


def cavity(E_peak, phase_deg):
    """The RF cavity: Ez = E_peak sin^2(pi z/L_CAV) [V/m] at F_RF [Hz] and phase [deg]."""
    z = np.linspace(0.0, L_CAV, 101)
    c = Zelvo.RF_FieldMap_1d_CINT(E_peak * np.sin(np.pi * z / L_CAV) ** 2 + 0j, z[1] - z[0], -1, F_RF, 1)
    c.set_phid(phase_deg)
    c.set_t0(0.0)
    return c


def cavity_gain():
    """Energy gain [MeV] per V/m of peak field on the crest, and the crest phase [deg]."""
    gains = []
    for phase in (0.0, 90.0):
        line = Zelvo.Lattice()
        line.append(cavity(1e7, phase))
        M = np.zeros((1, 6))
        M[0, 5] = P0
        gains.append(line.track(Zelvo.Bunch6d(ME, 1.0, -1.0, M)).get_phase_space("%E")[0, 0] - E0)
    return np.hypot(*gains) / 1e7, np.degrees(np.arctan2(gains[1], gains[0]))


def zelvo_ring(holder, quantum):
    """The ring, radiating in its bends ("bend": each its own kicks) or through
    the lattice's kicks ("lattice": each bend in KICKS pieces, a kick at every
    entry end)."""
    per_volt, crest = cavity_gain()
    lattice = Zelvo.Lattice()
    for _ in range(CELLS):
        for kind in ("QF", "D", "B", "D", "QD", "D", "B", "D"):
            if kind == "B" and holder == "bend":
                b = Zelvo.SBend(L_BEND, ANGLE, -P0)
                b.set_cfx_nsteps(KICKS)
                b.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation(quantum))
                lattice.append(b)
            elif kind == "B":
                for _ in range(KICKS):
                    lattice.append(Zelvo.SBend(L_BEND / KICKS, ANGLE / KICKS, -P0))
            elif kind == "D":
                lattice.append(Zelvo.Drift(L_DRIFT))
            else:
                lattice.append(Zelvo.Quadrupole(L_QUAD, -P0, K1 if kind == "QF" else -K1))
    # Above transition the stable phase lies on the falling side of the crest.
    lattice.append(cavity(V_RF / per_volt, crest + np.degrees(np.arccos(U0 / V_RF))))
    if holder == "lattice":
        lattice.set_cfx_nsteps(lattice.size())
        lattice.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation(quantum))
    return lattice


def one_turn(lattice, X):
    """Coordinates (x mm, x' mrad, y mm, y' mrad, t - T_turn mm/c, P MeV/c) after one turn."""
    out = lattice.track(Zelvo.Bunch6d(ME, 1.0, -1.0, np.array(X, float))).get_phase_space("%x %xp %y %yp %t %Pc")
    out[:, 4] -= T_TURN
    return out


STEPS = np.array([1e-3, 1e-3, 1e-3, 1e-3, 1e-2, 1e-6 * P0])


def turn_and_map(lattice, u):
    """The turn of u and the one-turn matrix around it, by central differences."""
    X = np.tile(u, (13, 1))
    for k in range(6):
        X[1 + 2 * k, k] += STEPS[k]
        X[2 + 2 * k, k] -= STEPS[k]
    Y = one_turn(lattice, X)
    return Y[0], np.column_stack([(Y[1 + 2 * k] - Y[2 + 2 * k]) / (2 * STEPS[k]) for k in range(6)])


def zelvo_equilibrium(holder):
    """Damping times [turns] (x, y, z modes), the x-mode emittance [m], sigma_delta, sigma_z [m]."""
    lattice = zelvo_ring(holder, quantum=False)
    u = np.array([0, 0, 0, 0, 0, P0], float)
    for _ in range(10):  # Newton: the closed orbit with radiation and RF
        y, M = turn_and_map(lattice, u)
        du = np.linalg.solve(M - np.eye(6), u - y)
        u = u + du
        if np.all(np.abs(du) < 1e-6 * STEPS):
            break
    _, M = turn_and_map(lattice, u)
    diffusion = np.cov(one_turn(zelvo_ring(holder, quantum=True), np.tile(u, (20000, 1))).T)
    sigma = scipy.linalg.solve_discrete_lyapunov(M, diffusion)
    # To near-canonical pairs (x, x'), (y, y') in m and rad, (z = -beta c t, delta).
    S = np.diag([1e-3, 1e-3, 1e-3, 1e-3, -BETA0 * 1e-3, 1 / P0])
    sigma = S @ sigma @ S
    lam, vectors = np.linalg.eig(M)
    w, modes = np.linalg.eig(sigma @ np.kron(np.eye(3), [[0, 1], [-1, 0]]))
    # Each mode by the plane its eigenvector lives in.
    tau = {}
    for k in range(6):
        plane = "xyz"[np.argmax([np.hypot(*np.abs(vectors[2 * j:2 * j + 2, k])) for j in range(3)])]
        tau[plane] = -1 / np.log(np.abs(lam[k]))
    emittance_x = np.abs(w[np.argmax(np.abs(modes[0]))].imag)
    return (np.array([tau["x"], tau["y"], tau["z"]]), emittance_x, np.sqrt(sigma[5, 5]), np.sqrt(sigma[4, 4]))


@pytest.fixture(scope="module")
def xtrack_equilibrium():
    """xtrack's damping times [turns], partition numbers, x emittance [m], sigma_delta and sigma_z [m]."""
    ang = 2 * np.pi / (2 * CELLS)
    elements = []
    for _ in range(CELLS):
        elements += [xt.Quadrupole(length=L_QUAD, k1=K1), xt.Drift(length=L_DRIFT),
                     xt.Bend(length=L_BEND, angle=ang, k0=1 / RHO), xt.Drift(length=L_DRIFT),
                     xt.Quadrupole(length=L_QUAD, k1=-K1), xt.Drift(length=L_DRIFT),
                     xt.Bend(length=L_BEND, angle=ang, k0=1 / RHO), xt.Drift(length=L_DRIFT)]
    elements += [xt.Drift(length=L_CAV / 2), xt.Cavity(voltage=V_RF * 1e6, frequency=F_RF, phase=np.pi),
                 xt.Drift(length=L_CAV / 2)]
    line = xt.Line(elements=elements)
    line.particle_ref = xt.Particles(mass0=ME * 1e6, q0=-1, p0c=P0 * 1e6)
    line.slice_thick_elements(slicing_strategies=[
        xt.Strategy(slicing=None), xt.Strategy(slicing=xt.Uniform(20, mode="thick"), element_type=xt.Bend)])
    line.configure_radiation(model="mean")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        tw = line.twiss(eneloss_and_damping=True)
        cov = tw.get_beam_covariance(gemitt_x=tw.eq_gemitt_x, gemitt_y=0.0, gemitt_zeta=tw.eq_gemitt_zeta)
    assert line.get_length() == pytest.approx(CIRCUMFERENCE, rel=1e-12)
    return (1 / np.array(tw.damping_constants_turns), np.array(tw.partition_numbers), tw.eq_gemitt_x,
            cov.sigma_pzeta[0], cov.sigma_zeta[0])


@pytest.mark.parametrize("holder", ["bend", "lattice"])
def test_a_ring_damps_and_settles_as_xtrack_finds(seeded_threads, xtrack_equilibrium, holder):
    tau_xt, J_xt, emittance_xt, sigma_delta_xt, sigma_z_xt = xtrack_equilibrium
    assert J_xt[0] == pytest.approx(0.4, abs=0.05) and tau_xt[2] < 400  # the ring is one of strong partition
    tau, emittance, sigma_delta, sigma_z = zelvo_equilibrium(holder)
    np.testing.assert_allclose(tau, tau_xt, rtol=0.02)
    # The partition numbers: the damping rates over the vertical one (Jy = 1).
    np.testing.assert_allclose(tau[1] / tau, J_xt / J_xt[1], rtol=0.02)
    assert emittance == pytest.approx(emittance_xt, rel=0.03)
    assert sigma_delta == pytest.approx(sigma_delta_xt, rel=0.03)
    assert sigma_z == pytest.approx(sigma_z_xt, rel=0.03)
