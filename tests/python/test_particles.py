"""Particle and ParticleT from a script: construction, every field as an
attribute, the alive test, and the derived kinematics against the textbook
relations E^2 = m^2 + P^2, beta = P/E, gamma = E/m."""

import math

import numpy as np
import pytest

import Zelvo

M = Zelvo._Zelvo
INF, NAN = math.inf, math.nan

PARTICLE_FIELDS = ["mass", "Q", "N", "x", "xp", "y", "yp", "t", "Pc", "S_lost", "lifetime", "Sx", "Sy", "Sz",
                   "anomalous_magnetic_moment"]
PARTICLE_T_FIELDS = ["mass", "Q", "N", "X", "Px", "Y", "Py", "Z", "Pz", "t0", "t1", "t_lost", "lifetime", "Sx", "Sy",
                     "Sz", "anomalous_magnetic_moment"]
CLASSES = [(Zelvo.Particle, "Particle", PARTICLE_FIELDS), (Zelvo.ParticleT, "ParticleT", PARTICLE_T_FIELDS)]


def column(*values):
    return np.array(values, dtype=float)[:, None]


def particle(mass, x, xp, y, yp, t, Pc):
    p = Zelvo.Particle(x, xp, y, yp, t, Pc)
    p.mass = mass
    return p


def particle_t(mass, Px, Py, Pz):
    p = Zelvo.ParticleT()
    p.mass, p.X, p.Y, p.Z, p.Px, p.Py, p.Pz = mass, 0.0, 0.0, 0.0, Px, Py, Pz
    return p


# ---------------------------------------------------------------- construction and fields

def test_new_records_start_alive_stable_and_without_tracked_spin():
    for p in (Zelvo.Particle(), Zelvo.Particle(1, 2, 3, 4, 5, 6)):
        assert math.isnan(p.S_lost) and p.lifetime == INF and math.isnan(p.anomalous_magnetic_moment)
        assert (p.Sx, p.Sy, p.Sz, p.get_id(), p.get_pdg_id()) == (0.0, 0.0, 0.0, 0, 0)
        assert p.is_valid() is True and p.thisown
    for p in (Zelvo.ParticleT(), Zelvo.ParticleT(1, 2, 3, 4, 5, 6)):
        assert (p.t0, p.t1, p.lifetime) == (-INF, INF, INF)
        assert math.isnan(p.t_lost) and math.isnan(p.anomalous_magnetic_moment)
        assert (p.Sx, p.Sy, p.Sz, p.get_id(), p.get_pdg_id()) == (0.0, 0.0, 0.0, 0, 0)
        assert p.is_valid() is True and p.thisown


def test_six_number_particle_stores_its_arguments():
    p = Zelvo.Particle(1.5, -2.0, 3.25, 4.0, -5.5, 250.0)
    assert (p.x, p.xp, p.y, p.yp, p.t, p.Pc) == (1.5, -2.0, 3.25, 4.0, -5.5, 250.0)


@pytest.mark.parametrize(
    "xp, yp, P, expected",
    [
        (0.0, 0.0, 100.0, (0.0, 0.0, 100.0)),
        (1000.0, 0.0, 7.0, (7.0 / math.sqrt(2), 0.0, 7.0 / math.sqrt(2))),   # 45 degrees in x
        (0.0, -1000.0, 7.0, (0.0, -7.0 / math.sqrt(2), 7.0 / math.sqrt(2))),
        (30.0, -40.0, 500.0, tuple(500.0 * c / math.sqrt(30.0**2 + 40.0**2 + 1e6) for c in (30.0, -40.0, 1000.0))),
        (0.0, 0.0, -20.0, (0.0, 0.0, -20.0)),                                # a negative P reverses the momentum
        (1e300, 1e300, 2.0, (math.sqrt(2), math.sqrt(2), 2e-297 / math.sqrt(2))),  # no overflow in |(xp, yp, 1000)|
    ],
)
def test_time_based_particle_from_slopes(xp, yp, P, expected):
    # The momentum points along (xp, yp, 1000) with length P; the positions
    # are stored as given.  1e-15 relative allows the rounding of the norm.
    p = Zelvo.ParticleT(1.0, xp, -2.0, yp, 3.0, P)
    assert (p.X, p.Y, p.Z) == (1.0, -2.0, 3.0)
    np.testing.assert_allclose((p.Px, p.Py, p.Pz), expected, rtol=1e-15, atol=0)
    np.testing.assert_allclose(p.get_Pc(), abs(P), rtol=1e-15)
    if abs(xp) < 1e100:
        np.testing.assert_allclose(p.get_xp_yp_zp(), column(xp, yp, 1000.0), rtol=1e-14, atol=1e-12)


@pytest.mark.parametrize("cls, name, fields", CLASSES)
def test_every_field_is_an_attribute_of_its_own(cls, name, fields):
    # Distinct values through the attributes; each one reads back through the
    # attribute and through its module function, and no write reaches
    # another field.
    p = cls()
    values = {field: 0.5 + i for i, field in enumerate(fields)}
    for field, value in values.items():
        setattr(p, field, value)
    for field, value in values.items():
        assert getattr(p, field) == value
        assert getattr(M, "%s_%s_get" % (name, field))(p) == value
    for i, field in enumerate(fields):
        assert getattr(M, "%s_%s_set" % (name, field))(p, -i) is None
        assert [getattr(p, f) for f in fields] == [-j if j <= i else values[f] for j, f in enumerate(fields)]
    # Ints are taken as doubles; the identifiers are methods only.
    p.mass = 3
    assert p.mass == 3.0 and type(p.mass) is float
    assert not hasattr(p, "id") and not hasattr(p, "pdg_id")


@pytest.mark.parametrize("cls", [Zelvo.Particle, Zelvo.ParticleT])
def test_identifiers(cls):
    p = cls()
    p.set_id(-2**31)
    p.set_pdg_id(2**31 - 1)
    assert (p.get_id(), p.get_pdg_id()) == (-2**31, 2**31 - 1)
    p.set_pdg_id(-11)   # a positron
    assert p.get_pdg_id() == -11 and p.get_id() == -2**31


@pytest.mark.parametrize("cls, mark", [(Zelvo.Particle, "S_lost"), (Zelvo.ParticleT, "t_lost")])
def test_alive_means_no_loss_mark_and_a_positive_lifetime(cls, mark):
    p = cls()
    p.lost_at(0.0)
    assert getattr(p, mark) == 0.0 and p.is_valid() is False
    p.lost_at(NAN)
    assert p.is_valid() is True
    setattr(p, mark, 12.5)
    assert p.is_valid() is False
    setattr(p, mark, NAN)
    for lifetime, alive in [(1e-300, True), (0.0, False), (-1.0, False), (NAN, False), (INF, True)]:
        p.lifetime = lifetime
        assert p.is_valid() is alive
    before = [p.mass, p.lifetime]
    p.lost_at(-3.0)
    assert [p.mass, p.lifetime] == before and getattr(p, mark) == -3.0


# ---------------------------------------------------------------- derived quantities

# (mass MeV/c^2, xp mrad, yp mrad, Pc MeV/c, P0 MeV/c): an electron, a proton
# with large slopes, a backward-moving muon, a heavy ion far below c.
PARTICLE_CASES = [
    (0.51099895, 1.5, -0.5, 10.0, 9.0),
    (938.27208816, 250.0, 120.0, 1500.0, 1400.0),
    (105.6583755, -3.0, 8.0, -200.0, 200.0),
    (223000.0, 0.0, 0.0, 50.0, 51.0),
]


@pytest.mark.parametrize("m, xp, yp, Pc, P0", PARTICLE_CASES)
def test_particle_kinematics_against_closed_forms(m, xp, yp, Pc, P0):
    p = particle(m, 1.0, xp, 2.0, yp, 3.0, Pc)
    E = math.sqrt(m * m + Pc * Pc)
    n = math.sqrt(xp * xp + yp * yp + 1e6)
    direction = np.array([xp, yp, 1000.0]) / n
    beta, gamma = abs(Pc) / E, E / m
    # 1e-14 relative: a few roundings of the square roots.
    rel = dict(rtol=1e-14, atol=0)
    np.testing.assert_allclose(
        [p.get_Pc(), p.get_Pc_sqr(), p.get_total_energy(), p.get_total_energy_sqr(), p.get_beta(), p.get_beta_sqr(),
         p.get_gamma(), p.get_gamma_sqr(), p.get_delta_plus_1(P0), p.get_delta(P0)],
        [Pc, Pc * Pc, E, E * E, beta, beta * beta, gamma, gamma * gamma, Pc / P0, (Pc - P0) / P0], **rel)
    # E - m and E - E0 lose digits for slow particles (the code under test
    # subtracts, as its formula says); the references P^2/(E + m) and
    # (P^2 - P0^2)/(E + E0) do not, so the bounds allow 1e-15 of E.
    K = Pc * Pc / (E + m)
    E0 = math.sqrt(m * m + P0 * P0)
    np.testing.assert_allclose(p.get_kinetic_energy(), K, rtol=1e-15 * E / K + 1e-15)
    np.testing.assert_allclose(p.get_pt(P0), 1000 * (Pc * Pc - P0 * P0) / (E + E0) / P0,
                               rtol=1e-14, atol=1e-15 * 1000 * E / P0)
    # Momentum along the slopes, velocity along them whatever the sign of Pc.
    np.testing.assert_allclose(p.get_xp_yp_zp(), column(xp, yp, 1000.0), **rel)
    np.testing.assert_allclose(p.get_Px_Py_Pz(), Pc * direction[:, None], **rel)
    np.testing.assert_allclose(p.get_px_py_pz(P0), 1000 * Pc / P0 * direction[:, None], **rel)
    np.testing.assert_allclose(p.get_Vx_Vy_Vz(), beta * direction[:, None], **rel)
    np.testing.assert_allclose(p.get_four_momentum(), column(E, *(Pc * direction)), **rel)
    U = p.get_four_velocity()
    np.testing.assert_allclose(U, column(gamma, *(gamma * beta * direction)), **rel)
    # Minkowski norms: E^2 - P^2 = m^2 and U.U = 1.
    P4 = p.get_four_momentum()[:, 0]
    np.testing.assert_allclose(P4[0]**2 - P4[1:] @ P4[1:], m * m, rtol=1e-12 * E * E / (m * m))
    np.testing.assert_allclose(U[0, 0]**2 - U[1:, 0] @ U[1:, 0], 1.0, rtol=1e-12 * gamma * gamma)


def test_backward_particle_keeps_a_forward_velocity():
    p = particle(105.6583755, 0.0, 0.0, 10.0, 0.0, 0.0, -200.0)
    assert p.get_beta() > 0
    assert p.get_Vx_Vy_Vz()[2, 0] > 0 and p.get_four_velocity()[3, 0] > 0
    assert p.get_Px_Py_Pz()[2, 0] == -200.0 and p.get_four_momentum()[3, 0] == -200.0
    assert p.get_px_py_pz(100.0)[2, 0] == -2000.0


# (mass, Px, Py, Pz) in MeV/c^2 and MeV/c.
PARTICLE_T_CASES = [
    (0.51099895, 0.01, -0.02, 5.0),
    (938.27208816, 300.0, -150.0, 1200.0),
    (1875.61294257, -10.0, 40.0, -90.0),
    (0.0, 3.0, 4.0, 12.0),            # massless: beta 1, gamma infinite
]


@pytest.mark.parametrize("m, Px, Py, Pz", PARTICLE_T_CASES)
def test_time_based_kinematics_against_closed_forms(m, Px, Py, Pz):
    p = particle_t(m, Px, Py, Pz)
    P2 = Px * Px + Py * Py + Pz * Pz
    P, E = math.sqrt(P2), math.sqrt(m * m + P2)
    P0 = 0.9 * P
    E0 = math.sqrt(m * m + P0 * P0)
    rel = dict(rtol=1e-14, atol=0)
    np.testing.assert_allclose(
        [p.get_Pc(), p.get_Pc_sqr(), p.get_total_energy(), p.get_total_energy_sqr(), p.get_beta(), p.get_beta_sqr(),
         p.get_delta_plus_1(P0), p.get_delta(P0)],
        [P, P2, E, E * E, P / E, P2 / (E * E), P / P0, (P - P0) / P0], **rel)
    np.testing.assert_allclose(p.get_kinetic_energy(), P2 / (E + m), rtol=1e-15 * E / (E - m) + 1e-15)
    np.testing.assert_allclose(p.get_pt(P0), 1000 * (P2 - P0 * P0) / (E + E0) / P0,
                               rtol=1e-14, atol=1e-15 * 1000 * E / P0)
    np.testing.assert_allclose(p.get_xp_yp_zp(), column(1000 * Px / Pz, 1000 * Py / Pz, 1000.0), **rel)
    np.testing.assert_allclose(p.get_Px_Py_Pz(), column(Px, Py, Pz), **rel)
    np.testing.assert_allclose(p.get_px_py_pz(P0), column(Px, Py, Pz) * 1000 / P0, **rel)
    np.testing.assert_allclose(p.get_Vx_Vy_Vz(), column(Px, Py, Pz) / E, **rel)
    np.testing.assert_allclose(p.get_four_momentum(), column(E, Px, Py, Pz), **rel)
    if m > 0:
        gamma = E / m
        np.testing.assert_allclose([p.get_gamma(), p.get_gamma_sqr()], [gamma, gamma * gamma], **rel)
        np.testing.assert_allclose(p.get_four_velocity(), column(gamma, *(gamma * np.array([Px, Py, Pz]) / E)), **rel)
    else:
        assert p.get_gamma() == INF and p.get_beta() == 1.0


def test_both_records_agree_on_the_same_motion():
    # One proton written as slopes and as momentum components.
    m, xp, yp, P = 938.27208816, 12.0, -7.0, 800.0
    s = particle(m, 0.0, xp, 0.0, yp, 0.0, P)
    t = Zelvo.ParticleT(0.0, xp, 0.0, yp, 0.0, P)
    t.mass = m
    for name in ["get_Pc", "get_total_energy", "get_kinetic_energy", "get_beta", "get_gamma", "get_xp_yp_zp",
                 "get_Vx_Vy_Vz", "get_Px_Py_Pz", "get_four_momentum", "get_four_velocity"]:
        np.testing.assert_allclose(getattr(t, name)(), getattr(s, name)(), rtol=1e-14, err_msg=name)
    np.testing.assert_allclose(t.get_pt(780.0), s.get_pt(780.0), rtol=1e-13)


def test_spin_and_vector_shapes():
    for p in (Zelvo.Particle(0, 0, 0, 0, 0, 1), Zelvo.ParticleT(0, 0, 0, 0, 0, 1)):
        p.mass, p.Sx, p.Sy, p.Sz = 1.0, 0.6, 0.0, -0.8
        assert np.array_equal(p.get_Sx_Sy_Sz(), column(0.6, 0.0, -0.8))
        for name, shape in [("get_xp_yp_zp", (3, 1)), ("get_Vx_Vy_Vz", (3, 1)), ("get_Px_Py_Pz", (3, 1)),
                            ("get_Sx_Sy_Sz", (3, 1)), ("get_four_momentum", (4, 1)), ("get_four_velocity", (4, 1))]:
            result = getattr(p, name)()
            assert result.shape == shape and result.dtype == np.float64
        assert p.get_px_py_pz(1.0).shape == (3, 1)


def test_degenerate_inputs_give_ieee_values_not_errors():
    p = particle_t(0.0, 0.0, 0.0, 0.0)
    assert p.get_total_energy() == 0.0 and math.isnan(p.get_gamma())
    q = particle_t(1.0, 3.0, 0.0, 0.0)           # Pz = 0: infinite slope
    slopes = q.get_xp_yp_zp()[:, 0]
    assert math.isinf(slopes[0]) and math.isnan(slopes[1]) and slopes[2] == 1000.0
    r = particle(1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 5.0)
    assert not math.isfinite(r.get_pt(0.0)) and not math.isfinite(r.get_delta(0.0))
    assert r.get_pt(5.0) == 0.0 and r.get_delta(5.0) == 0.0 and r.get_delta_plus_1(5.0) == 1.0
    # Huge momentum components: the energy is computed without overflow.
    big = particle_t(1.0, 1e200, 1e200, 1e200)
    np.testing.assert_allclose(big.get_total_energy(), math.sqrt(3) * 1e200, rtol=1e-15)
    np.testing.assert_allclose(big.get_Pc(), math.sqrt(3) * 1e200, rtol=1e-15)
    steep = particle(1.0, 0.0, 1e300, 0.0, 1e300, 0.0, 2.0)
    np.testing.assert_allclose(steep.get_Px_Py_Pz(), column(math.sqrt(2), math.sqrt(2), 2e-297 / math.sqrt(2)),
                               rtol=1e-15)


# ---------------------------------------------------------------- errors and ownership

def overloads(name):
    return ("Wrong number or type of arguments for overloaded function 'new_%s'.\n  Possible C/C++ prototypes are:\n"
            "    %s::%s()\n    %s::%s(double,double,double,double,double,double)" % ((name,) + (name,) * 4))


@pytest.mark.parametrize("name", ["Particle", "ParticleT"])
def test_constructor_errors(name):
    new = getattr(M, "new_" + name)
    for args in [(1.0,), (1, 2, 3, 4, 5)]:
        with pytest.raises(TypeError) as caught:
            new(*args)
        assert str(caught.value) == overloads(name)
    with pytest.raises(TypeError) as caught:
        new(*range(7))
    assert str(caught.value) == ("new_%s expected at most 6 arguments, got 7\nAdditional information:\n" % name
                                 + overloads(name))
    with pytest.raises(TypeError) as caught:
        new(1, 2, "3", 4, 5, 6)
    assert str(caught.value) == ("in method 'new_%s', argument 3 of type 'double'\nAdditional information:\n" % name
                                 + overloads(name))


def method_error(function, number, type_text):
    return "in method '%s', argument %d of type '%s'" % (function, number, type_text)


@pytest.mark.parametrize("name", ["Particle", "ParticleT"])
@pytest.mark.parametrize(
    "function, args, error, number, type_text",
    [
        ("set_id", (2**31,), OverflowError, 2, "int"),
        ("set_pdg_id", (-2**31 - 1,), OverflowError, 2, "int"),
        ("set_id", (1.5,), TypeError, 2, "int"),
        ("lost_at", ("0",), TypeError, 2, "double"),
        ("get_pt", (None,), TypeError, 2, "double"),
        ("mass_set", ("1",), TypeError, 2, "double"),
    ],
)
def test_argument_errors(name, function, args, error, number, type_text):
    with pytest.raises(error) as caught:
        getattr(M, "%s_%s" % (name, function))(getattr(Zelvo, name)(), *args)
    assert type(caught.value) is error
    assert str(caught.value) == method_error("%s_%s" % (name, function), number, type_text)


@pytest.mark.parametrize("name", ["Particle", "ParticleT"])
@pytest.mark.parametrize(
    "function, args, type_text",
    [
        ("get_pt", (1.0,), "%s const *"),
        ("is_valid", (), "%s const *"),
        ("get_four_velocity", (), "%s const *"),
        ("lost_at", (1.0,), "%s *"),
        ("get_id", (), "%s *"),
        ("set_pdg_id", (1,), "%s *"),
        ("lifetime_get", (), "%s *"),
        ("mass_set", (1.0,), "%s *"),
    ],
)
def test_none_or_another_class_is_refused_as_the_particle(name, function, args, type_text):
    # Also a setter refuses None: an assignment that would silently go nowhere.
    other = Zelvo.ParticleT() if name == "Particle" else Zelvo.Particle()
    function = "%s_%s" % (name, function)
    for obj in (None, other, Zelvo.Frame()):
        with pytest.raises(TypeError) as caught:
            getattr(M, function)(obj, *args)
        assert str(caught.value) == method_error(function, 1, type_text % name)


@pytest.mark.parametrize("cls, name", [(Zelvo.Particle, "Particle"), (Zelvo.ParticleT, "ParticleT")])
def test_delete_frees_once_and_leaves_a_refusing_proxy(cls, name):
    p = cls()
    assert getattr(M, "delete_" + name)(p) is None
    assert not p.thisown
    with pytest.raises(TypeError, match=r"argument 1 of type '%s const \*'$" % name):
        p.get_Pc()
    getattr(M, "delete_" + name)(p)
    getattr(M, "delete_" + name)(None)


def test_many_particles_are_freed_silently(fresh_python):
    # Owned proxies free their records when collected; the binding runtime
    # would print a leak message for a record without a destructor.
    script = """
import gc, Zelvo
for i in range(5000):
    p, q = Zelvo.Particle(0, 1, 0, 1, 0, 10), Zelvo.ParticleT(0, 1, 0, 1, 0, 10)
    p.get_four_momentum(), q.get_four_velocity()
del p, q
gc.collect()
print("done")
"""
    result = fresh_python(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("done\n") and "leak" not in result.stdout


DERIVED = ["get_Pc_sqr", "get_Pc", "get_total_energy_sqr", "get_total_energy", "get_kinetic_energy", "get_delta_plus_1",
           "get_delta", "get_beta_sqr", "get_beta", "get_gamma_sqr", "get_gamma", "get_pt", "get_xp_yp_zp",
           "get_Vx_Vy_Vz", "get_Px_Py_Pz", "get_px_py_pz", "get_Sx_Sy_Sz", "get_four_momentum", "get_four_velocity"]


@pytest.mark.parametrize("cls, name, fields", CLASSES)
def test_module_functions_of_a_particle_class_in_order(cls, name, fields):
    expected = ([f % (name, field) for field in fields for f in ("%s_%s_set", "%s_%s_get")] + ["new_" + name]
                + ["%s_%s" % (name, f) for f in ["is_valid", "lost_at"] + DERIVED
                   + ["get_id", "set_id", "get_pdg_id", "set_pdg_id"]]
                + ["delete_" + name, name + "_swigregister", name + "_swiginit"])
    found = [n for n in vars(M) if n.startswith(name + "_") or n in ("new_" + name, "delete_" + name)]
    assert found == expected
