"""TransportTable from a script: steps recorded from bunches, beams and other
tables, read back as arrays of the statistics a format names; the rows a
tracked lattice writes against the statistics of its bunch taken with NumPy."""

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts

M = Zelvo._Zelvo
MASS = Zelvo.electronmass
NAN = float("nan")
EXTRA = "\nAdditional information:\n"


def overloads(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % function + "\n".join("    %s" % p for p in prototypes))


APPEND = overloads("TransportTable_append", "TransportTable::append(TransportTable)",
                   "TransportTable::append(Beam const &)", "TransportTable::append(BeamT const &)",
                   "TransportTable::append(Bunch6d const &)", "TransportTable::append(Bunch6dT const &)",
                   "TransportTable::append(Beam const &,ParticleSelector const &)",
                   "TransportTable::append(BeamT const &,ParticleSelector const &)",
                   "TransportTable::append(Bunch6d const &,ParticleSelector const &)",
                   "TransportTable::append(Bunch6dT const &,ParticleSelector const &)")
NEW = overloads("new_TransportTable", "TransportTable::TransportTable()", "TransportTable::TransportTable(Beam const &)",
                "TransportTable::TransportTable(BeamT const &)")
GET = overloads("TransportTable_get_transport_table", "TransportTable::get_transport_table(char const *) const",
                "TransportTable::get_transport_table() const")


def raises(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == text


def bunch(seed, S=0.0, n=50):
    rng = np.random.default_rng(seed)
    M6 = rng.normal(size=(n, 6)) * [1.0, 0.5, 2.0, 0.3, 1.0, 0.1] + [seed, 0, -seed, 0, 0, 80.0]
    b = Zelvo.Bunch6d(MASS, 1e6, -1.0, M6)
    b.set_S(S)
    return b


def test_a_table_of_one_bunch_per_step_reads_as_steps_by_values():
    b = bunch(1, S=2.0)
    table = Zelvo.TransportTable(Zelvo.Beam(b))
    info = b.get_info()
    np.testing.assert_array_equal(table.get_transport_table(),
                                  [[2.0, info.mean_x, info.mean_y, info.emitt_x, info.emitt_y]])
    b.drift(1.5)
    table.append(b)
    rows = table.get_transport_table("%S %sigma_x")
    np.testing.assert_array_equal(rows[:, 0], [2.0, 3.5])
    assert rows[1, 1] == b.get_info().sigma_x
    table.clear()
    assert table.get_transport_table().shape == (0, 0)
    assert Zelvo.TransportTable().get_transport_table().shape == (0, 0)


def test_a_table_of_beams_reads_as_bunches_by_steps_by_values():
    beam = Zelvo.Beam(bunch(1))
    beam.append(bunch(2))
    table = Zelvo.TransportTable()
    for _ in range(3):
        table.append(beam)
    result = table.get_transport_table("%mean_x %mean_y")
    assert result.shape == (2, 3, 2)
    np.testing.assert_array_equal(result[1, 2], [beam[1].get_info().mean_x, beam[1].get_info().mean_y])
    # A step of a single bunch has no record of bunch 1: NaN in its row.
    table.append(bunch(3))
    result = table.get_transport_table("%mean_x")
    assert result.shape == (2, 4, 1) and np.isnan(result[1, 3, 0]) and not np.isnan(result[0, 3, 0])


def test_steps_of_lost_bunches_tables_and_time_based_bunches(capfd):
    lost = bunch(4, n=3)
    lost.kick(np.full((3, 3), NAN), 0.0)
    table = Zelvo.TransportTable()
    table.append(lost)
    assert table.get_transport_table().shape == (0, 0)  # no alive particle: no step
    table.append(Zelvo.Beam(lost))
    assert table.get_transport_table().shape == (1, 5)  # a beam always adds its step

    a, b = Zelvo.TransportTable(Zelvo.Beam(bunch(5, S=1.0))), Zelvo.TransportTable(Zelvo.Beam(bunch(6, S=2.0)))
    a.append(b)
    np.testing.assert_array_equal(a.get_transport_table("%S")[:, 0], [1.0, 2.0])
    np.testing.assert_array_equal(b.get_transport_table("%S")[:, 0], [2.0])
    a.append(a)
    np.testing.assert_array_equal(a.get_transport_table("%S")[:, 0], [1.0, 2.0, 1.0, 2.0])

    bt = Zelvo.Bunch6dT(bunch(7))
    bt.t = 12.0
    timed = Zelvo.TransportTable(Zelvo.BeamT(bt))
    timed.append(bt)
    capfd.readouterr()
    # The time-based record knows neither S nor the lower-case means: its
    # default is that of Bunch6dT_info, and the s-based keys are refused.
    info = bt.get_info()
    np.testing.assert_array_equal(timed.get_transport_table(),
                                  [[12.0, info.mean_X, info.mean_Y, info.emitt_x, info.emitt_y]] * 2)
    with pytest.raises(ValueError, match="^unknown identifier '%S'$"):
        timed.get_transport_table("%S %mean_x %mean_y %emitt_x %emitt_y")
    assert capfd.readouterr().err.startswith("error: unknown identifier '%S'")
    np.testing.assert_array_equal(timed.get_transport_table("%t %mean_X %mean_Y")[1], [12.0, info.mean_X, info.mean_Y])


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda t: M.TransportTable_append(t, None),
         "invalid null reference in method 'TransportTable_append', argument 2 of type 'Bunch6dT const &'" + EXTRA
         + APPEND),
        (lambda t: M.TransportTable_append(t, 5),
         "in method 'TransportTable_append', argument 2 of type 'Bunch6dT const &'" + EXTRA + APPEND),
        (lambda t: M.TransportTable_append(t, Zelvo.Bunch6d(), None),
         "invalid null reference in method 'TransportTable_append', argument 3 of type 'ParticleSelector const &'"
         + EXTRA + APPEND),
        (lambda t: M.TransportTable_append(t), APPEND),
        (lambda t: M.TransportTable_append(t, 1, 2, 3),
         "TransportTable_append expected at most 3 arguments, got 4" + EXTRA + APPEND),
        (lambda t: M.new_TransportTable(None),
         "invalid null reference in method 'new_TransportTable', argument 1 of type 'BeamT const &'" + EXTRA + NEW),
        (lambda t: M.TransportTable_get_transport_table(t, None),
         "in method 'TransportTable_get_transport_table', argument 2 of type 'char const *'" + EXTRA + GET),
        (lambda t: M.TransportTable_get_transport_table(t, 5),
         "in method 'TransportTable_get_transport_table', argument 2 of type 'char const *'" + EXTRA + GET),
        (lambda t: M.TransportTable_clear(None), "in method 'TransportTable_clear', argument 1 of type 'TransportTable *'"),
    ],
)
def test_argument_errors(call, text):
    raises(lambda: call(Zelvo.TransportTable()), TypeError, text)
    assert M.delete_TransportTable(None) is None


# ------------------------------------------------- rows of a tracked lattice
#
# A lattice with the default table writes a row after every entry, taken
# while its stretches carry the bunch.  Each row must be the statistics of
# the bunch after as many entries, here computed with NumPy from the
# particles that a lattice of those first entries leaves alive: the radius
# quantiles are the order statistics of the sorted squared radii exactly,
# the means and spreads agree to rounding.  6000 protons (every radius kept,
# the quantiles selected in bands about the row before), some lost in
# apertures along the way; markers behind drifts (rows the stretch repeats)
# and behind a quadrupole.

PROTON = 938.272088  # MeV/c^2


def row_line(entries):
    line = Zelvo.Lattice()
    for make in entries:
        line.append(make())
    return line


def narrow_drift(L, aperture_m):
    d = Zelvo.Drift(L)
    d.set_aperture(aperture_m, aperture_m, "circular")
    return d


ROW_ENTRIES = [lambda: narrow_drift(0.4, 0.006), lambda: Zelvo.Drift(0.0), lambda: Zelvo.Drift(0.0),
               lambda: Zelvo.Quadrupole(0.3, 1000.0, 2.0), lambda: Zelvo.Drift(0.0), lambda: Zelvo.Drift(1.5),
               lambda: narrow_drift(0.0, 0.007), lambda: Zelvo.Quadrupole(0.3, 1000.0, -2.0),
               lambda: Zelvo.Drift(0.8), lambda: Zelvo.Drift(0.0)]
ROW_KEYS = ("%S %mean_x %mean_xp %mean_y %mean_yp %mean_t %mean_E %mean_Px %mean_Py %mean_Pz %sigma_x %sigma_y "
            "%sigma_t %sigma_E %rmax %rmax90 %rmax99 %rmax99.9 %N")


def numpy_row(phase_space, S, N_each):
    """The row's quantities of an (n, 6) array of alive protons (x mm, x' mrad,
    y mm, y' mrad, t mm/c, Pc MeV/c), with Bessel's factor in the spreads."""
    x, xp, y, yp, t, P = phase_space.T
    E = np.hypot(PROTON, P)
    P_over_d = P / np.sqrt(xp * xp + yp * yp + 1e6)
    r2 = np.sort(x * x + y * y)
    g = len(r2) - 1
    quantile = [np.sqrt(r2[int(np.floor(f * g))]) for f in (1.0, 0.9, 0.99, 0.999)]
    return np.array([S, x.mean(), xp.mean(), y.mean(), yp.mean(), t.mean(), E.mean(), (xp * P_over_d).mean(),
                     (yp * P_over_d).mean(), (1000 * P_over_d).mean(), x.std(ddof=1), y.std(ddof=1), t.std(ddof=1),
                     E.std(ddof=1)] + quantile + [N_each * len(x)])


def test_rows_of_a_tracked_lattice_are_the_statistics_of_its_bunch_after_each_entry():
    rng = np.random.default_rng(11)
    n = 6000
    M6 = np.column_stack([rng.normal(0.3, 2.0, n), rng.normal(0.0, 0.5, n), rng.normal(-0.2, 1.5, n),
                          rng.normal(0.0, 0.4, n), rng.normal(0.0, 10.0, n), 1000.0 * (1 + 1e-3 * rng.normal(size=n))])
    given = Zelvo.Bunch6d(PROTON, 1e6, 1.0, M6)
    N_each = 1e6 / n
    line = row_line(ROW_ENTRIES)
    line.track(given)
    table = line.get_transport_table(ROW_KEYS)
    assert table.shape == (len(ROW_ENTRIES) + 1, 19)
    lost_somewhere = False
    for k in range(len(ROW_ENTRIES) + 1):
        out = row_line(ROW_ENTRIES[:k]).track(given) if k > 0 else given
        alive = out.get_phase_space("%x %xp %y %yp %t %Pc")
        lost_somewhere = lost_somewhere or len(alive) < n
        expected = numpy_row(alive, table[k, 0], N_each)
        # The radii: the same order statistics, bit for bit.
        np.testing.assert_array_equal(table[k, 14:18], expected[14:18], err_msg="row %d" % k)
        # Means on the scale of their spreads, spreads and the rest relative.
        scale = np.abs(expected)
        scale[1:10] = np.maximum(scale[1:10], [expected[10], 0.5, expected[11], 0.4, expected[12], expected[13],
                                               0.5, 0.4, 1.0])
        assert np.all(np.abs(table[k] - expected) <= 1e-12 * scale), "row %d: %s" % (k, table[k] - expected)
    assert lost_somewhere


def thin_kick(KnL, aperture_m=None):
    """A thin multipole of normalised strengths KnL (1/m^n) for P/q = 1000
    MeV/c, with a circular aperture of radius aperture_m (m) if given."""
    kick = Zelvo.Multipole(0.0, 1000.0, np.array(KnL, dtype=complex))
    if aperture_m is not None:
        kick.set_aperture(aperture_m, aperture_m, "circular")
    return kick


def thin_dipole(angle_rad, aperture_m=None):
    """A zero-length bend of angle_rad for P/q = 1000 MeV/c (a thin dipole:
    the slopes and the time change), with a circular aperture of radius
    aperture_m (m) if given."""
    bend = Zelvo.SBend(0.0, angle_rad, 1000.0)
    if aperture_m is not None:
        bend.set_aperture(aperture_m, aperture_m, "circular")
    return bend


def pole_face():
    """A zero-length bend of field 0.2/m with an entrance face of 0.1 rad and
    its fringe: it turns the particles into its plane, which moves them."""
    face = Zelvo.SBend(0.0, 0.0, 1000.0, 0.1, 0.0, 0.0)
    face.set_K0(0.2)
    face.set_hgap(0.03)
    face.set_fint(0.6)
    return face


# Thin kicks change the slopes alone: behind them the radii stay where the
# same particles are alive.  Rows behind kicks, thin dipoles and markers,
# between drifts and a pole face; a kick and a thin dipole lose a few
# particles at their apertures (rows where some parts of the bunch lose and
# others do not).
KICK_ENTRIES = [lambda: Zelvo.Drift(0.5), lambda: thin_kick([0, 0.3, 2.0]), lambda: Zelvo.Drift(0.0),
                lambda: thin_kick([0.001, -0.2, 1.0], aperture_m=0.0072), lambda: thin_kick([0, 0.1, 0]),
                lambda: thin_dipole(0.02), lambda: thin_dipole(-0.01, aperture_m=0.0069), lambda: Zelvo.Drift(0.7),
                pole_face, lambda: thin_kick([0, -0.3, 0, 5.0]), lambda: thin_dipole(0.01), lambda: Zelvo.Drift(0.0)]


@pytest.mark.parametrize("threads", thread_counts(1, 3))
def test_rows_behind_thin_kicks_are_the_statistics_of_the_bunch_after_each_entry(threads):
    rng = np.random.default_rng(5)
    n = 6000
    M6 = np.column_stack([rng.normal(0.3, 2.0, n), rng.normal(0.0, 0.5, n), rng.normal(-0.2, 1.5, n),
                          rng.normal(0.0, 0.4, n), rng.normal(0.0, 10.0, n), 1000.0 * (1 + 1e-3 * rng.normal(size=n))])
    given = Zelvo.Bunch6d(PROTON, 1e6, 1.0, M6)
    saved = Zelvo.cvar.number_of_threads
    try:
        Zelvo.cvar.number_of_threads = 1
        line = row_line(KICK_ENTRIES)
        line.track(given)
        one_thread = line.get_transport_table(ROW_KEYS)
        Zelvo.cvar.number_of_threads = threads
        line.track(given)
        table = line.get_transport_table(ROW_KEYS)
    finally:
        Zelvo.cvar.number_of_threads = saved
    np.testing.assert_array_equal(table, one_thread)
    counts = []
    for k in range(len(KICK_ENTRIES) + 1):
        out = row_line(KICK_ENTRIES[:k]).track(given) if k > 0 else given
        alive = out.get_phase_space("%x %xp %y %yp %t %Pc")
        counts.append(len(alive))
        expected = numpy_row(alive, table[k, 0], 1e6 / n)
        np.testing.assert_array_equal(table[k, 14:18], expected[14:18], err_msg="row %d" % k)
        scale = np.abs(expected)
        scale[1:10] = np.maximum(scale[1:10], [expected[10], 0.5, expected[11], 0.4, expected[12], expected[13],
                                               0.5, 0.4, 1.0])
        assert np.all(np.abs(table[k] - expected) <= 1e-12 * scale), "row %d: %s" % (k, table[k] - expected)
    # A few lost at each aperture, the slopes kicked on the way.
    assert counts[3] == n and 0 < n - counts[4] < 60 and 0 < counts[6] - counts[7] < 60
    assert counts[-1] == counts[7]
    assert not np.array_equal(table[1, [2, 4]], table[2, [2, 4]])


# Above 32,768 records a pass keeps only the squared radii near each
# quantile, in bands about the quantiles of a sample tracked ahead (one band
# where the three overlap, as for 40,000 records; two for the larger sample
# of 300,000): every row's radii are still those of a full sort of the
# bunch after as many entries, losses on the way included.
@pytest.mark.parametrize("n", [40000, 300000])
def test_radii_of_long_bunches_are_those_of_a_full_sort_after_each_entry(n):
    rng = np.random.default_rng(7)
    M6 = np.column_stack([rng.normal(0.3, 2.0, n), rng.normal(0.0, 0.5, n), rng.normal(-0.2, 1.5, n),
                          rng.normal(0.0, 0.4, n), rng.normal(0.0, 10.0, n), 1000.0 * (1 + 1e-3 * rng.normal(size=n))])
    given = Zelvo.Bunch6d(PROTON, 1e6, 1.0, M6)
    line = row_line(KICK_ENTRIES)
    line.track(given)
    table = line.get_transport_table(ROW_KEYS)
    for k in range(len(KICK_ENTRIES) + 1):
        out = row_line(KICK_ENTRIES[:k]).track(given) if k > 0 else given
        expected = numpy_row(out.get_phase_space("%x %xp %y %yp %t %Pc"), table[k, 0], 1e6 / n)
        np.testing.assert_array_equal(table[k, 14:18], expected[14:18], err_msg="row %d" % k)


# One particle: every row is that particle's own values after as many
# entries (the means), with no spreads and all four radii its radius; once
# it is lost, a row holds only S.
@pytest.mark.parametrize("start, lost_at", [((1.2, -0.4, -0.7, 0.3, 2.0), None), ((4.5, 3.0, -3.0, -2.5, 0.0), 1),
                                            ((0.5, 3.0, 0.2, 2.0, 0.0), 7)])
def test_rows_of_one_particle_are_its_own_values_after_each_entry(start, lost_at):
    given = Zelvo.Bunch6d(PROTON, 1e6, 1.0, np.array([list(start) + [1003.0]]))
    line = row_line(ROW_ENTRIES)
    line.track(given)
    table = line.get_transport_table(ROW_KEYS)
    assert table.shape == (len(ROW_ENTRIES) + 1, 19)
    for k in range(len(ROW_ENTRIES) + 1):
        out = row_line(ROW_ENTRIES[:k]).track(given) if k > 0 else given
        alive = out.get_phase_space("%x %xp %y %yp %t %Pc")
        assert len(alive) == (0 if lost_at is not None and k >= lost_at else 1), "row %d" % k
        row = table[k]
        if len(alive) == 0:
            np.testing.assert_array_equal(row[1:], np.zeros(18), err_msg="row %d" % k)
            continue
        x, xp, y, yp, t, P = alive[0]
        E = np.hypot(PROTON, P)
        P_over_d = P / np.sqrt(xp * xp + yp * yp + 1e6)
        # The coordinates as they stand, the derived momenta to rounding.
        np.testing.assert_array_equal(row[[1, 2, 3, 4, 5]], [x, xp, y, yp, t], err_msg="row %d" % k)
        np.testing.assert_allclose(row[[6, 7, 8, 9]], [E, xp * P_over_d, yp * P_over_d, 1000 * P_over_d],
                                   rtol=1e-14, err_msg="row %d" % k)
        np.testing.assert_array_equal(row[10:14], np.zeros(4), err_msg="row %d" % k)
        np.testing.assert_array_equal(row[14:18], np.full(4, np.sqrt(x * x + y * y)), err_msg="row %d" % k)
        assert row[18] == 1e6
