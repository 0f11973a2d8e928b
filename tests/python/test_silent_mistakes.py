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
