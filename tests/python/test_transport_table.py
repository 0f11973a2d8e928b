"""TransportTable from a script: steps recorded from bunches, beams and other
tables, read back as arrays of the statistics a format names."""

import numpy as np
import pytest

import Zelvo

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
