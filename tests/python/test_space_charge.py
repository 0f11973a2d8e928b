"""Space-charge engines through the module, against closed forms: uniform
and Gaussian bunches at rest and at gamma = 10 (line-charge and
Bassetti-Erskine fields), the mesh convergence of the particle-in-cell
engine, a bunch between grounded plates against its images summed
directly, a bunch inside a grounded pipe, a long bunch on cells longer
than the pipe radius or the half gap against the g factor, Gauss's law
and Laslett's image gradients, a coasting beam's rms
envelope in a drift, coasting beams against Gauss's law at the centre and
at the ends of their period in all three mesh engines, and the
particle-to-particle engine's sum over the periodic copies.  Bunches are quiet starts (SciPy's Sobol sequence), so
the mesh error, not sampling noise, sets the tolerances."""

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.special import ndtri, wofz
from scipy.stats import qmc

import Zelvo

FOUR_PI_EPS0_OVER_E = 694461572.063762  # 4 pi eps0 / e in 1/(V m): e^2/mm^2 -> MeV/m
ME = Zelvo.cvar.electronmass


@pytest.fixture(autouse=True)
def two_threads():
    saved = Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = 2
    yield
    Zelvo.cvar.number_of_threads = saved


def gaussian_bunch(sigmas, gamma=1.0, n_log2=14, charge_e=-1e10, seed=7):
    """Time-based electrons, a quiet Gaussian of rms sizes (mm), all moving
    along z with the Lorentz factor gamma; charge_e the bunch charge in e."""
    g = ndtri(qmc.Sobol(3, scramble=True, seed=seed).random(2 ** n_log2))
    M = np.zeros((len(g), 6))
    M[:, 0], M[:, 2], M[:, 4] = sigmas[0] * g[:, 0], sigmas[1] * g[:, 1], sigmas[2] * g[:, 2]
    M[:, 5] = ME * np.sqrt(gamma ** 2 - 1)
    return Zelvo.Bunch6dT(ME, abs(charge_e), -1, M), M


def uniform_ball(R, n_log2=15, charge_e=-1e10, seed=7):
    u = 2 * qmc.Sobol(3, scramble=True, seed=seed).random(2 ** n_log2) - 1
    u = R * u[(u ** 2).sum(1) < 1]
    M = np.zeros((len(u), 6))
    M[:, 0], M[:, 2], M[:, 4] = u[:, 0], u[:, 1], u[:, 2]
    return Zelvo.Bunch6dT(ME, abs(charge_e), -1, M), M


def line_charge_force(M, sigma_r, sigma_z, charge_e, gamma):
    """Radial force (MeV/m) on an electron of a long round Gaussian bunch,
    from its local line density: Q lambda (1 - exp(-r^2/2 s^2))/(2 pi eps0 r),
    times 1/gamma^2 for the magnetic part of a co-moving particle."""
    r = np.hypot(M[:, 0], M[:, 2])
    lam = charge_e * np.exp(-M[:, 4] ** 2 / (2 * sigma_z ** 2)) / (np.sqrt(2 * np.pi) * sigma_z)
    return -lam * 2 * (1 - np.exp(-r ** 2 / (2 * sigma_r ** 2))) / (FOUR_PI_EPS0_OVER_E * r) / gamma ** 2


def bassetti_erskine_force(M, sx, sy, sigma_z, charge_e, gamma):
    """(Fx, Fy) of a long flat Gaussian bunch on an electron (MeV/m):
    Ey + i Ex = lambda/(2 eps0 sqrt(2 pi (sx^2 - sy^2))) [w(z1) - exp(..) w(z2)]."""
    x, y = M[:, 0], M[:, 2]
    lam = charge_e * np.exp(-M[:, 4] ** 2 / (2 * sigma_z ** 2)) / (np.sqrt(2 * np.pi) * sigma_z)
    s = np.sqrt(2 * (sx ** 2 - sy ** 2))
    v = wofz((x + 1j * y) / s) - np.exp(-x ** 2 / (2 * sx ** 2) - y ** 2 / (2 * sy ** 2)) * wofz(
        (x * sy / sx + 1j * y * sx / sy) / s)
    v = v * lam / (2 * np.sqrt(np.pi) * s) * 4 * np.pi / FOUR_PI_EPS0_OVER_E / gamma ** 2
    return -v.imag, -v.real  # electron: Q = -1


def radial(F, M):
    r = np.hypot(M[:, 0], M[:, 2])
    return (F[:, 0] * M[:, 0] + F[:, 1] * M[:, 2]) / r


@pytest.mark.parametrize("case, gamma", [("sphere", 1.0), ("round", 1.0), ("round", 10.0), ("flat", 1.0),
                                         ("flat", 10.0)])
def test_particle_in_cell_forces_match_closed_forms(case, gamma):
    engine = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32)
    Q = -1e10
    if case == "sphere":
        b, M = uniform_ball(1.0, charge_e=Q)
        F = engine.compute_force(b)
        r = np.sqrt((M[:, [0, 2, 4]] ** 2).sum(1))
        inner = r < 0.8
        # Inside a uniform sphere F = Q q r/(4 pi eps0 R^3), outward for like charges.
        Fr = (F[:, 0] * M[:, 0] + F[:, 1] * M[:, 2] + F[:, 2] * M[:, 4]) / r
        expected = -Q * r / FOUR_PI_EPS0_OVER_E
        err = np.sqrt(np.mean((Fr[inner] - expected[inner]) ** 2)) / expected[inner].max()
        assert err < 0.01
        return
    if case == "round":
        b, M = gaussian_bunch((1.0, 1.0, 20.0), gamma, charge_e=Q)
        F = engine.compute_force(b)
        core = (np.abs(M[:, 4]) < 10) & (np.hypot(M[:, 0], M[:, 2]) < 2.5)
        expected = line_charge_force(M, 1.0, 20.0, Q, gamma)
        got = radial(F, M)
    else:
        b, M = gaussian_bunch((2.0, 0.5, 40.0), gamma, charge_e=Q)
        F = engine.compute_force(b)
        core = (np.abs(M[:, 4]) < 20) & (np.abs(M[:, 0]) < 4) & (np.abs(M[:, 2]) < 1)
        Fx, Fy = bassetti_erskine_force(M, 2.0, 0.5, 40.0, Q, gamma)
        expected = np.concatenate([Fx[core], Fy[core]])
        got = np.concatenate([F[core, 0], F[core, 1]])
        core = slice(None)
    # On 32^3 nodes over +-4.5 sigma the cloud-in-cell deposit and the cubic
    # B-spline together lower a Gaussian's field by about 5% (2% on 64^3).
    err = np.sqrt(np.mean((got[core] - expected[core]) ** 2)) / np.abs(expected[core]).max()
    assert err < 0.07, err


def test_mesh_error_falls_about_fourfold_when_the_mesh_doubles():
    b, M = gaussian_bunch((1.0, 1.0, 1.0), n_log2=16)
    expected_slope = None
    errors = []
    # Field of a round 3-D Gaussian along x through the centre region: the
    # closed form E_r = q/(4 pi eps0 r^2) (erf(r/(s sqrt 2)) - sqrt(2/pi) (r/s) exp(-r^2/2s^2)).
    from scipy.special import erf
    r = np.sqrt((M[:, [0, 2, 4]] ** 2).sum(1))
    Er = (erf(r / np.sqrt(2)) - np.sqrt(2 / np.pi) * r * np.exp(-r ** 2 / 2)) / r ** 2
    expected = 1e10 * Er / FOUR_PI_EPS0_OVER_E
    sel = r < 2
    for n in (16, 32):
        F = Zelvo.SpaceCharge_PIC_FreeSpace(n, n, n).compute_force(b)
        Fr = (F[:, 0] * M[:, 0] + F[:, 1] * M[:, 2] + F[:, 2] * M[:, 4]) / r
        errors.append(np.sqrt(np.mean((Fr[sel] - expected[sel]) ** 2)))
    assert 2.5 < errors[0] / errors[1] < 6, errors


def test_plates_add_the_image_charges_of_a_thin_centred_bunch():
    # A flat bunch (sigma_y = 0.05 mm) centred between plates at +-3 mm: the
    # engine's force minus the free-space engine's equals the field of the
    # images (charge (-1)^n at y = 2 n h + (-1)^n y_s, n = +-1 .. +-32), summed
    # directly over every source for 64 probe particles.
    h = 3.0
    b, M = gaussian_bunch((1.0, 0.05, 1.0), n_log2=12, charge_e=-1e9)
    plates = Zelvo.SpaceCharge_PIC_HorizontalPlates(32, 32, 32, h / 1000)
    free = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32)
    dF = plates.compute_force(b) - free.compute_force(b)
    q = -1e9 / len(M)
    probes = np.arange(0, len(M), len(M) // 64)
    image = np.zeros((len(probes), 3))
    for n in [k for k in range(-32, 33) if k != 0]:
        sign = (-1) ** abs(n)
        src = M[:, [0, 2, 4]].copy()
        src[:, 1] = 2 * n * h + sign * src[:, 1]
        d = M[probes][:, None, [0, 2, 4]] - src[None, :, :]
        r3 = (d ** 2).sum(2) ** 1.5
        image += (sign * q * d / r3[:, :, None]).sum(1)
    image *= -1 / FOUR_PI_EPS0_OVER_E  # on an electron
    scale = np.abs(image).max()
    assert scale > 0.01 * np.abs(free.compute_force(b)).max()
    np.testing.assert_allclose(dF[probes], image, atol=0.05 * scale)
    # The images of like charges pull towards the nearer plate: away from the mid-plane.
    assert np.all(image[:, 1] * M[probes, 2] >= -1e-3 * scale)


def thin_disk_before_cathode(beta=(0.0, 0.0)):
    """A uniform disk of 100 pC, radius R = 1 mm, 1 to 2 um in front of a
    cathode at z = 0, every electron moving with (beta_x, beta_z): the bunch,
    the radii of its particles (mm) and the closed form of the image's E_z
    on its mid-plane, sigma/(2 eps0) (1 - 2d/sqrt(4d^2 + R^2)), d = 1.5 um:
    1.792 MV/m."""
    from scipy.constants import e, epsilon_0
    Q, R, d = 100e-12, 1e-3, 1.5e-6
    closed = Q / (np.pi * R ** 2) / (2 * epsilon_0) * (1 - 2 * d / np.sqrt(4 * d ** 2 + R ** 2)) / 1e6  # MV/m
    u = qmc.Sobol(3, scramble=True, seed=3).random(2 ** 14)
    M = np.zeros((len(u), 6))
    r = np.sqrt(u[:, 0])  # mm
    M[:, 0], M[:, 2] = r * np.cos(2 * np.pi * u[:, 1]), r * np.sin(2 * np.pi * u[:, 1])
    M[:, 4] = 1e-3 * (1 + u[:, 2])
    bx, bz = beta
    gamma = 1 / np.sqrt(1 - bx ** 2 - bz ** 2)
    M[:, 1], M[:, 5] = ME * gamma * bx, ME * gamma * bz
    return Zelvo.Bunch6dT(ME, Q / e, -1, M), r, closed


def test_cathode_image_field_of_a_thin_disk_falls_toward_its_closed_form():
    # The thin disk at rest.  On its mid-plane the disk's own field
    # cancels and its image adds E_z of the closed form.
    # The mean over the particles near the axis
    # (their own fields cancel between the halves) meets it on a coarse mesh
    # and a fine one alike: the images are convolved on the disk's own box.
    # The disk is a quiet start: a pseudo-random sample adds to every
    # macro-particle the pull of its own image, about q/(2 eps0) over the few
    # cells it is spread on, which grows as the cells shrink.
    b, r, closed = thin_disk_before_cathode()
    errors = []
    for mesh in [(32, 32, 16), (64, 64, 32)]:
        engine = Zelvo.SpaceCharge_PIC_FreeSpace(*mesh)
        engine.set_mirror(0.0)
        Ez = -engine.compute_force(b)[:, 2]  # MV/m on an electron
        errors.append(abs(np.mean(Ez[r < 0.3]) / closed - 1))
    assert max(errors) < 0.003, errors


@pytest.mark.parametrize("beta", [(0.0, 0.2), (0.04, 0.2), (-0.04, 0.2)])
def test_a_thin_disk_leaving_the_cathode_at_a_slant_feels_its_image_and_stays_in_front(beta):
    """Moving off the cathode along its normal, or at a slant (the mean
    velocity of a fresh bunch is never exactly normal to it): every particle
    in front of the plane gets a force (a boost along the slant put half of
    the disk behind the plane, with no force: lost), and the image's E_z is
    that of the disk at rest (E_z does not change under a boost along z, and
    in the disk's frame it lies gamma d from its image, gamma - 1 = 0.02)."""
    b, r, closed = thin_disk_before_cathode(beta)
    engine = Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 16)
    engine.set_mirror(0.0)
    F = engine.compute_force(b)
    assert not np.isnan(F).any()
    assert abs(np.mean(-F[r < 0.3, 2]) / closed - 1) < 0.003


def test_round_pipe_screens_a_short_bunch_and_keeps_gauss_law_for_a_long_one():
    # Short bunch: the grounded wall lowers the longitudinal field, less and
    # less as the radius grows.
    b, M = gaussian_bunch((0.5, 0.5, 0.5), n_log2=13)
    free = Zelvo.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(b)
    sel = np.abs(M[:, 4]) > 0.3
    slope_free = np.sum(free[sel, 2] * M[sel, 4])
    deficits = []
    for R_mm in (1.5, 3.0, 12.0):
        F = Zelvo.SpaceCharge_PIC_LongCylinder(16, 16, 16, R_mm / 1000).compute_force(b)
        deficits.append(1 - np.sum(F[sel, 2] * M[sel, 4]) / slope_free)
    assert deficits[0] > deficits[1] > deficits[2] > 0, deficits
    assert deficits[2] < 0.01
    # Long bunch (sigma_z = 50 sigma_r) in a pipe of 10 sigma_r (the kernel
    # treats each source as on the axis, so the pipe must be wide against the
    # bunch): by Gauss's law the wall does not change the radial field inside.
    b, M = gaussian_bunch((1.0, 1.0, 50.0), n_log2=14)
    core = (np.abs(M[:, 4]) < 25) & (np.hypot(M[:, 0], M[:, 2]) < 2)
    Fr_free = radial(Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 32).compute_force(b), M)
    Fr_pipe = radial(Zelvo.SpaceCharge_PIC_LongCylinder(32, 32, 32, 0.010).compute_force(b), M)
    np.testing.assert_allclose(Fr_pipe[core], Fr_free[core], atol=0.01 * np.abs(Fr_free[core]).max())


def long_parabolic_bunch(a, zm, charge_e, P, n_log2=16):
    """Time-based protons of momentum P (MeV/c) along z, a quiet uniform round
    beam of radius a (mm) with the parabolic line density
    lambda = 3 Q (1 - z^2/zm^2)/(4 zm): lambda' is linear in z, so the mesh's
    smoothing along z leaves it, and the closed forms below hold wherever the
    ends are a few radii away."""
    u = qmc.Sobol(3, scramble=True, seed=5).random(2 ** n_log2)
    r, phi = a * np.sqrt(u[:, 0]), 2 * np.pi * u[:, 1]
    s = 2 * np.cos((np.arccos(1 - 2 * u[:, 2]) + 4 * np.pi) / 3)  # inverse of the CDF (2 + 3s - s^3)/4
    M = np.zeros((len(u), 6))
    M[:, 0], M[:, 2], M[:, 4], M[:, 5] = r * np.cos(phi), r * np.sin(phi), zm * s, P
    return Zelvo.Bunch6dT(Zelvo.cvar.protonmass, charge_e, 1, M), M


@pytest.mark.parametrize("wall, distance", [("pipe", 5.0), ("pipe", 10.0), ("pipe", 30.0), ("plates", 10.0)])
def test_long_bunch_on_the_default_mesh_meets_the_closed_forms_of_its_walls(wall, distance):
    # 200 MeV protons, 1e11 in a round beam of a = 1 mm, 2.8 m long: on 32^3
    # nodes a cell is 110 mm long in the rest frame, longer than the pipe
    # radius or the half gap.  Inside a pipe of radius R the wall leaves the
    # transverse field of the centred beam as in free space (Gauss), and the
    # longitudinal field is -g lambda'/(4 pi eps0 gamma^2) with
    # g = 1 + 2 ln(R/a) - r^2/a^2; between plates at +-h the images add the
    # gradients dEy/dy = -dEx/dx = pi lambda/(48 eps0 h^2 gamma^2) (Laslett's
    # epsilon_1 = pi^2/48).
    mp = Zelvo.cvar.protonmass
    E = 200.0 + mp
    P, gamma = np.sqrt(E * E - mp * mp), E / mp
    a, zm, Q = 1.0, 1400.0, 1e11
    b, M = long_parabolic_bunch(a, zm, Q, P)
    mesh = (32, 32, 32)
    z, r = M[:, 4], np.hypot(M[:, 0], M[:, 2])
    lam = 0.75 * Q / zm * (1 - (z / zm) ** 2)
    inner = (np.abs(z) < 0.8 * zm) & (r < 0.8 * a)

    def ratio(got, expected, sel):
        return np.sum(got[sel] * expected[sel]) / np.sum(expected[sel] ** 2)

    free = Zelvo.SpaceCharge_PIC_FreeSpace(*mesh).compute_force(b)
    if wall == "pipe":
        F = Zelvo.SpaceCharge_PIC_LongCylinder(*mesh, distance / 1000).compute_force(b)
        g = 1 + 2 * np.log(distance / a) - (r / a) ** 2
        Fz = g * 1.5 * Q / zm ** 3 * z / (FOUR_PI_EPS0_OVER_E * gamma ** 2)
        sel = inner & (np.abs(z) > 0.1 * zm) & (np.abs(z) < zm - 5 * gamma * distance)
        assert ratio(F[:, 2], Fz, sel) == pytest.approx(1, abs=0.02)
        Fr = 2 * lam * r / (FOUR_PI_EPS0_OVER_E * a * a * gamma ** 2)
        assert ratio(radial(F, M), Fr, inner) == pytest.approx(1, abs=0.02)
        assert ratio(radial(F, M), radial(free, M), inner) == pytest.approx(1, abs=0.005)
    else:
        dF = Zelvo.SpaceCharge_PIC_HorizontalPlates(*mesh, distance / 1000).compute_force(b) - free
        G = (np.pi ** 2 / 12) * lam / (FOUR_PI_EPS0_OVER_E * distance ** 2 * gamma ** 2)  # MeV/m per mm
        assert ratio(dF[:, 1], G * M[:, 2], inner) == pytest.approx(1, abs=0.02)
        assert ratio(dF[:, 0], -G * M[:, 0], inner) == pytest.approx(1, abs=0.02)


WALLS = [(Zelvo.SpaceCharge_PIC_LongCylinder, "set_aperture", "get_aperture"),
         (Zelvo.SpaceCharge_PIC_HorizontalPlates, "set_half_gap", "get_half_gap")]


@pytest.mark.parametrize("engine, setter, getter", WALLS, ids=["pipe radius", "half gap"])
@pytest.mark.parametrize("distance", [0.0, -0.02, float("nan")])
def test_a_wall_at_no_positive_distance_is_refused(engine, setter, getter, distance):
    # A wall at 0, behind the axis or at NaN has no Green's function: its
    # forces came out NaN and the next kick lost every particle, unsaid.
    with pytest.raises(ValueError, match="positive"):
        engine(8, 8, 8, distance)
    e = engine(8, 8, 8, 0.01)
    with pytest.raises(ValueError, match="positive"):
        getattr(e, setter)(distance)
    assert getattr(e, getter)() == 0.01


@pytest.mark.parametrize("engine, setter, getter", WALLS, ids=["pipe radius", "half gap"])
def test_a_wall_at_infinity_leaves_free_space(engine, setter, getter):
    b, _ = gaussian_bunch((1.0, 1.0, 3.0), n_log2=10)
    free = Zelvo.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(b)
    far = engine(16, 16, 16, float("inf")).compute_force(b)
    np.testing.assert_allclose(far, free, rtol=0, atol=1e-12 * np.abs(free).max())


# ---------------------------------------------------------------- coasting beams


def r3_sequence(n):
    """Roberts' R3 low-discrepancy sequence in the unit cube (a quiet start
    without the stratification of a power-of-two Sobol set along z)."""
    phi = 1.2207440846057596  # x^4 = x + 1
    return (0.5 + np.arange(1, n + 1)[:, None] * np.array([1 / phi, 1 / phi ** 2, 1 / phi ** 3])) % 1


def coasting_round_beam(n, a, L, lam, P=10.0):
    """A quiet uniform round electron beam of radius a (mm), coasting over L
    (mm) with the line density lam (e/mm): its s-based bunch, its matrix and
    the particles' longitudinal positions (mm)."""
    u = r3_sequence(n)
    r, phi = a * np.sqrt(u[:, 0]), 2 * np.pi * u[:, 1]
    beta = P / np.hypot(ME, P)
    z = (u[:, 2] - 0.5) * L
    M = np.column_stack([r * np.cos(phi), np.zeros(n), r * np.sin(phi), np.zeros(n), -z / beta, np.full(n, P)])
    b = Zelvo.Bunch6d(ME, lam * L, -1, M)
    b.set_coasting(L)
    return b, M, z


COASTING_ENGINES = {
    "free space": lambda: Zelvo.SpaceCharge_PIC_FreeSpace(32, 32, 8),
    # Inside a centred pipe (ten beam radii: its kernel takes every source on
    # the axis) and between far plates Gauss's law is that of free space.
    "round pipe": lambda: Zelvo.SpaceCharge_PIC_LongCylinder(32, 32, 8, 0.010),
    "plates": lambda: Zelvo.SpaceCharge_PIC_HorizontalPlates(32, 32, 8, 0.050),
}


@pytest.mark.parametrize("engine", sorted(COASTING_ENGINES))
@pytest.mark.parametrize("n_log2", [12, 14, 16, 18])
def test_coasting_beam_keeps_gauss_law_at_the_centre_and_at_the_period_ends(engine, n_log2):
    """A uniform round coasting beam: inside, F_r = Q lam r/(2 pi eps0 a^2 gamma^2)
    at every z, the ends of the period (where the mesh meets the next
    period's copy, closer the more particles there are) as in the centre."""
    a, L, lam, P = 1.0, 20.0, 1e7, 10.0
    b, M, z = coasting_round_beam(2 ** n_log2, a, L, lam, P)
    F = COASTING_ENGINES[engine]().compute_force(b)
    gamma = np.hypot(ME, P) / ME
    r = np.hypot(M[:, 0], M[:, 2])
    expected = 2 * lam * r / (FOUR_PI_EPS0_OVER_E * a * a * gamma ** 2)  # outward on an electron
    got = radial(F, M)
    inner = r < 0.8 * a
    for where, part in (("centre", np.abs(z) < 0.05 * L), ("ends", np.abs(z) > 0.45 * L)):
        s = inner & part
        ratio = np.sum(got[s] * expected[s]) / np.sum(expected[s] ** 2)
        assert ratio == pytest.approx(1.0, abs=0.04), where


@pytest.mark.parametrize("dx, dz", [(0.3, 0.0), (1.0, 2.0), (5.0, 4.9), (10.0, -3.0), (0.02, 4.999), (0.5, 7.0)])
def test_particle_to_particle_sums_the_copies_of_a_coasting_pair(dx, dz):
    """Two charges at rest, coasting over L = 10 mm: the force of all the
    copies z + m L of the other one, summed directly by NumPy over a million
    copies (and the line beyond), to 1e-5 of the line field 2/(rho L)."""
    L = 10.0
    M = np.array([[0.0, 0, 0, 0, 0, 0], [dx, 0, 0, 0, dz, 0]])
    b = Zelvo.Bunch6dT(ME, 2.0, 1.0, M)  # one real particle each
    b.set_coasting(L)
    F = Zelvo.SpaceCharge_P2P().compute_force(b) * FOUR_PI_EPS0_OVER_E
    m = np.arange(-10 ** 6, 10 ** 6 + 1)
    z = dz + m * L
    r3 = (dx * dx + z * z) ** 1.5
    fx = np.sum(dx / r3) + dx / ((10 ** 6 + 0.5) * L) ** 2 / L
    fz = np.sum(z / r3)
    scale = 2 / (dx * L)
    np.testing.assert_allclose(F[1], [fx, 0, fz], rtol=0, atol=1e-5 * scale)
    np.testing.assert_allclose(F[0], -F[1], rtol=1e-12, atol=1e-15 * scale)


def test_particle_to_particle_coasting_beam_equals_its_copies_laid_out():
    """A moving coasting beam against the same particles copied 20 periods
    to either side as one bunch without coasting length: the forces on the
    middle copy agree.  The copies beyond lack in the laid-out bunch: their
    longitudinal pull, that of two lines of the beam's density from 20.5
    periods on (rest frame, period gamma L), is added to it; their
    transverse field is below 1e-6 of the beam's."""
    n, L, P, lam = 150, 4.0, 3.0, 1e8
    E = np.hypot(ME, P)
    beta, gamma = P / E, E / ME
    b, M, z = coasting_round_beam(n, 1.0, L, lam, P)
    periodic = Zelvo.SpaceCharge_P2P().compute_force(b)
    copies = np.vstack([M + np.array([0, 0, 0, 0, -k * L / beta, 0]) for k in range(-20, 21)])
    laid_out = Zelvo.Bunch6d(ME, lam * L * 41, -1, copies)
    F = Zelvo.SpaceCharge_P2P().compute_force(laid_out)[20 * n:21 * n]
    d, q = gamma * L, lam * L / n  # rest-frame period (mm), charge of a macro-particle (e)
    gap = gamma * (z[:, None] - z[None, :])
    F[:, 2] += q * np.sum(1 / (20.5 * d + gap) - 1 / (20.5 * d - gap), axis=1) / d / FOUR_PI_EPS0_OVER_E
    scale = np.abs(periodic[:, :2]).max()
    np.testing.assert_allclose(periodic, F, rtol=0, atol=1e-5 * scale)
    # A period that is no number is refused.
    b.set_coasting(float("nan"))
    with pytest.raises(RuntimeError, match="no finite rest-frame period"):
        Zelvo.SpaceCharge_P2P().compute_force(b)
    # Without its copies the beam's ends see half a line: not the same forces.
    b.set_coasting(0)
    assert np.abs(Zelvo.SpaceCharge_P2P().compute_force(b) - F).max() > 0.1 * scale
