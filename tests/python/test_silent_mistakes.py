"""Mistakes a newcomer makes that used to give a result without a word: a
negative number of kicks, a bunch that no tracking can move, a negative mass,
a progress bar written thousands of times into a log file."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Zelvo
from conftest import BUILD_PYTHON

# ------------------------------------------------------------------- kick counts

ELEMENTS = {
    "Quadrupole": lambda: Zelvo.Quadrupole(0.5, 100.0, 1.0),
    "Drift": lambda: Zelvo.Drift(1.0),
    "Lattice": lambda: Zelvo.Lattice(),
    "Volume": lambda: Zelvo.Volume(),
}
SETTERS = {"set_cfx_nsteps": "collective-effect", "set_sc_nsteps": "space-charge"}


@pytest.mark.parametrize("setter", sorted(SETTERS))
@pytest.mark.parametrize("kind", sorted(ELEMENTS))
def test_a_negative_number_of_kicks_is_refused(kind, setter):
    element = ELEMENTS[kind]()
    getattr(element, setter)(3)
    getter = getattr(element, setter.replace("set_", "get_"))
    with pytest.raises(RuntimeError, match=r"%s\(-2\): the number of %s kicks over the element must be 0 or more"
                       % (setter, SETTERS[setter])):
        getattr(element, setter)(-2)
    assert getter() == 3
    getattr(element, setter)(0)
    assert getter() == 0


def test_a_lattice_still_takes_a_table_row_after_every_entry():
    lattice = Zelvo.Lattice()
    lattice.set_tt_nsteps(-1)
    assert lattice.get_tt_nsteps() == -1


# ------------------------------------------------------- bunches nothing can move


def matrix(rows, x=0.0, P=100.0):
    M = np.zeros((rows, 6))
    M[:, 0], M[:, 5] = x, P
    return M


# Each case has its own particle count, so no two warnings are the same line
# (the log stream drops a line identical to the one before).
UNTRACKABLE = {
    "NaN position": (lambda: Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, matrix(11, x=np.nan)), 11, 11),
    "no momentum": (lambda: Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, matrix(12, P=0.0)), 12, 12),
    "NaN mass": (lambda: Zelvo.Bunch6d(np.nan, 1.0, 1.0, matrix(13)), 13, 13),
    "one infinite slope": (lambda: Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0,
                                                 np.vstack([matrix(13), [[0, np.inf, 0, 0, 0, 100.0]]])), 1, 14),
    "records layout": (lambda: Zelvo.Bunch6d(np.hstack([matrix(15, P=0.0), np.full((15, 1), 938.0),
                                                        np.ones((15, 1))])), 15, 15),
    "time-based, NaN": (lambda: Zelvo.Bunch6dT(Zelvo.cvar.electronmass, 1.0, -1.0, matrix(16, x=np.nan)), 16, 16),
}


@pytest.mark.parametrize("case", sorted(UNTRACKABLE))
def test_a_bunch_that_no_tracking_can_move_is_pointed_out(case, capfd):
    make, bad, alive = UNTRACKABLE[case]
    bunch = make()
    err = capfd.readouterr().err
    assert "%d of %d particles have a coordinate or a mass that is not finite" % (bad, alive) in err
    assert "check the units of the bunch" in err
    assert bunch.get_ngood() == alive  # kept as given: nothing is dropped or changed


@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT"])
def test_a_negative_mass_is_pointed_out_as_what_it_does(kind, capfd):
    # Tracking moves such particles, the energy taking the square of the
    # mass: said so, and not that nothing can move them.
    make = getattr(Zelvo, kind)
    M = np.array([[1.0, 2.0, -1.0, 0.5, 0.0, 500.0]] * 17)
    negative, positive = make(-Zelvo.cvar.protonmass, 1.0, 1.0, M), make(Zelvo.cvar.protonmass, 1.0, 1.0, M)
    err = capfd.readouterr().err
    assert err == ("warning: %s(): 17 of 17 particles have a negative mass, where a rest mass is 0 or more "
                   "(MeV/c^2): tracking takes its square, E = sqrt(m^2 + P^2), but their kinetic energy E - m, "
                   "gamma = E/m and what follows from them (radiation, spin, lifetime) come out wrong\n" % kind)
    if kind == "Bunch6d":
        line = Zelvo.Lattice()
        line.append(Zelvo.Quadrupole(0.5, 500.0, 2.0))
        moved, reference = line.track(negative), line.track(positive)
        columns = "%x %xp %y %yp %t %Pc"
    else:
        volume = Zelvo.Volume()
        volume.add(Zelvo.Solenoid(1.0, 0.1, 0.5), 0, 0, 0)
        moved, reference = volume.track(negative), volume.track(positive)
        columns = "%X %Px %Y %Py %Z %Pz"
    assert moved.get_ngood() == 17
    np.testing.assert_allclose(moved.get_phase_space(columns), reference.get_phase_space(columns), rtol=1e-12)
    # The kinetic energy takes the sign: E - m = E + |m|.
    K, E = negative.get_phase_space("%K %E")[0]
    assert K == pytest.approx(E + Zelvo.cvar.protonmass, rel=1e-12)


def test_a_bunch_of_negative_momenta_is_pointed_out_as_what_it_does(capfd):
    # Pc is the size of the momentum: a field element (here a drift behind a
    # quadrupole) loses such particles where it starts, which said nothing.
    M = matrix(19, P=-100.0)
    M[:4, 5] = 100.0
    bunch = Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, M)
    assert capfd.readouterr().err == (
        "warning: Bunch6d(): 15 of 19 particles have a negative momentum Pc, which is the size of the momentum "
        "(MeV/c), its direction given by xp and yp along the reference path: a drift, a field element or a volume "
        "loses them at its entrance, where they cannot move along the path\n")
    line = Zelvo.Lattice()
    line.append(Zelvo.Quadrupole(0.5, 100.0, 1.0))
    line.append(Zelvo.Drift(1.0))
    assert line.track(bunch).get_ngood() == 4 and bunch.get_ngood() == 19


def test_the_centroid_reference_is_said_once_per_call(capfd):
    # Every run of a volume in the lattice starts its message filter afresh:
    # the note of the reference particle came once per volume.
    M = matrix(5)
    M[0, 0] = 4.0  # the particle of id 0, lost in the aperture of the first drift
    line = Zelvo.Lattice()
    first = Zelvo.Drift(1.0)
    first.set_aperture(0.0005)
    line.append(first)
    for _ in range(3):
        volume = Zelvo.Volume()
        volume.add(Zelvo.Drift(0.5), 0, 0, 0)
        volume.set_length(0.5)
        line.append(volume)
        line.append(Zelvo.Drift(1.0))
    bunch = Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, M)
    for call in range(2):  # once in each call
        # A line of its own first: a second copy of the core (the array
        # harness) filters repeated lines too, and a run does not reset it.
        with pytest.raises(ValueError):
            Zelvo.rng_set("mark %d" % call)
        capfd.readouterr()
        assert line.track(bunch).get_ngood() == 4
        assert capfd.readouterr().err.count("as the beam's first particle was lost") == 1



def numbered_from_1(cls, rows=5):
    """A bunch whose ids start at 1 (as radiation's emitters need): no record
    is the reference particle, none is lost."""
    M = np.zeros((rows, 7))
    M[:, 0] = 0.1 * np.arange(rows)
    M[:, 5] = 100.0
    M[:, 6] = 1 + np.arange(rows)
    return getattr(Zelvo, cls)(Zelvo.cvar.electronmass, 1.0, -1.0, M)


@pytest.mark.parametrize("cls", ["Bunch6d", "Bunch6dT"])
def test_a_bunch_without_id_0_takes_the_centroid_without_saying_a_particle_was_lost(tmp_path, capfd, cls):
    # Nothing is lost: the reference is the centroid by definition.
    bunch = numbered_from_1(cls)
    capfd.readouterr()
    bunch.get_info()
    bunch.get_phase_space("%X %Px" if cls == "Bunch6dT" else "%x %xp")
    assert bunch.save_as_sdds_file(str(tmp_path / "b.sdds")) is True
    assert capfd.readouterr().err == ""


def test_a_radiating_ring_numbered_from_1_says_nothing_of_its_reference(capfd):
    # Bends holding the radiation, a table row after each entry.
    P = 100.0
    line = Zelvo.Lattice()
    for _ in range(4):
        bend = Zelvo.SBend(1.0, math.pi / 8, -P)
        bend.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
        bend.set_cfx_nsteps(4)
        line.append(bend)
        line.append(Zelvo.Drift(0.5))
    bunch = numbered_from_1("Bunch6d")
    capfd.readouterr()
    out = line.track(bunch)
    assert out.get_ngood() == 5 and line.get_transport_table("%S").shape[0] > 1
    assert out.get_phase_space("%Pc")[:, 0].max() < P  # it radiated
    assert "centroid" not in capfd.readouterr().err


def test_the_notes_of_the_generator_are_written_once(fresh_python):
    # A radial x-y and a radial px-py bunch wrote two notes for every bunch;
    # they follow from the script's settings: once is enough.
    done = fresh_python(textwrap.dedent("""
        import Zelvo
        g = Zelvo.Bunch6dT_Generator()
        g.q_total, g.ref_ekin, g.sig_x, g.sig_y, g.sig_z = 0.1, 5.0, 1.0, 1.0, 2.0
        g.sig_px, g.sig_py, g.sig_ekin = 10.0, 10.0, 5.0
        g.dist_x, g.dist_px = "2d", "2d"
        for _ in range(5):
            assert Zelvo.Bunch6dT(g, 100).size() == 100
        g.dist_pz, g.le = "isotropic", 0.5
        for _ in range(5):
            assert Zelvo.Bunch6dT(g, 100).size() == 100
    """), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == ("info: Radial-Gausian distribution in x-y\n"
                           "info: Radial-Gaussian distribution in px,py,pz\n"
                           "info: Since isotropic is defined, 3D isotropic distribution will be created in px,py,pz\n")


def twiss(beta=10.0, emittance=1.0, kind="Bunch6d_twiss"):
    t = getattr(Zelvo, kind)()
    t.emitt_x = t.emitt_y = emittance
    t.beta_x = t.beta_y = beta
    return t


# The constructors from Twiss parameters: a reference momentum of 0 leaves
# no emittance to normalise (and an s-based bunch without momentum), a beta
# that is not a number gives NaN rows; they were returned as alive bunches
# without a word.
NAN_TWISS = {
    "P_ref 0": (lambda: Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1e10, 1.0, 0.0, twiss(), 21), 21, 21),
    "beta NaN": (lambda: Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1e10, 1.0, 100.0, twiss(beta=np.nan), 22), 21, 22),
    "time-based, P_ref 0": (lambda: Zelvo.Bunch6dT(Zelvo.cvar.electronmass, 1e10, -1.0, 0.0,
                                                   twiss(kind="Bunch6dT_twiss"), 23), 22, 23),
    "quasi-random, P_ref 0": (lambda: Zelvo.Bunch6d_QR(Zelvo.cvar.protonmass, 1e10, 1.0, 0.0, twiss(), 24), 24, 24),
}


@pytest.mark.parametrize("case", sorted(NAN_TWISS))
def test_a_twiss_bunch_of_nan_rows_is_pointed_out(case, capfd):
    make, bad, alive = NAN_TWISS[case]
    bunch = make()
    err = capfd.readouterr().err
    assert "%d of %d particles have a coordinate or a mass that is not finite" % (bad, alive) in err
    assert bunch.get_ngood() == alive  # kept as drawn


@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT"])
@pytest.mark.parametrize("population, charge", [(np.nan, 1.0), (np.inf, 1.0), (1e10, np.nan)])
def test_a_population_or_charge_that_is_no_number_is_pointed_out(kind, population, charge, capfd):
    rows = {"Bunch6d": 25, "Bunch6dT": 26}[kind]
    bunch = getattr(Zelvo, kind)(Zelvo.cvar.protonmass, population, charge, matrix(rows))
    err = capfd.readouterr().err
    assert ("warning: %s(): %d of %d particles have a weight N (real particles per macro-particle) or a charge Q (e) "
            "that is not finite, so the charge of the bunch, its current and every collective effect are not "
            "numbers: check the population and the charge\n" % (kind, rows, rows)) in err
    assert not np.isfinite(bunch.get_total_charge()) and bunch.get_ngood() == rows


# A saved file with bits flipped in some of its numbers: entries are the
# last 88 bytes per particle of the file (mass, Q, N, x, xp, y, yp, t, Pc,
# S_lost as doubles, then id and pdg_id), for the last bunch of a beam too.
ENTRY = 88
FIELD = {"mass": 0, "N": 2, "x": 3, "xp": 4, "t": 7, "Pc": 8}


def flip(path, particles_from_end, field, bits):
    """ORs `bits` into the high 16 bits of the double (all ones in the
    exponent: infinite or NaN), or with bits = None flips its sign."""
    raw = bytearray(path.read_bytes())
    for k in particles_from_end:
        at = len(raw) - k * ENTRY + 8 * FIELD[field]
        if bits is None:
            raw[at + 7] ^= 0x80
        else:
            raw[at + 6] |= bits & 0xFF
            raw[at + 7] |= bits >> 8
    path.write_bytes(bytes(raw))


DAMAGE = {
    # field, bits, the message's words, particles damaged
    "x infinite": ("x", 0x7FF0, "have a coordinate or a mass that is not finite", 3),
    "t NaN": ("t", 0x7FF8, "have a coordinate or a mass that is not finite", 2),
    "mass NaN": ("mass", 0x7FFF, "have a coordinate or a mass that is not finite", 4),
    "Pc sign": ("Pc", None, "have a negative momentum Pc", 5),
    "N NaN": ("N", 0x7FF8, "have a weight N (real particles per macro-particle) or a charge Q (e) that is not finite",
              1),
}


def stored(kind, rows, path):
    if kind in ("Bunch6d", "Beam"):
        bunch = Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1e10, 1.0, matrix(rows))
    else:
        bunch = Zelvo.Bunch6dT(Zelvo.cvar.electronmass, 1e10, -1.0, matrix(rows))
    if kind.startswith("Beam"):
        beam = getattr(Zelvo, kind)()
        beam.append(bunch)
        beam.append(bunch)
        bunch = beam
    assert bunch.save(str(path))
    return bunch


@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT", "Beam", "BeamT"])
@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_a_damaged_bunch_or_beam_file_is_pointed_out_when_loaded(kind, damage, tmp_path, capfd):
    field, bits, words, count = DAMAGE[damage]
    if kind.endswith("T") and field == "Pc":
        return  # Pz of a time-based record has no sign to be wrong
    rows = {"Bunch6d": 31, "Bunch6dT": 32, "Beam": 33, "BeamT": 34}[kind]
    path = tmp_path / "damaged.dat"
    stored(kind, rows, path)
    flip(path, range(2, 2 + count), field, bits)
    capfd.readouterr()
    loaded = getattr(Zelvo, kind)()
    assert loaded.load(str(path))
    alive = 2 * rows if kind.startswith("Beam") else rows
    said = capfd.readouterr().err
    assert ("%s::load(): file '%s': %d of %d particles %s" % (kind, path, count, alive, words)) in said
    if not kind.startswith("Beam"):
        assert loaded.get_ngood() == rows  # loaded as the file holds it
        copy = tmp_path / "copy.dat"  # another line: the log stream drops a repeated one
        copy.write_bytes(path.read_bytes())
        getattr(Zelvo, kind)(str(copy))  # the file constructor says the same
        assert ("%s::load(): file '%s': %d of %d" % (kind, copy, count, alive)) in capfd.readouterr().err
    # The file as saved says nothing.
    stored(kind, rows, path)
    assert getattr(Zelvo, kind)().load(str(path)) and "particles have" not in capfd.readouterr().err


# Pc is the size of an s-based particle's momentum: an element loses a
# particle without a positive one where it enters, whatever its map.  A
# quadrupole and a solenoid took the sign of Pc for that of the charge and
# moved such particles on.
def constant_field():
    e = Zelvo.ConstantField(1.0)
    e.set_static_Bfield(0.0, 0.1, 0.0)
    return e


ENTERED = {
    "Drift": lambda: Zelvo.Drift(1.0),
    "Quadrupole": lambda: Zelvo.Quadrupole(0.5, 100.0, 1.0),
    "thin Quadrupole": lambda: Zelvo.Quadrupole(0.0, 100.0, 1.0),
    "Solenoid": lambda: Zelvo.Solenoid(1.0, 0.5),
    "SBend": lambda: Zelvo.SBend(1.0, 0.1, 100.0),
    "Sextupole": lambda: Zelvo.Sextupole(0.2, 100.0, 5.0),
    "Multipole": lambda: Zelvo.Multipole(0.2),
    "field element": constant_field,
}


@pytest.mark.parametrize("backward", [False, True])
@pytest.mark.parametrize("schedule", ["particle maps", "step schedule"])
@pytest.mark.parametrize("element", sorted(ENTERED))
def test_an_element_loses_negative_momenta_at_its_entrance(element, schedule, backward):
    e = ENTERED[element]()
    if schedule == "step schedule":
        e.set_tt_nsteps(2)  # rows inside: the element's own schedule, not the lattice's stretch
    line = Zelvo.Lattice()
    line.append(e)
    M = matrix(7, x=0.5, P=100.0)
    M[:, 1] = 0.3
    M[[1, 4, 6], 5] = [-100.0, -1e-9, np.nan]
    given = Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, M)
    out = line.btrack(given) if backward else line.track(given)
    assert out.get_ngood() == 4
    lost = line.get_lost_particles()
    assert lost.shape[0] == 3
    # Where it entered (S = 0 both ways), as it entered (a bend's entrance
    # face, applied to the bunch before its body, may round x').
    np.testing.assert_array_equal(lost[:, 6], 0.0)
    np.testing.assert_allclose(lost[:, [0, 1]], [[0.5, 0.3]] * 3, rtol=1e-15)


def test_bunches_that_can_be_tracked_say_nothing(capfd):
    Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, matrix(10))
    # At rest is a state a time-based bunch starts from (a cathode).
    Zelvo.Bunch6dT(Zelvo.cvar.electronmass, 1.0, -1.0, matrix(10, P=0.0))
    assert "no tracking can move them" not in capfd.readouterr().err


# ------------------------------------------------------------------ progress bar

PROGRESS = """
import Zelvo
import numpy as np
cell = Zelvo.Lattice()  # a nested lattice is a step of its own: the bar moves after each
cell.append(Zelvo.Drift(0.01))
lattice = Zelvo.Lattice()
for _ in range(300):
    lattice.append(cell)
lattice.verbosity = 1
M = np.zeros((4, 6)); M[:, 5] = 100.0
lattice.track(Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, M))
lattice.track(Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, M))
"""


@pytest.mark.parametrize("into", ["file", "pipe"])
def test_a_progress_bar_into_a_file_or_a_pipe_is_plain_lines(tmp_path, into):
    env = dict(os.environ, COLUMNS="80",
               PYTHONPATH=os.pathsep.join([str(BUILD_PYTHON), os.environ.get("PYTHONPATH", "")]))
    if into == "file":
        log = tmp_path / "log.txt"
        with open(log, "w") as out:
            subprocess.run([sys.executable, "-c", PROGRESS], stdout=out, env=env, check=True, timeout=120)
        raw = log.read_bytes()
    else:
        raw = subprocess.run([sys.executable, "-c", PROGRESS], stdout=subprocess.PIPE, env=env, check=True,
                             timeout=120).stdout
    # Nothing that only a terminal understands: no escape sequence, no
    # carriage return.
    assert b"\x1b" not in raw and b"\r" not in raw
    lines = raw.decode().splitlines()
    empty = "[" + "." * 71 + "]   0.0%"
    starts = [i for i, line in enumerate(lines) if line == "info: tracking in progress..." + empty]
    assert len(starts) == 2 and starts[0] == 0, lines[:3]
    for run in (lines[starts[0] + 1:starts[1]], lines[starts[1] + 1:]):
        # A line each time the bar grows, at most one per '#', the last one full.
        filled = [line.count("#") for line in run]
        assert all(line.startswith("[") and line.endswith("%") and len(line) == 80 for line in run), run
        assert filled == sorted(set(filled)) and 0 < filled[0] and len(run) <= 71
        assert run[-1] == "[" + "#" * 71 + "] 100.0%"
