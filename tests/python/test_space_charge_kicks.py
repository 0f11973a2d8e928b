"""The space-charge kicks of tracking, for every particle-in-cell engine,
against Gauss's law: a cold, long, round Gaussian proton bunch through a
Lattice drift (s-based kicks) and through an empty Volume (kicks in time),
short enough that the bunch hardly widens (over 0.16 m/c its field falls
by less than 1 %), so that each particle's transverse momentum grows by the
force of the line charge around it times the time it spends there.

For a round Gaussian of rms radius sigma and line density lambda(z) (long
against its radius in its rest frame), a particle of charge q at radius r
feels the radial force
    F_r = q lambda (1 - exp(-r^2 / 2 sigma^2)) / (2 pi eps0 r) / gamma^2
in the laboratory (the magnetic force cancels all but 1/gamma^2 of the
electric one).  A grounded round pipe around a centred bunch leaves the
field inside as it is (Gauss's law); plates far apart compared with the
bunch's width change it by far less than the mesh's error.

These are also the runs that `make sanitize-python` makes of space charge
(every engine's deposit, solve and read-back, in a Lattice and in a
Volume), so the bunches and meshes are small."""

import numpy as np
import pytest
from scipy.special import ndtri
from scipy.stats import qmc

import Zelvo

FOUR_PI_EPS0_OVER_E = 694461572.063762  # 4 pi eps0 / e in 1/(V m): e^2/mm^2 -> MeV/m
MP = Zelvo.cvar.protonmass  # MeV/c^2
SIGMA_R, SIGMA_Z = 1.0, 30.0  # mm
CHARGE = 1e11  # protons in the bunch
KINETIC = 50.0  # MeV
ENGINES = {
    "free space": lambda: Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32),
    "round pipe": lambda: Zelvo.SpaceCharge_PIC_LongCylinder(32, 32, 32, 0.006),  # radius in m
    "plates": lambda: Zelvo.SpaceCharge_PIC_HorizontalPlates(32, 32, 32, 0.05),  # half gap in m
    "free space, 2 velocity slices": lambda: _sliced(Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32)),
}


def _sliced(engine):
    engine.set_velocity_slices(2)
    return engine


@pytest.fixture
def installed_engine(request):
    saved_engine, saved_threads = Zelvo.cvar.SC_engine, Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = 2
    Zelvo.cvar.SC_engine = ENGINES[request.param]()
    yield request.param
    Zelvo.cvar.SC_engine, Zelvo.cvar.number_of_threads = saved_engine, saved_threads


def kinematics():
    E = KINETIC + MP
    P = np.sqrt(E * E - MP * MP)
    return P, P / E, E / MP  # momentum (MeV/c), beta, gamma


def cold_bunch():
    """A quiet (Sobol) round Gaussian, all particles with the same momentum
    along z: (x, y, z) in mm at one time."""
    g = ndtri(qmc.Sobol(3, scramble=True, seed=5).random(2 ** 14))
    return SIGMA_R * g[:, 0], SIGMA_R * g[:, 1], SIGMA_Z * g[:, 2]


def gauss_law_kick(x, y, z, seconds_times_c_m):
    """(dPx, dPy) in MeV/c of a proton of the bunch over a time t (given as
    c t in m)."""
    _, _, gamma = kinematics()
    r = np.hypot(x, y)
    lam = CHARGE * np.exp(-z ** 2 / (2 * SIGMA_Z ** 2)) / (np.sqrt(2 * np.pi) * SIGMA_Z)  # e/mm
    Fr = lam * 2 * (1 - np.exp(-r ** 2 / (2 * SIGMA_R ** 2))) / (FOUR_PI_EPS0_OVER_E * r) / gamma ** 2  # MeV/m
    return Fr * x / r * seconds_times_c_m, Fr * y / r * seconds_times_c_m


def check(x, y, z, dPx, dPy, ct_m):
    """The kicks of the core against Gauss's law: the 32^3 mesh's deposit
    and B-spline lower a Gaussian's field by about 4 %, an rms error of
    about 2.5 % of the largest kick."""
    ex, ey = gauss_law_kick(x, y, z, ct_m)
    core = (np.abs(z) < SIGMA_Z) & (np.hypot(x, y) < 2.5 * SIGMA_R)
    got, expected = np.concatenate([dPx[core], dPy[core]]), np.concatenate([ex[core], ey[core]])
    err = np.sqrt(np.mean((got - expected) ** 2)) / np.abs(expected).max()
    assert err < 0.05, err


@pytest.mark.parametrize("installed_engine", list(ENGINES), indirect=True)
def test_lattice_kicks_follow_gauss_law(installed_engine):
    P, beta, _ = kinematics()
    x, y, z = cold_bunch()
    M = np.zeros((len(x), 6))
    M[:, 0], M[:, 2] = x, y
    M[:, 4] = -z / beta  # t (mm/c): the head (z > 0) crosses the plane first
    M[:, 5] = P
    L = 0.05  # m
    drift = Zelvo.Drift(L)
    drift.set_sc_nsteps(4)
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    out = lattice.track(Zelvo.Bunch6d(MP, CHARGE, 1, M))
    assert out.size() == len(x)
    dP = out.get_phase_space("%Px %Py")
    # Each particle spends L / beta c in the drift.
    check(x, y, z, dP[:, 0], dP[:, 1], L / beta)


@pytest.mark.parametrize("installed_engine", list(ENGINES), indirect=True)
def test_volume_kicks_follow_gauss_law(installed_engine):
    P, beta, _ = kinematics()
    x, y, z = cold_bunch()
    M = np.zeros((len(x), 6))
    M[:, 0], M[:, 2], M[:, 4], M[:, 5] = x, y, z, P
    v = Zelvo.Volume()  # empty: space charge only
    v.set_s0(-1000.0)
    v.set_s1(1000.0)
    v.odeint_algorithm = "analytic"
    v.dt_mm, v.sc_dt_mm = 40.0, 40.0
    v.t_max_mm = 160.0  # the time a particle of the Lattice test spends in its drift
    out = v.track(Zelvo.Bunch6dT(MP, CHARGE, 1, M))
    assert out.size() == len(x)
    assert out.t == pytest.approx(160.0)
    dP = out.get_phase_space("%Px %Py")
    check(x, y, z, dP[:, 0], dP[:, 1], 0.16)
