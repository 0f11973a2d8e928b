"""Thin RF cavities (the RFCAVITY rows of L = 0 that MAD-X's MAKETHIN
makes of every cavity) against MAD-X itself through cpymad: a sliced FODO
ring with a cavity has MAD-X TRACK's synchrotron motion (tune and
turn-by-turn t, pt) and the longitudinal one-turn matrix of MAD-X's TWISS;
one cavity gives MAD-X TRACK's energy change and phase to particles off
momentum, off axis and off time, for protons and electrons; the kick is
symplectic and taken back exactly by backward tracking; results are the
same on any thread count.  Before, each thin row was a drift with a
warning: no synchrotron motion at all.

Coordinates are compared in MAD-X's canonical ones (madx_runs.py converts
both ways)."""

import math

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts

import madx_runs as mr

PC = 3.0  # GeV/c, protons
P0, E0, BETA0 = mr.reference(PC)
S = np.kron(np.eye(3), [[0, 1], [-1, 0]])


def bunch(coords, pc=PC, t_ref_mm=0.0, mass_gev=mr.PROTON_GEV, charge=1.0):
    return Zelvo.Bunch6d(mass_gev * 1000, 1.0, charge, mr.to_zelvo(coords, pc, t_ref_mm, mass_gev))


def longitudinal_tune(M):
    """The tune of the eigenvalue pair of the 6x6 one-turn matrix M nearest
    to its longitudinal block's (the slowest, for a synchrotron)."""
    return min(abs(np.angle(np.linalg.eigvals(M)))) / (2 * math.pi)


TURNS = 400
START_T = 0.01  # m, MAD-X's T of the tracked particle


@pytest.fixture(scope="module")
def rf_ring(tmp_path_factory):
    """The 8-cell FODO ring with a 2 MV, h = 20 cavity at 0.7 m, sliced by
    MAKETHIN (4 teapot slices; the cavity becomes thin), 3 GeV/c protons:
    (table path, MAD-X's one-turn RE, MAD-X TRACK's T and PT over TURNS
    turns of a particle started at T = START_T)."""
    folder = tmp_path_factory.mktemp("thin_rf")
    with mr.madx() as (m, _):
        m.input("beam, particle=proton, pc=%r;" % PC)
        m.input("cav: rfcavity, l=0.2, volt=2, lag=0.5, harmon=20;")
        m.input(mr.fodo_ring("sbend", e1=0, e2=0, fint=0, hgap=0, inserts=[("cav", 0.7)]))
        m.input("use, sequence=ring;")
        mr.makethin(m, "ring", 4, "teapot")
        path = str(folder / "rf_ring.tfs")
        frame, _, R = mr.twiss(m, path)
        cavity = frame[frame["keyword"] == "rfcavity"]
        assert len(cavity) == 1 and cavity["l"].iloc[0] == 0
        m.input("track, onepass=false, dump=false; start, t=%r; run, turns=%d; endtrack;" % (START_T, TURNS))
        tracked = m.table["track.obs0001.p0001"].dframe()[["t", "pt"]].to_numpy()
    return path, R, tracked


def one_turn(lattice, centre=np.zeros(6), eps=1e-6):
    rows = np.vstack([centre, centre + eps * np.eye(6), centre - eps * np.eye(6)])
    out = lattice.track(bunch(rows)).get_phase_space("%x %xp %y %yp %t %Pc")
    c = mr.from_zelvo(out, PC, t_ref_mm=lattice.get_length() * 1000 / BETA0)
    return (c[1:7] - c[7:13]).T / (2 * eps), c[0]


def test_the_sliced_ring_has_madx_synchrotron_motion(rf_ring, capfd):
    """The thin row is an RF_Kick (no warning); over 400 turns the particle
    started at T = 0.01 m has MAD-X TRACK's synchrotron tune (0.02534) to
    1e-5 relative and its T, PT to 1e-3 of their amplitudes; the one-turn
    matrix's longitudinal block and tune are MAD-X TWISS's."""
    path, R, want = rf_ring
    capfd.readouterr()
    lattice = Zelvo.Lattice(path)
    assert "RF cavity" not in capfd.readouterr().err
    cavity, = lattice.get_rf_elements()
    kick = lattice[cavity.get_name()]
    assert type(kick) is Zelvo.RF_Kick and kick.get_length() == 0
    assert kick.get_voltage() == 2.0 and kick.get_t0() == pytest.approx(700 / BETA0, rel=1e-9)

    b = bunch([[0, 0, 0, 0, START_T, 0]])
    turn_mm = lattice.get_length() * 1000 / BETA0
    got = [[START_T, 0.0]]
    for turn in range(1, TURNS + 1):
        b = lattice.track(b)
        got.append(mr.from_zelvo(b.get_phase_space("%x %xp %y %yp %t %Pc"), PC, turn * turn_mm)[0, 4:6])
    got = np.array(got)
    qs = mr.oscillation_tune(want[:, 0])
    assert 0.02 < qs < 0.03
    assert mr.oscillation_tune(got[:, 0]) == pytest.approx(qs, rel=1e-5)
    for k in (0, 1):
        np.testing.assert_allclose(got[:, k], want[:, k], rtol=0, atol=1e-3 * np.abs(want[:, k]).max())

    M, orbit = one_turn(lattice)
    np.testing.assert_allclose(orbit, 0, atol=1e-12)
    np.testing.assert_allclose(M[4:, 4:], R[4:, 4:], rtol=1e-6)
    assert longitudinal_tune(M) == pytest.approx(longitudinal_tune(R), rel=1e-6)
    assert longitudinal_tune(R) == pytest.approx(qs, rel=1e-3)


def test_the_ring_is_the_same_on_any_thread_count(rf_ring):
    """A bunch of 500 particles over 20 turns: the same bits on 1, 3 and 8
    threads."""
    path, _, _ = rf_ring
    lattice = Zelvo.Lattice(path)
    rng = np.random.default_rng(7)
    coords = rng.normal(size=(500, 6)) * [1e-3, 1e-4, 1e-3, 1e-4, 0.05, 1e-4]
    saved = Zelvo.cvar.number_of_threads
    try:
        results = []
        for n in thread_counts(1, 3, 8):
            Zelvo.cvar.number_of_threads = n
            b = bunch(coords)
            for _ in range(20):
                b = lattice.track(b)
            results.append(b.get_phase_space("%x %xp %y %yp %t %Pc"))
    finally:
        Zelvo.cvar.number_of_threads = saved
    for other in results[1:]:
        assert np.array_equal(other, results[0])


# Particles (x, px, y, py, t, pt) through the line: off time, off momentum,
# off axis with slopes, and far off crest.
PARTICLES = [[0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0.05, 1e-3], [1e-3, 2e-4, -2e-3, 1e-4, -0.08, -2e-3],
             [2e-3, -3e-4, 1e-3, 2e-4, 0.2, 5e-3]]


@pytest.mark.parametrize("particle, pc, lag", [("proton", PC, 0.1), ("proton", 0.5, 0.35), ("electron", 1.0, 0.3)])
def test_one_cavity_gives_madx_track_energy_and_phase(tmp_path, particle, pc, lag):
    """A 0.3 m, 1.5 MV, 400 MHz cavity in a 3 m line, made thin by MAKETHIN:
    behind it every particle has MAD-X TRACK's coordinates (PT to 1e-8 of
    the kick VOLT/P0c, x, px, y, py to 1e-12, T to what the PT difference
    makes of it after the cavity), whatever the charge (MAD-X's cavity gives
    VOLT to its beam's particles)."""
    charge = {"electron": -1.0, "proton": 1.0}[particle]
    with mr.madx() as (m, _):
        m.input("beam, particle=%s, pc=%r;" % (particle, pc))
        m.input("cav: rfcavity, l=0.3, volt=1.5, lag=%r, freq=400;" % lag)
        m.input("line: sequence, l=3, refer=centre; cav, at=1.2; endsequence; use, sequence=line;")
        mass = m.sequence.line.beam.mass  # GeV, all its digits
        mr.makethin(m, "line", 1, "teapot")
        path = str(tmp_path / "cavity.tfs")
        mr.twiss(m, path, "betx=1, bety=1")
        m.input("track, onepass=true, dump=false;")
        for c in PARTICLES:
            m.input("start, x=%r, px=%r, y=%r, py=%r, t=%r, pt=%r;" % tuple(c))
        m.input("run, turns=1; endtrack;")
        want = np.array([m.table["track.obs0001.p%04d" % (i + 1)].dframe()[["x", "px", "y", "py", "t", "pt"]]
                         .iloc[-1].to_numpy(float) for i in range(len(PARTICLES))])
    lattice = Zelvo.Lattice(path)
    assert [type(e).__name__ for e in lattice if e.get_length() == 0 and "cav" in e.get_name().lower()] == ["RF_Kick"]
    out = lattice.track(bunch(PARTICLES, pc, mass_gev=mass, charge=charge)).get_phase_space("%x %xp %y %yp %t %Pc")
    got = mr.from_zelvo(out, pc, t_ref_mm=3000 / mr.reference(pc, mass)[2], mass_gev=mass)
    assert np.abs(want[:, 5] - np.array(PARTICLES)[:, 5]).max() > 1e-4  # the cavity acts
    # The crest time S/beta0 takes beta0 from the table's ENERGY, written
    # with ten digits: a few parts in 1e10 of the time, 1e-9 of the kick.
    pt_tolerance = 1e-8 * 1.5e-3 / pc
    np.testing.assert_allclose(got[:, 5], want[:, 5], rtol=0, atol=pt_tolerance)
    np.testing.assert_allclose(got[:, :4], want[:, :4], rtol=0, atol=1e-12)
    # T takes the pt difference over the 1.8 m after the cavity, dT/dpt = L/(beta gamma)^2.
    bg = pc / mass
    np.testing.assert_allclose(got[:, 4], want[:, 4], rtol=0, atol=1e-12 + 2 * 1.8 / bg ** 2 * pt_tolerance)


def test_the_kick_is_symplectic_and_undone_backward():
    """An RF_Kick of 3 MV at 200 MHz, 20 degrees off crest, at (x, x', y, y')
    = (10 mm, 2 mrad, 8 mm, -1.5 mrad), pt = 0, +-1e-3: its Jacobian in the
    canonical (x, px, y, py, t, pt) keeps S to the finite differences
    (|J^T S J - S| < 1e-9); tracked back it returns every particle to its
    start; a particle that it would stop is lost."""
    kick = Zelvo.RF_Kick(3.0, 200e6)
    kick.set_phid(20.0)
    kick.set_t0(0.0)
    lattice = Zelvo.Lattice()
    lattice.append_ref(kick)
    eps = 1e-5
    for pt in (0.0, 1e-3, -1e-3):
        centre = np.array([0.01, 2e-3, 8e-3, -1.5e-3, 0.1, pt])
        rows = np.vstack([centre + eps * np.eye(6), centre - eps * np.eye(6)])
        c = mr.from_zelvo(lattice.track(bunch(rows)).get_phase_space("%x %xp %y %yp %t %Pc"), PC)
        J = (c[:6] - c[6:]).T / (2 * eps)
        assert abs(J[5, 4]) > 1e-4  # the energy change depends on the time
        assert np.abs(J.T @ S @ J - S).max() < 1e-9
    b = bunch(PARTICLES)
    back = lattice.btrack(lattice.track(b))
    np.testing.assert_allclose(back.get_phase_space("%x %xp %y %yp %t %Pc"),
                               b.get_phase_space("%x %xp %y %yp %t %Pc"), rtol=1e-14, atol=1e-13)
    slow = Zelvo.Bunch6d(mr.PROTON_GEV * 1000, 1.0, 1.0, np.array([[0, 0, 0, 0, 0, 50.0]]))  # 1.3 MeV kinetic
    kick.set_phid(180.0)
    assert lattice.track(slow).get_ngood() == 0


def test_a_kick_refuses_a_voltage_that_is_not_finite():
    kick = Zelvo.RF_Kick(1.0, 1e8)
    # Each refusal with a reason of its own (a line repeated at once may be
    # shown only once, and the exception would not find it).
    for bad, make in ((math.nan, kick.set_voltage), (math.inf, lambda v: Zelvo.RF_Kick(v, 1e8)),
                      (-math.inf, kick.set_voltage), (math.nan, lambda v: Zelvo.RF_Kick(v, 1e8))):
        with pytest.raises(RuntimeError, match="RF_Kick: the voltage must be a finite number of MV, not %s" % bad):
            make(bad)
    assert kick.get_voltage() == 1.0
