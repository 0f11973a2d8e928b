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
