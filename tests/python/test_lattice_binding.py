"""The Lattice, Lattice_view and element-placement functions at the Python
boundary: overload dispatch, argument and overload texts, None, and the
results' kinds."""

import math

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo


def overload_text(function, prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n" % function
            + "\n".join("    %s" % p for p in prototypes))


def shapes(name, first, tail):
    """The five placement prototypes of append, append_ref and the Element insertions."""
    return ["%s(%s)" % (name, first),
            "%s(%s,double,double,double,std::string const &)" % (name, first),
            "%s(%s,double,double,double)" % (name, first),
            "%s(%s,double,double,double,double,double,double,std::string const &)" % (name, first),
            "%s(%s,double,double,double,double,double,double)" % (name, first)][:tail]


APPEND = shapes("Lattice::append", "std::shared_ptr< Element const >", 5)
APPEND_REF = shapes("Lattice::append_ref", "std::shared_ptr< Element >", 5)
INSERT = shapes("Element::insert", "std::shared_ptr< Element const >", 5)
INSERT_REF = shapes("Element::insert_ref", "std::shared_ptr< Element >", 5)
INSERT_AFTER = shapes("Element::insert_after", "std::shared_ptr< Element const >", 5)
INSERT_REF_AFTER = ["Element::insert_ref_after(std::shared_ptr< Element >,double,double,double,double,double,double,"
                    "std::string const &)",
                    "Element::insert_ref_after(std::shared_ptr< Element >,double,double,double,double,double,double)"]
TRACK = ["Lattice::track(Beam)", "Lattice::track(Bunch6d const &)"]
BTRACK = ["Lattice::btrack(Beam)", "Lattice::btrack(Bunch6d const &)"]
VIEW_TRACK = ["Lattice_view::track(Beam)", "Lattice_view::track(Bunch6d const &)"]
GETITEM = ["Lattice::__getitem__(int)", "Lattice::__getitem__(char const *)"]
TABLE = ["Lattice::get_transport_table(char const *) const", "Lattice::get_transport_table() const"]
ACCEPT = ["Lattice::accept(Visitor &)", "Lattice::accept(ConstVisitor &) const"]
NEW_LATTICE = ["Lattice::Lattice()", "Lattice::Lattice(Lattice const &)", "Lattice::Lattice(std::string const &)"]
BY_NAME = ["Lattice::get_elements_by_name(char const *) const", "Lattice::get_elements_by_name(char const *)"]
SET_OFFSETS = ["Element::set_offsets(double,double,double,double,double,double,std::string const &)",
               "Element::set_offsets(double,double,double,double,double,double)",
               "Element::set_offsets(double,double,double,double,double)",
               "Element::set_offsets(double,double,double,double)",
               "Element::set_offsets(double,double,double)",
               "Element::set_offsets(MatrixNd const &)"]
SCATTER = ["Element::scatter_element(double,double,double,double,double,double,std::string const &)",
           "Element::scatter_element(double,double,double,double,double,double)"]
GET_S = ["Element::get_S(std::string const &) const", "Element::get_S() const"]
TYPED = ["rf_elements", "quadrupoles", "correctors", "multipoles", "sextupoles", "solenoids", "lattices", "sbends",
         "drifts", "coils", "screens", "bpms"]


def placed():
    """A lattice holding a drift and a quadrupole by reference."""
    lattice = Zelvo.Lattice()
    d, q = Zelvo.Drift(1.0), Zelvo.Quadrupole(0.5, 1000.0, 1.0)
    lattice.append_ref(d)
    lattice.append_ref(q)
    return lattice, d, q


def a_bunch():
    return Zelvo.Bunch6d(938.272088, 1.0, 1.0, np.array([[1.0, 0, 0, 0, 0, 1000.0]]))


# (call, exception class, expected text; None: the overload text alone, a
# str ending in "\n" with "+" in front: that text then the overload text)
def error_cases():
    L, d, q = placed()
    view = Zelvo.Lattice_view(L, d, q)
    b = a_bunch()
    E = Zelvo.Drift()
    cases = [
        # ---- appending
        ("append 2 numbers", lambda: L.append(E, 1, 2), TypeError, overload_text("Lattice_append", APPEND)),
        ("append nothing", lambda: _Zelvo.Lattice_append(L), TypeError, overload_text("Lattice_append", APPEND)),
        ("append None", lambda: L.append(None), TypeError,
         "in method 'Lattice_append', argument 2 of type 'std::shared_ptr< Element const >'\nAdditional information:\n"
         + overload_text("Lattice_append", APPEND)),
        ("append_ref a bunch", lambda: L.append_ref(b), TypeError,
         "in method 'Lattice_append_ref', argument 2 of type 'std::shared_ptr< Element >'\nAdditional information:\n"
         + overload_text("Lattice_append_ref", APPEND_REF)),
        ("append reference 3", lambda: L.append(E, 0, 0, 0, 3), TypeError,
         "in method 'Lattice_append', argument 6 of type 'std::string const &'\nAdditional information:\n"
         + overload_text("Lattice_append", APPEND)),
        ("append x as text", lambda: L.append(E, "0", 0, 0), TypeError,
         "in method 'Lattice_append', argument 3 of type 'double'\nAdditional information:\n"
         + overload_text("Lattice_append", APPEND)),
        ("append 9 values", lambda: L.append(E, 0, 0, 0, 0, 0, 0, "entrance", 1), TypeError,
         "Lattice_append expected at most 9 arguments, got 10\nAdditional information:\n"
         + overload_text("Lattice_append", APPEND)),
        ("insert None", lambda: L.insert(None), TypeError,
         "in method 'Lattice_insert', argument 2 of type 'std::shared_ptr< Lattice const >'"),
        ("insert_ref a drift", lambda: L.insert_ref(E), TypeError,
         "in method 'Lattice_insert_ref', argument 2 of type 'std::shared_ptr< Lattice >'"),
        # ---- construction, assignment, members
        ("new_Lattice(None)", lambda: Zelvo.Lattice(None), TypeError,
         "invalid null reference in method 'new_Lattice', argument 1 of type 'Lattice const &'"),
        ("new_Lattice two", lambda: Zelvo.Lattice(L, L), TypeError,
         "new_Lattice expected at most 1 arguments, got 2\nAdditional information:\n"
         + overload_text("new_Lattice", NEW_LATTICE)),
        ("verbosity 1.5", lambda: _Zelvo.Lattice_verbosity_set(L, 1.5), TypeError,
         "in method 'Lattice_verbosity_set', argument 2 of type 'int'"),
        ("verbosity 2**40", lambda: _Zelvo.Lattice_verbosity_set(L, 2**40), OverflowError,
         "in method 'Lattice_verbosity_set', argument 2 of type 'int'"),
        ("size of None", lambda: _Zelvo.Lattice_size(None), TypeError,
         "in method 'Lattice_size', argument 1 of type 'Lattice const *'"),
        ("lost particles of a drift", lambda: _Zelvo.Lattice_get_lost_particles(E), TypeError,
         "in method 'Lattice_get_lost_particles', argument 1 of type 'Lattice const *'"),
        ("t0 as text", lambda: L.set_t0("0"), TypeError, "in method 'Lattice_set_t0', argument 2 of type 'double'"),
        ("autophase None", lambda: L.autophase(None), TypeError,
         "invalid null reference in method 'Lattice_autophase', argument 2 of type 'Bunch6d const &'"),
        # ---- tracking, tables, visiting, indexing
        ("track None", lambda: L.track(None), TypeError,
         "invalid null reference in method 'Lattice_track', argument 2 of type 'Bunch6d const &'\n"
         "Additional information:\n" + overload_text("Lattice_track", TRACK)),
        ("btrack a drift", lambda: L.btrack(E), TypeError,
         "in method 'Lattice_btrack', argument 2 of type 'Bunch6d const &'\nAdditional information:\n"
         + overload_text("Lattice_btrack", BTRACK)),
        ("track nothing", lambda: _Zelvo.Lattice_track(L), TypeError, overload_text("Lattice_track", TRACK)),
        ("track with a None lattice", lambda: _Zelvo.Lattice_track(None, b), TypeError,
         "in method 'Lattice_track', argument 1 of type 'Lattice *'\nAdditional information:\n"
         + overload_text("Lattice_track", TRACK)),
        ("table None", lambda: L.get_transport_table(None), TypeError,
         "in method 'Lattice_get_transport_table', argument 2 of type 'char const *'\nAdditional information:\n"
         + overload_text("Lattice_get_transport_table", TABLE)),
        ("accept None", lambda: L.accept(None), TypeError,
         "invalid null reference in method 'Lattice_accept', argument 2 of type 'Visitor &'"),
        ("accept a bunch", lambda: L.accept(b), TypeError,
         "in method 'Lattice_accept', argument 2 of type 'ConstVisitor &'\nAdditional information:\n"
         + overload_text("Lattice_accept", ACCEPT)),
        ("index 2**40", lambda: L[2**40], TypeError,
         "in method 'Lattice___getitem__', argument 2 of type 'char const *'\nAdditional information:\n"
         + overload_text("Lattice___getitem__", GETITEM)),
        ("index None", lambda: L[None], TypeError,
         "in method 'Lattice___getitem__', argument 2 of type 'char const *'\nAdditional information:\n"
         + overload_text("Lattice___getitem__", GETITEM)),
        ("index -1", lambda: L[-1], RuntimeError, "error: index out of range"),
        ("index size", lambda: L[2], RuntimeError, "error: index out of range"),
        ("pattern None", lambda: L.get_elements_by_name(None), TypeError,
         "in method 'Lattice_get_elements_by_name', argument 2 of type 'char const *'\nAdditional information:\n"
         + overload_text("Lattice_get_elements_by_name", BY_NAME)),
        ("screens of a drift", lambda: _Zelvo.Lattice_get_bunch_at_screens(E), TypeError,
         "in method 'Lattice_get_bunch_at_screens', argument 1 of type 'Lattice const *'"),
        ("nbpms of None", lambda: _Zelvo.Lattice_get_nbpms(None), TypeError,
         "in method 'Lattice_get_nbpms', argument 1 of type 'Lattice const *'"),
        # ---- views
        ("view of a drift", lambda: Zelvo.Lattice_view(E, d, q), TypeError,
         "in method 'new_Lattice_view', argument 1 of type 'std::shared_ptr< Lattice >'"),
        ("view to a bunch", lambda: Zelvo.Lattice_view(L, d, b), TypeError,
         "in method 'new_Lattice_view', argument 3 of type 'std::shared_ptr< Element >'"),
        ("view of two", lambda: _Zelvo.new_Lattice_view(L, d), TypeError,
         "new_Lattice_view expected 3 arguments, got 2"),
        ("view track None", lambda: view.track(None), TypeError,
         "invalid null reference in method 'Lattice_view_track', argument 2 of type 'Bunch6d const &'\n"
         "Additional information:\n" + overload_text("Lattice_view_track", VIEW_TRACK)),
        ("view track three", lambda: _Zelvo.Lattice_view_track(view, b, b), TypeError,
         "Lattice_view_track expected at most 2 arguments, got 3\nAdditional information:\n"
         + overload_text("Lattice_view_track", VIEW_TRACK)),
        ("None view", lambda: _Zelvo.Lattice_view_autophase(None, b), TypeError,
         "in method 'Lattice_view_autophase', argument 1 of type 'Lattice_view *'"),
        ("view autophase None", lambda: view.autophase(None), TypeError,
         "invalid null reference in method 'Lattice_view_autophase', argument 2 of type 'Bunch6d const &'"),
        # ---- element placement and editing
        ("set_offsets 2", lambda: q.set_offsets(0.1, 0.2), TypeError, overload_text("Element_set_offsets", SET_OFFSETS)),
        ("set_offsets 8", lambda: q.set_offsets(0, 0, 0, 0, 0, 0, "entrance", 0), TypeError,
         "Element_set_offsets expected at most 8 arguments, got 9\nAdditional information:\n"
         + overload_text("Element_set_offsets", SET_OFFSETS)),
        ("set_offsets reference None", lambda: q.set_offsets(0, 0, 0, 0, 0, 0, None), TypeError,
         "invalid null reference in method 'Element_set_offsets', argument 8 of type 'std::string const &'\n"
         "Additional information:\n" + overload_text("Element_set_offsets", SET_OFFSETS)),
        ("set_offsets reference 1", lambda: q.set_offsets(0, 0, 0, 0, 0, 0, 1), TypeError,
         "in method 'Element_set_offsets', argument 8 of type 'std::string const &'\nAdditional information:\n"
         + overload_text("Element_set_offsets", SET_OFFSETS)),
        ("set_offsets of a complex row", lambda: q.set_offsets(np.ones(7, complex)), TypeError, None),
        ("scatter 5", lambda: q.scatter_element(0, 0, 0, 0, 0), TypeError,
         overload_text("Element_scatter_element", SCATTER)),
        ("scatter text", lambda: q.scatter_element(0, 0, 0, "0", 0, 0), TypeError,
         "in method 'Element_scatter_element', argument 5 of type 'double'\nAdditional information:\n"
         + overload_text("Element_scatter_element", SCATTER)),
        ("get_S None", lambda: q.get_S(None), TypeError,
         "invalid null reference in method 'Element_get_S', argument 2 of type 'std::string const &'\n"
         "Additional information:\n" + overload_text("Element_get_S", GET_S)),
        ("get_offsets None", lambda: _Zelvo.Element_get_offsets(None), TypeError,
         "in method 'Element_get_offsets', argument 1 of type 'Element const *'"),
        ("effect None", lambda: q.add_collective_effect(None), TypeError,
         "in method 'Element_add_collective_effect', argument 2 of type 'std::shared_ptr< CollectiveEffect >'"),
        ("effect a drift", lambda: q.add_collective_effect(E), TypeError,
         "in method 'Element_add_collective_effect', argument 2 of type 'std::shared_ptr< CollectiveEffect >'"),
        ("clear effects of None", lambda: _Zelvo.Element_clear_collective_effects(None), TypeError,
         "in method 'Element_clear_collective_effects', argument 1 of type 'Element *'"),
        ("remove None", lambda: _Zelvo.Element_remove(None), TypeError,
         "in method 'Element_remove', argument 1 of type 'Element *'"),
        ("replace_with None", lambda: q.replace_with(None), TypeError,
         "in method 'Element_replace_with', argument 2 of type 'std::shared_ptr< Element >'"),
        ("replace_with two", lambda: _Zelvo.Element_replace_with(q), TypeError,
         "Element_replace_with expected 2 arguments, got 1"),
        ("insert 3", lambda: q.insert(E, 0), TypeError, overload_text("Element_insert", INSERT)),
        ("insert 7", lambda: q.insert(E, 0, 0, 0, 0, 0), TypeError, overload_text("Element_insert", INSERT)),
        ("insert 10", lambda: q.insert(E, 0, 0, 0, 0, 0, 0, "entrance", 0), TypeError,
         "Element_insert expected at most 9 arguments, got 10\nAdditional information:\n"
         + overload_text("Element_insert", INSERT)),
        ("insert None", lambda: q.insert(None), TypeError,
         "in method 'Element_insert', argument 2 of type 'std::shared_ptr< Element const >'\nAdditional information:\n"
         + overload_text("Element_insert", INSERT)),
        ("insert reference None", lambda: q.insert(E, 0, 0, 0, None), TypeError,
         "invalid null reference in method 'Element_insert', argument 6 of type 'std::string const &'\n"
         "Additional information:\n" + overload_text("Element_insert", INSERT)),
        ("insert 9 reference None", lambda: q.insert(E, 0, 0, 0, 0, 0, 0, None), TypeError,
         "invalid null reference in method 'Element_insert', argument 9 of type 'std::string const &'\n"
         "Additional information:\n" + overload_text("Element_insert", INSERT)),
        ("insert x text", lambda: q.insert(E, "a", 0, 0), TypeError,
         "in method 'Element_insert', argument 3 of type 'double'\nAdditional information:\n"
         + overload_text("Element_insert", INSERT)),
        ("insert_ref a bunch", lambda: q.insert_ref(b), TypeError,
         "in method 'Element_insert_ref', argument 2 of type 'std::shared_ptr< Element >'\nAdditional information:\n"
         + overload_text("Element_insert_ref", INSERT_REF)),
        ("insert_after 4", lambda: q.insert_after(E, 0, 0), TypeError,
         overload_text("Element_insert_after", INSERT_AFTER)),
        ("insert_ref_after alone", lambda: q.insert_ref_after(E), TypeError,
         overload_text("Element_insert_ref_after", INSERT_REF_AFTER)),
        ("insert_ref_after 5", lambda: q.insert_ref_after(E, 0, 0, 0), TypeError,
         overload_text("Element_insert_ref_after", INSERT_REF_AFTER)),
    ]
    for kind in TYPED:
        function = "Lattice_get_" + kind
        prototypes = ["Lattice::get_%s()" % kind, "Lattice::get_%s() const" % kind]
        cases.append(("%s of None" % function, (lambda f=function: getattr(_Zelvo, f)(None)), TypeError,
                      "in method '%s', argument 1 of type 'Lattice *'\nAdditional information:\n" % function
                      + overload_text(function, prototypes)))
        cases.append(("%s of two" % function, (lambda f=function: getattr(_Zelvo, f)(L, L)), TypeError,
                      "%s expected at most 1 arguments, got 2\nAdditional information:\n" % function
                      + overload_text(function, prototypes)))
    return cases


ERROR_CASES = error_cases()


@pytest.mark.parametrize("name, call, error, text", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_argument_and_overload_texts(name, call, error, text):
    with pytest.raises(error) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text


def test_refused_calls_change_nothing():
    L, d, q = placed()
    for call in (lambda: L.append(None), lambda: L.append(d, "x", 0, 0), lambda: L.insert(None),
                 lambda: q.insert(None), lambda: q.insert_ref(Zelvo.Drift(), 0, "y", 0), lambda: q.replace_with(None)):
        with pytest.raises(TypeError):
            call()
        assert L.size() == 2 and L[0] is not None and type(L[1]) is Zelvo.Quadrupole


# ---------------------------------------------------------------- dispatch that succeeds

@pytest.mark.parametrize("arguments, offset", [
    ((), (0, 0, 0)),
    ((0.001, 0.002, 0.003), (1, 2, 3)),
    ((0.001, 0.002, 0.003, "center"), (1, 2, 3)),
    ((1, 2, 3, 0, 0, 0), (1000, 2000, 3000)),          # ints for doubles
    ((0.001, 0, 0, 0, 0, 0, "exit"), (1, 0, 0)),
])
def test_append_shapes_place_the_element(arguments, offset):
    for method in ("append", "append_ref"):
        L = Zelvo.Lattice()
        e = Zelvo.Quadrupole(0.4, 1000.0, 1.0)
        getattr(L, method)(e, *arguments)
        assert L.size() == 1
        np.testing.assert_allclose(L[0].get_offsets().get_origin().ravel(), offset, rtol=1e-15, atol=1e-15)


def test_track_and_accept_choose_by_the_argument_kind():
    L, d, q = placed()
    b = a_bunch()
    assert type(L.track(b)) is Zelvo.Bunch6d and type(L.btrack(b)) is Zelvo.Bunch6d
    assert type(L.track(Zelvo.Beam(b))) is Zelvo.Beam and type(L.btrack(Zelvo.Beam(b))) is Zelvo.Beam
    beam = Zelvo.Beam(2, b, 1.0)
    assert type(L.track(beam[1])) is Zelvo.Bunch6d    # a bunch of a beam is a bunch
    assert L.accept(Zelvo.Visitor()) is None and L.accept(Zelvo.ConstVisitor()) is None
    assert L.autophase(b) == pytest.approx(1000.0, rel=1e-15)
    assert math.isnan(Zelvo.Lattice().autophase(Zelvo.Bunch6d(0)))
    assert L.set_t0(1.0) is None and L.unset_t0() is None
    assert L.get_transport_table("%S %mean_x").shape == (3, 2)


def test_verbosity_and_assignment():
    a, d, q = placed()
    a.verbosity = 2
    b = Zelvo.Lattice()
    b.append(Zelvo.Drift(3.0))
    result = a.__assign__(b)
    assert a.verbosity == 2 and a.size() == 1 and a.get_length() == 3.0
    del a
    assert type(result) is Zelvo.Lattice and result.size() == 1 and result.get_length() == 3.0
    copy = Zelvo.Lattice(result)
    assert copy.verbosity == 0 and copy.size() == 1
    copy[0].set_name("copy")
    assert result[0].get_name() == ""


def test_offsets_as_numbers_and_as_a_row(capfd):
    L, d, q = placed()
    q.set_offsets(0.001, 0, 0)
    f = q.get_offsets()
    assert type(f).__name__ == "Frame" and f.thisown
    np.testing.assert_allclose(f.get_origin().ravel(), [1, 0, 0], rtol=1e-15)
    np.testing.assert_allclose(np.hstack([f.get_nx(), f.get_ny(), f.get_nz()]), np.eye(3), atol=1e-15)
    # A yaw about the entrance turns the z axis in the x-z plane.
    q.set_offsets(0, 0, 0, 0, 0, 0.1)
    assert q.get_offsets().get_nz().ravel() @ [0, 0, 1] == pytest.approx(math.cos(0.1), rel=1e-14)
    # One row of the stored form: x, y, z mm, quaternion w, x, y, z.
    q.set_offsets(np.array([5.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0]))
    np.testing.assert_allclose(q.get_offsets().get_origin().ravel(), [5, -1, 0], rtol=1e-15)
    capfd.readouterr()
    with pytest.raises(ValueError, match="needs a row of seven values"):
        q.set_offsets(0.5)             # one value: refused by the core, nothing changed
    assert capfd.readouterr().err != ""
    np.testing.assert_allclose(q.get_offsets().get_origin().ravel(), [5, -1, 0], rtol=1e-15)
    with pytest.raises(ValueError, match="^argument 'reference' must be either 'entrance', 'center', or 'exit'$"):
        q.set_offsets(0.002, 0, 0, 0, 0, 0, "middle")
    assert capfd.readouterr().err == ("error: argument 'reference' must be either 'entrance', 'center', or 'exit'\n")
    np.testing.assert_allclose(q.get_offsets().get_origin().ravel(), [5, -1, 0], rtol=1e-15)


def test_collective_effects_base_is_not_made_from_python():
    assert not hasattr(_Zelvo, "new_CollectiveEffect") and not hasattr(_Zelvo, "CollectiveEffect_swiginit")
    assert Zelvo.Drift().clear_collective_effects() is None


# An element placed nowhere has no container to edit: RuntimeError with the
# reason.
@pytest.mark.parametrize("call, text", [
    (lambda e: e.set_offsets(0.001, 0, 0), "Element::set_offsets() can be used only for elements placed in a Lattice "
                                           "or in a Volume."),
    (lambda e: e.scatter_element(1, 1, 1, 1, 1, 1), "Element::set_offsets() can be used only"),
    (lambda e: e.get_offsets(), "Element::get_offsets() can be used only for elements placed in a Lattice or in a "
                                "Volume."),
    (lambda e: e.remove(), "Element::remove() can be called only for elements placed in a Lattice or in a Volume."),
    (lambda e: e.replace_with(Zelvo.Drift()), "Element::replace_with() can be called only for elements placed in a "
                                              "Lattice."),
    (lambda e: e.insert(Zelvo.Drift()), "Element::insert() can be called only for elements placed in a Lattice."),
    (lambda e: e.insert_ref(Zelvo.Drift(), 0, 0, 0), "Element::insert() can be called only"),
    (lambda e: e.insert_after(Zelvo.Drift()), "Element::insert_after() can be called only for elements placed in a "
                                              "Lattice."),
    (lambda e: e.insert_ref_after(Zelvo.Drift(), 0, 0, 0, 0, 0, 0), "Element::insert_after() can be called only"),
])
def test_elements_in_no_container(call, text):
    e = Zelvo.Quadrupole(0.5)
    with pytest.raises(RuntimeError) as error:
        call(e)
    assert str(error.value).startswith(text)
    assert math.isnan(e.get_S()) and math.isnan(e.get_S("entrance"))


def test_scatter_draws_from_the_module_generator():
    L, d, q = placed()
    q.scatter_element(0, 0, 0, 0, 0, 0)
    np.testing.assert_array_equal(q.get_offsets().get_origin().ravel(), [0, 0, 0])
    origins = []
    for _ in range(2):
        Zelvo.rng_set_seed(123) if hasattr(Zelvo, "rng_set_seed") else pytest.skip("no seed setter")
        q.scatter_element(1.0, 2.0, 0, 0, 0, 0, "center")
        origins.append(q.get_offsets().get_origin().ravel())
    np.testing.assert_array_equal(origins[0], origins[1])
    assert origins[0][0] != 0 and origins[0][1] != 0


def test_get_S_along_nested_lattices():
    inner = Zelvo.Lattice()
    q = Zelvo.Quadrupole(0.4)
    inner.append(Zelvo.Drift(0.6))
    inner.append_ref(q)
    outer = Zelvo.Lattice()
    outer.append(Zelvo.Drift(1.0))
    outer.append_ref(inner)
    assert q.get_S("entrance") == pytest.approx(1.6, rel=1e-15)
    assert q.get_S("center") == pytest.approx(1.8, rel=1e-15)
    assert q.get_S() == q.get_S("exit") == pytest.approx(2.0, rel=1e-15)
    assert inner.get_S("entrance") == pytest.approx(1.0, rel=1e-15)
