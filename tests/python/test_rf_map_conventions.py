"""The sign and time conventions of the complex RF maps, as their docstrings
state them: a TM010 pillbox built per the docstring of each map (1-D, 2-D,
3-D, linear and cubic) gives the field of Pillbox_Cavity, complex values at
several points and times, within 1e-4 of the peak fields E0 and E0/c."""

import math

import numpy as np
import pytest
from scipy import special

import Zelvo

C = 299792458.0           # m/s
S = 2.99792458e11         # mm/c per second
F = 1.3e9                 # Hz
E0 = 2e7                  # V/m
K = 2 * math.pi * F / S   # 1/mm
L = S / F / 2             # mm, one cell of lambda/2
H = 0.1                   # mm, transverse spacing of the 2-D and 3-D maps
R_MAP = 6.0               # mm, their transverse extent

POINTS = [(1.0, 0.5, 0.3 * L), (2.2, -1.3, 0.6 * L), (-0.7, 2.5, 0.45 * L), (-2.0, -1.8, 0.8 * L)]
TIMES = [0.0, S / F / 3, 0.77 * S / F]  # mm/c


def pillbox():
    return Zelvo.Pillbox_Cavity(np.array([[E0]]), F, L / 1000, 1)


def map_1d(cls):
    n = 21
    return getattr(Zelvo, cls)(np.full(n, E0 + 0j), L / (n - 1) / 1000, L / 1000, F, 1)


def map_2d(cls):
    """Er = 0, Ez = E0 J0(k r), Bt = -i (E0/c) J1(k r) (Bt = -B_theta), Bz = 0."""
    r = H * np.arange(int(round(R_MAP / H)) + 1)
    nz = 4
    Ez = np.tile(E0 * special.j0(K * r), (nz, 1)).astype(complex)
    Bt = np.tile(-1j * E0 / C * special.j1(K * r), (nz, 1))
    zero = np.zeros_like(Ez)
    return getattr(Zelvo, cls)(zero, Ez, Bt, zero, H / 1000, L / (nz - 1) / 1000, L / 1000, F, 1)


def map_3d(cls):
    """A quadrant: Ez = E0 J0(k r), Bx = -i (E0/c) J1(k r) y/r, By = i (E0/c) J1(k r) x/r."""
    u = H * np.arange(int(round(R_MAP / H)) + 1)
    nz = 4
    x, y = np.meshgrid(u, u, indexing="ij")
    r = np.hypot(x, y)
    j1_over_r = np.where(r > 0, special.j1(K * r) / np.where(r > 0, r, 1), K / 2)
    shape = x.shape + (nz,)
    Ez = np.broadcast_to((E0 * special.j0(K * r))[:, :, None], shape).astype(complex)
    Bx = np.broadcast_to((-1j * E0 / C * j1_over_r * y)[:, :, None], shape).astype(complex)
    By = np.broadcast_to((1j * E0 / C * j1_over_r * x)[:, :, None], shape).astype(complex)
    zero = np.zeros(shape, complex)
    return getattr(Zelvo, cls)(zero, zero, Ez, Bx, By, zero, 0, 0, H / 1000, H / 1000, L / (nz - 1) / 1000,
                               L / 1000, F, 1)


MAPS = {"RF_FieldMap_1d_CINT": map_1d, "RF_FieldMap_1d": map_1d, "RF_FieldMap_2d_CINT": map_2d,
        "RF_FieldMap_2d": map_2d, "RF_FieldMap_CINT": map_3d, "RF_FieldMap": map_3d}


@pytest.mark.parametrize("cls", list(MAPS))
def test_a_pillbox_built_per_the_docstring_is_the_pillbox_cavity(cls):
    reference, built = pillbox(), MAPS[cls](cls)
    for element in (reference, built):
        element.set_t0(5.0)
        element.set_phid(30.0)
    for x, y, z in POINTS:
        for t in TIMES:
            (E, B), (e, b) = built.get_field_complex(x, y, z, t), reference.get_field_complex(x, y, z, t)
            assert np.abs(np.asarray(E) - np.asarray(e)).max() < 1e-4 * E0, (x, y, z, t)
            assert np.abs(np.asarray(B) - np.asarray(b)).max() < 1e-4 * E0 / C, (x, y, z, t)
            # The fields are those of a TM010 standing wave: B_theta = i (E0/c) J1(k r) e^(i psi) here.
            r = math.hypot(x, y)
            psi = 2 * math.pi * F / S * (t - 5.0) + math.radians(30.0)
            B_theta = (-b[0] * y + b[1] * x) / r
            assert B_theta == pytest.approx(1j * E0 / C * special.j1(K * r) * np.exp(1j * psi), abs=2e-4 * E0 / C)


def test_the_real_two_dimensional_map_is_the_standing_wave_of_the_complex_one():
    """The docstring's other form: real arrays Ez = E0 J0, Bt = (E0/c) J1 are
    multiplied by -i and give the same field."""
    r = H * np.arange(int(round(R_MAP / H)) + 1)
    Ez = np.tile(E0 * special.j0(K * r), (4, 1))
    Bt = np.tile(E0 / C * special.j1(K * r), (4, 1))
    zero = np.zeros_like(Ez)
    real = Zelvo.RF_FieldMap_2d_CINT(zero, Ez, Bt, zero, H / 1000, L / 3000, L / 1000, F, 1)
    cplx = map_2d("RF_FieldMap_2d_CINT")
    for m in (real, cplx):
        m.set_t0(0.0)
    for x, y, z in POINTS:
        for part in (0, 1):
            np.testing.assert_allclose(real.get_field_complex(x, y, z, 7.0)[part],
                                       cplx.get_field_complex(x, y, z, 7.0)[part], rtol=1e-12, atol=1e-300)


def pillbox_exit_slope(end_fields):
    """x' (mrad) at the exit of the docstring's example: one lambda/2 cell of
    Pillbox_Cavity, E0 = 20 MV/m, a 10 MeV/c electron entering 5 mm off the
    axis at t0."""
    cavity = pillbox()
    if not end_fields:
        cavity.disable_end_fields()
    cavity.set_t0(0.0)
    lattice = Zelvo.Lattice()
    lattice.append(cavity)
    M = np.array([[5.0, 0.0, 0.0, 0.0, 0.0, 10.0]])
    return lattice.track(Zelvo.Bunch6d(Zelvo.cvar.electronmass, 1.0, -1.0, M)).get_phase_space("%x %xp %Pc")[0]


def test_the_pillbox_docstring_example_against_the_equations_of_motion():
    """The closed pillbox against SciPy's integration of the Lorentz force in
    its TM010 field (Ez = E0 J0(k r) cos psi, B_theta = -(E0/c) J1(k r) sin psi);
    the open one adds the thin kicks -+ Q Ez x/(2 Pz beta_z) of its two ends."""
    from scipy.integrate import solve_ivp
    me = Zelvo.cvar.electronmass * 1e6  # eV
    omega = 2 * math.pi * F             # 1/s

    def motion(z, Y):  # z, x in m, t in s, momenta in eV/c, y = 0: B_theta is By
        x, t, px, pz = Y
        energy = math.sqrt(me * me + px * px + pz * pz)
        vx, vz = px / energy * C, pz / energy * C
        Ez = E0 * special.j0(K * 1e3 * x) * math.cos(omega * t)
        By = -E0 / C * special.j1(K * 1e3 * x) * math.sin(omega * t)
        return [vx / vz, 1 / vz, C * vz * By / vz, -C * (Ez + vx * By) / vz]

    x, t, px, pz = solve_ivp(motion, (0, L / 1000), [5e-3, 0.0, 0.0, 10e6], rtol=1e-11, atol=1e-15).y[:, -1]
    closed = pillbox_exit_slope(False)
    assert closed[1] == pytest.approx(1e3 * px / pz, abs=2e-3)
    assert closed[1] == pytest.approx(-9.66, abs=5e-3)  # the docstring's figure
    # The kicks: Q = -1, Ez = E0 at the entrance (psi = 0) and E0 cos(omega t) at the exit.
    energy = math.sqrt(me * me + px * px + pz * pz)
    entrance = 1e3 * E0 * 5e-3 / (2 * 10e6 * (10e6 / math.hypot(me, 10e6)))
    exit_kick = -1e3 * E0 * math.cos(omega * t) * x / (2 * pz * (pz / energy))
    opened = pillbox_exit_slope(True)
    assert opened[1] == pytest.approx(1e3 * px / pz + entrance + exit_kick, abs=0.02)
    assert opened[1] == pytest.approx(-0.253, abs=5e-4)
