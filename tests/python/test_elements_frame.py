"""What every element proxy shares (the Element and GenericField functions,
the integration settings of the field elements' second base) and elements
handed back as their own classes."""

import math

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

INF = float("inf")


def element_classes():
    """Every element class of the module that Python can build without
    arguments (so a class added later is checked too)."""
    found = []
    for name in dir(Zelvo):
        cls = getattr(Zelvo, name)
        if isinstance(cls, type) and issubclass(cls, Zelvo.Element) and cls not in (Zelvo.Element, Zelvo.GenericField):
            try:
                cls()
            except (AttributeError, TypeError):
                continue
            found.append(cls)
    return found


ELEMENT_CLASSES = element_classes()
FIELD_CLASSES = [cls for cls in ELEMENT_CLASSES if issubclass(cls, Zelvo.GenericField)]
# Integration steps a new element takes (the multipoles and cavities integrate
# in ten, the 3-D static maps one per cell of their default 4 x 4 x 4 mesh, a
# default RF map of one node has no cell, a laser cuts its overlap with a
# bunch into 21 slices).
NSTEPS = {"Multipole": 10, "Corrector": 10, "Pillbox_Cavity": 10, "SW_Structure": 10, "TW_Structure": 10,
          "Static_Electric_FieldMap": 3, "Static_Magnetic_FieldMap": 3, "LaserBeam": 21,
          "RF_FieldMap": 0, "RF_FieldMap_CINT": 0, "RF_FieldMap_2d": 0, "RF_FieldMap_2d_CINT": 0}
# Elements whose length is their active window z1 - z0, which the base
# set_length leaves where it is (empty for a new cavity or structure).
WINDOW_LENGTH = {"Pillbox_Cavity", "SW_Structure", "TW_Structure"}
# A UserField reports the length it was built with, whatever the base stores,
# like the elements whose length is their window.
WINDOW_LENGTH.add("UserField")
# Table rows a new element records (a lattice one after every entry).
TT_NSTEPS = {"Lattice": -1}
# Collective-effect steps of a new element (an absorber's matter effects act at ten).
CFX_NSTEPS = {"Absorber": 10}
# The length query of a field whose length the base stores but does not report:
# a frozen space-charge field, and the elements whose length is their window.
REPORTED_LENGTH = {"SpaceCharge_Field": 0.0, **{name: 0.0 for name in WINDOW_LENGTH}}


def test_the_element_classes_are_found():
    names = {cls.__name__ for cls in ELEMENT_CLASSES}
    assert {"ConstantField", "Drift", "AdiabaticMatchingDevice", "Multipole", "Corrector", "Sextupole"} <= names
    for base in (Zelvo.Element, Zelvo.GenericField):
        with pytest.raises(AttributeError):
            base()
    assert not hasattr(_Zelvo, "new_Element") and not hasattr(_Zelvo, "Element_swiginit")
    assert not hasattr(_Zelvo, "new_GenericField") and not hasattr(_Zelvo, "GenericField_swiginit")


@pytest.mark.parametrize("cls", ELEMENT_CLASSES, ids=lambda c: c.__name__)
def test_defaults_of_a_new_element(cls):
    e = cls()
    assert e.get_aperture_shape() == "none"
    assert e.get_aperture_x() == -0.001 and e.get_aperture_y() == -0.001
    assert e.get_aperture_area() == INF
    assert e.get_width() == INF and e.get_height() == INF
    assert e.get_name() == ""
    assert e.get_nsteps() == NSTEPS.get(cls.__name__, 1)
    assert (e.get_tt_nsteps(), e.get_sc_nsteps(), e.get_cfx_nsteps()) == (TT_NSTEPS.get(cls.__name__, 0), 0,
                                                                          CFX_NSTEPS.get(cls.__name__, 0))
    assert e.is_point_inside_aperture(1e9, -1e9)
    assert e.is_particle_inside_aperture(Zelvo.Particle()) and e.is_particle_inside_aperture(Zelvo.ParticleT())


@pytest.mark.parametrize("cls", ELEMENT_CLASSES, ids=lambda c: c.__name__)
def test_clone_comes_back_as_its_own_independent_class(cls):
    e = cls()
    e.set_name("original")
    clone = e.clone()
    assert type(clone) is cls and clone.thisown
    clone.set_name("clone")
    clone.set_nsteps(7)
    assert e.get_name() == "original" and e.get_nsteps() == NSTEPS.get(cls.__name__, 1)
    assert _Zelvo.Element_clone(clone).get_name() == "clone"


def test_derived_classes_are_matched_before_their_bases():
    # Correctors are multipoles and drifts constant fields: each clone keeps
    # the class it was made as, also when reached through a base function.
    for cls, base in [(Zelvo.Corrector, Zelvo.Multipole), (Zelvo.Drift, Zelvo.ConstantField)]:
        assert issubclass(cls, base)
        assert type(_Zelvo.Element_clone(cls())) is cls
        assert type(_Zelvo.Element_clone(base())) is base


APERTURE_CASES = [
    # (set_aperture arguments, shape, points inside, points outside); points in mm
    ((0.002,), "circular", [(1.999, 0), (0, -1.999), (1.4, 1.4)], [(2, 0), (0, 2), (1.5, 1.5)]),
    ((0.002, 0.001), "circular", [(1.99, 0), (0, 0.99), (1.0, 0.8)], [(0, 1.0), (2, 0), (1.5, 0.7)]),
    ((0.002, 0.001, "rectangular"), "rectangular", [(1.5, 0.9), (-1.99, -0.99)], [(1.5, 1.0), (2.0, 0), (-2.1, 0)]),
    ((0.002, 0.001, "none"), "none", [(1e6, 1e6)], []),
]


@pytest.mark.parametrize("arguments, shape, inside, outside", APERTURE_CASES)
def test_aperture_shapes_and_point_tests(arguments, shape, inside, outside):
    e = Zelvo.Drift(1.0)
    e.set_aperture(*arguments)
    x = arguments[0]
    y = arguments[1] if len(arguments) > 1 else x
    assert e.get_aperture_shape() == shape
    assert e.get_aperture_x() == pytest.approx(x, rel=1e-15) and e.get_aperture_y() == pytest.approx(y, rel=1e-15)
    area = {"circular": math.pi * x * y, "rectangular": 4 * x * y, "none": INF}[shape]
    assert e.get_aperture_area() == pytest.approx(area, rel=1e-12)
    for point in inside:
        assert e.is_point_inside_aperture(*point), point
        assert e.is_particle_inside_aperture(Zelvo.Particle(point[0], 0, point[1], 0, 0, 100))
        assert e.is_particle_inside_aperture(Zelvo.ParticleT(point[0], 0, point[1], 0, 0, 100))
    for point in outside:
        assert not e.is_point_inside_aperture(*point), point
        assert not e.is_particle_inside_aperture(Zelvo.Particle(point[0], 0, point[1], 0, 0, 100))
        assert not e.is_particle_inside_aperture(Zelvo.ParticleT(point[0], 0, point[1], 0, 0, 100))


def test_particles_of_a_bunch_are_tested_where_they_are():
    bunch = Zelvo.Bunch6d(1.0, 1.0, 1.0, np.array([[0.5, 0, 0, 0, 0, 100], [3.0, 0, 0, 0, 0, 100]]))
    e = Zelvo.Quadrupole() if hasattr(Zelvo, "Quadrupole") else Zelvo.Drift()
    e.set_aperture(0.001)
    assert [e.is_particle_inside_aperture(p) for p in bunch] == [True, False]


@pytest.mark.parametrize("name, set_shape", [("oval", lambda e: e.set_aperture_shape("oval")),
                                             ("egg", lambda e: e.set_aperture(0.003, 0.004, "egg"))],
                         ids=["set_aperture_shape", "set_aperture"])
def test_an_unknown_shape_raises_and_changes_nothing(capfd, name, set_shape):
    e = Zelvo.Drift()
    e.set_aperture(0.002)
    capfd.readouterr()
    message = "unknown aperture shape '%s'. Valid options are: 'none', 'rectangular', and 'circular'." % name
    with pytest.raises(ValueError) as caught:
        set_shape(e)
    assert str(caught.value) == message
    assert capfd.readouterr().err == "error: " + message + "\n"
    assert e.get_aperture_shape() == "circular"
    assert (e.get_aperture_x(), e.get_aperture_y()) == (0.002, 0.002)


def test_one_half_size_at_a_time():
    e = Zelvo.Drift()
    e.set_aperture(0.002)
    e.set_aperture_x(0.004)
    assert e.get_aperture_shape() == "circular" and e.get_aperture_y() == 0.002
    assert e.is_point_inside_aperture(3.9, 0) and not e.is_point_inside_aperture(0, 2.0)   # an ellipse
    e.set_aperture_y(0.005)
    assert (e.get_aperture_x(), e.get_aperture_y()) == (0.004, 0.005)


def test_width_height_name_and_step_counts():
    e = Zelvo.Drift()
    e.set_width(0.02)
    e.set_height(0.01)
    assert (e.get_width(), e.get_height()) == (0.02, 0.01)
    e.set_name("Q1 \u00e9\u4e2d")
    assert e.get_name() == "Q1 \u00e9\u4e2d"
    for setter, getter in [("set_nsteps", "get_nsteps"), ("set_tt_nsteps", "get_tt_nsteps"),
                           ("set_sc_nsteps", "get_sc_nsteps"), ("set_cfx_nsteps", "get_cfx_nsteps")]:
        getattr(e, setter)(2**31 - 1)
        assert getattr(e, getter)() == 2**31 - 1
        if setter in ("set_sc_nsteps", "set_cfx_nsteps"):  # kick counts are 0 or more
            with pytest.raises(RuntimeError, match=r"%s\(-3\)" % setter):
                getattr(e, setter)(-3)
            assert getattr(e, getter)() == 2**31 - 1
        else:
            getattr(e, setter)(-3)
            assert getattr(e, getter)() == -3


def test_assignment_copies_the_element_part_and_shares_the_first():
    a, b = Zelvo.Drift(1.0), Zelvo.ConstantField(2.0)
    b.set_name("b")
    b.set_aperture(0.01, 0.02, "rectangular")
    b.set_nsteps(5)
    b.set_tt_nsteps(2)
    b.set_width(0.3)
    result = a.__assign__(b)
    assert type(result) is Zelvo.Element and result.thisown
    assert repr(result.this).startswith("<Swig Object of type 'std::shared_ptr< Element > *'")
    # Only the Element part: the length and the class stay a's.
    assert a.get_name() == "b" and a.get_length() == 1.0 and a.get_nsteps() == 5 and a.get_tt_nsteps() == 2
    assert (a.get_aperture_shape(), a.get_aperture_x(), a.get_aperture_y()) == ("rectangular", 0.01, 0.02)
    assert a.get_width() == pytest.approx(0.3)
    a.set_name("a")
    assert result.get_name() == "a" and b.get_name() == "b"
    del a
    assert result.get_name() == "a" and result.get_length() == 1.0
    assert type(result.clone()) is Zelvo.Drift
    assert result.__assign__(result).get_name() == "a"


FIELD_POINTS = np.array([[0.0, 0.0, 500.0], [1.0, -2.0, 999.0], [0.0, 0.0, 1000.0], [0.0, 0.0, 1000.5]])


def test_field_at_one_point_and_at_many():
    e = Zelvo.ConstantField(1.0)
    e.set_static_Efield(0, 0, 1e6)
    e.set_static_Bfield(0.1, 0, 0)
    E, B = e.get_field(0, 0, 500, 0)
    assert E.shape == (3,) and B.shape == (3,) and E.dtype == np.float64
    assert list(E) == [0, 0, 1e6] and list(B) == [0.1, 0, 0]
    assert [list(v) for v in e.get_field(0, 0, 1001, 0)] == [[0, 0, 0], [0, 0, 0]]
    E, B = e.get_field(FIELD_POINTS[:, 0], FIELD_POINTS[:, 1], FIELD_POINTS[:, 2], 0.0)
    assert E.shape == (4, 3) and B.shape == (4, 3)
    inside = np.array([1, 1, 1, 0], dtype=float)[:, None]
    np.testing.assert_array_equal(E, inside * [0, 0, 1e6])
    np.testing.assert_array_equal(B, inside * [0.1, 0, 0])
    E, B = e.get_field(np.array([]), np.array([]), np.array([]), np.array([]))
    assert E.shape == (0, 0) and B.shape == (0, 0)


def test_field_errors():
    e = Zelvo.ConstantField(1.0)
    message = ("Wrong number or type of arguments for overloaded function 'Element_get_field'.\n"
               "  Possible C/C++ prototypes are:\n"
               "    Element::get_field(double,double,double,double) const\n"
               "    Element::get_field(VectorNd const &,VectorNd const &,VectorNd const &,VectorNd const &) const")
    with pytest.raises(TypeError) as caught:
        _Zelvo.Element_get_field(e, 0, 0, 0)
    assert str(caught.value) == message
    # (The reason is printed by the core; a repeated line is filtered.)
    for x, y in [(np.zeros(5), np.zeros(3)), (np.array([]), 0.0)]:
        with pytest.raises(RuntimeError):
            e.get_field(x, y, 0.0, 0.0)


ARGUMENT_ERRORS = [
    # (call, exception, exact text)
    (lambda e: _Zelvo.Element_get_length(None), TypeError, "in method 'Element_get_length', argument 1 of type 'Element const *'"),
    (lambda e: _Zelvo.Element_set_name(e, None), TypeError,
     "invalid null reference in method 'Element_set_name', argument 2 of type 'std::string const &'"),
    (lambda e: _Zelvo.Element_set_name(e, 3), TypeError, "in method 'Element_set_name', argument 2 of type 'std::string const &'"),
    (lambda e: _Zelvo.Element_set_nsteps(e, 2**31), OverflowError, "in method 'Element_set_nsteps', argument 2 of type 'int'"),
    (lambda e: _Zelvo.Element_set_nsteps(e, 2.0), TypeError, "in method 'Element_set_nsteps', argument 2 of type 'int'"),
    (lambda e: _Zelvo.Element_set_width(None, 1.0), TypeError, "in method 'Element_set_width', argument 1 of type 'Element *'"),
    (lambda e: _Zelvo.Element_set_width(Zelvo.Particle(), 1.0), TypeError,
     "in method 'Element_set_width', argument 1 of type 'Element *'"),
    (lambda e: _Zelvo.Element_set_aperture_shape(e, None), TypeError,
     "in method 'Element_set_aperture_shape', argument 2 of type 'char const *'"),
    (lambda e: _Zelvo.Element___assign__(e, None), TypeError,
     "invalid null reference in method 'Element___assign__', argument 2 of type 'Element const &'"),
    (lambda e: _Zelvo.Element_clone(None), TypeError, "in method 'Element_clone', argument 1 of type 'Element const *'"),
    (lambda e: _Zelvo.Element_get_name(e, 1), TypeError, None),
    (lambda e: _Zelvo.Element_set_aperture(e, 1, 2, None), TypeError,
     "in method 'Element_set_aperture', argument 4 of type 'char const *'\nAdditional information:\n"
     "Wrong number or type of arguments for overloaded function 'Element_set_aperture'.\n  Possible C/C++ prototypes are:\n"
     "    Element::set_aperture(double,double,char const *)\n    Element::set_aperture(double,double)\n"
     "    Element::set_aperture(double)"),
    (lambda e: _Zelvo.Element_set_aperture(e), TypeError,
     "Wrong number or type of arguments for overloaded function 'Element_set_aperture'.\n  Possible C/C++ prototypes are:\n"
     "    Element::set_aperture(double,double,char const *)\n    Element::set_aperture(double,double)\n"
     "    Element::set_aperture(double)"),
    (lambda e: _Zelvo.Element_set_aperture(e, 1, 2, "circular", 4), TypeError,
     "Element_set_aperture expected at most 4 arguments, got 5\nAdditional information:\n"
     "Wrong number or type of arguments for overloaded function 'Element_set_aperture'.\n  Possible C/C++ prototypes are:\n"
     "    Element::set_aperture(double,double,char const *)\n    Element::set_aperture(double,double)\n"
     "    Element::set_aperture(double)"),
    (lambda e: _Zelvo.Element_is_particle_inside_aperture(e, Zelvo.Bunch6d(1)), TypeError,
     "in method 'Element_is_particle_inside_aperture', argument 2 of type 'Particle const &'\nAdditional information:\n"
     "Wrong number or type of arguments for overloaded function 'Element_is_particle_inside_aperture'.\n"
     "  Possible C/C++ prototypes are:\n    Element::is_particle_inside_aperture(ParticleT const &) const\n"
     "    Element::is_particle_inside_aperture(Particle const &) const"),
    (lambda e: _Zelvo.Element_is_particle_inside_aperture(e), TypeError,
     "Wrong number or type of arguments for overloaded function 'Element_is_particle_inside_aperture'.\n"
     "  Possible C/C++ prototypes are:\n    Element::is_particle_inside_aperture(ParticleT const &) const\n"
     "    Element::is_particle_inside_aperture(Particle const &) const"),
    (lambda e: _Zelvo.Element_is_point_inside_aperture(e, 1.0), TypeError,
     "Element_is_point_inside_aperture expected 3 arguments, got 2"),
    (lambda e: _Zelvo.GenericField_set_length(e, "2"), TypeError,
     "in method 'GenericField_set_length', argument 2 of type 'double'"),
    (lambda e: _Zelvo.GenericField_set_length(None, 1.0), TypeError,
     "in method 'GenericField_set_length', argument 1 of type 'GenericField *'"),
    (lambda e: _Zelvo.GenericField_set_length(e), TypeError, "GenericField_set_length expected 2 arguments, got 1"),
    (lambda e: _Zelvo.GenericField_enable_end_fields(Zelvo.Bunch6d()), TypeError,
     "in method 'GenericField_enable_end_fields', argument 1 of type 'GenericField *'"),
    (lambda e: _Zelvo.delete_Drift(Zelvo.Multipole()), TypeError, "in method 'delete_Drift', argument 1 of type 'Drift *'"),
]


@pytest.mark.parametrize("call, exception, text", ARGUMENT_ERRORS)
def test_argument_errors_change_nothing(call, exception, text):
    e = Zelvo.Drift(1.5)
    e.set_name("kept")
    e.set_aperture(0.01)
    with pytest.raises(exception) as caught:
        call(e)
    if text is not None:
        assert str(caught.value) == text
    assert e.get_name() == "kept" and e.get_length() == 1.5 and e.get_nsteps() == 1
    assert (e.get_aperture_shape(), e.get_aperture_x()) == ("circular", 0.01)


@pytest.mark.parametrize("value, expected", [(1, 1.0), (1.0, 1.0), (True, 1.0), (np.float64(2.5), 2.5), (-3, -3.0)])
def test_numbers_for_a_length(value, expected):
    e = Zelvo.ConstantField()
    _Zelvo.GenericField_set_length(e, value)
    assert e.get_length() == expected and type(e.get_length()) is float


def test_delete_accepts_none_and_a_proxy_used_after_delete_is_refused():
    assert _Zelvo.delete_Drift(None) is None
    assert _Zelvo.delete_Element(None) is None
    e = Zelvo.Drift(1.0)
    survivor = e.__assign__(e)
    _Zelvo.delete_Drift(e)
    with pytest.raises(TypeError, match="argument 1 of type 'Element const \\*'"):
        e.get_length()
    assert survivor.get_length() == 1.0     # another holder keeps the element


@pytest.mark.parametrize("cls", FIELD_CLASSES, ids=lambda c: c.__name__)
def test_field_elements_reach_the_generic_field_and_solver_functions(cls):
    e = cls()
    _Zelvo.GenericField_set_length(e, 2.0)
    assert e.get_length() == REPORTED_LENGTH.get(cls.__name__, 2.0)
    _Zelvo.GenericField_enable_end_fields(e)
    _Zelvo.GenericField_enable_end_fields(e)
    _Zelvo.GenericField_disable_end_fields(e)
    _Zelvo.GenericField_disable_end_fields(e)
    assert _Zelvo.Parallel_ODE_Solver_get_odeint_algorithm(e) == "rk2"
    assert _Zelvo.Parallel_ODE_Solver_get_odeint_epsabs(e) == 0.001 and e.get_odeint_epsrel() == 0.0
    assert _Zelvo.Parallel_ODE_Solver_set_odeint_algorithm(e, "rk4") is True
    e.set_odeint_epsabs(1e-9)
    e.set_odeint_epsrel(1e-7)
    clone = e.clone()
    assert (clone.get_odeint_algorithm(), clone.get_odeint_epsabs(), clone.get_odeint_epsrel()) == ("rk4", 1e-9, 1e-7)
    assert clone.get_length() == REPORTED_LENGTH.get(cls.__name__, 2.0)
    assert cls().get_odeint_algorithm() == "rk2"


def test_a_longer_constant_field_extends_its_field():
    e = Zelvo.ConstantField(1.0)
    e.set_static_Bfield(0, 0, 1.5)
    assert e.get_field(0, 0, 1500, 0)[1][2] == 0.0
    e.set_length(2.0)
    assert e.get_field(0, 0, 1500, 0)[1][2] == 1.5 and e.get_field(0, 0, 2000, 0)[1][2] == 1.5
    assert e.get_field(0, 0, 2000.001, 0)[1][2] == 0.0


def test_proxies_release_what_they_hold():
    # A solenoid's clone carries its field table (about 8 MB): a thousand
    # clones, assignments, calls through base classes and releases through a
    # base's destructor leave the peak memory far below what keeping them
    # would take.
    import resource
    source = Zelvo.Solenoid(0.1, 1.0, 0.01) if hasattr(Zelvo, "Solenoid") else None
    if source is None:
        pytest.skip("needs an element with a large state")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss   # KiB
    for i in range(1000):
        clone = source.clone()
        shared = clone.__assign__(source)
        _Zelvo.Element_get_length(clone)
        _Zelvo.Element_set_name(shared, "x")
        if i % 2:
            # A base's destructor releases a derived proxy's element too.
            _Zelvo.delete_Element(shared)
            _Zelvo.delete_Element(clone)
            assert not clone.thisown
        del clone, shared
    grown_MiB = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    assert grown_MiB < 500, grown_MiB


def test_many_points_are_the_single_points_on_any_thread_count():
    elements = [Zelvo.Multipole(0.5, np.array([0.1, 2.0 + 1.0j, -30.0])), Zelvo.AdiabaticMatchingDevice(0.5, 2.0, 3.0)]
    if hasattr(Zelvo, "Quadrupole"):
        elements.append(Zelvo.Quadrupole(0.5, 1000.0))
    rng = np.random.default_rng(7)
    x, y, z = rng.uniform(-5, 5, 33), rng.uniform(-5, 5, 33), rng.uniform(-10, 510, 33)
    saved = Zelvo.cvar.number_of_threads
    try:
        for e in elements:
            single = [e.get_field(x[i], y[i], z[i], 0.0) for i in range(len(x))]
            for threads in thread_counts(1, 4):
                Zelvo.cvar.number_of_threads = threads
                E, B = e.get_field(x, y, z, np.zeros(1))
                np.testing.assert_array_equal(E, [s[0] for s in single])
                np.testing.assert_array_equal(B, [s[1] for s in single])
    finally:
        Zelvo.cvar.number_of_threads = saved

