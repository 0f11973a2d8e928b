"""Collective effects attached where no step applies them: an element (or a
lattice) whose collective-effect step count is 0 says so once per tracking
call, naming set_cfx_nsteps, on every road an element is tracked by."""

import numpy as np
import pytest

import Zelvo

TEXT = "set_cfx_nsteps(n) with n > 0 applies them"


def bunch():
    M = np.zeros((2, 6))
    M[:, 5] = 100.0
    return Zelvo.Bunch6d(Zelvo.protonmass, 1.0, 1.0, M)


def quadrupole(name):
    q = Zelvo.Quadrupole(0.5, 100.0, 1.0)
    q.set_name(name)
    return q


def drift(name):
    d = Zelvo.Drift(0.5)
    d.set_name(name)
    return d


def field(name):
    f = Zelvo.ConstantField(0.5)
    f.set_static_Bfield(0.0, 0.01, 0.0)
    f.set_name(name)
    return f


def with_rows(name):
    q = quadrupole(name)
    q.set_tt_nsteps(2)  # events inside: the element's own step schedule
    return q


@pytest.mark.parametrize("make", [quadrupole, drift, field, with_rows])
def test_an_element_whose_effects_never_act_says_so_once_per_call(capfd, make):
    idle, busy = make("idle"), make("busy")
    for e in (idle, busy):
        e.add_collective_effect(Zelvo.MultipoleKick())
    busy.set_cfx_nsteps(2)
    lattice = Zelvo.Lattice()
    lattice.append(idle)
    lattice.append(busy)
    capfd.readouterr()
    for call in range(2):
        lattice.track(bunch())
        err = capfd.readouterr().err
        assert err.count(TEXT) == 1, err
        assert "element 'idle' carries collective effects but no collective-effect step (cfx_nsteps = 0)" in err
        assert "'busy'" not in err


def test_a_lattice_whose_effects_never_act_says_so(capfd):
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Drift(1.0))
    lattice.add_collective_effect(Zelvo.MultipoleKick())
    capfd.readouterr()
    lattice.track(bunch())
    assert capfd.readouterr().err.count(TEXT) == 1
    lattice.set_cfx_nsteps(3)
    lattice.track(bunch())
    assert TEXT not in capfd.readouterr().err
