"""Quadrupoles, sector bends and rectangular bends from Python: construction,
the unit arithmetic of their accessors, which members each setter changes,
and their argument texts."""

import math

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo

from binding_texts import overload_text

NAN = float("nan")
C_MEV = 299.792458




def same(a, b, rel=1e-14):
    return (math.isnan(a) and math.isnan(b)) or a == b or abs(a - b) <= rel * max(abs(a), abs(b))


QUADRUPOLE_PROTOTYPES = ["Quadrupole::Quadrupole(double,double)", "Quadrupole::Quadrupole(double)",
                         "Quadrupole::Quadrupole()", "Quadrupole::Quadrupole(double,double,double)"]
SBEND_PROTOTYPES = ["SBend::SBend(double,double,double,double,double,double)",
                    "SBend::SBend(double,double,double,double,double)", "SBend::SBend(double,double,double,double)",
                    "SBend::SBend(double,double,double)", "SBend::SBend(double)", "SBend::SBend()"]
RBEND_PROTOTYPES = ["RBend(double,double,double,double,double)", "RBend(double,double,double,double)",
                    "RBend(double,double,double)"]


# ---------------------------------------------------------------- Quadrupole

def quadrupole_state(q, Pq=1000.0):
    """(L, strength, K1): K1 read on a clone whose strength is made NaN."""
    probe = q.clone()
    probe.set_strength(NAN)
    return q.get_length(), q.get_strength(), probe.get_K1(Pq)


@pytest.mark.parametrize("arguments, state", [
    ((), (0.0, 0.0, 0.0)),
    ((0.5,), (0.5, 0.0, 0.0)),
    ((0.5, 300.0), (0.5, 300.0, 0.0)),
    ((0.5, 1000.0, 2.0), (0.5, 1000.0, 2.0)),
    ((0.0, 1000.0, 2.0), (0.0, 0.0, 2.0)),
    ((0.5, NAN, 2.0), (0.5, NAN, 2.0)),
])
def test_quadrupole_constructors(arguments, state):
    q = Zelvo.Quadrupole(*arguments)
    assert all(same(a, b) for a, b in zip(quadrupole_state(q), state)), (quadrupole_state(q), state)


def test_quadrupole_views():
    q = Zelvo.Quadrupole(0.5, 1000.0, 2.0)
    assert q.get_strength() == 1000.0 and q.get_K1(1000.0) == 2.0 and q.get_K1L(1000.0) == 1.0
    assert q.get_gradient() == pytest.approx(6.671281903963041, rel=1e-15)   # 1000 / 0.5 / 299.792458 T/m
    assert q.get_K1(2000.0) == 1.0                                           # twice P/q sees K/2
    assert Zelvo.Quadrupole(1.0, 300.0).get_gradient() == pytest.approx(1.000692285594456, rel=1e-15)
    pending = Zelvo.Quadrupole(0.5, NAN, 2.0)
    for Pq in (1.0, 1000.0, NAN):
        assert pending.get_K1(Pq) == 2.0 and pending.get_K1L(Pq) == 1.0
    assert math.isnan(pending.get_strength()) and math.isnan(pending.get_gradient())
    thin = Zelvo.Quadrupole(0.0, 1000.0, 2.0)
    thin.set_K1L(1000.0, 1.5)
    assert thin.get_strength() == 1500.0 and thin.get_K1(1000.0) == float("inf")


# setter, arguments, (L, strength, K1) from (L0, S0, K10) = (0.5, 1000, 2)
QUADRUPOLE_SETTERS = [
    ("set_K1", (500.0, 3.0), (0.5, 500.0 * 3.0 * 0.5, 3.0)),
    ("set_K1", (NAN, 3.0), (0.5, NAN, 3.0)),
    ("set_K1L", (500.0, 1.5), (0.5, 500.0 * 1.5, 1.5 / 0.5)),
    ("set_length", (1.0,), (1.0, 1000.0, 2.0)),
    ("set_strength", (250.0,), (0.5, 250.0, 2.0)),
    ("set_gradient", (4.0,), (0.5, 4.0 * 0.5 * 299792458 / 1000000, 2.0)),
]


@pytest.mark.parametrize("setter, arguments, state", QUADRUPOLE_SETTERS)
def test_quadrupole_setters_change_exactly_their_members(setter, arguments, state):
    q = Zelvo.Quadrupole(0.5, 1000.0, 2.0)
    assert getattr(q, setter)(*arguments) is None
    assert all(same(a, b) for a, b in zip(quadrupole_state(q), state)), (quadrupole_state(q), state)


def test_a_new_length_keeps_the_integrated_focusing():
    q = Zelvo.Quadrupole(0.5, 1000.0, 2.0)
    q.set_length(1.0)
    assert q.get_strength() == 1000.0 and q.get_K1(1000.0) == 1.0 and q.get_K1L(1000.0) == 1.0
    q.set_gradient(2.5)
    assert q.get_gradient() == pytest.approx(2.5, rel=1e-15)


QUADRUPOLE_ERRORS = [
    (lambda q: _Zelvo.new_Quadrupole(1.0, 2.0, 3.0, 4.0),
     "new_Quadrupole expected at most 3 arguments, got 4\nAdditional information:\n"
     + overload_text("new_Quadrupole", QUADRUPOLE_PROTOTYPES)),
    (lambda q: _Zelvo.new_Quadrupole(1.0, "2"),
     "in method 'new_Quadrupole', argument 2 of type 'double'\nAdditional information:\n"
     + overload_text("new_Quadrupole", QUADRUPOLE_PROTOTYPES)),
    (lambda q: _Zelvo.Quadrupole_get_K1(q), "Quadrupole_get_K1 expected 2 arguments, got 1"),
    (lambda q: _Zelvo.Quadrupole_get_K1L(q, "1"), "in method 'Quadrupole_get_K1L', argument 2 of type 'double'"),
    (lambda q: _Zelvo.Quadrupole_get_strength(None), "in method 'Quadrupole_get_strength', argument 1 of type 'Quadrupole const *'"),
    (lambda q: _Zelvo.Quadrupole_set_K1(q, 1.0, None), "in method 'Quadrupole_set_K1', argument 3 of type 'double'"),
    (lambda q: _Zelvo.Quadrupole_set_length(Zelvo.Drift(), 1.0), "in method 'Quadrupole_set_length', argument 1 of type 'Quadrupole *'"),
    (lambda q: _Zelvo.Quadrupole_set_gradient(q, 1.0, 2.0), "Quadrupole_set_gradient expected 2 arguments, got 3"),
    (lambda q: _Zelvo.delete_Quadrupole(Zelvo.SBend()), "in method 'delete_Quadrupole', argument 1 of type 'Quadrupole *'"),
    (lambda q: _Zelvo.GenericField_set_length(q, 1.0), "in method 'GenericField_set_length', argument 1 of type 'GenericField *'"),
    (lambda q: _Zelvo.Parallel_ODE_Solver_set_odeint_epsabs(q, 1.0),
     "in method 'Parallel_ODE_Solver_set_odeint_epsabs', argument 1 of type 'Parallel_ODE_Solver *'"),
]


@pytest.mark.parametrize("call, text", QUADRUPOLE_ERRORS)
def test_quadrupole_texts(call, text):
    q = Zelvo.Quadrupole(0.5, 1000.0, 2.0)
    with pytest.raises(TypeError) as caught:
        call(q)
    assert str(caught.value) == text
    assert quadrupole_state(q) == (0.5, 1000.0, 2.0)


def test_quadrupole_field_and_thin_lens():
    q = Zelvo.Quadrupole(0.5, 1000.0)
    G = 1000.0 / 0.5 / C_MEV / 1000                  # T/mm
    _, B = q.get_field(2.0, -3.0, 250.0, 0.0)
    np.testing.assert_allclose(B, [G * -3.0, G * 2.0, 0.0], rtol=1e-14)
    assert not q.get_field(2.0, -3.0, 501.0, 0.0)[1].any()
    assert not Zelvo.Quadrupole(0.0, 1000.0).get_field(2.0, -3.0, 0.0, 0.0)[1].any()


# ---------------------------------------------------------------- SBend

GETTERS = ["get_E1", "get_E2", "get_E1d", "get_E2d", "get_h", "get_K0", "get_K1", "get_K1L", "get_gradient",
           "get_angle", "get_angled", "get_Brho", "get_Bfield", "get_P_over_Q", "get_length"]


def sbend_views(m):
    """What the getters return for the stored members m (dict)."""
    return {
        "get_E1": m["E1"], "get_E2": m["E2"], "get_E1d": m["E1"] * 180 / math.pi, "get_E2d": m["E2"] * 180 / math.pi,
        "get_h": m["h"], "get_K0": m["K0"], "get_K1": m["K1"], "get_K1L": m["K1L"],
        "get_gradient": m["P"] * m["K1"] / 299792458 * 1000000, "get_angle": m["angle"],
        "get_angled": m["angle"] * 180 / math.pi, "get_Brho": m["P"] / C_MEV, "get_Bfield": m["P"] * m["K0"] / C_MEV,
        "get_P_over_Q": m["P"], "get_length": m["L"],
    }


START = dict(L=2.0, angle=0.3, P=1000.0, E1=0.05, E2=0.07, K1=0.4)
START.update(h=0.15, K0=0.15, K1L=0.8)

# setter, value, the members it sets (computed from the start values), left to right as the setter does
SBEND_SETTERS = [
    ("set_E1", 0.1, lambda m, v: dict(E1=v)),
    ("set_E2", -0.1, lambda m, v: dict(E2=v)),
    ("set_E1d", 10.0, lambda m, v: dict(E1=v * math.pi / 180)),
    ("set_E2d", -5.0, lambda m, v: dict(E2=v * math.pi / 180)),
    ("set_h", 0.5, lambda m, v: dict(h=v)),
    ("set_hgap", 0.02, lambda m, v: {}),
    ("set_fint", 0.5, lambda m, v: {}),
    ("set_K0", 0.25, lambda m, v: dict(K0=v, angle=v * m["L"])),
    ("set_K1", -0.7, lambda m, v: dict(K1=v, K1L=v * m["L"])),
    ("set_K1L", 0.6, lambda m, v: dict(K1=v / m["L"], K1L=v)),
    ("set_gradient", 2.0, lambda m, v: dict(K1=v * 299792458 / (m["P"] * 1000000), K1L=v * 299792458 / (m["P"] * 1000000) * m["L"])),
    ("set_angle", 0.4, lambda m, v: dict(angle=v, h=v / m["L"], K0=v / m["L"])),
    ("set_angled", 30.0, lambda m, v: dict(angle=v * math.pi / 180, h=v * math.pi / 180 / m["L"], K0=v * math.pi / 180 / m["L"])),
    ("set_length", 4.0, lambda m, v: dict(L=v)),
    ("set_Brho", 2.5, lambda m, v: dict(P=v * C_MEV)),
    ("set_Bfield", 0.8, lambda m, v: dict(h=v / m["P"] * C_MEV, K0=v / m["P"] * C_MEV, angle=m["L"] * v / m["P"] * C_MEV)),
    ("set_P_over_Q", 2000.0, lambda m, v: dict(P=v)),
]


@pytest.mark.parametrize("setter, value, changes", SBEND_SETTERS, ids=[s[0] for s in SBEND_SETTERS])
def test_sbend_setters_change_exactly_their_members(setter, value, changes):
    b = Zelvo.SBend(START["L"], START["angle"], START["P"], START["E1"], START["E2"], START["K1"])
    expected = sbend_views(START)
    assert all(same(getattr(b, g)(), expected[g]) for g in GETTERS)
    assert getattr(b, setter)(value) is None
    members = dict(START)
    members.update(changes(START, value))
    expected = sbend_views(members)
    for g in GETTERS:
        assert same(getattr(b, g)(), expected[g]), (g, getattr(b, g)(), expected[g])


def test_sbend_links_that_setters_leave_alone():
    b = Zelvo.SBend(2.0, 0.2, 1000.0)
    b.set_length(4.0)
    assert (b.get_h(), b.get_K0(), b.get_angle(), b.get_K1L()) == (0.1, 0.1, 0.2, 0.0)
    b.set_K0(0.3)
    assert b.get_angle() == pytest.approx(1.2) and b.get_h() == 0.1
    b.set_h(0.5)
    assert b.get_K0() == 0.3 and b.get_angle() == pytest.approx(1.2)
    b.set_gradient(3.0)
    assert b.get_gradient() == pytest.approx(3.0, rel=1e-14)
    b.set_Brho(7.5)
    assert b.get_Brho() == pytest.approx(7.5, rel=1e-15)
    b.set_angled(30.0)
    assert b.get_angled() == pytest.approx(30.0, rel=1e-15) and b.get_angle() == pytest.approx(math.pi / 6, rel=1e-15)
    assert b.get_h() == pytest.approx(math.pi / 6 / 4.0, rel=1e-15) and b.get_K0() == b.get_h()


@pytest.mark.parametrize("arguments, members", [
    ((), dict(L=0.0, angle=0.0, P=0.0, E1=0.0, E2=0.0, K1=0.0, h=0.0, K0=0.0, K1L=0.0)),
    ((0.0,), dict(L=0.0, angle=0.0, P=0.0, E1=0.0, E2=0.0, K1=0.0, h=0.0, K0=0.0, K1L=0.0)),
    ((0.0, 0.1, 1000.0), dict(L=0.0, angle=0.1, P=1000.0, E1=0.0, E2=0.0, K1=0.0, h=0.0, K0=0.0, K1L=0.0)),
    ((1.0, 0.1, 1000.0), dict(L=1.0, angle=0.1, P=1000.0, E1=0.0, E2=0.0, K1=0.0, h=0.1, K0=0.1, K1L=0.0)),
    ((2.0, 0.2, 1000.0, 0.01), dict(L=2.0, angle=0.2, P=1000.0, E1=0.01, E2=0.0, K1=0.0, h=0.1, K0=0.1, K1L=0.0)),
    ((2.0, 0.2, 1000.0, 0.01, 0.02), dict(L=2.0, angle=0.2, P=1000.0, E1=0.01, E2=0.02, K1=0.0, h=0.1, K0=0.1, K1L=0.0)),
    ((2.0, 0.2, NAN, 0.01, 0.02, 0.5), dict(L=2.0, angle=0.2, P=NAN, E1=0.01, E2=0.02, K1=0.5, h=0.1, K0=0.1, K1L=1.0)),
])
def test_sbend_constructors(arguments, members):
    b = Zelvo.SBend(*arguments)
    expected = sbend_views(members)
    for g in GETTERS:
        assert same(getattr(b, g)(), expected[g]), (g, getattr(b, g)(), expected[g])


def sinc_arc(L, angle):
    x = angle / 2
    return L if x == 0 else L * x / math.sin(x)


# Half angles in each branch of the sinc: closed form, series, 1.
@pytest.mark.parametrize("angle", [0.0, 2e-9, 2e-5, 0.004, 0.0221, 0.5, -0.5, 1.0])
def test_rbend_is_the_sector_bend_of_its_straight_length(angle):
    b = Zelvo.RBend(1.5, angle, 1000.0, 0.01, -0.02)
    assert type(b) is Zelvo.SBend and b.thisown
    assert b.__assign__(b).get_length() == b.get_length()     # its holder owns it: shared from itself
    assert b.get_length() == pytest.approx(sinc_arc(1.5, angle), rel=4e-16)
    assert b.get_angle() == angle and b.get_K1() == 0.0 and b.get_P_over_Q() == 1000.0
    assert b.get_E1() == pytest.approx(0.01 + angle / 2, rel=1e-15, abs=1e-18)
    assert b.get_E2() == pytest.approx(-0.02 + angle / 2, rel=1e-15, abs=1e-18)
    short = Zelvo.RBend(1.0, angle, 1000.0)
    assert (short.get_E1(), short.get_E2()) == (angle / 2, angle / 2)
    assert Zelvo.RBend(1.0, angle, 1000.0, 0.01).get_E2() == angle / 2


SBEND_ERRORS = [
    (lambda: _Zelvo.new_SBend(1.0, 0.1), overload_text("new_SBend", SBEND_PROTOTYPES)),
    (lambda: _Zelvo.new_SBend(1.0, 0.1, 1.0, 0, 0, 0, 0),
     "new_SBend expected at most 6 arguments, got 7\nAdditional information:\n" + overload_text("new_SBend", SBEND_PROTOTYPES)),
    (lambda: _Zelvo.new_SBend("1"),
     "in method 'new_SBend', argument 1 of type 'double'\nAdditional information:\n" + overload_text("new_SBend", SBEND_PROTOTYPES)),
    (lambda: _Zelvo.RBend(1.0, 0.1), overload_text("RBend", RBEND_PROTOTYPES)),
    (lambda: _Zelvo.RBend(1.0, 0.1, 1.0, 0, 0, 0),
     "RBend expected at most 5 arguments, got 6\nAdditional information:\n" + overload_text("RBend", RBEND_PROTOTYPES)),
    (lambda: _Zelvo.RBend("1", 0.1, 1.0),
     "in method 'RBend', argument 1 of type 'double'\nAdditional information:\n" + overload_text("RBend", RBEND_PROTOTYPES)),
    (lambda: _Zelvo.SBend_get_h(None), "in method 'SBend_get_h', argument 1 of type 'SBend const *'"),
    (lambda: _Zelvo.SBend_set_h(Zelvo.Quadrupole(), 1.0), "in method 'SBend_set_h', argument 1 of type 'SBend *'"),
    (lambda: _Zelvo.SBend_set_angle(Zelvo.SBend(), "1"), "in method 'SBend_set_angle', argument 2 of type 'double'"),
    (lambda: _Zelvo.SBend_set_K1(Zelvo.SBend()), "SBend_set_K1 expected 2 arguments, got 1"),
]


@pytest.mark.parametrize("call, text", SBEND_ERRORS)
def test_sbend_texts(call, text):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text


def test_sbend_without_reference_momentum_and_edges():
    b = Zelvo.SBend(1.0, 0.1, NAN)
    assert math.isnan(b.get_Brho()) and math.isnan(b.get_Bfield()) and math.isnan(b.get_gradient())
    b.set_gradient(1.0)
    assert math.isnan(b.get_K1())
    b.set_P_over_Q(1000.0)
    assert b.get_Brho() == pytest.approx(1000 / C_MEV)
    zero = Zelvo.SBend(0.0, 0.1, 1000.0)
    with np.errstate(all="ignore"):
        zero.set_angle(0.2)
    assert zero.get_h() == float("inf") and zero.get_angle() == 0.2
    assert not hasattr(b, "get_hgap") and not hasattr(b, "get_fint") and not hasattr(_Zelvo, "SBend_get_length")


@pytest.mark.parametrize("setter", ["set_K1", "set_K2"])
def test_sbend_body_of_a_nan_strength_loses_the_particle(setter):
    # A NaN K2 once counted its drift-kick pieces from NaN: the body was
    # skipped and the particle left the bend as it came.
    b = Zelvo.SBend(1.0, 0.1, 1000.0)
    getattr(b, setter)(NAN)
    line = Zelvo.Lattice()
    line.append(Zelvo.Drift(0.5))
    line.append(b)
    start = np.array([[1.0, 0.1, 1.0, 0.1, 0.0, 1000.0]])
    out = line.track(Zelvo.Bunch6d(Zelvo.protonmass, 1.0, 1.0, start))
    assert out.get_ngood() == 0
