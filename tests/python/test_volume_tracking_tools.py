"""Screens, path lengths, planes from tracking and autophase of a Volume as a
script uses them: straight lines at placed Screens, the table from the
screens, the arc of a uniform field against R asin(L/R), planes a path
length apart, a pillbox cavity phased to its transit-time crest, the texts
of wrong arguments, and identical results on 1 and 8 threads."""

import math

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts

MP = 938.272088  # proton mass, MeV/c^2
ELECTRON = 0.51099895
C_MM = 0.299792458  # (MeV/c) / (T mm)

AUTOPHASE_PROTOTYPES = ("Wrong number or type of arguments for overloaded function 'Volume_autophase'.\n"
                        "  Possible C/C++ prototypes are:\n"
                        "    Volume::autophase(Particle const &)\n"
                        "    Volume::autophase(Bunch6d const &)\n"
                        "    Volume::autophase(Bunch6d const &,TrackingOptions const &)\n"
                        "    Volume::autophase(Bunch6dT const &)\n"
                        "    Volume::autophase(Bunch6dT const &,TrackingOptions const &)")


@pytest.fixture
def threads():
    saved = Zelvo.cvar.number_of_threads
    yield
    Zelvo.cvar.number_of_threads = saved


def bunch(rows, mass=MP, Q=1.0):
    """s-based bunch from rows x xp y yp t Pc (mm, mrad, mm/c, MeV/c)."""
    return Zelvo.Bunch6d(mass, 1.0, Q, np.array(rows, dtype=float))


def field_free(z1=1.0):
    v = Zelvo.Volume()
    v.set_s0(0.0)
    v.set_s1(z1)
    v.dt_mm, v.odeint_epsabs = 10.0, 1e-10
    return v


def test_screens_record_straight_lines_and_give_their_table():
    v = field_free()
    near, far = Zelvo.Screen(), Zelvo.Screen()
    far.set_width(0.0056)  # +-2.8 mm: the particle at 3 mm misses it
    v.add_ref(near, 0, 0, 0.25)
    v.add_ref(far, 0, 0, 0.75)
    rows = [[1.0, 2.0, 0.0, -1.0, 0.0, 100.0], [3.0, 0.0, 0.0, 0.0, 0.0, 100.0]]
    v.track(bunch(rows))
    beams = v.get_beam_at_screens()
    assert len(beams) == 2 and all(isinstance(b, Zelvo.Beam) for b in beams)
    at_near = v.get_bunch_at_screens()[0].get_phase_space("%x %y %xp")
    np.testing.assert_allclose(at_near[:, 0], [1.0 + 0.25 * 2.0, 3.0], atol=1e-6)  # x + z x'
    np.testing.assert_allclose(at_near[:, 1], [-0.25, 0.0], atol=1e-6)
    assert v.get_bunch_at_screens()[1].get_phase_space("%x").shape == (1, 1)
    # The Screen keeps its own copy.
    np.testing.assert_array_equal(near.get_bunch().get_phase_space("%x"), at_near[:, :1])
    table = v.get_transport_table_from_screens("%S %mean_x")
    np.testing.assert_allclose(table[:, 0], [0.25, 0.75], atol=1e-12)
    np.testing.assert_allclose(table[1, 1], 1.0 + 0.75 * 2.0, atol=1e-6)
    assert v.get_transport_table_from_screens().shape == (2, 5)
    assert Zelvo.Volume().get_transport_table_from_screens().shape == (0, 0)
    assert Zelvo.Volume().get_bunch_at_screens() == []


def test_path_length_and_planes_along_an_arc():
    B, Pc = 0.1, 100.0
    R = Pc / (C_MM * B)  # mm
    v = field_free()
    v.set_static_Bfield(0, B, 0)
    assert v.get_path_length(bunch([[0, 0, 0, 0, 0, Pc]])) * 1000 == pytest.approx(R * math.asin(1000 / R),
                                                                                  abs=1e-4)
    assert field_free().get_path_length(bunch([[0, 0, 0, 0, 0, Pc]])) == pytest.approx(1.0, abs=1e-9)
    # s1 half a metre of arc from s0: at (-R(1 - cos th), 0, R sin th), th = 500/R.
    v.set_s1_from_s0(bunch([[0, 0, 0, 0, 0, Pc]]), 0.5)
    th = 500 / R
    np.testing.assert_allclose(np.ravel(v.get_s1().get_origin()), [-R * (1 - math.cos(th)), 0, R * math.sin(th)],
                               atol=1e-4)
    s = field_free()
    s.set_s0_from_s1(bunch([[0, 0, 0, 0, 0, Pc]]), 0.25)
    assert np.ravel(s.get_s0().get_origin())[2] == pytest.approx(750.0, abs=1e-5)


def test_a_step_the_probe_cannot_travel_raises_and_keeps_the_plane():
    v = field_free()
    stop = Zelvo.Drift(1.0)
    stop.set_aperture(1e-3, 1e-3, "rectangular")
    v.add(stop, 0, 0, 0)
    before = np.ravel(v.get_s1().get_origin()).copy()
    with pytest.raises(Exception, match="does not travel"):
        v.set_s1_from_s0(bunch([[5.0, 0, 0, 0, 0, 100.0]]), 0.5)
    np.testing.assert_array_equal(np.ravel(v.get_s1().get_origin()), before)


def test_a_pillbox_cavity_is_phased_to_its_crest(threads):
    F, E0, Pc = 1.3e9, 1e7, 1e5
    k = 2 * math.pi * F / 2.99792458e11  # 1/mm
    D = 50.0  # mm: a twentieth of a 1 m cell
    results = []
    for n in thread_counts(1, 8):
        Zelvo.cvar.number_of_threads = n
        cavity = Zelvo.Pillbox_Cavity(np.array([[E0]]), F, 1.0, 0.05)
        v = Zelvo.Volume()
        v.add_ref(cavity, 0, 0, 0.02)
        v.set_s0(0.0)
        v.set_s1(0.1)
        v.odeint_algorithm, v.odeint_epsabs, v.dt_mm = "rkf45", 1e-10, 5.0
        assert cavity.t0_is_unset()
        P = v.autophase(bunch([[0, 0, 0, 0, 0, Pc]], mass=ELECTRON, Q=-1.0))
        assert cavity.t0_is_set()
        results.append((P, cavity.get_t0()))
    assert results[0] == results[1]
    # Transit-time crest 2 E0 sin(k D/2)/k (V/m mm -> MeV: 1e-9).
    assert results[0][0] - Pc == pytest.approx(E0 * 2 * math.sin(k * D / 2) / k * 1e-9, rel=2e-4)
    # The particle form returns nothing; the options form leaves the volume's own.
    v.unset_t0()
    assert v.autophase(Zelvo.Particle()) is None
    options = Zelvo.TrackingOptions()
    options.dt_mm = 2.0
    v.unset_t0()
    assert isinstance(v.autophase(bunch([[0, 0, 0, 0, 0, Pc]], mass=ELECTRON, Q=-1.0), options), float)
    assert v.dt_mm == 5.0


@pytest.mark.parametrize("arguments, text", [
    ((None,), "invalid null reference in method 'Volume_autophase', argument 2 of type 'Bunch6dT const &'\n"
              "Additional information:\n" + AUTOPHASE_PROTOTYPES),
    ((1.0,), "in method 'Volume_autophase', argument 2 of type 'Bunch6dT const &'\n"
             "Additional information:\n" + AUTOPHASE_PROTOTYPES),
    ((Zelvo.Bunch6d(), 3), "in method 'Volume_autophase', argument 3 of type 'TrackingOptions const &'\n"
                           "Additional information:\n" + AUTOPHASE_PROTOTYPES),
    ((), AUTOPHASE_PROTOTYPES),
])
def test_autophase_argument_texts(arguments, text):
    with pytest.raises(TypeError) as error:
        Zelvo.Volume().autophase(*arguments)
    assert str(error.value) == text


@pytest.mark.parametrize("call, text", [
    (lambda v: v.get_path_length(None),
     "invalid null reference in method 'Volume_get_path_length', argument 2 of type 'Bunch6d const &'"),
    (lambda v: v.get_path_length(1.0), "in method 'Volume_get_path_length', argument 2 of type 'Bunch6d const &'"),
    (lambda v: v.set_s1_from_s0(Zelvo.Bunch6d(), "L"),
     "in method 'Volume_set_s1_from_s0', argument 3 of type 'double'"),
    (lambda v: v.get_transport_table_from_screens(None),
     "in method 'Volume_get_transport_table_from_screens', argument 2 of type 'char const *'"),
])
def test_argument_texts(call, text):
    with pytest.raises(TypeError) as error:
        call(Zelvo.Volume())
    assert str(error.value).startswith(text)


def test_a_lattice_collects_the_screens_of_its_volume_in_order():
    """Screens placed in a volume held by a lattice come back among the
    lattice's screen results, between the lattice's own screens."""
    v = field_free()
    inside = Zelvo.Screen()
    v.add_ref(inside, 0, 0, 0.5)
    before, after = Zelvo.Screen(), Zelvo.Screen()
    line = Zelvo.Lattice()
    for e in (before, Zelvo.Drift(0.5), v, Zelvo.Drift(0.5), after):
        line.append_ref(e) if isinstance(e, (Zelvo.Screen, Zelvo.Volume)) else line.append(e)
    line.track(bunch([[1.0, 2.0, 0.0, -1.0, 0.0, 100.0]]))
    got = line.get_bunch_at_screens()
    assert len(got) == 3
    # Straight line x = 1 + x' z (x' = 2 mrad) at z = 0, 0.5 + 0.5 m (inside the volume), 2 m.
    np.testing.assert_allclose([b.get_phase_space("%x")[0, 0] for b in got], [1.0, 3.0, 5.0], atol=1e-6)
