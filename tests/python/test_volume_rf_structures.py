"""RF structures in a Volume, against the same structures in a Lattice and
against each other: the edge fields of a travelling- and a standing-wave
structure whose Ez starts hard-edged (the radial field -(r/2) dEz/dz that
Maxwell's equations ask for where the field starts and stops), and the
autophasing of a gun and a travelling-wave section in the order the
reference particle meets them, whatever the order they were placed in."""

import math

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts

ME = 0.51099895  # MeV/c^2
F = 2.856e9  # Hz
C_MM_S = 299792458e3  # mm/s
K = 2 * math.pi * F / C_MM_S  # 1/mm
PSI = 2 * math.pi / 3


@pytest.fixture
def restore_threads():
    saved = Zelvo.cvar.number_of_threads
    yield
    Zelvo.cvar.number_of_threads = saved


def travelling_wave():
    return Zelvo.TW_Structure(20e6, 0, F, PSI, 6)


def standing_wave():
    """Three pi-mode cells shifted by half a cell (N < 0): Ez is at its
    largest on both end planes."""
    return Zelvo.SW_Structure(25e6, F, math.pi / K / 1000, -3)


STRUCTURES = {"TW_Structure": travelling_wave, "SW_Structure": standing_wave}


def phased(make, end_fields=True):
    s = make()
    s.set_t0(0.0)
    s.set_phid(30.0)
    s.set_odeint_algorithm("rk4")
    s.set_nsteps(2000)
    if not end_fields:
        s.disable_end_fields()
    return s


def rays(P=5.0):
    """Electrons at (x, y) = (1, 0), (0, 0.5), (-0.7, 0.3) mm, parallel, P MeV/c."""
    M = np.array([[1.0, 0, 0, 0, 0, P], [0, 0, 0.5, 0, 0, P], [-0.7, 0, 0.3, 0, 0, P]])
    return Zelvo.Bunch6d(ME, 1.0, -1.0, M)


def through_lattice(s, gap_m, end_fields=True):
    lattice = Zelvo.Lattice()
    if gap_m:
        lattice.append(Zelvo.Drift(gap_m))
    lattice.append(s)
    if gap_m:
        lattice.append(Zelvo.Drift(gap_m))
    return lattice.track(rays()).get_phase_space("%x %xp %y %yp")


def through_volume(s, gap_m):
    v = Zelvo.Volume()
    v.add(s, 0, 0, gap_m)
    if gap_m:
        v.set_s0(0.0)
        v.set_s1(2 * gap_m + s.get_length())
    v.odeint_algorithm, v.odeint_epsabs = "rkf45", 1e-11
    return v.track(rays()).get_phase_space("%x %xp %y %yp")


@pytest.mark.parametrize("name", STRUCTURES)
@pytest.mark.parametrize("gap_m", [0.0, 0.1], ids=["planes on the ends", "drifts around"])
def test_rays_through_a_structure_in_a_volume_meet_its_edge_fields_as_in_a_lattice(name, gap_m):
    """x and x' (y, y') of each ray within 1e-3 of the s-based run with its
    end-field kicks; those kicks change x' by far more than that."""
    make = STRUCTURES[name]
    expected = through_lattice(phased(make), gap_m)
    without = through_lattice(phased(make, end_fields=False), gap_m)
    got = through_volume(phased(make), gap_m)
    kick = np.abs(expected - without)[:, [1, 3]].max()
    assert kick > 0.01  # mrad, against a tolerance of a few 1e-4
    position, slope = [0, 2], [1, 3]
    np.testing.assert_allclose(got[:, position], expected[:, position], atol=1e-3 * np.abs(expected[:, position]).max())
    np.testing.assert_allclose(got[:, slope], expected[:, slope], atol=1e-3 * max(kick, np.abs(expected[:, slope]).max()))


@pytest.mark.parametrize("name", STRUCTURES)
def test_edge_kicks_in_a_volume_do_not_depend_on_the_thread_count(name, restore_threads):
    results = []
    for n in thread_counts(1, 3, 8):
        Zelvo.cvar.number_of_threads = n
        results.append(through_volume(phased(STRUCTURES[name]), 0.1))
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


# ---------------------------------------------------------------- autophase

GUN_CELLS = 1.6
GUN_L = GUN_CELLS * math.pi / K  # mm
E_GUN = 100e6  # V/m
TW_AT = 0.3  # m


def gun(kind):
    """A 1.6-cell gun, Ez largest on the cathode at its entrance: an on-axis
    map E cos(K z) with the cathode on its first node, or a standing-wave
    structure shifted by half a cell."""
    if kind == "RF_FieldMap_1d_CINT":
        z = np.linspace(0.0, GUN_L, 1601)
        return Zelvo.RF_FieldMap_1d_CINT(E_GUN * np.cos(K * z), GUN_L / 1600 / 1000, -1, F, 1)
    return Zelvo.SW_Structure(E_GUN, F, math.pi / K / 1000, -GUN_CELLS)


def autophased(kind, order, with_tw=True):
    """The volume's autophase of a 1 eV electron on the cathode (z = 0,
    t = 0): the gun's and the section's t0 (mm/c) and the final momentum
    (MeV/c)."""
    g, tw = gun(kind), Zelvo.TW_Structure(15e6, 0, F, PSI, 9)
    v = Zelvo.Volume()
    place = {"gun": lambda: v.add_ref(g, 0, 0, 0), "TW": lambda: v.add_ref(tw, 0, 0, TW_AT)}
    for name in order:
        if with_tw or name == "gun":
            place[name]()
    v.set_s0(0.0)
    v.set_s1(TW_AT + tw.get_length() + 0.05)
    v.odeint_algorithm, v.odeint_epsabs = "rk4", 1e-9
    P0 = math.sqrt((ME + 1e-6) ** 2 - ME ** 2)
    P = v.autophase(Zelvo.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0, 0, 0, 0, P0]])))
    return g.get_t0(), (tw.get_t0() if with_tw else math.nan), P


@pytest.mark.parametrize("kind", ["RF_FieldMap_1d_CINT", "SW_Structure"])
def test_a_gun_and_a_section_are_phased_alike_in_either_placement_order(kind):
    """The gun is met first, so it is phased first, as if the section were
    not there (the section placed first was phased for a particle that the
    gun had not yet accelerated); then the section for the particle the
    phased gun gives it."""
    gun_first = autophased(kind, ("gun", "TW"))
    tw_first = autophased(kind, ("TW", "gun"))
    np.testing.assert_allclose(tw_first, gun_first, rtol=1e-6)
    gun_alone = autophased(kind, ("gun",), with_tw=False)
    assert gun_first[0] == pytest.approx(gun_alone[0], rel=1e-6)
    # The section on crest adds a0 D to a particle of nearly the speed of light.
    section_m = 9 * PSI / K / 1000
    assert gun_first[2] - gun_alone[2] == pytest.approx(15 * section_m, rel=0.02)


@pytest.mark.parametrize("algorithm", ["rkf45", "rk4", "leapfrog", "yoshida4", "analytic"])
def test_a_screen_just_before_a_structure_records_none_of_its_entrance_kick(algorithm):
    """A Screen 10 mm before a travelling-wave structure: the rays cross it
    and the structure's entrance in one chunk of the run, and the record on
    the screen, brought back from the chunk's end, is that of the volume
    without the structure (the entrance kick, given after the screen, was
    kept in the record: x 0.15 mm off)."""
    def at_screen(with_structure):
        v = Zelvo.Volume()
        v.add(Zelvo.Screen(), 0, 0, 0.25)
        if with_structure:
            v.add(phased(travelling_wave), 0, 0, 0.26)
        v.set_s0(0.0)
        v.set_s1(0.5)
        v.odeint_algorithm, v.odeint_epsabs = algorithm, 1e-10
        v.track(rays())
        return v.get_bunch_at_screens()[0].get_phase_space("%x %xp %y %yp")

    np.testing.assert_allclose(at_screen(True), at_screen(False), rtol=0, atol=1e-6)
