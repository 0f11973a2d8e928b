"""The laser beam from Python: its members and their defaults, the spot and
beam-quality checks, the Rayleigh ranges, the vectors, the reference time,
and tracking: photons with their emitters' ids, the yield of a head-on
collision against the luminosity and the Thomson cross-section, and
against the test's own overlap integral with the hourglass of the focus,
the Compton edge, repeatability, photons beyond the memory refused, and
backward tracking refused."""

import math

import numpy as np
import pytest
from scipy import constants as sc
from scipy import integrate

import Zelvo
from Zelvo import _Zelvo

ME = 0.51099895
DOUBLE_DEFAULTS = [("tLaser_IP", math.nan), ("length", 0.0), ("pulse_energy", 28.0), ("pulse_length", 5.0),
                   ("wavelength", 1030.0), ("Rx", math.nan), ("Ry", math.nan), ("R", math.nan),
                   ("M2x", math.nan), ("M2y", math.nan), ("M2", 1.0), ("P", math.nan), ("lambda_e", math.nan),
                   ("rep_frequency", 0.0), ("Nmin", 0.0)]


@pytest.mark.parametrize("member, value", DOUBLE_DEFAULTS)
def test_double_members_default_and_store_unchanged(member, value):
    l = Zelvo.LaserBeam()
    read = getattr(l, member)
    assert (math.isnan(read) and math.isnan(value)) or read == value
    setattr(l, member, 2.5)
    assert getattr(_Zelvo, "LaserBeam_%s_get" % member)(l) == 2.5
    with pytest.raises(TypeError, match="in method 'LaserBeam_%s_set', argument 2 of type 'double'" % member):
        setattr(l, member, "x")


def test_counts_vectors_and_construction():
    l = Zelvo.LaserBeam()
    assert (l.number_of_pulses, l.min_number_of_gammas_per_slice, l.get_nsteps()) == (1, 1, 21)
    np.testing.assert_array_equal(l.position, np.zeros((3, 1)))
    np.testing.assert_array_equal(l.direction, np.array([[-30.0], [0.0], [-1000.0]]))
    for value, error in [(-1, OverflowError), (2.0, TypeError)]:
        with pytest.raises(error, match="in method 'LaserBeam_number_of_pulses_set', argument 2 of type 'size_t'"):
            l.number_of_pulses = value
    l.set_direction(0, 0, -2)
    np.testing.assert_array_equal(l.get_direction(), np.array([[0.0], [0.0], [-2.0]]))
    l.position = np.array([0.1, 0.2, 0.3])
    l.set_position(1.5)
    np.testing.assert_array_equal(l.position, np.array([[0.0], [0.0], [1.5]]))
    assert l.get_position() == 1.5
    with pytest.raises(TypeError, match="in method 'LaserBeam_direction_set', argument 2 of type 'StaticVector< 3 >'"):
        l.direction = None
    assert Zelvo.LaserBeam(2).length == 2.0
    Zelvo.GenericField.set_length(l, 3.0)
    assert l.length == 3.0 and l.get_length() == 3.0


# A laser not set up raises (RuntimeError) and changes nothing; more cases:
# test_errors_raise.py.
def test_spot_and_quality_checks(capfd):
    l = Zelvo.LaserBeam()
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^LaserBeam\\(\\), uninitialized laser spot radius"):
        l.check_R()
    assert ("error: LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry\n"
            in capfd.readouterr().err)
    l.R = 0.1
    assert l.check_R() is True and (l.Rx, l.Ry) == (0.1, 0.1)
    only_x = Zelvo.LaserBeam()
    only_x.Rx = 0.1
    with pytest.raises(RuntimeError):
        only_x.check_R()  # neither completed from R nor usable
    assert "only one of the spot radii Rx, Ry is set" in capfd.readouterr().err
    only_x.R = 0.3
    assert only_x.check_R() is True and only_x.Ry == 0.3
    assert l.check_M2() is True and (l.get_M2x(), l.get_M2y()) == (1, 1)
    no_quality = Zelvo.LaserBeam()
    no_quality.M2 = math.nan
    with pytest.raises(RuntimeError):
        no_quality.check_M2()
    assert "error: LaserBeam(), uninitialized M2 parameter.\n" in capfd.readouterr().err


def test_rayleigh_ranges():
    # R is the rms spot size: the waist is w0 = 2 R and zR = pi w0^2/(M2 lambda).
    l = Zelvo.LaserBeam()
    l.R = 0.1
    zR = math.pi * (2 * 0.1e-3) ** 2 / 1030e-9 * 1e3  # mm
    assert l.get_zR() == pytest.approx(zR, rel=1e-14)
    l.set_zR(zR / 2)
    assert l.get_M2() == pytest.approx(2, rel=1e-14)
    l.R = 0.2  # the planes keep the radius they were given
    assert l.get_zRx() == pytest.approx(zR, rel=1e-14)  # Rx = 0.1 and M2x = 1 were completed before
    assert l.get_zR() == pytest.approx(2 * zR, rel=1e-14)
    fresh = Zelvo.LaserBeam()
    with pytest.raises(RuntimeError, match="uninitialized laser spot radius"):
        fresh.get_zR()
    assert math.isnan(fresh.get_M2x())  # nothing completed


def test_reference_time():
    l = Zelvo.LaserBeam()
    l.tLaser_IP = 5.0
    l.set_t0(3.0)
    assert l.tLaser_IP == 5.0
    Zelvo.TimeDependent_Field.unset_t0(l)
    assert math.isnan(l.tLaser_IP)


def electrons(n, P, sigma_mm, sigma_t, seed=1):
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2], M[:, 4] = rng.normal(0, sigma_mm, n), rng.normal(0, sigma_mm, n), rng.normal(0, sigma_t, n)
    M[:, 5] = P
    return Zelvo.Bunch6d(ME, n, -1.0, M)


def head_on(R=0.05, pulse_ps=1.0):
    l = Zelvo.LaserBeam(0.02)
    l.set_direction(0, 0, -1)
    l.set_position(0.01)
    l.R = R
    l.pulse_length = pulse_ps
    return l


def test_head_on_collision_yield_edge_and_photons():
    # 50 MeV electrons (Thomson regime) on a 1 ps pulse: photons per
    # electron sigma_T N_ph/(2 pi (sigma_e^2 + R^2)) for round Gaussian beams.
    Zelvo.rng_set_seed(12)
    line = Zelvo.Lattice()
    line.append(head_on())
    out = line.track(electrons(2000, 50, 0.05, 0.1))
    M = out.get_phase_space("%m %N %Pc %id")
    photons, parts = M[M[:, 0] == 0], M[M[:, 0] > 0]
    assert len(parts) == 2000
    sigma_T = 8 * math.pi / 3 * sc.physical_constants["classical electron radius"][0] ** 2 * 1e6  # mm^2
    N_ph = 28e-3 / (sc.h * sc.c / 1030e-9)
    expected = sigma_T * N_ph / (2 * math.pi * (0.05 ** 2 + 0.05 ** 2))
    assert photons[:, 1].sum() / parts[:, 1].sum() == pytest.approx(expected, rel=0.05)
    gamma = math.hypot(50, ME) / ME
    EL = sc.h * sc.c / 1030e-9 / sc.e * 1e-6  # MeV
    edge = 4 * gamma ** 2 * EL / (1 + 4 * gamma * EL / ME)
    assert photons[:, 2].max() <= edge * (1 + 1e-9)
    assert set(photons[:, 3].astype(int)) <= set(range(2000))
    # The same seed and thread count: the same photons.
    Zelvo.rng_set_seed(12)
    again = line.track(electrons(2000, 50, 0.05, 0.1)).get_phase_space("%m %N %Pc %id")
    np.testing.assert_array_equal(again, M)


@pytest.mark.parametrize("R", [0.005, 0.05])  # mm: zR = 0.305 mm and 30.5 mm
def test_the_yield_follows_the_hourglass_of_the_focus(R):
    # 50 MeV electrons (Thomson regime), 2 um wide and 1 mm/c long, parallel,
    # head on with a 0.05 ps pulse focused at the entrance + 10 mm.  An
    # electron at r from the axis that meets the pulse centre at zeta from
    # the focus sees the photons N_ph G(w) exp(-r^2/(2 s^2))/(2 pi s^2),
    # s^2 = R^2 (1 + zeta^2/zR^2), G the pulse profile in its own frame, and
    # scatters sigma_T of them: the test integrates this over w for every
    # electron.  A short zR halves the yield of a long one.
    Zelvo.rng_set_seed(4)
    laser = head_on(R, 0.05)
    laser.set_nsteps(0)
    line = Zelvo.Lattice()
    line.append(laser)
    b = electrons(2000, 50, 0.002, 1.0)
    M = line.track(b).get_phase_space("%m %N")
    measured = M[M[:, 0] == 0, 1].sum() / M[M[:, 0] > 0, 1].sum()

    x, y, t = b.get_phase_space("%x %y %t").T
    beta = 50 / math.hypot(50, ME)
    zR = math.pi * (2 * R * 1e-3) ** 2 / 1030e-9 * 1e3  # mm
    Lp = 0.05e-12 * sc.c * 1e3  # mm
    sigma_T = 8 * math.pi / 3 * sc.physical_constants["classical electron radius"][0] ** 2 * 1e6  # mm^2
    N_ph = 28e-3 / (sc.h * sc.c / 1030e-9)
    at_focus = 10 / beta + t  # mm/c: when each electron passes the focus
    w, weights = np.polynomial.hermite_e.hermegauss(40)  # w: pulse-frame offset over Lp
    # Electron at z = 10 + beta (t' - at_focus), pulse centre at 10 - (t' - t_j)
    # with t_j the mean passage: they are w Lp apart where zeta = beta (w Lp +
    # t_j - at_focus)/(1 + beta).
    zeta = beta * (w[None, :] * Lp + at_focus.mean() - at_focus[:, None]) / (1 + beta)
    s2 = R**2 * (1 + (zeta / zR) ** 2)
    density = np.exp(-(x**2 + y**2)[:, None] / (2 * s2)) / (2 * math.pi * s2)
    expected = sigma_T * N_ph * (density * weights).sum(1).mean() / weights.sum()
    assert measured == pytest.approx(expected, rel=0.05)


def test_a_timing_scan_follows_the_overlap_of_pulse_and_bunch_in_the_element():
    # The pulse of the hourglass test (zR = 0.305 mm, 0.05 ps) late or early
    # by up to 30 mm/c for a bunch 0.1 mm/c long: it meets the bunch up to
    # 15 mm downstream or upstream of the focus, inside the 20 mm element or
    # beyond it.  Reference: for every electron the pulse density it crosses
    # inside the element, N_ph G(w) exp(-r^2/(2 s^2))/(2 pi s^2) integrated
    # over the pulse-frame offset w by SciPy between the crossings at the
    # element's ends, times sigma_T and 2 beta/(1 + beta) (the path over
    # which the pulse profile passes).
    R, pulse_ps, beta = 0.005, 0.05, 50 / math.hypot(50, ME)
    zR = math.pi * (2 * R * 1e-3) ** 2 / 1030e-9 * 1e3  # mm
    Lp = pulse_ps * 1e-12 * sc.c * 1e3  # mm
    sigma_T = 8 * math.pi / 3 * sc.physical_constants["classical electron radius"][0] ** 2 * 1e6  # mm^2
    N_ph = 28e-3 / (sc.h * sc.c / 1030e-9)
    b = electrons(500, 50, 0.002, 0.1, seed=3)
    x, y, t = b.get_phase_space("%x %y %t").T
    at_focus = 10 / beta + t  # mm/c: when each electron passes the focus, 10 mm in

    def overlap(t_j):
        total = 0.0
        for r2, t_at in zip(x**2 + y**2, at_focus):
            # The electron meets the pulse's point w Lp behind its centre at
            # z - 10 = beta (w Lp + t_j - t_at)/(1 + beta) (mm).
            def w_at(z):
                return ((z - 10) * (1 + beta) / beta - (t_j - t_at)) / Lp

            def density(w):
                s2 = R**2 * (1 + (beta * (w * Lp + t_j - t_at) / (1 + beta) / zR) ** 2)
                return math.exp(-w * w / 2) / math.sqrt(2 * math.pi) * math.exp(-r2 / (2 * s2)) / (2 * math.pi * s2)
            lo, hi = max(w_at(0.0), -8.0), min(w_at(20.0), 8.0)
            if hi > lo:
                total += integrate.quad(density, lo, hi, epsabs=0, epsrel=1e-10)[0]
        return sigma_T * N_ph * 2 * beta / (1 + beta) * total / len(x)

    delays = [-30.0, -20.0, -10.0, -3.0, -1.0, 0.0, 0.5, 2.0, 6.0, 12.0, 19.0, 25.0]  # mm/c
    measured, expected = [], []
    for delay in delays:
        Zelvo.rng_set_seed(4)
        laser = head_on(R, pulse_ps)
        laser.set_nsteps(201)
        laser.tLaser_IP = at_focus.mean() + delay
        line = Zelvo.Lattice()
        line.append(laser)
        M = line.track(b).get_phase_space("%m %N")
        measured.append(M[M[:, 0] == 0, 1].sum() / M[M[:, 0] > 0, 1].sum())
        expected.append(overlap(at_focus.mean() + delay))
    measured, expected = np.array(measured), np.array(expected)
    seen = expected > 1e-3 * expected.max()
    assert seen.sum() >= 9 and not seen[0]  # the tails out to the element's ends; none beyond
    np.testing.assert_allclose(measured[seen], expected[seen], rtol=0.02)
    assert np.all(measured[~seen] <= 2e-3 * expected.max())


def test_photons_beyond_the_memory_raise_memory_error_before_they_are_allocated(fresh_python):
    # 1000 photons per electron and slice: 10^4 electrons in 21 slices would
    # store 2e8 photons (27 GB).  Under a 4 GB address space the call stops
    # at its bound (an eighth of it, some 0.5 GB of photons) with its reason.
    code = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import math, numpy as np, Zelvo
Zelvo.cvar.number_of_threads = 2
rng = np.random.default_rng(1)
M = np.zeros((10000, 6))
M[:, 0], M[:, 2], M[:, 4] = rng.normal(0, 0.05, (3, 10000))
M[:, 5] = 50
b = Zelvo.Bunch6d(0.51099895, 10000, -1.0, M)
l = Zelvo.LaserBeam(0.02)
l.set_direction(0, 0, -1)
l.set_position(0.01)
l.R = 0.05
l.min_number_of_gammas_per_slice = 1000
line = Zelvo.Lattice()
line.append(l)
try:
    line.track(b)
except MemoryError:
    print("MemoryError", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 20, math.isnan(l.tLaser_IP), b.size())
"""
    result = fresh_python(code, timeout=120)
    assert result.returncode == 0, result.stderr
    word, peak_GB, timing_unset, size = result.stdout.split()
    assert (word, timing_unset, size) == ("MemoryError", "True", "10000")
    assert int(peak_GB) < 2
    assert "LaserBeam(): the photons scattered in one call would exceed" in result.stderr
    assert "lower min_number_of_gammas_per_slice" in result.stderr


def test_backward_tracking_is_refused():
    line = Zelvo.Lattice()
    line.append(head_on())
    with pytest.raises(RuntimeError, match="^backtracking is not implemented in LaserBeam$"):
        line.btrack(electrons(5, 50, 0.05, 0.1))
    missing = Zelvo.Lattice()
    missing.append(Zelvo.LaserBeam(0.02))
    with pytest.raises(RuntimeError, match="uninitialized laser spot radius"):
        missing.track(electrons(5, 50, 0.05, 0.1))
