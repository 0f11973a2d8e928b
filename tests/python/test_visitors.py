"""Visitor and ConstVisitor from Python: the base visitors do nothing and
never stop; visit chooses its overload by the element's proxy class; the
argument and overload texts."""

import pytest

import Zelvo
from Zelvo import _Zelvo

KINDS = ["Element", "Lattice", "Volume", "SBend", "Screen", "Sextupole", "Multipole", "Quadrupole", "TimeDependent_Field"]


def overload_text(function, visitor, const):
    c = " const" if const else ""
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n" % function
            + "\n".join("    %s::visit(%s%s *)" % (visitor, kind, c) for kind in KINDS))


VISITOR_TEXT = overload_text("Visitor_visit", "Visitor", False)
CONST_TEXT = overload_text("ConstVisitor_visit", "ConstVisitor", True)

ELEMENTS = [Zelvo.Lattice, Zelvo.SBend, Zelvo.Screen, Zelvo.Sextupole, Zelvo.Multipole, Zelvo.Corrector,
            Zelvo.Quadrupole, Zelvo.Drift, Zelvo.Bpm, Zelvo.Solenoid, Zelvo.Coil]


@pytest.mark.parametrize("make", [Zelvo.Visitor, Zelvo.ConstVisitor], ids=["Visitor", "ConstVisitor"])
def test_base_visitors_do_nothing_and_never_stop(make):
    v = make()
    assert v.should_stop() is False
    for cls in ELEMENTS:
        e = cls()
        e.set_name("kept")
        assert v.visit(e) is None and e.get_name() == "kept"
    line = Zelvo.Lattice()
    line.append(Zelvo.Drift(1.0))
    line.append(Zelvo.Quadrupole(0.5, 3.0))
    assert line.accept(v) is None and line.size() == 2 and line[1].get_strength() == 3.0


def test_the_visitor_kinds():
    assert Zelvo.Visitor().thisown and Zelvo.ConstVisitor().thisown
    # Visitor is shared, ConstVisitor a plain object.
    assert "shared_ptr< Visitor >" in repr(Zelvo.Visitor().this)
    assert "ConstVisitor *" in repr(Zelvo.ConstVisitor().this)
    assert _Zelvo.delete_Visitor(None) is None and _Zelvo.delete_ConstVisitor(None) is None


def error_cases():
    v, cv, d = Zelvo.Visitor(), Zelvo.ConstVisitor(), Zelvo.Drift()
    bunch = Zelvo.Bunch6d(0)
    return [
        ("visit nothing", lambda: _Zelvo.Visitor_visit(v), VISITOR_TEXT),
        ("visit two", lambda: _Zelvo.Visitor_visit(v, d, d), "Visitor_visit expected at most 2 arguments, got 3\n"
         "Additional information:\n" + VISITOR_TEXT),
        ("visit None", lambda: v.visit(None), "in method 'Visitor_visit', argument 2 of type 'Element *'\n"
         "Additional information:\n" + VISITOR_TEXT),
        ("visit a bunch", lambda: v.visit(bunch), "in method 'Visitor_visit', argument 2 of type 'Element *'\n"
         "Additional information:\n" + VISITOR_TEXT),
        ("const visit None", lambda: cv.visit(None),
         "in method 'ConstVisitor_visit', argument 2 of type 'Element const *'\nAdditional information:\n" + CONST_TEXT),
        ("None visitor", lambda: _Zelvo.Visitor_visit(None, d),
         "in method 'Visitor_visit', argument 1 of type 'Visitor *'\nAdditional information:\n" + VISITOR_TEXT),
        ("Visitor as a ConstVisitor", lambda: _Zelvo.ConstVisitor_visit(v, Zelvo.Quadrupole()),
         "in method 'ConstVisitor_visit', argument 1 of type 'ConstVisitor *'"),
        ("ConstVisitor as a Visitor", lambda: _Zelvo.Visitor_visit(cv, d),
         "in method 'Visitor_visit', argument 1 of type 'Visitor *'\nAdditional information:\n" + VISITOR_TEXT),
        ("should_stop of None", lambda: _Zelvo.Visitor_should_stop(None),
         "in method 'Visitor_should_stop', argument 1 of type 'Visitor const *'"),
        ("const should_stop of a Visitor", lambda: _Zelvo.ConstVisitor_should_stop(v),
         "in method 'ConstVisitor_should_stop', argument 1 of type 'ConstVisitor const *'"),
        ("delete a drift", lambda: _Zelvo.delete_Visitor(d), "in method 'delete_Visitor', argument 1 of type 'Visitor *'"),
        ("delete_ConstVisitor a Visitor", lambda: _Zelvo.delete_ConstVisitor(v),
         "in method 'delete_ConstVisitor', argument 1 of type 'ConstVisitor *'"),
    ]


ERROR_CASES = error_cases()


@pytest.mark.parametrize("name, call, text", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_argument_and_overload_texts(name, call, text):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == text


def test_a_released_visitor_is_refused():
    v = Zelvo.Visitor()
    _Zelvo.delete_Visitor(v)
    with pytest.raises(TypeError):
        v.should_stop()
    line = Zelvo.Lattice()
    with pytest.raises(TypeError):
        line.accept(v)
