"""Tracking through a Volume from Python, checked against closed forms and
against the s-based Lattice: the helix in a uniform field, one beamline two
ways, quadrupole and sector-bend maps, straight lines without field, losses
at apertures, the kinds and shapes of the results, options for one call,
and results independent of the thread count."""

import math

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts

MP = 938.272088  # proton mass, MeV/c^2
C_MM = 0.299792458  # (MeV/c) / (T mm): P = C_MM B rho for Q = 1


@pytest.fixture
def threads():
    saved = Zelvo.cvar.number_of_threads
    yield
    Zelvo.cvar.number_of_threads = saved


def bunchT(rows, mass=MP, Q=1.0):
    """Time-based bunch at t = 0 from rows X Px Y Py Z Pz (mm, MeV/c)."""
    return Zelvo.Bunch6dT(mass, 1.0, Q, np.array(rows, dtype=float))


def bunch(rows, mass=MP, Q=1.0):
    """s-based bunch from rows x xp y yp t Pc (mm, mrad, mm/c, MeV/c)."""
    return Zelvo.Bunch6d(mass, 1.0, Q, np.array(rows, dtype=float))


PHASE_T = "%X %Px %Y %Py %Z %Pz"
PHASE = "%x %xp %y %yp %t %Pc"


# ---------------------------------------------------------------- the helix

@pytest.mark.parametrize("placed", [True, False], ids=["ConstantField placed", "static field"])
@pytest.mark.parametrize("algorithm, dt_mm, tolerance", [("analytic", 100, 1e-10), ("rk4", 5, 1e-9),
                                                         ("rk8pd", 20, 1e-8)])
def test_helix_in_a_uniform_field_against_the_closed_form(placed, algorithm, dt_mm, tolerance):
    B0, Pt, Pz, Q, T = 1.5, 120.0, 40.0, -1.0, 1800.0
    v = Zelvo.Volume()
    if placed:
        field = Zelvo.ConstantField(4.0)
        field.set_static_Bfield(0, 0, B0)
        v.add(field, 0.001, -0.002, -2.0)  # covers the whole orbit, any transverse place
    else:
        v.set_static_Bfield(0, 0, B0)
    v.set_s0(-2.0)
    v.set_s1(2.0)
    v.odeint_algorithm, v.odeint_epsabs, v.dt_mm, v.t_max_mm = algorithm, 1e-10, dt_mm, T
    out = v.track(bunchT([[0, Pt, 0, 0, 0, Pz]], Q=Q))
    # radius P_perp / (0.299792458 B) mm, turning rate 0.299792458 Q B / E per mm/c (clockwise about B for Q > 0)
    E = math.sqrt(MP**2 + Pt**2 + Pz**2)
    R, w = Pt / (C_MM * abs(Q) * B0), C_MM * Q * B0 / E
    sign = math.copysign(1.0, Q)
    expected = [sign * R * math.sin(w * T), Pt * math.cos(w * T), sign * R * (math.cos(w * T) - 1),
                -Pt * math.sin(w * T), Pz / E * T, Pz]
    assert out.t == T and out.size() == 1
    got = out.get_phase_space(PHASE_T)[0]
    assert np.abs(got - expected).max() <= tolerance * R
    assert math.hypot(got[0] - 0, got[2] + sign * R) == pytest.approx(R, rel=tolerance)


# ---------------------------------------------------------------- one beamline two ways

def field_line():
    """Drifts and uniform-field elements (integrated in s by the lattice)."""
    line = Zelvo.Lattice()
    a, b = Zelvo.ConstantField(0.5), Zelvo.ConstantField(0.4)
    a.set_static_Bfield(0.02, -0.01, 0.0)
    a.set_static_Efield(1e5, 0.0, 2e6)
    b.set_static_Bfield(0.0, 0.03, 0.5)
    for e in (Zelvo.Drift(0.3), a, Zelvo.Drift(0.2), b, Zelvo.Drift(0.1)):
        line.append(e)
    for e in line:
        e.set_odeint_algorithm("rk8pd")
        e.set_odeint_epsabs(1e-10)
    return line


def as_volume(line, algorithm="rk8pd"):
    v = Zelvo.Volume()
    v.add(line, 0, 0, 0)
    v.odeint_algorithm, v.odeint_epsabs = algorithm, 1e-10
    return v


def test_a_field_line_as_lattice_and_as_volume_agrees_at_s1():
    line = field_line()
    b = bunch([[1.0, 2.0, -0.5, 1.0, 0.0, 150.0], [0, 0, 0, 0, 0, 150.0], [-2.0, -1.0, 1.0, -3.0, 5.0, 140.0]])
    b_S = b.get_S()
    v = as_volume(line)
    assert v.get_length() == pytest.approx(1.5)
    by_lattice, by_volume = line.track(b), v.track(b)
    assert by_volume.get_S() == pytest.approx(b_S + 1.5)
    L, V = by_lattice.get_phase_space(PHASE), by_volume.get_phase_space(PHASE)
    assert np.abs(L[:, :5] - V[:, :5]).max() < 1e-6  # mm, mrad, mm/c
    assert np.abs(L[:, 5] / V[:, 5] - 1).max() < 1e-6
    assert np.array_equal(b.get_phase_space(PHASE)[:, 5], [150.0, 150.0, 140.0])  # the argument is unchanged



def test_a_volume_placed_as_one_element_tracks_like_its_placements_spread():
    """A lattice entry that is a volume, the lattice placed in a volume,
    against the same elements placed one by one."""
    b = bunch([[1.0, 2.0, -0.5, 1.0, 0.0, 150.0], [0, 0, 0, 0, 0, 150.0], [-2.0, -1.0, 1.0, -3.0, 5.0, 140.0]])
    nested, spread = Zelvo.Lattice(), Zelvo.Lattice()
    nested.append(Zelvo.Drift(0.2))
    nested.append_ref(as_volume(field_line()))
    nested.append(Zelvo.Drift(0.3))
    spread.append(Zelvo.Drift(0.2))
    for e in field_line():
        spread.append(e)
    spread.append(Zelvo.Drift(0.3))
    outer, flat = as_volume(nested), as_volume(spread)
    assert (outer.size(), flat.size()) == (3, 7)
    assert outer.get_length() == pytest.approx(flat.get_length())
    A, B = outer.track(b).get_phase_space(PHASE), flat.track(b).get_phase_space(PHASE)
    assert np.abs(A[:, :5] - B[:, :5]).max() < 1e-6  # mm, mrad, mm/c
    assert np.abs(A[:, 5] / B[:, 5] - 1).max() < 1e-6


P_REF = 500.0


def offsets(a):
    """The reference particle and one displaced by a (mm or mrad) in each of x, xp, y, yp."""
    rows = [[0, 0, 0, 0, 0, P_REF]]
    for k in range(4):
        row = [0, 0, 0, 0, 0, P_REF]
        row[k] = a
        rows.append(row)
    return bunch(rows)


@pytest.mark.parametrize("name, magnet, order, bound", [
    # Quadrupole: the analytic map is the linear one; the integrated field
    # adds third-order (chromatic-kinematic) terms, K L a^3 ~ 1e-6 mm at 1 mm.
    ("quadrupole", lambda: Zelvo.Quadrupole(0.5, P_REF, 2.0), 3, 1e-5),
    # Sector bend: second-order terms h a^2 ~ 0.2/m x 1 mm^2 = 2e-4 mm at 1 mm.
    ("sector bend", lambda: Zelvo.SBend(1.0, 0.2, P_REF), 2, 1e-3),
])
def test_magnets_against_their_analytic_maps(name, magnet, order, bound):
    line = Zelvo.Lattice()
    for e in (Zelvo.Drift(0.2), magnet(), Zelvo.Drift(0.3)):
        line.append(e)
    v = as_volume(line)
    deviation = {}
    for a in (1.0, 0.5):
        by_map, by_volume = line.track(offsets(a)), v.track(offsets(a))
        difference = np.abs(by_map.get_phase_space(PHASE)[:, :4] - by_volume.get_phase_space(PHASE)[:, :4])
        deviation[a] = difference.max()
        assert deviation[a] < bound * a**order
        # the reference particle stays on axis and reaches the (turned) exit plane
        assert np.abs(by_volume.get_phase_space(PHASE)[0, :4]).max() < 1e-7
    assert deviation[1.0] / deviation[0.5] > 2**order * 0.8  # the deviation is of the stated order
    if name == "sector bend":
        rho = 1000.0 / 0.2  # mm
        exit_x, exit_z = -rho * (1 - math.cos(0.2)), 200.0 + rho * math.sin(0.2)
        s1 = v.get_s1()
        assert np.allclose(s1.get_origin()[:, 0], [exit_x - 300 * math.sin(0.2), 0, exit_z + 300 * math.cos(0.2)])
        assert np.allclose(s1.get_nz()[:, 0], [-math.sin(0.2), 0, math.cos(0.2)])


# ---------------------------------------------------------------- field-free

@pytest.mark.parametrize("algorithm", ["analytic", "leapfrog", "rk2", "rk4", "rkf45"])
def test_straight_lines_without_field_and_back(algorithm):
    v = Zelvo.Volume()
    v.set_s0(-1.0)
    v.set_s1(1.0)
    v.odeint_algorithm, v.dt_mm, v.t_max_mm, v.t_min_mm = algorithm, 7.0, 300.0, 0.0
    rows = [[1, 100, 2, -50, 3, 400], [-2, 0, 0, 30, -5, 200], [0, -20, 1, 0, 0, 900]]
    start = bunchT(rows)
    there = v.track(start)
    moved = there.get_phase_space(PHASE_T)
    for row, got in zip(rows, moved):
        E = math.sqrt(MP**2 + row[1] ** 2 + row[3] ** 2 + row[5] ** 2)
        line = [row[0] + row[1] / E * 300, row[1], row[2] + row[3] / E * 300, row[3], row[4] + row[5] / E * 300, row[5]]
        assert np.allclose(got, line, rtol=0, atol=1e-9)
    back = v.btrack(there)
    assert back.t == pytest.approx(0.0, abs=1e-12)
    assert np.allclose(back.get_phase_space(PHASE_T), rows, rtol=0, atol=1e-9)
    assert v.dt_mm == 7.0


def test_an_s_based_bunch_reaches_s1_on_straight_lines_with_S_plus_length():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(2.0), 0, 0, 0)
    v.odeint_algorithm, v.dt_mm = "rk4", 37.0
    b = bunch([[1.5, -2.0, 0.1, 1.0, 0.0, 500.0], [-3.0, 0.5, 0.0, 0.0, 0.1, 600.0], [0, 0, 0.2, 0, 0.2, 700.0]])
    out = v.track(b)
    assert out.get_S() == pytest.approx(b.get_S() + 2.0)
    for a, got in zip(b.get_phase_space(PHASE), out.get_phase_space(PHASE)):
        E = math.hypot(MP, a[5])
        beta_z = a[5] / E / math.sqrt(1 + (a[1] / 1000) ** 2 + (a[3] / 1000) ** 2)
        assert np.allclose(got, [a[0] + 2.0 * a[1], a[1], a[2] + 2.0 * a[3], a[3], a[4] + 2000 / beta_z, a[5]],
                           rtol=1e-12, atol=1e-8)


# ---------------------------------------------------------------- losses

SLOPES = [2.0, 10.0, 20.0, -40.0]  # mrad in x: the last three meet a 5 mm radius inside 1 m


@pytest.mark.parametrize("where", ["element", "volume"])
@pytest.mark.parametrize("algorithm", ["analytic", "leapfrog"])
def test_a_diverging_beam_is_lost_where_its_lines_meet_the_aperture(where, algorithm):
    P, R, dt = 300.0, 5.0, 10.0
    v = Zelvo.Volume()
    drift = Zelvo.Drift(1.0)
    if where == "element":
        drift.set_aperture(R / 1000, R / 1000, "circular")
    v.add(drift, 0, 0, 0)
    if where == "volume":
        v.set_aperture(R / 1000, R / 1000, "circular")
    v.odeint_algorithm, v.dt_mm = algorithm, dt
    start = bunchT([[0, P * math.sin(s / 1000), 0, 0, 0, P * math.cos(s / 1000)] for s in SLOPES])
    v.track(start)
    lost = v.get_lost_particles()
    assert lost.shape == (3, 11)
    E = math.hypot(MP, P)
    for row in lost:
        slope = SLOPES[int(row[10])]
        v_perp = P * abs(math.sin(slope / 1000)) / E
        t_hit = R / v_perp  # mm/c
        assert 0 <= row[6] - t_hit <= dt  # t_lost within the step that crossed the edge
        assert R <= math.hypot(row[0], row[2]) <= R + v_perp * dt
        assert row[0] / row[4] == pytest.approx(math.tan(slope / 1000), rel=1e-12)  # on its straight line
        assert list(row[7:10]) == [MP, 1.0, 0.25]  # mass, Q, N (population 1 shared by 4)
    assert sorted(lost[:, 10]) == [1, 2, 3]
    assert v.get_bunch_at_s1().size() == 1  # the 2 mrad line leaves through s1


# ---------------------------------------------------------------- results and options

def test_results_have_the_argument_kind_and_the_argument_is_unchanged():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(0.5), 0, 0, 0)
    v.dt_mm = 50.0
    b = bunch([[1, 1, 0, 0, 0, 300.0]])
    bt = Zelvo.Bunch6dT(b)
    before, before_t = b.get_phase_space(PHASE), bt.get_phase_space(PHASE_T)
    for given, kind in ((b, Zelvo.Bunch6d), (bt, Zelvo.Bunch6dT), (Zelvo.Beam(b), Zelvo.Beam),
                        (Zelvo.BeamT(bt), Zelvo.BeamT)):
        assert type(v.track(given)) is kind
        assert type(v.track(given, Zelvo.TrackingOptions())) is kind
    for given, kind in ((bt, Zelvo.Bunch6dT), (Zelvo.BeamT(bt), Zelvo.BeamT)):
        assert type(v.btrack(given)) is kind
    assert np.array_equal(b.get_phase_space(PHASE), before)
    assert np.array_equal(bt.get_phase_space(PHASE_T), before_t)
    assert len(v.track(Zelvo.Beam())) == 0 and len(v.track(Zelvo.BeamT())) == 0
    s0_bunch = v.get_bunch_at_s0()
    assert isinstance(s0_bunch, Zelvo.Bunch6d)


# Every form tracks one copy of what it is given: the argument is left as it
# was, bit for bit, the bunch forms give the particles, losses and table of
# the beam forms, and the volume still holds what its planes recorded.  The
# quadrupole's aperture takes some particles, so that records leave in
# another order than they came.
@pytest.mark.parametrize("way", ["s-based", "time-based track", "time-based btrack", "in a lattice"])
def test_every_form_tracks_a_copy_and_leaves_the_argument_alone(way):
    rng = np.random.default_rng(11)
    n = 400
    rows = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 8, n), rng.normal(0, 1, n), rng.normal(0, 8, n),
                            rng.normal(0, 30, n), 200 + rng.normal(0, 20, n)])
    v = Zelvo.Volume()
    q = Zelvo.Quadrupole(0.3, 200.0, 5.0)
    q.set_aperture(0.003, 0.003, "circular")
    v.add(Zelvo.Drift(0.2), 0, 0, 0)
    v.add(q, 0, 0, 0.2)
    v.odeint_algorithm, v.dt_mm, v.tt_dt_mm = "rk4", 20.0, 100.0
    if way == "s-based":
        given = Zelvo.Bunch6d(MP, 1e9, 1.0, rows)
        given.S, columns, run = 0.7, PHASE, v.track
    elif way == "in a lattice":
        given = Zelvo.Bunch6d(MP, 1e9, 1.0, rows)
        line = Zelvo.Lattice()
        line.append(Zelvo.Drift(0.1))
        v.set_length(0.6)
        line.append(v)
        given.S, columns, run = 0.7, PHASE, line.track
    else:
        given = Zelvo.Bunch6dT(MP, 1e9, 1.0, rows)
        columns, run = PHASE_T + " %t0 %t1", v.track if way == "time-based track" else v.btrack
    before = given.get_phase_space(columns + " %id")
    beam = Zelvo.Beam(given) if isinstance(given, Zelvo.Bunch6d) else Zelvo.BeamT(given)
    out_beam = run(beam)
    holder = line if way == "in a lattice" else v  # the lattice takes the volume's losses
    lost, table = holder.get_lost_particles(), v.get_transport_table()
    at_s0, at_s1 = v.get_bunch_at_s0().get_phase_space(PHASE), v.get_bunch_at_s1().get_phase_space(PHASE)
    out_bunch = run(given)
    for held in (given, beam[0]):
        assert np.array_equal(held.get_phase_space(columns + " %id"), before, equal_nan=True)
    got = out_bunch.get_phase_space(columns + " %id")
    assert 0 < got.shape[0] <= n
    assert np.array_equal(got, out_beam[0].get_phase_space(columns + " %id"), equal_nan=True)
    assert np.array_equal(holder.get_lost_particles(), lost, equal_nan=True)
    assert lost.shape[0] > 0 or way == "time-based btrack"  # backward the bunch leaves before the quadrupole
    assert np.array_equal(v.get_transport_table(), table, equal_nan=True)
    assert np.array_equal(v.get_bunch_at_s0().get_phase_space(PHASE), at_s0, equal_nan=True)
    assert np.array_equal(v.get_bunch_at_s1().get_phase_space(PHASE), at_s1, equal_nan=True)
    if way == "s-based":
        # The result is the bunch recorded on s1, at the argument's S plus the length.
        assert np.array_equal(got[:, :6], at_s1, equal_nan=True)
        assert out_bunch.S == out_beam[0].S == pytest.approx(0.7 + v.get_length(), abs=1e-15)


def test_transport_table_rows_and_lost_particles_as_arrays():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(1.0), 0, 0, 0)
    v.dt_mm, v.tt_dt_mm, v.t_max_mm = 50.0, 100.0, 1000.0
    bt = bunchT([[0, 10, 0, 0, 0, 1000.0], [1, 0, 0, 10, 0, 1000.0]])
    v.track(bt)
    one = v.get_transport_table()
    assert one.ndim == 2 and one.shape[1] == 5 and one.shape[0] >= 5
    assert np.all(np.diff(one[:, 0]) > 0)  # mean Z grows
    three = v.track(Zelvo.BeamT(3, bt, 10.0)) and v.get_transport_table("%mean_Z %mean_X")
    assert three.ndim == 3 and three.shape[0] == 3 and three.shape[2] == 2
    assert v.get_lost_particles().shape == (0, 0)
    assert v.get_transport_table().dtype == np.float64


def test_options_for_one_call_leave_the_volume_and_the_record_unchanged():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(1.0), 0, 0, 0)
    v.odeint_algorithm, v.dt_mm, v.tt_dt_mm = "rk4", 25.0, 0.0
    options = Zelvo.TrackingOptions()
    options.odeint_algorithm, options.dt_mm, options.tt_dt_mm = "analytic", 10.0, 200.0
    b = bunch([[0, 1, 0, 0, 0, 300.0]])
    v.track(b, options)
    assert v.get_transport_table().shape[0] > 0  # the given options acted
    assert (v.odeint_algorithm, v.dt_mm, v.tt_dt_mm) == ("rk4", 25.0, 0.0)
    assert (options.odeint_algorithm, options.dt_mm, options.tt_dt_mm) == ("analytic", 10.0, 200.0)
    v.btrack(Zelvo.Bunch6dT(b), options)
    assert v.dt_mm == 25.0 and options.dt_mm == 10.0
    v.track(b)  # the volume's own options: no table rows
    assert v.get_transport_table().shape == (0, 0)
    v.tt_dt_mm = 200.0  # changed through the volume proxy: used by the next run
    v.track(b)
    assert v.get_transport_table().shape[0] > 0


def test_a_zero_time_step_refuses_to_track():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(1.0), 0, 0, 0)
    v.dt_mm = 0
    bt = bunchT([[0, 0, 0, 0, 0, 100.0]])
    out = v.track(bt)
    assert np.array_equal(out.get_phase_space(PHASE_T), bt.get_phase_space(PHASE_T)) and out.t == bt.t


# ---------------------------------------------------------------- threads

def spreading_bunch(n=300):
    rng = np.random.default_rng(5)
    rows = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 2, n), rng.normal(0, 1, n), rng.normal(0, 2, n),
                            rng.normal(0, 1, n), 200 + rng.normal(0, 1, n)])
    return Zelvo.Bunch6dT(MP, 1e9, 1.0, rows)


def test_results_are_identical_on_any_thread_count(threads):
    saved_engine = Zelvo.cvar.SC_engine
    try:
        Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(8, 8, 8)
        results = []
        for count in thread_counts(1, 2, 3, 8):
            Zelvo.cvar.number_of_threads = count
            v = Zelvo.Volume()
            q = Zelvo.Quadrupole(0.3, 200.0, 5.0)
            q.set_aperture(0.003, 0.003, "circular")
            v.add(Zelvo.Drift(0.2), 0, 0, 0)
            v.add(q, 0, 0, 0.2)
            v.odeint_algorithm, v.dt_mm, v.sc_dt_mm, v.tt_dt_mm = "rk4", 20.0, 40.0, 100.0
            out = v.track(spreading_bunch())
            results.append((out.get_phase_space("%X %Px %Y %Py %Z %Pz %t"), v.get_lost_particles(),
                            v.get_bunch_at_s1().get_phase_space(PHASE), v.get_transport_table()))
        assert results[0][1].shape[0] > 10 and results[0][2].shape[0] > 10  # some lost, some through
        for other in results[1:]:
            for a, b in zip(results[0], other):
                assert a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
    finally:
        Zelvo.cvar.SC_engine = saved_engine


@pytest.mark.parametrize("algorithm", ["leapfrog", "analytic", "rk2"])
def test_fixed_and_adaptive_steps_give_the_same_bits_on_any_thread_count(threads, algorithm):
    """Unrotated, rotated and uniform fields, an aperture that loses
    particles, emission and absorption times, lifetimes and exact zeros on
    the axis: the per-particle results do not depend on how the particles
    are shared among threads (nor on which of them are integrated together)."""
    rng = np.random.default_rng(11)
    n = 203
    rows = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 0.5, n), rng.normal(0, 1, n), rng.normal(0, 0.5, n),
                            rng.normal(0, 1, n), 200 + rng.normal(0, 1, n)])
    rows[:4, :4] = 0.0
    results = []
    for count in (1, 3, 8):
        Zelvo.cvar.number_of_threads = count
        b = Zelvo.Bunch6dT(MP, 1.0, 1.0, rows)
        for i in range(0, n, 5):
            p = b.get_particle(i)
            p.t0, p.t1, p.lifetime = 3.0 * (i % 4), 3000.0 + 20 * i, 3000.0 + 20 * i
        v = Zelvo.Volume()
        uniform = Zelvo.ConstantField(0.4)
        uniform.set_static_Bfield(0.002, -0.001, 0.8)
        v.add(uniform, 0, 0, 0)
        tilted = Zelvo.ConstantField(0.3)
        tilted.set_static_Efield(2e5, 0, 1e6)
        v.add(tilted, 0.001, 0.0, 0.1, 0.02, -0.01, 0.03)
        q = Zelvo.Quadrupole(0.3, 300.0)
        q.set_aperture(0.004, 0.004, "circular")
        v.add(q, 0, 0, 0.4)
        v.odeint_algorithm, v.dt_mm = algorithm, 7.0
        out = v.track(b)
        results.append((out.get_phase_space("%X %Px %Y %Py %Z %Pz %t"), v.get_lost_particles(),
                        v.get_bunch_at_s1().get_phase_space(PHASE)))
    assert results[0][1].shape[0] > 5 and results[0][2].shape[0] > 5  # some lost, some through
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))
