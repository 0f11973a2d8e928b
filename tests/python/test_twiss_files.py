"""Lattices read from twiss tables: tables written by tfs-pandas (an
independent writer of the format) and by hand, the dispatch of new_Lattice,
and bad input (one message and an exception: OSError for a file that
cannot be read, ValueError for one that holds no table it can read)."""

import math

import numpy as np
import pandas as pd
import pytest
import tfs

import Zelvo
from conftest import run_python

P_GeV, CHARGE = 2.0, 1.0
PQ = P_GeV * 1000 / CHARGE  # MeV/c per unit charge


def tfs_table(path, rows, headers):
    df = tfs.TfsDataFrame(pd.DataFrame(rows), headers=headers)
    tfs.write(str(path), df)
    return df


@pytest.fixture
def written(tmp_path):
    """A small ring section written by tfs-pandas."""
    rows = {
        "NAME": ["START", "QF 1", "D 1", "KICK H", "BEND", "QD 1", "BPM A", "END"],
        "KEYWORD": ["MARKER", "QUADRUPOLE", "DRIFT", "HKICKER", "SBEND", "QUADRUPOLE", "MONITOR", "MARKER"],
        "S": [0.0, 0.4, 1.4, 1.5, 3.5, 3.9, 4.0, 4.0],
        "L": [0.0, 0.4, 1.0, 0.1, 2.0, 0.4, 0.1, 0.0],
        "K1L": [0.0, 0.12, 0.0, 0.0, 0.0, -0.11, 0.0, 0.0],
        "ANGLE": [0.0, 0.0, 0.0, 0.0, 0.05, 0.0, 0.0, 0.0],
        "HKICK": [0.0, 0.0, 0.0, 2e-4, 0.0, 0.0, 0.0, 0.0],
        "VKICK": [0.0, 0.0, 0.0, -1e-4, 0.0, 0.0, 0.0, 0.0],
        "TILT": [0.0, 0.0, 0.0, 0.0, 0.0, 0.3, 0.0, 0.0],
    }
    path = tmp_path / "section.tfs"
    df = tfs_table(path, rows, {"PC": P_GeV, "CHARGE": CHARGE, "TITLE": "a section"})
    return path, df


def test_a_table_written_by_tfs_pandas(written):
    path, df = written
    lattice = Zelvo.Lattice(str(path))
    assert lattice.size() == len(df)
    kinds = {"MARKER": Zelvo.Drift, "QUADRUPOLE": Zelvo.Quadrupole, "DRIFT": Zelvo.Drift,
             "HKICKER": Zelvo.Corrector, "SBEND": Zelvo.SBend, "MONITOR": Zelvo.Bpm}
    for i, row in df.reset_index(drop=True).iterrows():
        e = lattice[i]
        assert type(e) is kinds[row.KEYWORD], row.NAME
        assert e.get_name() == row.NAME  # names with blanks survive
        assert e.get_length() == pytest.approx(row.L, abs=1e-15)
    assert lattice.get_length() == pytest.approx(df.L.sum(), rel=1e-15)
    # K1L at the file's P/q; the kicks; the bend's angle.
    assert lattice[1].get_K1L(PQ) == pytest.approx(0.12, rel=1e-13)
    assert lattice[1].get_strength() == pytest.approx(0.12 * PQ, rel=1e-13)
    assert lattice[5].get_K1L(PQ) == pytest.approx(-0.11, rel=1e-13)
    # HKICK, VKICK are the angle changes; the Corrector's vkick turns downwards.
    np.testing.assert_allclose(lattice[3].get_kick(PQ), [0.2, 0.1], rtol=1e-12)
    assert lattice[4].get_angle() == pytest.approx(0.05)
    # TILT: the entry is rolled about the beam axis, the others are not.
    nx = np.ravel(lattice[5].get_offsets().get_nx())
    assert abs(nx[1]) == pytest.approx(math.sin(0.3), rel=1e-12)
    assert np.ravel(lattice[1].get_offsets().get_nx())[1] == 0


def test_a_particle_of_the_files_rigidity_turns_by_hkick(written):
    """A particle through the kicker alone: x' changes by HKICK (1000 mrad/rad)
    at the file's P/q."""
    path, _ = written
    lattice = Zelvo.Lattice(str(path))
    kicker = Zelvo.Lattice()
    kicker.append(lattice[3])
    b = Zelvo.Bunch6d(938.272088, 1.0, CHARGE, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PQ]]))
    assert kicker.track(b).get_phase_space("%xp")[0, 0] == pytest.approx(0.2, rel=1e-6)


HAND_WRITTEN = """@ PC %le 5.0
* NAME KEYWORD L K1L ANGLE KSI
$ %s %s %le %le %le %le
 "Q1" QUADRUPOLE 0.5 0.2 0 0
 QL quadrupole 0.5 0.2 0 0
 SOL SOLENOID 0 0 0 0.2
 RB RBEND 1.0 0 0.2 0
@ PC %le 1.0
@ CHARGE %le 2
"""


def test_hand_written_headers_warnings_and_home(tmp_path, monkeypatch, capfd):
    with pytest.raises(OSError):  # a line of its own: a repeated warning below shows again
        Zelvo.Lattice(str(tmp_path / "none.tfs"))
    capfd.readouterr()
    (tmp_path / "hand.tfs").write_text(HAND_WRITTEN)
    monkeypatch.setenv("HOME", str(tmp_path))
    lattice = Zelvo.Lattice("~/hand.tfs")
    err = capfd.readouterr().err
    assert lattice.size() == 4
    # The last PC and the CHARGE after the rows apply: P/q = 1000 / 2.
    assert lattice[0].get_strength() == pytest.approx(0.2 * 500, rel=1e-14)
    assert type(lattice[1]) is Zelvo.Drift  # keywords are case-sensitive
    assert "warning: element type 'quadrupole' is not implemented - replacing it with a Drift." in err
    assert type(lattice[2]) is Zelvo.Drift and lattice[2].get_length() == 0
    assert "warning: thin solenoids are not yet implemented, replacing the solenoid with a drift." in err
    # RBEND rows are written as their sector bend already: L is the arc.
    assert lattice[3].get_length() == 1.0 and lattice[3].get_angle() == 0.2


@pytest.mark.parametrize("headers, strength, warning", [
    ("", 0.0, "gives neither 'PC' nor 'CHARGE': its magnets get zero strength (P/q = 0)."),
    ("@ CHARGE %le 2\n", 0.2 * 0.5,
     "gives 'CHARGE' but no 'PC': its magnets get the strengths of P/q = 0.5 MeV/c (P = 1 MeV/c)."),
    ("@ CHARGE %le 2\n@ PC %le 1\n", 0.2 * 500, None),
])
def test_a_table_without_momentum_says_so(tmp_path, capfd, headers, strength, warning):
    """A table that gives no PC builds its magnets for P = 1 MeV/c (over q)
    or, without CHARGE too, with no strength; either way it says so."""
    path = tmp_path / "q.tfs"
    path.write_text(headers + "* NAME KEYWORD L K1L\n Q QUADRUPOLE 0.5 0.2\n")
    capfd.readouterr()
    quadrupole = Zelvo.Lattice(str(path))[0]
    err = capfd.readouterr().err
    assert quadrupole.get_strength() == pytest.approx(strength, rel=1e-14)
    if warning is None:
        assert "'PC'" not in err
    else:
        assert ("warning: file '%s' " % path) + warning in err


def test_rf_cavity_from_the_harmonic_number(tmp_path):
    (tmp_path / "rf.tfs").write_text("@ PC %le 3.0\n@ ENERGY %le 3.0001467\n@ LENGTH %le 150\n"
                                     "* NAME KEYWORD L VOLT LAG FREQ HARMON\n C RFCAVITY 0.2 1.5 0.5 0 1000\n")
    cavity = Zelvo.Lattice(str(tmp_path / "rf.tfs"))[0]
    beta = 3.0 / 3.0001467
    assert type(cavity) is Zelvo.Pillbox_Cavity
    assert cavity.get_frequency() == pytest.approx(1000 * beta * 299792458 / 150, rel=1e-14)
    assert cavity.get_phid() == pytest.approx(360 * 0.5 - 90)


def test_a_cavity_of_a_table_without_pc_has_no_reference_velocity(tmp_path):
    """CHARGE and ENERGY but no PC: P = 1 MeV/c is no momentum a velocity can
    be taken from, so the cavity gets the field VOLT/L (no transit-time
    factor) and no design time, the lattice autophasing it (before: beta =
    1/3000 gave a field of the wrong sign, 1e3 times too large, and t0)."""
    (tmp_path / "rf.tfs").write_text("@ CHARGE %le 1\n@ ENERGY %le 3.0\n@ LENGTH %le 100\n"
                                     "* NAME KEYWORD S L VOLT LAG FREQ HARMON\n C RFCAVITY 1.0 0.2 1.0 0.5 100 0\n")
    cavity = Zelvo.Lattice(str(tmp_path / "rf.tfs"))[0]
    assert type(cavity) is Zelvo.Pillbox_Cavity
    assert cavity.get_frequency() == pytest.approx(100e6, rel=1e-14)
    assert cavity.get_coefficients()[0, 0] == pytest.approx(1e6 / 0.2 / Zelvo.Pillbox_Cavity.tm010_axis_factor(),
                                                            rel=1e-12)
    assert not cavity.t0_is_set()


HEAD = "@ PC %le 1\n* NAME KEYWORD L K1L\n"


@pytest.mark.parametrize("what, text, part", [
    ("truncated row", HEAD + " Q QUADRUPOLE 0.5 0.1\n Q QUADRUPOLE 0.5\n", "line 4"),
    ("header without value", "@ CHARGE %le\n" + HEAD + " Q QUADRUPOLE 0.5 0.1\n", "line 1"),
    ("not a number", HEAD + " Q QUADRUPOLE 0.5 strong\n", "'strong'"),
    ("no newline, too long", HEAD + " D DRIFT 1 " + "0" * (1 << 20), "longer than"),
    # Cut in the middle of a row: the row may still hold every column used,
    # its last number cut short (0.1 of 0.125).
    ("cut in a row", HEAD.replace("K1L", "K1L S") + " Q QUADRUPOLE 0.5 0.125 0.5\n Q QUADRUPOLE 0.5 0.1",
     "line 4: the file ends inside this row"),
])
def test_bad_input_raises_with_one_message(tmp_path, capfd, what, text, part):
    path = tmp_path / ("bad_%s.tfs" % what.replace(" ", "_"))
    path.write_text(text)
    with pytest.raises(ValueError) as caught:
        Zelvo.Lattice(str(path))
    errors = [line for line in capfd.readouterr().err.splitlines() if line.startswith("error:")]
    assert len(errors) == 1
    assert errors[0] == "error: " + str(caught.value)
    assert str(path) in errors[0] and part in errors[0]


def test_a_table_cut_anywhere_is_refused_or_read_whole(tmp_path, written):
    """Every cut of a table written by tfs-pandas inside its rows either
    reads the rows that end with their line break (a table of fewer rows,
    each read whole) or, cut inside a row, is refused: no row is read from a
    part of it."""
    path, _ = written
    text = path.read_bytes()
    whole = Zelvo.Lattice(str(path))
    cut = tmp_path / "cut.tfs"
    rows = text.index(b"\n", text.index(b"\n$") + 1) + 1  # after the column-type line
    for end in range(rows, len(text) + 1):
        cut.write_bytes(text[:end])
        if not text[:end].endswith(b"\n"):
            with pytest.raises(ValueError, match="the file ends inside this row"):
                Zelvo.Lattice(str(cut))
            continue
        lattice = Zelvo.Lattice(str(cut))
        assert lattice.size() == text[rows:end].count(b"\n"), end
        for k in range(lattice.size()):
            assert type(lattice[k]) is type(whole[k]) and lattice[k].get_length() == whole[k].get_length(), (end, k)


def test_devices_are_refused_at_once():
    """A device that never ends (or ends with no newline) reads nothing;
    in a child process with a time-out, should it ever hang."""
    code = ("import Zelvo\n"
            "for name in ('/dev/urandom', '/dev/zero'):\n"
            "    for read in (Zelvo.Lattice, Zelvo.TransferLine):\n"
            "        try:\n"
            "            read(name)\n"
            "        except OSError as error:\n"
            "            assert 'it is not a regular file' in str(error), error\n"
            "        else:\n"
            "            raise AssertionError(name + ' was read')\n")
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    for name in ("/dev/urandom", "/dev/zero"):  # a repeated line is shown once
        assert "error: cannot read file '%s': it is not a regular file." % name in done.stderr


def test_unreadable_names(tmp_path, monkeypatch, capfd):
    none = str(tmp_path / "none.tfs")
    with pytest.raises(OSError) as caught:
        Zelvo.Lattice(none)
    assert str(caught.value) == "cannot open file '%s'." % none
    assert "error: cannot open file '%s'." % none in capfd.readouterr().err
    monkeypatch.delenv("HOME")
    with pytest.raises(OSError, match="'~/x.tfs'"):
        Zelvo.Lattice("~/x.tfs")
    assert "'~/x.tfs'" in capfd.readouterr().err


NEW_LATTICE = ["Lattice::Lattice()", "Lattice::Lattice(Lattice const &)", "Lattice::Lattice(std::string const &)"]


def test_new_lattice_dispatch(written):
    path, _ = written
    text = ("Wrong number or type of arguments for overloaded function 'new_Lattice'.\n  Possible C/C++ prototypes are:\n"
            + "\n".join("    " + p for p in NEW_LATTICE))
    with pytest.raises(TypeError) as e:
        Zelvo.Lattice(None)
    assert str(e.value) == "invalid null reference in method 'new_Lattice', argument 1 of type 'Lattice const &'"
    with pytest.raises(TypeError) as e:
        Zelvo.Lattice(3)
    assert str(e.value) == ("in method 'new_Lattice', argument 1 of type 'std::string const &'\n"
                            "Additional information:\n" + text)
    read = Zelvo.Lattice(str(path))
    copy = Zelvo.Lattice(read)
    assert copy.size() == read.size() and copy.verbosity == 0 and read.verbosity == 0
