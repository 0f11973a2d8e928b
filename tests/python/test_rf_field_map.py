"""The three-dimensional RF field maps RF_FieldMap_CINT and RF_FieldMap from
Python: the constructor dispatch of 0, 14, 15 and 16 arguments with its
texts, refused arrays, the accessors with their units and argument errors,
the field of a sampled TM010 mode against SciPy's Bessel functions,
Gaussian smoothing against a direct weighted sum written with NumPy, and
tracking in a Lattice against the pillbox cavity, at 1 and 8 threads."""

import math

import numpy as np
import pytest
from scipy import special

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

from binding_texts import overload_text

C = 299792458.0    # m/s
S = 2.99792458e11  # mm/c per second
ELECTRON = 0.51099895

CORE = {"RF_FieldMap_CINT": "RF_FieldMap< TMesh3d_CINT< StaticVector< 3,fftwComplex< double > > > >",
        "RF_FieldMap": "RF_FieldMap< TMesh3d_LINT< StaticVector< 3,fftwComplex< double > > > >"}
CLASSES = list(CORE)


def map_overload_text(cls):
    M = "ComplexMesh3d const &"
    forms = [[M] * 6, ["double"] * 3 + [M] * 3, [M] * 3 + ["double"] * 3]
    protos = []
    for lead in forms:
        for n in (10, 9, 8):
            protos.append("%s::RF_FieldMap(%s)" % (CORE[cls], ",".join(lead + ["double"] * n)))
    return overload_text("new_" + cls, protos + ["%s::RF_FieldMap()" % CORE[cls]])


def arrays(shape=(3, 4, 5), value=1.0 + 0.5j, count=6):
    return [np.full(shape, value * (c + 1)) for c in range(count)]


GEOMETRY = [0.0, 0.0, 0.001, 0.002, 0.003, -1.0, 1.3e9, 1.0]  # xa, ya, hx, hy, hz, length, frequency, direction


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("cls", CLASSES)
def test_default_map(cls):
    m = getattr(Zelvo, cls)()
    assert (m.get_nx(), m.get_ny(), m.get_nz()) == (1.0, 1.0, 1.0)
    assert type(m.get_nx()) is float
    assert (m.get_hx(), m.get_hy(), m.get_hz()) == (1.0, 1.0, 1.0)
    assert (m.get_xa(), m.get_ya(), m.get_z0(), m.get_z1(), m.get_direction()) == (0.0,) * 5
    assert (m.get_P_map(), m.get_P_actual()) == (1.0, 1.0)
    assert m.is_cylindrical() is False


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("powers, P_map, P_actual", [([], 1.0, 1.0), ([4.0], 4.0, 1.0), ([4.0, 9.0], 4.0, 9.0)])
@pytest.mark.parametrize("form", ["six", "magnetic", "electric"])
def test_forms_and_filled_in_powers(cls, powers, P_map, P_actual, form):
    a = arrays()
    lead = {"six": a, "magnetic": [5.0, -1, True] + a[3:], "electric": a[:3] + [0, 0, 0]}[form]
    m = getattr(Zelvo, cls)(*(lead + GEOMETRY + powers))
    assert type(m) is getattr(Zelvo, cls)
    assert (m.get_P_map(), m.get_P_actual()) == (P_map, P_actual)
    assert (m.get_nx(), m.get_ny(), m.get_nz()) == (3.0, 4.0, 5.0)
    assert m.get_z1() == pytest.approx(4 * 0.003)
    m.set_t0(0.0)
    E, B = m.get_field_complex(0.5, 0.5, 2.0, 0.0)
    scale = math.sqrt(P_actual / P_map)
    expected_E = [0, 0, 0] if form == "magnetic" else [scale * (c + 1) * (1 + 0.5j) for c in range(3)]
    expected_B = [0, 0, 0] if form == "electric" else [scale * (c + 4) * (1 + 0.5j) for c in range(3)]
    assert np.allclose(E, expected_E, rtol=1e-12)
    assert np.allclose(B, expected_B, rtol=1e-12)


@pytest.mark.parametrize("cls", CLASSES)
def test_geometry_numbers(cls):
    a = arrays((21, 4, 11))
    m = getattr(Zelvo, cls)(*(a + [-0.01, 0.02, 0.001, 0.002, 0.01, -1, 1e9, 2.5]))
    assert (m.get_x0(), m.get_x1(), m.get_y0(), m.get_y1()) == pytest.approx((-0.01, 0.01, 0.02, 0.026))
    assert m.get_z1() == pytest.approx(0.1)
    assert m.get_direction() == 1.0
    assert m.get_nsteps() == 10
    assert Zelvo.RF_Field.get_frequency(m) == pytest.approx(1e9)
    m2 = getattr(Zelvo, cls)(*(a + [0, 0, 0.001, 0.002, 0.01, 0.05, 0, -0.1]))
    assert m2.get_z1() == pytest.approx(0.05)
    assert m2.get_direction() == -1.0
    # The arrays are copied: later changes do not reach the map.
    before = m.get_field(1.0, 1.0, 5.0, 0.0)
    for x in a:
        x *= 0
    assert np.array_equal(m.get_field(1.0, 1.0, 5.0, 0.0)[0], before[0])


@pytest.mark.parametrize("cls", CLASSES)
def test_arrays_of_other_kinds_give_the_same_map(cls):
    shape = (3, 4, 5)
    base = np.arange(60.0).reshape(shape)
    strided = np.zeros((6, 4, 5))
    strided[::2] = base
    kinds = [base, base.astype(np.complex64), np.asfortranarray(base), strided[::2]]
    readonly = base.copy()
    readonly.flags.writeable = False
    kinds.append(readonly)
    fields = []
    for k in kinds:
        m = getattr(Zelvo, cls)(*([k] * 6 + [0, 0, 0.001, 0.001, 0.001, -1, 0, 1]))
        fields.append(m.get_field_complex(1.3, 2.2, 1.7, 0.0))
    for f in fields[1:]:
        assert np.array_equal(np.asarray(f), np.asarray(fields[0]))
    assert np.array_equal(readonly, base)


def no_field_map_equal(cls, leading):
    a = arrays()
    return getattr(Zelvo, cls)(*(leading + a[3:] + GEOMETRY)).get_field(0.5, 0.5, 2.0, 0.0)


@pytest.mark.parametrize("cls", CLASSES)
def test_numbers_in_place_of_a_field_are_not_used(cls):
    f1 = no_field_map_equal(cls, [0, 0, 0])
    f2 = no_field_map_equal(cls, [5.0, -1, True])
    assert np.array_equal(f1[0], f2[0]) and np.array_equal(f1[1], f2[1])


def call_text(cls, args):
    with pytest.raises(Exception) as info:
        getattr(_Zelvo, "new_" + cls)(*args)
    return info.type, str(info.value)


@pytest.mark.parametrize("cls", CLASSES)
def test_dispatch_texts(cls):
    a = arrays()
    ints = [np.ones((3, 4, 5), dtype=np.int64)] * 3
    over = map_overload_text(cls)
    name = "new_" + cls
    arg = lambda n, t: "in method '%s', argument %d of type '%s'" % (name, n, t)
    mesh_text = arg(1, "ComplexMesh3d const &") + ": a NumPy array is expected, not float"
    cases = [
        # 14 arguments, numbers then int64 arrays: not the magnetic form; the
        # six-array form fails at its first mesh position.
        ([1.0, 2.0, 3.0] + ints + GEOMETRY, TypeError, mesh_text + "\nAdditional information:\n" + over),
        # 16: arrays then a string at 4 take the electric form.
        (a[:3] + ["x", 0, 0] + GEOMETRY + [1, 1], TypeError, arg(4, "double") + "\nAdditional information:\n" + over),
        # 15: the same kinds take the six-array form; position 4 fails as a mesh.
        (a[:3] + ["x", 0, 0] + GEOMETRY + [1], TypeError,
         arg(4, "ComplexMesh3d const &") + ": a NumPy array is expected, not str\nAdditional information:\n" + over),
        (a + ["x"] + GEOMETRY[1:], TypeError, arg(7, "double") + "\nAdditional information:\n" + over),
        (a + GEOMETRY[:2] + ["y"] + GEOMETRY[3:] + [1], TypeError,
         arg(9, "double") + "\nAdditional information:\n" + over),
        (a + GEOMETRY[:2] + [10 ** 400] + GEOMETRY[3:] + [1], TypeError,
         arg(9, "double") + "\nAdditional information:\n" + over),
        (a + [np.int64(1)] + GEOMETRY[1:], TypeError, arg(7, "double") + "\nAdditional information:\n" + over),
        ([[[1.0]]] + a[1:] + GEOMETRY + [1], TypeError,
         arg(1, "ComplexMesh3d const &") + ": a NumPy array is expected, not list\nAdditional information:\n" + over),
        (a[:5], TypeError, over),
        (a + GEOMETRY[:7], TypeError, over),
        (a + GEOMETRY + [1, 1, 1], TypeError,
         "%s expected at most 16 arguments, got 17\nAdditional information:\n%s" % (name, over)),
    ]
    for args, error, text in cases:
        assert call_text(cls, args) == (error, text), len(args)
    # A 2-D array where a mesh goes: NumPy's class (ValueError), no overload text.
    error, text = call_text(cls, [np.ones((3, 4))] + a[1:] + GEOMETRY + [1])
    assert error is ValueError and "Additional information" not in text
    # True is a number, so is a NumPy float64 scalar.
    m = getattr(Zelvo, cls)(*(a + [True, np.float64(0)] + GEOMETRY[2:]))
    assert m.get_xa() == 1.0


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("position", range(6))
def test_unequal_shapes_are_refused(cls, position):
    a = arrays()
    a[position] = np.ones((3, 4, 6)) if position else np.ones((3, 5, 5))
    names = ["Ex", "Ey", "Ez", "Bx", "By", "Bz"]
    with pytest.raises(RuntimeError) as info:
        getattr(Zelvo, cls)(*(a + GEOMETRY))
    if position == 0:
        assert str(info.value) == "%s: mesh Ey has shape 3x4x5, the first mesh 3x5x5; all meshes must have the same shape" % cls
    else:
        assert str(info.value) == "%s: mesh %s has shape 3x4x6, the first mesh 3x4x5; all meshes must have the same shape" % (cls, names[position])


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("shape, text", [
    ((3, 0, 5), "mesh Ex has an empty axis (shape 3x0x5)"),
    ((1, 4, 5), "the map has 1 x 4 transverse nodes; the mirror continuation needs at least two nodes along x and along y"),
    ((3, 1, 5), "the map has 3 x 1 transverse nodes; the mirror continuation needs at least two nodes along x and along y"),
])
def test_maps_without_cells_are_refused(cls, shape, text):
    with pytest.raises(RuntimeError, match="^%s: " % cls) as info:
        getattr(Zelvo, cls)(*(arrays(shape) + GEOMETRY))
    assert str(info.value) == "%s: %s" % (cls, text)


# ---------------------------------------------------------------- accessors


@pytest.mark.parametrize("cls", CLASSES)
def test_setters_and_their_units(cls):
    m = getattr(Zelvo, cls)(*(arrays((21, 4, 11)) + [-0.01, 0, 0.001, 0.002, 0.01, -1, 0, 1]))
    m.set_xa(0.005)
    assert (m.get_x0(), m.get_x1()) == pytest.approx((0.005, 0.025))
    m.set_hx(0.002)
    assert m.get_hx() == pytest.approx(0.002) and m.get_x1() == pytest.approx(0.045)
    m.set_hx(True)
    assert m.get_hx() == 1.0
    m.set_z1(0.07)
    assert (m.get_z1(), m.get_hz(), m.get_length()) == pytest.approx((0.07, 0.01, 0.07))
    m.set_z0(0.02)
    assert m.get_length() == pytest.approx(0.05)
    for value, expected in [(-3.5, -1.0), (0, 0.0), (-0.0, 0.0), (2, 1.0), (float("nan"), -1.0)]:
        m.set_direction(value)
        assert m.get_direction() == expected
    m.set_static_Bfield(0, 0, 1.5)
    b = m.get_static_Bfield()
    assert b.shape == (3, 1) and b.dtype == np.float64 and list(b[:, 0]) == [0, 0, 1.5]
    b[2, 0] = 7
    assert m.get_static_Bfield()[2, 0] == 1.5
    with pytest.raises(TypeError, match="argument 3 of type 'double'"):
        m.set_static_Bfield(1, "a", 2)
    assert m.get_static_Bfield()[0, 0] == 0.0


@pytest.mark.parametrize("cls", CLASSES)
def test_accessor_argument_errors(cls):
    m = getattr(Zelvo, cls)(*(arrays() + GEOMETRY))
    other = getattr(Zelvo, [c for c in CLASSES if c != cls][0])()
    f = lambda s: getattr(_Zelvo, "%s_%s" % (cls, s))
    cases = [
        (lambda: f("set_cylindrical")(m, 1), "in method '%s_set_cylindrical', argument 2 of type 'bool'" % cls),
        (lambda: f("set_hx")(m, "a"), "in method '%s_set_hx', argument 2 of type 'double'" % cls),
        (lambda: f("set_hx")(m, 10 ** 400), "in method '%s_set_hx', argument 2 of type 'double'" % cls),
        (lambda: f("set_hx")(m), "%s_set_hx expected 2 arguments, got 1" % cls),
        (lambda: f("get_hx")(other), "in method '%s_get_hx', argument 1 of type '%s const *'" % (cls, CORE[cls])),
        (lambda: f("get_hx")(None), "in method '%s_get_hx', argument 1 of type '%s const *'" % (cls, CORE[cls])),
        (lambda: f("set_hx")(None, 1.0), "in method '%s_set_hx', argument 1 of type '%s *'" % (cls, CORE[cls])),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
    assert getattr(_Zelvo, "delete_" + cls)(None) is None


@pytest.mark.parametrize("cls", CLASSES)
def test_set_cylindrical_round_trip_and_refusal(cls):
    rng = np.random.default_rng(4)
    a = [rng.normal(size=(4, 5, 3)) + 1j * rng.normal(size=(4, 5, 3)) for _ in range(6)]
    m = getattr(Zelvo, cls)(*(a + [0.001, 0.1, 0.001, 0.3, 0.001, -1, 0, 1]))
    before = m.get_field_complex(2.1, 150.0, 1.0, 0)
    m.set_cylindrical(True)
    m.set_cylindrical(True)
    assert m.is_cylindrical()
    m.set_cylindrical(False)
    assert np.allclose(m.get_field_complex(2.1, 150.0, 1.0, 0), before, rtol=1e-13, atol=1e-13)
    m.set_hy(20.0)
    with pytest.raises(RuntimeError, match="no whole number of steps per turn"):
        m.set_cylindrical(True)
    assert not m.is_cylindrical()


# ---------------------------------------------------------------- physics

F = 1.3e9
K = 2 * math.pi * F / S         # 1/mm
R = special.jn_zeros(0, 1)[0] / K  # mm
E0 = 2e7                        # V/m


def tm010(x, y):
    """Complex amplitudes of TM010 at x, y (mm): Ez = E0 J0(k r) and
    B_theta = i E0/c J1(k r), the time factor exp(i omega t)."""
    r = np.hypot(x, y)
    bt = 1j * E0 / C * special.j1(K * r)
    with np.errstate(invalid="ignore", divide="ignore"):
        c = np.where(r > 0, x / r, 0)
        s = np.where(r > 0, y / r, 0)
    zero = np.zeros_like(r, dtype=complex)
    return [zero, zero, E0 * special.j0(K * r) + 0j, -bt * s, bt * c, zero]


def quadrant_map(cls, n, reach=0.5, nz=21, L=100.0):
    h = reach * R / (n - 1)
    x = np.arange(n) * h
    X, Y = np.meshgrid(x, x, indexing="ij")
    comps = [np.repeat(c[:, :, None], nz, axis=2) for c in tm010(X, Y)]
    m = getattr(Zelvo, cls)(*(comps + [0, 0, h / 1000, h / 1000, L / (nz - 1) / 1000, -1, F, 1]))
    m.set_t0(0.0)
    return m


@pytest.mark.parametrize("cls", CLASSES)
def test_quadrant_map_of_tm010_against_bessel_functions(cls):
    m = quadrant_map(cls, 41, reach=0.9)
    for x, y in [(-30.0, 12.0), (20.0, -41.0), (-7.0, -9.0), (55.0, 3.0)]:
        E, B = m.get_field_complex(x, y, 30.0, 0.0)
        exact = tm010(np.array(x), np.array(y))
        assert abs(E[2] - exact[2]) < 2e-3 * E0
        assert abs(B[0] - exact[3]) < 2e-3 * E0 / C and abs(B[1] - exact[4]) < 2e-3 * E0 / C
        assert E[0] == 0 and E[1] == 0 and B[2] == 0


def bunch(Pc=5.0):
    rows = np.array([[0, 0, 0, 0, 0, Pc], [12, 0, -7, 0, 0, Pc], [-20, 1, 25, -2, 10, Pc]], dtype=float)
    return Zelvo.Bunch6d(ELECTRON, 0.0, -1.0, rows)


def track(element, threads=1):
    saved = Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = threads
    try:
        lattice = Zelvo.Lattice()
        lattice.append(Zelvo.Drift(0.05))
        lattice.append(element)
        lattice.append(Zelvo.Drift(0.05))
        assert type(lattice[1]) is type(element)
        return lattice.track(bunch()).get_phase_space("%x %xp %y %yp %Pc")
    finally:
        Zelvo.cvar.number_of_threads = saved


@pytest.mark.parametrize("cls", CLASSES)
def test_lattice_tracking_against_pillbox_cavity(cls):
    cavity = Zelvo.Pillbox_Cavity(np.array([[E0]]), F, 0.1, 1)
    cavity.disable_end_fields()
    cavity.set_t0(0.0)
    cavity.set_nsteps(200)
    reference = track(cavity)
    assert abs(reference[0, 4] - 5.0) > 0.2 and abs(reference[2, 1]) > 5  # off crest: energy change and kicks
    errors = []
    for n in (9, 33):
        m = quadrant_map(cls, n)
        m.set_nsteps(200)
        errors.append(np.max(np.abs(track(m) - reference)[:, [1, 3, 4]]))
    assert errors[1] < 0.3 * errors[0]
    assert errors[1] < 2e-2
    m = quadrant_map(cls, 17)
    assert np.array_equal(track(m, 1), track(m, 8))


def direct_smooth(v, sigma):
    """The mirror-extended component (period 2n, node n - 1 repeated at n)
    weighted by exp(-d^2/sigma^2) over offsets |d| < n along each axis."""
    out = v.astype(complex)
    for axis, n in enumerate(v.shape):
        ext = np.concatenate([out, np.flip(out, axis=axis)], axis=axis)
        d = np.arange(-n + 1, n)
        w = np.exp(-(d / sigma) ** 2)
        w /= w.sum()
        acc = np.zeros_like(out)
        for dd, ww in zip(d, w):
            idx = (np.arange(n) + dd) % (2 * n)
            acc += ww * np.take(ext, idx, axis=axis)
        out = acc
    return out


def test_smoothing_against_a_direct_weighted_sum():
    rng = np.random.default_rng(9)
    shape = (4, 3, 5)
    a = [rng.normal(size=shape) + 1j * rng.normal(size=shape) for _ in range(6)]
    a[2][1, 1, 2] = np.nan
    a[4][:] = 2.5 - 1j
    m = Zelvo.RF_FieldMap(*(a + [0, 0, 0.001, 0.001, 0.001, -1, 0, 1]))
    m.set_smooth(0.8)
    m.set_smooth(0.8)
    m.set_t0(0)
    for c in range(6):
        v = np.where(np.isnan(a[c]), 0, a[c])
        expected = direct_smooth(direct_smooth(v, 0.8), 0.8)
        if c == 2:
            expected = direct_smooth(np.where(np.isnan(a[c]), 0, direct_smooth(v, 0.8)), 0.8)
        for i in range(4):
            for j in range(3):
                for k in range(5):
                    got = m.get_field_complex(float(i), float(j), float(k), 0.0)[c // 3][c % 3]
                    if c == 2 and (i, j, k) == (1, 1, 2):
                        assert math.isnan(got.real)
                    elif c == 2 and i < 2 and j < 2 and k in (1, 2):
                        continue  # the NaN node is a neighbour of zero weight, and 0 NaN is NaN
                    else:
                        assert abs(got - expected[i, j, k]) < 1e-12
    assert m.get_field_complex(2.0, 1.0, 3.0, 0.0)[1][1] == pytest.approx(2.5 - 1j, abs=1e-13)
    with pytest.raises(RuntimeError, match="the width must be a finite number, not nan; the map is unchanged"):
        m.set_smooth(float("nan"))


@pytest.mark.parametrize("cls", CLASSES)
def test_unset_t0_warns_only_with_a_frequency(cls, fresh_python):
    code = ("import numpy as np, Zelvo\n"
            "a = [np.ones((3, 3, 3))] * 6\n"
            "for f in (0.0, 1e9):\n"
            "    m = Zelvo.%s(*(a + [0, 0, 0.001, 0.001, 0.001, -1, f, 1]))\n"
            "    print(f, flush=True)\n"
            "    m.get_field(0.5, 0.5, 1.0, 0.0)\n" % cls)
    result = fresh_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stderr.strip().splitlines() == [
        "warning: the reference time 't0' is not set in RF_FieldMap(). Set it or use autophase() to have Zelvo set "
        "it for you."]


@pytest.mark.parametrize("cls", CLASSES)
def test_smoothing_and_clones_do_not_depend_on_the_thread_count(cls):
    rng = np.random.default_rng(1)
    a = [rng.normal(size=(12, 10, 14)) + 1j * rng.normal(size=(12, 10, 14)) for _ in range(6)]
    saved = Zelvo.cvar.number_of_threads
    fields = []
    try:
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            m = getattr(Zelvo, cls)(*(a + [0, 0, 0.001, 0.001, 0.001, -1, 0, 1]))
            m.set_smooth(1.7)
            copy = m.clone()
            assert type(copy) is getattr(Zelvo, cls)
            fields.append([copy.get_field_complex(1.3 * i, 0.7 * i, 0.9 * i, 0.0) for i in range(12)])
    finally:
        Zelvo.cvar.number_of_threads = saved
    assert np.array_equal(np.asarray(fields[0]), np.asarray(fields[1]))
