"""Tracking through lattices from Python, against closed forms written here
and in exact_maps.py: every magnet between two drifts maps a handful of
particles as its map composed with the exact drift maps (the textbook
matrices acting on the canonical momenta for quadrupoles and solenoids,
exact magnetic kicks at constant |P| for thin magnets, the flow of the
exact Hamiltonian and of the hard-edge fringe for bends); a FODO line gives
the composition of its cells; btrack undoes track (offsets, rolls and a
nested lattice included); views track only their stretch; the transport
table and the lost particles read back; results are the same on 1 and 8
threads."""

import math

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts
import exact_maps as em

C_MEV = 299.792458                  # MeV/c per T m and unit charge
PROTON = 938.272088                 # MeV/c^2
ELECTRON = 0.51099895               # MeV/c^2

# x mm, x' mrad, y mm, y' mrad (t mm/c and P MeV/c are added per case).
STARTS = np.array([[0.0, 0.0, 0.0, 0.0],
                   [1.0, 0.0, 0.0, 0.0],
                   [0.0, 1.0, 0.0, 0.0],
                   [0.0, 0.0, 1.0, 0.0],
                   [0.0, 0.0, 0.0, 1.0],
                   [0.7, -0.3, -1.1, 0.4]])


def bunch(mass, Q, Pc, starts=STARTS, t=0.0):
    M = np.zeros((len(starts), 6))
    M[:, :4] = starts
    M[:, 4] = t
    M[:, 5] = Pc
    return Zelvo.Bunch6d(mass, 1.0, Q, M)


def coordinates(b):
    return b.get_phase_space("%x %xp %y %yp")


# ---------------------------------------------------------------- closed forms
# Each map takes the (n, 4) array (x mm, x' mrad, y mm, y' mrad) and returns
# the array after the element; lengths in m, so M12 is in m and M21 in 1/m.

def plane(K, L):
    """x'' = -K x over L: the textbook focusing (K > 0), defocusing or drift matrix."""
    if K > 0:
        k = math.sqrt(K)
        return np.array([[math.cos(k * L), math.sin(k * L) / k], [-k * math.sin(k * L), math.cos(k * L)]])
    if K < 0:
        k = math.sqrt(-K)
        return np.array([[math.cosh(k * L), math.sinh(k * L) / k], [k * math.sinh(k * L), math.cosh(k * L)]])
    return np.array([[1.0, L], [0.0, 1.0]])


def linear(Mx, My):
    M = np.zeros((4, 4))
    M[:2, :2] = Mx
    M[2:, 2:] = My
    return lambda X: X @ M.T


def drift_map(L):
    """The exact drift, linear in the slopes."""
    return linear(plane(0, L), plane(0, L))


def quadrupole_map(K, L):
    """The textbook matrices on (x, u, y, v), u = 1000 Px/|P|: the flow of the
    paraxial Hamiltonian (Px^2 + Py^2)/(2P) + Q G (x^2 - y^2)/2."""
    M = np.zeros((4, 4))
    M[:2, :2] = plane(K, L)
    M[2:, 2:] = plane(-K, L)
    return em.canonical_linear(M)


def thin_quadrupole_map(K1L):
    def kick(X):
        return em.impulse(X, -K1L * X[:, 0] / 1000, K1L * X[:, 2] / 1000)
    return kick


def sector_bend_map(L, angle, K1):
    """A sector bend of the reference momentum without face angles: the
    hard-edge fringe of each face (the crossing angle's vertical focusing),
    and between them the flow of the body's exact Hamiltonian."""
    h = angle / L

    def through(X):
        U = em.edge_fringe(em.to_momenta(X), +1, h)
        U, _ = em.bend_body(U, h, h, K1, 0.0, L)
        return em.to_slopes(em.edge_fringe(U, -1, h))
    return through


def solenoid_map(K, L):
    """Hard-edge solenoid, K = B0 / (2 B rho), C = cos KL, S = sin KL, on
    (x, u, y, v): the canonical momenta outside the field."""
    C, S = math.cos(K * L), math.sin(K * L)
    M = np.array([[C * C, S * C / K, S * C, S * S / K],
                  [-K * S * C, C * C, -K * S * S, S * C],
                  [-S * C, -S * S / K, C * C, S * C / K],
                  [K * S * S, -S * C, -K * S * C, C * C]])
    return em.canonical_linear(M)


def corrector_map(kick_x_mrad, kick_y_mrad):
    """Kicks of the momenta by (kick_x, kick_y) mrad of the particle's P."""
    return lambda X: em.impulse(X, kick_x_mrad / 1000, kick_y_mrad / 1000)


def thin_sextupole_map(K2L):
    """Kicks -K2L (x^2 - y^2) / 2 and K2L x y (x, y in m, kicks in units of P)."""
    def kick(X):
        x, y = X[:, 0] / 1000, X[:, 2] / 1000
        return em.impulse(X, -K2L * (x * x - y * y) / 2, K2L * x * y)
    return kick


# ---------------------------------------------------------------- one magnet between two drifts

P_REF = 1000.0   # MeV/c per unit charge
L1, L2 = 0.3, 0.45  # m, the drifts around the magnet


def magnet_cases():
    """(id, element, mass, Q, Pc, closed-form map of the magnet, tolerance)."""
    rigidity = P_REF / C_MEV  # T m for Q = 1
    cases = [
        ("drift", Zelvo.Drift(0.8), PROTON, 1, P_REF, drift_map(0.8), 1e-12),
        ("thick focusing quadrupole", Zelvo.Quadrupole(0.5, P_REF, 2.0), PROTON, 1, P_REF, quadrupole_map(2.0, 0.5),
         1e-12),
        ("thick defocusing quadrupole", Zelvo.Quadrupole(0.4, P_REF, -3.0), PROTON, 1, P_REF,
         quadrupole_map(-3.0, 0.4), 1e-12),
        ("quadrupole seen by twice the P/q", Zelvo.Quadrupole(0.5, P_REF, 2.0), PROTON, 1, 2 * P_REF,
         quadrupole_map(1.0, 0.5), 1e-12),
        ("quadrupole seen by a negative charge", Zelvo.Quadrupole(0.5, P_REF, 2.0), ELECTRON, -1, P_REF,
         quadrupole_map(-2.0, 0.5), 1e-12),
        ("thin quadrupole", Zelvo.Quadrupole(0.0, 0.8 * P_REF), PROTON, 1, P_REF, thin_quadrupole_map(0.8), 1e-12),
        ("sector dipole", Zelvo.SBend(2.0, 0.3, P_REF), PROTON, 1, P_REF, sector_bend_map(2.0, 0.3, 0.0), 1e-11),
        # Its K1 is kicked by a sixth-order scheme of exact dipole pieces:
        # 1e-9 of the amplitude.
        ("combined-function bend", Zelvo.SBend(2.0, 0.3, P_REF, 0, 0, 0.5), PROTON, 1, P_REF,
         sector_bend_map(2.0, 0.3, 0.5), 2e-10),
        # Kicks of a corrector for a reference P/q: (hkick, -vkick) at that P/q.
        ("thin corrector, kicks", Zelvo.Corrector(0.0, P_REF, 0.3, 0.4), PROTON, 1, P_REF,
         corrector_map(0.3, -0.4), 1e-13),
        # Strengths in T mm: a kick of 299.79 Q h / P mrad, opposite in y.
        ("thin corrector, strengths", Zelvo.Corrector(0.0, 2.0, -3.0), PROTON, 1, 250.0,
         corrector_map(C_MEV * 2.0 / 250.0, C_MEV * 3.0 / 250.0), 1e-12),
        ("thin corrector, negative charge", Zelvo.Corrector(0.0, P_REF, 0.3, 0.4), ELECTRON, -1, 500.0,
         corrector_map(-0.6, 0.8), 1e-13),
        ("solenoid", Zelvo.Solenoid(0.4, 0.7), PROTON, 1, 400.0,
         solenoid_map(0.7 / (2 * 400.0 / C_MEV), 0.4), 1e-11),
        ("solenoid, electron", Zelvo.Solenoid(0.4, -2.0), ELECTRON, -1, 80.0,
         solenoid_map(-2.0 / (2 * 80.0 / (C_MEV * -1)), 0.4), 1e-11),
    ]
    # Diagnostics: a monitor is a drift over its length, a screen takes no room.
    cases.append(("beam position monitor", Zelvo.Bpm(0.4), PROTON, 1, P_REF, drift_map(0.4), 1e-12))
    cases.append(("screen", Zelvo.Screen(), PROTON, 1, P_REF, lambda X: X, 1e-12))
    sextupole = Zelvo.Sextupole(0.0)
    sextupole.set_K2L(600.0, 40.0)
    cases.append(("thin sextupole", sextupole, PROTON, 1, 600.0, thin_sextupole_map(40.0), 1e-12))
    del rigidity
    return cases


MAGNET_CASES = magnet_cases()


@pytest.mark.parametrize("name, element, mass, Q, Pc, closed_form, tol", MAGNET_CASES,
                         ids=[c[0] for c in MAGNET_CASES])
def test_each_magnet_between_drifts_is_its_closed_form(name, element, mass, Q, Pc, closed_form, tol):
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Drift(L1))
    lattice.append(element)
    lattice.append(Zelvo.Drift(L2))
    given = bunch(mass, Q, Pc)
    out = lattice.track(given)
    want = drift_map(L2)(closed_form(drift_map(L1)(STARTS)))
    np.testing.assert_allclose(coordinates(out), want, rtol=0, atol=tol * 10)
    assert np.all(out.get_phase_space("%Pc") == Pc)
    assert out.get_ngood() == len(STARTS)
    # S counts the whole line; the bunch given is left as it was.
    assert out.S == pytest.approx(L1 + element.get_length() + L2, rel=1e-15)
    np.testing.assert_array_equal(coordinates(given), STARTS)
    # A particle on the axis that the magnet leaves there takes the path over beta.
    if not np.any(closed_form(np.zeros((1, 4)))):
        beta = Pc / math.hypot(Pc, mass)
        path = 1000 * (L1 + element.get_length() + L2)
        assert out.get_phase_space("%t")[0, 0] == pytest.approx(path / beta, rel=1e-12)


def test_drift_time_of_flight_follows_the_slope():
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Drift(2.0))
    out = lattice.track(bunch(PROTON, 1, P_REF, np.array([[0.0, 3.0, 0.0, -4.0]]), t=7.0))
    beta = P_REF / math.hypot(P_REF, PROTON)
    # Path 2000 mm times sqrt(1 + (x'^2 + y'^2)/1e6); x', y' in mrad.
    assert out.get_phase_space("%t")[0, 0] == pytest.approx(7.0 + 2000 * math.sqrt(1 + 25e-6) / beta, rel=1e-13)


# ---------------------------------------------------------------- diagnostics in a lattice

def test_screens_and_monitors_record_where_they_sit():
    """Screens record the bunch at their S, monitors read its centroid at their
    middle: both against the drifted starts, nested ones and one behind an
    offset entry included; the screen data come in order of S."""
    far, near, inner_screen = Zelvo.Screen(), Zelvo.Screen(), Zelvo.Screen()
    far.set_name("far")
    near.set_name("near")
    bpm_a, bpm_b = Zelvo.Bpm(0.0), Zelvo.Bpm(0.2)
    inner = Zelvo.Lattice()
    inner.append(Zelvo.Drift(0.3))
    inner.append_ref(inner_screen)
    line = Zelvo.Lattice()
    line.append(Zelvo.Drift(0.5))
    line.append_ref(near)
    line.append_ref(bpm_a)
    line.append_ref(inner)                      # screen at 0.8 m (append would clone it)
    line.append_ref(bpm_b, 0.001, -0.002, 0)    # a monitor moved by (1, -2) mm
    line.append(Zelvo.Drift(1.0))
    line.append_ref(far)                        # at 2.0 m
    empty = Zelvo.Screen()
    line.append_ref(empty)
    empty.set_time_window(1e-9)                 # records no particle

    before = line.get_beam_at_screens()
    assert len(before) == 4 and all(isinstance(b, Zelvo.Beam) and len(b) == 0 for b in before)
    assert [b.size() for b in line.get_bunch_at_screens()] == [0, 0, 0, 0]

    given = bunch(PROTON, 1, P_REF, t=1.0)
    line.track(given)

    def drifted(L):
        return drift_map(L)(STARTS)

    for screen, L in [(near, 0.5), (inner_screen, 0.8), (far, 2.0)]:
        np.testing.assert_allclose(coordinates(screen.get_bunch()), drifted(L), rtol=0, atol=1e-12)
    mean_a = drifted(0.5).mean(axis=0)
    np.testing.assert_allclose(bpm_a.get_reading()[:2], [mean_a[0], mean_a[2]], rtol=0, atol=1e-12)
    # bpm_b sits in the frame of its entry: the centroid at its middle, seen
    # from an axis moved by (1, -2) mm.
    mean_b = drifted(0.9).mean(axis=0)
    np.testing.assert_allclose(bpm_b.get_reading()[:2], [mean_b[0] - 1, mean_b[2] + 2], rtol=0, atol=1e-12)
    assert bpm_a.get_total_charge() == pytest.approx(len(STARTS) * given.get_phase_space("%Q %N")[0].prod())

    beams = line.get_beam_at_screens()
    bunches = line.get_bunch_at_screens()
    # Every screen saw the bunch; the last one kept none of its particles.
    assert [len(b) for b in beams] == [1, 1, 1, 1]
    assert [b.size() for b in bunches] == [len(STARTS), len(STARTS), len(STARTS), 0]
    for b, L in zip(bunches[:3], (0.5, 0.8, 2.0)):
        np.testing.assert_allclose(coordinates(b), drifted(L), rtol=0, atol=1e-12)
        assert b.S == pytest.approx(L, rel=1e-14)
    np.testing.assert_array_equal(coordinates(beams[2][0]), coordinates(bunches[2]))
    # Copies: changing one leaves the screen's record alone.
    bunches[0].drift(1.0)
    np.testing.assert_allclose(coordinates(near.get_bunch()), drifted(0.5), rtol=0, atol=1e-12)
    assert line.get_nbpms() == 2 and [type(b) for b in line.get_bpms()] == [Zelvo.Bpm, Zelvo.Bpm]
    assert [s.get_name() for s in line.get_screens()] == ["near", "", "far", ""]


# ---------------------------------------------------------------- FODO line

LD, LQ, K1, CELLS = 1.5, 0.4, 1.2, 4  # m, m, 1/m^2


def fodo_line():
    line = Zelvo.Lattice()
    for _ in range(CELLS):
        line.append(Zelvo.Drift(LD))
        line.append(Zelvo.Quadrupole(LQ, P_REF, K1))
        line.append(Zelvo.Drift(LD))
        line.append(Zelvo.Quadrupole(LQ, P_REF, -K1))
    return line


def fodo_cells(X, cells):
    """The cells' maps in turn: drift, focusing quadrupole, drift, defocusing one."""
    for _ in range(cells):
        for m in (drift_map(LD), quadrupole_map(K1, LQ), drift_map(LD), quadrupole_map(-K1, LQ)):
            X = m(X)
    return X


def test_fodo_line_is_the_composition_of_its_cells():
    """(Before: the product of the cell matrices on the slopes, which the
    quadrupoles' canonical map leaves at third order in the angles.)"""
    line = fodo_line()
    out = line.track(bunch(PROTON, 1, P_REF))
    np.testing.assert_allclose(coordinates(out), fodo_cells(STARTS, CELLS), rtol=0, atol=1e-11)
    assert out.S == pytest.approx(CELLS * 2 * (LD + LQ), rel=1e-14)
    # One table row for the beam coming in and one after every entry.
    table = line.get_transport_table("%S %mean_x")
    assert table.shape == (1 + 4 * CELLS, 2)
    np.testing.assert_allclose(table[:, 0], np.cumsum([0] + [LD, LQ, LD, LQ] * CELLS), rtol=1e-14, atol=1e-15)


def test_backward_tracking_restores_the_beam_with_offsets_rolls_and_nesting():
    inner = Zelvo.Lattice()
    inner.append(Zelvo.Quadrupole(0.3, P_REF, -1.5), 0.001, -0.0005, 0, 0.02, 0, 0, "center")
    inner.append(Zelvo.Drift(0.7))
    line = fodo_line()
    line.append(inner, 0.0002, 0.0003, 0, 0.01, 0.002, -0.001)
    line.append(Zelvo.SBend(1.0, 0.1, P_REF), 0, 0, 0, 0.05, 0, 0)
    given = bunch(PROTON, 1, P_REF, t=3.0)
    there = line.track(given)
    back = line.btrack(there)
    np.testing.assert_allclose(back.get_phase_space("%x %xp %y %yp %t %Pc"),
                               given.get_phase_space("%x %xp %y %yp %t %Pc"), rtol=0, atol=1e-9)
    assert back.S == pytest.approx(given.S, abs=1e-12)
    assert there.get_phase_space("%x")[0, 0] != 0   # the offsets did move the beam


def test_a_beam_of_three_bunches_tracks_bunch_by_bunch():
    line = fodo_line()
    beam = Zelvo.Beam(3, bunch(PROTON, 1, P_REF), 10.0)
    out = line.track(beam)
    assert isinstance(out, Zelvo.Beam) and len(out) == 3 and len(beam) == 3
    table = line.get_transport_table()
    assert table.shape == (3, 1 + 4 * CELLS, 5)
    alone = line.track(bunch(PROTON, 1, P_REF))
    for b in out:
        np.testing.assert_allclose(coordinates(b), coordinates(alone), rtol=0, atol=1e-13)
    np.testing.assert_array_equal(table[1], line.get_transport_table())
    back = line.btrack(out)
    np.testing.assert_allclose(coordinates(back[2]), STARTS, rtol=0, atol=1e-11)


# The bunch and beam forms make one copy of what they are given and track
# that: the argument is left as it was, bit for bit, and every form gives the
# same particles and table as the beam form of track.
@pytest.mark.parametrize("way", ["track", "btrack", "view"])
def test_every_form_tracks_a_copy_and_leaves_the_argument_alone(way):
    rng = np.random.default_rng(3)
    M = np.zeros((300, 6))
    M[:, :4] = rng.normal(0, 1, (300, 4))
    M[:, 5] = P_REF * (1 + 1e-3 * rng.normal(0, 1, 300))
    given = Zelvo.Bunch6d(PROTON, 1.0, 1, M)
    given.S = 1.5
    line = fodo_line()
    if way == "view":
        tracker = Zelvo.Lattice_view(line, line[1], line[line.size() - 2])
        run = tracker.track
    else:
        run = getattr(line, way)
    columns = "%x %xp %y %yp %t %Pc"
    before = given.get_phase_space(columns)
    beam = Zelvo.Beam(given)
    out_beam = run(beam)
    table = line.get_transport_table("%S %mean_x %sigma_x %emitt_x")
    out_bunch = run(given)
    np.testing.assert_array_equal(given.get_phase_space(columns), before)
    np.testing.assert_array_equal(beam[0].get_phase_space(columns), before)
    assert given.S == 1.5 and beam[0].S == 1.5
    np.testing.assert_array_equal(out_bunch.get_phase_space(columns), out_beam[0].get_phase_space(columns))
    assert out_bunch.S == out_beam[0].S != 1.5
    np.testing.assert_array_equal(line.get_transport_table("%S %mean_x %sigma_x %emitt_x"), table)


# ---------------------------------------------------------------- views

def test_views_track_only_their_stretch():
    line = Zelvo.Lattice()
    elements = [Zelvo.Drift(0.5), Zelvo.Quadrupole(0.3, P_REF, 2.0), Zelvo.Drift(0.4), Zelvo.Quadrupole(0.2, P_REF, -1.0)]
    for e in elements:
        line.append_ref(e)
    maps = [drift_map(0.5), quadrupole_map(2.0, 0.3), drift_map(0.4), quadrupole_map(-1.0, 0.2)]
    given = bunch(PROTON, 1, P_REF)

    def through(first, last):
        X = STARTS
        for m in maps[first:last + 1]:
            X = m(X)
        return X

    for first, last, acting in [(0, 3, (0, 3)), (1, 2, (1, 2)), (2, 2, (2, 2)), (3, 1, (3, 3))]:
        view = Zelvo.Lattice_view(line, elements[first], elements[last])
        out = view.track(given)
        np.testing.assert_allclose(coordinates(out), through(*acting), rtol=0, atol=1e-12)
        rows = line.get_transport_table("%S")
        assert rows.shape == (1 + acting[1] - acting[0] + 1, 1)
        beam_out = view.track(Zelvo.Beam(given))
        np.testing.assert_allclose(coordinates(beam_out[0]), through(*acting), rtol=0, atol=1e-12)
    # The lattice alone tracks whole again.
    np.testing.assert_allclose(coordinates(line.track(given)), through(0, 3), rtol=0, atol=1e-12)
    assert line.get_transport_table().shape == (5, 5)


def test_a_view_from_first_to_last_tracks_like_the_lattice():
    line = fodo_line()
    view = Zelvo.Lattice_view(line, line[0], line[line.size() - 1])
    given = bunch(PROTON, 1, P_REF)
    np.testing.assert_array_equal(coordinates(view.track(given)), coordinates(line.track(given)))
    assert view.autophase(given) == pytest.approx(P_REF, rel=1e-15)


def test_views_that_find_nothing_are_refused():
    # A stretch the lattice does not hold would track nothing (or on to the
    # lattice's end) as if it had worked.
    line = fodo_line()
    given = bunch(PROTON, 1, P_REF)
    cases = [
        (lambda: Zelvo.Lattice_view(line, line[0].clone(), line[3]), "cannot find start element in lattice"),
        (lambda: Zelvo.Lattice_view(line, line[12], Zelvo.Drift()), "cannot find start element in lattice"),
        (lambda: Zelvo.Lattice_view(None, None, None), "invalid lattice"),
    ]
    for make, text in cases:
        with pytest.raises(ValueError, match=text):
            make()
    # None is the lattice's first or last entry.
    np.testing.assert_array_equal(coordinates(Zelvo.Lattice_view(line, None, None).track(given)),
                                  coordinates(line.track(given)))
    # An entry the lattice has lost since the view was made.
    view = Zelvo.Lattice_view(line, line[1], line[3])
    line[3].remove()
    with pytest.raises(ValueError, match="cannot find start element in lattice"):
        view.track(given)
    with pytest.raises(ValueError, match="cannot find start element in lattice"):
        view.autophase(given)


# ---------------------------------------------------------------- results of a tracking

def test_lost_particles_and_a_new_lattice():
    line = Zelvo.Lattice()
    assert line.size() == 0 and line.get_length() == 0 and line.verbosity == 0
    assert line.get_lost_particles().shape == (0, 0) and line.get_transport_table().shape == (0, 0)
    pipe = Zelvo.Drift(2.0)
    pipe.set_aperture(0.002)
    line.append(Zelvo.Drift(1.0))
    line.append(pipe)
    # x' of 1.5 mrad reaches 2 mm 1.33 m into the pipe: lost there, recorded
    # where the step through the pipe began (its entrance, S = 1 m).
    starts = np.array([[0.0, 0.0, 0.0, 0.0], [0.0, 1.5, 0.0, 0.0], [0.5, 0.0, 0.0, 0.0]])
    out = line.track(bunch(PROTON, 1, P_REF, starts))
    assert out.get_ngood() == 2
    lost = line.get_lost_particles()
    assert lost.shape == (1, 11)
    x, xp, S_lost, mass, Q = lost[0, 0], lost[0, 1], lost[0, 6], lost[0, 7], lost[0, 8]
    assert xp == pytest.approx(1.5, rel=1e-12) and mass == pytest.approx(PROTON) and Q == 1
    assert S_lost == pytest.approx(1.0, rel=1e-15) and x == pytest.approx(1.5, rel=1e-12)
    # The next tracking replaces the list.
    line.track(bunch(PROTON, 1, P_REF, starts[:1]))
    assert line.get_lost_particles().shape == (0, 0)


def test_table_rows_follow_the_step_counts():
    line = fodo_line()
    given = bunch(PROTON, 1, P_REF)
    line.track(given)
    assert line.get_transport_table().shape == (17, 5)
    line.set_tt_nsteps(0)
    line.track(given)
    assert line.get_transport_table().shape == (0, 0)
    assert all(line[i].get_tt_nsteps() == 0 for i in range(line.size()))
    line.set_tt_nsteps(-1)
    line[1].set_tt_nsteps(4)   # four rows inside the first quadrupole, then the lattice's own
    line.track(given)
    S = line.get_transport_table("%S")[:, 0]
    np.testing.assert_allclose(S[:7], [0, LD, LD + LQ / 4, LD + LQ / 2, LD + 3 * LQ / 4, LD + LQ, LD + LQ],
                               rtol=1e-14)
    assert S.shape == (17 + 4,)


def _set_aperture(line):
    line[11].set_aperture(0.00115)     # 1.15 mm: x is 1.2 mm at its exit


def _set_length(line):
    line[3].set_length(0.6)


def _rows_inside(line):
    line[5].set_tt_nsteps(2)


def _nsteps(line):
    for i in range(0, 20, 3):
        line[i].set_nsteps(4)


# (change made between two calls, S at the end of the walk (m), S_lost of
# the one particle or None, table rows of the second call)
BETWEEN_CALLS = [
    (_set_aperture, 2.0, 1.1, 21),       # lost in its one step: S of its entrance
    (_set_length, 2.5, None, 21),
    (_rows_inside, 2.0, None, 23),
    (_nsteps, 2.0, None, 21),
]


@pytest.mark.parametrize("change, S_end, S_lost, rows", BETWEEN_CALLS,
                         ids=[c[0].__name__ for c in BETWEEN_CALLS])
def test_a_change_between_calls_reaches_the_next_call(change, S_end, S_lost, rows):
    # Twenty drifts of 0.1 m with a row after each: one particle of x' = 1
    # mrad is at x = S (mm for m) at every row, before and after the change.
    line = Zelvo.Lattice()
    for _ in range(20):
        line.append_ref(Zelvo.Drift(0.1))
    line.set_tt_nsteps(-1)
    one = bunch(PROTON, 1, P_REF, np.array([[0.0, 1.0, 0.0, 0.0]]))
    for call in range(2):
        if call == 1:
            change(line)
        out = line.track(one)
        table = line.get_transport_table("%S %mean_x")
        lost = line.get_lost_particles()
        if call == 0 or S_lost is None:
            assert out.get_ngood() == 1 and lost.shape == (0, 0)
            assert table.shape == (21 if call == 0 else rows, 2)
            assert table[-1, 0] == pytest.approx(2.0 if call == 0 else S_end, rel=1e-14)
            assert coordinates(out)[0, 0] == pytest.approx(table[-1, 0], rel=1e-13)
        else:
            # The rows after the loss hold no particle (N = 0, means 0).
            assert out.get_ngood() == 0 and lost[0, 6] == pytest.approx(S_lost, rel=1e-14)
            assert table.shape == (rows, 2)
            table = table[table[:, 0] <= S_lost + 1e-9]
        np.testing.assert_allclose(table[:, 1], table[:, 0], rtol=1e-13, atol=1e-15)


def test_results_are_the_same_on_1_and_8_threads():
    rng = np.random.default_rng(7)
    M = np.zeros((2000, 6))
    M[:, :4] = rng.normal(0, 1, (2000, 4))
    M[:, 5] = P_REF * (1 + 1e-3 * rng.normal(0, 1, 2000))
    line = fodo_line()
    line.append(Zelvo.SBend(1.0, 0.2, P_REF, 0.05, 0.05, 0.1))
    line.append(Zelvo.Solenoid(0.3, 1.0))
    line.append(Zelvo.Corrector(0.2, 3.0, 1.0))
    line.append(Zelvo.Bpm(0.3))
    line.append(Zelvo.Screen())
    saved = Zelvo.cvar.number_of_threads
    results = []
    try:
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            out = line.track(Zelvo.Bunch6d(PROTON, 1.0, 1, M))
            results.append((out.get_phase_space("%x %xp %y %yp %t %Pc"), line.get_transport_table(),
                            line.get_bpms()[0].get_reading(),
                            line.get_bunch_at_screens()[0].get_phase_space("%x %xp %y %yp %t %Pc")))
    finally:
        Zelvo.cvar.number_of_threads = saved
    np.testing.assert_array_equal(results[0][0], results[1][0])
    for one, eight in zip(*results):
        np.testing.assert_array_equal(one, eight)


# ---------------------------------------------------------------- lattice-level kick counts

def expanding_ball_sigma_x(R0_mm, Ekin_MeV, Q_C, L_mm):
    """sigma_x (mm) after L_mm of a cold uniform ball of electrons, of radius
    R0_mm in the bunch's rest frame, charge Q_C, kinetic energy Ekin_MeV.  It
    stays a uniform spheroid (semi-axes A, A, C in the rest frame) whose
    edges obey, in the rest-frame time c tau = s/(beta gamma),
        A'' = 3 N r_e N_x/(A C),  C'' = 3 N r_e N_z/A^2
    (N electrons, r_e their classical radius, N_x = (1 - N_z)/2 and N_z the
    depolarisation factors of the spheroid), integrated by SciPy; sigma_x =
    A/sqrt 5."""
    from scipy.integrate import solve_ivp
    me, r_e = Zelvo.cvar.electronmass, 2.8179403262e-12  # MeV, mm
    g = 1 + Ekin_MeV / me
    bg2 = g * g - 1
    n = Q_C / 1.602176634e-19

    def Nz(A, C):
        if C > A:
            e = math.sqrt(1 - (A / C) ** 2)
            return (1 - e * e) / e ** 3 * (math.atanh(e) - e)
        e = math.sqrt((A / C) ** 2 - 1)
        return (1 + e * e) / e ** 3 * (e - math.atan(e)) if e > 0 else 1 / 3

    def rhs(_, y):
        A, dA, C, dC = y
        nz = Nz(A, C)
        return [dA, 3 * n * r_e * (1 - nz) / 2 / (A * C) / bg2, dC, 3 * n * r_e * nz / (A * A) / bg2]

    sol = solve_ivp(rhs, (0, L_mm), [R0_mm, 0, R0_mm, 0], rtol=1e-10, atol=1e-14)
    return sol.y[0, -1] / math.sqrt(5)


def test_lattice_kick_counts_fall_at_entry_ends_and_say_so(capfd):
    # A cold uniform ball of 1 nC of 250 MeV electrons, radius 1 mm in its
    # rest frame, over 6 m of drift: sigma_x grows from 0.447 to 0.894 mm.
    # Lattice().set_sc_nsteps(24) over one Drift(6.0) can kick only at the
    # drift's two ends (3 m each): the ball is pushed too early and too hard,
    # and tracking says so once; the drift's own 24 kicks meet the closed form.
    from scipy.stats import qmc
    me, Ekin, Q_C = Zelvo.cvar.electronmass, 250.0, 1e-9
    gamma = 1 + Ekin / me
    beta = math.sqrt(1 - 1 / gamma ** 2)
    u = 2 * qmc.Halton(3, scramble=False).random(2 ** 15)[1:] - 1
    u = u[(u ** 2).sum(1) < 1]
    P = me * gamma * beta
    # Rest-frame z' = gamma z in the laboratory, and t = -z/beta.
    M = np.column_stack([u[:, 0], np.zeros(len(u)), u[:, 1], np.zeros(len(u)), -u[:, 2] / gamma / beta,
                         np.full(len(u), P)])
    ball = Zelvo.Bunch6d(me, Q_C / 1.602176634e-19, -1, M)
    closed = expanding_ball_sigma_x(1.0, Ekin, Q_C, 6000.0)
    assert closed > 1.9 / math.sqrt(5)  # the space charge matters: sigma_x about doubles
    sigma = lambda b: math.sqrt(np.mean(b.get_phase_space("%x")[:, 0] ** 2))
    saved = Zelvo.cvar.SC_engine
    try:
        Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32)
        line = Zelvo.Lattice()
        line.append(Zelvo.Drift(6.0))
        line.set_sc_nsteps(24)
        capfd.readouterr()
        merged = sigma(line.track(ball))
        err = capfd.readouterr().err
        assert err.count("\n") == 1 and err == (
            "warning: a lattice: set_sc_nsteps(24) asks for 24 space-charge sections, but the ends of its entries "
            "close only 1 of them: the lattice kicks only where an entry ends, once however many sections end "
            "inside it; an element's own set_sc_nsteps(n) gives kicks inside it\n")
        assert merged > 1.1 * closed
        drift = Zelvo.Drift(6.0)
        drift.set_sc_nsteps(24)
        drift.set_nsteps(24)
        line = Zelvo.Lattice()
        line.append(drift)
        assert sigma(line.track(ball)) == pytest.approx(closed, rel=0.01)
        # 24 entries give the lattice's count a boundary each: no warning.
        line = Zelvo.Lattice()
        for _ in range(24):
            line.append(Zelvo.Drift(0.25))
        line.set_sc_nsteps(24)
        assert sigma(line.track(ball)) == pytest.approx(closed, rel=0.01)
        assert capfd.readouterr().err == ""
    finally:
        Zelvo.cvar.SC_engine = saved


def test_lattice_effect_count_beyond_its_entries_says_so_once(capfd):
    M = np.zeros((2, 6))
    M[:, 5] = 100.0
    line = Zelvo.Lattice()
    line.set_name("ring")
    line.append(Zelvo.Drift(1.0))
    line.append(Zelvo.Drift(1.0))
    line.add_collective_effect(Zelvo.MultipoleKick())
    line.set_cfx_nsteps(5)
    capfd.readouterr()
    # A ring's turns: said by the first call only.
    for _ in range(3):
        line.track(Zelvo.Bunch6d(Zelvo.protonmass, 1.0, 1.0, M))
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and err.startswith(
        "warning: lattice 'ring': set_cfx_nsteps(5) asks for 5 collective-effect sections, but the ends of its "
        "entries close only 2 of them")
    assert err.endswith("an effect added to an element acts inside it at the element's own set_cfx_nsteps(n)\n")
    # Each new setting is said once; one that all entry ends close quiets it,
    # and the old one back is said again.
    said = []
    for n in (7, 7, 2, 2, 5, 5):
        line.set_cfx_nsteps(n)
        line.track(Zelvo.Bunch6d(Zelvo.protonmass, 1.0, 1.0, M))
        said.append(capfd.readouterr().err.count("asks for"))
    assert said == [1, 0, 0, 0, 1, 0]

