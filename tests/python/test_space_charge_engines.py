"""Space-charge engines as a script drives them: construction, copies and
assignment, the mirror, smoothing and slice settings with their error texts,
the installed engine cvar.SC_engine, and coasting beams (uniform, and
Gaussian for growing particle counts) tracked through a drift with
space-charge kicks against the rms envelope equation."""

import gc
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.special import ndtr, ndtri
from scipy.stats import qmc

import Zelvo
from binding_texts import overload_text

_Z = Zelvo._Zelvo
FS = "SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >"
PIC_NEW = ["%s::SpaceCharge_PIC(size_t,size_t,size_t)" % FS, "%s::SpaceCharge_PIC(size_t,size_t)" % FS,
           "%s::SpaceCharge_PIC(size_t)" % FS, "%s::SpaceCharge_PIC()" % FS,
           "%s::SpaceCharge_PIC(%s const &)" % (FS, FS)]
MIRROR = ["%s::set_mirror(MatrixNd const &)" % FS, "%s::set_mirror(double)" % FS,
          "%s::set_mirror(double,double,double,double,double,double)" % FS, "%s::set_mirror(double,double,double)" % FS]
PIPE_NEW = ["SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder(%s)" % a
            for a in ("size_t,size_t,size_t,double", "size_t,size_t,size_t", "size_t,size_t", "size_t", "")]
FORCE = ["SpaceCharge::compute_force(Bunch6d const &)", "SpaceCharge::compute_force(Bunch6dT const &)"]
ADD = "\nAdditional information:\n"


def ball_bunch(n=300, R=1.0, charge_e=-1e9):
    u = 2 * qmc.Halton(3, scramble=False).random(4 * n)[1:] - 1
    u = R * u[(u ** 2).sum(1) < 1][:n]
    M = np.zeros((len(u), 6))
    M[:, 0], M[:, 2], M[:, 4] = u[:, 0], u[:, 1], u[:, 2]
    return Zelvo.Bunch6dT(Zelvo.cvar.electronmass, abs(charge_e), -1, M), M


@pytest.fixture
def engine():
    return Zelvo.SpaceCharge_PIC_FreeSpace(16, 16, 16)


@pytest.fixture
def keep_engine():
    saved = Zelvo.cvar.SC_engine
    yield
    Zelvo.cvar.SC_engine = saved


# ---------------------------------------------------------------- texts


def engine_of(name):
    return {"pipe_T": lambda: Zelvo.SpaceCharge_PIC_LongCylinder_T(), "pipe": lambda: Zelvo.SpaceCharge_PIC_LongCylinder(),
            "fs": lambda: Zelvo.SpaceCharge_PIC_FreeSpace(8, 8, 8)}[name]()


TEXT_CASES = [
    # (function, arguments, exception, text)
    ("new_SpaceCharge_PIC_FreeSpace", (-1,), OverflowError, "in method 'new_SpaceCharge_PIC_FreeSpace', argument 1 of type 'size_t'"),
    ("new_SpaceCharge_PIC_FreeSpace", (16.0,), TypeError,
     "in method 'new_SpaceCharge_PIC_FreeSpace', argument 1 of type 'size_t'" + ADD + overload_text("new_SpaceCharge_PIC_FreeSpace", PIC_NEW)),
    ("new_SpaceCharge_PIC_FreeSpace", (16, 16, 16, 16), TypeError,
     "new_SpaceCharge_PIC_FreeSpace expected at most 3 arguments, got 4" + ADD + overload_text("new_SpaceCharge_PIC_FreeSpace", PIC_NEW)),
    ("new_SpaceCharge_PIC_FreeSpace", (None,), TypeError,
     "invalid null reference in method 'new_SpaceCharge_PIC_FreeSpace', argument 1 of type '%s const &'" % FS),
    ("new_SpaceCharge_PIC_FreeSpace", ("pipe_T",), TypeError,
     "in method 'new_SpaceCharge_PIC_FreeSpace', argument 1 of type 'size_t'" + ADD + overload_text("new_SpaceCharge_PIC_FreeSpace", PIC_NEW)),
    ("SpaceCharge_PIC_FreeSpace_set_mirror", ("fs", "a"), TypeError,
     "in method 'SpaceCharge_PIC_FreeSpace_set_mirror', argument 2 of type 'double'" + ADD + overload_text("SpaceCharge_PIC_FreeSpace_set_mirror", MIRROR)),
    ("SpaceCharge_PIC_FreeSpace_set_mirror", ("fs",), TypeError, overload_text("SpaceCharge_PIC_FreeSpace_set_mirror", MIRROR)),
    ("SpaceCharge_PIC_FreeSpace_set_mirror", ("fs", 1, 2), TypeError, overload_text("SpaceCharge_PIC_FreeSpace_set_mirror", MIRROR)),
    ("SpaceCharge_PIC_FreeSpace_set_mirror", (None, 0.5), TypeError,
     "in method 'SpaceCharge_PIC_FreeSpace_set_mirror', argument 1 of type '%s *'" % FS),
    ("SpaceCharge_PIC_FreeSpace_set_mirror", (None, 1), TypeError,
     "in method 'SpaceCharge_PIC_FreeSpace_set_mirror', argument 1 of type '%s *'" % FS + ADD + overload_text("SpaceCharge_PIC_FreeSpace_set_mirror", MIRROR)),
    ("SpaceCharge_PIC_FreeSpace_set_velocity_slices", ("fs", -1), OverflowError,
     "in method 'SpaceCharge_PIC_FreeSpace_set_velocity_slices', argument 2 of type 'size_t'"),
    ("SpaceCharge_PIC_FreeSpace_set_velocity_slices", ("fs", 2.0), TypeError,
     "in method 'SpaceCharge_PIC_FreeSpace_set_velocity_slices', argument 2 of type 'size_t'"),
    ("SpaceCharge_PIC_FreeSpace_set_smooth", ("fs", "1"), TypeError,
     "in method 'SpaceCharge_PIC_FreeSpace_set_smooth', argument 2 of type 'double'"),
    ("SpaceCharge_PIC_FreeSpace_get_mirror", (None,), TypeError,
     "in method 'SpaceCharge_PIC_FreeSpace_get_mirror', argument 1 of type '%s const *'" % FS),
    ("SpaceCharge_PIC_FreeSpace___assign__", ("fs",), TypeError, "SpaceCharge_PIC_FreeSpace___assign__ expected 2 arguments, got 1"),
    ("SpaceCharge_PIC_FreeSpace___assign__", ("fs", None), TypeError,
     "invalid null reference in method 'SpaceCharge_PIC_FreeSpace___assign__', argument 2 of type '%s const &'" % FS),
    ("SpaceCharge_PIC_FreeSpace___assign__", ("fs", "pipe_T"), TypeError,
     "in method 'SpaceCharge_PIC_FreeSpace___assign__', argument 2 of type '%s const &'" % FS),
    ("SpaceCharge_P2P_set_Dmin", (None, 1.0), TypeError, "in method 'SpaceCharge_P2P_set_Dmin', argument 1 of type 'SpaceCharge_P2P *'"),
    ("SpaceCharge_P2P_get_Dmin", ("fs",), TypeError, "in method 'SpaceCharge_P2P_get_Dmin', argument 1 of type 'SpaceCharge_P2P *'"),
    ("SpaceCharge_compute_force", ("fs", None), TypeError,
     "invalid null reference in method 'SpaceCharge_compute_force', argument 2 of type 'Bunch6dT const &'" + ADD + overload_text("SpaceCharge_compute_force", FORCE)),
    ("SpaceCharge_compute_force", ("fs",), TypeError, overload_text("SpaceCharge_compute_force", FORCE)),
    ("new_SpaceCharge_PIC_LongCylinder", (32, 32, 32, "x"), TypeError,
     "in method 'new_SpaceCharge_PIC_LongCylinder', argument 4 of type 'double'" + ADD + overload_text("new_SpaceCharge_PIC_LongCylinder", PIPE_NEW)),
    ("new_SpaceCharge_PIC_LongCylinder", (-1, 32, 32), OverflowError, "in method 'new_SpaceCharge_PIC_LongCylinder', argument 1 of type 'size_t'"),
    ("new_SpaceCharge_PIC_LongCylinder", ("pipe",), TypeError,
     "in method 'new_SpaceCharge_PIC_LongCylinder', argument 1 of type 'size_t'" + ADD + overload_text("new_SpaceCharge_PIC_LongCylinder", PIPE_NEW)),
    ("SpaceCharge_PIC_LongCylinder_get_aperture", (None,), TypeError,
     "in method 'SpaceCharge_PIC_LongCylinder_get_aperture', argument 1 of type 'SpaceCharge_PIC_LongCylinder const *'"),
    ("SpaceCharge_PIC_HorizontalPlates_set_half_gap", (None, 0.01), TypeError,
     "in method 'SpaceCharge_PIC_HorizontalPlates_set_half_gap', argument 1 of type 'SpaceCharge_PIC_HorizontalPlates *'"),
]


@pytest.mark.parametrize("function, args, exception, text", TEXT_CASES, ids=[c[0] for c in TEXT_CASES])
def test_argument_errors_raise_their_texts(function, args, exception, text):
    args = tuple(engine_of(a) if a in ("pipe_T", "pipe", "fs") else a for a in args)
    with pytest.raises(exception) as info:
        getattr(_Z, function)(*args)
    assert str(info.value) == text


def test_refusals_leave_the_engine_unchanged(engine):
    engine.set_mirror(0.001, 0.002, 0.003)
    before = engine.get_mirror()
    for bad in (np.zeros((0,)), np.zeros((2, 3)), np.zeros((2, 2, 2)), "a"):
        with pytest.raises((TypeError, ValueError, RuntimeError)):
            engine.set_mirror(bad)
        np.testing.assert_array_equal(engine.get_mirror(), before)
    with pytest.raises(RuntimeError, match="single node on an axis"):
        Zelvo.SpaceCharge_PIC_FreeSpace(1, 16, 16)
    with pytest.raises(Exception):
        Zelvo.SpaceCharge_PIC_FreeSpace(10 ** 6, 10 ** 6, 10 ** 6)  # too large to allocate
    with pytest.raises(RuntimeError, match="too large for FFTW"):
        Zelvo.SpaceCharge_PIC_FreeSpace(2 ** 40, 2, 2)


# ---------------------------------------------------------------- settings

c = math.cos
s = math.sin
MIRROR_CASES = [
    ((), [math.nan, math.nan, math.nan, 1, 0, 0, 0]),
    ((0.5,), [0, 0, 500, 1, 0, 0, 0]),
    ((np.array([0.5]),), [0, 0, 500, 1, 0, 0, 0]),
    ((1,), [0, 0, 1000, 1, 0, 0, 0]),
    ((0.001, 0.002, 0.003), [1, 2, 3, 1, 0, 0, 0]),
    ((0, 0, 0, 0.4, 0, 0), [0, 0, 0, c(0.2), 0, 0, s(0.2)]),
    ((0, 0, 0, 0, 0.4, 0), [0, 0, 0, c(0.2), s(0.2), 0, 0]),
    ((0, 0, 0, 0, 0, 0.4), [0, 0, 0, c(0.2), 0, s(0.2), 0]),
    ((0, 0, 0, 0.3, -0.7, 1.1), [0, 0, 0, 0.76506218, -0.36242009, 0.44179967, 0.29689154]),
    ((np.array([[1, 2, 3, 1], [0, 0, 0, 9]]),), [1, 2, 3, 1, 0, 0, 0]),
    ((np.array([[0.2], [5], [6], [7], [8], [9], [10]]),), [0, 0, 200, 1, 0, 0, 0]),
    ((np.array([1, 2, 3, 0.5, 0.5, 0.5, 0.5]),), [1, 2, 3, 0.5, 0.5, 0.5, 0.5]),  # the 1 x 7 record as it stands
    ((math.nan, math.nan, math.nan), [math.nan, math.nan, math.nan, 1, 0, 0, 0]),
]


@pytest.mark.parametrize("args, record", MIRROR_CASES)
def test_mirror_setters(engine, args, record):
    if args:
        engine.set_mirror(*args)
    got = engine.get_mirror()
    assert got.shape == (1, 7)
    np.testing.assert_allclose(got[0], record, atol=1e-8)


def test_mirror_record_round_trips_and_settings_read_back(engine):
    other = Zelvo.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    engine.set_mirror(0.001, -0.002, 0.003, 0.3, -0.7, 1.1)
    other.set_mirror(engine.get_mirror())
    np.testing.assert_array_equal(other.get_mirror(), engine.get_mirror())
    fresh = Zelvo.SpaceCharge_PIC_FreeSpace()
    fresh.set_mirror(fresh.get_mirror())  # a default mirror fed back stays off
    assert np.isnan(fresh.get_mirror()[0, 0])
    engine.set_smooth(2)
    assert engine.get_smooth() == 2.0
    engine.set_velocity_slices(0)
    assert engine.get_velocity_slices() == 1
    p2p = Zelvo.SpaceCharge_P2P()
    assert p2p.get_Dmin() == 1e-9
    for value, stored in ((1, 1.0), (True, 1.0), (0.0, 0.0), (-2.0, -2.0), (math.inf, math.inf)):
        p2p.set_Dmin(value)
        assert p2p.get_Dmin() == stored
    with pytest.raises(TypeError):
        p2p.set_Dmin("1")
    assert p2p.get_Dmin() == math.inf
    pipe = Zelvo.SpaceCharge_PIC_LongCylinder(32, 32, 32)
    assert pipe.get_aperture() == 1.0
    pipe.set_aperture(0.015)
    assert pipe.get_aperture() == 0.015
    plates = Zelvo.SpaceCharge_PIC_HorizontalPlates(0, 0, 0, 0.02)
    plates.set_half_gap(0.01)
    assert plates.get_half_gap() == 0.01


def test_copy_takes_the_mesh_and_assignment_keeps_the_settings():
    a = Zelvo.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    a.set_mirror(0.1)
    a.set_smooth(1.5)
    a.set_velocity_slices(4)
    copy = Zelvo.SpaceCharge_PIC_FreeSpace(a)
    assert np.isnan(copy.get_mirror()[0, 0]) and copy.get_smooth() == 0 and copy.get_velocity_slices() == 1
    b = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 64)
    handle = a.__assign__(b)
    assert isinstance(handle, Zelvo.SpaceCharge_PIC_FreeSpace)
    assert a.get_smooth() == 1.5 and a.get_mirror()[0, 2] == 100 and a.get_velocity_slices() == 4
    del a
    gc.collect()
    assert handle.get_smooth() == 1.5  # the handle shares the engine


def test_s_based_bunches_ignore_the_mirror_and_every_engine_computes_through_the_base():
    b, M = ball_bunch()
    n = len(M)
    s_based = Zelvo.Bunch6d(Zelvo.cvar.electronmass, 1e9, -1,
                            np.column_stack([M[:, 0], np.zeros(n), M[:, 2], np.zeros(n), M[:, 4], np.full(n, 5.0)]))
    plain, mirrored = Zelvo.SpaceCharge_PIC_FreeSpace(16, 16, 16), Zelvo.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    mirrored.set_mirror(0.0)
    np.testing.assert_array_equal(mirrored.compute_force(s_based), plain.compute_force(s_based))
    mirrored.set_mirror(math.nan, math.nan, math.nan)
    np.testing.assert_array_equal(mirrored.compute_force(b), plain.compute_force(b))
    for e in (Zelvo.SpaceCharge_P2P(), Zelvo.SpaceCharge_PIC_LongCylinder_T(8, 8, 8), Zelvo.SpaceCharge_PIC_HorizontalPlates(8, 8, 8),
              Zelvo.SpaceCharge_PIC_LongCylinder(8, 8, 8)):
        F = _Z.SpaceCharge_compute_force(e, b)
        assert F.shape == (n, 3) and np.all(np.isfinite(F))
    assert _Z.SpaceCharge_compute_force(plain, Zelvo.Bunch6dT(0)).shape == (0, 0)
    assert _Z.delete_SpaceCharge_PIC_FreeSpace(None) is None


# ---------------------------------------------------------------- the installed engine


def test_installed_engine_outlives_its_proxy_and_none_is_refused(keep_engine):
    b, _ = ball_bunch()
    p2p = Zelvo.SpaceCharge_P2P()
    expected = p2p.compute_force(b)
    Zelvo.cvar.SC_engine = p2p
    del p2p
    gc.collect()
    reading = Zelvo.cvar.SC_engine
    assert type(reading) is Zelvo.SpaceCharge
    np.testing.assert_array_equal(reading.compute_force(b), expected)
    with pytest.raises(TypeError) as info:
        Zelvo.cvar.SC_engine = None
    assert str(info.value) == "in variable 'ZLV::SC_engine' of type 'SpaceCharge *'"
    np.testing.assert_array_equal(Zelvo.cvar.SC_engine.compute_force(b), expected)
    Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_LongCylinder(8, 8, 8, 0.05)  # derived classes install too
    np.testing.assert_array_equal(reading.compute_force(b), expected)  # the old reading still holds its engine
    del reading
    gc.collect()


def test_fresh_interpreter_starts_with_a_free_space_engine_of_32_cubed(fresh_python):
    code = """
import numpy as np, Zelvo
M = np.random.default_rng(1).normal(size=(500, 6)); M[:, [1, 3, 5]] = 0
b = Zelvo.Bunch6dT(Zelvo.cvar.electronmass, 1e9, -1, M)
installed = Zelvo.cvar.SC_engine
print(type(installed).__name__, np.array_equal(installed.compute_force(b), Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32).compute_force(b)))
"""
    out = fresh_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["SpaceCharge", "True"]


def drift_with_kicks(bunch, mesh):
    """bunch through a 1 m drift with 20 space-charge kicks on a free-space
    engine of the given mesh; the rms sizes sqrt((<x^2> + <y^2>)/2) (mm)
    before and after."""
    drift = Zelvo.Drift(1.0)
    drift.set_sc_nsteps(20)
    drift.set_nsteps(20)
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(*mesh)
    out = lattice.track(bunch)
    sigma = lambda b: math.sqrt((np.mean(b.get_phase_space("%x") ** 2) + np.mean(b.get_phase_space("%y") ** 2)) / 2)
    return sigma(bunch), sigma(out)


def envelope(K, sigma0):
    """sigma(1 m) of sigma'' = K/(4 sigma) from sigma0 at rest (SciPy)."""
    return solve_ivp(lambda s, v: [v[1], K / (4 * v[0])], (0, 1), [sigma0, 0], rtol=1e-10, atol=1e-12).y[0, -1]


def test_coasting_beam_in_a_drift_follows_the_rms_envelope_equation(keep_engine):
    # A cold uniform (KV) round electron beam, coasting over 10 mm, through a
    # 1 m drift with 20 space-charge kicks.  Its rms size obeys
    #   sigma'' = K/(4 sigma),  K = 2 lambda/(4 pi eps0/e) (1000/(gamma^2 beta P))
    # (lambda in e/mm, P in MeV/c, sigma in mm, s in m), solved by SciPy.
    me = Zelvo.cvar.electronmass
    P = 1.4
    E = math.hypot(me, P)
    beta, gamma = P / E, E / me
    L, a = 10.0, 2.0  # coasting length and edge radius, mm
    n = 8192
    u = qmc.Sobol(3, scramble=True, seed=3).random(n)
    r, phi = a * np.sqrt(u[:, 0]), 2 * math.pi * u[:, 1]
    lam = 6e6  # e/mm
    M = np.column_stack([r * np.cos(phi), np.zeros(n), r * np.sin(phi), np.zeros(n), (u[:, 2] - 0.5) * L / beta,
                         np.full(n, P)])
    bunch = Zelvo.Bunch6d(me, lam * L, -1, M)
    bunch.set_coasting(L)
    _, sigma_end = drift_with_kicks(bunch, (32, 32, 16))
    K = 2 * lam / 694461572.063762 * 1000 / (gamma ** 2 * beta * P)
    growth = envelope(K, a / 2) - a / 2
    assert growth > 0.1  # the space charge matters
    assert sigma_end - a / 2 == pytest.approx(growth, rel=0.03)


def test_coasting_gaussian_beam_follows_the_envelope_equation_for_any_particle_count(keep_engine):
    """A cold round Gaussian electron beam (cut at 3.5 sigma, so that the mesh
    box is the same for every particle count), coasting over 10 mm, through
    the drift above on 32 x 32 x 8 nodes: the rms envelope equation holds for
    any round profile, and its error stays where it is as the particles get
    more (the mesh spans nearly one period, closer the more particles)."""
    me = Zelvo.cvar.electronmass
    P = 1.4
    E = math.hypot(me, P)
    beta, gamma = P / E, E / me
    L, lam = 10.0, 3e6
    K = 2 * lam / 694461572.063762 * 1000 / (gamma ** 2 * beta * P)
    cut = ndtr(3.5)
    errors = []
    for n_log2 in (12, 14, 16):
        n = 2 ** n_log2
        u = qmc.Sobol(3, scramble=True, seed=3).random(n)
        g = ndtri((1 - cut) + (2 * cut - 1) * u[:, :2])
        M = np.column_stack([g[:, 0], np.zeros(n), g[:, 1], np.zeros(n), (u[:, 2] - 0.5) * L / beta, np.full(n, P)])
        bunch = Zelvo.Bunch6d(me, lam * L, -1, M)
        bunch.set_coasting(L)
        s0, s1 = drift_with_kicks(bunch, (32, 32, 8))
        growth = envelope(K, s0) - s0
        assert growth > 0.05 * s0  # the space charge matters
        errors.append((s1 - s0) / growth - 1)
    assert max(abs(e) for e in errors) < 0.03, errors
    assert max(errors) - min(errors) < 0.005, errors


# ---------------------------------------------------------------- a bunch at the cathode

EPS0 = 8.8541878128e-12  # F/m
E_CHARGE = 1.602176565e-19  # C


def quiet_disk(n, R, thickness, z_centre, flat_axis=2):
    """A quiet (Halton) uniform disk of radius R (mm), uniform over the
    thickness (mm) about z_centre along flat_axis (0: x, 2: z): the columns
    X, Px, Y, Py, Z, Pz of a Bunch6dT at rest."""
    u = qmc.Halton(3, scramble=False).random(n + 1)[1:]
    r, phi = R * np.sqrt(u[:, 0]), 2 * math.pi * u[:, 1]
    across = (u[:, 2] - 0.5) * thickness + z_centre
    M = np.zeros((n, 6))
    a, b = [c for c in (0, 2, 4) if c != 2 * flat_axis]
    M[:, a], M[:, b], M[:, 2 * flat_axis] = r * np.cos(phi), r * np.sin(phi), across
    return M


@pytest.mark.parametrize("d", [0.055, 0.2, 1.0, 3.0])
def test_image_field_of_a_thin_disk_follows_its_closed_form_at_any_distance(d):
    # A disk of 100 pC, radius R = 1 mm and 10 um thickness, its middle a
    # distance d in front of the cathode z = 0.  Its image is the disk -Q at
    # -d, whose on-axis field at the real disk is
    #   E_z = sigma/(2 eps0) (1 - 2d/sqrt(4 d^2 + R^2)),
    # pulling the electrons towards the plane: 1.60 MV/m at 55 um, 1.13 at
    # 0.2 mm (the disk's own field averages to 0 over its thickness).  The
    # image is there while the plane is nearer than five of the bunch's
    # largest extents, however thin the bunch.
    R, thickness, Q_C = 1.0, 0.01, 100e-12
    sigma_over_2eps0 = Q_C / (math.pi * 1e-6) / (2 * EPS0) / 1e6  # MV/m
    closed = sigma_over_2eps0 * (1 - 2 * d / math.sqrt(4 * d * d + R * R))
    M = quiet_disk(20000, R, thickness, d)
    bunch = Zelvo.Bunch6dT(Zelvo.cvar.electronmass, Q_C / E_CHARGE, -1, M)
    cathode, free = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 16), Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 16)
    cathode.set_mirror(0.0)
    F, F_free = cathode.compute_force(bunch), free.compute_force(bunch)  # MeV/m on an electron: -E_z in MV/m
    near_axis = np.hypot(M[:, 0], M[:, 2]) < 0.1
    image = np.mean(F_free[near_axis, 2] - F[near_axis, 2])
    assert image == pytest.approx(closed, rel=0.02)
    if d <= 0.2:  # and the field the particles feel, own field included
        assert -np.mean(F[near_axis, 2]) == pytest.approx(closed, rel=0.02)


@pytest.mark.parametrize("flat_axis", [2, 0])
def test_a_flat_bunch_does_not_push_itself(keep_engine, flat_axis):
    # 600 electrons of 1.2 nC on a disk of radius 1 mm of no thickness (all at
    # Z = 1e-6 mm, the geometry at the start of emission; or all at one X),
    # Pz = 3.55e-4 MeV/c, no external field: their own field has no net
    # force on them (momentum conservation).  Its scale is the field
    # sigma/(2 eps0) of the charged sheet, 21.6 MV/m.
    R, Q_C, Pz, t_mm = 1.0, 1.2e-9, 3.55e-4, 0.1
    scale = Q_C / (math.pi * 1e-6) / (2 * EPS0) / 1e6  # MeV/m on an electron
    M = quiet_disk(600, R, 0.0, 1e-6, flat_axis)
    M[:, 5] = Pz
    bunch = Zelvo.Bunch6dT(Zelvo.cvar.electronmass, Q_C / E_CHARGE, -1, M)
    engine = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32)
    F = engine.compute_force(bunch)
    assert np.max(np.abs(F)) > 0.1 * scale  # the sheet does push its particles apart
    # Across the sheet the mesh is symmetric about it: no net force but
    # rounding.  (Along the sheet the mean force is the mesh's graininess
    # for 600 particles, about 1e-3 of the scale.)
    assert abs(F[:, flat_axis].mean()) < 1e-6 * scale
    assert np.all(np.abs(F.mean(0)) < 3e-3 * scale)
    Zelvo.cvar.SC_engine = engine
    v = Zelvo.Volume()
    v.set_s0(-1.0)
    v.set_s1(1.0)
    v.odeint_algorithm, v.dt_mm, v.sc_dt_mm, v.t_max_mm = "rk4", 0.01, 0.01, t_mm
    out = v.track(bunch).get_phase_space("%Px %Py %Pz")
    assert out.shape == (600, 3)
    kick_scale = scale * t_mm / 1000  # MeV/c: the scale force over the run
    assert abs(out[:, flat_axis].mean() - M[0, 2 * flat_axis + 1]) < 1e-3 * kick_scale
