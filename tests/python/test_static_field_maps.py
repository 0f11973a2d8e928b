"""The 3-D static electric and magnetic field maps from Python: their module
functions, constructor dispatch with the compiled-in defaults and texts,
accessors with their units, potentials as arrays, refused input, fields
checked against closed forms, obstacles that lose particles in a lattice, and
results that do not depend on the thread count."""

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts
from Zelvo import _Zelvo

from binding_texts import overload_text

SEF, SMF = "Static_Electric_FieldMap", "Static_Magnetic_FieldMap"
NAN = float("nan")

_M = "Mesh3d const &"
SEF_TEXT = overload_text("new_" + SEF, [
    "%s::%s(%s)" % (SEF, SEF, ",".join([_M] + ["double"] * n)) if n >= 0 else "%s::%s()" % (SEF, SEF)
    for n in (6, 5, 4, 3, 2, 1, 0, -1)] + [
    "%s::%s(%s)" % (SEF, SEF, ",".join([_M] * 3 + ["double"] * n)) for n in (7, 6, 5)])
SMF_TEXT = overload_text("new_" + SMF, [
    "%s::%s(%s)" % (SMF, SMF, ",".join([_M] * 4 + ["double"] * n)) for n in (6, 5, 4, 3, 2, 1, 0)] + [
    "%s::%s(%s)" % (SMF, SMF, ",".join([_M] * n)) for n in (3, 2, 1)] + ["%s::%s()" % (SMF, SMF)] + [
    "%s::%s(%s)" % (SMF, SMF, ",".join([_M] * 3 + ["double"] * n)) for n in (7, 6, 5)])
SET_E_TEXT = overload_text(SEF + "_set_Ex_Ey_Ez", [
    SEF + "::set_Ex_Ey_Ez(Mesh3d const &,Mesh3d const &,Mesh3d const &,double)",
    SEF + "::set_Ex_Ey_Ez(Mesh3d const &,Mesh3d const &,Mesh3d const &)"])
SET_B_TEXT = overload_text(SMF + "_set_Bx_By_Bz", [
    SMF + "::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d,double)", SMF + "::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d)"])

GEOMETRY = ["get_%s" % q for q in ("hx", "hy", "hz", "nx", "ny", "nz", "x0", "y0", "z0", "x1", "y1", "z1")] + [
    "set_%s" % q for q in ("hx", "hy", "hz", "x0", "y0", "z0", "z1")]


def grid(shape, h=(1.0, 1.0, 1.0), x0=0.0, y0=0.0):
    """Node coordinates (mm) of a map of the given shape, spacings h (mm)."""
    i, j, k = np.meshgrid(*(np.arange(n, dtype=float) for n in shape), indexing="ij")
    return x0 + i * h[0], y0 + j * h[1], k * h[2]


def additional(message, text):
    return message + "\nAdditional information:\n" + text


# ---------------------------------------------------------------- the module functions

@pytest.mark.parametrize("cls, names, count", [
    (SEF, GEOMETRY + ["set_Ex_Ey_Ez", "get_Phi"], 25),
    (SMF, GEOMETRY + ["set_Bx_By_Bz", "get_divB", "get_PhiM", "get_Ax", "get_Ay", "get_Az"], 29),
])
def test_each_family_has_exactly_its_functions(cls, names, count):
    expected = {"new_" + cls, "delete_" + cls, cls + "_swigregister", cls + "_swiginit"}
    expected |= {cls + "_" + n for n in names}
    # Longer class names that start with this one (the 1-D and 2-D maps) are other families.
    others = tuple(c + "_" for c in dir(Zelvo) if c != cls and c.startswith(cls + "_") and isinstance(getattr(Zelvo, c), type))
    found = {n for n in dir(_Zelvo)
             if n in ("new_" + cls, "delete_" + cls) or (n.startswith(cls + "_") and not n.startswith(others))}
    assert found == expected and len(found) == count
    assert issubclass(getattr(Zelvo, cls), Zelvo.GenericField)


# ---------------------------------------------------------------- constructors

def test_electric_forms_by_argument_count_with_their_defaults():
    phi = np.arange(2 * 3 * 5, dtype=float).reshape(2, 3, 5)
    E = np.zeros((2, 3, 5))
    cases = [  # arguments, (nx, hx, hz, x0, y0, z1) expected
        ((), (4, 1.0, 1.0, 0.0, 0.0, 3.0)),
        ((phi,), (2, 1.0, 1.0, 0.0, 0.0, 4.0)),
        ((phi, 0.1), (2, 1.0, 1.0, 0.1, 0.0, 4.0)),
        ((phi, 0.1, 0.2), (2, 1.0, 1.0, 0.1, 0.2, 4.0)),
        ((phi, 0.1, 0.2, 0.01), (2, 0.01, 1.0, 0.1, 0.2, 4.0)),
        ((phi, 0.1, 0.2, 0.01, 0.02), (2, 0.01, 1.0, 0.1, 0.2, 4.0)),
        ((phi, 0.1, 0.2, 0.01, 0.02, 0.003), (2, 0.01, 0.003, 0.1, 0.2, 0.012)),
        ((phi, 0.1, 0.2, 0.01, 0.02, 0.003, 0.005), (2, 0.01, 0.003, 0.1, 0.2, 0.005)),
        ((E, E, E, 0.1, 0.2, 0.01, 0.02, 0.003), (2, 0.01, 0.003, 0.1, 0.2, 0.012)),
        ((E, E, E, 0.1, 0.2, 0.01, 0.02, 0.003, 0.0), (2, 0.01, 0.003, 0.1, 0.2, 0.0)),
        ((E, E, E, 0.1, 0.2, 0.01, 0.02, 0.003, -1, 0.5), (2, 0.01, 0.003, 0.1, 0.2, 0.012)),
    ]
    for arguments, (nx, hx, hz, x0, y0, z1) in cases:
        m = Zelvo.Static_Electric_FieldMap(*arguments)
        got = (m.get_nx(), m.get_hx(), m.get_hz(), m.get_x0(), m.get_y0(), m.get_z1())
        assert got == pytest.approx((nx, hx, hz, x0, y0, z1), rel=1e-15), len(arguments)
        assert type(m.get_nx()) is float and m.get_z0() == 0.0
    assert np.array_equal(Zelvo.Static_Electric_FieldMap(phi).get_Phi(), phi)
    assert np.array_equal(Zelvo.Static_Electric_FieldMap().get_Phi(), np.zeros((4, 4, 4)))


def test_magnetic_forms_by_argument_count_and_argument_four():
    a = [np.full((4, 4, 4), v) for v in (1.0, 2.0, 3.0, 4.0)]
    B = [np.zeros((4, 4, 4)), np.zeros((4, 4, 4)), np.full((4, 4, 4), 0.5)]
    geometry = [0.1, 0.2, 0.01, 0.02, 0.003, 0.005]
    for n in range(5):  # 0 to 4 meshes: the omitted ones are the 4 x 4 x 4 zeros
        m = Zelvo.Static_Magnetic_FieldMap(*a[:n])
        got = [m.get_Ax()[0, 0, 0], m.get_Ay()[0, 0, 0], m.get_Az()[0, 0, 0], m.get_PhiM()[0, 0, 0]]
        assert got == pytest.approx([1.0, 2.0, 3.0, 4.0][:n] + [0.0] * (4 - n), rel=1e-15)
        assert (m.get_hx(), m.get_z1(), m.get_nsteps()) == (1.0, 3.0, 3)
    for n in range(1, 7):  # the potentials form with n numbers
        m = Zelvo.Static_Magnetic_FieldMap(*a, *geometry[:n])
        assert m.get_x0() == pytest.approx(0.1) and m.get_Az()[1, 2, 3] == pytest.approx(3.0, rel=1e-15)
        assert m.get_hz() == pytest.approx(0.003 if n >= 5 else 1.0)
    # The field form: the uniform field lives in B_mean, the potentials are zero.
    for arguments in [(*B, *geometry[:5]), (*B, *geometry), (*B, *geometry, 1.0), (*B, 7, 0.2, 0.01, 0.02, 0.003)]:
        m = Zelvo.Static_Magnetic_FieldMap(*arguments)
        assert np.abs(m.get_Az()).max() < 1e-12
        assert m.get_field(arguments[3] * 1000 + 1, 201.0, 1.0, 0.0)[1][2] == pytest.approx(0.5)
    # Eight arguments: only a 3-D float array in position 4 takes the potentials route.
    m = Zelvo.Static_Magnetic_FieldMap(*a[:3], a[3].astype(np.float32), 0, 0, 0.001, 0.001)
    assert m.get_PhiM()[0, 0, 0] == pytest.approx(4.0) and m.get_hz() == 1.0
    with pytest.raises(TypeError) as caught:
        Zelvo.Static_Magnetic_FieldMap(*a[:3], a[3].astype(np.int64), 0, 0, 0.001, 0.001)
    assert str(caught.value) == additional("in method 'new_%s', argument 4 of type 'double'" % SMF, SMF_TEXT)
    # Nine arguments: a non-number in position 4 takes the potentials route, int arrays included.
    m = Zelvo.Static_Magnetic_FieldMap(*a[:3], a[3].astype(np.int64), 0, 0, 0.001, 0.001, 0.001)
    assert m.get_PhiM()[3, 3, 3] == pytest.approx(4.0)


@pytest.mark.parametrize("cls, text, arguments, message", [
    (SEF, SEF_TEXT, (np.zeros((4, 4, 4)), "x"), "in method 'new_%s', argument 2 of type 'double'" % SEF),
    (SEF, SEF_TEXT, (*[np.zeros((4, 4, 4))] * 3, 0, 0, 1, 1, 1, 1, None),
     "in method 'new_%s', argument 10 of type 'double'" % SEF),
    (SEF, SEF_TEXT, (np.zeros((4, 4, 4)),) + (1.0,) * 10, "new_%s expected at most 10 arguments, got 11" % SEF),
    (SMF, SMF_TEXT, (*[np.zeros((4, 4, 4))] * 4, "x"), "in method 'new_%s', argument 5 of type 'double'" % SMF),
    (SMF, SMF_TEXT, (*[np.zeros((4, 4, 4))] * 3, 0, 0, 1, 1, 1, 1, "x"),
     "in method 'new_%s', argument 10 of type 'double'" % SMF),
    (SMF, SMF_TEXT, (np.zeros((4, 4, 4)),) + (1.0,) * 10, "new_%s expected at most 10 arguments, got 11" % SMF),
])
def test_constructor_argument_errors_carry_the_overload_text(cls, text, arguments, message):
    with pytest.raises(TypeError) as caught:
        getattr(_Zelvo, "new_" + cls)(*arguments)
    assert str(caught.value) == additional(message, text)


def test_true_and_numpy_scalars_are_numbers():
    m = Zelvo.Static_Magnetic_FieldMap(*[np.zeros((4, 4, 4))] * 4, np.float64(0.25), True)
    assert (m.get_x0(), m.get_y0()) == (0.25, 1.0)


# ---------------------------------------------------------------- accessors and potentials

@pytest.mark.parametrize("cls", [SEF, SMF])
def test_geometry_accessors_in_metres(cls):
    meshes = [np.zeros((10, 20, 30))] * (1 if cls == SEF else 4)
    m = getattr(Zelvo, cls)(*meshes, 0.005, -0.002, 0.001, 0.001, 0.002)
    assert (m.get_nx(), m.get_ny(), m.get_nz()) == (10.0, 20.0, 30.0)
    assert m.get_z1() == pytest.approx(0.058) and m.get_x1() == pytest.approx(0.005 + 0.009)
    assert m.get_y1() == pytest.approx(-0.002 + 0.019)
    m.set_hx(0.002)
    assert m.get_hx() == pytest.approx(0.002) and m.get_x1() == pytest.approx(0.005 + 0.018)
    m.set_x0(0.01)
    assert m.get_x1() == pytest.approx(0.01 + 0.018)
    m.set_z0(0.01)  # the exit stays, the element shortens
    assert (m.get_z0(), m.get_z1(), m.get_length()) == pytest.approx((0.01, 0.058, 0.048))
    m.set_length(-1)
    assert m.get_z1() == pytest.approx(0.058)
    m.set_hz(0.001)  # nothing else follows
    assert m.get_z1() == pytest.approx(0.058) and m.get_nsteps() == 29
    m.set_y0(1)
    m.set_hy(1)
    m.set_z1(0.03)
    assert (m.get_y0(), m.get_hy(), m.get_z1()) == pytest.approx((1.0, 1.0, 0.03))


def test_magnetic_potentials_round_trip_in_their_order():
    rng = np.random.default_rng(3)
    Ax, Ay, Az, PhiM = (rng.normal(size=(5, 6, 7)) for _ in range(4))
    m = Zelvo.Static_Magnetic_FieldMap(Ax, Ay, Az, PhiM, 0, 0, 0.001, 0.001, 0.001)
    for got, want in [(m.get_Ax(), Ax), (m.get_Ay(), Ay), (m.get_Az(), Az), (m.get_PhiM(), PhiM)]:
        assert got.shape == (5, 6, 7) and got.dtype == np.float64
        np.testing.assert_allclose(got, want, rtol=1e-15, atol=1e-16)
    # A transposed or sliced view gives the map of its logical elements.
    view = rng.normal(size=(7, 6, 5)).T
    np.testing.assert_allclose(Zelvo.Static_Magnetic_FieldMap(view, view, view, view[:, :, ::-1]).get_PhiM(),
                               view[:, :, ::-1], rtol=1e-15)
    phi = np.arange(60).reshape(3, 4, 5)
    assert np.array_equal(Zelvo.Static_Electric_FieldMap(phi).get_Phi(), phi.astype(float))


def test_potentials_give_their_fields():
    # Phi = a . x (V, mm): E = -1000 a; PhiM = -b x, A = (0, 0, c x) (T um in, T mm stored): B = (b, -c, 0).
    x, y, z = grid((5, 6, 7), h=(2.0, 2.0, 3.0), x0=-4.0, y0=-5.0)
    a = np.array([2.5, -1.0, 0.5])
    e = Zelvo.Static_Electric_FieldMap(a[0] * x + a[1] * y + a[2] * z, -0.004, -0.005, 0.002, 0.002, 0.003)
    E, B = e.get_field(0.3, 0.7, 9.1, 0.0)
    np.testing.assert_allclose(E, -1000 * a, rtol=1e-12)
    assert np.all(B == 0)
    b, c = 0.7, 0.2
    zero = np.zeros_like(x)
    m = Zelvo.Static_Magnetic_FieldMap(zero, zero, c * x * 1000, -b * x * 1000, -0.004, -0.005, 0.002, 0.002, 0.003)
    E, B = m.get_field(0.3, 0.7, 9.1, 0.0)
    np.testing.assert_allclose(B, [b, -c, 0], atol=1e-13)
    assert np.all(E == 0) and m.get_divB(0.3, 0.7, 9.1) == pytest.approx(0, abs=1e-15)
    assert m.get_field(0.3, 0.7, -1.0, 0.0)[1][0] == 0 and m.get_divB(0.3, 0.7, -1.0) == 0.0


@pytest.mark.parametrize("nodes_per_wavelength", [16, 50])
def test_the_b_spline_smooths_a_periodic_potential_as_its_docstring_says(nodes_per_wavelength):
    # The B-spline runs over the node values without a prefilter: at a node
    # its derivative is the central difference, so Phi = cos(k z) gives
    # Ez = k sin(k z) sin(k h)/(k h) there, about 1 - (k h)^2/6 of the field.
    hz = 1e-3  # m
    kh = 2 * np.pi / nodes_per_wavelength
    k = kh / (hz * 1000)  # 1/mm
    z = np.arange(64) * hz * 1000  # mm
    Phi = np.broadcast_to(1e3 * np.cos(k * z), (5, 5, 64)).copy()  # V
    e = Zelvo.Static_Electric_FieldMap(Phi, -0.002, -0.002, 1e-3, 1e-3, hz)
    E, _ = e.get_field(0.0, 0.0, z[30], 0.0)
    exact = 1e3 * k * 1000 * np.sin(k * z[30])  # V/m
    assert np.ravel(E)[2] / exact == pytest.approx(np.sin(kh) / kh, rel=1e-10)


def test_uniform_magnetic_field_only_in_B_mean():
    shape = (6, 5, 8)
    for cutoff, inside in [(1.0, 1.25), (0.0, None)]:
        m = Zelvo.Static_Magnetic_FieldMap(np.zeros(shape), np.zeros(shape), np.full(shape, 1.25),
                                           -0.005, -0.004, 0.002, 0.002, 0.002, -1, cutoff)
        if inside is not None:  # spectral: potentials zero, the field from B_mean
            assert np.abs(m.get_Ax()).max() < 1e-12 and np.abs(m.get_PhiM()).max() < 1e-12
            assert m.get_field(0.0, 0.0, 7.0, 0.0)[1][2] == pytest.approx(inside, rel=1e-13)
            m.set_length(0.02)
            assert m.get_field(5.0, 4.0, 16.0, 0.0)[1][2] == 1.25  # beyond the last node: B_mean alone
        else:  # boundary integral: no mean, no scalar potential
            assert np.all(m.get_PhiM() == 0) and m.get_divB(0.0, 0.0, 7.0) == 0.0
        assert m.get_field(5.5, 0.0, 7.0, 0.0)[1][2] == 0.0  # beyond the last x node


def test_electric_field_route_recovers_a_periodic_potential():
    n, h = 16, 1.5  # nodes and mm; period n h
    x, y, z = grid((n, n, n), (h, h, h))
    k = 2 * np.pi / (n * h)
    phi = 100 * np.sin(k * x) * np.cos(k * y) + 20 * np.cos(2 * k * z)
    Ex = -1000 * 100 * k * np.cos(k * x) * np.cos(k * y) + 3e4
    Ey = 1000 * 100 * k * np.sin(k * x) * np.sin(k * y)
    Ez = 1000 * 20 * 2 * k * np.sin(2 * k * z)
    m = Zelvo.Static_Electric_FieldMap(Ex, Ey, Ez, 0, 0, h / 1000, h / 1000, h / 1000)
    np.testing.assert_allclose(m.get_Phi(), phi, atol=1e-10)
    m.set_Ex_Ey_Ez(Ex, Ey, Ez, 0.0)  # cut-off 0: only the mean field remains
    assert np.all(m.get_Phi() == 0)
    np.testing.assert_allclose(m.get_field(7.0, 8.0, 9.0, 0.0)[0], [3e4, 0, 0], atol=1e-8)
    m.set_Ex_Ey_Ez(Ex[:8, :8, :8], Ey[:8, :8, :8], Ez[:8, :8, :8])  # new node counts, same geometry
    assert (m.get_nx(), m.get_nz(), m.get_hx(), m.get_z1()) == pytest.approx((8.0, 8.0, h / 1000, 15 * h / 1000))


# ---------------------------------------------------------------- refused input

def _maps():
    """A map of each kind, with what each keeps."""
    rng = np.random.default_rng(5)
    e = Zelvo.Static_Electric_FieldMap(rng.normal(size=(4, 5, 6)), rng.normal(size=(4, 5, 6)),
                                       rng.normal(size=(4, 5, 6)), 0, 0, 0.001, 0.001, 0.001)
    m = Zelvo.Static_Magnetic_FieldMap(rng.normal(size=(4, 5, 6)), rng.normal(size=(4, 5, 6)),
                                       rng.normal(size=(4, 5, 6)), 0, 0, 0.001, 0.001, 0.001)
    return e, m


A, OTHER, EMPTY = np.zeros((4, 5, 6)), np.zeros((4, 5, 7)), np.zeros((4, 0, 6))
WITH_NAN = np.zeros((4, 5, 6))
WITH_NAN[1, 2, 3] = NAN


@pytest.mark.parametrize("call, error, message", [
    (lambda: Zelvo.Static_Electric_FieldMap(EMPTY), RuntimeError, "mesh Phi has an empty axis (shape 4x0x6)"),
    (lambda: Zelvo.Static_Electric_FieldMap(A, OTHER, A, 0, 0, 1, 1, 1), RuntimeError,
     "mesh Ey has shape 4x5x7, the first mesh 4x5x6; all meshes must have the same shape"),
    (lambda: Zelvo.Static_Electric_FieldMap(A, A, OTHER, 0, 0, 1, 1, 1), RuntimeError, "mesh Ez has shape 4x5x7"),
    (lambda: Zelvo.Static_Electric_FieldMap(A, WITH_NAN, A, 0, 0, 1, 1, 1), RuntimeError,
     "field Ey is not finite at node (1, 2, 3)"),
    (lambda: Zelvo.Static_Electric_FieldMap(A, A, np.full(A.shape, np.inf), 0, 0, 1, 1, 1), RuntimeError, "field Ez is not finite"),
    (lambda: Zelvo.Static_Magnetic_FieldMap(A), RuntimeError, "mesh Ay has shape 4x4x4, the first mesh 4x5x6"),
    (lambda: Zelvo.Static_Magnetic_FieldMap(A, A, A, OTHER), RuntimeError, "mesh PhiM has shape 4x5x7"),
    (lambda: Zelvo.Static_Magnetic_FieldMap(A, OTHER, A, 0, 0, 1, 1, 1), RuntimeError, "mesh By has shape 4x5x7"),
    (lambda: Zelvo.Static_Magnetic_FieldMap(EMPTY, EMPTY, EMPTY, 0, 0, 1, 1, 1, -1, 0), RuntimeError,
     "mesh Bx has an empty axis"),
    (lambda: Zelvo.Static_Electric_FieldMap(np.zeros((4, 4))), ValueError, None),
    (lambda: Zelvo.Static_Magnetic_FieldMap(np.zeros((4, 4, 4, 1))), ValueError, None),
    (lambda: Zelvo.Static_Electric_FieldMap(A.tolist()), TypeError, "a NumPy array is expected, not list"),
    (lambda: Zelvo.Static_Magnetic_FieldMap(A.astype(complex)), TypeError, "complex"),
])
def test_constructors_refuse_arrays_that_make_no_map(call, error, message):
    with pytest.raises(error) as caught:
        call()
    if message is not None:
        assert message in str(caught.value)


@pytest.mark.parametrize("setter, arguments, error, message", [
    ("set_Ex_Ey_Ez", (A, A, OTHER), RuntimeError, "Static_Electric_FieldMap: mesh Ez has shape 4x5x7"),
    ("set_Ex_Ey_Ez", (WITH_NAN, A, A), RuntimeError, "field Ex is not finite at node (1, 2, 3)"),
    ("set_Ex_Ey_Ez", (EMPTY, EMPTY, EMPTY), RuntimeError, "mesh Ex has an empty axis"),
    ("set_Ex_Ey_Ez", (A, [[1.0]], A), TypeError, SET_E_TEXT),
    ("set_Ex_Ey_Ez", (A, A), TypeError, SET_E_TEXT),
    ("set_Ex_Ey_Ez", (A, A, A, "x"), TypeError,
     additional("in method '%s_set_Ex_Ey_Ez', argument 5 of type 'double'" % SEF, SET_E_TEXT)),
    ("set_Bx_By_Bz", (OTHER, A, A), RuntimeError, "Static_Magnetic_FieldMap: mesh By has shape 4x5x6, the first mesh 4x5x7"),
    ("set_Bx_By_Bz", (EMPTY, EMPTY, EMPTY, 0), RuntimeError, "mesh Bx has an empty axis"),
    ("set_Bx_By_Bz", (A, [[1.0]], A), TypeError, SET_B_TEXT),
    ("set_Bx_By_Bz", (A, A, A.astype(complex)), TypeError, SET_B_TEXT),
    ("set_Bx_By_Bz", (A, A), TypeError, SET_B_TEXT),
    ("set_Bx_By_Bz", (A, A, A, None), TypeError,
     additional("in method '%s_set_Bx_By_Bz', argument 5 of type 'double'" % SMF, SET_B_TEXT)),
])
def test_setters_refuse_bad_fields_and_keep_the_map(setter, arguments, error, message):
    e, m = _maps()
    target = e if setter == "set_Ex_Ey_Ez" else m
    kept = [f() for f in ((e.get_Phi,) if target is e else (m.get_Ax, m.get_PhiM))]
    field = target.get_field(1.0, 1.0, 1.0, 0.0)
    with pytest.raises(error) as caught:
        getattr(target, setter)(*arguments)
    assert message in str(caught.value)
    for before, f in zip(kept, (e.get_Phi,) if target is e else (m.get_Ax, m.get_PhiM)):
        assert np.array_equal(f(), before)
    for before, now in zip(field, target.get_field(1.0, 1.0, 1.0, 0.0)):
        assert np.array_equal(before, now)


@pytest.mark.parametrize("function, arguments, message", [
    (SMF + "_get_hx", (None,), "in method '%s_get_hx', argument 1 of type '%s const *'" % (SMF, SMF)),
    (SMF + "_set_hx", (None, 1.0), "in method '%s_set_hx', argument 1 of type '%s *'" % (SMF, SMF)),
    (SMF + "_set_hx", ("map", "x"), None),
    (SMF + "_get_divB", ("map", 1.0, "y", 0.0), "in method '%s_get_divB', argument 3 of type 'double'" % SMF),
    (SEF + "_get_Phi", (None,), "in method '%s_get_Phi', argument 1 of type '%s const *'" % (SEF, SEF)),
    (SEF + "_set_z0", ("map", None), "in method '%s_set_z0', argument 2 of type 'double'" % SEF),
])
def test_member_argument_errors(function, arguments, message):
    e, m = _maps()
    target = e if function.startswith(SEF) else m
    arguments = tuple(target if a == "map" else a for a in arguments)
    with pytest.raises(TypeError) as caught:
        getattr(_Zelvo, function)(*arguments)
    if message is not None:
        assert str(caught.value) == message
    assert _Zelvo.delete_Static_Magnetic_FieldMap(None) is None


# ---------------------------------------------------------------- in a lattice

def test_maps_come_back_from_a_lattice_as_their_own_classes():
    e, m = _maps()
    lattice = Zelvo.Lattice()
    lattice.append(e)
    lattice.append(m)
    assert type(lattice[0]) is Zelvo.Static_Electric_FieldMap
    assert type(lattice[1]) is Zelvo.Static_Magnetic_FieldMap
    assert type(m.clone()) is Zelvo.Static_Magnetic_FieldMap
    assert lattice[1].get_nz() == 6.0


def test_nan_nodes_of_a_magnetic_field_lose_the_particles_that_reach_them():
    shape = (9, 9, 11)
    Bz = np.full(shape, 0.1)
    Bz[4, 4, 5] = NAN  # the centre node: an obstacle
    zero = np.zeros(shape)
    for cutoff in (1.0, 0.0):
        m = Zelvo.Static_Magnetic_FieldMap(zero, zero, Bz, -0.004, -0.004, 0.001, 0.001, 0.001, -1, cutoff)
        assert np.isnan(m.get_PhiM()[4, 4, 5]) and np.isnan(m.get_Az()[4, 4, 5])
        E, B = m.get_field(0.2, 0.1, 5.2, 0.0)
        assert np.all(np.isnan(E)) and np.all(np.isnan(B))
        lattice = Zelvo.Lattice()
        lattice.append(m)
        phase_space = np.array([[0.0, 0, 0, 0, 0, 50.0], [-3.8, 0, 3.8, 0, 0, 50.0]])
        out = lattice.track(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, phase_space))
        assert out.get_phase_space("%x").shape == (1, 1)
        lost = lattice.get_lost_particles()
        assert lost.shape[0] == 1 and 0 <= lost[0, 6] <= 0.0055


def test_tracking_is_the_same_on_one_and_eight_threads():
    x, y, z = grid((9, 9, 13), (2.0, 2.0, 2.0), -8.0, -8.0)
    k = 2 * np.pi / 60  # 1/mm; B = grad(B0/k sin(kz) cosh(kx)) + G (y, x, 0), current-free
    Bx = 0.2 * np.sinh(k * x) * np.sin(k * z) + 0.01 * y
    By = 0.01 * x
    Bz = 0.2 * np.cosh(k * x) * np.cos(k * z)
    rng = np.random.default_rng(11)
    phase_space = np.column_stack([rng.uniform(-3, 3, 64), rng.uniform(-2, 2, 64), rng.uniform(-3, 3, 64),
                                   rng.uniform(-2, 2, 64), np.zeros(64), rng.uniform(40, 60, 64)])
    saved = Zelvo.cvar.number_of_threads
    results = []
    try:
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            m = Zelvo.Static_Magnetic_FieldMap(Bx, By, Bz, -0.008, -0.008, 0.002, 0.002, 0.002)
            lattice = Zelvo.Lattice()
            lattice.append(m)
            out = lattice.track(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, phase_space))
            results.append((m.get_Ax(), out.get_phase_space("%x %xp %y %yp %t %P")))
    finally:
        Zelvo.cvar.number_of_threads = saved
    np.testing.assert_allclose(results[0][0], results[1][0], rtol=0, atol=1e-13)
    np.testing.assert_allclose(results[0][1], results[1][1], rtol=1e-12, atol=1e-12)
