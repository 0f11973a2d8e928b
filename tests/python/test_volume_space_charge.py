"""Space charge in time through a Volume: the Coulomb explosion of a cold
uniform sphere of electrons, tracked with the particle-in-cell engine,
against the equation of its edge radius integrated by SciPy.

A cold uniform sphere stays uniform while it expands (each shell feels only
the charge inside it, which is proportional to its starting radius cubed),
so its rms radius grows like the edge radius R.  With N electrons and the
classical electron radius r_e, the edge particle obeys, time in mm/c,
    d(gamma beta)/dt = N r_e / R^2,   dR/dt = beta,
since e^2/(4 pi eps0) = r_e m c^2.

And a long converging bunch through a drift, s-based in a Lattice against
the same bunch in time through a Volume, whose particles really are at one
time when the engine sees them."""

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.special import ndtri
from scipy.stats import qmc

import Zelvo

ME = Zelvo.cvar.electronmass  # MeV/c^2
R_E_MM = 2.8179403262e-12  # classical electron radius, mm


@pytest.fixture
def pic_engine():
    saved_engine, saved_threads = Zelvo.cvar.SC_engine, Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = 2
    Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32)
    yield
    Zelvo.cvar.SC_engine = saved_engine
    Zelvo.cvar.number_of_threads = saved_threads


def cold_sphere(R_mm, N, n_log2=16, seed=11):
    """A quiet (Sobol) uniform sphere of N electrons at rest, radius R_mm."""
    u = 2 * qmc.Sobol(3, scramble=True, seed=seed).random(2 ** n_log2) - 1
    u = R_mm * u[(u ** 2).sum(1) < 1]
    M = np.zeros((len(u), 6))
    M[:, 0], M[:, 2], M[:, 4] = u[:, 0], u[:, 1], u[:, 2]
    return Zelvo.Bunch6dT(ME, N, -1, M)


def rms_radius(M):
    return np.sqrt(np.mean(M[:, 0] ** 2 + M[:, 2] ** 2 + M[:, 4] ** 2))


def edge_radius(R0_mm, N, t_mm):
    K = N * R_E_MM

    def rhs(_, y):  # y = (R, gamma beta)
        return [y[1] / np.sqrt(1 + y[1] ** 2), K / y[0] ** 2]

    sol = solve_ivp(rhs, (0, t_mm[-1]), [R0_mm, 0.0], t_eval=t_mm, rtol=1e-10, atol=1e-12)
    return sol.y[0]


def test_cold_sphere_explodes_as_its_edge_equation_says(pic_engine):
    R0, N = 1.0, 1e8  # mm, electrons: N r_e / R0 = 2.8e-4, final beta about 0.02
    v = Zelvo.Volume()  # empty: no field, space charge only
    v.set_s0(-1.0)
    v.set_s1(1.0)
    v.odeint_algorithm = "analytic"
    v.dt_mm, v.sc_dt_mm = 2.0, 2.0
    times = [0.0, 60.0, 120.0, 200.0]
    b = cold_sphere(R0, N)
    rms0 = rms_radius(b.get_phase_space("%X %Px %Y %Py %Z %Pz"))
    ratios = [1.0]
    for t0, t1 in zip(times[:-1], times[1:]):
        v.t_max_mm = t1
        b = v.track(b)
        assert b.t == pytest.approx(t1)
        M = b.get_phase_space("%X %Px %Y %Py %Z %Pz")
        assert len(M) == b.size()  # nothing lost
        ratios.append(rms_radius(M) / rms0)
    expected = edge_radius(R0, N, np.array(times)) / R0
    assert expected[-1] > 2  # a real explosion, not a small change
    np.testing.assert_allclose(ratios, expected, rtol=0.02)


# ---------------------------------------------------------------- the cathode mirror

def cathode_bunch(n, behind=0, tilt=2e-5):
    """n electrons emitted over 10 ps from a disk of 1 mm on the cathode
    plane z = 0, 100 pC, Pz = 0.5 keV/c with a spread of Px around a tilt
    (MeV/c) of the mean velocity; the first `behind` of them start 10 um
    behind the plane, halfway through the emission."""
    u = qmc.Halton(4, scramble=True, seed=5).random(n)
    r, phi = np.sqrt(u[:, 0]), 2 * np.pi * u[:, 1]
    M = np.zeros((n, 10))
    M[:, 0], M[:, 2] = r * np.cos(phi), r * np.sin(phi)
    M[:, 1] = tilt + 1e-4 * (u[:, 3] - 0.5)
    M[:, 5] = 5e-4
    M[:, 6], M[:, 7], M[:, 8] = ME, -1.0, 100e-12 / 1.602176634e-19 / n
    M[:, 9] = 3.0 * u[:, 2]  # mm/c
    M[:behind, 4], M[:behind, 9] = -0.01, 1.5
    return Zelvo.Bunch6dT(M)


@pytest.mark.parametrize("behind", [0, 3])
def test_the_cathode_mirror_loses_only_particles_behind_it_and_says_so(behind, capfd):
    """8000 electrons leaving the cathode at a slant of their mean velocity
    under space charge with the engine's mirror on the cathode: every
    particle in front of it is kept (a boost along the slant put some of the
    freshly emitted ones behind it, lost without a word); particles that
    are behind it are lost, with a warning that counts them."""
    saved_engine, saved_threads = Zelvo.cvar.SC_engine, Zelvo.cvar.number_of_threads
    try:
        Zelvo.cvar.number_of_threads = 4
        engine = Zelvo.SpaceCharge_PIC_FreeSpace(16, 16, 16)
        engine.set_mirror(0.0)
        Zelvo.cvar.SC_engine = engine
        v = Zelvo.Volume()
        v.set_static_Efield(0, 0, -20e6)  # V/m: pulls the electrons off the cathode
        v.set_s0(-0.002)
        v.set_s1(0.002)
        v.odeint_algorithm, v.dt_mm, v.sc_dt_mm = "leapfrog", 0.1, 0.3
        capfd.readouterr()
        out = v.track(cathode_bunch(8000, behind))
        err = capfd.readouterr().err
    finally:
        Zelvo.cvar.SC_engine, Zelvo.cvar.number_of_threads = saved_engine, saved_threads
    lost = v.get_lost_particles()
    assert out.size() == 8000 - behind
    assert lost.shape[0] == behind
    warning = "%d particle(s) lost in the space-charge kicks of the run" % behind
    assert (warning in err) == (behind > 0)
    if behind:
        np.testing.assert_array_equal(np.sort(lost[:, 10]), np.arange(behind))  # by id: the ones behind


def rms_size_and_emittance(bunch, plane):
    """sigma (mm) and the rms emittance (mm mrad) of an s-based bunch in x or y."""
    X = bunch.get_phase_space("%" + plane + " %" + plane + "p")
    u, up = X[:, 0] - X[:, 0].mean(), X[:, 1] - X[:, 1].mean()
    return np.sqrt(np.mean(u * u)), np.sqrt(np.mean(u * u) * np.mean(up * up) - np.mean(u * up) ** 2)


def test_a_long_converging_bunch_in_a_lattice_follows_the_same_bunch_in_a_volume(pic_engine):
    # 3e11 protons of 200 MeV, 150 mm rms long, 2 mm rms wide and converging
    # at 2 mrad per mm (a waist at 0.5 m), through a 1 m drift with space
    # charge.  The s-based kick sees each particle's surroundings as they are
    # when it crosses the plane; carried to the mean time along their own
    # slopes, the head and the tail would be seen 150 mm down- and upstream,
    # 30 % wider or narrower, and the Lattice's sigma came out 0.7 % and its
    # emittance 1.2 % above the Volume's.
    Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(40, 40, 40)
    mp = Zelvo.cvar.protonmass
    E = 200.0 + mp
    P = np.sqrt(E * E - mp * mp)
    g = ndtri(qmc.Sobol(6, scramble=True, seed=3).random(2 ** 14))
    M = np.zeros((len(g), 6))
    M[:, 0], M[:, 2] = 2.0 * g[:, 0], 2.0 * g[:, 1]
    M[:, 1], M[:, 3] = 0.5 * g[:, 2] - 2.0 * M[:, 0], 0.5 * g[:, 3] - 2.0 * M[:, 2]
    M[:, 4], M[:, 5] = 150.0 * g[:, 4] * E / P, P  # t (mm/c), momentum
    bunch = Zelvo.Bunch6d(mp, 3e11, 1, M)
    drift = Zelvo.Drift(1.0)
    drift.set_sc_nsteps(16)
    drift.set_nsteps(16)
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(1.0), 0, 0, 0)
    v.odeint_algorithm = "analytic"
    v.dt_mm, v.sc_dt_mm = 50.0, 50.0
    by_lattice, by_volume = lattice.track(bunch), v.track(bunch)
    assert by_lattice.size() == by_volume.size() == bunch.size()
    for plane in ("x", "y"):
        (s_l, e_l), (s_v, e_v) = rms_size_and_emittance(by_lattice, plane), rms_size_and_emittance(by_volume, plane)
        assert e_v > 1.02 * rms_size_and_emittance(bunch, plane)[1]  # the space charge matters
        assert s_l == pytest.approx(s_v, rel=0.002), plane
        assert e_l == pytest.approx(e_v, rel=0.01), plane
