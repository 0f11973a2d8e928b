"""A 1.5-cell 2.856 GHz gun from an on-axis RF_FieldMap_1d in a Volume: the
energy at the exit against SciPy's solve_ivp of the on-axis motion, around
the phase at which the field passes through zero just where a chunk of the
run begins (180 degrees here), with the step left to the integrator and
fixed, and with finite and infinite end times."""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import Zelvo

ME = 0.51099895           # electron mass, MeV/c^2
F = 2.856e9               # Hz
C_MM_S = 299792458e3      # mm/s
K = 2 * math.pi * F / C_MM_S  # 1/mm: kz of the standing wave and omega of the clock in mm/c
L = 0.75 * 2 * math.pi / K    # mm, one and a half cells
E0 = 60e6                 # V/m
NODES = 3001


def gun_exit_momentum(phase_deg):
    """Pc (MeV/c) at z = L of an electron from rest at z = 0, t = 0, in
    Ez = E0 cos(K z) cos(K t + phase): dz/dt = Pz/W, dPz/dt = -Ez 1e-9."""
    phi = math.radians(phase_deg)

    def rhs(t, s):
        z, P = s
        Ez = E0 * math.cos(K * z) * math.cos(K * t + phi) if 0 <= z <= L else 0.0
        return [P / math.hypot(ME, P), -Ez * 1e-9]

    leaves = lambda t, s: s[0] - L
    leaves.terminal, leaves.direction = True, 1
    done = solve_ivp(rhs, (0.0, 10 * L), [0.0, 0.0], method="DOP853", rtol=1e-12, atol=1e-14, events=leaves)
    assert done.status == 1
    return done.y_events[0][0][1]


def volume_exit_momentum(phase_deg, algorithm, dt_mm, t_max_mm, kind="RF_FieldMap_1d_CINT"):
    z = np.linspace(0.0, L, NODES)
    gun = getattr(Zelvo, kind)(E0 * np.cos(K * z), L / (NODES - 1) / 1000, -1, F, 1)
    gun.set_t0(0.0)
    gun.set_phid(phase_deg)
    v = Zelvo.Volume()
    v.add(gun, 0, 0, 0)
    v.set_s0(0.0)
    v.set_s1(L / 1000)  # the volume's length is the gun's: dt_mm = inf steps by one cell and a half
    v.odeint_algorithm, v.odeint_epsabs, v.dt_mm, v.t_max_mm = algorithm, 1e-8, dt_mm, t_max_mm
    v.track(Zelvo.Bunch6dT(ME, 1.0, -1.0, np.zeros((1, 6))))
    return v.get_bunch_at_s1().get_phase_space("%Pc")[0][0]


REFERENCE = {}


@pytest.mark.parametrize("phase_deg", [179.9, 180.0, 180.1])
@pytest.mark.parametrize("algorithm, dt_mm, t_max_mm, kind", [
    ("rk2", math.inf, math.inf, "RF_FieldMap_1d_CINT"),
    ("rk4", math.inf, math.inf, "RF_FieldMap_1d_CINT"),
    ("rkf45", math.inf, math.inf, "RF_FieldMap_1d"),
    ("rk4", math.inf, 300.0, "RF_FieldMap_1d_CINT"),
    ("rk4", 2.0, math.inf, "RF_FieldMap_1d_CINT"),
    ("rk4", 2.0, 300.0, "RF_FieldMap_1d"),
])
def test_gun_energy_against_the_integrated_on_axis_motion(phase_deg, algorithm, dt_mm, t_max_mm, kind):
    if phase_deg not in REFERENCE:
        REFERENCE[phase_deg] = gun_exit_momentum(phase_deg)
    # 2e-6: the interpolation of 3001 nodes and the tolerance 1e-8 MeV/c of the drivers
    assert volume_exit_momentum(phase_deg, algorithm, dt_mm, t_max_mm, kind) == \
        pytest.approx(REFERENCE[phase_deg], rel=2e-6)
