"""The time-based integrators of a Volume against closed forms and a second
method: the leapfrog's magnetic push (a rotation: |P| exact in a magnetic
field, second order in a solenoid fringe against a tight rk8pd), the
share of a space-charge kick a freshly emitted particle takes (the Coulomb
field of a fixed charge acting from its emission on, and a 200 pC
photo-injector bunch leaving a cathode under its image charges),
yoshida4 from a cathode plane (fourth order against hyperbolic motion),
and an adaptive step that does not lose a particle on a trial step's
stage outside the aperture (a long solenoid)."""

import numpy as np
import pytest
from scipy.stats import qmc

import Zelvo

ME = Zelvo.cvar.electronmass  # MeV/c^2
EPS0 = 8.8541878128e-12  # F/m
E_CHARGE = 1.602176634e-19  # C


@pytest.fixture
def two_threads():
    saved_engine, saved_threads = Zelvo.cvar.SC_engine, Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = 2
    yield
    Zelvo.cvar.SC_engine, Zelvo.cvar.number_of_threads = saved_engine, saved_threads


def electrons(rows):
    """Electrons of one real particle each from rows X, Px, Y, Py, Z, Pz (mm, MeV/c)."""
    return Zelvo.Bunch6dT(ME, 1.0, -1.0, np.atleast_2d(np.array(rows, dtype=float)))


# ------------------------------------------------------------ the leapfrog

@pytest.mark.parametrize("n_particles", [1, 37])  # the one-particle form, and blocks of lanes with the rest
@pytest.mark.parametrize("dt_mm", [0.4, 0.1, 0.025])
def test_the_leapfrog_keeps_the_momentum_in_a_uniform_magnetic_field(n_particles, dt_mm):
    """P = 1 MeV/c across Bz = 1 T over 1000 steps (up to about 10 turns):
    the closed-form helix keeps |P|; an explicit v x B push grew it to 2.05
    MeV/c at dt 0.4 mm/c."""
    v = Zelvo.Volume()
    v.set_static_Bfield(0, 0, 1.0)
    v.set_s0(-1000.0)
    v.set_s1(1000.0)
    v.odeint_algorithm, v.dt_mm, v.t_max_mm = "leapfrog", dt_mm, 1000 * dt_mm
    angles = np.linspace(0, 2 * np.pi, n_particles, endpoint=False)
    rows = np.zeros((n_particles, 6))
    rows[:, 1], rows[:, 3], rows[:, 5] = np.cos(angles), np.sin(angles), 0.0
    out = v.track(electrons(rows))
    assert out.size() == n_particles
    P = out.get_phase_space("%Px %Py %Pz")
    np.testing.assert_allclose(np.sqrt((P ** 2).sum(axis=1)), 1.0, rtol=1e-12)
    np.testing.assert_allclose(P[:, 2], 0.0, atol=1e-15)


def fringe_run(algorithm, dt_mm, epsabs=1e-3):
    """An electron of 1 MeV/c, 3 mm off axis and at a slant, through the
    entrance fringe of a 0.3 T solenoid of 30 mm bore, for 150 mm/c."""
    v = Zelvo.Volume()
    v.add(Zelvo.Solenoid(0.1, 0.3, 0.03), 0, 0, 0.0)
    v.set_s0(-200.0)
    v.set_s1(400.0)
    v.odeint_algorithm, v.odeint_epsabs = algorithm, epsabs
    v.dt_mm, v.t_max_mm = dt_mm, 150.0
    out = v.track(electrons([3.0, 0.02, 0.0, -0.01, -30.0, 1.0]))
    assert out.size() == 1
    return out.get_phase_space("%X %Y %Z")[0]


def test_the_leapfrog_is_of_second_order_in_a_solenoid_fringe():
    """Against rk8pd at 1e-13: the position error falls fourfold per halving
    of dt (an explicit magnetic push is of first order: twofold)."""
    reference = fringe_run("rk8pd", 1.0, 1e-13)
    errors = [np.abs(fringe_run("leapfrog", dt) - reference).max() for dt in (0.8, 0.4, 0.2, 0.1)]
    ratios = np.array(errors[:-1]) / np.array(errors[1:])
    assert errors[0] > 1e-4  # well above the reference's own error
    np.testing.assert_allclose(ratios, 4.0, rtol=0.05)


# ------------------------------------------------ space charge at emission

@pytest.mark.parametrize("backward", [False, True])
def test_a_particle_emitted_inside_a_kick_interval_takes_the_kick_from_its_emission_on(two_threads, backward):
    """A fixed charge (1e6 e, a huge mass at rest) pulls on electrons emitted
    at times inside the kick intervals of the emission phase; their own
    charge is negligible.  Each momentum at the end is the Coulomb force
    times the time since its emission, as the closed form says: a kick that
    took in the half interval before an emission gave up to 3 % more.
    Backward from 5 mm/c to 0, the same electrons are absorbed at those
    times and take the force up to them."""
    t0 = np.array([0.3, 0.77, 0.95, 1.41])  # mm/c: emission steps of 0.141 mm/c
    y = np.linspace(-0.2, 0.2, len(t0))
    M = np.zeros((len(t0) + 1, 10))
    M[0, 6:10] = 1e9, 1.0, 1e6, -1.0 if backward else 0.0  # the fixed charge at the origin, there throughout
    M[1:, 0], M[1:, 2] = 10.0, y
    M[1:, 6], M[1:, 7], M[1:, 8], M[1:, 9] = ME, -1.0, 1e-6, t0
    Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_P2P()
    v = Zelvo.Volume()
    v.set_s0(-100.0)
    v.set_s1(100.0)
    v.odeint_algorithm, v.sc_dt_mm = "rk4", 0.5
    bunch = Zelvo.Bunch6dT(M)
    if backward:
        bunch.t, v.t_min_mm = 5.0, 0.0
        out = v.btrack(bunch)
    else:
        v.t_max_mm = 5.0
        out = v.track(bunch)
    assert out.size() == len(t0) + 1
    P = out.get_phase_space("%Px %Py")[1:]
    r = np.hypot(10.0, y)  # mm
    F = 1e6 * E_CHARGE / (4 * np.pi * EPS0 * (r * 1e-3) ** 2) * 1e-6  # MeV/m on one electron
    impulse = (1 if backward else -1) * F * (5.0 - t0) / 1000  # MeV/c, towards the charge forward in time
    np.testing.assert_allclose(P[:, 0], impulse * 10.0 / r, rtol=1e-6)
    np.testing.assert_allclose(P[:, 1], impulse * y / r, rtol=1e-6)


def photo_injector_bunch(n=2000, charge_C=200e-12, R_mm=1.5, length_ps=3.0):
    """n electrons emitted uniformly over length_ps from a disc of R_mm on
    the cathode plane z = 0, at rest (quasi-random, fixed)."""
    u = qmc.Halton(3, scramble=True, seed=5).random(n)
    r, phi = R_mm * np.sqrt(u[:, 0]), 2 * np.pi * u[:, 1]
    M = np.zeros((n, 10))
    M[:, 0], M[:, 2] = r * np.cos(phi), r * np.sin(phi)
    M[:, 6], M[:, 7], M[:, 8] = ME, -1.0, charge_C / E_CHARGE / n
    M[:, 9] = length_ps * 0.299792458 * u[:, 2]  # mm/c
    return Zelvo.Bunch6dT(M)


def gun_screen(sc_dt_mm, charge_C):
    engine = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32)
    engine.set_mirror(0.0)
    Zelvo.cvar.SC_engine = engine
    v = Zelvo.Volume()
    v.set_static_Efield(0, 0, -6e6)  # V/m on the cathode
    v.set_s0(-0.001)
    v.set_s1(0.005)
    v.sc_dt_mm = sc_dt_mm
    v.track(photo_injector_bunch(charge_C=charge_C))
    assert v.get_lost_particles().shape[0] == 0
    screen = v.get_beam_at_s1()[0]
    assert screen.size() == 2000
    X = screen.get_phase_space("%x %y %t %K")
    return np.array([X[:, 3].mean(), X[:, 0].std(), X[:, 1].std(), X[:, 2].std()])


@pytest.mark.parametrize("charge_pC", [200.0, 300.0])
def test_a_photo_injector_bunch_leaves_the_cathode_whole_at_any_kick_interval(two_threads, capfd, charge_pC):
    """200 and 300 pC from a 1.5 mm disc in 3 ps at 6 MV/m (0.53 and 0.80 of
    the image-charge limit eps0 E pi R^2 = 376 pC), PIC with the cathode
    mirror: no electron is pushed back behind the cathode (at 300 pC, 38 of
    2000 were, kicked for the time before their emission), and the screen
    5 mm on (mean energy, rms sizes and duration) is the same to 1 % at kick
    intervals of 0.5 and 0.05 mm/c; the space charge matters (the energy
    stays below eE z)."""
    capfd.readouterr()
    coarse, fine = gun_screen(0.5, charge_pC * 1e-12), gun_screen(0.05, charge_pC * 1e-12)
    assert "lost in the space-charge kicks" not in capfd.readouterr().err
    assert fine[0] < 0.99 * 6e6 * 0.005 * 1e-6  # MeV: below the energy gained without space charge
    np.testing.assert_allclose(coarse, fine, rtol=0.01)


# ------------------------------------------------ yoshida4 from a cathode

def cathode_run(dt_mm, z0_mm, T_mm=60.0, P0=1e-3):
    """An electron of P0 MeV/c leaving z0 in -6 MV/m that starts on the
    entrance plane z = 0 of a 100 mm ConstantField, with yoshida4, for T_mm."""
    f = Zelvo.ConstantField(0.1)
    f.set_static_Efield(0, 0, -6e6)
    v = Zelvo.Volume()
    v.add(f, 0, 0, 0.0)
    v.set_s0(-10.0)
    v.set_s1(200.0)
    v.odeint_algorithm, v.dt_mm, v.t_max_mm = "yoshida4", dt_mm, T_mm
    out = v.track(electrons([0.0, 0.0, 0.0, 0.0, z0_mm, P0]))
    assert out.size() == 1
    return out.get_phase_space("%Z")[0, 0]


@pytest.mark.parametrize("z0_mm", [0.0, 0.01])  # on the entrance plane (a cathode), and 10 um inside
def test_yoshida4_is_of_fourth_order_from_a_field_entrance_plane(z0_mm):
    """Hyperbolic motion, Z = z0 + (W(t) - W0)/(eE) with P = P0 + eE t: the
    error falls sixteenfold per halving of dt over three halvings.  A stage
    of a negative weight sampled behind the plane, where no field acts: at
    dt 0.5 mm/c the electron came out 0.05 mm ahead."""
    eE, P0, T = 6e6 * 1e-9, 1e-3, 60.0  # MeV/c per mm/c, MeV/c, mm/c
    Z = z0_mm + (np.hypot(ME, P0 + eE * T) - np.hypot(ME, P0)) / eE
    errors = np.array([abs(cathode_run(dt, z0_mm) - Z) for dt in (4.0, 2.0, 1.0, 0.5)])
    assert errors[0] > 1e-7  # far above the rounding of Z (19 mm)
    np.testing.assert_allclose(errors[:-1] / errors[1:], 16.0, rtol=0.1)


# ------------------------------------------------ a trial step off the path

def long_solenoid_run(algorithm=None, epsabs=None):
    """A 10 MeV/c electron 1 mm off axis into Solenoid(100 m, 0.5 T, 0.1 m
    bore) on the Volume's options (the default ones where not given)."""
    s = Zelvo.Solenoid(100.0, 0.5, 0.1)
    v = Zelvo.Volume()
    v.add(s, 0, 0, 0)
    if algorithm is not None:
        v.odeint_algorithm, v.odeint_epsabs = algorithm, epsabs
    v.track(electrons([1.0, 0.0, 0.0, 0.0, 0.0, 10.0]))
    assert v.get_lost_particles().shape[0] == 0
    at_s1 = v.get_beam_at_s1()[0]
    assert at_s1.size() == 1
    x, xp, y, yp, P = at_s1.get_phase_space("%x %xp %y %yp %Pc")[0]
    Pz = P / np.sqrt(1 + (xp * xp + yp * yp) / 1e6)
    return s, np.array([x, y, Pz * xp / 1e3, Pz * yp / 1e3, P])


@pytest.mark.parametrize("algorithm, epsabs", [(None, None), ("rk4", 1e-8), ("rkf45", 1e-8)])
def test_a_long_solenoid_carries_its_particle_through(algorithm, epsabs):
    """The first trial step (the volume's crossing time, 1e5 mm/c) put a
    stage of the driver far outside the bore: the particle was lost at Z =
    0, t = 0.  Carried through, it keeps its energy and stays within its
    starting radius (the helix passes through the axis).  With a tight
    tolerance (over some 240 turns: the default one's error shows in the
    phase) its exit is that of rk8pd at 1e-10, and Busch's theorem holds
    between its start and its exit, both on the solenoid's end planes:
    x Py - y Px + Q e r A_theta (A_theta = Bz r / 2 near the axis) is the
    same."""
    s, (x, y, Px, Py, P) = long_solenoid_run(algorithm, epsabs)
    assert P == pytest.approx(10.0, rel=1e-4)
    assert np.hypot(x, y) < 1.0  # the helix through the axis stays within the starting radius

    def canonical(x, y, Px, Py, z_mm):
        Bz = s.get_field(x, y, z_mm, 0.0)[1][2]  # T
        return x * Py - y * Px - 0.299792458 * Bz * (x * x + y * y) / 2  # mm MeV/c, Q = -1

    if algorithm is not None:
        assert canonical(x, y, Px, Py, 1e5) == pytest.approx(canonical(1.0, 0.0, 0.0, 0.0, 0.0), rel=0.01)
        _, reference = long_solenoid_run("rk8pd", 1e-10)
        np.testing.assert_allclose([x, y], reference[:2], atol=1e-3)
