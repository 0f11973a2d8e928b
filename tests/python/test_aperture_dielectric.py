"""The profiled aperture Aperture_1d and the field movie
BroadbandDielectricStructure from Python: their module functions, constructor
dispatch and texts, accessors with their units, array arguments, and field
queries checked against the profile interpolated by NumPy and against fields
linear in x, y, z and t computed here."""

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo

from binding_texts import overload_text

NAN = float("nan")
BDS = "BroadbandDielectricStructure"


APERTURE_TEXT = overload_text("new_Aperture_1d", [
    "Aperture_1d::Aperture_1d(Mesh1d const &,double,double)",
    "Aperture_1d::Aperture_1d(Mesh1d const &,double)",
    "Aperture_1d::Aperture_1d()"])
_BDS_ARGS = "double,double,double,double,double,double,double,double,size_t"
BDS_TEXT = overload_text("new_" + BDS, [
    "%s::%s(%s,double,double)" % (BDS, BDS, _BDS_ARGS),
    "%s::%s(%s,double)" % (BDS, BDS, _BDS_ARGS),
    "%s::%s(%s)" % (BDS, BDS, _BDS_ARGS)])

# x0, y0, hx, hy, hz, L (m), t0, t1 (mm/c), N, P_map, P_actual
BDS_ARGS = [0.0, 0.0, 0.001, 0.001, 0.001, 0.003, 0.0, 10.0, 2, 1.0, 1.0]


def zero_meshes(shape=(4, 4, 4)):
    return [np.zeros(shape)] * 6


# ---------------------------------------------------------------- the module functions

@pytest.mark.parametrize("cls, names", [
    ("Aperture_1d", ["get_hz", "get_nz", "get_z0", "get_z1", "set_hz", "set_z0", "set_z1"]),
    (BDS, ["resize", "set_field_n"]
     + ["%s_%s" % (kind, q) for kind in ("get", "set") for q in ("x0", "y0", "z0", "z1", "hx", "hy", "hz", "t0", "dt",
                                                                  "P_map", "P_actual")]
     + ["get_t1", "get_static_Efield", "get_static_Bfield", "set_static_Efield", "set_static_Bfield"]),
])
def test_each_family_has_exactly_its_functions(cls, names):
    expected = {"new_" + cls, "delete_" + cls, cls + "_swigregister", cls + "_swiginit"}
    expected |= {cls + "_" + n for n in names}
    found = {n for n in dir(_Zelvo) if n in ("new_" + cls, "delete_" + cls) or n.startswith(cls + "_")}
    assert found == expected
    assert len(found) == {"Aperture_1d": 11, BDS: 33}[cls]
    assert issubclass(getattr(Zelvo, cls), Zelvo.GenericField)


# ---------------------------------------------------------------- constructors

def test_aperture_constructor_counts_and_texts():
    profile = np.array([0.01, 0.02])
    assert Zelvo.Aperture_1d().get_nz() == 4.0
    assert Zelvo.Aperture_1d(profile, 1.0).get_z1() == 1.0
    assert Zelvo.Aperture_1d(profile, 1, 0.5).get_z1() == 0.5
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_Aperture_1d(profile)
    assert str(caught.value) == APERTURE_TEXT
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_Aperture_1d(profile, 1.0, 1.0, 1.0)
    assert str(caught.value) == ("new_Aperture_1d expected at most 3 arguments, got 4\nAdditional information:\n"
                                 + APERTURE_TEXT)
    for position, arguments in [(2, (profile, "x")), (3, (profile, 1.0, "x")), (2, (profile, None, 1.0))]:
        with pytest.raises(TypeError) as caught:
            _Zelvo.new_Aperture_1d(*arguments)
        assert str(caught.value) == ("in method 'new_Aperture_1d', argument %d of type 'double'\nAdditional information:\n%s"
                                     % (position, APERTURE_TEXT))


@pytest.mark.parametrize("profile, error", [
    ([0.01, 0.02], TypeError), (0.01, TypeError), (None, TypeError),
    (np.zeros((2, 2)), ValueError), (np.array([0.01, 0.02], dtype=complex), TypeError),
])
def test_aperture_profile_must_be_a_real_one_dimensional_array(profile, error):
    with pytest.raises(error) as caught:
        Zelvo.Aperture_1d(profile, 0.1)
    assert "in method 'new_Aperture_1d', argument 1 of type 'Mesh1d const &'" in str(caught.value)


@pytest.mark.parametrize("profile", [np.array([10, 20]), np.array([10, 20], dtype=np.float32),
                                     np.array([10.0, 0.0, 20.0])[::2]])
def test_aperture_profile_is_widened_and_read_by_index(profile):
    a = Zelvo.Aperture_1d(profile, 1.0)  # radii 10 m and 20 m
    assert a.get_nz() == 2.0
    # At 500 mm the radius is 15 m = 15000 mm.
    assert not np.isnan(a.get_field(14999.0, 0, 500, 0)[0]).any()
    assert np.isnan(a.get_field(15000.0, 0, 500, 0)[0]).all()


def test_dielectric_constructor_counts_and_texts():
    for count in (9, 10, 11):
        s = Zelvo.BroadbandDielectricStructure(*BDS_ARGS[:count])
        assert (s.get_P_map(), s.get_P_actual()) == (1.0, 1.0)
    assert Zelvo.BroadbandDielectricStructure(*BDS_ARGS[:10]).get_P_actual() == 1.0
    for count in range(9):
        with pytest.raises(TypeError) as caught:
            _Zelvo.new_BroadbandDielectricStructure(*BDS_ARGS[:count])
        assert str(caught.value) == BDS_TEXT, count
    with pytest.raises(TypeError) as caught:
        _Zelvo.new_BroadbandDielectricStructure(*(BDS_ARGS + [1.0]))
    assert str(caught.value) == ("new_%s expected at most 11 arguments, got 12\nAdditional information:\n%s"
                                 % (BDS, BDS_TEXT))
    for position in range(11):
        bad = list(BDS_ARGS)
        bad[position] = "x"
        kind = "size_t" if position == 8 else "double"
        with pytest.raises(TypeError) as caught:
            _Zelvo.new_BroadbandDielectricStructure(*bad)
        assert str(caught.value) == ("in method 'new_%s', argument %d of type '%s'\nAdditional information:\n%s"
                                     % (BDS, position + 1, kind, BDS_TEXT))
    # The slice count: an int only, never negative.
    for bad, error in [(-1, OverflowError), (2 ** 64, OverflowError), (2.0, TypeError)]:
        arguments = list(BDS_ARGS)
        arguments[8] = bad
        with pytest.raises(error) as caught:
            _Zelvo.new_BroadbandDielectricStructure(*arguments)
        assert str(caught.value).startswith("in method 'new_%s', argument 9 of type 'size_t'" % BDS)


# ---------------------------------------------------------------- the aperture's accessors and field

def test_aperture_accessors_in_metres():
    profile = np.linspace(0.02, 0.01, 11)
    a = Zelvo.Aperture_1d(profile, 0.01)
    assert (a.get_nz(), a.get_hz(), a.get_z0(), a.get_z1()) == (11.0, 0.01, 0.0, 0.1)
    assert type(a.get_nz()) is float
    assert a.get_nsteps() == 10
    b = Zelvo.Aperture_1d(profile, 0.01, 0.05)
    assert b.get_z1() == 0.05
    b.set_z0(0.02)
    assert (b.get_z0(), b.get_z1()) == (0.02, 0.05)
    assert b.get_length() == pytest.approx(0.03)
    b.set_hz(0.002)
    assert (b.get_hz(), b.get_z1(), b.get_nsteps()) == (0.002, 0.05, 10)
    # GenericField_set_length reaches the aperture's own length.
    _Zelvo.GenericField_set_length(b, -1)
    assert b.get_z1() == pytest.approx(10 * 0.002)
    b.set_length(0.01)
    assert b.get_z1() == pytest.approx(0.03)
    c = Zelvo.Aperture_1d()
    assert (c.get_nz(), c.get_hz(), c.get_z0(), c.get_z1(), c.get_length()) == (4.0, 0.0, 0.0, 0.0, 0.0)


def test_aperture_field_follows_the_interpolated_profile():
    rng = np.random.default_rng(7)
    profile = rng.uniform(0.005, 0.02, 9)  # m
    hz = 0.05
    a = Zelvo.Aperture_1d(profile, hz, 0.5)  # 0.1 m beyond the profile's 0.4 m
    a.set_z0(0.03)
    z = np.linspace(-10, 480, 981)  # mm in the element
    radius = np.interp(z + 30, np.arange(9) * hz * 1000, profile * 1000, left=0, right=0)  # mm
    x = rng.uniform(0, 20, z.size)
    y = rng.uniform(-20, 20, z.size)
    E, B = a.get_field(x, y, z, np.zeros(1))
    assert E.shape == B.shape == (z.size, 3)
    window = (z >= 0) & (z <= 470)
    lost = window & ~(x * x + y * y < radius * radius)
    np.testing.assert_array_equal(np.isnan(E).all(axis=1), lost)
    np.testing.assert_array_equal(np.isnan(B).all(axis=1), lost)
    assert not E[~lost].any() and not B[~lost].any()
    # The radius itself counts as outside; the axis is lost only where it is 0.
    r = Zelvo.Aperture_1d(np.array([0.01, 0.02]), 1.0)
    assert not np.isnan(r.get_field(14.9, 0, 500, 0)[0]).any()
    assert np.isnan(r.get_field(15.0, 0, 500, 0)[0]).all()
    assert not np.isnan(a.get_field(0, 0, 369.99, 0)[0]).any()
    assert np.isnan(a.get_field(0, 0, 370.01, 0)[0]).all()


# ---------------------------------------------------------------- the structure's accessors

def test_dielectric_accessors_and_units():
    s = Zelvo.BroadbandDielectricStructure(0.001, -0.002, 0.0005, 0.00025, 0.001, 0.003, -5.0, 15.0, 2, 2.0, 8.0)
    assert s.get_z0() == 0.0 and s.get_z1() == pytest.approx(0.003)
    assert (s.get_t0(), s.get_t1(), s.get_dt()) == (-5.0, 15.0, 20.0)
    for name, value in [("x0", 0.0123), ("y0", -0.004), ("z0", 0.001), ("z1", 0.25), ("hx", 0.002), ("hy", 3e-4),
                        ("hz", 0.0015)]:
        getattr(s, "set_" + name)(value)
        assert getattr(s, "get_" + name)() == pytest.approx(value, rel=1e-15), name
        with pytest.raises(TypeError) as caught:
            getattr(_Zelvo, "%s_set_%s" % (BDS, name))(s, "x")
        assert str(caught.value) == "in method '%s_set_%s', argument 2 of type 'double'" % (BDS, name)
    for name in ("get_x0", "get_t1", "get_P_map", "get_static_Efield"):
        with pytest.raises(TypeError) as caught:
            getattr(_Zelvo, "%s_%s" % (BDS, name))(None)
        assert str(caught.value) == "in method '%s_%s', argument 1 of type '%s const *'" % (BDS, name, BDS)
    for name, arguments in [("set_x0", (1.0,)), ("resize", (2,)), ("set_field_n", [0] + zero_meshes())]:
        with pytest.raises(TypeError) as caught:
            getattr(_Zelvo, "%s_%s" % (BDS, name))(Zelvo.Drift(), *arguments)
        assert str(caught.value) == "in method '%s_%s', argument 1 of type '%s *'" % (BDS, name, BDS)
    with pytest.raises(TypeError) as caught:
        _Zelvo.delete_BroadbandDielectricStructure(Zelvo.Drift())
    assert str(caught.value) == "in method 'delete_%s', argument 1 of type '%s *'" % (BDS, BDS)
    for name, bad, error in [("resize", -1, OverflowError), ("resize", 1.0, TypeError),
                             ("set_field_n", "0", TypeError)]:
        arguments = [bad] + (zero_meshes() if name == "set_field_n" else [])
        with pytest.raises(error) as caught:
            getattr(s, name)(*arguments)
        assert str(caught.value) == "in method '%s_%s', argument 2 of type 'size_t'" % (BDS, name)
    assert s.get_static_Efield().shape == (3, 1) and s.get_static_Bfield().shape == (3, 1)
    s.set_static_Bfield(0, 0, 2)
    np.testing.assert_array_equal(s.get_static_Bfield(), [[0], [0], [2]])


def test_dielectric_resize_and_length():
    s = Zelvo.BroadbandDielectricStructure(*BDS_ARGS[:9])
    assert (s.get_dt(), s.get_nsteps()) == (10.0, 1)
    s.resize(3)
    assert (s.get_dt(), s.get_nsteps()) == (5.0, 2)
    s.set_t0(4.0)
    assert (s.get_t0(), s.get_dt()) == (4.0, 5.0)
    s.resize(3)
    assert s.get_dt() == 3.0
    # Fewer than two slices have no interval: no NaN, no wrapped count.
    for n in (1, 0):
        s.resize(n)
        assert (s.get_dt(), s.get_nsteps()) == (0.0, 1)
    s.resize(2)
    with pytest.raises(MemoryError):
        s.resize(2 ** 40)
    assert (s.get_dt(), s.get_nsteps()) == (6.0, 1), "unchanged"
    _Zelvo.GenericField_set_length(s, 0.010)  # bounded by the 4 nodes every 1 mm
    assert s.get_z1() == pytest.approx(0.003)
    s.set_z0(0.001)
    _Zelvo.GenericField_set_length(s, -1)
    assert (s.get_z0(), s.get_z1()) == (0.0, pytest.approx(0.003))
    s.set_z1(0.010)
    assert s.get_z1() == pytest.approx(0.010) and s.get_length() == pytest.approx(0.010)


def test_set_field_beyond_the_slices_raises_and_stores_nothing(capfd):
    s = Zelvo.BroadbandDielectricStructure(*BDS_ARGS[:9])
    capfd.readouterr()
    with pytest.raises(ValueError) as error:
        s.set_field_n(2, *[np.ones((4, 4, 4))] * 6)
    assert str(error.value) == ("first you need to call the method 'resize(N)', where 'N' is the\n       total number "
                                "of time slices needed")
    assert "error: first you need to call the method 'resize(N)', where 'N' is the\n       total number of time slices " \
           "needed\n" in capfd.readouterr().err
    assert not np.concatenate(s.get_field(1.0, 1.0, 1.0, 10.0)).any()
    s.set_field_n(1, *[np.ones((4, 4, 4))] * 6)  # the last slice
    np.testing.assert_array_equal(np.concatenate(s.get_field(1.0, 1.0, 1.0, 10.0)), np.ones(6))


@pytest.mark.parametrize("bad, error", [
    ([[[0.0]]], TypeError), (1.0, TypeError), (None, TypeError),
    (np.zeros((4, 4)), ValueError), (np.zeros((2, 2, 2, 2)), ValueError), (np.zeros((4, 4, 4), complex), TypeError),
])
def test_field_arrays_must_be_real_three_dimensional_arrays(bad, error):
    s = Zelvo.BroadbandDielectricStructure(*BDS_ARGS[:9])
    for position in range(6):
        meshes = [np.ones((4, 4, 4))] * 6
        meshes[position] = bad
        with pytest.raises(error) as caught:
            s.set_field_n(0, *meshes)
        assert "in method '%s_set_field_n', argument %d of type 'Mesh3d const &'" % (BDS, position + 3) \
            in str(caught.value)
    assert not np.concatenate(s.get_field(1.0, 1.0, 1.0, 0.0)).any(), "nothing stored"


# ---------------------------------------------------------------- the structure's field

def linear(c, x, y, zm, t):
    """Component c of a field linear in x, y (mm), the mesh position zm (mm) and t (mm/c)."""
    return (c + 1) * 100 + (3 - c) * x + (0.5 + c) * y - (2 + 0.3 * c) * zm + (7 if c % 2 == 0 else -4) * t


def linear_structure(N=4, t0=-3.0, t1=12.0, P_map=2.0, P_actual=8.0, layout="C"):
    x0, y0, hx, hy, hz = -2.0, -1.5, 1.0, 0.5, 2.0  # mm
    s = Zelvo.BroadbandDielectricStructure(x0 / 1e3, y0 / 1e3, hx / 1e3, hy / 1e3, hz / 1e3, 0.010, t0, t1, N, P_map,
                                           P_actual)
    X, Y, Z = np.meshgrid(x0 + hx * np.arange(5), y0 + hy * np.arange(7), hz * np.arange(6), indexing="ij")
    times = [t0] if N == 1 else np.linspace(t0, t1, N)
    for n, t in enumerate(times):
        s.set_field_n(n, *[np.asarray(linear(c, X, Y, Z, t), order=layout) for c in range(6)])
    return s


@pytest.mark.parametrize("layout", ["C", "F"])
def test_linear_field_in_space_and_time(layout):
    s = linear_structure(layout=layout)
    s.set_z0(0.002)
    s.set_static_Efield(1, 2, 3)
    s.set_static_Bfield(0.1, 0.2, 0.3)
    rng = np.random.default_rng(3)
    n = 500
    x, y = rng.uniform(-2, 2, n), rng.uniform(-1.5, 1.5, n)
    z, t = rng.uniform(0, 8, n), rng.uniform(-3, 12, n)
    t[:3] = (-3.0, 12.0, 2.0)  # first and last slice, a slice time
    E, B = s.get_field(x, y, z, t)
    static = [1, 2, 3, 0.1, 0.2, 0.3]
    expected = np.stack([static[c] + 2 * linear(c, x, y, z + 2, t) for c in range(6)], axis=1)
    np.testing.assert_allclose(np.hstack([E, B]), expected, rtol=1e-12, atol=1e-10)
    one = s.get_field(x[0], y[0], z[0], t[0])
    assert [a.shape for a in one] == [(3,), (3,)]
    np.testing.assert_array_equal(np.concatenate(one), np.hstack([E, B])[0])


def test_field_outside_the_time_range_and_the_mesh():
    s = linear_structure()
    for t in (-3.001, 12.001):
        assert np.isnan(np.concatenate(s.get_field(0, 0, 4, t))).all(), t
    # The transverse extent is no aperture, and outside the window is zero.
    for x, y, z in [(2.01, 0, 4), (0, -1.51, 4), (0, 0, -0.01), (0, 0, 10.01)]:
        assert not np.concatenate(s.get_field(x, y, z, 5.0)).any(), (x, y, z)


@pytest.mark.parametrize("P_map, P_actual, scale", [(1, 1, 1), (1, 4, 2), (4, 1, 0.5), (3, 3, 1)])
def test_power_scale_applies_to_the_mesh_fields_only(P_map, P_actual, scale):
    s = linear_structure()
    s.set_P_map(P_map)
    s.set_P_actual(P_actual)
    s.set_static_Efield(0, 0, 1e3)
    E, B = s.get_field(0.5, 0.25, 3.0, 4.0)
    np.testing.assert_allclose(E, [scale * linear(c, 0.5, 0.25, 3.0, 4.0) + (1e3 if c == 2 else 0) for c in range(3)],
                               rtol=1e-12)
    np.testing.assert_allclose(B, [scale * linear(c, 0.5, 0.25, 3.0, 4.0) for c in range(3, 6)], rtol=1e-12)


def test_power_ratios_that_give_no_finite_scale():
    s = linear_structure()
    s.set_P_map(0.0)
    assert np.isinf(s.get_field(0, 0, 1, 1)[0]).all()
    s.set_P_map(-1.0)
    assert np.isnan(s.get_field(0, 0, 1, 1)[0]).all()


def test_one_slice_is_a_static_map_and_none_the_static_field():
    s = linear_structure(N=1, t0=0.0, t1=0.0, P_map=1.0, P_actual=1.0)
    for t in (-1e9, 0.0, 1e9):
        np.testing.assert_allclose(s.get_field(0.5, 0.25, 3.0, t)[0], [linear(c, 0.5, 0.25, 3.0, 0) for c in range(3)],
                                   rtol=1e-12)
    s.resize(0)
    s.set_static_Efield(0, 0, 5e5)
    E, B = s.get_field(1e3, -1e3, 1e5, 1e9)
    np.testing.assert_array_equal(E, [0, 0, 5e5])
    assert not B.any()


def test_time_slices_set_and_synchronised_after_a_resize():
    s = linear_structure()
    s.set_dt(30.0)  # the weight (t - t_k)/dt only: slices 0 and 1 at t = 2, half the step
    expected = [linear(c, 0, 0, 4, -3) + (linear(c, 0, 0, 4, 2) - linear(c, 0, 0, 4, -3)) * 2.5 / 30 for c in range(3)]
    np.testing.assert_allclose(s.get_field(0, 0, 4, -0.5)[0], 2 * np.array(expected), rtol=1e-12)


def test_derived_proxies_reach_the_base_functions_and_come_back_as_their_class():
    for e in (Zelvo.Aperture_1d(np.array([0.01, 0.02]), 1.0), linear_structure()):
        cls = type(e)
        clone = e.clone()
        assert type(clone) is cls and clone.thisown
        assert type(_Zelvo.Element_clone(e)) is cls
        assert _Zelvo.Element_get_length(e) == e.get_length()
        _Zelvo.GenericField_set_length(clone, 0.002)
        assert clone.get_length() == pytest.approx(0.002) and e.get_length() != clone.get_length()
        clone.set_odeint_algorithm("rk4")
        assert clone.get_odeint_algorithm() == "rk4"
    with pytest.raises(TypeError) as caught:
        _Zelvo.Aperture_1d_get_hz(Zelvo.Drift())
    assert str(caught.value) == "in method 'Aperture_1d_get_hz', argument 1 of type 'Aperture_1d const *'"
    with pytest.raises(TypeError) as caught:
        _Zelvo.Aperture_1d_set_z0(None, 1.0)
    assert str(caught.value) == "in method 'Aperture_1d_set_z0', argument 1 of type 'Aperture_1d *'"
    with pytest.raises(TypeError) as caught:
        _Zelvo.Aperture_1d_set_hz(Zelvo.Aperture_1d(), "x")
    assert str(caught.value) == "in method 'Aperture_1d_set_hz', argument 2 of type 'double'"
    assert _Zelvo.delete_Aperture_1d(None) is None


# ---------------------------------------------------------------- tracked in a lattice

def test_lattice_loses_diverging_particles_where_they_reach_the_profile():
    # r(z) = 20 mm - 10 mm z/m; from the axis with slope k mrad, r = k z mm
    # meets it at z = 20/(k + 10) m, seen within one step of 0.1 m.
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Aperture_1d(np.linspace(0.02, 0.01, 11), 0.1))
    assert type(lattice[0]) is Zelvo.Aperture_1d and lattice[0].get_nz() == 11.0
    slopes = np.array([0.0, 5.0, 9.9, 13.0, 20.0, 31.0])  # mrad
    phase_space = np.zeros((slopes.size, 6))
    phase_space[:, 1] = slopes
    phase_space[:, 5] = 50.0
    out = lattice.track(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, phase_space))
    np.testing.assert_allclose(out.get_phase_space("%x"), slopes[slopes < 10, None], rtol=1e-12)  # x = k mrad x 1 m
    lost = lattice.get_lost_particles()
    crossing = 20 / (slopes[slopes >= 10] + 10)  # m
    np.testing.assert_allclose(lost[:, 1], slopes[slopes >= 10], rtol=1e-14)
    assert np.all(lost[:, 6] <= crossing + 1e-12) and np.all(lost[:, 6] >= crossing - 0.1 - 1e-12)


def test_lattice_gains_Q_Ez_L_in_uniform_Ez_slices():
    Ez, L = 12e6, 0.1  # V/m, m
    s = Zelvo.BroadbandDielectricStructure(-0.01, -0.01, 0.02, 0.02, 0.01, L, -1e6, 1e6, 3, 1.0, 4.0)
    for n in range(3):
        s.set_field_n(n, *(np.zeros((2, 2, 11)),) * 2, np.full((2, 2, 11), Ez), *(np.zeros((2, 2, 11)),) * 3)
    s.set_odeint_algorithm("rk4")
    s.set_odeint_epsabs(1e-10)
    s.set_nsteps(40)
    lattice = Zelvo.Lattice()
    lattice.append(s)
    assert type(lattice[0]) is Zelvo.BroadbandDielectricStructure
    P = 300.0  # MeV/c
    out = lattice.track(Zelvo.Bunch6d(Zelvo.protonmass, 1.0, 1.0, np.array([[0.0, 0, 0, 0, 0, P]])))
    gain = 2 * Ez * L / 1e6  # MeV: scale sqrt(4/1)
    P_out = out.get_phase_space("%P")[0, 0]
    assert np.hypot(P_out, Zelvo.protonmass) - np.hypot(P, Zelvo.protonmass) == pytest.approx(gain, rel=1e-9)
