"""The kicks and end times of a Volume run as a script meets them: the
space-charge kick of a run that ends inside an interval against the closed
form of a uniform ball's Coulomb explosion, the end time during the
emission phase against the closed-form motion in a uniform field, a train
of bunches stopped inside its emission window, and the short-range wake
loss of a train time-based against the s-based lattice."""

import math

import numpy as np
import pytest
from scipy import special

import Zelvo
from conftest import thread_counts

ME = Zelvo.cvar.electronmass
R_E_MM = 2.8179403262e-12  # classical electron radius, mm


@pytest.fixture
def engine():
    saved_engine, saved_threads = Zelvo.cvar.SC_engine, Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = 2
    yield
    Zelvo.cvar.SC_engine = saved_engine
    Zelvo.cvar.number_of_threads = saved_threads


# ---------------------------------------------------------------- a run that ends inside an interval

def uniform_ball(n=2000, R0=1.0, charge_pC=1.0, seed=3):
    """examples/volume_space_charge.py's ball: at rest, uniform in radius R0 [mm]."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=(n, 3))
    u /= np.linalg.norm(u, axis=1)[:, None]
    X = u * (R0 * rng.random(n) ** (1 / 3))[:, None]
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2], M[:, 4] = X.T
    return Zelvo.Bunch6dT(ME, charge_pC * Zelvo.cvar.pC, -1.0, M)


def ball_rms_Px(t_mm, R0=1.0, charge_pC=1.0):
    """rms Px [MeV/c] of the uniform ball at t: it stays uniform, its edge R
    obeys R'' = k/R^2 (k = r_e N, time in mm/c), so R' = sqrt(2k(1/R0 - 1/R))
    with t(R) = tau (sqrt(x(x-1)) + ln(sqrt x + sqrt(x-1))), x = R/R0, tau =
    sqrt(R0^3/(2k)); a particle's momentum is m R' r0/R0 (non-relativistic,
    R' ~ 2e-3), of rms m R'/sqrt(5) per axis."""
    k = R_E_MM * charge_pC * Zelvo.cvar.pC
    tau = math.sqrt(R0 ** 3 / (2 * k))
    lo, hi = 1.0, 10.0
    for _ in range(200):
        x = (lo + hi) / 2
        if tau * (math.sqrt(x * (x - 1)) + math.log(math.sqrt(x) + math.sqrt(x - 1))) < t_mm:
            lo = x
        else:
            hi = x
    R = R0 * (lo + hi) / 2
    return ME * math.sqrt(2 * k * (1 / R0 - 1 / R)) / math.sqrt(5)


def exploded(sc_dt_mm, algorithm="rk2", t_max_mm=100.0):
    v = Zelvo.Volume()
    v.set_s0(-1.0)
    v.set_s1(1.0)
    v.t_max_mm, v.dt_mm, v.sc_dt_mm, v.odeint_algorithm = t_max_mm, 5.0, sc_dt_mm, algorithm
    out = v.track(uniform_ball())
    assert out.t == t_max_mm
    return out.get_phase_space("%X %Px %Y %Py %Z %Pz")


@pytest.mark.parametrize("algorithm", ["rk2", "leapfrog"])
@pytest.mark.parametrize("sc_dt_mm", [30.0, 150.0, 1000.0])
def test_the_last_kick_of_a_run_weighs_the_time_since_the_one_before(engine, sc_dt_mm, algorithm):
    # 100 mm/c: kicks at 0, 30, 60, 90 and the end (sc_dt 30), or at 0 and
    # the end only (150, 1000); they were weighed as if the run went on to
    # the next multiple of sc_dt (rms Px +19 %, +42 %, x6.8).
    Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32)
    M = exploded(sc_dt_mm, algorithm)
    rms = np.sqrt(np.mean(M[:, 1] ** 2))
    assert rms == pytest.approx(ball_rms_Px(100.0), rel=0.02)
    if sc_dt_mm > 100:
        # Two kicks over the run, as when sc_dt is the run's length.
        assert np.array_equal(M, exploded(100.0, algorithm))


def test_the_kick_schedule_gives_the_same_bits_on_any_thread_count(engine):
    Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    results = []
    for threads in thread_counts(1, 3, 8):
        Zelvo.cvar.number_of_threads = threads
        results.append(exploded(30.0, t_max_mm=70.0))
    assert all(np.array_equal(results[0], r) for r in results[1:])


# ---------------------------------------------------------------- the end time during emission

def cathode_bunch(n=40, length_ps=0.56):
    """Electrons emitted from the plane Z = 0 at rest (Pz 1 eV/c) over
    length_ps, spread in x; t0 in the last column."""
    t0 = np.linspace(0.0, length_ps * 0.299792458, n)
    M = np.zeros((n, 10))
    M[:, 0] = np.linspace(-0.5, 0.5, n)
    M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 9] = 1e-6, ME, -1.0, 1.0, t0
    return Zelvo.Bunch6dT(M), t0


@pytest.mark.parametrize("t_max_mm", [0.1, 0.3, 1.0, 2.0])
def test_the_emission_phase_stops_at_the_end_time(engine, t_max_mm):
    # 10 MV/m on a cathode, pairwise space charge, emission over 0.168 mm/c:
    # the emission phase runs to 1.68 mm/c, and the run returned the bunch
    # there whatever t_max was.  Each electron (one real particle per
    # macro-particle: no measurable space charge) moves as in the field
    # alone, from its own emission time: P = eE (t - t0), Z = (W - W0)/(eE).
    Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_P2P()
    E_MV_m = 10.0
    field = Zelvo.ConstantField(0.1)
    field.set_static_Efield(0.0, 0.0, -E_MV_m * 1e6)
    v = Zelvo.Volume()
    v.add(field, 0, 0, 0)
    v.sc_dt_mm, v.t_max_mm, v.dt_mm, v.odeint_algorithm = 0.05, t_max_mm, 0.01, "rk4"
    bunch, t0 = cathode_bunch()
    out = v.track(bunch)
    assert out.t == pytest.approx(t_max_mm, abs=1e-12)
    eE = E_MV_m / 1000  # MeV/mm
    P = 1e-6 + eE * np.clip(t_max_mm - t0, 0.0, None)
    Z = (np.hypot(ME, P) - np.hypot(ME, 1e-6)) / eE
    np.testing.assert_allclose(out.get_phase_space("%Z")[:, 0], Z, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(out.get_phase_space("%Pz")[:, 0], P, rtol=1e-6, atol=1e-12)


# ---------------------------------------------------------------- trains

GEOMETRY = (4.2e-3, 8.75e-3, 10.5e-3)  # iris radius, gap, period of a cell (m)
SPACING_MM = 300.0


def train(n=2000, N_total=1e10, P=5000.0):
    """Two Gaussian bunches (sigma_t 0.3 mm/c, quantiles: no noise) of
    electrons, SPACING_MM apart."""
    t = 0.3 * math.sqrt(2) * special.erfinv(2 * (np.arange(n) + 0.5) / n - 1)
    beam = None
    for k in range(2):
        M = np.zeros((n, 9))
        M[:, 4], M[:, 5], M[:, 6], M[:, 7], M[:, 8] = t + k * SPACING_MM, P, ME, -1.0, N_total / n
        beam = Zelvo.Beam(Zelvo.Bunch6d(M)) if beam is None else beam
        if k:
            beam.append(Zelvo.Bunch6d(M))
    return beam


def structure_volume(wake):
    d = Zelvo.Drift(1.0)
    d.add_collective_effect(wake)
    v = Zelvo.Volume()
    v.add(d, 0, 0, 0)
    v.dt_mm, v.cfx_dt_mm = 1.0, 1.0
    return v


def mean_losses(beam, P=5000.0):
    E0 = math.hypot(ME, P)
    return [np.mean(np.hypot(ME, b.get_phase_space("%Pc")[:, 0]) - E0) for b in beam]


def test_the_wake_loss_of_a_train_time_based_is_the_lattice_loss():
    # The emission phase of the train (its window 3000 mm/c) replaced the
    # interval cfx_dt = 1 mm/c by spread/emission_nsteps = 30 mm/c; the finer
    # interval now holds.
    wake = Zelvo.ShortRangeWakefield(*GEOMETRY)
    d = Zelvo.Drift(1.0)
    d.add_collective_effect(wake)
    d.set_cfx_nsteps(1)
    lattice = Zelvo.Lattice()
    lattice.append(d)
    beam = train()
    s_based = mean_losses(lattice.track(beam))
    t_based = mean_losses(structure_volume(wake).track(beam))
    assert s_based[0] < -0.5
    np.testing.assert_allclose(t_based, s_based, rtol=1e-3)


def test_a_train_stopped_inside_its_emission_window(capfd):
    # t_max inside the window [0, 3000] mm/c: the run stops there (it went
    # on to the window's end), and the s-based result holds one bunch per
    # bunch, saying which particles it could not bring to s1 (it returned
    # no bunch at all, without a word).
    beam = train(n=200)
    v = structure_volume(Zelvo.ShortRangeWakefield(*GEOMETRY))
    v.t_max_mm = 1500.0
    out = v.track(beam)
    assert out.size() == 2 and [b.size() for b in out] == [200, 200]
    assert "particle(s) still inside" not in capfd.readouterr().err
    v.t_max_mm = 1200.0  # the second bunch is still inside the volume
    out = v.track(beam)
    assert out.size() == 2 and out[0].size() == 200 and out[1].size() == 0
    err = capfd.readouterr().err
    assert ("the run ended at t = 1200 mm/c (t_max_mm) with 200 particle(s) still inside the volume or waiting "
            "for their emission time; the bunches returned hold only the particles recorded on the exit plane s1"
            in err), err
    v.t_max_mm = 100.0
    bt = v.track(Zelvo.BeamT(beam, v.get_s0()))
    assert bt.size() == 2 and all(b.t == 100.0 for b in bt)


def test_the_wake_kicks_of_a_train_give_the_same_bits_on_any_thread_count():
    beam = train(n=300)
    saved = Zelvo.cvar.number_of_threads
    results = []
    try:
        for threads in thread_counts(1, 3, 8):
            Zelvo.cvar.number_of_threads = threads
            out = structure_volume(Zelvo.ShortRangeWakefield(*GEOMETRY)).track(beam)
            results.append(np.vstack([b.get_phase_space("%x %xp %y %yp %t %Pc") for b in out]))
    finally:
        Zelvo.cvar.number_of_threads = saved
    assert all(np.array_equal(results[0], r) for r in results[1:])
