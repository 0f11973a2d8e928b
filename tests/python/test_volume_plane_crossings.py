"""The record of a particle on the exit plane of a Volume is the particle at
its crossing of the plane, whatever the step and the end time: a straight
line without field and a helix in a uniform B against their closed forms,
for fixed and adaptive steps and finite and infinite end times (a run that
ends long after the crossing brings the particle back over all of it)."""

import math

import numpy as np
import pytest

import Zelvo

ME = 0.51099895     # electron mass, MeV/c^2
C_MM = 0.299792458  # (MeV/c) / (T mm): P = C_MM B rho for |Q| = 1
Z1 = 100.0          # mm, the exit plane

# algorithm, dt_mm, t_max_mm
RUNS = [("rk4", 0.5, 1000.0), ("rk4", 0.5, 200.0), ("rk4", 0.5, math.inf), ("rk4", math.inf, 1000.0),
        ("rk4", math.inf, math.inf), ("rk2", 0.5, 1000.0), ("rkf45", math.inf, 1000.0), ("analytic", 0.5, 1000.0),
        ("analytic", 0.5, math.inf), ("leapfrog", 0.5, 1000.0), ("leapfrog", 0.5, math.inf)]
# and the tolerance on x, y (mm) and t (mm/c) of the helix: the leapfrog is
# of second order in the step (its helix turns a little off in phase over
# the run: a finer step here).
HELIX_RUNS = [run + (1e-6,) for run in RUNS if run[0] != "leapfrog"] + \
    [("leapfrog", 0.1, 200.0, 0.15), ("leapfrog", 0.1, math.inf, 0.15)]


def ids(runs):
    return ["%s dt=%g tmax=%g" % run[:3] for run in runs]


def volume(algorithm, dt_mm, t_max_mm, Bz=0.0):
    v = Zelvo.Volume()
    if Bz != 0.0:
        field = Zelvo.ConstantField(4.0)  # beyond the exit plane too: the run goes on there
        field.set_static_Bfield(0.0, 0.0, Bz)
        v.add(field, 0, 0, -1.0)
    v.set_s0(0.0)
    v.set_s1(Z1 / 1000)
    v.odeint_algorithm, v.odeint_epsabs, v.dt_mm, v.t_max_mm = algorithm, 1e-10, dt_mm, t_max_mm
    return v


def electron(Px, Pz):
    return Zelvo.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, Px, 0.0, 0.0, 0.0, Pz]]))


@pytest.mark.parametrize("algorithm, dt_mm, t_max_mm", RUNS, ids=ids(RUNS))
def test_a_straight_line_is_recorded_where_it_crosses_the_exit_plane(algorithm, dt_mm, t_max_mm):
    Px, Pz = 0.01, math.sqrt(1 - 0.01 ** 2)  # 1 MeV/c
    v = volume(algorithm, dt_mm, t_max_mm)
    v.track(electron(Px, Pz))
    x, xp, y, t, Pc = v.get_bunch_at_s1().get_phase_space("%x %xp %y %t %Pc")[0]
    beta_z = Pz / math.sqrt(ME ** 2 + 1.0)
    assert x == pytest.approx(Z1 * Px / Pz, abs=1e-9)
    assert t == pytest.approx(Z1 / beta_z, abs=1e-9)
    assert (xp, y, Pc) == (pytest.approx(1000 * Px / Pz, rel=1e-12), 0.0, pytest.approx(1.0, rel=1e-12))


@pytest.mark.parametrize("algorithm, dt_mm, t_max_mm, tolerance", HELIX_RUNS, ids=ids(HELIX_RUNS))
def test_a_helix_is_recorded_where_it_crosses_the_exit_plane(algorithm, dt_mm, t_max_mm, tolerance):
    Bz, Pt, Pz, Q = 0.1, 0.5, 1.0, -1.0
    v = volume(algorithm, dt_mm, t_max_mm, Bz)
    v.track(electron(Pt, Pz))
    x, y, t, xp, yp = v.get_bunch_at_s1().get_phase_space("%x %y %t %xp %yp")[0]
    # Turning rate C_MM Q B / E per mm/c, radius Pt / (C_MM B); the plane is met at t = Z1 / beta_z.
    E = math.sqrt(ME ** 2 + Pt ** 2 + Pz ** 2)
    w, R, T = C_MM * Q * Bz / E, Pt / (C_MM * Bz), Z1 * E / Pz
    sign = math.copysign(1.0, Q)
    assert t == pytest.approx(T, abs=tolerance)
    assert x == pytest.approx(sign * R * math.sin(w * T), abs=tolerance)
    assert y == pytest.approx(sign * R * (math.cos(w * T) - 1), abs=tolerance)
    assert xp == pytest.approx(1000 * Pt * math.cos(w * T) / Pz, abs=1e3 * tolerance / R)
    assert yp == pytest.approx(-1000 * Pt * math.sin(w * T) / Pz, abs=1e3 * tolerance / R)
