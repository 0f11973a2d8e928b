"""TransferLine from Python: the six constructor forms and their error texts,
the table rules seen from a script, the file form (tables written by
tfs-pandas) against the matrix form, copies and assignment, and identical
results on any thread count."""

import math
import re

import numpy as np
import pandas as pd
import pytest
import tfs

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

P0 = 2000.0  # MeV/c
PROTON = 938.272088

PROTOTYPES = ["TransferLine::TransferLine(MatrixNd const &,double,double,double,double)",
              "TransferLine::TransferLine(MatrixNd const &,double)",
              "TransferLine::TransferLine(std::string const &,double)",
              "TransferLine::TransferLine(std::string const &)",
              "TransferLine::TransferLine(TransferLine const &)",
              "TransferLine::TransferLine()"]
OVERLOAD = ("Wrong number or type of arguments for overloaded function 'new_TransferLine'.\n"
            "  Possible C/C++ prototypes are:\n" + "\n".join("    " + p for p in PROTOTYPES))
COLUMN_MESSAGE = "error: TransferLine() requires a 7-to-11-column matrix as an input"

# S, beta_x, alpha_x, mu_x, beta_y, alpha_y, mu_y, D_x, D_px, D_y, D_py
TABLE = np.array([[0.0, 3.0, 0.4, 0.10, 2.0, -0.7, 0.25, 0.5, 0.10, -0.2, 0.03],
                  [0.5, 4.0, -0.2, 0.20, 3.0, 0.1, 0.30, 0.6, 0.05, -0.1, 0.0],
                  [1.7, 6.0, -1.0, 0.30, 4.0, -0.5, 0.35, 0.7, -0.10, 0.1, 0.02]])


def bunch(rows):
    return Zelvo.Bunch6d(PROTON, len(rows), 1.0, np.array(rows, dtype=float))


def show_repeated_messages(capfd, tag=[0]):
    """Writes a line of its own, so that the filters that show a repeated
    line once (one per copy of the core loaded) let the next message through."""
    tag[0] += 1
    with pytest.raises(OSError):
        Zelvo.Lattice("/nonexistent/%d" % tag[0])
    capfd.readouterr()


def phase_space(line, b):
    lattice = Zelvo.Lattice()
    lattice.append_ref(line)
    return lattice.track(b).get_phase_space("%x %xp %y %yp %t %Pc")


PARTICLES = [[1.0, 0.5, -2.0, 0.3, 0.0, P0], [0.2, -1.0, 0.7, 0.2, 0.0, P0 * 1.01]]


def error_cases():
    line = Zelvo.TransferLine()
    return [
        ("None", lambda: Zelvo.TransferLine(None),
         "invalid null reference in method 'new_TransferLine', argument 1 of type 'TransferLine const &'"),
        ("array without momentum", lambda: Zelvo.TransferLine(TABLE),
         "in method 'new_TransferLine', argument 1 of type 'std::string const &'\nAdditional information:\n" + OVERLOAD),
        ("an int as file name", lambda: Zelvo.TransferLine(3),
         "in method 'new_TransferLine', argument 1 of type 'std::string const &'\nAdditional information:\n" + OVERLOAD),
        ("momentum as text", lambda: Zelvo.TransferLine(TABLE, "1000"),
         "in method 'new_TransferLine', argument 2 of type 'double'\nAdditional information:\n" + OVERLOAD),
        ("four arguments", lambda: Zelvo.TransferLine(TABLE, 1000.0, 0.1, 0.2), OVERLOAD),
        ("six arguments", lambda: _Zelvo.new_TransferLine(TABLE, 1.0, 0.0, 0.0, 0.0, 0.0),
         "new_TransferLine expected at most 5 arguments, got 6\nAdditional information:\n" + OVERLOAD),
        ("five, chromaticity as text", lambda: Zelvo.TransferLine(TABLE, 1.0, "0", 0.0, 0.0),
         "in method 'new_TransferLine', argument 3 of type 'double'\nAdditional information:\n" + OVERLOAD),
        ("assign None", lambda: _Zelvo.TransferLine___assign__(line, None),
         "invalid null reference in method 'TransferLine___assign__', argument 2 of type 'TransferLine const &'"),
        ("assign a drift", lambda: _Zelvo.TransferLine___assign__(line, Zelvo.Drift()),
         "in method 'TransferLine___assign__', argument 2 of type 'TransferLine const &'"),
        ("assign to None", lambda: _Zelvo.TransferLine___assign__(None, line),
         "in method 'TransferLine___assign__', argument 1 of type 'TransferLine *'"),
    ]


@pytest.mark.parametrize("case", error_cases(), ids=lambda c: c[0])
def test_error_texts(case):
    _, call, text = case
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_a_three_dimensional_table_is_refused_by_the_conversion():
    with pytest.raises(ValueError):
        Zelvo.TransferLine(np.zeros((2, 7, 2)), P0)


@pytest.mark.parametrize("table", [np.zeros((3, 6)), np.zeros((3, 12)), np.zeros((0, 7)), 3.0],
                         ids=["6 columns", "12 columns", "no rows", "a float"])
def test_unusable_shapes_are_refused(table):
    # An empty line would track every bunch unchanged, as if it had worked.
    with pytest.raises(ValueError, match=re.escape(COLUMN_MESSAGE.removeprefix("error: "))):
        Zelvo.TransferLine(table, P0)


def _with(row, column, value):
    table = TABLE.copy()
    table[row, column] = value
    return table


@pytest.mark.parametrize("table, message", [
    (_with(1, 4, math.nan), "TransferLine() requires finite table values"),
    (_with(2, 8, math.inf), "TransferLine() requires finite table values"),
    (_with(2, 0, 0.2), "TransferLine() requires the positions S to increase from row to row"),
], ids=["NaN beta_y", "infinite D_px", "S going back"])
def test_unusable_values_are_refused(table, message):
    # A line built from them would track through NaN optics or a table
    # gsl cannot interpolate.
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        Zelvo.TransferLine(table, P0)


def test_the_empty_line_leaves_a_bunch_unchanged():
    b = bunch(PARTICLES)
    line = Zelvo.TransferLine()
    assert line.get_length() == 0
    np.testing.assert_array_equal(phase_space(line, b), b.get_phase_space("%x %xp %y %yp %t %Pc"))


def test_seven_columns_have_no_dispersion_and_one_dimensional_arrays_are_one_row():
    line = Zelvo.TransferLine(TABLE[:, :7].copy(), P0)
    out = phase_space(line, bunch([[1.0, 0.5, -2.0, 0.3, 0.0, P0], [1.0, 0.5, -2.0, 0.3, 0.0, P0 * 1.01]]))
    np.testing.assert_allclose(out[0, :4], out[1, :4], rtol=0, atol=1e-13)
    one = Zelvo.TransferLine(np.array([2.5, 6.0, 1.2, 0.3, 2.0, -0.4, 0.15]), P0)
    assert one.get_length() == 2.5


def test_on_momentum_the_map_is_the_twiss_matrix():
    b0, a0, b1, a1 = TABLE[0, 1], TABLE[0, 2], TABLE[2, 1], TABLE[2, 2]
    dmu = 2 * math.pi * (TABLE[2, 3] - TABLE[0, 3])
    c, s = math.cos(dmu), math.sin(dmu)
    M = np.array([[math.sqrt(b1 / b0) * (c + a0 * s), math.sqrt(b0 * b1) * s],
                  [((a0 - a1) * c - (1 + a0 * a1) * s) / math.sqrt(b0 * b1), math.sqrt(b0 / b1) * (c - a1 * s)]])
    out = phase_space(Zelvo.TransferLine(TABLE, P0), bunch([PARTICLES[0]]))
    np.testing.assert_allclose(out[0, :2], M @ np.array(PARTICLES[0][:2]), rtol=1e-13)


def test_the_table_is_copied_and_copies_are_independent():
    T = TABLE.copy()
    line = Zelvo.TransferLine(T, P0, 0.2, 0.1, 0.3)
    b = bunch(PARTICLES)
    before = phase_space(line, b)
    T[:, 1] *= 2
    np.testing.assert_array_equal(phase_space(line, b), before)
    copy = Zelvo.TransferLine(line)
    other = Zelvo.TransferLine(TABLE[:2].copy(), P0)
    _Zelvo.TransferLine___assign__(line, other)
    np.testing.assert_array_equal(phase_space(copy, b), before)
    np.testing.assert_array_equal(phase_space(line, b), phase_space(other, b))
    assert _Zelvo.TransferLine___assign__(line, line) is None
    np.testing.assert_array_equal(phase_space(line, b), phase_space(other, b))


def write_table(path, T, headers):
    """The table as a twiss file: lengths L between the rows, with a zero-length
    marker at the start (merged with its neighbour by the reader)."""
    L = np.concatenate([[0.0, 0.0], np.diff(T[:, 0])])
    rows = np.vstack([T[:1], T])
    df = pd.DataFrame({"NAME": ["START", "M 1"] + ["P%d" % i for i in range(1, len(T))],
                       "KEYWORD": ["MARKER"] * (len(T) + 1), "S": 99.0, "L": L,
                       "BETX": rows[:, 1], "ALFX": rows[:, 2], "MUX": rows[:, 3],
                       "BETY": rows[:, 4], "ALFY": rows[:, 5], "MUY": rows[:, 6],
                       "DX": rows[:, 7], "DPX": rows[:, 8], "DY": rows[:, 9], "DPY": rows[:, 10]})
    tfs.write(str(path), tfs.TfsDataFrame(df, headers=headers))


def test_file_form_equals_matrix_form(tmp_path):
    path = tmp_path / "line.tfs"
    write_table(path, TABLE, {"PC": P0 / 1000, "DQ1": 0.2, "DQ2": -0.1, "ALFA": 0.3, "TITLE": "a line"})
    b = bunch(PARTICLES)
    want = phase_space(Zelvo.TransferLine(TABLE, P0, 0.2, -0.1, 0.3), b)
    for line in (Zelvo.TransferLine(str(path)), Zelvo.TransferLine(str(path), -1.0)):
        np.testing.assert_allclose(phase_space(line, b), want, rtol=1e-14, atol=1e-14)
        assert line.get_length() == pytest.approx(1.7, rel=1e-15)
    # A momentum given wins over the header: delta = 1 for P0 particles.
    forced = phase_space(Zelvo.TransferLine(str(path), P0 / 2), b)
    assert not np.allclose(forced[0, :4], want[0, :4])
    np.testing.assert_allclose(forced, phase_space(Zelvo.TransferLine(TABLE, P0 / 2, 0.2, -0.1, 0.3), b),
                               rtol=1e-14, atol=1e-14)


def test_file_faults(tmp_path, capfd):
    show_repeated_messages(capfd)
    bad = tmp_path / "bad.tfs"
    bad.write_text("* L BETX ALFX MUX BETY ALFY\n 1 1 0 0 1 0\n")
    # The file and the missing column named (MAD-X's own tables: test_twiss_columns_madx.py).
    with pytest.raises(ValueError, match="^something went wrong while parsing the Vorlix file '%s', line 1: no column "
                                         "'MUY' \\(TransferLine\\(file\\) needs the columns L, BETX, ALFX, MUX, BETY, "
                                         "ALFY, MUY\\)$" % re.escape(str(bad))):
        Zelvo.TransferLine(str(bad))
    assert "error: something went wrong while parsing the Vorlix file '%s'" % bad in capfd.readouterr().err
    none = str(tmp_path / "none.tfs")
    with pytest.raises(OSError, match="^cannot open file '%s'.$" % none):
        Zelvo.TransferLine(none)
    assert "error: cannot open file '%s'." % none in capfd.readouterr().err
    # A table cut inside its last row (the number there read as it stood).
    cut = tmp_path / "cut.tfs"
    cut.write_text("* L BETX ALFX MUX BETY ALFY MUY\n 0 1 0 0 1 0 0\n 1 1 0 0.1 1 0 0.1")
    with pytest.raises(ValueError, match="line 3: the file ends inside this row"):
        Zelvo.TransferLine(str(cut))
    # Without "PC" the line says so when built and refuses to track.
    no_pc = tmp_path / "no_pc.tfs"
    no_pc.write_text("* L BETX ALFX MUX BETY ALFY MUY\n 0 1 0 0 1 0 0\n 1 1 0 0.1 1 0 0.1\n")
    line = Zelvo.TransferLine(str(no_pc))
    assert "not a positive number" in capfd.readouterr().err
    with pytest.raises(RuntimeError, match="not a positive number"):
        phase_space(line, bunch(PARTICLES))


def test_identical_results_on_any_thread_count():
    rng = np.random.default_rng(5)
    rows = np.column_stack([rng.normal(size=(2000, 4)), np.zeros(2000), P0 * (1 + 1e-3 * rng.normal(size=2000))])
    b = bunch(rows)
    line = Zelvo.TransferLine(np.vstack([TABLE, [2.5, 5.0, 0.3, 0.4, 3.0, 0.2, 0.5, 0.6, 0.0, 0.0, 0.0]]),
                              P0, 0.2, -0.1, 0.3)
    line.set_nsteps(5)
    saved = Zelvo.cvar.number_of_threads
    try:
        results = []
        for threads in thread_counts(1, 8, 37):
            Zelvo.cvar.number_of_threads = threads
            results.append(phase_space(line, b))
    finally:
        Zelvo.cvar.number_of_threads = saved
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def test_a_lattice_hands_the_line_back_as_a_transfer_line():
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.TransferLine(TABLE, P0))
    assert type(lattice[0]) is Zelvo.TransferLine
    assert lattice.get_length() == pytest.approx(1.7)
