"""Matter as a script uses it: Material, the matter effects
(MultipleCoulombScattering, EnergyStraggling, StoppingPower) and the Absorber
slab.  Their constructor dispatch, switches and texts; and a slab in a
lattice (and in a volume) against independent references: the integral of
the Bethe stopping power (SciPy), Highland's angle and Bohr's straggling,
each with the other effects off."""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import Zelvo
from binding_texts import overload_text

_Z = Zelvo._Zelvo
ADD = "\nAdditional information:\n"
MP, ME = 938.2720813, 0.51099895  # MeV/c^2
NA, RE = 6.02214076e23, 2.8179403262e-13  # 1/mol, cm (CODATA 2018)
K_BETHE = 4 * math.pi * NA * RE ** 2 * ME  # MeV cm^2/mol


def numbers(cls, count):
    return ["%s::%s(%s)" % (cls, cls, ",".join(["double"] * k)) for k in range(count, -1, -1)]


NEW = {
    "MultipleCoulombScattering": numbers("MultipleCoulombScattering", 5) + [
        "MultipleCoulombScattering::MultipleCoulombScattering(std::string const &)",
        "MultipleCoulombScattering::MultipleCoulombScattering(Material const &)"],
    "EnergyStraggling": numbers("EnergyStraggling", 5) + [
        "EnergyStraggling::EnergyStraggling(std::string const &)", "EnergyStraggling::EnergyStraggling(Material const &)"],
    "StoppingPower": numbers("StoppingPower", 5) + [
        "StoppingPower::StoppingPower(std::string const &)", "StoppingPower::StoppingPower(StoppingPower const &)",
        "StoppingPower::StoppingPower(Material const &)"],
    "Absorber": numbers("Absorber", 6) + ["Absorber::Absorber(double,std::string const &)"],
}
SET_SHAPE = ["Absorber::set_shape(char const *,double,double)", "Absorber::set_shape(char const *,double)"]
UNKNOWN = ("error: unknown material '%s'. Possible options are 'air', 'water', 'beryllium', 'lithium', "
           "'liquid_hydrogen', 'titanium', and 'tungsten'\n")


@pytest.fixture
def seeded():
    """Two threads and a known random state for every Monte-Carlo result."""
    saved = Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = 2
    Zelvo.rng_set("mt19937")
    Zelvo.rng_set_seed(20240611)
    yield
    Zelvo.cvar.number_of_threads = saved


def beam(n=2000, P=1000.0, mass=MP, Q=1.0, x_mm=0.0):
    """n equal particles along z with ids 1 ... n (all of them scattered)."""
    M = np.zeros((n, 10))
    M[:, 0] = x_mm
    M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 9] = P, mass, Q, 1.0, np.arange(1, n + 1)
    return Zelvo.Bunch6d(M)


def forces(effect, bunch=None, dS_mm=1.0, seed=5):
    """The effect's force array on the bunch (MeV/m) from a known random state."""
    Zelvo.rng_set_seed(seed)
    return _Z.CollectiveEffect_compute_force(effect, bunch if bunch is not None else beam(200), 0.0, dS_mm)[0]


def through(element, bunch, nsteps=None):
    if nsteps is not None:
        element.set_cfx_nsteps(nsteps)
    lattice = Zelvo.Lattice()
    lattice.append(element)
    return lattice.track(bunch)


def kinetic(bunch, mass=MP):
    P = bunch.get_phase_space("%P")[:, 0]
    return np.hypot(P, mass) - mass


def bethe(K, mass, Z_over_A, density, I_eV, Q=1.0):
    """Bethe's mean energy loss without density-effect correction, MeV/cm."""
    E = K + mass
    gamma = E / mass
    bg2, beta2 = gamma ** 2 - 1, 1 - 1 / gamma ** 2
    Tmax = 2 * ME * bg2 / (1 + 2 * gamma * ME / mass + (ME / mass) ** 2)
    log_term = 0.5 * np.log(2 * ME * bg2 * Tmax / (I_eV * 1e-6) ** 2)
    return K_BETHE * Q * Q * Z_over_A * density / beta2 * (log_term - beta2)


def highland(P, mass, X0_cm, x_cm, Q=1.0, c=0.0):
    beta = P / math.hypot(P, mass)
    x = x_cm / X0_cm
    return 13.6 / (beta * P) * abs(Q) * math.sqrt(x) * (1 + c * math.log(x * Q * Q / beta ** 2))


# ---------------------------------------------------------------- Material

def test_material_by_name_and_by_numbers():
    w = Zelvo.Material("Tungsten")
    assert (w.kind, w.X0, w.Z, w.density, w.I) == (3, 0.3504, 74.0, 19.3, 727.0)
    assert w.Z_over_A == pytest.approx(74 / 183.84, rel=1e-15)
    assert Zelvo.Material("WATER").kind == 1 and Zelvo.Material("air").Z == 0
    be = Zelvo.Material(0, 4, 9.012, 1.848, -1)
    assert be.X0 == pytest.approx(716.4 * 9.012 / (1.848 * 4 * 5 * math.log(287 / 2)), rel=1e-14)
    assert be.I == 40.0 and be.kind == 3
    with pytest.raises(AttributeError):
        w.X0 = 1.0


# ---------------------------------------------------------------- constructors

# (class, arguments, the material (X0, Z, A, density, I) or name it must act as)
SAME_AS = [
    ("MultipleCoulombScattering", ("WATER",), "water"),
    ("MultipleCoulombScattering", ("Water",), "water"),
    ("MultipleCoulombScattering", (Zelvo.Material("water"),), "water"),
    ("MultipleCoulombScattering", (0, 4, 9.012, 1.848), (0, 4, 9.012, 1.848, -1)),
    ("MultipleCoulombScattering", (0.0, 22, 47.867, 4.54, 233), (0, 22, 47.867, 4.54, 233)),
    ("EnergyStraggling", ("tungSTEN",), "tungsten"),
    ("EnergyStraggling", (np.float64(0), 4, 9, 1.8), (0, 4, 9, 1.8, -1)),
    ("EnergyStraggling", (Zelvo.Material(0, 4, 9, 1.8, 30),), (0, 4, 9, 1.8, 30)),
    ("StoppingPower", ("Water",), "water"),
    ("StoppingPower", (Zelvo.Material("air"),), "air"),
    ("StoppingPower", (0, 13, 26.98, 2.7), (0, 13, 26.98, 2.7, -1)),
    ("StoppingPower", (True, 13, 26.98, 2.7, 166), (1, 13, 26.98, 2.7, 166)),
]


@pytest.mark.parametrize("cls, args, same", SAME_AS, ids=["%s%r" % (c[0], c[1]) for c in SAME_AS])
def test_constructors_choose_their_material(seeded, cls, args, same):
    made = getattr(Zelvo, cls)(*args)
    reference = getattr(Zelvo, cls)(*(same if isinstance(same, tuple) else (same,)))
    F = forces(made, dS_mm=0.01)
    assert np.isfinite(F).all() and np.abs(F[1:]).max() > 0
    np.testing.assert_array_equal(F, forces(reference, dS_mm=0.01))


@pytest.mark.parametrize("cls", ["MultipleCoulombScattering", "EnergyStraggling", "StoppingPower"])
def test_without_material_the_effects_do_nothing(cls, capfd):
    for args in [(), (0.0,), (0, 0, 0, 5.0)]:
        np.testing.assert_array_equal(forces(getattr(Zelvo, cls)(*args)), np.zeros((200, 3)))
    # An unknown name is no "no material": the script misspelt one.
    with pytest.raises(ValueError, match="^" + UNKNOWN[len("error: "):-1] % ("unobtainium_" + cls).lower() + "$"):
        getattr(Zelvo, cls)("unobtainium_" + cls)
    assert capfd.readouterr().err == UNKNOWN % ("unobtainium_" + cls).lower()


def test_a_lone_number_is_the_radiation_length():
    # X0 alone: the Highland width needs nothing else (Wentzel's needs Z and A).
    for X0, same in [(36.08, 36.08), (36, 36.0), (True, 1.0)]:
        a, b = Zelvo.MultipleCoulombScattering(X0), Zelvo.MultipleCoulombScattering(Zelvo.Material(same, 0, 0, 0, -1))
        for e in (a, b):
            e.disable_wentzel_model()
            e.disable_fruehwirth_model()
        np.testing.assert_array_equal(forces(a), forces(b))
        theta = forces(a)[1:, 0] * 1e-3 / (1000 / math.hypot(1000, MP)) / 1000  # F tau / P
        assert np.std(theta) == pytest.approx(highland(1000, MP, same, 0.1), rel=0.15)


def new_text(cls, first):
    return first + ADD + overload_text("new_" + cls, NEW[cls])


EFFECT_TEXTS = [
    (args, cls, text)
    for cls in ("MultipleCoulombScattering", "EnergyStraggling", "StoppingPower")
    for args, text in [
        ((1, 2, 3, 4, 5, 6), new_text(cls, "new_%s expected at most 5 arguments, got 6" % cls)),
        ((1.0, "x"), new_text(cls, "in method 'new_%s', argument 2 of type 'double'" % cls)),
        ((1, 2, 3, 4, None), new_text(cls, "in method 'new_%s', argument 5 of type 'double'" % cls)),
        ((10 ** 400,), new_text(cls, "in method 'new_%s', argument 1 of type 'std::string const &'" % cls)),
        ((np.int64(2),), new_text(cls, "in method 'new_%s', argument 1 of type 'std::string const &'" % cls)),
        (([1.0],), new_text(cls, "in method 'new_%s', argument 1 of type 'std::string const &'" % cls)),
    ]
] + [
    ((None,), "MultipleCoulombScattering", new_text(
        "MultipleCoulombScattering", "invalid null reference in method 'new_MultipleCoulombScattering', "
                                     "argument 1 of type 'std::string const &'")),
    ((None,), "EnergyStraggling", new_text(
        "EnergyStraggling",
        "invalid null reference in method 'new_EnergyStraggling', argument 1 of type 'std::string const &'")),
    # The copy form of StoppingPower is tried first and takes None.
    ((None,), "StoppingPower",
     "invalid null reference in method 'new_StoppingPower', argument 1 of type 'StoppingPower const &'"),
    (("straggling",), "StoppingPower",
     new_text("StoppingPower", "in method 'new_StoppingPower', argument 1 of type 'std::string const &'")),
]


@pytest.mark.parametrize("args, cls, text", EFFECT_TEXTS, ids=[str(i) for i in range(len(EFFECT_TEXTS))])
def test_effect_constructor_texts(args, cls, text):
    args = tuple(Zelvo.EnergyStraggling() if a == "straggling" else a for a in args)
    with pytest.raises(TypeError) as info:
        getattr(_Z, "new_" + cls)(*args)
    assert str(info.value) == text


# ---------------------------------------------------------------- StoppingPower copies and assignment

def test_a_copy_and_an_assigned_stopping_power_are_objects_of_their_own():
    water, tungsten = forces(Zelvo.StoppingPower("water")), forces(Zelvo.StoppingPower("tungsten"))
    s = Zelvo.StoppingPower("water")
    copy = Zelvo.StoppingPower(s)
    del s
    np.testing.assert_array_equal(forces(copy), water)

    a, b = Zelvo.StoppingPower("water"), Zelvo.StoppingPower("tungsten")
    same = _Z.StoppingPower___assign__(a, b)
    assert isinstance(same, Zelvo.StoppingPower)
    b.__assign__(Zelvo.StoppingPower("air"))  # a later change to b does not reach a
    np.testing.assert_array_equal(forces(a), tungsten)
    a.__assign__(a)
    np.testing.assert_array_equal(forces(a), tungsten)
    del a
    np.testing.assert_array_equal(forces(same), tungsten)  # the returned object keeps the target alive


ASSIGN_TEXTS = [
    (("a",), "StoppingPower___assign__ expected 2 arguments, got 1"),
    (("a", "a", "a"), "StoppingPower___assign__ expected 2 arguments, got 3"),
    ((None, "a"), "in method 'StoppingPower___assign__', argument 1 of type 'StoppingPower *'"),
    (("e", "a"), "in method 'StoppingPower___assign__', argument 1 of type 'StoppingPower *'"),
    (("a", None), "invalid null reference in method 'StoppingPower___assign__', argument 2 of type 'StoppingPower const &'"),
    (("a", "e"), "in method 'StoppingPower___assign__', argument 2 of type 'StoppingPower const &'"),
]


@pytest.mark.parametrize("args, text", ASSIGN_TEXTS, ids=[str(i) for i in range(len(ASSIGN_TEXTS))])
def test_assignment_texts(args, text):
    objects = {"a": Zelvo.StoppingPower("water"), "e": Zelvo.EnergyStraggling("water")}
    with pytest.raises(TypeError) as info:
        _Z.StoppingPower___assign__(*(objects.get(a, a) if isinstance(a, str) else a for a in args))
    assert str(info.value) == text


# ---------------------------------------------------------------- switches of the scattering

TOGGLES = [("enable_log_term", "disable_log_term"), ("disable_fruehwirth_model", "enable_fruehwirth_model"),
           ("disable_wentzel_model", "enable_wentzel_model")]


@pytest.mark.parametrize("switch, back", TOGGLES)
def test_each_switch_changes_the_kicks_and_its_opposite_restores_them(switch, back):
    mcs = Zelvo.MultipleCoulombScattering("beryllium")
    if switch == "enable_log_term":
        mcs.disable_wentzel_model()  # the log term is Highland's
    before = forces(mcs)
    getattr(mcs, switch)()
    getattr(mcs, switch)()  # twice is once
    assert not np.array_equal(forces(mcs), before)
    getattr(mcs, back)()
    np.testing.assert_array_equal(forces(mcs), before)
    for name in (switch, back):
        with pytest.raises(TypeError) as info:
            getattr(_Z, "MultipleCoulombScattering_" + name)(None)
        assert str(info.value) == ("in method 'MultipleCoulombScattering_%s', argument 1 of type "
                                   "'MultipleCoulombScattering *'" % name)


@pytest.mark.parametrize("c", [0.0, 0.038])
def test_highland_angles_with_and_without_the_log_term(seeded, c):
    mcs = Zelvo.MultipleCoulombScattering("tungsten")
    mcs.disable_wentzel_model()
    mcs.disable_fruehwirth_model()
    if c:
        mcs.enable_log_term()
    P, dS = 500.0, 0.2
    F = forces(mcs, beam(20000, P), dS)
    theta = F[:, 0] * dS / 1000 / (P / math.hypot(P, MP)) / P
    assert np.std(theta) == pytest.approx(highland(P, MP, 0.3504, dS / 10, c=c), rel=0.03)


def test_the_matter_effects_forms_with_a_force_output(harness):
    b = beam(5)
    for cls in ("MultipleCoulombScattering", "EnergyStraggling"):
        effect = getattr(Zelvo, cls)("titanium")
        F = harness.force_matrix(1)
        made = getattr(_Z, cls + "_compute_force")(effect, F, b, 0.0, 1.0)
        assert isinstance(made, Zelvo.Bunch6d) and made.size() == 0
        rows = harness.read_matrix(F)
        assert rows.shape == (5, 3) and np.isfinite(rows).all() and np.abs(rows).max() > 0
        made = effect.compute_force(F, Zelvo.Bunch6dT(b), 1.0)
        assert isinstance(made, Zelvo.Bunch6dT)
        with pytest.raises(TypeError) as info:
            getattr(_Z, cls + "_compute_force")(Zelvo.StoppingPower(), F, b, 0.0, 1.0)
        forms = ["%s::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)" % cls,
                 "%s::compute_force(MatrixNd &,Bunch6d const &,double,double)" % cls,
                 "%s::compute_force(MatrixNd &,Bunch6dT const &,double)" % cls]
        assert str(info.value) == ("in method '%s_compute_force', argument 1 of type '%s *'" % (cls, cls) + ADD +
                                   overload_text(cls + "_compute_force", forms))
    F, made = Zelvo.CollectiveEffect.compute_force(Zelvo.StoppingPower("water"), Zelvo.Bunch6dT(b), 1.0)
    assert F.shape == (5, 3) and (F[:, 2] < 0).all() and made.size() == 0


# ---------------------------------------------------------------- Absorber: construction and texts

def test_absorber_constructors(seeded, capfd):
    a = Zelvo.Absorber()
    assert a.get_length() == 0 and a.get_cfx_nsteps() == 10 and a.get_shape() == "none"
    b = beam(300, 800)
    reference = through(Zelvo.Absorber(0.002, "water"), b).get_phase_space("%xp %yp %P")
    for name in ("Water", "WATER"):
        Zelvo.rng_set_seed(20240611)
        np.testing.assert_array_equal(through(Zelvo.Absorber(0.002, name), b).get_phase_space("%xp %yp %P"), reference)
    with pytest.raises(ValueError, match="unknown material 'lead'"):
        Zelvo.Absorber(0.002, "lead")
    assert UNKNOWN % "lead" in capfd.readouterr().err
    drift = through(Zelvo.Drift(0.002), b).get_phase_space("%x %xp %y %yp %t %P")
    empty = Zelvo.Absorber(0.002)  # no material: a drift
    np.testing.assert_allclose(through(empty, b).get_phase_space("%x %xp %y %yp %t %P"), drift, rtol=1e-12, atol=1e-12)
    # (L, X0) forms: a number, an int and a bool are numbers.
    for X0, same in [(36.08, 36.08), (36, 36.0), (True, 1.0)]:
        x, y = Zelvo.Absorber(0.002, X0), Zelvo.Absorber(0.002, same, 0, 0, 0, -1)
        for e in (x, y):  # X0 alone serves Highland's Gaussian; Wentzel, Fruehwirth and straggling need Z and A
            e.disable_wentzel_model()
            e.disable_fruehwirth_model()
            e.disable_energy_straggling()
        Zelvo.rng_set_seed(3)
        kicked = through(x, b).get_phase_space("%xp")
        Zelvo.rng_set_seed(3)
        np.testing.assert_array_equal(kicked, through(y, b).get_phase_space("%xp"))
        assert np.std(kicked) > 0
    assert isinstance(through(Zelvo.Absorber(0.001, "beryllium"), b), Zelvo.Bunch6d)
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Absorber(0.001, "beryllium"))
    assert type(lattice[0]) is Zelvo.Absorber


ABSORBER_TEXTS = [
    ("new_Absorber", ("a", 1.0), "in method 'new_Absorber', argument 1 of type 'double'"),
    ("new_Absorber", ("a", "water"), new_text("Absorber", "in method 'new_Absorber', argument 1 of type 'double'")),
    ("new_Absorber", (0.01, None), new_text(
        "Absorber", "invalid null reference in method 'new_Absorber', argument 2 of type 'std::string const &'")),
    ("new_Absorber", (0.01, [1]),
     new_text("Absorber", "in method 'new_Absorber', argument 2 of type 'std::string const &'")),
    ("new_Absorber", (0.01, 1, "x"), new_text("Absorber", "in method 'new_Absorber', argument 3 of type 'double'")),
    ("new_Absorber", (np.int64(1),), new_text("Absorber", "in method 'new_Absorber', argument 1 of type 'double'")),
    ("new_Absorber", (1, 2, 3, 4, 5, 6, 7),
     new_text("Absorber", "new_Absorber expected at most 6 arguments, got 7")),
    ("Absorber_set_shape", ("A", "none"), overload_text("Absorber_set_shape", SET_SHAPE)),
    ("Absorber_set_shape", ("A",), overload_text("Absorber_set_shape", SET_SHAPE)),
    ("Absorber_set_shape", ("A", None, 0.01), "in method 'Absorber_set_shape', argument 2 of type 'char const *'" + ADD +
     overload_text("Absorber_set_shape", SET_SHAPE)),
    ("Absorber_set_shape", ("A", "circular", "x"), "in method 'Absorber_set_shape', argument 3 of type 'double'" + ADD +
     overload_text("Absorber_set_shape", SET_SHAPE)),
    ("Absorber_set_shape", ("A", "circular", 0.01, "y"), "in method 'Absorber_set_shape', argument 4 of type 'double'" +
     ADD + overload_text("Absorber_set_shape", SET_SHAPE)),
    ("Absorber_set_shape", (None, "circular", 0.01), "in method 'Absorber_set_shape', argument 1 of type 'Absorber *'" +
     ADD + overload_text("Absorber_set_shape", SET_SHAPE)),
    ("Absorber_set_shape", ("A", "circular", 1, 2, 3),
     "Absorber_set_shape expected at most 4 arguments, got 5" + ADD + overload_text("Absorber_set_shape", SET_SHAPE)),
    ("Absorber_get_shape", (None,), "in method 'Absorber_get_shape', argument 1 of type 'Absorber const *'"),
    ("Absorber_get_shape", (Zelvo.Drift(1.0),), "in method 'Absorber_get_shape', argument 1 of type 'Absorber const *'"),
    ("delete_Absorber", (Zelvo.Drift(1.0),), "in method 'delete_Absorber', argument 1 of type 'Absorber *'"),
] + [
    ("Absorber_" + switch, (None,), "in method 'Absorber_%s', argument 1 of type 'Absorber *'" % switch)
    for switch in ("enable_log_term", "disable_log_term", "enable_fruehwirth_model", "disable_fruehwirth_model",
                   "enable_wentzel_model", "disable_wentzel_model", "enable_multiple_coulomb_scattering",
                   "disable_multiple_coulomb_scattering", "enable_energy_straggling", "disable_energy_straggling",
                   "enable_stopping_power", "disable_stopping_power")
]


@pytest.mark.parametrize("function, args, text", ABSORBER_TEXTS, ids=[str(i) for i in range(len(ABSORBER_TEXTS))])
def test_absorber_texts(function, args, text):
    absorber = Zelvo.Absorber(0.01, "water")
    with pytest.raises(TypeError) as info:
        getattr(_Z, function)(*(absorber if a == "A" else a for a in args))
    assert str(info.value) == text
    assert absorber.get_shape() == "none"
    assert _Z.delete_Absorber(None) is None


@pytest.mark.parametrize("shape, a, b, inside, outside", [
    ("circular", 0.02, None, [(19.9, 0), (14, 14)], [(20, 0), (14.2, 14.2)]),
    ("circular", 0.02, 0.01, [(19.9, 0), (0, 9.9)], [(0, 10), (15, 7)]),
    ("rectangular", 0.02, 0.01, [(19.9, 9.9), (-19.9, -9.9)], [(20, 0), (0, -10)]),
    ("none", 0.02, None, [(500, 500)], []),
])
def test_the_shape_limits_where_the_slab_acts(shape, a, b, inside, outside):
    points = inside + outside
    M = np.zeros((len(points), 10))
    M[:, 0], M[:, 2] = [p[0] for p in points], [p[1] for p in points]
    M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 9] = 1000.0, MP, 1.0, 1.0, np.arange(1, len(points) + 1)
    slab = Zelvo.Absorber(0.001, "tungsten")
    if b is None:
        slab.set_shape(shape, a)
    else:
        slab.set_shape(shape, a, b)
    assert slab.get_shape() == shape
    out = through(slab, Zelvo.Bunch6d(M))
    P = dict(zip(out.get_phase_space("%id")[:, 0].astype(int), out.get_phase_space("%P")[:, 0]))
    for i in range(len(points)):
        assert (P[i + 1] < 1000.0) == (i < len(inside)), points[i]


def test_an_unknown_shape_raises_and_changes_nothing(capfd):
    slab = Zelvo.Absorber(0.001, "tungsten")
    slab.set_shape("circular", 0.01)
    capfd.readouterr()
    with pytest.raises(ValueError, match="^unknown aperture shape 'Circular'. Valid options are: 'none', "
                                         "'rectangular', and 'circular'.$"):
        slab.set_shape("Circular", 0.02)
    assert capfd.readouterr().err == ("error: unknown aperture shape 'Circular'. Valid options are: 'none', "
                                      "'rectangular', and 'circular'.\n")
    assert slab.get_shape() == "circular"
    M = np.zeros((2, 10))
    M[:, 0] = [5.0, 15.0]
    M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 9] = 1000.0, MP, 1.0, 1.0, [1, 2]
    P = through(slab, Zelvo.Bunch6d(M)).get_phase_space("%x %P")
    assert P[P[:, 0] < 10][0, 1] < 1000 and P[P[:, 0] > 10][0, 1] == 1000  # still 10 mm


def test_switches_take_effect_once_and_all_off_is_a_drift(seeded):
    b = beam(4000, 1000)
    slab = Zelvo.Absorber(0.001, "tungsten")
    slab.disable_energy_straggling()
    slab.disable_stopping_power()
    slab.disable_fruehwirth_model()  # Gaussian kicks: a steady rms
    once = np.std(through(slab, b).get_phase_space("%xp"))
    slab.enable_multiple_coulomb_scattering()  # already on: still one scattering effect
    slab.add_collective_effect(Zelvo.MultipleCoulombScattering("tungsten"))  # dropped by the next switch
    slab.enable_log_term()
    slab.disable_log_term()
    assert np.std(through(slab, b).get_phase_space("%xp")) == pytest.approx(once, rel=0.06)  # not sqrt(2) once
    slab.disable_multiple_coulomb_scattering()
    np.testing.assert_array_equal(through(slab, b).get_phase_space("%xp %P"),
                                  through(Zelvo.Drift(0.001), b).get_phase_space("%xp %P"))


# ---------------------------------------------------------------- a slab in a lattice against the references

@pytest.mark.parametrize("material, Z_over_A, density, I, L, K0", [
    ("water", 0.55509, 1.0, 79.7, 0.05, 150.0),
    ("tungsten", 74 / 183.84, 19.3, 727.0, 0.005, 250.0),
])
def test_the_mean_loss_is_the_integrated_stopping_power(material, Z_over_A, density, I, L, K0):
    # dK/ds = -S(K) over L (SciPy); each kick of the slab integrates the
    # loss over the path it stands for, so any number of kicks gives it.
    reference = solve_ivp(lambda s, K: -bethe(K, MP, Z_over_A, density, I), (0, 100 * L), [K0], rtol=1e-11,
                          atol=1e-11).y[0, -1]
    P0 = math.sqrt(K0 * (K0 + 2 * MP))
    exact = K0 - reference
    for steps in (1, 10, 100):
        slab = Zelvo.Absorber(L, material)
        slab.disable_multiple_coulomb_scattering()
        slab.disable_energy_straggling()
        loss = K0 - kinetic(through(slab, beam(10, P0), steps)).mean()
        assert loss == pytest.approx(exact, rel=1e-5), steps


def electron_collision(K, Z_over_A, density, I_eV, Q=-1.0):
    """The collision loss of electrons (Q < 0, Moller) and positrons (Bhabha)
    of ICRU report 37 (Seltzer and Berger 1982), MeV/cm, with the density
    effect in its high-energy form (the Particle Data Group's review: delta/2
    = ln(hbar omega_p/I) + ln(beta gamma) - 1/2, hbar omega_p = 28.816
    sqrt(density Z/A) eV, none where negative)."""
    tau = K / ME
    gamma = tau + 1
    bg2 = gamma ** 2 - 1
    beta2 = bg2 / gamma ** 2
    if Q < 0:
        F = 1 - beta2 + (tau ** 2 / 8 - (2 * tau + 1) * math.log(2)) / (tau + 1) ** 2
    else:
        y = 1 / (tau + 2)
        F = 2 * math.log(2) - beta2 / 12 * (23 + 14 * y + 10 * y ** 2 + 4 * y ** 3)
    delta = 2 * max(0.0, math.log(28.816 * math.sqrt(density * Z_over_A) / I_eV) + 0.5 * math.log(bg2) - 0.5)
    i = I_eV * 1e-6 / ME
    return K_BETHE / 2 * Z_over_A * density / beta2 * (math.log(tau ** 2 * (tau + 2) / (2 * i ** 2)) + F - delta)


COPPER = (1.436, 29.0, 63.546, 8.96, 322.0)  # X0 cm, Z, A g/mol, density g/cm^3, I eV
TUNGSTEN = (0.3504, 74.0, 183.84, 19.3, 727.0)


@pytest.mark.parametrize("numbers", [COPPER, TUNGSTEN, (35.28, 4.0, 9.012182, 1.848, 63.7)],
                         ids=["copper", "tungsten", "beryllium"])
@pytest.mark.parametrize("K", [0.05, 3.0, 100.0, 5000.0])
@pytest.mark.parametrize("Q", [-1.0, 1.0], ids=["electron", "positron"])
def test_electrons_and_positrons_lose_the_collision_loss_of_icru_37_and_radiate(numbers, K, Q):
    X0, Z, A, density, I = numbers
    M = np.zeros((1, 6))
    M[0, 5] = math.sqrt(K * (K + 2 * ME))
    F, _ = Zelvo.CollectiveEffect.compute_force(Zelvo.StoppingPower(*numbers), Zelvo.Bunch6d(ME, 1.0, Q, M), 0.0, 0.0)
    expected = electron_collision(K, Z / A, density, I, Q) + (K + ME) / X0  # MeV/cm
    assert -F[0, 2] / 100 == pytest.approx(expected, rel=1e-10)


@pytest.mark.parametrize("numbers, L", [(COPPER, 0.01), (TUNGSTEN, 0.001)], ids=["1 cm copper", "1 mm tungsten"])
@pytest.mark.parametrize("P", [500.0, 2000.0, 10000.0])
def test_electrons_through_a_thick_slab_lose_the_integrated_stopping_power(numbers, L, P):
    # dE/dx = -S(E) (SciPy), S the ICRU 37 collision loss and E/X0, against
    # the slab's ten kicks over 0.7 X0 of copper and 0.29 X0 of tungsten.
    X0, Z, A, density, I = numbers
    E0 = math.hypot(P, ME)
    reference = solve_ivp(lambda x, E: -(electron_collision(E[0] - ME, Z / A, density, I) + E[0] / X0),
                          (0, 100 * L), [E0], rtol=1e-12, atol=1e-10).y[0, -1]
    slab = Zelvo.Absorber(L, *numbers)
    slab.disable_multiple_coulomb_scattering()
    slab.disable_energy_straggling()
    assert slab.get_cfx_nsteps() == 10
    out = through(slab, beam(4, P, ME, -1.0))
    E = out.get_phase_space("%E")[:, 0]
    assert np.mean(E0 - E) == pytest.approx(E0 - reference, rel=1e-3)


@pytest.mark.parametrize("material, X0, x_cm", [("tungsten", 0.3504, 0.1), ("beryllium", 35.28, 0.5)])
@pytest.mark.parametrize("mass, P, Q", [(MP, 1000.0, 1.0), (ME, 200.0, -1.0)], ids=["protons", "electrons"])
@pytest.mark.parametrize("steps", [2, 10])
def test_the_rms_angle_is_highlands(seeded, material, X0, x_cm, mass, P, Q, steps):
    # Gaussian kicks of Highland's width, without the log term: the variances
    # of the kicks add up to Highland's over the whole slab, half kicks included.
    slab = Zelvo.Absorber(x_cm / 100, material)
    slab.disable_energy_straggling()
    slab.disable_stopping_power()
    slab.disable_wentzel_model()
    slab.disable_fruehwirth_model()
    out = through(slab, beam(20000, P, mass, Q), steps).get_phase_space("%xp %yp %P")
    theta0 = highland(P, mass, X0, x_cm, Q) * 1000  # mrad
    assert np.std(out[:, 0]) == pytest.approx(theta0, rel=0.025)
    assert np.std(out[:, 1]) == pytest.approx(theta0, rel=0.025)
    # |P| kept, up to the kick's own flight time under the force, which differs
    # from the straight-line time of the step by terms of order theta_kick theta
    # (theta0 = 36 mrad for the electrons in tungsten).
    np.testing.assert_allclose(out[:, 2], P, rtol=1000 * (theta0 / 1000) ** 4 + 1e-12)  # kicks to 5 theta0


def test_the_energy_spread_is_bohrs_and_the_mean_unchanged(seeded):
    P, L = 800.0, 0.002  # MeV/c, m of tungsten
    slab = Zelvo.Absorber(L, "tungsten")
    slab.disable_multiple_coulomb_scattering()
    slab.disable_stopping_power()
    K = kinetic(through(slab, beam(20000, P)))
    K0 = math.hypot(P, MP) - MP
    gamma2, beta2 = (math.hypot(P, MP) / MP) ** 2, P ** 2 / (P ** 2 + MP ** 2)
    sigma = math.sqrt(K_BETHE * ME * (74 / 183.84) * 19.3 * 100 * L * gamma2 * (1 - beta2 / 2))  # Bohr, MeV
    assert np.std(K) == pytest.approx(sigma, rel=0.03)
    assert abs(K.mean() - K0) < 5 * sigma / math.sqrt(K.size)


def test_in_a_volume_the_slab_slows_the_beam_as_the_integral_says():
    K0, L = 250.0, 0.005
    slab = Zelvo.Absorber(L, "tungsten")
    slab.disable_multiple_coulomb_scattering()
    slab.disable_energy_straggling()
    v = Zelvo.Volume()
    v.add(slab, 0, 0, 0)
    v.dt_mm, v.cfx_dt_mm = 0.1, 0.1
    out = v.track(beam(10, math.sqrt(K0 * (K0 + 2 * MP))))
    loss = solve_ivp(lambda s, K: -bethe(K, MP, 74 / 183.84, 19.3, 727.0), (0, 100 * L), [K0], rtol=1e-10)
    reference = loss.y[0, -1]
    assert K0 - kinetic(out).mean() == pytest.approx(K0 - reference, rel=0.01)


# ---------------------------------------------------------------- electrons, positrons and stopping protons

def xi(K, mass, Z_over_A, density, x_cm, Q=1.0):
    """Landau's xi = (K_Bethe/2) Q^2 (Z/A) density x/beta^2, MeV."""
    beta2 = K * (K + 2 * mass) / (K + mass) ** 2
    return K_BETHE / 2 * Q * Q * Z_over_A * density * x_cm / beta2


def electrons(n, K, Q):
    """n electrons (Q = -1) or positrons (Q = +1) of kinetic energy K (MeV) along z."""
    return beam(n, math.sqrt(K * (K + 2 * ME)), ME, Q)


def slab_of(L, effects, numbers=COPPER):
    """A copper slab of length L (m) with the matter effects named by 'm', 'e', 's'."""
    slab = Zelvo.Absorber(L, *numbers)
    if "m" not in effects:
        slab.disable_multiple_coulomb_scattering()
    if "e" not in effects:
        slab.disable_energy_straggling()
    if "s" not in effects:
        slab.disable_stopping_power()
    return slab


@pytest.mark.parametrize("Q", [-1.0, 1.0], ids=["electrons", "positrons"])
def test_electron_and_positron_straggling_has_bohrs_variance_with_their_largest_transfer(seeded, Q):
    # 10 MeV through 1.6 mm of copper, straggling alone: Bohr's
    # sigma^2 = xi T_max (1 - beta^2/2) with T_max = K/2 for an electron
    # (Moller: the faster of two outgoing electrons is the primary) and K for
    # a positron (Bhabha); the rms of 20000 is known to some 4 % (its
    # collisions near T_max are few, xi/T_max is 0.01 and 0.02).
    K, L = 10.0, 0.0016
    T_max = K / 2 if Q < 0 else K
    beta2 = K * (K + 2 * ME) / (K + ME) ** 2
    sigma = math.sqrt(xi(K, ME, 29 / 63.546, 8.96, 100 * L) * T_max * (1 - beta2 / 2))
    loss = K - kinetic(through(slab_of(L, "e"), electrons(20000, K, Q)), ME)
    assert np.std(loss) == pytest.approx(sigma, rel=0.15)
    assert abs(loss.mean()) < 5 * sigma / math.sqrt(loss.size)


@pytest.mark.parametrize("Q", [-1.0, 1.0], ids=["electrons", "positrons"])
def test_one_radiation_length_spreads_1_gev_electrons_by_landaus_width(seeded, Q):
    # 1 GeV through 1 X0 of copper, straggling alone: xi/T_max ~ 0.002, the
    # Landau distribution of width xi (its quartiles from SciPy, whose landau
    # is the stable law of scale 2/pi in Landau's units: FWHM 2.56 against
    # 4.02 xi).  The change is never more than the mean collision loss (a
    # few tens of MeV, against the 2 GeV spread and 66 GeV gains of a
    # Gaussian of gamma^2 variance), and nothing is lost.
    from scipy.stats import landau
    K, L = 1000.0, COPPER[0] / 100
    width = xi(K, ME, 29 / 63.546, 8.96, 100 * L)
    out = through(slab_of(L, "e"), electrons(20000, K, Q))
    assert out.get_ngood() == 20000
    loss = K - kinetic(out, ME)
    q25, q75 = np.percentile(loss, [25, 75])
    l25, l75 = landau.ppf([0.25, 0.75], scale=math.pi / 2 * width)
    assert q75 - q25 == pytest.approx(l75 - l25, rel=0.15)
    assert -loss.min() < electron_collision(K, 29 / 63.546, 8.96, 322.0, Q) * 100 * L


@pytest.mark.parametrize("Q", [-1.0, 1.0], ids=["electrons", "positrons"])
def test_with_all_three_effects_no_electron_gains_energy_and_the_loss_does_not_depend_on_the_kicks(seeded, Q):
    # 1 GeV through 1 X0 of copper with scattering, straggling and the mean
    # loss: the straggling fluctuates the collision loss, so that no particle
    # leaves with more energy than it had; the mean loss, some 647 MeV, is
    # the same from ten kicks on.
    K, L = 1000.0, COPPER[0] / 100
    means = []
    for kicks in (10, 30, 100):
        out = through(slab_of(L, "mes"), electrons(20000, K, Q), kicks)
        assert out.get_ngood() == 20000
        E = out.get_phase_space("%E")[:, 0]
        assert E.max() < K + ME
        means.append(K + ME - E.mean())
    np.testing.assert_allclose(means, means[-1], rtol=0.01)


def test_a_proton_beam_stops_in_water_at_its_range(capfd):
    # 100 MeV protons into 12 cm of water (all three effects, 1200 kicks):
    # every one stops, and the run says so, with nothing about units (the
    # transport table notes once that its reference particle is gone); the
    # mean of where they stop is the range of the Bethe formula integrated
    # by SciPy (the mean path the scattering folds shortens it by some
    # 0.1 %), within the step and the 1 % of the range straggling.
    K0, L = 100.0, 0.12
    slab = Zelvo.Absorber(L, "water")
    slab.set_cfx_nsteps(1200)
    lattice = Zelvo.Lattice()
    lattice.append(slab)
    lattice.append(Zelvo.Drift(0.5))
    Zelvo.rng_set_seed(3)
    out = lattice.track(beam(2000, math.sqrt(K0 * (K0 + 2 * MP))))
    assert out.get_ngood() == 0
    text = capfd.readouterr()
    assert "stopped in its matter" in text.out or "stopped in the matter" in text.out, text
    assert "units" not in text.out + text.err and "lost in the first element" not in text.err, text
    for line in text.err.splitlines():
        assert "the beam's first particle was lost" in line, text
    lost = lattice.get_lost_particles()
    assert lost.shape[0] == 2000
    csda = solve_ivp(lambda K, x: [-1 / bethe(K, MP, 0.55509, 1.0, 79.7)], (K0, 0.3), [0.0],
                     rtol=1e-10).y[0, -1] / 100  # m
    assert lost[:, 6].mean() == pytest.approx(csda, rel=0.005)
