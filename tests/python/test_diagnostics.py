"""Diagnostics from Python: the beam position monitor (constructors, argument
and overload texts, readings and their noise, scaling factors) and the screen
(its record as a copy and as a view that outlives every other reference to
the screen)."""

import gc

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo

from binding_texts import overload_text




BPM_PROTOTYPES = ["Bpm::Bpm(double,double const,double const)", "Bpm::Bpm(double,double const)", "Bpm::Bpm(double)",
                  "Bpm::Bpm()"]
SCALING_PROTOTYPES = ["Bpm::set_scaling_factor(double,double)", "Bpm::set_scaling_factor(double)"]


# ---------------------------------------------------------------- Bpm

@pytest.mark.parametrize("arguments, expected", [
    ((), (0.0, 0.0, 0.0)),
    ((0.5,), (0.5, 0.0, 0.0)),
    ((0.1, 0.005), (0.1, 0.005, 0.0)),
    ((2, 0.01, True), (2.0, 0.01, 1.0)),
    ((np.float64(0.3), 1, 2.5), (0.3, 1.0, 2.5)),
])
def test_bpm_constructors(arguments, expected):
    b = Zelvo.Bpm(*arguments)
    assert (b.get_length(), b.get_resolution(), b.get_resolution_t()) == expected
    assert b.get_total_charge() == 0.0
    assert type(b.get_resolution()) is float


def test_bpm_constructor_texts():
    text = overload_text("new_Bpm", BPM_PROTOTYPES)
    for position in range(3):
        bad = [0.1, 0.2, 0.3]
        bad[position] = "x"
        with pytest.raises(TypeError) as caught:
            _Zelvo.new_Bpm(*bad)
        assert str(caught.value) == ("in method 'new_Bpm', argument %d of type 'double'\nAdditional information:\n%s"
                                     % (position + 1, text))
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_Bpm(1, 2, 3, 4)
    assert str(caught.value) == "new_Bpm expected at most 3 arguments, got 4\nAdditional information:\n" + text
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_Bpm(2 ** 1100)  # no double holds it
    assert str(caught.value).startswith("in method 'new_Bpm', argument 1 of type 'double'")


@pytest.mark.parametrize("arguments, text", [
    ((), "Bpm_set_scaling_factor expected at least 1 arguments, got 0"),
    ((1,), None),
    ((1, "x"), "in method 'Bpm_set_scaling_factor', argument 2 of type 'double'"),
    ((1, 2.0, "x"), "in method 'Bpm_set_scaling_factor', argument 3 of type 'double'"),
    ((1, 2.0, 3.0, 4.0), "Bpm_set_scaling_factor expected at most 3 arguments, got 4"),
    ((None, 2.0), "in method 'Bpm_set_scaling_factor', argument 1 of type 'Bpm *'"),
    ((None, 2.0, 3.0), "in method 'Bpm_set_scaling_factor', argument 1 of type 'Bpm *'"),
])
def test_scaling_factor_dispatch_texts(arguments, text):
    b = Zelvo.Bpm()
    arguments = tuple(b if a == 1 and i == 0 else a for i, a in enumerate(arguments))
    with pytest.raises(TypeError) as caught:
        _Zelvo.Bpm_set_scaling_factor(*arguments)
    overload = overload_text("Bpm_set_scaling_factor", SCALING_PROTOTYPES)
    if text is None:
        assert str(caught.value) == overload
    elif arguments == ():
        assert str(caught.value).endswith(overload)
    else:
        assert str(caught.value) == text + "\nAdditional information:\n" + overload


@pytest.mark.parametrize("function, kind, extra", [
    ("Bpm_get_reading", "Bpm const *", ()),
    ("Bpm_get_reading_t", "Bpm const *", ()),
    ("Bpm_get_resolution", "Bpm const *", ()),
    ("Bpm_get_resolution_t", "Bpm const *", ()),
    ("Bpm_get_total_charge", "Bpm const *", ()),
    ("Bpm_set_resolution", "Bpm *", (0.1,)),
    ("Bpm_set_resolution_t", "Bpm *", (0.1,)),
    ("Screen_get_bunch", "Screen const *", ()),
    ("Screen_get_beam", "Screen const *", ()),
    ("Screen_set_time_window", "Screen *", (1.0,)),
])
def test_argument_one_texts(function, kind, extra):
    f = getattr(_Zelvo, function)
    for wrong in (None, Zelvo.Drift(1.0), Zelvo.Beam()):
        with pytest.raises(TypeError) as caught:
            f(wrong, *extra)
        assert str(caught.value) == "in method '%s', argument 1 of type '%s'" % (function, kind)


@pytest.mark.parametrize("function, make", [
    ("Bpm_set_resolution", Zelvo.Bpm),
    ("Bpm_set_resolution_t", Zelvo.Bpm),
    ("Screen_set_time_window", Zelvo.Screen),
])
def test_number_argument_texts(function, make):
    e = make()
    with pytest.raises(TypeError) as caught:
        getattr(_Zelvo, function)(e, "x")
    assert str(caught.value) == "in method '%s', argument 2 of type 'double'" % function
    with pytest.raises(TypeError) as caught:
        getattr(_Zelvo, function)(e)
    assert str(caught.value) == "%s expected 2 arguments, got 1" % function
    getattr(_Zelvo, function)(e, 1)  # an int is a number
    getattr(_Zelvo, function)(e, True)


def test_fresh_monitor_reads_zero():
    b = Zelvo.Bpm(0.1)
    r = b.get_reading()
    assert isinstance(r, np.ndarray) and r.shape == (3,) and r.dtype == np.float64
    assert r.tolist() == [0.0, 0.0, 0.0]
    assert b.get_reading_t() == 0.0
    b.set_resolution(0.02)
    assert b.get_resolution() == 0.02 and b.get_resolution_t() == 0.0


# Before any pass the measurement is 0, so a reading is the noise alone:
# positions spread with resolution times scaling factor, time with the time
# resolution, never scaled.  Moments at five standard errors; the same seed
# gives the same readings.
@pytest.mark.parametrize("factors, sx, sy", [
    ((2,), 2, 2),
    ((2, -1), 2, 2),
    ((2, 3), 2, 3),
    ((0.5, 0), 0.5, 0),
])
def test_noise_spread_and_scaling(factors, sx, sy):
    sigma, sigma_t, n = 0.01, 0.5, 20000
    b = Zelvo.Bpm(0.0, sigma, sigma_t)
    b.set_scaling_factor(*factors)
    Zelvo.rng_set("mt19937")
    Zelvo.rng_set_seed(1234)
    r = np.array([b.get_reading() for _ in range(n)])
    t = np.array([b.get_reading_t() for _ in range(n)])
    for column, spread in [(r[:, 0], sigma * sx), (r[:, 1], sigma * sy), (r[:, 2], sigma_t), (t, sigma_t)]:
        if spread == 0:
            assert not column.any()
            continue
        assert abs(column.mean()) < 5 * spread / np.sqrt(n)
        assert abs(column.std() - spread) < 5 * spread / np.sqrt(2 * n)
    Zelvo.rng_set_seed(1234)
    again = np.array([b.get_reading() for _ in range(n)])
    np.testing.assert_array_equal(again, r)


# A monitor of no length reads the middle row of the rows its pass records
# (get_info's means of the bunch there): to the bit the same whether it
# records them (tt_nsteps 1) or, recording none (tt_nsteps 0), takes the
# means alone; with particles lost in it (no forward momentum), over several
# of get_info's blocks of records, and for one particle.  Against NumPy's
# means of the alive particles, within rounding.
@pytest.mark.parametrize("n", [1, 1500])
def test_a_monitor_of_no_length_reads_the_means_of_its_rows(n):
    rng = np.random.default_rng(3)
    M = np.zeros((n, 6))
    # Positions over twelve decades, so that sums in another order or
    # grouping round otherwise.
    M[:, :5] = rng.normal(0, 1, (n, 5)) * [1.0, 0.1, 2.0, 0.1, 5.0] * 10.0 ** rng.uniform(-6, 6, (n, 1))
    M[:, 5] = 1000.0
    M[3::7, 5] = -1.0  # no forward momentum: lost in the monitor
    readings = []
    for tt in (0, 1):
        bpm = Zelvo.Bpm(0.0)
        line = Zelvo.Lattice()
        line.append_ref(bpm)
        line.append(Zelvo.Drift(0.3))
        line.set_tt_nsteps(0)  # (the lattice's setting reaches its elements)
        bpm.set_tt_nsteps(tt)
        out = line.track(Zelvo.Bunch6d(Zelvo.protonmass, 1.0, 1.0, M))
        readings.append(np.append(bpm.get_reading(), bpm.get_total_charge()))
        assert out.get_ngood() == np.count_nonzero(M[:, 5] > 0)
    np.testing.assert_array_equal(readings[0], readings[1])
    alive = M[:, 5] > 0
    np.testing.assert_allclose(readings[0][:3], M[alive][:, [0, 2, 4]].mean(axis=0), rtol=1e-12)


def test_bpm_through_its_bases():
    b = Zelvo.Bpm(0.25, 0.01)
    _Zelvo.ConstantField_set_static_Bfield(b, 0, 0, 2)
    np.testing.assert_array_equal(_Zelvo.ConstantField_get_static_Bfield(b), [[0], [0], [2]])
    _Zelvo.GenericField_set_length(b, 0.5)
    assert _Zelvo.Element_get_length(b) == 0.5
    b.set_nsteps(7)
    b.set_odeint_algorithm("rk4")
    copy = b.clone()
    assert type(copy) is Zelvo.Bpm
    assert (copy.get_length(), copy.get_resolution(), copy.get_nsteps()) == (0.5, 0.01, 7)
    with pytest.raises(TypeError):
        _Zelvo.Bpm_get_reading(Zelvo.ConstantField(1.0))


# ---------------------------------------------------------------- Screen

def bunch(n, x0=0.0):
    m = np.zeros((n, 6))
    m[:, 0] = x0 + np.arange(n)
    m[:, 5] = 100.0
    return Zelvo.Bunch6d(0.51099895, 1.0, -1.0, m)  # electrons, N = 1/n each


def test_new_screen_takes_no_argument():
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_Screen(1)
    assert "takes no arguments" in str(caught.value)
    s = Zelvo.Screen()
    assert s.get_length() == 0.0
    assert _Zelvo.delete_Screen(None) is None


def test_fresh_screen_records_nothing():
    s = Zelvo.Screen()
    b = s.get_bunch()
    assert isinstance(b, Zelvo.Bunch6d) and b.size() == 0
    v = s.get_beam()
    assert isinstance(v, Zelvo.Beam) and len(v) == 0
    s.set_time_window(2.0)
    s.set_time_window(1)


def test_record_through_the_view_and_independent_copies():
    s = Zelvo.Screen()
    view = s.get_beam()
    other = s.get_beam()
    view.append(bunch(3))
    view.append(bunch(2, 10.0))
    assert len(other) == 2, "a view shows what the screen holds when it is used"
    first = s.get_bunch()
    second = s.get_bunch()
    assert first.size() == 3
    first.get_particle(0).x = 99.0
    assert second.get_particle(0).x == 0.0 and s.get_bunch().get_particle(0).x == 0.0
    np.testing.assert_array_equal(view[1].get_phase_space("%x"), [[10.0], [11.0]])
    view[0].get_particle(1).x = -5.0  # writes reach the record
    assert s.get_bunch().get_particle(1).x == -5.0
    view.__assign__(bunch(1, 7.0))
    assert len(other) == 1 and s.get_bunch().get_particle(0).x == 7.0


def test_view_keeps_its_screen():
    s = Zelvo.Screen()
    view = s.get_beam()
    view.append(bunch(4, 1.0))
    kept_bunch = view[0]
    del s
    gc.collect()
    assert len(view) == 1
    np.testing.assert_array_equal(view[0].get_phase_space("%x")[:, 0], [1.0, 2.0, 3.0, 4.0])
    assert kept_bunch.size() == 4

    s = Zelvo.Screen()
    view = s.get_beam()
    view.append(bunch(2))
    _Zelvo.delete_Screen(s)  # an explicit release of the proxy's holder
    with pytest.raises(TypeError):
        s.get_bunch()
    gc.collect()
    assert len(view) == 1 and view[0].size() == 2
    assert not view.this.own()


def test_screen_through_its_bases():
    s = Zelvo.Screen()
    _Zelvo.Element_set_width(s, 0.004)
    assert _Zelvo.Element_get_width(s) == pytest.approx(0.004)
    _Zelvo.GenericField_set_length(s, 0.0)
    copy = s.clone()
    assert type(copy) is Zelvo.Screen and copy.get_width() == pytest.approx(0.004)
    if hasattr(_Zelvo, "TimeDependent_Field_set_t0"):
        _Zelvo.TimeDependent_Field_set_t0(s, 12.5)
        assert _Zelvo.TimeDependent_Field_get_t0(s) == 12.5
        assert _Zelvo.TimeDependent_Field_t0_is_set(s)
