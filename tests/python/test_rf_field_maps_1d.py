"""The one-dimensional RF field maps RF_FieldMap_1d_CINT and RF_FieldMap_1d and
the travelling-wave structure TW_Field from Python: their module functions,
constructor dispatch and texts, accessors with their units, the field of a
sampled TM standing wave against SciPy's Bessel functions, the steady
travelling-wave field against its closed form, the energy gain in autophased
lattices (the closed-form integral for an ultra-relativistic electron, the
best of a phase scan written here for a slow proton), and tracking that does
not depend on the thread count."""

import math
import textwrap

import numpy as np
import pytest
from scipy import integrate, optimize, special

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

from binding_texts import overload_text

C = 299792458.0               # m/s
S = 2.99792458e11             # mm/c per second
PROTON = 938.272088           # MeV/c^2
ELECTRON = 0.51099895         # MeV/c^2

MAPS = {"RF_FieldMap_1d_CINT": "RF_FieldMap_1d< ComplexMesh1d_CINT >",
        "RF_FieldMap_1d": "RF_FieldMap_1d< ComplexMesh1d_LINT >"}
MAP_FUNCTIONS = ["get_hz", "get_nz", "get_z0", "get_z1", "get_P_map", "get_P_actual", "get_direction", "get_Ez",
                 "get_static_Bfield", "set_static_Bfield", "set_smooth", "set_hz", "set_z0", "set_z1",
                 "set_direction"]


def map_overload_text(cls):
    core = MAPS[cls]
    args = "ComplexMesh1d const &," + ",".join(["double"] * 6)
    protos = ["%s::RF_FieldMap_1d(%s)" % (core, args[:len(args) - 7 * k]) for k in range(3)]
    return overload_text("new_" + cls, protos + ["%s::RF_FieldMap_1d()" % core])


TW_TEXT = overload_text("new_TW_Field", [
    "TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double,double)",
    "TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)",
    "TW_Field::TW_Field(Mesh1d const &,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)",
    "TW_Field::TW_Field()"])

# A 2.99792458 GHz structure (lambda = 0.1 m), 2 pi/3 per cell, 30 cells (1 m).
F_TW = 2.99792458e9
PSI = 2 * math.pi / 3
Q_TW, RQ_TW, VG_TW, P0_TW = 1.2e4, 5e3, 0.02, 2e7


def tw_profiles():
    return np.array([Q_TW]), np.array([RQ_TW, RQ_TW]), np.array([VG_TW])


def tw_map(cells=30, ramp=None):
    args = [P0_TW, *tw_profiles(), F_TW, PSI, cells] + ([] if ramp is None else [ramp])
    return Zelvo.TW_Field(*args)


def tw_amplitude(z_m):
    """Steady |Ez| (V/m) of constant profiles at z (m)."""
    return math.sqrt(2 * math.pi * F_TW * RQ_TW * P0_TW / (VG_TW * C)) * math.exp(-math.pi * F_TW * z_m / (Q_TW * VG_TW * C))


def bunch(mass, Q, Pc, rows=((0, 0, 0, 0),), t=0.0):
    M = np.zeros((len(rows), 6))
    M[:, :4] = rows
    M[:, 4] = t
    M[:, 5] = Pc
    return Zelvo.Bunch6d(mass, 1.0, Q, M)


def message(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


# ---------------------------------------------------------------- module functions and dispatch

@pytest.mark.parametrize("cls, names", [(c, MAP_FUNCTIONS) for c in MAPS]
                         + [("TW_Field", ["get_length", "get_field_complex", "get_field"])])
def test_each_family_has_exactly_its_functions(cls, names):
    own = {"new_" + cls, "delete_" + cls, cls + "_swigregister", cls + "_swiginit"} | {cls + "_" + n for n in names}
    found = {n for n in dir(_Zelvo)
             if n in ("new_" + cls, "delete_" + cls) or (n.startswith(cls + "_") and not n.startswith(cls + "_CINT_"))}
    assert found == own


@pytest.mark.parametrize("cls", list(MAPS))
def test_map_constructor_dispatch_and_texts(cls):
    text = map_overload_text(cls)
    new = getattr(_Zelvo, "new_" + cls)
    for n in range(1, 5):
        assert message(lambda: new(*([np.ones(3)] + [1.0] * (n - 1)))) == (TypeError, text)
    kind, got = message(lambda: new(np.ones(3), *[1.0] * 7))
    assert (kind, got) == (TypeError, "new_%s expected at most 7 arguments, got 8\nAdditional information:\n%s" % (cls, text))
    kind, got = message(lambda: new(np.ones(3), 1.0, 1.0, "a", 1.0))
    assert got == "in method 'new_%s', argument 4 of type 'double'\nAdditional information:\n%s" % (cls, text)
    kind, got = message(lambda: new([1.0, 2.0], 1.0, 1.0, 1.0, 1.0))
    assert kind is TypeError and got.endswith("\nAdditional information:\n" + text)
    kind, got = message(lambda: new(np.ones((3, 1)), 1.0, 1.0, 1.0, 1.0))  # a column, as get_Ez returns it
    assert kind is not TypeError
    assert message(lambda: new(np.ones(0), 0.01, -1, 1e9, 1))[0] is RuntimeError


@pytest.mark.parametrize("cls", list(MAPS))
def test_map_defaults_accessors_and_units(cls):
    Map = getattr(Zelvo, cls)
    d = Map()
    assert d.get_nz() == 4.0 and isinstance(d.get_nz(), float)
    assert d.get_Ez().shape == (4, 1) and d.get_Ez().dtype == np.complex128 and not d.get_Ez().any()
    assert d.get_static_Bfield().shape == (3, 1) and not d.get_static_Bfield().any()
    assert [d.get_hz(), d.get_z0(), d.get_z1(), d.get_direction(), d.get_P_map(), d.get_P_actual()] == [0.0] * 6
    assert d.get_length() == 0.0

    Ez = np.array([1 + 2j, 3, -1j, 4, 5, 6, 7, 8, 9, 10, 11])
    m = Map(Ez, 0.01, -1, 1e9, 2.5)
    assert (m.get_P_map(), m.get_P_actual()) == (1.0, 1.0)
    assert Map(Ez, 0.01, -1, 1e9, 1, 3.0).get_P_actual() == 1.0
    assert (m.get_z0(), m.get_z1(), m.get_hz(), m.get_direction()) == (0.0, pytest.approx(0.1), 0.01, 1.0)
    assert m.get_length() == pytest.approx(0.1) and m.get_nsteps() == 10
    np.testing.assert_array_equal(m.get_Ez()[:, 0], Ez)
    np.testing.assert_array_equal(Map(m.get_Ez().ravel(), 0.01, -1, 1e9, 1).get_Ez(), m.get_Ez())
    assert Map(np.arange(5), 1, True, 1e9, 1).get_hz() == 1.0  # ints and True for doubles
    for value, sign in [(2.5, 1.0), (-0.1, -1.0), (0, 0.0), (float("nan"), -1.0)]:
        m.set_direction(value)
        assert m.get_direction() == sign
        assert Map(Ez, 0.01, -1, 1e9, value).get_direction() == sign
    # Each setter changes its own value only.
    m.set_z0(0.03)
    assert (m.get_z0(), m.get_z1(), m.get_nz()) == (0.03, pytest.approx(0.1), 11.0)
    m.set_hz(0.02)
    assert (m.get_hz(), m.get_z1(), m.get_z0()) == (0.02, pytest.approx(0.1), 0.03)
    m.set_z1(0.05)
    assert (m.get_z1(), m.get_length()) == (0.05, pytest.approx(0.02))
    m.set_static_Bfield(0, 0.5, 2)
    np.testing.assert_array_equal(m.get_static_Bfield(), [[0], [0.5], [2]])
    assert message(lambda: m.set_static_Bfield(0, 1, "x"))[1] == \
        "in method '%s_set_static_Bfield', argument 4 of type 'double'" % cls
    np.testing.assert_array_equal(m.get_static_Bfield(), [[0], [0.5], [2]])


@pytest.mark.parametrize("cls", list(MAPS))
def test_smoothing_and_argument_one(cls):
    Map = getattr(Zelvo, cls)
    m = Map(np.array([1.0, 10.0, 3.0]), 0.01, -1, 1e9, 1)
    m.set_smooth(1)
    m.set_smooth(1)
    np.testing.assert_array_equal(m.get_Ez()[:, 0], [1, 2, 3])
    m.set_smooth(0)
    np.testing.assert_array_equal(m.get_Ez()[:, 0], [1, 10, 3])
    text = "in method '%s_set_smooth', argument 2 of type 'size_t'" % cls
    assert message(lambda: m.set_smooth(-1)) == (OverflowError, text)
    assert message(lambda: m.set_smooth(1.0)) == (TypeError, text)
    # A proxy of the other interpolation, None, and a Drift are refused.
    other = (Zelvo.RF_FieldMap_1d if cls == "RF_FieldMap_1d_CINT" else Zelvo.RF_FieldMap_1d_CINT)(np.ones(3), 0.01, -1, 1e9, 1)
    for wrong in (other, None, Zelvo.Drift(1.0)):
        assert message(lambda: getattr(_Zelvo, cls + "_get_hz")(wrong)) == \
            (TypeError, "in method '%s_get_hz', argument 1 of type '%s const *'" % (cls, MAPS[cls]))
        assert message(lambda: getattr(_Zelvo, cls + "_set_hz")(wrong, 1.0)) == \
            (TypeError, "in method '%s_set_hz', argument 1 of type '%s *'" % (cls, MAPS[cls]))
    assert getattr(_Zelvo, "delete_" + cls)(None) is None


def test_cubic_map_of_a_tm_wave_matches_the_bessel_field():
    """Ez = E0 J0(kr r) cos(kz z), Er = (kz/kr) E0 J1(kr r) sin(kz z): the map
    sampled on the axis gives both off the axis (to the expansion's order)."""
    f, E0 = 1.3e9, 1e7
    k = 2 * math.pi * f / S                    # 1/mm
    kz = 0.6 * k
    kr = math.sqrt(k * k - kz * kz)
    h = 2 * math.pi / kz / 1000                # mm
    z_nodes = h * np.arange(2001)
    m = Zelvo.RF_FieldMap_1d_CINT(E0 * np.cos(kz * z_nodes), h / 1000, -1, f, 1)
    m.set_t0(0.0)
    r = 0.3 / kr
    for z in (500.3 * h, 777.7 * h):
        E, B = m.get_field(r, 0.0, z, 0.0)
        assert E[2] == pytest.approx(E0 * special.j0(kr * r) * math.cos(kz * z), abs=2e-4 * E0)
        assert E[0] == pytest.approx(kz / kr * E0 * special.j1(kr * r) * math.sin(kz * z), abs=2e-4 * E0)
        assert B[1] == pytest.approx(0.0, abs=1e-12)  # the RF magnetic field is in quadrature at t = t0


# ---------------------------------------------------------------- off-axis fields: gun, resolution, Maxwell

# A 1.6-cell S-band gun: Gaussian bumps (mm) for the half cell on the cathode
# and the full cell, mirrored in the cathode plane so that Ez' = 0 there (a
# conducting plane), the cathode on the map's first node, 120 mm of map.
F_GUN, L_GUN, E_GUN = 2.856e9, 120.0, -1e8   # Hz, mm, V/m (accelerating electrons at the crest)
GUN_BUMPS = [(1.0, 0.0, 14.0), (-1.05, 58.0, 17.0), (-1.05, -58.0, 17.0)]
T0_GUN = 13.0                                  # mm/c: near the crest for a 1 keV electron


def gun_profile(z, m=0):
    """The m-th z-derivative of the gun's on-axis Ez (V/m per mm^m) at z (mm),
    from d^m/dx^m exp(-x^2/2) = (-1)^m He_m(x) exp(-x^2/2)."""
    z = np.asarray(z, float)
    out = np.zeros_like(z)
    coef = np.zeros(m + 1)
    coef[m] = 1
    for a, c, s in GUN_BUMPS:
        x = (z - c) / s
        out = out + a * (-1) ** m * np.polynomial.hermite_e.hermeval(x, coef) * np.exp(-x * x / 2) / s ** m
    return E_GUN * out


def paraxial(profile, k, x, y, z, t, t0):
    """Ex, Ey, Ez (V/m), Bx, By (T) of the paraxial expansion of an on-axis
    field with exact derivatives profile(z, m): Er/r = (r^2/16) E''' +
    (k^2 r^2/16 - 1/2) E', Ez = (1 - k^2 r^2/4) E - (r^2/4) E'',
    Bt/r = i k/c [(1/2 - k^2 r^2/16) E - (r^2/16) E''], times exp(i k (t - t0))."""
    E, E1, E2, E3 = (complex(profile(z, m)) for m in range(4))
    r2, ph = x * x + y * y, np.exp(1j * k * (t - t0))
    radial = ((r2 / 16) * E3 + (k * k * r2 / 16 - 0.5) * E1) * ph
    Ez = ((1 - k * k * r2 / 4) * E - (r2 / 4) * E2) * ph
    Bt_r = 1j * k / C * ((0.5 - k * k * r2 / 16) * E - (r2 / 16) * E2) * ph
    return (radial * x).real, (radial * y).real, Ez.real, (-Bt_r * y).real, (Bt_r * x).real


def gun_reference(x0, Pc):
    """x' (mrad) and Pc (MeV/c) at the gun exit of an electron leaving the
    cathode at x0 (mm) along the axis with momentum Pc, integrated by SciPy in
    time through the paraxial field of the exact profile."""
    k = 2 * math.pi * F_GUN / S

    def rhs(t, Y):
        x, y, z, px, py, pz = Y
        Et = math.sqrt(ELECTRON ** 2 + px * px + py * py + pz * pz)
        vx, vy, vz = px / Et, py / Et, pz / Et
        Ex, Ey, Ez, Bx, By = paraxial(gun_profile, k, x, y, z, t, T0_GUN)
        q = -1e-9  # e V/m in MeV/c per mm of c t
        return [vx, vy, vz, q * (Ex - vz * C * By), q * (Ey + vz * C * Bx), q * (Ez + vx * C * By - vy * C * Bx)]

    def leaves(t, Y):
        return Y[2] - L_GUN
    leaves.terminal, leaves.direction = True, 1
    sol = integrate.solve_ivp(rhs, (0, 1000), [x0, 0, 0, 0, 0, Pc], method="DOP853", rtol=1e-11, atol=1e-13,
                              events=leaves)
    Y = sol.y_events[0][0]
    return 1e3 * Y[3] / Y[5], math.sqrt(Y[3] ** 2 + Y[4] ** 2 + Y[5] ** 2)


@pytest.fixture(scope="module")
def gun_exits():
    Pc = math.sqrt(1e-3 ** 2 + 2e-3 * ELECTRON)  # 1 keV
    return Pc, {x0: gun_reference(x0, Pc) for x0 in (1.0, 4.0)}


@pytest.mark.parametrize("cls", list(MAPS))
@pytest.mark.parametrize("hz", [0.05, 0.01])
def test_gun_exit_matches_solve_ivp_with_the_cathode_on_the_first_node(cls, hz, gun_exits):
    """The field in the first node interval, at the cathode, converges like
    everywhere else: the exit angle of electrons from 1 and 4 mm off the axis
    agrees with SciPy's within 0.1 % at both spacings, on the default steps
    (a 1 keV electron: a trial stage of a long first step that turns back is
    retried shorter, it does not lose the particle)."""
    Pc, reference = gun_exits
    z = hz * np.arange(int(round(L_GUN / hz)) + 1)
    gun = getattr(Zelvo, cls)(gun_profile(z).astype(complex), hz / 1000, -1, F_GUN, 1)
    gun.set_t0(T0_GUN)
    lattice = Zelvo.Lattice()
    lattice.append(gun)
    for x0, (xp, P) in reference.items():
        out = lattice.track(bunch(ELECTRON, -1.0, Pc, [(x0, 0, 0, 0)])).get_phase_space("%xp %Pc")[0]
        assert out[0] == pytest.approx(xp, rel=1e-3), x0
        assert out[1] == pytest.approx(P, rel=1e-5)
    assert 4.5 < P < 4.7  # MeV/c: a gun near its crest


def test_linear_map_off_axis_field_converges_to_the_tm_wave():
    """The linear map's Ez at 10 mm from the axis against the exact TM wave
    E0 J0(kr r) cos(kz z), over the whole map (first and last node intervals
    included): within 1e-3 of E0 and falling with the node spacing (without
    E'' it would stay low by about kz^2 r^2/4 = 7e-3 at any spacing)."""
    f, E0 = 1.3e9, 1e7
    k = 2 * math.pi * f / S
    kz = 0.6 * k
    kr = math.sqrt(k * k - kz * kz)
    length = 2 * 2 * math.pi / kz  # mm, two wavelengths
    errors = []
    for n in (41, 81, 161):
        z_nodes = np.linspace(0, length, n)
        m = Zelvo.RF_FieldMap_1d(E0 * np.cos(kz * z_nodes), (z_nodes[1] - z_nodes[0]) / 1000, -1, f, 1)
        m.set_t0(0.0)
        h = z_nodes[1]
        zs = np.concatenate([[0.0, 0.3 * h, 0.7 * h], np.linspace(h, length - h, 23), [length - 0.4 * h, length]])
        errors.append(max(abs(m.get_field(10.0, 0.0, z, 0.0)[0][2] - E0 * special.j0(10 * kr) * math.cos(kz * z))
                          for z in zs) / E0)
    assert errors[-1] < 1e-3
    assert errors[1] < 0.5 * errors[0] and errors[2] < 0.5 * errors[1]


def curl_div(map_, x, y, z, h):
    """div E (V/m per mm), curl E (V/m per mm) and curl B (T/mm) of the
    complex field at (x, y, z) mm and t = t0 by fourth-order differences of
    step h (mm), with E and B."""
    def jac(part):
        J = np.zeros((3, 3), complex)
        for j in range(3):
            def at(d):
                p = [x, y, z]
                p[j] += d
                return np.asarray(map_.get_field_complex(p[0], p[1], p[2], 0.0)[part])
            J[:, j] = (-at(2 * h) + 8 * at(h) - 8 * at(-h) + at(-2 * h)) / (12 * h)
        return J
    JE, JB = jac(0), jac(1)
    curl = lambda J: np.array([J[2, 1] - J[1, 2], J[0, 2] - J[2, 0], J[1, 0] - J[0, 1]])
    E, B = (np.asarray(v) for v in map_.get_field_complex(x, y, z, 0.0))
    return np.trace(JE), curl(JE), curl(JB), E, B, np.abs(JE).max()


@pytest.mark.parametrize("cls", list(MAPS))
def test_maxwell_in_every_node_interval_with_the_paraxial_expansion(cls):
    """The gun map at the cathode, mid-map and at its exit: div E = 0 and
    Ampere's law curl B = (i omega/c^2) E hold inside a node interval to the
    differences' rounding, both for the linear and the cubic map; Faraday's
    law curl E = -i omega B for the cubic map to the expansion's order: the
    residual r^3/16 (2 k^2 E'' + k^4 E), relative to curl E ~ k^2 r E/2,
    falls as r^2."""
    hz = 0.5
    z = hz * np.arange(int(round(L_GUN / hz)) + 1)
    gun = getattr(Zelvo, cls)(gun_profile(z).astype(complex), hz / 1000, -1, F_GUN, 1)
    gun.set_t0(0.0)
    omega = 2 * math.pi * F_GUN  # 1/s
    for zz in (0.2, 0.3, 60.27, L_GUN - 0.25):  # inside the first, a middle and the last interval
        faraday = []
        for r in (2.0, 1.0):
            x, y = 0.6 * r, 0.8 * r
            div, curlE, curlB, E, B, scale = curl_div(gun, x, y, zz, 0.01)
            assert abs(div) < 1e-8 * scale, (zz, r)
            ampere = curlB - 1j * omega / C ** 2 * E / 1000  # T/mm
            assert np.abs(ampere).max() < 1e-8 * np.abs(curlB).max() + 1e-15, (zz, r)
            faraday.append(np.abs(curlE + 1j * omega * B / 1000).max() / np.abs(curlE).max())
        if cls == "RF_FieldMap_1d_CINT":
            assert faraday[1] < faraday[0] / 3.5, (zz, faraday)


def test_default_steps_of_a_cavity_keep_its_energy_to_1e8():
    """A 5-cell 704 MHz cavity of 251 nodes takes far fewer default steps than
    nodes (its field's own scale), and protons of beta 0.6 tracked on them
    leave with the momentum SciPy's DOP853 integration through the same
    field gives, within 1e-8."""
    f, beta, cells, E0 = 704.42e6, 0.6, 5, 2e7
    cell = beta * S / f / 2                       # mm
    z = np.linspace(0, cells * cell, 251)
    cavity = Zelvo.RF_FieldMap_1d_CINT(E0 * np.sin(math.pi * z / cell) + 0j, z[1] / 1000, -1, f, 1)
    cavity.set_t0(0.0)
    assert cavity.get_nsteps() < 100
    lattice = Zelvo.Lattice()
    lattice.append(cavity)
    Pc = beta / math.sqrt(1 - beta ** 2) * PROTON
    rows = [(3.0, 0, -2.0, 0, 90.0), (1.5, 0, 1.0, 0, 250.0)]  # x, xp, y, yp, t
    out = lattice.track(Zelvo.Bunch6d(PROTON, 1.0, 1.0, np.array([[x, xp, y, yp, t, Pc] for x, xp, y, yp, t in rows])))
    P_zelvo = out.get_phase_space("%Pc")[:, 0]

    def rhs(t, Y):
        x, y, zz, px, py, pz = Y
        Et = math.sqrt(PROTON ** 2 + px * px + py * py + pz * pz)
        vx, vy, vz = px / Et, py / Et, pz / Et
        E, B = cavity.get_field(x, y, zz, t)
        q = 1e-9  # e V/m in MeV/c per mm of c t
        return [vx, vy, vz, q * (E[0] + C * (vy * B[2] - vz * B[1])), q * (E[1] + C * (vz * B[0] - vx * B[2])),
                q * (E[2] + C * (vx * B[1] - vy * B[0]))]

    def leaves(t, Y):
        return Y[2] - cells * cell
    leaves.terminal, leaves.direction = True, 1
    for (x, _, y, _, t), P in zip(rows, P_zelvo):
        sol = integrate.solve_ivp(rhs, (t, t + 3 * cells * cell / beta), [x, y, 0.0, 0.0, 0.0, Pc], method="DOP853",
                                  rtol=1e-12, atol=1e-12, events=leaves)
        Y = sol.y_events[0][0]
        assert P == pytest.approx(math.sqrt(Y[3] ** 2 + Y[4] ** 2 + Y[5] ** 2), rel=1e-8)


# A 1.3 GHz pi-mode standing-wave cavity of three cells, Ez = E0 sin(pi z/cell)
# cos(omega (t - t0)), and 4 MeV electrons: near beta = 1 the transverse RF
# focusing is a small remainder of the electric and magnetic forces, which
# cancel to 1/gamma^2, so it shows any inconsistency of Er against Ez and Bt.
F_SW, E_SW, CELLS_SW, K_SW = 1.3e9, 2e7, 3, 4.0
CELL_SW = S / F_SW / 2  # mm


@pytest.fixture(scope="module")
def sw_reference():
    """t0 of the crest, the exit momentum there (MeV/c) and M21 (1/m) from
    SciPy's integration of the paraxial equations to first order in x,
    Er = -(x/2) dEz/dz, Bt = (x/2c^2) dEz/dt, in the exact profile."""
    P0 = math.sqrt(K_SW * (K_SW + 2 * ELECTRON))
    w = 2 * math.pi * F_SW / S  # 1/mm
    k = math.pi / CELL_SW

    def exit_state(t0):
        def rhs(z, Y):  # z, x in mm; t in mm/c; px, pz in MeV/c; x' = px/pz
            x, px, t, pz = Y
            bz = pz / math.hypot(ELECTRON, pz)
            c, s = math.cos(w * (t - t0)), math.sin(w * (t - t0))
            Ez = E_SW * math.sin(k * z) * c
            dEz_dz, dEz_dct = E_SW * k * math.cos(k * z) * c, -E_SW * w * math.sin(k * z) * s
            q = -1e-9  # e V/m in MeV/c per mm of c t
            return [px / pz, q * (-x / 2) * (dEz_dz + bz * dEz_dct) / bz, 1 / bz, q * Ez / bz]
        return integrate.solve_ivp(rhs, (0, CELLS_SW * CELL_SW), [1.0, 0.0, 0.0, P0], method="DOP853", rtol=1e-12,
                                   atol=1e-14).y[:, -1]

    t0 = optimize.minimize_scalar(lambda t0: -exit_state(t0)[3], bounds=(1.2 * CELL_SW, 1.8 * CELL_SW),
                                  method="bounded", options={"xatol": 1e-6}).x
    _, px, _, pz = exit_state(t0)  # from x = 1 mm
    return P0, t0, pz, 1e3 * px / pz


@pytest.mark.parametrize("cls", list(MAPS))
@pytest.mark.parametrize("per_cell", [25, 100])
def test_rf_focusing_of_a_cavity_on_the_default_steps_matches_scipy(cls, per_cell, sw_reference):
    """M21 of the cavity on crest within 1 % of SciPy's, and the energy gain
    within 0.3 %, on the default steps at 25 and 100 nodes per cell; for the
    linear map these steps end on the nodes, where its slope jumps."""
    P0, t0, P_ref, M21_ref = sw_reference
    z = np.linspace(0, CELLS_SW * CELL_SW, CELLS_SW * per_cell + 1)
    cavity = getattr(Zelvo, cls)((E_SW * np.sin(math.pi * z / CELL_SW)).astype(complex), z[1] / 1000, -1, F_SW, 1)
    cavity.set_t0(t0)
    lattice = Zelvo.Lattice()
    lattice.append(cavity)
    dx = 1e-3  # mm
    out = lattice.track(bunch(ELECTRON, -1.0, P0, [(0, 0, 0, 0), (dx, 0, 0, 0)])).get_phase_space("%xp %Pc")
    assert (out[1, 0] - out[0, 0]) / dx == pytest.approx(M21_ref, rel=0.01)
    assert out[0, 1] - P0 == pytest.approx(P_ref - P0, rel=3e-3)
    assert -0.3 < M21_ref < -0.2  # 1/m: a focusing cavity


# ---------------------------------------------------------------- TW_Field

def test_tw_field_constructor_dispatch_and_texts():
    for n in range(1, 7):
        assert message(lambda: Zelvo.TW_Field(*[1.0] * n)) == (TypeError, TW_TEXT)
    assert message(lambda: Zelvo.TW_Field(*[1.0] * 10)) == \
        (TypeError, "new_TW_Field expected at most 9 arguments, got 10\nAdditional information:\n" + TW_TEXT)
    q, rq, vg = tw_profiles()
    assert message(lambda: Zelvo.TW_Field("a", q, rq, vg, F_TW, PSI, 30)) == \
        (TypeError, "in method 'new_TW_Field', argument 1 of type 'double'\nAdditional information:\n" + TW_TEXT)
    for position in (5, 6, 7, 8):
        args = [P0_TW, q, rq, vg, F_TW, PSI, 30, 0.0]
        args[position - 1] = "x"
        assert message(lambda: Zelvo.TW_Field(*args))[1] == \
            "in method 'new_TW_Field', argument %d of type 'double'\nAdditional information:\n%s" % (position, TW_TEXT)
    for position in (2, 3, 7, 8, 9):
        args = [np.ones(3), 100.0, 0.0, q, rq, vg, F_TW, PSI, 30]
        args[position - 1] = "x"
        assert message(lambda: Zelvo.TW_Field(*args))[1] == \
            "in method 'new_TW_Field', argument %d of type 'double'\nAdditional information:\n%s" % (position, TW_TEXT)
    kind, got = message(lambda: Zelvo.TW_Field(P0_TW, [1e4], rq, vg, F_TW, PSI, 30))
    assert kind is TypeError and got.endswith(TW_TEXT)
    assert message(lambda: Zelvo.TW_Field(P0_TW, np.ones((2, 2)), rq, vg, F_TW, PSI, 30))[0] is not TypeError
    assert message(lambda: Zelvo.TW_Field(np.ones(3), -1.0, 0.0, q, rq, vg, F_TW, PSI, 30))[0] is RuntimeError
    t = tw_map()
    assert message(lambda: t.get_field(1.0, 2.0, 3.0)) == (TypeError, "TW_Field_get_field expected 5 arguments, got 4")
    assert message(lambda: _Zelvo.TW_Field_get_length(Zelvo.Drift(1.0))) == \
        (TypeError, "in method 'TW_Field_get_length', argument 1 of type 'TW_Field const *'")
    for name in ("get_field_complex", "get_field"):
        assert message(lambda: getattr(_Zelvo, "TW_Field_" + name)(t, 1, 2, "z", 3)) == \
            (TypeError, "in method 'TW_Field_%s', argument 4 of type 'double'" % name)
        assert message(lambda: getattr(_Zelvo, "TW_Field_" + name)(None, 1, 2, 3, 4)) == \
            (TypeError, "in method 'TW_Field_%s', argument 1 of type 'TW_Field const *'" % name)
    assert message(lambda: _Zelvo.delete_TW_Field(Zelvo.Drift(1.0))) == \
        (TypeError, "in method 'delete_TW_Field', argument 1 of type 'TW_Field *'")


def test_tw_field_lengths_forms_and_fields():
    q, rq, vg = tw_profiles()
    filling = Zelvo.TW_Field(np.full(5, P0_TW), 100.0, 0.0, q, rq, vg, F_TW, PSI, 30)
    for t in (tw_map(), tw_map(ramp=0.0), filling):
        assert t.get_length() == pytest.approx(1.0, rel=1e-12)
    seven, eight = tw_map(), tw_map(ramp=0.0)
    for s in (seven, eight):
        s.set_t0(0.0)
    for point in [(0, 0, 0.0, 0), (1.5, -2, 333.3, 17.0)]:
        for a, b in zip(seven.get_field_complex(*point), eight.get_field_complex(*point)):
            np.testing.assert_array_equal(a, b)
    # Integer arrays and one-element profiles: a constant structure.
    ints = Zelvo.TW_Field(P0_TW, np.array([12000]), np.array([5000, 5000, 5000]), vg, F_TW, PSI, 30)
    ints.set_t0(0.0)
    np.testing.assert_allclose(ints.get_field_complex(1, 0, 500, 3)[0], seven.get_field_complex(1, 0, 500, 3)[0],
                               rtol=1e-12)
    # The steady field: |Ez| and a phase falling by psi per cell.
    cell = 100.0 / 3  # mm
    for z in (0.0, 250.0, 600.0, 950.0):
        E = seven.get_field_complex(0, 0, z, 0.0)[0][2]
        nxt = seven.get_field_complex(0, 0, z + cell, 0.0)[0][2]
        assert abs(E) == pytest.approx(tw_amplitude(z / 1000), rel=2e-4)
        assert np.angle(nxt / E) == pytest.approx(-PSI, abs=1e-4)
    # Result kinds: get_field is the real part of get_field_complex.
    E, B = seven.get_field_complex(2.0, 1.0, 400.0, 12.0)
    e, b = seven.get_field(2.0, 1.0, 400.0, 12.0)
    assert E.dtype == np.complex128 and e.dtype == np.float64 and E.shape == e.shape == B.shape == b.shape == (3,)
    np.testing.assert_array_equal(e, E.real)
    np.testing.assert_array_equal(b, B.real)
    # The default structure: length 0, no field anywhere.
    empty = Zelvo.TW_Field()
    assert empty.get_length() == 0.0
    for field in (empty.get_field(0, 0, 0, 0), empty.get_field_complex(0, 0, 0, 0), empty.get_field(1, 1, 0.5, 9)):
        assert not any(f.any() for f in field)
    # A filling structure before its pulse and after its filling time.
    filling.set_t0(0.0)
    assert not filling.get_field(0, 0, 10, -1.0)[0].any()
    late = Zelvo.TW_Field(np.full(600, P0_TW), 100.0, 0.0, q, rq, vg, F_TW, PSI, 30)
    late.set_t0(0.0)
    t_late = 1.5 * 1000 / VG_TW
    assert abs(late.get_field_complex(0, 0, 800, t_late)[0][2]) == pytest.approx(tw_amplitude(0.8), rel=1e-3)


def test_tw_field_is_a_cubic_map_for_the_base_functions():
    t = tw_map()
    assert _Zelvo.RF_FieldMap_1d_CINT_get_nz(t) == 3000.0
    assert _Zelvo.RF_FieldMap_1d_CINT_get_direction(t) == 1.0
    assert _Zelvo.RF_FieldMap_1d_CINT_get_P_map(t) == P0_TW
    assert t.get_Ez().shape == (3000, 1)
    t.set_t0(4.0)
    assert t.get_t0() == 4.0 and t.t0_is_set()
    assert message(lambda: _Zelvo.RF_FieldMap_1d_get_nz(t))[0] is TypeError
    lattice = Zelvo.Lattice()
    for e in (t, Zelvo.RF_FieldMap_1d_CINT(np.ones(3), 0.01, -1, 1e9, 1), Zelvo.RF_FieldMap_1d(np.ones(3), 0.01, -1, 1e9, 1)):
        lattice.append(e)
    assert [type(e).__name__ for e in lattice] == ["TW_Field", "RF_FieldMap_1d_CINT", "RF_FieldMap_1d"]
    assert type(t.clone()).__name__ == "TW_Field"


def test_ultra_relativistic_gain_is_the_field_integral():
    """An electron of 100 GeV/c on the axis of an autophased lattice stays on
    the crest of the synchronous wave: it gains q * integral |Ez| dz."""
    lattice = Zelvo.Lattice()
    lattice.append(tw_map())
    out = lattice.track(bunch(ELECTRON, -1.0, 1e5))
    integral, _ = integrate.quad(tw_amplitude, 0.0, 1.0)  # V
    assert out.get_phase_space("%Pc")[0, 0] - 1e5 == pytest.approx(integral * 1e-6, rel=2e-4)


def test_slow_particle_gains_the_best_of_a_phase_scan():
    """A 300 MeV/c proton slips against the wave; the autophased lattice gives
    it the largest gain of a scan of t0 over one period done here."""
    short = tw_map(cells=6)
    Pc = 300.0
    period = S / F_TW
    gains = []
    for t0 in np.linspace(0, period, 36, endpoint=False):
        probe = tw_map(cells=6)
        probe.set_t0(t0)
        lattice = Zelvo.Lattice()
        lattice.append(probe)
        gains.append(lattice.track(bunch(PROTON, 1.0, Pc)).get_phase_space("%Pc")[0, 0] - Pc)
    lattice = Zelvo.Lattice()
    lattice.append(short)
    gain = lattice.track(bunch(PROTON, 1.0, Pc)).get_phase_space("%Pc")[0, 0] - Pc
    # The scan's best sample lies within 5 degrees of the crest (cos 5 deg).
    assert max(gains) * (1 - 1e-4) <= gain <= max(gains) / math.cos(math.radians(5))
    assert gain < tw_amplitude(0) * 0.2 * 1e-6  # slipping: less than the synchronous gain


@pytest.mark.parametrize("make", [
    lambda: tw_map(cells=6),
    lambda: Zelvo.TW_Field(np.full(300, P0_TW), 100.0, 50.0, *tw_profiles(), F_TW, PSI, 6),
    lambda: Zelvo.RF_FieldMap_1d(np.cos(np.linspace(0, 6, 61)) * 2e7, 0.002, -1, 1.3e9, 1),
    lambda: Zelvo.RF_FieldMap_1d_CINT(np.cos(np.linspace(0, 6, 61)) * 2e7, 0.002, -1, 1.3e9, 1),
])
def test_tracking_is_the_same_on_1_and_8_threads(make):
    rows = [(0.3 * math.sin(i), 0.2 * math.cos(i), 0.3 * math.cos(1.7 * i), -0.1 * math.sin(2 * i)) for i in range(40)]
    results = []
    saved = Zelvo.cvar.number_of_threads
    try:
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            element = make()
            element.set_t0(0.0)
            lattice = Zelvo.Lattice()
            lattice.append(element)
            results.append(lattice.track(bunch(ELECTRON, -1.0, 20.0, rows)).get_phase_space("%x %xp %y %yp %t %Pc"))
    finally:
        Zelvo.cvar.number_of_threads = saved
    np.testing.assert_array_equal(results[0], results[1])
    assert np.all(np.isfinite(results[0]))


def test_unset_reference_time_is_reported_at_each_evaluation(fresh_python):
    """An RF map evaluated while t0 is unset says so (and goes on with the
    stored t0); a static map and a filling structure do not."""
    code = textwrap.dedent("""
        import numpy as np, Zelvo
        m = Zelvo.RF_FieldMap_1d(np.ones(5), 0.01, -1, 1e9, 1)
        print(m.get_field(0, 0, 10, 0)[0][2])
        Zelvo.RF_FieldMap_1d(np.ones(5), 0.01, -1, 0.0, 1).get_field(0, 0, 10, 0)
        Zelvo.TW_Field(np.ones(3), 100.0, 0.0, np.ones(1), np.ones(1), np.ones(1), 3e9, 2.0, 3).get_field(0, 0, 1, 0)
    """)
    done = fresh_python(code)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout.split()[-1]) == 1.0
    warning = ("warning: the reference time 't0' is not set in RF_FieldMap_1d(). Set it or use autophase() to have "
               "Zelvo set it for you.")
    assert done.stderr.strip().splitlines() == [warning]


def test_two_script_threads_build_filling_structures_at_once():
    """Threads of a script building equal and different filling structures at
    the same time get the fields a structure built alone has."""
    import threading
    q, rq, vg = tw_profiles()
    pulses = [np.full(400, P0_TW * s) for s in (1.0, 0.81, 1.0, 0.81)]
    built = [None] * 4

    def build(i):
        built[i] = Zelvo.TW_Field(pulses[i], 150.0, 0.0, q, rq, vg, F_TW, PSI, 10 + 0.5)

    threads = [threading.Thread(target=build, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    alone = Zelvo.TW_Field(np.full(400, P0_TW * 0.81), 150.0, 0.0, q, rq, vg, F_TW, PSI, 10.5)
    for t in built + [alone]:
        t.set_t0(0.0)
    t_late = 1.5 * 350.0 / VG_TW  # after the filling time of 10.5 cells
    for i, t in enumerate(built):
        E = t.get_field_complex(0.0, 0.0, 200.0, t_late)[0][2]
        assert abs(E) == pytest.approx(tw_amplitude(0.2) * (1.0 if i % 2 == 0 else 0.9), rel=1e-3)
    np.testing.assert_array_equal(built[1].get_field_complex(1.0, 2.0, 100.0, t_late)[0],
                                  alone.get_field_complex(1.0, 2.0, 100.0, t_late)[0])
    assert built[0].get_length() == pytest.approx(0.35)
