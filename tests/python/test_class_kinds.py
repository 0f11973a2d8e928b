"""Value classes, shared classes and borrowed results as the module's macros
declare them (ZELVO_VALUE_CLASS, ZELVO_ASSIGNMENT, ZELVO_SHARED_CLASS,
ZELVO_KEEPS_OWNER), on the small classes of the array harness module."""

import gc
import os
import subprocess
import sys

import pytest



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


def test_bare_pointer_objects_free_their_objects(harness):
    # FourVector, Vector3d and Rotation have no proxy class: they travel as
    # bare pointer objects, which free what they own when collected (the
    # binding runtime would otherwise print its memory-leak message).
    script = """
import gc, numpy as np, zelvo_array_harness as h
X = h.make_four_vector(1.0, 0.0, 0.0, 0.0)
assert repr(X).startswith("<Swig Object of type 'FourVector *' at ") and X.own()
Y = h.lorentz_boost(np.array([0.6, 0.0, 0.0]), X)
assert repr(Y).startswith("<Swig Object of type 'FourVector *' at ") and Y.own()
back = h.lorentz_boost(np.array([-0.6, 0.0, 0.0]), Y)
assert np.allclose(h.lorentz_boost(np.zeros(3), np.array([1.0, 0, 0, 0])), [[1], [0], [0], [0]])
f = h.Frame(h.make_vector3d(1.0, 2.0, 3.0), h.make_rotation_about_z(np.pi / 2))
assert np.allclose(f.get_origin(), [[1], [2], [3]]) and np.allclose(f.get_nx(), [[0], [1], [0]])
assert np.allclose(h.Frame(h.make_vector3d(0.0, 0.0, 1.0), 0.0, np.pi / 2, 0.0).get_nx(), [[0], [0], [-1]])
identity = h.identity_rotation()
assert not identity.own()
assert np.allclose(h.Frame(1.0, 2.0, 3.0, identity).get_ny(), [[0], [1], [0]])
del X, Y, back, f, identity
for i in range(2000):
    h.make_four_vector(1.0, 2.0, 3.0, 4.0), h.make_vector3d(1.0, 2.0, 3.0), h.make_rotation_about_z(0.1)
gc.collect()
print("done")
"""
    directory = os.path.dirname(harness.__file__)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=directory))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
