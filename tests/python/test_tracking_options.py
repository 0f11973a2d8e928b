"""TrackingOptions from Python: defaults, what each setter stores and
refuses, and the options part of a Volume."""

import math

import pytest

import Zelvo
from Zelvo import _Zelvo

# (member, default, a value to store, what reads back, the setter's type text, a refused value, its error)
MEMBERS = [
    ("odeint_algorithm", "rk2", "no such algorithm", "no such algorithm", "std::string const &", 3, TypeError),
    ("odeint_epsabs", 0.001, 1e-9, 1e-9, "double", "1", TypeError),
    ("odeint_epsrel", 0.0, 2, 2.0, "double", None, TypeError),
    ("backtrack_at_entrance", False, True, True, "bool", 1, TypeError),
    ("verbosity", 0, -3, -3, "int", 2**31, OverflowError),
    ("dt_mm", math.inf, 2, 2.0, "double", 2**1100, TypeError),
    ("t_max_mm", math.inf, -math.inf, -math.inf, "double", [1.0], TypeError),
    ("t_min_mm", -math.inf, 5.5, 5.5, "double", "x", TypeError),
    ("tt_dt_mm", 0.0, 0.25, 0.25, "double", None, TypeError),
    ("tt_select", "all", "active_in_volume", "active_in_volume", "std::string const &", b"all", TypeError),
    ("sc_dt_mm", 0.0, True, 1.0, "double", 1j, TypeError),
    ("cfx_dt_mm", 0.0, 3.0, 3.0, "double", "3", TypeError),
    ("emission_nsteps", 10, 2**64 - 1, 2**64 - 1, "size_t", -1, OverflowError),
    ("emission_range", 10.0, 0.5, 0.5, "double", None, TypeError),
    ("wp_dt_mm", 0.0, 7, 7.0, "double", "7", TypeError),
    ("wp_basename", "watch_beam", "Strahl-\u00e9\u4e2d", "Strahl-\u00e9\u4e2d", "std::string const &", 1.0, TypeError),
    ("wp_gzip", False, True, True, "bool", 0, TypeError),
]
IDS = [m[0] for m in MEMBERS]


def test_defaults_in_member_order():
    options = Zelvo.TrackingOptions()
    values = [getattr(options, m[0]) for m in MEMBERS]
    assert values == [m[1] for m in MEMBERS]
    assert [type(v) for v in values] == [type(m[1]) for m in MEMBERS]
    volume = Zelvo.Volume()
    assert [getattr(volume, m[0]) for m in MEMBERS] == values


@pytest.mark.parametrize("member, default, value, read, type_text, bad, error", MEMBERS, ids=IDS)
def test_setters_store_unchanged_and_refuse_wrong_kinds(member, default, value, read, type_text, bad, error):
    for target in (Zelvo.TrackingOptions(), Zelvo.Volume()):
        setattr(target, member, value)
        got = getattr(target, member)
        assert got == read and type(got) is type(read)
        with pytest.raises(error) as raised:
            getattr(_Zelvo, "TrackingOptions_%s_set" % member)(target, bad)
        assert str(raised.value) == "in method 'TrackingOptions_%s_set', argument 2 of type '%s'" % (member, type_text)
        assert getattr(target, member) == read
        # every other member keeps its default
        others = [m for m in MEMBERS if m[0] != member]
        assert [getattr(target, m[0]) for m in others] == [m[1] for m in others]


@pytest.mark.parametrize("member", [m[0] for m in MEMBERS if m[4] == "std::string const &"])
def test_a_text_member_refuses_none_with_the_null_reference_text(member):
    options = Zelvo.TrackingOptions()
    with pytest.raises(TypeError) as raised:
        setattr(options, member, None)
    assert str(raised.value) == ("invalid null reference in method 'TrackingOptions_%s_set', argument 2 of type "
                                 "'std::string const &'" % member)


def test_nan_and_infinities_are_stored():
    options = Zelvo.TrackingOptions()
    options.dt_mm = math.nan
    options.t_min_mm = math.inf
    assert math.isnan(options.dt_mm) and options.t_min_mm == math.inf
    options.dt_mm = 0  # accepted; the volume then refuses to track
    assert options.dt_mm == 0.0
    assert options.verbosity == 0
    options.verbosity = -2**31
    assert options.verbosity == -2**31


def test_a_read_text_is_a_copy():
    options = Zelvo.TrackingOptions()
    name = options.wp_basename
    name += "_changed"
    assert options.wp_basename == "watch_beam"


@pytest.mark.parametrize("member", IDS)
def test_the_object_must_be_options_or_a_volume(member):
    setter, getter = (getattr(_Zelvo, "TrackingOptions_%s_%s" % (member, kind)) for kind in ("set", "get"))
    value = [m[2] for m in MEMBERS if m[0] == member][0]
    for wrong in (Zelvo.Drift(1.0), Zelvo.Lattice(), 1.0, None):
        with pytest.raises(TypeError) as raised:
            getter(wrong)
        assert str(raised.value) == "in method 'TrackingOptions_%s_get', argument 1 of type 'TrackingOptions *'" % member
        # A setter given no object refuses the assignment rather than dropping it.
        with pytest.raises(TypeError) as raised:
            setter(wrong, value)
        assert str(raised.value) == "in method 'TrackingOptions_%s_set', argument 1 of type 'TrackingOptions *'" % member


def test_construction_and_counts():
    with pytest.raises(TypeError):
        _Zelvo.new_TrackingOptions(1)
    with pytest.raises(TypeError) as raised:
        _Zelvo.TrackingOptions_dt_mm_set(Zelvo.TrackingOptions())
    assert str(raised.value) == "TrackingOptions_dt_mm_set expected 2 arguments, got 1"
    assert _Zelvo.delete_TrackingOptions(None) is None


def test_copies_of_a_volume_carry_its_options_and_records_are_independent():
    volume = Zelvo.Volume()
    volume.odeint_algorithm, volume.dt_mm, volume.tt_select = "rk4", 0.5, "active"
    copy = Zelvo.Volume(volume)
    assert (copy.odeint_algorithm, copy.dt_mm, copy.tt_select) == ("rk4", 0.5, "active")
    copy.dt_mm = 2.0
    assert volume.dt_mm == 0.5
    volume.clear()  # keeps the options
    assert (volume.odeint_algorithm, volume.dt_mm) == ("rk4", 0.5)
    a, b = Zelvo.TrackingOptions(), Zelvo.TrackingOptions()
    a.dt_mm = 1.0
    assert b.dt_mm == math.inf
