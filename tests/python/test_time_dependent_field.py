"""The reference time t0 of the time-dependent field elements from Python:
construction and its texts, the states unset / set / synchronized and their
transitions, chains of synchronization, the refusals of synchronize_with (no
element, an element of another class, a chain that comes back), the first
field evaluation setting an unset t0, and derived classes reached through the
TimeDependent_Field functions."""

import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo

TDF = Zelvo.TimeDependent_Field
PROTOTYPES = ["TimeDependent_Field::TimeDependent_Field(double)", "TimeDependent_Field::TimeDependent_Field()"]
OVERLOAD = ("Wrong number or type of arguments for overloaded function 'new_TimeDependent_Field'.\n"
            "  Possible C/C++ prototypes are:\n" + "\n".join("    " + p for p in PROTOTYPES))


def state(e):
    """(unset, set, synchronized, t0 that counts)"""
    return (e.t0_is_unset(), e.t0_is_set(), e.t0_is_synchronized(), e.get_t0())


UNSET = (True, False, False, 0.0)


def time_dependent_classes():
    """The classes of the module derived from TimeDependent_Field that Python
    builds without arguments (the screen, and any added later)."""
    found = []
    for name in dir(Zelvo):
        cls = getattr(Zelvo, name)
        if isinstance(cls, type) and issubclass(cls, TDF) and cls is not TDF:
            try:
                cls()
            except (AttributeError, TypeError):
                continue
            found.append(cls)
    return found


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("arguments, length", [((), 0.0), ((2.5,), 2.5), ((True,), 1.0), ((3,), 3.0)])
def test_a_new_element_is_unset(arguments, length):
    e = TDF(*arguments)
    assert state(e) == UNSET
    assert e.get_length() == length and type(e.get_t0()) is float
    assert issubclass(TDF, Zelvo.GenericField)


@pytest.mark.parametrize("arguments, text", [
    (("x",), "in method 'new_TimeDependent_Field', argument 1 of type 'double'\nAdditional information:\n" + OVERLOAD),
    ((1.0, 2.0), "new_TimeDependent_Field expected at most 1 arguments, got 2\nAdditional information:\n" + OVERLOAD),
    ((None,), "in method 'new_TimeDependent_Field', argument 1 of type 'double'\nAdditional information:\n" + OVERLOAD),
])
def test_constructor_texts(arguments, text):
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_TimeDependent_Field(*arguments)
    assert str(caught.value) == text


ARGUMENT_ONE = [
    ("TimeDependent_Field_get_t0", "TimeDependent_Field const *", ()),
    ("TimeDependent_Field_t0_is_unset", "TimeDependent_Field const *", ()),
    ("TimeDependent_Field_t0_is_set", "TimeDependent_Field const *", ()),
    ("TimeDependent_Field_t0_is_synchronized", "TimeDependent_Field const *", ()),
    ("TimeDependent_Field_set_t0", "TimeDependent_Field *", (1.0,)),
    ("TimeDependent_Field_unset_t0", "TimeDependent_Field *", ()),
    ("TimeDependent_Field_synchronize_with", "TimeDependent_Field *", "element"),
    ("delete_TimeDependent_Field", "TimeDependent_Field *", ()),
]


@pytest.mark.parametrize("function, kind, rest", ARGUMENT_ONE, ids=[f[0] for f in ARGUMENT_ONE])
@pytest.mark.parametrize("wrong", ["none", "quadrupole", "undulator"])
def test_argument_one_texts(function, kind, rest, wrong):
    if wrong == "none" and function.startswith("delete_"):
        assert _Zelvo.delete_TimeDependent_Field(None) is None
        return
    obj = {"none": None, "quadrupole": Zelvo.Quadrupole(), "undulator": Zelvo.Undulator(0.03, 1, 2)}[wrong]
    arguments = (TDF(),) if rest == "element" else rest
    with pytest.raises(TypeError) as caught:
        getattr(_Zelvo, function)(obj, *arguments)
    assert str(caught.value) == "in method '%s', argument 1 of type '%s'" % (function, kind)


def test_other_argument_texts_change_nothing():
    a = TDF()
    a.set_t0(4.0)
    with pytest.raises(TypeError) as caught:
        _Zelvo.TimeDependent_Field_set_t0(a, "5")
    assert str(caught.value) == "in method 'TimeDependent_Field_set_t0', argument 2 of type 'double'"
    for function in ("TimeDependent_Field_set_t0", "TimeDependent_Field_synchronize_with"):
        with pytest.raises(TypeError) as caught:
            getattr(_Zelvo, function)(a)
        assert str(caught.value) == "%s expected 2 arguments, got 1" % function
    sync_text = ("in method 'TimeDependent_Field_synchronize_with', argument 2 of type "
                 "'std::shared_ptr< TimeDependent_Field >'")
    for other in (None, Zelvo.Quadrupole(), Zelvo.Undulator(0.03, 1, 2), 3.0, np.zeros(3)):
        with pytest.raises(TypeError) as caught:
            a.synchronize_with(other)
        assert str(caught.value) == sync_text
    assert state(a) == (False, True, False, 4.0)


# ---------------------------------------------------------------- states

# (operations, expected state of e afterwards); o is a second element whose
# t0 is set to 7.
STATE_TABLE = [
    ([], UNSET),
    ([("set_t0", 100.0)], (False, True, False, 100.0)),
    ([("set_t0", 1)], (False, True, False, 1.0)),
    ([("set_t0", -2.5), ("set_t0", 3.0)], (False, True, False, 3.0)),
    ([("set_t0", 100.0), ("unset_t0",)], UNSET),
    ([("sync",)], (False, False, True, 7.0)),
    ([("set_t0", 5.0), ("sync",)], (False, False, True, 7.0)),
    ([("sync",), ("set_t0", 9.0)], (False, True, False, 9.0)),
    ([("sync",), ("unset_t0",)], UNSET),
    ([("set_t0", 5.0), ("sync_self",)], (False, True, False, 5.0)),
    ([("sync_self",)], UNSET),
    ([("sync",), ("sync_self",)], (False, False, True, 7.0)),
    ([("field", 12.5)], (False, True, False, 12.5)),
    ([("field", 12.5), ("field", 3.0)], (False, True, False, 12.5)),
    ([("set_t0", 1.0), ("field", 12.5)], (False, True, False, 1.0)),
    ([("field", 12.5), ("unset_t0",), ("field", 3.0)], (False, True, False, 3.0)),
]


@pytest.mark.parametrize("operations, expected", STATE_TABLE)
def test_state_table(operations, expected):
    e, o = TDF(1.0), TDF()
    o.set_t0(7.0)
    for operation in operations:
        name = operation[0]
        if name == "sync":
            e.synchronize_with(o)
        elif name == "sync_self":
            e.synchronize_with(e)
        elif name == "field":
            E, B = e.get_field(1.0, 2.0, 500.0, operation[1])
            assert not E.any() and not B.any()
        else:
            getattr(e, name)(*operation[1:])
    assert state(e) == expected
    assert o.get_t0() == 7.0 and o.t0_is_set()


def test_chains_of_synchronization():
    a, b, c = TDF(), TDF(), TDF()
    a.set_t0(100.0)
    b.synchronize_with(a)
    c.synchronize_with(b)
    assert c.get_t0() == 100.0 and b.get_t0() == 100.0
    a.set_t0(50.0)
    assert (b.get_t0(), c.get_t0()) == (50.0, 50.0)
    assert b.t0_is_synchronized() and c.t0_is_synchronized() and not c.t0_is_set()
    # The chain ends at the first element that is not synchronized, whatever
    # its state.
    b.set_t0(7.0)
    assert state(b) == (False, True, False, 7.0) and c.get_t0() == 7.0 and a.get_t0() == 50.0
    b.unset_t0()
    assert state(b) == UNSET and c.get_t0() == 0.0 and c.t0_is_synchronized()
    # A new target replaces the old one.
    d = TDF()
    d.set_t0(-3.0)
    c.synchronize_with(d)
    assert c.get_t0() == -3.0


def test_a_target_lives_as_long_as_the_element_that_follows_it():
    follower = TDF()
    target = TDF(2.0)
    target.set_t0(42.0)
    follower.synchronize_with(target)
    del target
    gc.collect()
    assert follower.get_t0() == 42.0
    follower.unset_t0()
    assert state(follower) == UNSET


@pytest.mark.parametrize("ring", [2, 3, 5])
def test_a_chain_that_comes_back_is_refused(ring):
    elements = [TDF() for _ in range(ring)]
    elements[-1].set_t0(11.0)
    for i in range(ring - 1):
        elements[i].synchronize_with(elements[i + 1])
    before = [state(e) for e in elements]
    with pytest.raises(RuntimeError):
        elements[-1].synchronize_with(elements[0])
    assert [state(e) for e in elements] == before
    assert elements[0].get_t0() == 11.0


def test_the_refusal_of_a_ring_gives_its_reason():
    # In a process of its own, so that the reason is the first error line
    # the module sees whatever ran before.
    code = ("import Zelvo\n"
            "a, b = Zelvo.TimeDependent_Field(), Zelvo.TimeDependent_Field()\n"
            "a.synchronize_with(b)\n"
            "try:\n"
            "    b.synchronize_with(a)\n"
            "except RuntimeError as e:\n"
            "    print('refused:', e)\n")
    env = dict(os.environ, ZELVO_NOSPLASH="1", ZELVO_NO_UPDATE_CHECK="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert ("refused: TimeDependent_Field::synchronize_with() would make a synchronization chain that comes back "
            "to this element") in out.stdout


def test_the_first_of_many_evaluations_sets_t0_once():
    # On several threads at once: one of the times ends up in t0, and no
    # later evaluation changes it.
    saved = Zelvo.cvar.number_of_threads
    try:
        Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
        e = TDF(1.0)
        times = np.linspace(10.0, 20.0, 64)
        E, B = e.get_field(np.zeros(64), np.zeros(64), np.full(64, 100.0), times)
        assert E.shape == (64, 3) and not E.any() and not B.any()
        assert e.t0_is_set() and e.get_t0() in times
        first = e.get_t0()
        e.get_field(np.zeros(8), np.zeros(8), np.zeros(8), np.full(8, -5.0))
        assert e.get_t0() == first
    finally:
        Zelvo.cvar.number_of_threads = saved


# ---------------------------------------------------------------- derived classes

def test_derived_classes_reach_the_base_functions():
    classes = time_dependent_classes()
    if not classes:
        pytest.skip("no class derived from TimeDependent_Field in this module")
    reference = TDF()
    reference.set_t0(8.0)
    for cls in classes:
        e = cls()
        assert _Zelvo.TimeDependent_Field_t0_is_unset(e), cls.__name__
        _Zelvo.TimeDependent_Field_set_t0(e, 12.5)
        assert _Zelvo.TimeDependent_Field_get_t0(e) == 12.5 and e.t0_is_set()
        e.synchronize_with(reference)
        assert e.get_t0() == 8.0
        # Either side of a synchronization may be the derived element.
        follower = TDF()
        follower.synchronize_with(e)
        assert follower.get_t0() == 8.0
        e.unset_t0()
        assert e.t0_is_unset() and follower.get_t0() == 0.0
        assert type(_Zelvo.Element_clone(e)) is cls


def test_the_plain_class_is_a_field_element_of_zero_field():
    e = TDF(0.5)
    assert type(e.clone()) is TDF and type(_Zelvo.Element_clone(e)) is TDF
    _Zelvo.GenericField_set_length(e, 2.0)
    assert _Zelvo.Element_get_length(e) == 2.0
    e.set_t0(3.0)
    clone = e.clone()
    assert state(clone) == (False, True, False, 3.0)
    clone.set_t0(4.0)
    assert e.get_t0() == 3.0
    # A clone of a synchronized element follows the same target.
    target = TDF()
    target.set_t0(1.0)
    e.synchronize_with(target)
    clone = e.clone()
    target.set_t0(2.0)
    assert clone.t0_is_synchronized() and clone.get_t0() == 2.0
    assert _Zelvo.delete_TimeDependent_Field(clone) is None
