"""Elements and visitors written in Python: UserElement maps whole bunches,
UserVisitor walks lattices, elements come back as their own classes, and the
contracts of the directors behind them (clones, disowning, result
conversions, base calls, errors)."""

import gc
import sys
import textwrap
import weakref

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo

from conftest import run_python


def bunch(n=3, S=0.0):
    M = np.zeros((n, 6))
    M[:, 0] = np.arange(n)
    M[:, 5] = 100.0
    b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, M)
    b.S = S
    return b


def train(count):
    beam = Zelvo.Beam()
    for i in range(count):
        beam.append(bunch(2 + i))
    return beam


class Kick(Zelvo.UserElement):
    """Adds 1 mrad to x' of every particle forward and removes it backward."""

    def __init__(self, length=0.0):
        super().__init__(length)
        self.seen = []

    def track(self, b):
        self.seen.append(("track", b.size(), b.S))
        for p in b:
            p.xp += 1.0

    def btrack(self, b):
        self.seen.append(("btrack", b.size(), b.S))
        for p in b:
            p.xp -= 1.0


# ---------------------------------------------------------------- UserElement

def test_track_and_btrack_map_each_bunch_in_order_and_move_S():
    kick = Kick(2.0)
    lattice = Zelvo.Lattice()
    lattice.append_ref(kick)
    out = lattice.track(train(3))
    assert kick.seen == [("track", 2, 0.0), ("track", 3, 0.0), ("track", 4, 0.0)]
    assert [out[i].S for i in range(3)] == [2.0, 2.0, 2.0]
    for i in range(3):
        np.testing.assert_array_equal(out[i].get_phase_space("%xp")[:, 0], 1.0)
    kick.seen.clear()
    back = lattice.btrack(out)
    assert kick.seen == [("btrack", 2, 2.0), ("btrack", 3, 2.0), ("btrack", 4, 2.0)]
    assert [back[i].S for i in range(3)] == [0.0, 0.0, 0.0]
    np.testing.assert_array_equal(back[0].get_phase_space("%xp")[:, 0], 0.0)


def test_the_plain_class_reports_and_leaves_the_bunch(capfd):
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.UserElement(2.0))
    capfd.readouterr()
    b = bunch()
    out = lattice.track(b)
    assert "track(Bunch6d) must be overridden in UserElement subclass" in capfd.readouterr().err
    assert out.S == 2.0
    np.testing.assert_array_equal(out.get_phase_space(), b.get_phase_space())
    lattice.btrack(out)
    assert "btrack(Bunch6d) must be overridden in UserElement subclass" in capfd.readouterr().err


def test_a_base_call_from_an_override_writes_once_and_is_not_reentered(capfd):
    class Polite(Zelvo.UserElement):
        entered = 0

        def track(self, b):
            Polite.entered += 1
            Zelvo.UserElement.track(self, b)

    e = Polite(1.0)
    capfd.readouterr()
    assert e.track(bunch()) is None
    assert Polite.entered == 1
    assert capfd.readouterr().err.count("track(Bunch6d) must be overridden") == 1


def test_an_error_in_track_reaches_the_script_and_the_lattice_tracks_again():
    class Failing(Zelvo.UserElement):
        fail = True

        def track(self, b):
            if self.fail:
                raise ValueError("no map today")

    e = Failing(1.0)
    lattice = Zelvo.Lattice()
    lattice.append_ref(e)
    with pytest.raises(ValueError, match="^no map today$"):
        lattice.track(bunch())
    e.fail = False
    assert lattice.track(bunch()).S == 1.0


def test_the_lent_bunch_is_refused_after_the_call():
    class Keeper(Zelvo.UserElement):
        def track(self, b):
            self.kept, self.particle = b, b[0]
            assert b.size() == 3

    e = Keeper()
    e.track(bunch())  # a script's own call: its bunch is passed as it is
    lattice = Zelvo.Lattice()
    lattice.append_ref(e)
    lattice.track(bunch())
    for use in (lambda: e.kept.size(), lambda: e.particle.x):
        with pytest.raises(ReferenceError):
            use()


def test_without_an_override_the_unprotected_operations_run_the_core_ones():
    class Bare(Zelvo.UserElement):
        pass

    class BareField(Zelvo.UserField):
        pass

    for e in (Bare(2.0), BareField(2.0)):
        Zelvo.Element.set_width(e, 0.4)
        Zelvo.Element.set_height(e, 0.2)
        assert (Zelvo.Element.get_width(e), Zelvo.Element.get_height(e)) == (0.4, 0.2)
        assert Zelvo.Element.get_length(e) == 2.0
    f = BareField(2.0)
    Zelvo.GenericField.set_length(f, 3.0)
    assert f.get_length() == 2.0


@pytest.mark.parametrize("args, length", [((), 0.0), ((2,), 2.0), ((1.5,), 1.5)])
def test_construction_of_plain_objects(args, length):
    assert Zelvo.UserElement(*args).get_length() == length
    assert Zelvo.UserField(*args).get_length() == length


@pytest.mark.parametrize("function", ["new_UserElement", "new_UserField"])
def test_the_constructor_texts(function):
    cls = function[4:]
    with pytest.raises(TypeError) as raised:
        getattr(_Zelvo, function)(None, "x")
    assert str(raised.value) == (
        "in method '%s', argument 2 of type 'double'\nAdditional information:\n"
        "Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
        "    %s::%s(double)\n    %s::%s(PyObject *)" % (function, function, cls, cls, cls, cls))


# ---------------------------------------------------------------- results and contracts

class Field(Zelvo.UserField):
    def __init__(self, result):
        super().__init__(1.0)
        self.result = result

    def get_field(self, x, y, z, t):
        return self.result


@pytest.mark.parametrize("result", [
    ([1.0, 2.0, 3.0], [4.0, 5.0, 6.0]),
    [(1, 2, 3), (4, 5, 6)],
    (np.array([1.0, 2.0, 3.0, 99.0]), np.array([4.0, 5.0, 6.0, 99.0, 98.0])),
], ids=["tuple of lists", "list of tuples", "longer arrays"])
def test_field_results_that_convert(result):
    E, B = Zelvo.Element.get_field(Field(result), 0.0, 0.0, 0.0, 0.0)
    np.testing.assert_array_equal(E, [1, 2, 3])
    np.testing.assert_array_equal(B, [4, 5, 6])


@pytest.mark.parametrize("result", [([1, 2, 3], [4, 5, 6], [7, 8, 9]), np.arange(6.0), None, ([1, 2, 3],),
                                    {"E": 1, "B": 2}], ids=["three items", "one array", "None", "one item", "dict"])
def test_a_field_result_that_is_no_pair_ends_the_call_with_a_type_error(result):
    with pytest.raises(TypeError) as raised:
        Zelvo.Element.get_field(Field(result), 0.0, 0.0, 0.0, 0.0)
    assert str(raised.value) == "Return value must be a tuple (Numpy array, Numpy array)."
    lattice = Zelvo.Lattice()
    lattice.append_ref(Field(result))
    with pytest.raises(TypeError, match=r"^Return value must be a tuple \(Numpy array, Numpy array\)\.$"):
        lattice.track(bunch())


@pytest.mark.parametrize("result", [([1, 2], [4, 5, 6]), ([1, 2, 3], "abc"), ([1, 2, 3], np.zeros((2, 3)))],
                         ids=["two numbers", "a text", "two dimensions"])
def test_field_items_that_do_not_convert_end_the_tracking_with_a_type_error(result):
    lattice = Zelvo.Lattice()
    lattice.append_ref(Field(result))
    with pytest.raises(TypeError, match="^get_field must return") as raised:
        lattice.track(bunch())
    assert "Additional information" not in str(raised.value)


@pytest.mark.parametrize("method, value, kind", [
    ("get_width", "wide", "double"), ("get_length", None, "double"), ("should_stop", 1, "bool"),
    ("should_stop", None, "bool")])
def test_results_of_the_wrong_type(method, value, kind):
    if method == "should_stop":
        class V(Zelvo.UserVisitor):
            def visit(self, e):
                pass
        obj = V()
        call = lambda: Zelvo.Visitor.should_stop(obj)
    else:
        obj = Zelvo.UserElement.__new__(type("E", (Zelvo.UserElement,), {}))
        Zelvo.UserElement.__init__(obj, 1.0)
        call = lambda: getattr(Zelvo.Element, method)(obj)
    setattr(obj, method, lambda: value)
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == "SWIG director type mismatch in output value of type '%s'" % kind


def test_numbers_of_float_and_int_subclasses_are_accepted():
    class E(Zelvo.UserElement):
        def get_width(self):
            return np.float64(0.25)

        def get_height(self):
            return True

    e = E()
    assert (Zelvo.Element.get_width(e), Zelvo.Element.get_height(e)) == (0.25, 1.0)


def test_a_method_assigned_after_construction_is_the_one_called():
    f = Field(([0, 0, 0], [0, 0, 1]))
    assert Zelvo.Element.get_field(f, 0, 0, 0, 0)[1][2] == 1
    f.get_field = lambda x, y, z, t: ([0, 0, 0], [0, 0, 2])
    assert Zelvo.Element.get_field(f, 0, 0, 0, 0)[1][2] == 2
    del f.get_field
    assert Zelvo.Element.get_field(f, 0, 0, 0, 0)[1][2] == 1


def test_the_base_field_is_zero_and_comes_as_two_arrays():
    E, B = Zelvo.UserField(1.0).get_field(1.0, 2.0, 3.0, 4.0)
    assert E.shape == B.shape == (3,) and not E.any() and not B.any()
    with pytest.raises(TypeError, match="^in method 'UserField_get_field', argument 2 of type "):
        _Zelvo.UserField_get_field(Zelvo.UserField(), "x", 0.0, 0.0, 0.0)


def test_clones_and_disowning_keep_the_python_object_alive():
    e = Kick(1.0)
    count = sys.getrefcount(e)
    first = e.clone()
    assert sys.getrefcount(e) == count + 1  # each clone holds one reference
    second = e.clone()
    assert sys.getrefcount(e) == count + 2
    # A clone forwards to the same Python object; its core part is its own.
    assert isinstance(first, Zelvo.UserElement) and first is not e and first.get_length() == 1.0
    first.track(bunch())
    assert len(e.seen) == 1
    del first, second
    gc.collect()
    assert sys.getrefcount(e) == count  # the clones gave theirs back; the original holds none
    _Zelvo.disown_UserElement(e)
    assert sys.getrefcount(e) == count + 1
    third = e.clone()  # a clone of a disowned original holds a reference of its own too
    assert sys.getrefcount(e) == count + 2
    del third
    gc.collect()
    assert sys.getrefcount(e) == count + 1
    plain = Zelvo.UserElement()
    _Zelvo.disown_UserElement(plain)
    _Zelvo.disown_UserElement(plain)
    for name in ("disown_UserElement", "disown_UserField", "disown_UserVisitor"):
        with pytest.raises(TypeError, match="in method '%s', argument 1 of type '%s \\*'" % (name, name[7:])):
            getattr(_Zelvo, name)(bunch())


def test_disowning_twice_changes_nothing():
    f = Field(None)
    count = sys.getrefcount(f)
    _Zelvo.disown_UserField(f)
    _Zelvo.disown_UserField(f)
    assert sys.getrefcount(f) == count + 1


def test_an_element_handed_over_by_reference_outlives_its_script_object():
    lattice = Zelvo.Lattice()
    lattice.append_ref(Kick(1.0))  # the script keeps no reference
    gc.collect()
    out = lattice.track(bunch())
    np.testing.assert_array_equal(out.get_phase_space("%xp")[:, 0], 1.0)
    assert isinstance(lattice[0], Kick)


def test_clones_stored_by_a_lattice_give_their_references_back_with_it():
    e = Kick(1.0)
    count = sys.getrefcount(e)
    lattice = Zelvo.Lattice()
    for _ in range(3):
        lattice.append(e)  # stores a clone of e
    lattice.track(bunch())
    assert len(e.seen) == 3  # every clone forwards to e
    items = [lattice[i] for i in range(3)]
    assert all(isinstance(x, Zelvo.UserElement) and not isinstance(x, Kick) for x in items)
    del lattice
    gc.collect()
    assert sys.getrefcount(e) == count + 3  # the three clones the items hold
    del items
    gc.collect()
    assert sys.getrefcount(e) == count  # the clones are gone


# ---------------------------------------------------------------- elements as their own classes

def undulator():
    return Zelvo.Undulator(0.02, 1.5, 10)


def toroidal_harmonics():
    return Zelvo.ToroidalHarmonics(1.0, 0.1)


def dielectric():
    return Zelvo.BroadbandDielectricStructure(0.0, 0.0, 0.001, 0.001, 0.001, 0.003, 0.0, 10.0, 2)


FACTORIES = {Zelvo.Undulator: undulator, Zelvo.ToroidalHarmonics: toroidal_harmonics,
             Zelvo.BroadbandDielectricStructure: dielectric}
ELEMENT_CLASSES = [Zelvo.Quadrupole, Zelvo.AdiabaticMatchingDevice, Zelvo.Aperture_1d,
                   Zelvo.BroadbandDielectricStructure, Zelvo.Coil, Zelvo.Drift, Zelvo.Bpm, Zelvo.Screen,
                   Zelvo.Corrector, Zelvo.Multipole, Zelvo.SBend, Zelvo.Sextupole, Zelvo.Solenoid, Zelvo.Lattice,
                   Zelvo.Undulator, Zelvo.ToroidalHarmonics, Zelvo.TimeDependent_Field, Zelvo.ConstantField,
                   Zelvo.UserElement, Zelvo.UserField]


class Collect(Zelvo.UserVisitor):
    def __init__(self, stop_after=None):
        super().__init__()
        self.seen = []
        self.stop_after = stop_after

    def visit(self, e):
        self.seen.append(e)

    def should_stop(self):
        return self.stop_after is not None and len(self.seen) > self.stop_after


@pytest.mark.parametrize("cls", ELEMENT_CLASSES, ids=lambda c: c.__name__)
def test_items_clones_and_visits_come_back_as_their_own_class(cls):
    e = FACTORIES.get(cls, cls)()
    lattice = Zelvo.Lattice()
    lattice.append(e)
    assert type(lattice[0]) is cls
    assert type(e.clone()) is cls
    v = Collect()
    lattice.accept(v)
    assert type(v.seen[0]) is Zelvo.Lattice
    typed = {Zelvo.Corrector: Zelvo.Multipole}
    assert type(v.seen[1]) is typed.get(cls, cls)


def test_an_element_written_in_python_comes_back_as_itself():
    e, f = Kick(1.0), Field(None)
    lattice = Zelvo.Lattice()
    lattice.append_ref(e)
    lattice.append_ref(f)
    assert lattice[0] is e and lattice[1] is f
    v = Collect()
    lattice.accept(v)
    assert v.seen[1] is e and v.seen[2] is f


# ---------------------------------------------------------------- visitors

def test_a_user_visitor_walks_a_lattice_in_order_and_stops_when_asked():
    inner = Zelvo.Lattice()
    inner.append(Zelvo.Quadrupole(0.5, 1.0))
    lattice = Zelvo.Lattice()
    for e in (Zelvo.Drift(1.0), Zelvo.Corrector(), inner, Zelvo.Screen(), Zelvo.Bpm()):
        lattice.append(e)
    v = Collect()
    lattice.accept(v)
    assert [type(e).__name__ for e in v.seen] == ["Lattice", "Drift", "Multipole", "Lattice", "Quadrupole",
                                                  "Screen", "Bpm"]
    assert v.seen[0].size() == 5 and v.seen[1].get_length() == 1.0
    stopping = Collect(stop_after=3)
    lattice.accept(stopping)
    assert [type(e).__name__ for e in stopping.seen] == ["Lattice", "Drift", "Multipole", "Lattice"]


def test_stop_at_ends_the_walk_after_the_stop_element():
    class Names(Zelvo.UserVisitor):
        def __init__(self):
            super().__init__()
            self.seen = []

        def visit(self, e):
            self.seen.append(type(e).__name__)

    lattice = Zelvo.Lattice()
    for e in (Zelvo.Drift(1.0), Zelvo.Bpm(), Zelvo.Drift(2.0)):
        lattice.append(e)
    v = Names()
    v.stop_at(lattice[1])
    lattice.accept(v)
    assert v.seen == ["Lattice", "Drift", "Bpm"]
    assert _Zelvo.UserVisitor_should_stop(Zelvo.UserVisitor()) is False


VISITOR_KINDS = ["Element", "Lattice", "Volume", "SBend", "Screen", "Sextupole", "Multipole", "Quadrupole",
                 "TimeDependent_Field"]


def overload_text(function, cls, const):
    c = " const" if const else ""
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n" % function
            + "\n".join("    %s::visit(%s%s *)" % (cls, kind, c) for kind in VISITOR_KINDS))


@pytest.mark.parametrize("make, received", [
    (Zelvo.Lattice, "Lattice"), (Zelvo.SBend, "SBend"), (Zelvo.Screen, "Screen"), (Zelvo.Sextupole, "Sextupole"),
    (Zelvo.Multipole, "Multipole"), (Zelvo.Corrector, "Multipole"), (Zelvo.Quadrupole, "Quadrupole"),
    (Zelvo.TimeDependent_Field, "TimeDependent_Field"), (undulator, "Undulator"),
    (Zelvo.Drift, "Drift"), (Zelvo.Solenoid, "Solenoid"), (lambda: Kick(1.0), "Kick")],
    ids=lambda x: x if isinstance(x, str) else "")
def test_the_visit_overload_follows_the_proxy_class(make, received):
    v = Collect()
    e = make()
    assert _Zelvo.Visitor_visit(v, e) is None
    assert [type(x).__name__ for x in v.seen] == [received]


def test_visit_errors():
    v, d = Collect(), Zelvo.Drift()
    visitor_text = overload_text("Visitor_visit", "Visitor", False)
    cases = [
        (lambda: _Zelvo.Visitor_visit(v, None),
         "in method 'Visitor_visit', argument 2 of type 'Element *'\nAdditional information:\n" + visitor_text),
        (lambda: _Zelvo.Visitor_visit(v, bunch()),
         "in method 'Visitor_visit', argument 2 of type 'Element *'\nAdditional information:\n" + visitor_text),
        (lambda: _Zelvo.ConstVisitor_visit(v, Zelvo.Quadrupole()),
         "in method 'ConstVisitor_visit', argument 1 of type 'ConstVisitor *'"),
        (lambda: _Zelvo.UserVisitor_visit(v, None),
         "in method 'UserVisitor_visit', argument 2 of type 'Element *'\nAdditional information:\n"
         "Wrong number or type of arguments for overloaded function 'UserVisitor_visit'.\n"
         "  Possible C/C++ prototypes are:\n    UserVisitor::visit(Element *)\n    UserVisitor::visit(Lattice *)\n"
         "    UserVisitor::visit(std::shared_ptr< Element >)"),
        (lambda: _Zelvo.UserVisitor_visit(v, 3),
         "in method 'UserVisitor_visit', argument 2 of type 'Element *'\nAdditional information:\n"
         "Wrong number or type of arguments for overloaded function 'UserVisitor_visit'.\n"
         "  Possible C/C++ prototypes are:\n    UserVisitor::visit(Element *)\n    UserVisitor::visit(Lattice *)\n"
         "    UserVisitor::visit(std::shared_ptr< Element >)"),
        (lambda: Zelvo.ConstVisitor.should_stop(v),
         "in method 'ConstVisitor_should_stop', argument 1 of type 'ConstVisitor const *'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == text
    assert v.seen == []


def test_a_visitor_without_visit_reports_each_element(capfd):
    class Silent(Zelvo.UserVisitor):
        pass

    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Drift(1.0))
    lattice.append(Zelvo.Quadrupole(1.0, 1.0))
    capfd.readouterr()
    lattice.accept(Silent())
    assert "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass" in capfd.readouterr().err


def test_an_error_in_visit_reaches_the_script():
    class Failing(Zelvo.UserVisitor):
        def visit(self, e):
            raise KeyError("visited")

    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Drift(1.0))
    with pytest.raises(KeyError, match="visited"):
        lattice.accept(Failing())


def test_a_lattice_cannot_be_changed_by_the_methods_its_walk_or_tracking_calls():
    inner = Zelvo.Lattice()
    inner.append(Zelvo.Drift(1.0))
    lattice = Zelvo.Lattice()
    lattice.append(inner)
    lattice.append(Zelvo.Drift(1.0))
    errors = []

    class Editor(Zelvo.UserVisitor):
        def visit(self, e):
            for edit in (lambda: lattice.append(Zelvo.Drift(1.0)), lambda: lattice[0].append(Zelvo.Drift(1.0)),
                         lambda: e.remove() if type(e) is Zelvo.Drift else None):
                try:
                    edit()
                except RuntimeError as error:
                    errors.append(str(error))

    class Appender(Zelvo.UserElement):
        def track(self, b):
            lattice.append_ref(self)

    lattice.accept(Editor())
    lattice.append_ref(Appender())
    with pytest.raises(RuntimeError, match="^in method 'Lattice_append_ref': the Lattice is in use by a running call"):
        lattice.track(bunch())
    assert lattice.size() == 3 and inner.size() == 1
    assert len(errors) == 4 * 2 + 2  # two edits refused at each of the four visits, and two removals
    assert all("is in use by a running call and its entries cannot be changed now" in text for text in errors)
    lattice.append(Zelvo.Drift(1.0))  # after the calls, changes are taken again
    assert lattice.size() == 4
