"""Twiss tables that MAD-X writes (through cpymad) with fewer columns than a
reader needs, as `select, flag=twiss, column=...` makes them: the reader
refuses the table with a ValueError that names the file and the missing
columns.  A table that keeps the columns the README lists for its reader is
read, and tracks as the full table does."""

import re

import numpy as np
import pytest

import Zelvo

import madx_runs as mr

CELL = """
beam, particle=proton, pc=2.0;
qf: quadrupole, l=0.4, k1=0.5;
qd: quadrupole, l=0.4, k1=-0.5;
b: sbend, l=1.0, angle=0.05;
cell: sequence, l=6.0, refer=entry;
qf, at=0.0; b, at=1.0; qd, at=3.0; b, at=4.0;
endsequence;
use, sequence=cell;
"""

OPTICS = "betx, alfx, mux, bety, alfy, muy"
TRANSFER_LINE_NEEDS = "(TransferLine(file) needs the columns L, BETX, ALFX, MUX, BETY, ALFY, MUY)"


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """A function: the periodic TWISS table of the cell with these columns
    (None: MAD-X's default table, every column), written by MAD-X."""
    folder = tmp_path_factory.mktemp("twiss-columns")
    written = {}

    def table(columns):
        if columns not in written:
            path = str(folder / ("t%d.tfs" % len(written)))
            with mr.madx() as (m, _):
                m.input(CELL)
                if columns is not None:
                    m.input("select, flag=twiss, clear;")
                    m.input("select, flag=twiss, column=%s;" % columns)
                m.input('twiss, file="%s";' % path)
            written[columns] = path
        return written[columns]

    return table


MISSING = {
    "TransferLine without MUY": (Zelvo.TransferLine, "name, s, l, betx, alfx, mux, bety, alfy",
                                 "no column 'MUY' " + TRANSFER_LINE_NEEDS),
    "TransferLine without BETX and ALFY": (Zelvo.TransferLine, "name, s, l, alfx, mux, bety, muy",
                                           "no column 'BETX', 'ALFY' " + TRANSFER_LINE_NEEDS),
    "TransferLine without L": (Zelvo.TransferLine, "name, s, " + OPTICS, "no column 'L' " + TRANSFER_LINE_NEEDS),
    "Lattice of an optics table": (Zelvo.Lattice, "name, s, l, " + OPTICS, "without the column KEYWORD: "),
    "Lattice without lengths": (Zelvo.Lattice, "name, keyword, k1l, angle",
                                "without the column L (DRIFT, QUADRUPOLE, SBEND rows): "),
    "Lattice without quadrupole strengths": (Zelvo.Lattice, "name, keyword, l, angle",
                                             "without the column K1L or K1SL (QUADRUPOLE rows): "),
    "Lattice without bend angles": (Zelvo.Lattice, "name, keyword, l, k1l",
                                    "without the column ANGLE (SBEND rows): "),
    "Lattice with neither": (Zelvo.Lattice, "name, keyword, l",
                             "without the columns K1L or K1SL (QUADRUPOLE rows), ANGLE (SBEND rows): "),
}


@pytest.mark.parametrize("case", sorted(MISSING))
def test_a_table_without_a_needed_column_names_the_file_and_the_columns(tables, case, capfd):
    reader, columns, text = MISSING[case]
    path = tables(columns)
    with pytest.raises(ValueError) as error:
        reader(path)
    message = str(error.value)
    assert ("'%s'" % path) in message and text in message, message
    if reader is Zelvo.TransferLine:
        # The reader's own line first, then where: the column-name line.
        assert re.match(r"^something went wrong while parsing the Vorlix file '%s', line \d+: " % re.escape(path),
                        message)
    else:
        assert message.endswith("VOLT, LAG and FREQ or HARMON (RFCAVITY)")
    assert message in capfd.readouterr().err


def probe_track(lattice):
    probe = Zelvo.Bunch6d(Zelvo.protonmass, 1.0, 1.0, np.array([[1.0, 0.1, -0.5, 0.2, 0.0, 2000.0]]))
    return lattice.track(probe).get_phase_space("%x %xp %y %yp %t %Pc")


# The columns the README gives each reader are enough: the cut table tracks
# as MAD-X's default one does (the same element maps, the same optics).
def test_tables_with_the_columns_a_reader_needs_track_as_the_full_table(tables):
    full = Zelvo.Lattice(tables(None))
    cut = Zelvo.Lattice(tables("name, keyword, l, k1l, angle, e1, e2"))
    assert cut.size() == full.size()
    np.testing.assert_allclose(probe_track(cut), probe_track(full), rtol=1e-14, atol=1e-14)
    lines = []
    for columns in (None, "l, betx, alfx, mux, bety, alfy, muy, dx, dpx, dy, dpy, angle, k0l, k0sl, k1l, e1, tilt"):
        line = Zelvo.Lattice()
        line.append(Zelvo.TransferLine(tables(columns)))
        lines.append(probe_track(line))
    np.testing.assert_allclose(lines[1], lines[0], rtol=1e-14, atol=1e-14)
