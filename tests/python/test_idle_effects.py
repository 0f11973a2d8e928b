"""Collective effects attached where no step applies them: an element (or a
lattice) whose collective-effect step count is 0 says so, naming
set_cfx_nsteps, on every road an element is tracked by: once per element and
setting, not at every tracking call of a ring's turns.  Each
case runs in its own interpreter, so that the standard error it reads holds
only its own lines."""

import pytest

from conftest import run_python

TEXT = "set_cfx_nsteps(n) with n > 0 applies them"

SETUP = """
import numpy as np, Zelvo
M = np.zeros((2, 6)); M[:, 5] = 100.0
bunch = Zelvo.Bunch6d(Zelvo.protonmass, 1.0, 1.0, M)
def make(name):
    kind = %r
    if kind == "drift":
        e = Zelvo.Drift(0.5)
    elif kind == "field":
        e = Zelvo.ConstantField(0.5)
        e.set_static_Bfield(0.0, 0.01, 0.0)
    else:
        e = Zelvo.Quadrupole(0.5, 100.0, 1.0)
        if kind == "with_rows":
            e.set_tt_nsteps(2)  # events inside: the element's own step schedule
    e.set_name(name)
    e.add_collective_effect(Zelvo.MultipoleKick())
    return e
"""


@pytest.mark.parametrize("kind", ["quadrupole", "drift", "field", "with_rows"])
def test_an_element_whose_effects_never_act_says_so_once_per_setting(kind):
    # Said by the first call, not by the second; a step count that applies
    # them quiets it, and taking it back says it again.
    code = SETUP % kind + """
idle, busy = make("idle"), make("busy")
busy.set_cfx_nsteps(2)
lattice = Zelvo.Lattice()
lattice.append_ref(idle)
lattice.append(busy)
import sys
for steps in (0, 0, 2, 0):
    idle.set_cfx_nsteps(steps)
    lattice.track(bunch)
    sys.stderr.write("end of call\\n")
"""
    err = run_python(code).stderr
    calls = err.split("end of call\n")[:4]
    assert len(calls) == 4, err
    assert [text.count(TEXT) for text in calls] == [1, 0, 0, 1], err
    for text in calls[::3]:
        assert "element 'idle' carries collective effects but no collective-effect step (cfx_nsteps = 0)" in text
    assert "'busy'" not in err


def test_a_lattice_whose_effects_never_act_says_so():
    code = SETUP % "drift" + """
import sys
lattice = Zelvo.Lattice()
lattice.append(Zelvo.Drift(1.0))
lattice.add_collective_effect(Zelvo.MultipoleKick())
lattice.track(bunch)
sys.stderr.write("end of call\\n")
lattice.set_cfx_nsteps(3)
lattice.track(bunch)
"""
    first, second = run_python(code).stderr.split("end of call\n")
    assert first.count(TEXT) == 1 and "an element carries collective effects" in first
    assert TEXT not in second


VOLUME_TEXT = "holds collective effects but no collective-effect interval (cfx_dt_mm = 0): they are not applied"


@pytest.mark.parametrize("carrier, cfx_dt_mm, in_lattice, warns", [
    ("placed", 0.0, False, True),
    ("own", 0.0, False, True),
    ("placed", 0.0, True, True),
    ("placed", 50.0, False, False),
    ("own", 50.0, True, False),
    ("none", 0.0, False, False),
])
def test_a_volume_whose_effects_never_act_says_so_once(carrier, cfx_dt_mm, in_lattice, warns):
    code = SETUP % "field" + """
import sys
v = Zelvo.Volume()
v.set_name("box")
field = make("placed")
if %r != "placed":
    field.clear_collective_effects()
v.add(field, 0, 0, 0)
if %r == "own":
    v.add_collective_effect(Zelvo.MultipoleKick())
v.cfx_dt_mm = %r
lattice = Zelvo.Lattice()
lattice.append(v)
for call in range(2):
    out = lattice.track(bunch) if %r else v.track(bunch)
    sys.stderr.write("end of call\\n")
""" % (carrier, carrier, cfx_dt_mm, in_lattice)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    calls = done.stderr.split("end of call\n")[:2]
    assert len(calls) == 2, done.stderr
    # The first call says it, the second no more.
    assert [text.count(VOLUME_TEXT) for text in calls] == ([1, 0] if warns else [0, 0]), done.stderr
    if warns:
        assert "volume 'box' " + VOLUME_TEXT + "; cfx_dt_mm > 0 (mm/c) applies them" in calls[0]
    assert TEXT not in done.stderr  # the element's own wording belongs to stepped elements


@pytest.mark.parametrize("call", [
    "v.set_s1_from_s0(bunch, 0.3)",       # a search of some thirty runs
    "v.get_path_length(bunch)",           # two runs
    "lattice.track(bunch)",               # the screen frames' runs (tt_nsteps 3), then the run
])
def test_a_volume_call_made_of_many_runs_says_so_once(call):
    code = SETUP % "field" + """
import sys
v = Zelvo.Volume()
v.set_name("box")
v.add(make("placed"), 0, 0, 0)
v.set_tt_nsteps(3)
lattice = Zelvo.Lattice()
lattice.append(v)
for k in range(2):
    %s
    sys.stderr.write("end of call\\n")
""" % call
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    calls = done.stderr.split("end of call\n")[:2]
    assert len(calls) == 2, done.stderr
    assert [text.count(VOLUME_TEXT) for text in calls] == [1, 0], done.stderr
