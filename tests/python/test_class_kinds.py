"""Value classes, shared classes and borrowed results as the module's macros
declare them (ZELVO_VALUE_CLASS, ZELVO_ASSIGNMENT, ZELVO_SHARED_CLASS,
ZELVO_KEEPS_OWNER), on the small classes of the array harness module."""

import gc

import pytest

from array_harness import harness  # noqa: F401  (fixture)


def test_value_results_own_copies_and_references_borrow(harness):
    holder = harness.HarnessHolder()
    inside = holder.get_record()
    inside.value = 5.0
    assert not inside.thisown and holder.record.value == 5.0   # writes reach the holder
    copy = holder.copy_record()
    copy.value = 7.0
    assert copy.thisown and holder.record.value == 5.0          # a copy does not


def test_borrowed_results_keep_their_owner_alive(harness):
    holder = harness.HarnessHolder()
    inside, member = holder.get_record(), holder.record
    assert inside.zelvo_owner is holder and member.zelvo_owner is holder
    holder.get_record().value = 3.0
    del holder
    gc.collect()
    assert inside.value == 3.0 and member.value == 3.0


def test_assignment_returns_the_assigned_object(harness):
    source, target = harness.HarnessRecord(), harness.HarnessRecord()
    source.value = 2.5
    result = target.__assign__(source)
    assert int(result.this) == int(target.this) and not result.thisown
    assert target.value == 2.5


def test_none_as_object_is_refused_by_getters_and_setters(harness):
    module = harness._zelvo_array_harness
    for call, name in [(lambda: module.HarnessRecord_value_get(None), "HarnessRecord_value_get"),
                       (lambda: module.HarnessRecord_value_set(None, 1.0), "HarnessRecord_value_set")]:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == "in method '%s', argument 1 of type 'HarnessRecord *'" % name


def test_solver_accessors_reach_the_second_base_of_a_field(harness):
    module = harness._zelvo_array_harness
    first, second = harness.HarnessField(), harness.HarnessField()
    assert first.set_odeint_algorithm("yoshida4") is True
    first.set_odeint_epsabs(1e-7)
    assert module.Parallel_ODE_Solver_get_odeint_algorithm(first) == "yoshida4"
    assert first.get_odeint_epsabs() == 1e-7 and first.length == 1.0
    assert second.get_odeint_algorithm() == "rk2" and second.get_odeint_epsabs() == 0.001
    with pytest.raises(TypeError) as caught:
        module.Parallel_ODE_Solver_set_odeint_epsabs(harness.HarnessQuadrupole(), 1.0)
    assert str(caught.value) == "in method 'Parallel_ODE_Solver_set_odeint_epsabs', argument 1 of type 'Parallel_ODE_Solver *'"
    # The temporary holder of the conversion shares ownership: the field
    # outlives every call made through its base.
    assert first.get_odeint_algorithm() == "yoshida4"


def test_text_that_may_be_none(harness):
    assert harness.is_null_text(None) is True
    assert harness.is_null_text("") is False
    with pytest.raises(TypeError, match="argument 1 of type 'char const \\*'"):
        harness.is_null_text(1)
