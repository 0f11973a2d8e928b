"""Field elements from Python: ConstantField and Drift, the adiabatic matching
device, Multipole and Corrector, Sextupole.  Construction, accessors, their
errors and field queries; the fields are checked against the closed forms
they model."""

import math

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo

from binding_texts import overload_text

NAN = float("nan")
C_MEV = 299.792458  # MeV/c per unit charge with a rigidity of 1 T m




PROTOTYPES = {
    "new_ConstantField": ["ConstantField::ConstantField(double)", "ConstantField::ConstantField()"],
    "new_Drift": ["Drift::Drift(double)", "Drift::Drift()"],
    "new_AdiabaticMatchingDevice": ["AdiabaticMatchingDevice::AdiabaticMatchingDevice(double,double,double)",
                                    "AdiabaticMatchingDevice::AdiabaticMatchingDevice(double,double)",
                                    "AdiabaticMatchingDevice::AdiabaticMatchingDevice(double)",
                                    "AdiabaticMatchingDevice::AdiabaticMatchingDevice()"],
    "new_Multipole": ["Multipole::Multipole(double,std::vector< std::complex< double > > const &)",
                      "Multipole::Multipole(double)", "Multipole::Multipole()",
                      "Multipole::Multipole(double,double,std::vector< std::complex< double > > const &)"],
    "new_Corrector": ["Corrector::Corrector(double,double,double)", "Corrector::Corrector(double,double)",
                      "Corrector::Corrector(double)", "Corrector::Corrector()",
                      "Corrector::Corrector(double,double,double,double)"],
    "new_Sextupole": ["Sextupole::Sextupole(double,double)", "Sextupole::Sextupole(double)", "Sextupole::Sextupole()",
                      "Sextupole::Sextupole(double,double,double)"],
}

# (constructor, arguments, the counts it takes) for every family: a bad number
# at each position gives that argument's text and the overload text, one
# argument too many the count text and the overload text.
CONSTRUCTORS = [
    ("new_ConstantField", [1.0], 1),
    ("new_Drift", [1.0], 1),
    ("new_AdiabaticMatchingDevice", [0.5, 7.0, 0.1], 3),
    ("new_Corrector", [0.1, 1000.0, 0.3, 0.4], 4),
    ("new_Sextupole", [0.2, 1000.0, 5.0], 3),
    ("new_Multipole", [0.5, 1000.0, np.array([0.1])], 3),
]


@pytest.mark.parametrize("function, arguments, largest", CONSTRUCTORS)
def test_constructor_texts(function, arguments, largest):
    constructor = getattr(_Zelvo, function)
    text = overload_text(function, PROTOTYPES[function])
    for position in range(len(arguments)):
        if not isinstance(arguments[position], float):
            continue
        bad = list(arguments)
        bad[position] = "x"
        with pytest.raises(TypeError) as caught:
            constructor(*bad)
        assert str(caught.value) == ("in method '%s', argument %d of type 'double'\nAdditional information:\n%s"
                                     % (function, position + 1, text))
    with pytest.raises(TypeError) as caught:
        constructor(*(list(arguments) + [1.0] * (largest + 1 - len(arguments))))
    assert str(caught.value) == ("%s expected at most %d arguments, got %d\nAdditional information:\n%s"
                                 % (function, largest, largest + 1, text))


def test_counts_without_a_candidate():
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_Multipole(1.0, 2.0, 3.0, 4.0)
    assert str(caught.value).endswith(overload_text("new_Multipole", PROTOTYPES["new_Multipole"]))
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_Drift(1, 2)
    assert str(caught.value) == ("new_Drift expected at most 1 arguments, got 2\nAdditional information:\n"
                                 + overload_text("new_Drift", PROTOTYPES["new_Drift"]))


# ---------------------------------------------------------------- static fields

QUARTET = [Zelvo.ConstantField, Zelvo.Drift, Zelvo.AdiabaticMatchingDevice, Zelvo.Multipole, Zelvo.Corrector]
QUARTET += [getattr(Zelvo, name) for name in ("Coil",) if hasattr(Zelvo, name)]


@pytest.mark.parametrize("cls", QUARTET, ids=lambda c: c.__name__)
def test_static_field_quartet(cls):
    e = cls()
    for getter in ("get_static_Efield", "get_static_Bfield"):
        value = getattr(e, getter)()
        assert value.shape == (3, 1) and value.dtype == np.float64 and not value.any()
    e.set_static_Efield(1, -2.5, 1e6)
    e.set_static_Bfield(True, 0, np.float64(2))
    np.testing.assert_array_equal(e.get_static_Efield(), [[1], [-2.5], [1e6]])
    np.testing.assert_array_equal(e.get_static_Bfield(), [[1], [0], [2]])
    # Everything is converted before anything is stored.
    name = cls.__name__
    base = "ConstantField" if name == "Drift" else "Multipole" if name == "Corrector" else name
    with pytest.raises(TypeError) as caught:
        getattr(_Zelvo, base + "_set_static_Bfield")(e, 5, 5, "5")
    assert str(caught.value) == "in method '%s_set_static_Bfield', argument 4 of type 'double'" % base
    np.testing.assert_array_equal(e.get_static_Bfield(), [[1], [0], [2]])
    with pytest.raises(TypeError) as caught:
        getattr(_Zelvo, base + "_set_static_Efield")(e, 1, 2)
    assert str(caught.value) == "%s_set_static_Efield expected 4 arguments, got 3" % base
    for function, kind in [("_get_static_Efield", "const *"), ("_set_static_Bfield", "*")]:
        arguments = (None,) if function.startswith("_get") else (None, 0, 0, 0)
        with pytest.raises(TypeError) as caught:
            getattr(_Zelvo, base + function)(*arguments)
        assert str(caught.value) == "in method '%s%s', argument 1 of type '%s %s'" % (base, function, base, kind)
    copy = e.clone()
    np.testing.assert_array_equal(copy.get_static_Efield(), [[1], [-2.5], [1e6]])


def test_sextupole_static_fields_can_be_set_but_not_read():
    s = Zelvo.Sextupole(1.0)
    assert not hasattr(s, "get_static_Efield") and not hasattr(_Zelvo, "Sextupole_get_static_Bfield")
    s.set_static_Efield(0, 0, 3e5)
    s.set_static_Bfield(0.1, 0.2, 0.3)
    E, B = s.get_field(0, 0, 500, 0)
    np.testing.assert_array_equal(E, [0, 0, 3e5])
    np.testing.assert_array_equal(B, [0.1, 0.2, 0.3])


# ---------------------------------------------------------------- ConstantField and Drift

@pytest.mark.parametrize("cls", [Zelvo.ConstantField, Zelvo.Drift], ids=lambda c: c.__name__)
@pytest.mark.parametrize("arguments, length", [((), 0.0), ((1,), 1.0), ((True,), 1.0), ((2.5,), 2.5)])
def test_constant_field_lengths(cls, arguments, length):
    e = cls(*arguments)
    assert e.get_length() == length and type(e.get_length()) is float


def test_constant_field_fills_its_length():
    e = Zelvo.ConstantField(1.0)
    e.set_static_Efield(0, 0, 1e6)
    e.set_static_Bfield(0, 0.5, 0)
    for z, inside in [(-1e-9, False), (0.0, True), (500.0, True), (1000.0, True), (1001.0, False)]:
        E, B = e.get_field(3.0, -4.0, z, 123.0)
        assert list(E) == ([0, 0, 1e6] if inside else [0, 0, 0]), z
        assert list(B) == ([0, 0.5, 0] if inside else [0, 0, 0]), z


def test_a_drift_is_taken_by_the_constant_field_functions():
    d = Zelvo.Drift(1.0)
    _Zelvo.ConstantField_set_static_Bfield(d, 0, 0, 2)
    np.testing.assert_array_equal(_Zelvo.ConstantField_get_static_Bfield(d), [[0], [0], [2]])
    assert list(d.get_field(0, 0, 10, 0)[1]) == [0, 0, 2]
    with pytest.raises(TypeError, match=r"^in method 'delete_Drift', argument 1 of type 'Drift \*'$"):
        _Zelvo.delete_Drift(Zelvo.ConstantField())


# ---------------------------------------------------------------- AdiabaticMatchingDevice

def test_matching_device_accessors():
    e = Zelvo.AdiabaticMatchingDevice(0.5, 7.0)
    assert (e.get_length(), e.get_B0(), e.get_mu()) == (0.5, 7.0, 0.0)
    assert (e.get_entrance_aperture(), e.get_exit_aperture()) == (-0.001, -0.001)
    e.set_entrance_aperture(0.02)
    e.set_exit_aperture(0.005)
    e.set_B0(-3)
    e.set_mu(12.5)
    assert (e.get_entrance_aperture(), e.get_exit_aperture(), e.get_B0(), e.get_mu()) == (0.02, 0.005, -3.0, 12.5)
    for function, kind in [("get_B0", "const *"), ("get_mu", "const *"), ("get_entrance_aperture", "const *"),
                           ("get_exit_aperture", "const *")]:
        with pytest.raises(TypeError) as caught:
            getattr(_Zelvo, "AdiabaticMatchingDevice_" + function)(None)
        assert str(caught.value) == ("in method 'AdiabaticMatchingDevice_%s', argument 1 of type "
                                     "'AdiabaticMatchingDevice %s'" % (function, kind))
    for function in ("set_B0", "set_mu", "set_entrance_aperture", "set_exit_aperture"):
        with pytest.raises(TypeError) as caught:
            getattr(_Zelvo, "AdiabaticMatchingDevice_" + function)(e, "1")
        assert str(caught.value) == "in method 'AdiabaticMatchingDevice_%s', argument 2 of type 'double'" % function
    assert (e.get_B0(), e.get_mu()) == (-3.0, 12.5)


def test_matching_device_on_axis_field_tapers():
    B0, mu, L = 6.0, 40.0, 0.3
    e = Zelvo.AdiabaticMatchingDevice(L, B0, mu)
    for z_mm in [0.0, 50.0, 150.0, 300.0]:
        E, B = e.get_field(0, 0, z_mm, 0)
        assert B[2] == pytest.approx(B0 / (1 + mu * z_mm / 1000), rel=1e-12)
        assert B[0] == 0 and B[1] == 0 and not E.any()
    # Off the axis the radial field points outward where the field falls
    # (div B = 0: Br = -r/2 dBz/dz to lowest order).
    r_mm, z_mm = 1.0, 100.0
    _, B = e.get_field(r_mm, 0, z_mm, 0)
    dBz_dz = -B0 * mu / (1 + mu * z_mm / 1000) ** 2   # T/m
    assert B[0] == pytest.approx(-r_mm / 1000 / 2 * dBz_dz, rel=1e-3)
    assert not e.get_field(0, 0, 301, 0)[1].any()


def test_matching_device_cone():
    e = Zelvo.AdiabaticMatchingDevice(1.0, 1.0, 0.0)
    e.set_entrance_aperture(0.02)
    assert not np.isnan(e.get_field(50, 0, 500, 0)[1]).any()          # exit still -1 mm: no cone
    e.set_exit_aperture(0.01)
    # The radius narrows linearly from 20 mm to 10 mm.
    for r_mm, z_mm, lost in [(19.9, 0, False), (20.1, 0, True), (14.9, 500, False), (15.1, 500, True),
                             (9.9, 1000, False), (10.1, 1000, True)]:
        E, B = e.get_field(r_mm / math.sqrt(2), r_mm / math.sqrt(2), z_mm, 0)
        assert np.isnan(np.concatenate([E, B])).all() == lost and (lost or not np.isnan(B).any()), (r_mm, z_mm)
    e.set_entrance_aperture(0)
    e.set_exit_aperture(0)
    assert np.isnan(e.get_field(0.001, 0, 500, 0)[0]).all()
    assert not np.isnan(e.get_field(0, 0, 500, 0)[1]).any()


# ---------------------------------------------------------------- Multipole

def multipole_field(c, L_m, x_mm, y_mm):
    """By + i Bx = sum c_n w^n / (n! L), w = (x + i y) in m."""
    w = (x_mm + 1j * y_mm) / 1000
    total = sum(cn * w ** n / math.factorial(n) for n, cn in enumerate(c)) / L_m
    return total.imag, total.real   # Bx, By


def test_empty_multipole():
    m = Zelvo.Multipole()
    assert m.get_length() == 0.0 and m.get_nsteps() == 10
    for values in (m.get_Bn(), m.get_strengths(), m.get_KnL(1000.0)):
        assert values.shape == (0, 1) and values.dtype == np.complex128


def test_multipole_views_of_one_list():
    L, Pq = 0.5, 1000.0
    Bn = np.array([0.1 - 0.2j, 3.0 + 1.0j, -40.0])
    m = Zelvo.Multipole(L, Bn)
    c = Bn * L
    np.testing.assert_allclose(m.get_Bn().ravel(), Bn, rtol=1e-15)
    np.testing.assert_allclose(m.get_strengths().ravel(), np.conj(c) * C_MEV, rtol=1e-15)
    np.testing.assert_allclose(m.get_KnL(Pq).ravel(), np.conj(c) * C_MEV / Pq, rtol=1e-15)
    assert m.get_Bn().shape == (3, 1)
    # The field polynomial, normal and skew parts, inside the element.
    for x, y in [(0.0, 0.0), (3.0, 0.0), (0.0, -2.0), (1.5, 2.5)]:
        _, B = m.get_field(x, y, 250, 0)
        Bx, By = multipole_field(c, L, x, y)
        assert B[0] == pytest.approx(Bx, rel=1e-12, abs=1e-15) and B[1] == pytest.approx(By, rel=1e-12, abs=1e-15)
        assert B[2] == 0
    assert not m.get_field(1, 1, 501, 0)[1].any()


def test_multipole_setters_replace_the_list():
    m = Zelvo.Multipole(2.0, np.array([1.0, 2.0, 3.0]))
    S = np.array([0.5 + 0.25j, -1.0j])
    m.set_strengths(S)
    np.testing.assert_allclose(m.get_strengths().ravel(), S, rtol=1e-15)
    assert m.get_Bn().shape == (2, 1)
    K = np.array([0.0, 0.3 - 0.1j, 2.0])
    m.set_KnL(1000.0, K)
    np.testing.assert_allclose(m.get_KnL(1000.0).ravel(), K, rtol=1e-15)
    np.testing.assert_allclose(m.get_KnL(2000.0).ravel(), K / 2, rtol=1e-15)
    m.set_Bn(np.array([1, 2]))                 # integers become complex with zero imaginary parts
    np.testing.assert_array_equal(m.get_Bn().ravel(), [1, 2])
    m.set_Bn(np.arange(6.0)[::2])              # strided: read in index order
    np.testing.assert_array_equal(m.get_Bn().ravel(), [0, 2, 4])
    back = m.get_Bn()
    with pytest.raises(ValueError):
        m.set_Bn(back)                         # a column has two dimensions
    m.set_Bn(back.ravel())
    np.testing.assert_array_equal(m.get_Bn().ravel(), [0, 2, 4])
    for bad in ([1.0, 2.0], (1.0,), 1.0, None):
        with pytest.raises(TypeError):
            m.set_strengths(bad)
    with pytest.raises((TypeError, ValueError)):
        m.set_Bn(np.array(["a"]))
    np.testing.assert_array_equal(m.get_Bn().ravel(), [0, 2, 4])


def test_multipole_length_keeps_the_integrated_coefficients():
    m = Zelvo.Multipole(1.0, np.array([0.0, 2.0]))
    before = m.get_strengths().copy(), m.get_KnL(500.0).copy()
    m.set_length(4.0)
    np.testing.assert_array_equal(m.get_strengths(), before[0])
    np.testing.assert_array_equal(m.get_KnL(500.0), before[1])
    np.testing.assert_allclose(m.get_Bn().ravel(), [0, 0.5], rtol=1e-15)


def test_thin_multipole():
    m = Zelvo.Multipole(0, np.array([1.0, 2.0]))
    assert not m.get_strengths().any() and not m.get_KnL(1000.0).any()
    m.set_KnL(1000.0, np.array([0.1, 0.0]))
    with np.errstate(invalid="ignore"):
        Bn = m.get_Bn().ravel()
    assert np.isinf(Bn[0].real) and np.isnan(Bn[0].imag) and np.isnan(Bn[1].real) and np.isnan(Bn[1].imag)
    assert not m.get_field(1.0, 1.0, 0.0, 0.0)[1].any()   # a thin element acts by its kick alone


def test_multipole_with_an_unknown_momentum():
    K = np.array([0.0, 0.5 + 0.1j])
    m = Zelvo.Multipole(0.4, NAN, K)
    assert np.isnan(m.get_strengths()).all()
    np.testing.assert_array_equal(m.get_KnL(NAN).ravel(), K)
    np.testing.assert_array_equal(m.get_KnL(1000.0).ravel(), K)   # the kept KnL, whatever P/q
    zero = Zelvo.Multipole(1.0, np.zeros(3))
    for Pq in (0.0, NAN, 1000.0):
        values = zero.get_KnL(Pq)
        assert values.shape == (3, 1) and not values.any()


def test_multipole_texts():
    m = Zelvo.Multipole()
    cases = [
        (lambda: _Zelvo.Multipole_get_KnL(m, "1"), "in method 'Multipole_get_KnL', argument 2 of type 'double'"),
        (lambda: _Zelvo.Multipole_set_KnL(m, "1", np.zeros(1)), "in method 'Multipole_set_KnL', argument 2 of type 'double'"),
        (lambda: _Zelvo.Multipole_get_Bn(None), "in method 'Multipole_get_Bn', argument 1 of type 'Multipole const *'"),
        (lambda: _Zelvo.Multipole_get_strengths(Zelvo.Drift()),
         "in method 'Multipole_get_strengths', argument 1 of type 'Multipole const *'"),
        (lambda: _Zelvo.Multipole_set_Bn(None, np.zeros(1)), "in method 'Multipole_set_Bn', argument 1 of type 'Multipole *'"),
        (lambda: _Zelvo.new_Multipole("1"), "in method 'new_Multipole', argument 1 of type 'double'\nAdditional information:\n"
         + overload_text("new_Multipole", PROTOTYPES["new_Multipole"])),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == text


# ---------------------------------------------------------------- Corrector

@pytest.mark.parametrize("arguments, strength, kicks", [
    ((), (0.0, 0.0), {1000.0: (0.0, 0.0)}),
    ((0.1, 0.5, -0.2), (0.5, -0.2), {C_MEV: (0.5, -0.2), 2 * C_MEV: (0.25, -0.1)}),
    ((0.1, 0.5), (0.5, 0.0), {C_MEV: (0.5, 0.0)}),
    ((0.1,), (0.0, 0.0), {1.0: (0.0, 0.0)}),
    ((0.1, 1000, 0.3, 0.4), (0.3 * 1000 / C_MEV, 0.4 * 1000 / C_MEV), {1000.0: (0.3, 0.4), 2000.0: (0.15, 0.2)}),
])
def test_corrector_constructors(arguments, strength, kicks):
    c = Zelvo.Corrector(*arguments)
    assert c.get_nsteps() == 10 and c.get_length() == (arguments[0] if arguments else 0.0)
    value = c.get_strength()
    assert value.shape == (2,) and value.dtype == np.float64
    np.testing.assert_allclose(value, strength, rtol=1e-14, atol=1e-300)
    for Pq, kick in kicks.items():
        np.testing.assert_allclose(c.get_kick(Pq), kick, rtol=1e-14, atol=1e-300)
    assert c.get_strengths().shape == (1, 1)       # one order-0 coefficient


def test_corrector_signs_and_round_trips():
    c = Zelvo.Corrector(0.2)
    c.set_kick(2000, 1, -1)
    np.testing.assert_allclose(c.get_kick(2000), [1.0, -1.0], rtol=1e-15)
    np.testing.assert_allclose(c.get_kick(1000), [2.0, -2.0], rtol=1e-15)
    # K0 = -hkick/1000 + i vkick/1000 (1/m^0) for the P/q the kick was given for.
    np.testing.assert_allclose(c.get_KnL(2000).ravel(), [-0.001 - 0.001j], rtol=1e-15)
    c.set_strength(1, 2)
    np.testing.assert_allclose(c.get_strengths().ravel(), [-0.299792458 + 0.599584916j], rtol=1e-15)
    c.vary_strength(0.5, -0.5)
    np.testing.assert_allclose(c.get_strength(), [1.5, 1.5], rtol=1e-15)
    # The strengths are the kicks for a rigidity of 1 T m.
    np.testing.assert_allclose(c.get_kick(C_MEV), [1.5, 1.5], rtol=1e-14)
    c.set_strengths(np.array([0.3j, 7.0]))
    c.vary_strength(0, 0)
    assert c.get_strengths().shape == (1, 1)


def test_corrector_without_coefficient():
    c = Zelvo.Corrector(0.1, 1.0, 1.0)
    _Zelvo.Multipole_set_strengths(c, np.array([], dtype=complex))
    assert list(c.get_kick(1000.0)) == [0.0, 0.0] and list(c.get_strength()) == [0.0, 0.0]
    c.vary_strength(0.25, -0.75)
    np.testing.assert_allclose(c.get_strength(), [0.25, -0.75], rtol=1e-15)


def test_corrector_texts_and_bases():
    c = Zelvo.Corrector()
    cases = [
        (lambda: _Zelvo.Corrector_set_strength(c, 1), "Corrector_set_strength expected 3 arguments, got 2"),
        (lambda: _Zelvo.Corrector_set_kick(c, 1, 2, "3"), "in method 'Corrector_set_kick', argument 4 of type 'double'"),
        (lambda: _Zelvo.Corrector_get_kick(c, None), "in method 'Corrector_get_kick', argument 2 of type 'double'"),
        (lambda: _Zelvo.Corrector_get_strength(None), "in method 'Corrector_get_strength', argument 1 of type 'Corrector const *'"),
        (lambda: _Zelvo.Corrector_get_kick(Zelvo.Multipole(), 1.0),
         "in method 'Corrector_get_kick', argument 1 of type 'Corrector const *'"),
        (lambda: _Zelvo.Corrector_vary_strength(Zelvo.Multipole(), 1.0, 1.0),
         "in method 'Corrector_vary_strength', argument 1 of type 'Corrector *'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == text
    assert list(c.get_strength()) == [0.0, 0.0]
    c.set_strength(0.5, 0.25)
    np.testing.assert_allclose(_Zelvo.Multipole_get_strengths(c).ravel(), [-0.5 * 0.299792458 + 0.25j * 0.299792458])
    assert _Zelvo.delete_Corrector(None) is None


# ---------------------------------------------------------------- Sextupole

def test_sextupole_strengths():
    s = Zelvo.Sextupole(0.2, 1000.0, 5.0)
    assert s.get_strength() == pytest.approx(1000.0, rel=1e-15)
    assert s.get_K2(1000.0) == pytest.approx(5.0, rel=1e-15) and s.get_K2L(1000.0) == pytest.approx(1.0, rel=1e-15)
    assert s.get_gradient() == pytest.approx(1000.0 / 0.2 / C_MEV, rel=1e-15)
    s.set_K2(NAN, 5.0)
    assert math.isnan(s.get_strength()) and s.get_K2(1.0) == 5.0 and s.get_K2L(123.0) == pytest.approx(1.0)
    s.set_strength(300.0)
    assert s.get_K2(1000.0) == pytest.approx(300.0 / 1000.0 / 0.2)
    s.set_gradient(12.5)
    assert s.get_gradient() == pytest.approx(12.5, rel=1e-14) and s.get_length() == 0.2
    s.set_K2L(500.0, 2.0)
    assert s.get_strength() == 1000.0 and s.get_K2(500.0) == pytest.approx(10.0)
    for arguments, strength in [((), 0.0), ((0.3,), 0.0), ((0.3, 7.0), 7.0)]:
        t = Zelvo.Sextupole(*arguments)
        assert t.get_strength() == strength and t.get_length() == (arguments[0] if arguments else 0.0)
        if arguments:
            assert t.get_K2(2.0) == pytest.approx(strength / 2.0 / 0.3, rel=1e-15)
    # Built without K2: a NaN strength then autophases with K2 = 0.
    t = Zelvo.Sextupole(0.3, NAN)
    assert t.get_K2(1.0) == 0.0


def test_thin_sextupole_edges():
    s = Zelvo.Sextupole()
    s.set_gradient(3.0)
    assert s.get_strength() == 0.0 and math.isnan(s.get_gradient())
    s.set_K2L(1000.0, 2.0)
    assert s.get_strength() == 2000.0 and s.get_K2L(1000.0) == 2.0 and s.get_K2(1000.0) == float("inf")
    assert not s.get_field(1.0, 1.0, 0.0, 0.0)[1].any()


def test_sextupole_field():
    L, S = 0.5, 600.0
    s = Zelvo.Sextupole(L, S)
    G = S / L / 299792458                      # T/mm^2
    for x, y in [(1.0, 0.0), (0.0, 2.0), (1.5, -0.5)]:
        _, B = s.get_field(x, y, 100.0, 0.0)
        np.testing.assert_allclose(B, [G * x * y, G * (x * x - y * y) / 2, 0.0], rtol=1e-12, atol=1e-18)
    s.set_width(0.004)
    assert not s.get_field(2.5, 0.0, 100.0, 0.0)[1].any()
    assert not s.get_field(1.0, 1.0, 501.0, 0.0)[1].any()


def test_sextupole_texts():
    s = Zelvo.Sextupole(1.0)
    cases = [
        (lambda: _Zelvo.Sextupole_get_K2(None, 1.0), "in method 'Sextupole_get_K2', argument 1 of type 'Sextupole const *'"),
        (lambda: _Zelvo.Sextupole_get_K2(s, "1"), "in method 'Sextupole_get_K2', argument 2 of type 'double'"),
        (lambda: _Zelvo.Sextupole_set_K2(s, 1.0, "1"), "in method 'Sextupole_set_K2', argument 3 of type 'double'"),
        (lambda: _Zelvo.Sextupole_set_K2L(None, 1.0, 1.0), "in method 'Sextupole_set_K2L', argument 1 of type 'Sextupole *'"),
        (lambda: _Zelvo.Sextupole_get_gradient(None), "in method 'Sextupole_get_gradient', argument 1 of type 'Sextupole const *'"),
        (lambda: _Zelvo.Sextupole_set_K2(s, 1.0), "Sextupole_set_K2 expected 3 arguments, got 2"),
        (lambda: _Zelvo.delete_Sextupole(Zelvo.Drift()), "in method 'delete_Sextupole', argument 1 of type 'Sextupole *'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == text
    assert s.get_strength() == 0.0
