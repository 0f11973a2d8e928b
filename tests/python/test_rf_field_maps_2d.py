"""The two-dimensional RF field maps RF_FieldMap_2d_CINT and RF_FieldMap_2d
from Python: their module functions, the constructor dispatch with its texts
and the refused arrays, accessors with their units, the field of a sampled
TM010 standing wave against SciPy's Bessel functions (E ~ cos, B ~ sin with
the map's azimuthal sign, only Ez and Bz on the axis, nothing beyond the last
radial node), tracking in a Lattice against Pillbox_Cavity, and tracking that
does not depend on the thread count."""

import math
import textwrap

import numpy as np
import pytest
from scipy import special

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

from binding_texts import overload_text

C = 299792458.0               # m/s
S = 2.99792458e11             # mm/c per second
ELECTRON = 0.51099895         # MeV/c^2

CORE = {"RF_FieldMap_2d_CINT": "RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,fftwComplex< double > > > >",
        "RF_FieldMap_2d": "RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,fftwComplex< double > > > >"}
FUNCTIONS = ["get_hr", "get_hz", "get_nr", "get_nz", "get_P_map", "get_P_actual", "get_direction",
             "get_static_Bfield", "set_static_Bfield", "set_hr", "set_hz", "set_z0", "set_z1", "set_direction"]
M = "ComplexMesh2d const &"


def map_overload_text(cls):
    forms = [[M] * 4, ["double", "double", M, M], [M, M, "double", "double"]]
    protos = ["%s::RF_FieldMap_2d(%s)" % (CORE[cls], ",".join(form + ["double"] * (7 - k)))
              for form in forms for k in range(3)]
    return overload_text("new_" + cls, protos + ["%s::RF_FieldMap_2d()" % CORE[cls]])


def message(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


# A random complex (z, r) grid of 5 rows and 4 columns.
RNG = np.random.default_rng(7)
GRID = [RNG.uniform(-1, 1, (5, 4)) + 1j * RNG.uniform(-1, 1, (5, 4)) for _ in range(4)]
STEPS = [0.002, 0.01, -1, 1e9, 1]  # hr, hz (m), length, frequency (Hz), direction


def field(m, x, y, z, t=0.0):
    """E (V/m) and B (T) as two complex 3-vectors."""
    e, b = m.get_field_complex(x, y, z, t)
    return e.ravel(), b.ravel()


# ---------------------------------------------------------------- module functions and dispatch

@pytest.mark.parametrize("cls", list(CORE))
def test_each_class_has_exactly_its_functions(cls):
    own = {"new_" + cls, "delete_" + cls, cls + "_swigregister", cls + "_swiginit"} | {cls + "_" + n for n in FUNCTIONS}
    found = {n for n in dir(_Zelvo)
             if n in ("new_" + cls, "delete_" + cls) or (n.startswith(cls + "_") and not n.startswith(cls + "_CINT_"))}
    assert found == own


def form_of(m):
    """Which fields the map has: 'full', 'electric' or 'magnetic' (read at a
    grid node of the linear map off the axis, t = t0)."""
    m.set_t0(0.0)
    e, b = field(m, 2.0, 0.0, 10.0)
    has_e, has_b = abs(e[2]) > 0, abs(b[2]) > 0
    return {(True, True): "full", (True, False): "electric", (False, True): "magnetic"}[(has_e, has_b)]


ER, EZ, BT, BZ = GRID
CHOICES = [  # arguments, form, P_map, P_actual
    ([ER, EZ, BT, BZ] + STEPS, "full", 1.0, 1.0),
    ([ER, EZ, BT, BZ] + STEPS + [4.0], "full", 4.0, 1.0),
    ([ER, EZ, BT, BZ] + STEPS + [4.0, 9.0], "full", 4.0, 9.0),
    ([0, 0, BT, BZ] + STEPS, "magnetic", 1.0, 1.0),
    ([5, -7.0, BT, BZ] + STEPS + [4.0], "magnetic", 4.0, 1.0),
    ([True, np.float64(2), BT, BZ] + STEPS + [4.0, 9.0], "magnetic", 4.0, 9.0),
    ([ER, EZ, 0, 0] + STEPS, "electric", 1.0, 1.0),
    ([ER, EZ, 5, -7] + STEPS + [4.0], "electric", 4.0, 1.0),
    ([ER, EZ, 0.0, 0] + STEPS + [4.0, 9.0], "electric", 4.0, 9.0),
    # Real, integer, column-major and strided arrays are meshes too.
    ([ER.real, np.asfortranarray(EZ), BT[::1, :], (BZ.real * 100).astype(int) + 1] + STEPS, "full", 1.0, 1.0),
]


@pytest.mark.parametrize("args, form, P_map, P_actual", CHOICES)
def test_constructor_forms(args, form, P_map, P_actual):
    m = Zelvo.RF_FieldMap_2d(*args)
    assert form_of(m) == form
    assert (m.get_P_map(), m.get_P_actual(), m.get_nz(), m.get_nr()) == (P_map, P_actual, 5.0, 4.0)
    assert isinstance(m.get_nz(), float) and isinstance(m.get_nr(), float)
    assert m.get_length() == pytest.approx(0.04) and m.get_nsteps() == 4


def test_array_elements_are_nodes_and_unused_numbers_do_not_count():
    """Node (i, j) is element [i, j] of every accepted array kind; the
    numbers in place of a missing field change nothing."""
    Ez = np.arange(20.0).reshape(5, 4) + 0.5j
    kinds = [Ez, np.asfortranarray(Ez), np.repeat(Ez, 2, axis=1)[:, ::2]]
    for given in kinds:
        m = Zelvo.RF_FieldMap_2d(ER, given, 0, 0, *STEPS)
        m.set_t0(0.0)
        for i, j in [(0, 0), (3, 1), (4, 3)]:
            assert field(m, 2.0 * j, 0.0, 10.0 * i)[0][2] == Ez[i, j]
    a, b = Zelvo.RF_FieldMap_2d(ER, EZ, 0, 0, *STEPS), Zelvo.RF_FieldMap_2d(ER, EZ, 5, -7, *STEPS)
    c, d = Zelvo.RF_FieldMap_2d(0, 0, BT, BZ, *STEPS), Zelvo.RF_FieldMap_2d(-3, 1e9, BT, BZ, *STEPS)
    for one, other in [(a, b), (c, d)]:
        one.set_t0(0.0)
        other.set_t0(0.0)
        for point in [(1.0, 2.0, 13.0, 5.0), (0.0, 0.0, 7.0, 1.0)]:
            np.testing.assert_array_equal(np.concatenate(field(one, *point)), np.concatenate(field(other, *point)))


def test_default_map_and_accessors():
    d = Zelvo.RF_FieldMap_2d_CINT()
    assert [d.get_hr(), d.get_hz(), d.get_nr(), d.get_nz(), d.get_P_map(), d.get_P_actual(), d.get_direction()] == \
        [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0]
    np.testing.assert_array_equal(d.get_static_Bfield(), [[0.0], [0.0], [0.0]])
    assert d.get_length() == 0.0

    m = Zelvo.RF_FieldMap_2d_CINT(*GRID, *STEPS)
    for value, sign in [(-0.5, -1.0), (0, 0.0), (float("nan"), -1.0), (3, 1.0)]:
        m.set_direction(value)
        assert m.get_direction() == sign
        assert Zelvo.RF_FieldMap_2d_CINT(*GRID, 0.002, 0.01, -1, 1e9, value).get_direction() == sign
    m.set_hr(0.003)
    assert m.get_hr() == 0.003 and m.get_length() == pytest.approx(0.04)
    m.set_static_Bfield(0.1, 0, -0.2)
    out = m.get_static_Bfield()
    assert out.shape == (3, 1) and out.dtype == np.float64
    np.testing.assert_array_equal(out, [[0.1], [0.0], [-0.2]])
    # hz stretches the grid, z0 and z1 move the window; nothing else changes.
    m.set_hz(0.02)
    assert (m.get_hz(), m.get_nz(), m.get_length()) == (0.02, 5.0, pytest.approx(0.04))
    m.set_z0(0.01)
    assert m.get_length() == pytest.approx(0.03)
    m.set_z1(0.05)
    assert m.get_length() == pytest.approx(0.04)
    m.set_length(-1)
    assert m.get_length() == pytest.approx(0.07)  # z1 = (nz - 1) hz = 80 mm
    m.set_P_map(4.0)
    assert m.get_P_map() == 4.0
    for bad in [np.float32(1), np.int64(1), "1", None]:
        assert message(lambda: m.set_hr(bad)) == (TypeError, "in method 'RF_FieldMap_2d_CINT_set_hr', argument 2 of type 'double'")
    assert m.get_hr() == 0.003
    assert message(lambda: _Zelvo.RF_FieldMap_2d_CINT_set_hz(m))[1] == \
        "RF_FieldMap_2d_CINT_set_hz expected 2 arguments, got 1"


@pytest.mark.parametrize("cls", list(CORE))
def test_argument_one_must_be_the_own_class(cls):
    other = Zelvo.RF_FieldMap_2d() if cls == "RF_FieldMap_2d_CINT" else Zelvo.RF_FieldMap_2d_CINT()
    for name in FUNCTIONS:
        args = {"set_static_Bfield": (1.0, 2.0, 3.0)}.get(name, () if name.startswith("get") else (1.0,))
        const = " const *" if name.startswith("get") else " *"
        want = "in method '%s_%s', argument 1 of type '%s%s'" % (cls, name, CORE[cls], const)
        for obj in (other, None, Zelvo.Drift(1.0)):
            assert message(lambda: getattr(_Zelvo, cls + "_" + name)(obj, *args)) == (TypeError, want)
    assert getattr(_Zelvo, "delete_" + cls)(None) is None


@pytest.mark.parametrize("cls", list(CORE))
def test_constructor_errors(cls):
    new = getattr(_Zelvo, "new_" + cls)
    text = map_overload_text(cls)
    tail = "\nAdditional information:\n" + text
    cases = [
        ([1.0] * 1, TypeError, text),
        ([ER, EZ, BT, BZ, 1, 1, 1, 1], TypeError, text),
        ([ER, EZ, BT, BZ] + STEPS + [1, 1, 1], TypeError,
         "new_%s expected at most 11 arguments, got 12" % cls + tail),
        ([ER, EZ, BT, BZ, np.float32(0.002)] + STEPS[1:], TypeError,
         "in method 'new_%s', argument 5 of type 'double'" % cls + tail),
        ([ER, EZ, BT, BZ, 0.002, np.int64(1)] + STEPS[2:], TypeError,
         "in method 'new_%s', argument 6 of type 'double'" % cls + tail),
        # Numbers in places 1, 2 and a list in place 3: the four-array form is
        # chosen and its first argument is no array.
        ([0, 0, [[1.0]], BZ] + STEPS + [1.0], TypeError, None),
        # Eleven arguments, arrays in places 1, 2 and a list in place 3: the
        # electric-only form is taken untested and its argument 3 is no number.
        ([ER, EZ, [[1.0]], BZ] + STEPS + [1.0, 1.0], TypeError,
         "in method 'new_%s', argument 3 of type 'double'" % cls + tail),
        # Numbers in places 1, 2 and a 1-D array in place 3 with eleven
        # arguments: the electric form, whose argument 1 is no array.
        ([0, 0, np.ones(3), BZ] + STEPS + [1.0, 1.0], TypeError, None),
        ([ER, np.ones(5), BT, BZ] + STEPS, ValueError, None),            # NumPy's refusal of a 1-D array
        ([ER, EZ, BT, np.ones((5, 4, 1))] + STEPS, ValueError, None),
        ([ER, EZ, BT, np.array([["a"] * 4] * 5)] + STEPS, "numpy", None),  # strings do not cast
        ([ER, EZ[:, :3], BT, BZ] + STEPS, RuntimeError,
         "%s: mesh Ez has shape 5x3, the first mesh 5x4; all meshes must have the same shape" % cls),
        ([ER, EZ, BT, BZ[:4]] + STEPS, RuntimeError,
         "%s: mesh Bz has shape 4x4, the first mesh 5x4; all meshes must have the same shape" % cls),
        ([0, 0, BT, BZ[:, 1:]] + STEPS, RuntimeError,
         "%s: mesh Bz has shape 5x3, the first mesh 5x4; all meshes must have the same shape" % cls),
        ([np.ones((0, 4))] * 4 + STEPS, RuntimeError, "%s: mesh Er has an empty axis (shape 0x4)" % cls),
        ([0, 0, np.ones((3, 0)), np.ones((3, 0))] + STEPS, RuntimeError,
         "%s: mesh Bphi has an empty axis (shape 3x0)" % cls),
    ]
    for args, kind, want in cases:
        got_kind, got = message(lambda: new(*args))
        if kind == "numpy":  # NumPy's own exception, passed on
            assert got_kind in (TypeError, ValueError), got
        elif want is None and kind is TypeError:  # argument 1 is no array
            assert got_kind is TypeError and "argument 1 " in got and got.endswith(tail), got
        elif want is None:
            assert got_kind is kind, got
        else:
            assert (got_kind, got) == (kind, want)
    new(ER[:, :2], EZ[:, :2], 0, 0, *STEPS)  # equal shapes of another size are fine


# ---------------------------------------------------------------- fields

F = 1.3e9
K = 2 * math.pi * F / S           # 1/mm
R_CAVITY = 2.404825557695773 / K  # mm, first zero of J0
E0 = 1e7                          # V/m
CELL = C / (2 * F)                # m, half a wavelength


def tm010_map(cls, hr_mm, r_max_mm=40.0, nz=11, length_m=CELL, complex_b=False):
    """The TM010 standing wave sampled on a (z, r) grid: Ez = E0 J0(k r),
    Er = Bz = 0 and, as the real map's azimuthal value, Bt = (E0/c) J1(k r),
    for which the map gives B_theta = -(E0/c) J1 sin against Ez cos."""
    r = np.arange(0, r_max_mm + hr_mm / 2, hr_mm)
    ez = np.tile(E0 * special.j0(K * r), (nz, 1))
    bt = np.tile(E0 / C * special.j1(K * r), (nz, 1))
    zero = np.zeros_like(ez)
    if complex_b:  # the same wave given with its phasors: B = -i Bt
        bt = -1j * bt
    m = getattr(Zelvo, cls)(zero, ez, bt, zero, hr_mm / 1000, length_m / (nz - 1), -1, F, 1)
    m.set_t0(0.0)
    return m


@pytest.mark.parametrize("cls", list(CORE))
def test_tm010_field_is_a_standing_wave(cls):
    """E ~ cos, B ~ sin against SciPy's J0, J1 between nodes; on the axis only
    Ez; beyond the last radial node nothing but the static field; the same
    wave given as complex phasors is the same map."""
    m = tm010_map(cls, 0.25)
    phasor = tm010_map(cls, 0.25, complex_b=True)
    period = S / F
    for t in np.linspace(0, period, 7):
        wt = K * t
        for x, y in [(3.1, 0.0), (-2.2, 4.7), (0.9, -13.3)]:
            r, theta = math.hypot(x, y), math.atan2(y, x)
            (Ex, Ey, Ez), (Bx, By, Bz) = m.get_field(x, y, 37.0, t)
            Btheta = -Bx * math.sin(theta) + By * math.cos(theta)
            assert Ez == pytest.approx(E0 * special.j0(K * r) * math.cos(wt), abs=2e-5 * E0)
            assert Btheta == pytest.approx(-E0 / C * special.j1(K * r) * math.sin(wt), abs=2e-5 * E0 / C)
            assert abs(Ex) + abs(Ey) < 1e-9 * E0 and Bz == 0.0
            assert Bx * math.cos(theta) + By * math.sin(theta) == pytest.approx(0.0, abs=1e-12)
            np.testing.assert_array_equal(np.array(m.get_field(x, y, 37.0, t)), np.array(phasor.get_field(x, y, 37.0, t)))
        (Ex, Ey, Ez), (Bx, By, Bz) = m.get_field(0.0, 0.0, 20.0, t)
        assert (Ex, Ey, Bx, By, Bz) == (0.0, 0.0, 0.0, 0.0, 0.0)
        assert Ez == pytest.approx(E0 * math.cos(wt), rel=1e-12, abs=1e-9 * E0)
    m.set_static_Bfield(0.0, 0.0, 0.25)
    for x, y in [(40.001, 0.0), (30.0, -30.0), (float("nan"), 1.0)]:
        e, b = m.get_field(x, y, 20.0, 1.0)
        assert list(e.ravel()) == [0.0, 0.0, 0.0] and list(b.ravel()) == [0.0, 0.0, 0.25]


def track(element, rows, Pc=5.0, algorithm="rk4", steps=200):
    element.set_odeint_algorithm(algorithm)
    element.set_nsteps(steps)
    lattice = Zelvo.Lattice()
    lattice.append(element)
    M = np.zeros((len(rows), 6))
    M[:, :4] = rows
    M[:, 5] = Pc
    return lattice.track(Zelvo.Bunch6d(ELECTRON, 1.0, -1.0, M)).get_phase_space("%x %xp %y %yp %t %Pc")


ROWS = [(0, 0, 0, 0), (3.0, 0, 0, 0), (0, 0, -5.0, 0), (2.0, 0.5, 2.5, -0.3)]


@pytest.mark.parametrize("cls", list(CORE))
def test_tm010_map_tracks_like_the_pillbox_cavity(cls):
    """In a Lattice, a map of the TM010 field gives the energy gain and the
    off-axis kicks of Pillbox_Cavity (end-field kicks off, both on the same
    phase); the difference falls with the radial node spacing."""
    cavity = Zelvo.Pillbox_Cavity(np.array([[E0]]), F, CELL, 1.0)
    cavity.disable_end_fields()
    cavity.set_t0(0.0)
    cavity.set_phid(90.0)
    reference = track(cavity, ROWS)
    gain = reference[:, 5] - 5.0
    kick = reference[1:, [1, 3]]
    assert np.all(gain > 0.5) and np.all(np.abs(kick[:2]).max(axis=1) > 0.05)
    errors = []
    for hr in (8.0, 4.0, 2.0):
        m = tm010_map(cls, hr)
        m.set_phid(90.0)
        out = track(m, ROWS)
        errors.append((np.abs(out[:, 5] - reference[:, 5]).max() / gain.max(),
                       np.abs(out[1:, [1, 3]] - kick).max() / np.abs(kick).max()))
    # The cavity's own tricubic grid (0.87 mm) differs from the exact field by
    # about 1e-4 of the gain, a floor the finest map comes near.  A kick is a
    # small remainder of the magnetic impulse over the transit, so it does not
    # fall in every step of the bilinear map.
    gain_error, kick_error = np.array(errors).T
    assert np.all(gain_error[:-1] > 2.5 * gain_error[1:]), errors
    assert kick_error[-1] < kick_error[0] / 2.5 and kick_error[-1] < 1e-3, errors
    assert gain_error[-1] < 3e-4, errors


@pytest.mark.parametrize("cls", list(CORE))
def test_maps_come_back_from_lattices_and_clones_as_their_own_class(cls):
    m = tm010_map(cls, 4.0)
    lattice = Zelvo.Lattice()
    lattice.append(m)
    assert type(lattice[0]).__name__ == cls
    assert lattice[0].get_hr() == 0.004
    copy = m.clone()
    assert type(copy).__name__ == cls
    copy.set_hr(1.0)
    assert m.get_hr() == 0.004


@pytest.mark.parametrize("cls", list(CORE))
def test_tracking_is_the_same_on_1_and_8_threads(cls):
    rows = [(3 * math.sin(i), 0.2 * math.cos(i), 3 * math.cos(1.7 * i), -0.1 * math.sin(2 * i)) for i in range(64)]
    results = []
    saved = Zelvo.cvar.number_of_threads
    try:
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            m = tm010_map(cls, 2.0)
            results.append(track(m, rows, algorithm="rk2", steps=20))
    finally:
        Zelvo.cvar.number_of_threads = saved
    np.testing.assert_array_equal(results[0], results[1])
    assert np.all(np.isfinite(results[0]))


def test_window_is_the_tracked_length():
    """The integration covers z1 - z0 as the element reports it: a map
    without field (P_actual = 0) over a window moved by set_z0 and set_z1 is
    a drift of that length; tracking sets S by it."""
    m = tm010_map("RF_FieldMap_2d", 4.0)
    m.set_P_actual(0.0)
    m.set_z0(0.02)
    m.set_z1(0.09)
    assert m.get_length() == pytest.approx(0.07)
    lattice = Zelvo.Lattice()
    lattice.append(m)
    rows = [(1.0, 2.0, -0.5, 3.0)]
    out = lattice.track(bunch_rows(rows)).get_phase_space("%x %xp %y %yp")
    L = 70.0  # mm; slopes in mrad
    np.testing.assert_allclose(out[0], [1.0 + 2.0e-3 * L, 2.0, -0.5 + 3.0e-3 * L, 3.0], rtol=0, atol=1e-9)
    assert lattice.get_length() == pytest.approx(0.07)


def bunch_rows(rows, Pc=5.0):
    M = np.zeros((len(rows), 6))
    M[:, :4] = rows
    M[:, 5] = Pc
    return Zelvo.Bunch6d(ELECTRON, 1.0, -1.0, M)


def test_unset_reference_time_is_reported_at_each_evaluation(fresh_python):
    """An RF map evaluated while t0 is unset says so, naming the class, and
    goes on with the stored t0; a map of frequency 0 does not."""
    code = textwrap.dedent("""
        import numpy as np, Zelvo
        m = Zelvo.RF_FieldMap_2d_CINT(np.ones((3, 2)), np.ones((3, 2)), 0, 0, 0.01, 0.01, -1, 1e9, 1)
        print(m.get_field(0, 0, 10, 0)[0][2])
        Zelvo.RF_FieldMap_2d(np.ones((3, 2)), np.ones((3, 2)), 0, 0, 0.01, 0.01, -1, 0.0, 1).get_field(0, 0, 10, 0)
    """)
    done = fresh_python(code)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout.split()[-1]) == 1.0
    warning = ("warning: the reference time 't0' is not set in RF_FieldMap_2d(). Set it or use autophase() to have "
               "Zelvo set it for you.")
    assert done.stderr.strip().splitlines() == [warning]


def test_autophase_in_a_lattice_finds_the_crest():
    """A map with t0 unset is autophased by the lattice: the gain at the
    phase found is the best of a scan of the phase over a period."""
    m = tm010_map("RF_FieldMap_2d_CINT", 4.0)
    m.unset_t0()
    lattice = Zelvo.Lattice()
    lattice.append(m)
    m = lattice[0]  # the lattice's own copy
    assert m.t0_is_unset()
    gain = lattice.track(bunch_rows([(0, 0, 0, 0)])).get_phase_space("%Pc")[0, 0] - 5.0
    assert m.get_phid() == 0.0 and m.t0_is_set()
    scan = []
    for phid in range(-180, 180, 10):
        m.set_phid(phid)
        scan.append(lattice.track(bunch_rows([(0, 0, 0, 0)])).get_phase_space("%Pc")[0, 0] - 5.0)
    assert max(scan) <= gain * (1 + 1e-6) and gain <= max(scan) / math.cos(math.radians(5))
    assert gain > 0.7  # about 2/pi E0 L for a nearly relativistic electron
