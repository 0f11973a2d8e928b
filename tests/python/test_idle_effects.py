"""Collective effects attached where no step applies them: an element (or a
lattice) whose collective-effect step count is 0 says so once per tracking
call, naming set_cfx_nsteps, on every road an element is tracked by.  Each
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
def test_an_element_whose_effects_never_act_says_so_once_per_call(kind):
    code = SETUP % kind + """
idle, busy = make("idle"), make("busy")
busy.set_cfx_nsteps(2)
lattice = Zelvo.Lattice()
lattice.append(idle)
lattice.append(busy)
import sys
for call in range(2):
    lattice.track(bunch)
    sys.stderr.write("end of call\\n")
"""
    err = run_python(code).stderr
    calls = err.split("end of call\n")[:2]
    assert len(calls) == 2, err
    for text in calls:
        assert text.count(TEXT) == 1, err
        assert "element 'idle' carries collective effects but no collective-effect step (cfx_nsteps = 0)" in text
        assert "'busy'" not in text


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
