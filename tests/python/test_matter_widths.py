"""Matter effects against the textbook references a physicist checks them by:
the multiple-scattering width of a slab against Highland's formula (the
compounds air and water beside the elements; the logarithmic term for the
whole slab however many kicks cross it), and the mean energy loss of
electrons above the electron tables against collision plus radiative loss
(the test's own Bethe formula and E/X0)."""

import numpy as np
import pytest
from scipy import stats

import Zelvo

ME = Zelvo.electronmass
MP = 938.2720813


def highland(x_X0, P, m, Q=1.0, log_term=True):
    """Highland's width of the projected angle [rad] (Lynch and Dahl)."""
    beta = P / np.hypot(P, m)
    log = 1 + 0.038 * np.log(x_X0 * Q * Q / beta**2) if log_term else 1.0
    return 13.6 / (beta * P) * abs(Q) * np.sqrt(x_X0) * log


def track_slab(a, P, m, Q, n, kicks, setup):
    """The projected angles [rad] (x' and y' together) of n particles of
    momentum P [MeV/c] after the Absorber a, scattering alone (no energy
    loss); setup(a) before, kicks the collective-effect steps unless None."""
    a.disable_energy_straggling()
    a.disable_stopping_power()
    setup(a)
    if kicks is not None:
        a.set_cfx_nsteps(kicks)
    lattice = Zelvo.Lattice()
    lattice.append(a)
    M = np.zeros((n, 6))
    M[:, 5] = P
    out = lattice.track(Zelvo.Bunch6d(m, 1.0, Q, M))
    X = out.get_phase_space("%xp %yp")[1:]  # id 0 is never scattered
    return np.concatenate([X[:, 0], X[:, 1]]) / 1000


def core_width(theta):
    """The width of the central 98 % of the projected angles as Highland's
    formula means it: their rms over that of a Gaussian cut at the same
    share (2.326 sigma)."""
    cut = np.quantile(np.abs(theta), 0.98)
    z = stats.norm.ppf(0.99)
    gaussian_share = np.sqrt(1 - 2 * z * stats.norm.pdf(z) / 0.98)
    return np.sqrt(np.mean(theta[np.abs(theta) <= cut] ** 2)) / gaussian_share


# Water and air (mixtures, whose Material has Z = 0) beside elements of low Z.
CASES = [("water", 1000.0, MP, 1.0), ("air", 1000.0, ME, -1.0), ("water", 200.0, ME, -1.0),
         ("air", 1000.0, MP, 1.0), ("beryllium", 1000.0, MP, 1.0)]


@pytest.mark.parametrize("name, P, m, Q", CASES)
@pytest.mark.parametrize("x_X0", [0.003, 0.01, 0.03, 0.1])
def test_slabs_of_mixtures_scatter_as_highland_says(seeded_threads, name, P, m, Q, x_X0):
    a = Zelvo.Absorber(x_X0 * Zelvo.Material(name).X0 / 100, name)
    theta = track_slab(a, P, m, Q, 20000, None, lambda a: None)
    assert core_width(theta) == pytest.approx(highland(x_X0, P, m, Q), rel=0.10)


@pytest.mark.parametrize("kicks", [1, 10, 100])
def test_the_log_term_belongs_to_the_whole_slab(seeded_threads, kicks):
    # Tungsten, 0.1 X0, 1 GeV/c protons, Highland's Gaussian with its
    # logarithm: the width of the slab whatever the number of kicks.
    def gaussian_highland(a):
        a.disable_wentzel_model()
        a.disable_fruehwirth_model()
        a.enable_log_term()
    a = Zelvo.Absorber(0.1 * Zelvo.Material("tungsten").X0 / 100, "tungsten")
    theta = track_slab(a, 1000.0, MP, 1.0, 20000, kicks, gaussian_highland)
    # 40000 projections: the rms is known to 0.35 %.
    assert np.std(theta) == pytest.approx(highland(0.1, 1000.0, MP), rel=0.02)


# ---------------------------------------------------------------- electron energy loss

K_BETHE = 0.3070749277362812  # MeV cm^2/mol


def bethe(material, K, m=ME):
    """The Bethe collision loss [MeV cm^2/g] (PDG, without corrections)."""
    E = K + m
    P = np.sqrt(E**2 - m**2)
    bg2, b2, r = (P / m) ** 2, (P / E) ** 2, ME / m
    T_max = 2 * ME * bg2 / (1 + 2 * (E / m) * r + r * r)
    I = material.I * 1e-6
    return K_BETHE * material.Z_over_A / b2 * (0.5 * np.log(2 * ME * bg2 * T_max / I**2) - b2)


def loss_MeV_cm2_g(material, K, Q=-1.0):
    """-dE/dx / density of one electron (Q = -1) or positron of kinetic
    energy K [MeV] from StoppingPower (a step of zero length: the rate itself)."""
    M = np.zeros((1, 6))
    M[0, 5] = np.sqrt((K + ME) ** 2 - ME**2)
    F, _ = Zelvo.CollectiveEffect.compute_force(Zelvo.StoppingPower(material), Zelvo.Bunch6d(ME, 1.0, Q, M),
                                                0.0, 0.0)
    return -F[0, 2] / 100 / material.density


@pytest.mark.parametrize("name", ["water", "air"])
@pytest.mark.parametrize("Q", [-1.0, 1.0])
def test_the_electron_loss_runs_on_beyond_the_tables(name, Q):
    material = Zelvo.Material(name)
    table_end = loss_MeV_cm2_g(material, 1000.0, Q)
    assert table_end == pytest.approx({"water": 29.19, "air": 29.13}[name], rel=1e-9)
    assert loss_MeV_cm2_g(material, 1000.01, Q) == pytest.approx(table_end, rel=0.05)
    # and grows with the energy, as radiation does: about E/X0 at 10 GeV.
    X0_g_cm2 = material.X0 * material.density
    assert loss_MeV_cm2_g(material, 1e4, Q) == pytest.approx((1e4 + ME) / X0_g_cm2, rel=0.15)


@pytest.mark.parametrize("material", [Zelvo.Material("tungsten"), Zelvo.Material(1.436, 29, 63.546, 8.96, 322.0)],
                         ids=["tungsten", "copper"])
def test_electrons_of_100_MeV_lose_collision_plus_radiation(material):
    X0_g_cm2 = material.X0 * material.density
    expected = bethe(material, 100.0) + (100.0 + ME) / X0_g_cm2
    assert loss_MeV_cm2_g(material, 100.0) == pytest.approx(expected, rel=0.10)
    # Protons keep the Bethe loss.
    M = np.zeros((1, 6))
    P = np.sqrt(1100.0**2 - MP**2)  # 161.7 MeV kinetic
    M[0, 5] = P
    F, _ = Zelvo.CollectiveEffect.compute_force(Zelvo.StoppingPower(material), Zelvo.Bunch6d(MP, 1.0, 1.0, M),
                                                0.0, 0.0)
    assert -F[0, 2] / 100 / material.density == pytest.approx(bethe(material, 1100.0 - MP, MP), rel=1e-12)
