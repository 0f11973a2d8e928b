"""The one- and two-dimensional static magnetic field maps from Python, both
classes of each: constructor dispatch and its texts, accessors and their
units, refused arguments (nothing built or changed), the field against a
current loop's closed form (SciPy's elliptic integrals), tracking through a
lattice against the helix of a uniform field, maps coming back from a
lattice as their own classes, and the same bits on 1 and 8 threads."""

import math
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from scipy import integrate
from scipy.special import ellipe, ellipk

import Zelvo
import _Zelvo
from binding_texts import overload_text
from conftest import BUILD_PYTHON, thread_counts

C_MEV = 299.792458    # MeV/c per T m and unit charge
PROTON = 938.272088   # MeV/c^2
ELECTRON = 0.51099895  # MeV/c^2

CLASS_TEXT = {
    "Static_Magnetic_FieldMap_1d_CINT": "Static_Magnetic_FieldMap_1d< Mesh1d_CINT >",
    "Static_Magnetic_FieldMap_1d": "Static_Magnetic_FieldMap_1d< Mesh1d_LINT >",
    "Static_Magnetic_FieldMap_2d_CINT": "Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >",
    "Static_Magnetic_FieldMap_2d": "Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >",
}
MAPS_1D = ["Static_Magnetic_FieldMap_1d_CINT", "Static_Magnetic_FieldMap_1d"]
MAPS_2D = ["Static_Magnetic_FieldMap_2d_CINT", "Static_Magnetic_FieldMap_2d"]
ALL_MAPS = MAPS_1D + MAPS_2D


def prototypes(name):
    cls = CLASS_TEXT[name]
    ctor = cls + "::" + cls.split("<")[0]
    if name in MAPS_1D:
        forms = ["(Mesh1d const &,double,double)", "(Mesh1d const &,double)", "()"]
    else:
        forms = ["(Mesh2d const &,Mesh2d const &,double,double,double)", "(Mesh2d const &,Mesh2d const &,double,double)",
                 "()"]
    return overload_text("new_" + name, [ctor + f for f in forms])


def make(name, nz=11, nr=4, hz=0.01, length=None, Bz=0.5):
    """A map of uniform Bz (T) over nz samples (nz x nr for the 2-D maps)."""
    cls = getattr(Zelvo, name)
    tail = () if length is None else (length,)
    if name in MAPS_1D:
        return cls(np.full(nz, Bz), hz, *tail)
    return cls(np.zeros((nz, nr)), np.full((nz, nr), Bz), 0.001, hz, *tail)


def field(element, x, y, z):
    """B (T) at x, y, z mm of the element frame."""
    return np.asarray(element.get_field(x, y, z, 0.0)[1])


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("name", MAPS_1D)
def test_1d_construction_sets_geometry_from_the_samples(name):
    m = getattr(Zelvo, name)(np.linspace(0, 1, 101), 0.01)
    assert (m.get_nz(), m.get_hz(), m.get_z0(), m.get_z1()) == (101.0, 0.01, 0.0, 1.0)
    assert type(m.get_nz()) is float
    assert m.get_length() == 1.0 and m.get_nsteps() == 100
    assert getattr(Zelvo, name)(np.linspace(0, 1, 101), 0.01, 0.5).get_z1() == 0.5
    assert getattr(Zelvo, name)(np.linspace(0, 1, 101), 1).get_hz() == 1.0  # an int is a float
    zero = getattr(Zelvo, name)(np.linspace(0, 1, 101), 0.01, 0)
    assert zero.get_z1() == zero.get_z0() == 0.0
    d = getattr(Zelvo, name)()
    assert (d.get_nz(), d.get_hz(), d.get_z1(), d.get_nsteps()) == (4.0, 0.0, 0.0, 1)
    assert d.get_static_Bfield().tolist() == [[0.0], [0.0], [0.0]]
    assert (d.get_odeint_epsabs(), d.get_odeint_epsrel()) == (0.001, 0.0)


@pytest.mark.parametrize("name", MAPS_2D)
def test_2d_construction_sets_geometry_from_the_samples(name):
    cls = getattr(Zelvo, name)
    m = cls(np.zeros((201, 21)), np.ones((201, 21)), 0.001, 0.005)
    assert (m.get_nz(), m.get_nr(), m.get_hr(), m.get_hz(), m.get_z0(), m.get_z1()) == (201.0, 21.0, 0.001, 0.005,
                                                                                          0.0, 1.0)
    assert type(m.get_nr()) is float
    assert m.get_length() == 1.0 and m.get_nsteps() == 200
    assert cls(np.zeros((201, 21)), np.ones((201, 21)), 0.001, 0.005, 0.25).get_z1() == 0.25
    d = cls()
    assert (d.get_nz(), d.get_nr(), d.get_hr(), d.get_hz(), d.get_z1(), d.get_nsteps()) == (4.0, 4.0, 0.0, 0.0, 0.0, 1)
    assert d.get_static_Bfield().tolist() == [[0.0], [0.0], [0.0]]


def constructor_cases(name):
    """(arguments, exception class, text or None for the prototype list alone,
    whether the prototype list is appended)."""
    one_d = name in MAPS_1D
    good = (np.zeros(5),) if one_d else (np.zeros((5, 3)), np.zeros((5, 3)), 0.001)
    n_mesh = 1 if one_d else 2
    head = "in method 'new_%s', argument " % name
    mesh_type = "Mesh1d const &" if one_d else "Mesh2d const &"
    cases = []
    for count in ([1, 4] if one_d else [1, 2, 3, 6]):
        args = (good + (0.01, -1, 7, 8, 9))[:count]
        extra = "new_%s expected at most %d arguments, got %d" % (name, 3 if one_d else 5, count) \
            if count > (3 if one_d else 5) else None
        cases.append((args, TypeError, extra, True))
    cases.append((good + ("a",), TypeError, head + "%d of type 'double'" % (n_mesh + (1 if one_d else 2)), True))
    cases.append((good + (0.01, "b"), TypeError, head + "%d of type 'double'" % (n_mesh + (2 if one_d else 3)), True))
    cases.append((good + (0.01, 2 ** 1100), TypeError,
                  head + "%d of type 'double'" % (n_mesh + (2 if one_d else 3)), True))
    rest = good[n_mesh:] + (0.01,)
    # Arrays: a list, a complex array, the wrong number of dimensions.
    cases.append(([[0.0, 1.0]] * n_mesh + list(rest), TypeError,
                  head + "1 of type '%s': a NumPy array is expected, not list" % mesh_type, True))
    bad_complex = np.zeros(5, complex) if one_d else np.zeros((5, 3), complex)
    cases.append(([bad_complex] * n_mesh + list(rest), TypeError,
                  head + "1 of type '%s': Cannot cast array data from dtype('complex128') to dtype('float64') "
                  "according to the rule 'safe'" % mesh_type, True))
    wrong_rank = np.zeros((5, 1)) if one_d else np.zeros(5)
    cases.append(([wrong_rank] * n_mesh + list(rest), ValueError,
                  head + "1 of type '%s': an array of %d dimensions is expected, not %d"
                  % (mesh_type, 1 if one_d else 2, 2 if one_d else 1), False))
    if one_d:
        cases.append(((np.zeros(0), 0.01), RuntimeError,
                      "Static_Magnetic_FieldMap_1d: mesh Bz has an empty axis (shape 0)", False))
    else:
        cls = "Static_Magnetic_FieldMap_2d"
        for Br, Bz in [((5, 3), (5, 4)), ((5, 3), (4, 3))]:
            cases.append(((np.zeros(Br), np.zeros(Bz), 0.001, 0.01), RuntimeError,
                          "%s: mesh Bz has shape %dx%d, the first mesh %dx%d; all meshes must have the same shape"
                          % ((cls,) + Bz + Br), False))
        for shape in [(0, 3), (5, 0)]:
            cases.append(((np.zeros(shape), np.zeros(shape), 0.001, 0.01), RuntimeError,
                          "%s: mesh Br has an empty axis (shape %dx%d)" % ((cls,) + shape), False))
        cases.append(((np.zeros((5, 3)), [[0.0] * 3] * 5, 0.001, 0.01), TypeError,
                      head + "2 of type 'Mesh2d const &': a NumPy array is expected, not list", True))
    return cases


@pytest.mark.parametrize("name,case", [(n, c) for n in ALL_MAPS for c in constructor_cases(n)
                                       if c[1] is not RuntimeError])
def test_constructor_refusals(name, case):
    args, error, text, with_prototypes = case
    with pytest.raises(error) as info:
        getattr(_Zelvo, "new_" + name)(*args)
    expected = text if not with_prototypes else (
        prototypes(name) if text is None else text + "\nAdditional information:\n" + prototypes(name))
    assert str(info.value) == expected


CORE_REFUSALS = """
import numpy as np
import _Zelvo
for name, shapes in [("Static_Magnetic_FieldMap_1d_CINT", [(0,)]), ("Static_Magnetic_FieldMap_1d", [(0,)]),
                     ("Static_Magnetic_FieldMap_2d_CINT", [((5, 3), (5, 4)), ((5, 3), (4, 3)), ((0, 3),), ((5, 0),)]),
                     ("Static_Magnetic_FieldMap_2d", [((5, 3), (5, 4)), ((5, 3), (4, 3)), ((0, 3),), ((5, 0),)])]:
    for shape in shapes:
        meshes = [np.zeros(shape)] if name.endswith(("1d", "1d_CINT")) else [np.zeros(s) for s in (shape * 2)[:2]]
        spacings = (0.01,) if len(meshes) == 1 else (0.001, 0.01)
        try:
            getattr(_Zelvo, "new_" + name)(*meshes, *spacings)
            print("built")
        except RuntimeError as e:
            print(str(e))
"""


def test_core_refusals_of_shapes(fresh_python):
    """Empty axes and unequal shapes are refused by the core with its reason
    (RuntimeError).  In a process of its own: the test process holds a
    second copy of the core (the array harness) whose filter of repeated
    lines would drop the repeated reasons of the twin classes."""
    run = fresh_python(CORE_REFUSALS)
    assert run.returncode == 0, run.stderr
    expected = []
    for name in ALL_MAPS:
        expected += [c[2] for c in constructor_cases(name) if c[1] is RuntimeError]
    assert run.stdout.splitlines() == expected


# ---------------------------------------------------------------- accessors

SETTERS_1D = [("set_hz", "get_hz"), ("set_z0", "get_z0"), ("set_z1", "get_z1")]
SETTERS_2D = SETTERS_1D + [("set_hr", "get_hr")]


@pytest.mark.parametrize("name", ALL_MAPS)
def test_setters_store_metres_and_change_one_member(name):
    m = make(name, nz=5, hz=0.01)
    setters = SETTERS_1D if name in MAPS_1D else SETTERS_2D
    getters = [g for _, g in setters] + ["get_nz"]
    for setter, getter in setters:
        before = {g: getattr(m, g)() for g in getters}
        getattr(m, setter)(0.0123)
        assert getattr(m, getter)() == pytest.approx(0.0123, rel=1e-15)
        assert {g: getattr(m, g)() for g in getters if g != getter} == {g: v for g, v in before.items() if g != getter}
    # The element length through GenericField: z1 from z0, or the last node.
    m.set_z0(0.01)
    m.set_length(0.02)
    assert (m.get_z1(), m.get_length()) == (pytest.approx(0.03), pytest.approx(0.02))
    Zelvo.GenericField.set_length(m, -1)
    assert m.get_z1() == pytest.approx(4 * m.get_hz())
    m.set_static_Bfield(0.1, 0, 2)
    B = m.get_static_Bfield()
    assert B.shape == (3, 1) and B.dtype == np.float64 and B.tolist() == [[0.1], [0.0], [2.0]]
    B[0, 0] = 7.0
    assert m.get_static_Bfield()[0, 0] == 0.1


def accessor_cases(name):
    other = "Static_Magnetic_FieldMap_1d" if name != "Static_Magnetic_FieldMap_1d" else MAPS_1D[0]
    cls = CLASS_TEXT[name]
    fn = lambda member: "%s_%s" % (name, member)
    cases = [
        (fn("get_hz"), lambda m: (None,), TypeError, "in method '%s', argument 1 of type '%s const *'" % (fn("get_hz"), cls)),
        (fn("get_z1"), lambda m: (make(other),), TypeError,
         "in method '%s', argument 1 of type '%s const *'" % (fn("get_z1"), cls)),
        (fn("set_hz"), lambda m: (make(other), 1.0), TypeError,
         "in method '%s', argument 1 of type '%s *'" % (fn("set_hz"), cls)),
        (fn("set_z0"), lambda m: (m, "1"), TypeError, "in method '%s', argument 2 of type 'double'" % fn("set_z0")),
        (fn("set_static_Bfield"), lambda m: (m, 0, 0, None), TypeError,
         "in method '%s', argument 4 of type 'double'" % fn("set_static_Bfield")),
        (fn("set_hz"), lambda m: (m,), TypeError, "%s expected 2 arguments, got 1" % fn("set_hz")),
        ("delete_" + name, lambda m: (1,), TypeError, "in method 'delete_%s', argument 1 of type '%s *'" % (name, cls)),
    ]
    if name in MAPS_1D:
        cases += [
            (fn("set_smooth"), lambda m: (m, -1), OverflowError,
             "in method '%s', argument 2 of type 'size_t'" % fn("set_smooth")),
            (fn("set_smooth"), lambda m: (m, 2 ** 64), OverflowError,
             "in method '%s', argument 2 of type 'size_t'" % fn("set_smooth")),
            (fn("set_smooth"), lambda m: (m, 2.0), TypeError,
             "in method '%s', argument 2 of type 'size_t'" % fn("set_smooth")),
        ]
    else:
        cases.append((fn("get_nr"), lambda m: (make(MAPS_1D[0]),), TypeError,
                      "in method '%s', argument 1 of type '%s const *'" % (fn("get_nr"), cls)))
    return cases


@pytest.mark.parametrize("name,case", [(n, c) for n in ALL_MAPS for c in accessor_cases(n)])
def test_accessor_refusals_leave_the_map_unchanged(name, case):
    function, arguments, error, text = case
    m = make(name, nz=5)
    m.set_static_Bfield(0.1, 0.2, 0.3)
    state = (m.get_hz(), m.get_z0(), m.get_z1(), m.get_static_Bfield().tolist(), field(m, 1, 0, 15).tolist())
    with pytest.raises(error) as info:
        getattr(_Zelvo, function)(*arguments(m))
    assert str(info.value) == text
    assert (m.get_hz(), m.get_z0(), m.get_z1(), m.get_static_Bfield().tolist(), field(m, 1, 0, 15).tolist()) == state


@pytest.mark.parametrize("name", ALL_MAPS)
def test_destructor_accepts_none(name):
    assert getattr(_Zelvo, "delete_" + name)(None) is None


@pytest.mark.parametrize("name", MAPS_1D)
def test_smoothing_passes_and_restore(name):
    """Each call starts again from the samples passed: the field of the map
    after set_smooth(n) is that of a map built from the smoothed samples
    (computed here), set_smooth(0) restores the original exactly."""
    cls = getattr(Zelvo, name)
    m = cls(np.array([0.0, 1, 4, 9, 16]), 0.01)
    points = [(0.0, 0.0, 3.0), (1.0, -2.0, 17.0), (2.0, 0.5, 31.0), (0.0, 1.0, 40.0)]
    fields = lambda e: np.array([field(e, *p) for p in points])
    original = fields(m)
    m.set_smooth(True)  # True is 1
    assert np.array_equal(fields(m), fields(cls(np.array([0.0, 2, 5, 10, 16]), 0.01)))
    m.set_smooth(2)
    assert np.array_equal(fields(m), fields(cls(np.array([0.0, 2.5, 6, 10.5, 16]), 0.01)))
    m.set_smooth(3)
    m.set_smooth(0)
    assert np.array_equal(fields(m), original)
    # The passes settle: a huge count ends on the straight line between the ends.
    m.set_smooth(2 ** 64 - 1)
    assert fields(m) == pytest.approx(fields(cls(np.array([0.0, 4, 8, 12, 16]), 0.01)), abs=1e-12)


# ---------------------------------------------------------------- fields

def loop_field(z, r, R=50.0, zc=100.0):
    """(Bz, Br) in T of a current loop of radius R mm in the plane z = zc,
    1 T at its centre (Jackson 5.37)."""
    C = R / math.pi  # mu0 I / (2 pi), T mm
    dz = z - zc
    if r == 0:
        return math.pi * C * R * R / (R * R + dz * dz) ** 1.5, 0.0
    a2, b2 = (R + r) ** 2 + dz * dz, (R - r) ** 2 + dz * dz
    m = 4 * R * r / a2  # SciPy's parameter k^2
    K, E = ellipk(m), ellipe(m)
    return (C / math.sqrt(a2) * (K + (R * R - r * r - dz * dz) / b2 * E),
            C * dz / (r * math.sqrt(a2)) * (-K + (R * R + r * r + dz * dz) / b2 * E))


def test_1d_paraxial_field_of_a_current_loop():
    """The cubic map of the loop's on-axis field reproduces the off-axis field
    with an error of fourth order in r (the first term left out)."""
    hz = 0.1
    z = np.arange(0, 200 + hz / 2, hz)
    m = Zelvo.Static_Magnetic_FieldMap_1d_CINT(np.array([loop_field(v, 0)[0] for v in z]), hz / 1000)
    def worst(r):
        e = 0
        for zz in np.linspace(60.03, 140.03, 17):
            B = field(m, r * 0.6, r * 0.8, zz)
            Bz, Br = loop_field(zz, r)
            e = max(e, abs(B[2] - Bz), abs(B[0] - 0.6 * Br), abs(B[1] - 0.8 * Br))
        return e
    e4, e8 = worst(4.0), worst(8.0)
    assert e8 < 2e-3
    assert e8 / e4 > 10  # 16 for a pure r^4 error


@pytest.mark.parametrize("name", ALL_MAPS)
def test_window_and_static_field(name):
    """Zero outside the element, the static field alone beyond the last node
    and inside the map with the samples added."""
    m = make(name, nz=5, hz=0.01, length=0.06, Bz=1.0)  # nodes to 40 mm, element 60 mm
    m.set_static_Bfield(0.1, 0.2, 0.3)
    assert field(m, 0.5, 0.2, 20) == pytest.approx([0.1, 0.2, 1.3], abs=1e-14)
    assert field(m, 0.5, 0.2, 50).tolist() == [0.1, 0.2, 0.3]
    assert field(m, 0.5, 0.2, 60.5).tolist() == [0.0, 0.0, 0.0]
    assert field(m, 0.5, 0.2, -0.5).tolist() == [0.0, 0.0, 0.0]


def test_2d_map_of_the_loop_against_the_closed_form():
    hz, hr = 1.0, 0.5
    z, r = np.arange(0, 200 + hz / 2, hz), np.arange(0, 30 + hr / 2, hr)
    F = np.array([[loop_field(a, b) for b in r] for a in z])
    for name in MAPS_2D:
        m = getattr(Zelvo, name)(F[:, :, 1], F[:, :, 0], hr / 1000, hz / 1000)
        for zz, rr in [(97.3, 12.1), (130.7, 3.3), (60.2, 25.4)]:
            B = field(m, 0, rr, zz)
            Bz, Br = loop_field(zz, rr)
            assert B[2] == pytest.approx(Bz, abs=5e-4)  # the spacing limits it (second order)
            assert B[1] == pytest.approx(Br, abs=5e-4)
            assert B[0] == 0.0
        assert field(m, 0, 30.5, 100)[1:].tolist() == [0.0, 0.0]  # beyond the last radial node


# ---------------------------------------------------------------- tracking

def bunch(Pc, starts):
    M = np.zeros((len(starts), 6))
    M[:, :4] = starts
    M[:, 5] = Pc
    return Zelvo.Bunch6d(PROTON, 1.0, 1.0, M)


@pytest.mark.parametrize("name", ALL_MAPS)
def test_uniform_map_in_a_lattice_gives_the_helix(name):
    """Between two drifts, a map of uniform Bz turns the transverse momentum
    by k L (k = Q c B / Pz) on a helix of radius x'/k."""
    B, L, Pc, slope = 0.8, 0.5, 200.0, 5.0  # T, m, MeV/c, mrad
    m = make(name, nz=51, nr=21, hz=L / 50, Bz=B)  # 2-D maps: r up to 20 mm
    m.set_odeint_algorithm("rk4")
    m.set_odeint_epsabs(1e-10)
    m.set_nsteps(200)
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Drift(0.1))
    lattice.append(m)
    assert type(lattice[1]).__name__ == name
    out = lattice.track(bunch(Pc, [[0.0, slope, 0.0, 0.0]])).get_phase_space("%x %xp %y %yp")[0]
    Pz = Pc / math.sqrt(1 + (slope / 1000) ** 2)
    k = C_MEV * B / Pz  # 1/m
    x0 = 0.1 * slope  # mm at the map's entrance
    expected = [x0 + slope * math.sin(k * L) / k, slope * math.cos(k * L),
                -slope * (1 - math.cos(k * L)) / k, -slope * math.sin(k * L)]
    assert out == pytest.approx(expected, abs=1e-6)


# A solenoid of current sheets, 100 mm long with a 20 mm radius, in a 250 mm
# map, its on-axis field less its value at the map's ends (so the profile
# vanishes there); electrons of 0.2 and 1 MeV turn by 0.58 and 0.2 rad in
# it.  On the default steps (one per node interval) every step of the
# linear map ends on a node, where its slope (so Br) jumps.
SOL_MAP, SOL_LENGTH, SOL_RADIUS, SOL_B = 250.0, 100.0, 20.0, 0.02  # mm, mm, mm, T


def sheet_solenoid(z):
    """Bz (T) and dBz/dz (T/mm) on the axis at z mm from the map's start."""
    a = SOL_RADIUS
    def sheets(z):  # u, v: mm from the solenoid's ends
        u, v = z - (SOL_MAP - SOL_LENGTH) / 2, z - (SOL_MAP + SOL_LENGTH) / 2
        return (SOL_B / 2 * (u / np.hypot(u, a) - v / np.hypot(v, a)),
                SOL_B / 2 * a * a * (np.hypot(u, a) ** -3 - np.hypot(v, a) ** -3))
    Bz, dBz = sheets(z)
    return Bz - sheets(0.0)[0], dBz


def solenoid_matrix(track):
    """The 4x4 transverse matrix (mm, mrad) from track(rows of x, xp, y, yp) ->
    the same columns at the exit, by differences from the axis."""
    d = 1e-4  # mm, mrad
    out = track(np.vstack([np.zeros(4), d * np.eye(4)]))
    return ((out[1:] - out[0]) / d).T


@pytest.fixture(scope="module", params=[0.2, 1.0], ids=["0.2MeV", "1MeV"])
def solenoid_reference(request):
    """Pc (MeV/c) and SciPy's matrix of the paraxial equations in the exact
    profile, dp/dz = Q (r' x B) with Br = -(r/2) dBz/dz, to first order."""
    Pc = math.sqrt(request.param * (request.param + 2 * ELECTRON))
    q = -C_MEV / 1000  # electron: MeV/c per mm per T

    def rhs(z, Y):  # x, y in mm; px, py in MeV/c
        x, px, y, py = Y
        Bz, dBz = sheet_solenoid(z)
        return [px / Pc, q * (py / Pc * Bz + y / 2 * dBz), py / Pc, q * (-x / 2 * dBz - px / Pc * Bz)]

    def track(rows):
        out = []
        for x, xp, y, yp in rows:
            Y = integrate.solve_ivp(rhs, (0, SOL_MAP), [x, xp * Pc / 1000, y, yp * Pc / 1000], method="DOP853",
                                    rtol=1e-12, atol=1e-16).y[:, -1]
            out.append([Y[0], 1000 * Y[1] / Pc, Y[2], 1000 * Y[3] / Pc])
        return np.array(out)
    return Pc, solenoid_matrix(track)


def linear_solenoid_errors(nodes, Pc, M_ref):
    """Relative errors of M21, M43 and the Larmor rotation atan2(M31, M11) of
    the linear map of `nodes` nodes in a Lattice on its default steps."""
    z = np.linspace(0, SOL_MAP, nodes)
    m = Zelvo.Static_Magnetic_FieldMap_1d(sheet_solenoid(z)[0], z[1] / 1000)
    assert m.get_nsteps() == nodes - 1
    lattice = Zelvo.Lattice()
    lattice.append(m)

    def track(rows):
        M = np.zeros((len(rows), 6))
        M[:, :4] = rows
        M[:, 5] = Pc
        return lattice.track(Zelvo.Bunch6d(ELECTRON, 1.0, -1.0, M)).get_phase_space("%x %xp %y %yp")
    M = solenoid_matrix(track)
    rotation = lambda A: math.atan2(A[2, 0], A[0, 0])
    return M[1, 0] / M_ref[1, 0] - 1, M[3, 2] / M_ref[3, 2] - 1, rotation(M) / rotation(M_ref) - 1


@pytest.mark.parametrize("nodes", [25, 100])
def test_linear_map_solenoid_on_default_steps_matches_scipy(nodes, solenoid_reference):
    """M21 and M43 within 1 % of SciPy's and the rotation within 1e-3 at 25
    and 100 nodes on the default steps, which end on the nodes: with the
    slope of the interval ahead there the focusing and rotation were off by
    a first-order error (2 % in M21 at 25 nodes, 3e-3 in the rotation at
    100 for 0.2 MeV)."""
    Pc, M_ref = solenoid_reference
    assert M_ref[1, 0] == pytest.approx(M_ref[3, 2], rel=1e-9) and M_ref[1, 0] < -0.2  # 1/m: a focusing solenoid
    e21, e43, e_rotation = linear_solenoid_errors(nodes, Pc, M_ref)
    assert abs(e21) < 0.01 and abs(e43) < 0.01
    assert abs(e_rotation) < 1e-3


def test_linear_map_solenoid_focusing_converges_as_hz_squared(solenoid_reference):
    """Four times the nodes cut the M21 and rotation errors by more than 10
    (16 for second order; a first-order error, 4)."""
    Pc, M_ref = solenoid_reference
    coarse, fine = linear_solenoid_errors(25, Pc, M_ref), linear_solenoid_errors(100, Pc, M_ref)
    assert abs(coarse[0]) > 10 * abs(fine[0])
    assert abs(coarse[2]) > 10 * abs(fine[2])


@pytest.mark.parametrize("name", ALL_MAPS)
def test_maps_come_back_from_lattices_and_clones_as_their_own_class(name):
    m = make(name)
    lattice = Zelvo.Lattice()
    lattice.append_ref(m)
    lattice.append(m)
    for e in (lattice[0], lattice[1], m.clone()):
        assert type(e) is getattr(Zelvo, name)
    lattice[0].set_z1(0.05)
    assert m.get_z1() == 0.05  # by reference: the same object
    del m
    assert lattice[0].get_z1() == 0.05  # kept alive by the lattice


def test_tracking_is_the_same_on_1_and_8_threads():
    z = np.arange(0, 401) * 2.5
    bell = 0.5 / (1 + ((z - 500) / 80) ** 2)
    Fz = np.outer(bell, np.ones(6))
    Fr = np.outer(np.gradient(bell, 2.5), -np.arange(6) * 2.0 / 2)  # -r/2 dBz/dz
    maps = [Zelvo.Static_Magnetic_FieldMap_1d_CINT(bell, 0.0025), Zelvo.Static_Magnetic_FieldMap_1d(bell, 0.0025),
            Zelvo.Static_Magnetic_FieldMap_2d_CINT(Fr, Fz, 0.002, 0.0025),
            Zelvo.Static_Magnetic_FieldMap_2d(Fr, Fz, 0.002, 0.0025)]
    rng = np.random.default_rng(5)
    starts = rng.normal(0, [2, 1, 2, 1], size=(64, 4))
    saved = Zelvo.cvar.number_of_threads
    results = []
    try:
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            lattice = Zelvo.Lattice()
            for m in maps:
                lattice.append(m)
            results.append(lattice.track(bunch(100.0, starts)).get_phase_space("%x %xp %y %yp %t %Pc"))
    finally:
        Zelvo.cvar.number_of_threads = saved
    assert np.array_equal(results[0], results[1])
    assert np.abs(results[0][:, :4] - starts).max() > 0.1  # the maps act


def test_ctrl_c_stops_a_long_smoothing_and_keeps_the_map(fresh_python_child):
    """Smoothing 2**64 - 1 times a long random map that the passes do not
    settle on soon: Ctrl-C ends the call with KeyboardInterrupt, the samples
    as they were."""
    script = """
import time
import numpy as np
import Zelvo
m = Zelvo.Static_Magnetic_FieldMap_1d(np.random.default_rng(1).normal(size=20000), 0.001)
before = [m.get_field(1.0, 0.0, z, 0.0)[1].tolist() for z in (500.3, 9000.7)]
print("ready", flush=True)
start = time.monotonic()
try:
    m.set_smooth(2 ** 64 - 1)
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "interrupted"
after = [m.get_field(1.0, 0.0, z, 0.0)[1].tolist() for z in (500.3, 9000.7)]
print(outcome, time.monotonic() - start, before == after, flush=True)
"""
    outcome, elapsed, unchanged = fresh_python_child(script).split()
    assert outcome == "interrupted"
    assert float(elapsed) < 1.0
    assert unchanged == "True"


@pytest.fixture
def fresh_python_child():
    """Runs a script that prints "ready", interrupts it 0.2 s later and
    returns its last line."""
    def run(script):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(BUILD_PYTHON), env.get("PYTHONPATH", "")])
        child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(0.2)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
            child.wait()
        assert child.returncode == 0, err
        return out.strip().splitlines()[-1]
    return run
