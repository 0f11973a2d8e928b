"""Wakefields from a script: the wake functions against their closed forms,
the construction forms and their error texts, and tracking through elements
that carry a wake: energy loss against the loss-factor integral (SciPy), a
beam break-up against the two-particle model, trains of bunches."""

import math

import numpy as np
import pytest
from scipy import integrate, special

import Zelvo
from conftest import thread_counts
from binding_texts import overload_text

_Z = Zelvo._Zelvo
ADD = "\nAdditional information:\n"
pC = 6241509.0744607635  # elementary charges per pC
Z0c = 376.730313668 * 299792458.0  # Z0 c, the vacuum impedance (CODATA 2018) times c
GEOMETRY = (4.2e-3, 8.75e-3, 10.5e-3)  # iris radius, gap, period of a cell (m)


def closed_forms(a, g, L):
    """The fitted wakes of a periodic structure, per pC (and per mm), s < 0."""
    s00 = 0.41 * a ** 1.8 * g ** 1.6 / L ** 2.4
    s10 = 0.169 * a ** 1.79 * g ** 0.38 / L ** 1.17

    def w_long(s):
        return Z0c / (math.pi * a * a) * math.exp(-math.sqrt(-s / s00)) * 1e-12

    def w_transv(s):
        x = math.sqrt(-s / s10)
        return 4 * Z0c * s10 / (math.pi * a ** 4) * (1 - (1 + x) * math.exp(-x)) * 1e-15

    return w_long, w_transv


def bunch(t_mm, x_mm=0.0, N=1.0, Pc=5000.0):
    """Electrons at the times t (mm/c), offsets x (mm), N real particles each."""
    t = np.atleast_1d(np.asarray(t_mm, dtype=float))
    M = np.zeros((t.size, 9))
    M[:, 0] = x_mm
    M[:, 4] = t
    M[:, 5] = Pc
    M[:, 6] = Zelvo.electronmass
    M[:, 7] = -1.0
    M[:, 8] = N
    return Zelvo.Bunch6d(M)


def gaussian_times(n, sigma_mm):
    """n quantiles of a normal distribution: a smooth bunch without noise."""
    return sigma_mm * math.sqrt(2) * special.erfinv(2 * (np.arange(n) + 0.5) / n - 1)


def forces(effect, b, S_mm=0.0):
    return Zelvo.CollectiveEffect.compute_force(effect, b, S_mm, 1.0)[0]


def line_of(effect, lengths_m, cfx_nsteps=1):
    lattice = Zelvo.Lattice()
    for length in lengths_m:
        d = Zelvo.Drift(length)
        d.add_collective_effect(effect)
        d.set_cfx_nsteps(cfx_nsteps)
        lattice.append(d)
    return lattice


# ---------------------------------------------------------------- wake functions

@pytest.mark.parametrize("s", [-1e-7, -1e-5, -3e-4, -2e-3, -0.05, -10.0])
def test_short_range_wakes_are_the_closed_forms(s):
    w = Zelvo.ShortRangeWakefield(*GEOMETRY)
    w_long, w_transv = closed_forms(*GEOMETRY)
    assert w.w_long(s) == pytest.approx(w_long(s), rel=1e-10)
    # Negative: a trailing particle is pushed towards the offset of the source.
    assert w.w_transv(s) == pytest.approx(-w_transv(s), rel=1e-10)
    # The tapered structure starts from its mean cell.
    tapered = Zelvo.ShortRangeWakefield(np.array([5e-3, 3.4e-3]), np.array([8e-3, 9.5e-3]),
                                        np.array([10e-3, 11e-3]), 12)
    mean_long, mean_transv = closed_forms(4.2e-3, 8.75e-3, 10.5e-3)
    assert tapered.w_long(s) == pytest.approx(mean_long(s), rel=1e-10)
    assert tapered.w_transv(s) == pytest.approx(-mean_transv(s), rel=1e-10)


def test_short_range_wakes_at_and_ahead_of_the_source():
    w = Zelvo.ShortRangeWakefield(*GEOMETRY)
    w_long, _ = closed_forms(*GEOMETRY)
    assert w.w_long(0.0) == pytest.approx(0.5 * w_long(-1e-300), rel=1e-10)
    assert w.w_transv(0.0) == 0.0
    for s in (1e-12, 1e-3, 5.0):
        assert w.w_long(s) == 0.0 and w.w_transv(s) == 0.0
    assert Zelvo.ShortRangeWakefield().w_long(-0.3) == Zelvo.ShortRangeWakefield(1.0, 1.0, 1.0).w_long(-0.3)
    assert Zelvo.ShortRangeWakefield(5).w_transv(-0.3) == Zelvo.ShortRangeWakefield(5.0, 1.0, 1.0).w_transv(-0.3)


def resonator(A, f_GHz, Q, s):
    """A damped dipole mode behind its source (s < 0, m)."""
    omega, tau = 2 * math.pi * f_GHz * 1e9, -s / 299792458.0
    return -A * math.sin(omega * tau) * math.exp(-omega * tau / (2 * Q))


def test_long_range_wake_is_the_mean_of_the_section_sums():
    A, f, Q = np.array([2.0, 0.7, np.nan]), np.array([15.0, 21.0, 10.0]), np.array([80.0, 0.0, 50.0])
    one = Zelvo.LongRangeWakefield(A, f, Q)  # 1-D arrays: one section of three modes
    for s in (-1e-3, -0.0137, -0.8):
        assert one.w_transv(s) == pytest.approx(resonator(2.0, 15.0, 80.0, s), abs=1e-12)
    two = Zelvo.LongRangeWakefield(np.array([[1.0], [3.0]]), np.array([[12.0], [12.0]]), np.array([[40.0], [40.0]]),
                                   np.array([[0.0], [90.0]]))
    assert two.w_transv(-0.02) == pytest.approx(2 * resonator(1.0, 12.0, 40.0, -0.02), abs=1e-12)
    assert two.w_transv(0.0) == 0.0 and two.w_transv(0.5) == 0.0
    assert Zelvo.LongRangeWakefield(1.0, 2.0, 1000.0).w_transv(-0.01) == pytest.approx(
        resonator(1.0, 2.0, 1000.0, -0.01), abs=1e-14)
    # 1-D and 1 x n tables mix; tables without rows have nothing to average.
    mixed = Zelvo.LongRangeWakefield(np.array([2.0]), np.array([[15.0]]), np.array([80.0]))
    assert mixed.w_transv(-0.3) == one.w_transv(-0.3)
    empty = Zelvo.LongRangeWakefield(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3)))
    assert math.isnan(empty.w_transv(-0.1)) and empty.w_transv(0.1) == 0.0


@pytest.mark.parametrize("cls", ["Wakefield_1d", "Wakefield_1d_CINT"])
def test_tabulated_wakes(cls):
    make = getattr(Zelvo, cls)
    w = make(np.array([1.0, 3.0, 5.0]), 0.5)
    assert [w.w_long(s) for s in (-0.5, 0.0, 0.2)] == [0.0, 0.0, 0.0]  # no longitudinal table
    assert w.w_transv(0.0) == 1.0 and w.w_transv(0.1) == 0.0 and w.w_transv(-1.25) == 0.0
    if cls == "Wakefield_1d":
        assert [w.w_transv(s) for s in (-0.25, -1.0, -0.75)] == [2.0, 5.0, 4.0]
    assert make(np.array([1.0, 3.0, 5.0]), -0.5).w_transv(-0.25) == 0.0
    assert make(np.array([]), 0.5).w_transv(0.0) == 0.0
    assert make(np.array([1.0, 3.0]), 0.001).get_hz() == 0.001
    w.set_hz(0.25)
    assert w.get_hz() == 0.25 and w.w_transv(-0.5) == 5.0
    assert make().w_long(0.0) == 0.0 and make(10).w_transv(0.0) == 0.0


@pytest.mark.parametrize("make", [
    lambda: Zelvo.ShortRangeWakefield(),
    lambda: Zelvo.LongRangeWakefield(1.0, 2.0, 100.0),
    lambda: Zelvo.Wakefield_1d(),
    lambda: Zelvo.Wakefield_1d_CINT(),
])
def test_bin_counts_are_one_below_a_power_of_two(make):
    w = make()
    assert w.get_nbins() == 63
    for n, nodes in ((63, 64), (64, 128), (1, 2), (0, 1), (1000, 1024)):
        w.set_nbins(n)
        assert w.get_nbins() + 1 == nodes
    with pytest.raises(OverflowError, match="argument 2 of type 'size_t'"):
        w.set_nbins(-1)
    with pytest.raises(TypeError, match="argument 2 of type 'size_t'"):
        w.set_nbins(2.0)
    with pytest.raises(MemoryError):
        w.set_nbins(2 ** 62)
    assert w.get_nbins() == 1023


# ---------------------------------------------------------------- construction and its texts

def overload_message(function, prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % function + "".join("    %s\n" % p for p in prototypes)).rstrip("\n")


SR_PROTOTYPES = ["ShortRangeWakefield::ShortRangeWakefield(double,double,double)",
                 "ShortRangeWakefield::ShortRangeWakefield(double,double)",
                 "ShortRangeWakefield::ShortRangeWakefield(double)",
                 "ShortRangeWakefield::ShortRangeWakefield()",
                 "ShortRangeWakefield::ShortRangeWakefield(VectorNd const &,VectorNd const &,VectorNd const &,size_t)"]
LR_PROTOTYPES = ["LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &,"
                 "MatrixNd const &,double,double)",
                 "LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &,double,double)",
                 "LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &,"
                 "MatrixNd const &)",
                 "LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &)"]


def wake_1d_prototypes(mesh):
    c = "Wakefield_1d< %s >::Wakefield_1d" % mesh
    return [c + "(Mesh1d const &,Mesh1d const &,double,size_t)", c + "(Mesh1d const &,Mesh1d const &,double)",
            c + "(Mesh1d const &,double,size_t)", c + "(Mesh1d const &,double)", c + "(size_t)", c + "()"]


two = np.array([4e-3, 3e-3])
CONSTRUCTION_ERRORS = [
    (Zelvo.ShortRangeWakefield, ("a", 1.0, 1.0), TypeError,
     "in method 'new_ShortRangeWakefield', argument 1 of type 'double'\nAdditional information:\n"
     + overload_message("new_ShortRangeWakefield", SR_PROTOTYPES)),
    (Zelvo.ShortRangeWakefield, (1.0, 2.0, 3.0, 4.0, 5.0), TypeError,
     "new_ShortRangeWakefield expected at most 4 arguments, got 5\nAdditional information:\n"
     + overload_message("new_ShortRangeWakefield", SR_PROTOTYPES)),
    (Zelvo.ShortRangeWakefield, (two, two, two, 2.5), TypeError,
     "in method 'new_ShortRangeWakefield', argument 4 of type 'size_t'\nAdditional information:\n"
     + overload_message("new_ShortRangeWakefield", SR_PROTOTYPES)),
    (Zelvo.ShortRangeWakefield, (two, two, two, -3), OverflowError,
     "in method 'new_ShortRangeWakefield', argument 4 of type 'size_t'"),
    (Zelvo.LongRangeWakefield, (1.0, 2.0), TypeError, overload_message("new_LongRangeWakefield", LR_PROTOTYPES)),
    (Zelvo.LongRangeWakefield, (1.0,) * 7, TypeError,
     "new_LongRangeWakefield expected at most 6 arguments, got 7\nAdditional information:\n"
     + overload_message("new_LongRangeWakefield", LR_PROTOTYPES)),
    (Zelvo.LongRangeWakefield, (1.0, 2.0, 3.0, "end", 1.0), TypeError,
     "in method 'new_LongRangeWakefield', argument 4 of type 'double'\nAdditional information:\n"
     + overload_message("new_LongRangeWakefield", LR_PROTOTYPES)),
    (Zelvo.LongRangeWakefield, (1.0, 2.0, 3.0, 4.0, 0.0, None), TypeError,
     "in method 'new_LongRangeWakefield', argument 6 of type 'double'\nAdditional information:\n"
     + overload_message("new_LongRangeWakefield", LR_PROTOTYPES)),
    (Zelvo.Wakefield_1d_CINT, (np.array([1.0, 2.0]),), TypeError,
     "in method 'new_Wakefield_1d_CINT', argument 1 of type 'size_t'\nAdditional information:\n"
     + overload_message("new_Wakefield_1d_CINT", wake_1d_prototypes("Mesh1d_CINT"))),
    (Zelvo.Wakefield_1d, (np.array([1.0, 2.0]), "hz"), TypeError,
     "in method 'new_Wakefield_1d', argument 2 of type 'double'\nAdditional information:\n"
     + overload_message("new_Wakefield_1d", wake_1d_prototypes("Mesh1d_LINT"))),
    (Zelvo.Wakefield_1d, (np.array([1.0]), np.array([1.0]), 0.1, -4), OverflowError,
     "in method 'new_Wakefield_1d', argument 4 of type 'size_t'"),
    (Zelvo.Wakefield_1d, (1, 2, 3, 4, 5), TypeError,
     "new_Wakefield_1d expected at most 4 arguments, got 5\nAdditional information:\n"
     + overload_message("new_Wakefield_1d", wake_1d_prototypes("Mesh1d_LINT"))),
]


@pytest.mark.parametrize("cls, args, error, text", CONSTRUCTION_ERRORS)
def test_construction_errors(cls, args, error, text):
    with pytest.raises(error) as info:
        cls(*args)
    assert str(info.value) == text


def test_construction_forms():
    # The tapered form reads the first two values of each geometry array, in
    # whatever shape they come.
    flat = Zelvo.ShortRangeWakefield(np.array([5e-3, 3e-3]), np.array([8e-3, 9e-3]), np.array([10e-3, 11e-3]), 4)
    column = Zelvo.ShortRangeWakefield(np.array([[5e-3], [3e-3]]), np.array([8e-3, 9e-3, 1.0]),
                                       np.array([10e-3, 11e-3]), 4)
    assert flat.w_long(-1e-4) == column.w_long(-1e-4) and flat.get_ncells() == 4
    assert Zelvo.ShortRangeWakefield(np.array([2, 2]), np.array([1, 1]), np.array([1, 1]), 1).w_long(-0.1) == \
        Zelvo.ShortRangeWakefield(2.0, 1.0, 1.0).w_long(-0.1)
    with pytest.raises(TypeError, match="Additional information"):
        Zelvo.ShortRangeWakefield([5e-3, 3e-3], two, two, 4)  # a list is not an array
    # Refused set-ups: the reason reaches the script, nothing is built.
    with pytest.raises(RuntimeError, match="need two values each"):
        Zelvo.ShortRangeWakefield(np.array([5e-3]), two, two, 4)
    with pytest.raises(RuntimeError, match="at least one cell"):
        Zelvo.ShortRangeWakefield(two, two, two, 0)
    # A cell of no size or of negative size has no wake (the fit gives NaN).
    for args in [(0.0, 1.0, 1.0), (-5e-3, 1e-2, 2e-2), (5e-3, 0.0, 1e-2), (5e-3, 1e-2, 0.0),
                 (float("nan"), 1.0, 1.0), (5e-3, 1e-2, float("inf")),
                 (np.array([5e-3, -1e-3]), two, two, 4), (two, np.array([0.0, 1.0]), two, 4)]:
        with pytest.raises(RuntimeError, match="must be positive and finite"):
            Zelvo.ShortRangeWakefield(*args)
    with pytest.raises(RuntimeError, match="A, f1, Q, and polarization must be matrices with the same size"):
        Zelvo.LongRangeWakefield(np.ones((2, 2)), np.ones((1, 2)), np.ones((2, 2)))
    # The two-table form with and without its bin count; the one-table form
    # with a bin count; a size that fails its test goes to the two-table form.
    Wt, Wl = np.array([1.0, 0.5, 0.0]), np.array([2.0, 1.0, 0.0])
    assert Zelvo.Wakefield_1d_CINT(Wt, Wl, 0.001).get_nbins() == Zelvo.Wakefield_1d_CINT(Wt, Wl, 0.001, 63).get_nbins()
    assert Zelvo.Wakefield_1d_CINT(Wt, 0.001, 100).get_nbins() == 127
    assert Zelvo.Wakefield_1d_CINT(Wt, Wl, 5).get_hz() == 5.0
    with pytest.raises(TypeError, match="argument 2 of type 'Mesh1d const &'"):
        Zelvo.Wakefield_1d_CINT(Wt, 0.001, -1)
    with pytest.raises(Exception):
        Zelvo.Wakefield_1d(Wt.reshape(3, 1), 0.001)  # a column is not a table


# ---------------------------------------------------------------- tracking with wakes

def test_energy_loss_and_spread_of_a_short_bunch_are_the_loss_factor_integrals():
    # A 1.6 nC Gaussian bunch (sigma 0.3 mm) through 1 m of structure: the
    # total loss is -N e q k L and the rms spread e q sigma_V L, with
    # k = <V1> and sigma_V^2 = <V1^2> - <V1>^2 of the wake potential of the
    # unit line density, V1(t) = int_{t' < t} g(t') w(t' - t) dt'.
    a, g, L = GEOMETRY
    w_long, _ = closed_forms(a, g, L)
    sigma, n, N_total = 0.3, 20000, 1e10
    gauss = lambda t: math.exp(-t * t / (2 * sigma * sigma)) / (math.sqrt(2 * math.pi) * sigma)
    V1 = lambda t: integrate.quad(lambda u: gauss(u) * w_long((u - t) / 1000), -8 * sigma, t, limit=200)[0]
    k = integrate.quad(lambda t: gauss(t) * V1(t), -8 * sigma, 8 * sigma, limit=200)[0]
    k2 = integrate.quad(lambda t: gauss(t) * V1(t) ** 2, -8 * sigma, 8 * sigma, limit=200)[0]
    q = N_total / pC
    loss, spread = -N_total * q * k / 1e6, q * math.sqrt(k2 - k * k) / 1e6  # MeV over 1 m
    E0 = math.hypot(Zelvo.electronmass, 5000.0)
    errors = []
    for nbins in (63, 255):
        w = Zelvo.ShortRangeWakefield(a, g, L)
        w.set_nbins(nbins)
        out = line_of(w, [1.0]).track(bunch(gaussian_times(n, sigma), N=N_total / n))
        dE = np.hypot(Zelvo.electronmass, out.get_phase_space("%Pc")[:, 0]) - E0
        errors.append((abs(dE.sum() * N_total / n / loss - 1), abs(dE.std() / spread - 1)))
    assert errors[1][0] < errors[0][0] < 0.01 and errors[1][1] < errors[0][1] < 0.01
    assert errors[1][0] < 2e-3 and errors[1][1] < 2e-3


def test_beam_break_up_of_a_two_particle_bunch_follows_the_closed_form():
    # Head (1.6 nC, 1 mm off axis) and a tail 5 mm behind through N = 20
    # structures of 2 m without focusing.  The head moves straight; the tail
    # takes the kick rate kappa = e q_h x_h W(d)/P (rad/m) all along, so
    # x_tail = x_h (1 + kappa' s^2 / 2).  The transverse wake of the cells
    # is tabulated so that the tail's energy stays constant; what is left
    # (its path grows with its slope, moving it along the wake) is below 1e-4.
    d_mm, x0, P, N_head = 5.0, 1.0, 10000.0, 1e10
    sr = Zelvo.ShortRangeWakefield(*GEOMETRY)
    table = np.array([sr.w_transv(-k * 5e-4) for k in range(40)])  # d on point 10
    wake = Zelvo.Wakefield_1d(table, 5e-4)
    b = Zelvo.Bunch6d(np.array([[x0, 0, 0, 0, 0.0, P, Zelvo.electronmass, -1, N_head],
                                [x0, 0, 0, 0, d_mm, P, Zelvo.electronmass, -1, 1.0]]))
    lengths = [2.0] * 20
    out = line_of(wake, lengths).track(b).get_phase_space("%x %xp")
    kick_rate = (N_head / pC) * x0 * -sr.w_transv(-d_mm / 1000) / 1e6 / P  # rad/m, towards the head's offset
    s = sum(lengths)
    assert out[0, 0] == pytest.approx(x0, abs=1e-12)
    assert out[1, 0] == pytest.approx(x0 + 1000 * kick_rate * s * s / 2, rel=1e-4)
    assert out[1, 1] == pytest.approx(1000 * kick_rate * s, rel=1e-4)


def test_long_range_kicks_between_the_bunches_of_a_train():
    # Two modes; a leading bunch of 1.6 nC at x = 0.5 mm and a trailing
    # point charge 1.2 m behind, through 1 m of structure.
    A, f, Q = np.array([10.0, 4.0]), np.array([15.0, 17.5]), np.array([100.0, 300.0])
    lr = Zelvo.LongRangeWakefield(A, f, Q)
    lead = bunch(gaussian_times(200, 0.3), x_mm=0.5, N=1e10 / 200, Pc=5000.0)
    trail = bunch([1200.0], x_mm=0.0, N=1.0, Pc=5000.0)
    beam = Zelvo.Beam(lead)
    beam.append(trail)
    out = line_of(lr, [1.0]).track(beam)
    # The leading bunch sees nothing of the trailing one, nor (in a train)
    # of itself.
    assert np.all(out[0].get_phase_space("%xp") == 0.0)
    s = -1.2
    W = sum(resonator(a, fr, q, s) for a, fr, q in zip(A, f, Q))
    kick_mrad = -(1e10 / pC) * 0.5 * W / 1e6 / 5000.0 * 1000  # F_x L/P for an electron behind electrons
    assert out[1].get_phase_space("%xp")[0, 0] == pytest.approx(kick_mrad, rel=1e-6)
    # A train of one bunch is that bunch with its own wake.
    alone = line_of(lr, [1.0]).track(lead).get_phase_space("%x %xp %Pc")
    one = line_of(lr, [1.0]).track(Zelvo.Beam(lead))[0].get_phase_space("%x %xp %Pc")
    assert np.array_equal(alone, one) and np.any(alone[:, 1] != 0.0)


@pytest.mark.parametrize("make", [
    lambda: Zelvo.ShortRangeWakefield(*GEOMETRY),
    lambda: Zelvo.LongRangeWakefield(np.array([10.0]), np.array([1.5]), np.array([50.0])),
    lambda: Zelvo.Wakefield_1d_CINT(np.linspace(-3.0, 0.0, 60), np.linspace(2.0, 0.0, 60), 2e-4),
])
def test_tracking_with_wakes_is_the_same_at_one_and_eight_threads(make):
    t = np.random.default_rng(5).normal(0.0, 0.5, 30000)
    b = bunch(t, x_mm=0.3, N=1e10 / t.size)
    saved = Zelvo.cvar.number_of_threads
    results = []
    try:
        for threads in thread_counts(1, 8):
            Zelvo.cvar.number_of_threads = threads
            results.append(line_of(make(), [0.5, 0.5], cfx_nsteps=2).track(b).get_phase_space("%x %xp %y %yp %t %Pc"))
    finally:
        Zelvo.cvar.number_of_threads = saved
    assert np.array_equal(results[0], results[1])
    assert np.any(results[0][:, 1] != 0.0)


def test_a_time_based_bunch_through_a_volume_loses_what_the_lattice_gives():
    # The same structure placed in a Volume: binned in Z instead of t, kicked
    # every 2 mm/c instead of at the element's ends.
    t, N_total, P = gaussian_times(5000, 0.3), 1e10, 5000.0
    b = bunch(t, N=N_total / t.size, Pc=P)
    wake = Zelvo.ShortRangeWakefield(*GEOMETRY)
    E0 = math.hypot(Zelvo.electronmass, P)
    s_based = np.hypot(Zelvo.electronmass, line_of(wake, [1.0]).track(b).get_phase_space("%Pc")[:, 0]) - E0
    volume = Zelvo.Volume()
    structure = Zelvo.Drift(1.0)
    structure.add_collective_effect(wake)
    volume.add(structure, 0, 0, 0)
    volume.set_s0(0.0)
    volume.set_s1(1.0)
    volume.dt_mm, volume.cfx_dt_mm = 2.0, 2.0
    out = volume.track(Zelvo.Bunch6dT(b))
    assert out.size() == t.size
    P_out = np.linalg.norm(out.get_phase_space("%Px %Py %Pz"), axis=1)
    t_based = np.hypot(Zelvo.electronmass, P_out) - E0
    assert t_based.sum() == pytest.approx(s_based.sum(), rel=1e-3)


# ---------------------------------------------------------------- forces on one bunch

def test_single_bunch_forces_converge_on_the_direct_sum_over_the_particles():
    # A Gaussian bunch (sigma_t 0.5 mm/c, 1.6 nC) offset in x and y: the
    # binned FFT convolution against the O(n^2) causal sum over the particle
    # pairs, each particle feeling every particle ahead and half itself.
    a, g, L = GEOMETRY
    w_long, w_transv = closed_forms(a, g, L)
    wl, wt = np.vectorize(w_long), np.vectorize(w_transv)
    rng = np.random.default_rng(3)
    n, N = 3000, 1e10 / 3000
    t, x, y = rng.normal(0, 0.5, n), 0.5 + 0.2 * rng.normal(size=n), -0.3 + 0.1 * rng.normal(size=n)
    M = np.column_stack([x, np.zeros(n), y, np.zeros(n), t, np.full(n, 5000.0), np.full(n, Zelvo.electronmass),
                         np.full(n, -1.0), np.full(n, N)])
    b = Zelvo.Bunch6d(M)
    q = -N / pC
    d = (t[None, :] - t[:, None]) / 1000  # position of j relative to i, m: < 0 ahead of i
    ahead = d < 0
    Wl = np.where(ahead, wl(np.minimum(d, -1e-300)), 0.0)
    Wt = np.where(ahead, -wt(np.minimum(d, -1e-300)), 0.0)
    V = np.column_stack([q * Wt @ x, q * Wt @ y, q * Wl.sum(1) + q * 0.5 * w_long(-1e-300)])
    direct = V / 1e6  # -Q V / 10^6 for electrons
    errors = []
    for nbins in (63, 255, 1023):
        w = Zelvo.ShortRangeWakefield(a, g, L)
        w.set_nbins(nbins)
        errors.append(np.abs(forces(w, b) - direct).max(0) / np.abs(direct).max(0))
    errors = np.array(errors)
    assert np.all(errors[1:] < errors[:-1])
    assert np.all(errors[0] < [1e-3, 1e-3, 0.03]) and np.all(errors[-1] < [1e-5, 1e-5, 5e-3])


def test_the_head_feels_no_wake_of_the_particles_behind_it():
    # A leading particle far ahead of a bunch: no transverse force, and only
    # half its own longitudinal wake.
    t = np.concatenate([[-40.0], np.random.default_rng(1).normal(0, 1.0, 500)])
    b = bunch(t, x_mm=0.7, N=2e7)
    sr = Zelvo.ShortRangeWakefield(*GEOMETRY)
    F = forces(sr, b)
    assert F[0, 0] == 0.0 and F[0, 1] == 0.0
    assert F[0, 2] == pytest.approx(-2e7 / pC * sr.w_long(0.0) / 1e6, rel=1e-12)
    assert np.all(F[1:, 0] > 0)  # pushed towards the offset of the charge ahead
    lr = Zelvo.LongRangeWakefield(np.array([5.0]), np.array([1.0]), np.array([100.0]))
    F = forces(lr, b)
    assert np.all(F[0] == 0.0) and np.all(F[:, 2] == 0.0) and np.any(F[1:, 0] != 0.0)


def test_per_bunch_forms_write_the_force_output(harness):
    b = bunch(np.linspace(0.0, 3.0, 40), x_mm=0.4, N=1e8)
    for effect, function in ((Zelvo.ShortRangeWakefield(*GEOMETRY), _Z.ShortRangeWakefield_compute_force),
                             (Zelvo.LongRangeWakefield(np.array([5.0]), np.array([1.0]), np.array([100.0])),
                              _Z.LongRangeWakefield_compute_force)):
        expected = forces(effect, b)
        F = harness.force_matrix(1)
        made = function(effect, F, b, 0.0, 1.0)
        assert isinstance(made, Zelvo.Bunch6d) and made.size() == 0
        np.testing.assert_array_equal(harness.read_matrix(F), expected)
        effect.compute_force(F, b, 0.0, 1.0, harness.positive_x_selector())  # every x > 0: all selected
        np.testing.assert_array_equal(harness.read_matrix(F), expected)


def test_long_range_refuses_time_based_bunches(harness, capfd):
    lr = Zelvo.LongRangeWakefield(np.array([5.0]), np.array([1.0]), np.array([100.0]))
    bt = Zelvo.Bunch6dT(bunch([0.0, 1.0, 2.0], x_mm=1.0, N=1e9))
    F, made = Zelvo.CollectiveEffect.compute_force(lr, bt, 1.0)
    assert F.shape == (3, 3) and np.all(F == 0.0)
    assert isinstance(made, Zelvo.Bunch6dT) and made.size() == 0
    assert "error: Long-range wakefields cannot be used with Bunch6dT" in capfd.readouterr().err
    out = harness.force_matrix(2)
    made = _Z.LongRangeWakefield_compute_force(lr, out, bt, 1.0)
    assert isinstance(made, Zelvo.Bunch6dT) and made.size() == 0
    np.testing.assert_array_equal(harness.read_matrix(out), np.zeros((3, 3)))


def test_long_range_beam_forms_fill_one_matrix_per_bunch(harness):
    lr = Zelvo.LongRangeWakefield(np.array([10.0, 4.0]), np.array([15.0, 17.5]), np.array([100.0, 300.0]))
    lead = bunch(gaussian_times(50, 0.3), x_mm=0.5, N=1e8)
    beam = Zelvo.Beam(lead)
    beam.append(bunch([1200.0, 1500.0], N=1.0))
    F = harness.force_buffer(5)
    made = _Z.LongRangeWakefield_compute_force(lr, F, beam, 0.0, 1.0)
    assert isinstance(made, Zelvo.Beam) and made.size() == 0
    assert harness.buffer_size(F) == 2
    assert np.all(harness.buffer_item(F, 0) == 0.0)
    trail = harness.buffer_item(F, 1)
    for row, t in zip(trail, (1200.0, 1500.0)):
        s = -t / 1000
        W = sum(resonator(a, f, q, s) for a, f, q in ((10.0, 15.0, 100.0), (4.0, 17.5, 300.0)))
        assert row[0] == pytest.approx(-5e9 / pC * 0.5 * W / 1e6, rel=1e-9, abs=1e-20)
        assert row[1] == 0.0 and row[2] == 0.0
    lr.compute_force(F, beam, 0.0, 1.0, harness.positive_x_selector())  # the trailing bunch (x = 0) is not selected
    assert np.all(harness.buffer_item(F, 1) == 0.0)


LR = ["LongRangeWakefield::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,"
      "ParticleSelector const &)",
      "LongRangeWakefield::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
      "LongRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
      "LongRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double)",
      "LongRangeWakefield::compute_force(MatrixNd &,Bunch6dT const &,double)"]
LR_CASES = [
    # (arguments, text before the overload message); F a wrapped MatrixNd, B a wrapped buffer
    (("w", "b", 0.0, 1.0), "in method 'LongRangeWakefield_compute_force', argument 2 of type 'MatrixNd &'" + ADD),
    (("w", None, "b", 0.0, 1.0, "s"),
     "invalid null reference in method 'LongRangeWakefield_compute_force', argument 2 of type 'MatrixNd &'" + ADD),
    (("w", "B", "b", 0.0, 1.0), "in method 'LongRangeWakefield_compute_force', argument 3 of type 'Beam const &'" + ADD),
    (("w", "F", "beam", 0.0, 1.0, "s"),
     "in method 'LongRangeWakefield_compute_force', argument 3 of type 'Bunch6d const &'" + ADD),
    (("w", "B", "beam", "x", 1.0), "in method 'LongRangeWakefield_compute_force', argument 4 of type 'double'" + ADD),
    (("sr", "F", "b", 0.0, 1.0),
     "in method 'LongRangeWakefield_compute_force', argument 1 of type 'LongRangeWakefield *'" + ADD),
    (("w", "F", "b"), ""),
    (("w", "F", "b", 0.0, 1.0, "s", 2.0), "LongRangeWakefield_compute_force expected at most 6 arguments, got 7" + ADD),
]


@pytest.mark.parametrize("args, text", LR_CASES, ids=[str(i) for i in range(len(LR_CASES))])
def test_long_range_compute_force_texts(harness, args, text):
    b = bunch([0.0, 1.0], x_mm=1.0)
    F, B = harness.force_matrix(2), harness.force_buffer(1)
    objects = {"w": Zelvo.LongRangeWakefield(1.0, 2.0, 50.0), "b": b, "beam": Zelvo.Beam(b), "F": F, "B": B,
               "s": harness.positive_x_selector(), "sr": Zelvo.ShortRangeWakefield()}
    args = tuple(objects[a] if isinstance(a, str) and a in objects else a for a in args)
    with pytest.raises(TypeError) as info:
        _Z.LongRangeWakefield_compute_force(*args)
    assert str(info.value) == text + overload_text("LongRangeWakefield_compute_force", LR)
    np.testing.assert_array_equal(harness.read_matrix(F), np.full((2, 3), 7.0))  # nothing written


def test_every_wake_is_served_by_the_base_compute_force():
    b = bunch(np.linspace(0.0, 2.0, 30), x_mm=0.2, N=1e8)
    table = np.linspace(0.0, -2.0, 20)  # no transverse wake at s = 0
    for effect in (Zelvo.Wakefield_1d(table, table, 1e-4), Zelvo.Wakefield_1d_CINT(table, 1e-4, 31)):
        F, made = _Z.CollectiveEffect_compute_force(effect, b, 0.0, 1.0)
        assert F.shape == (30, 3) and np.all(np.isfinite(F)) and made.size() == 0
        assert F[0, 0] == 0.0 and F[-1, 0] != 0.0
    F, made = _Z.CollectiveEffect_compute_force(Zelvo.Wakefield_1d(), Zelvo.Bunch6dT(b), 1.0)
    assert F.shape == (30, 3) and np.all(F == 0.0)
    F, _ = _Z.CollectiveEffect_compute_force(Zelvo.ShortRangeWakefield(), Zelvo.Bunch6d(0), 0.0, 1.0)
    assert F.shape == (0, 0)


def test_scattered_cells_kick_a_centred_beam():
    # A centred bunch through a tapered structure of 10 cells: no transverse
    # kick while the cells are aligned; after scatter_cells the offsets of the
    # cells under the bunch kick it, the same for the same seed.
    def tracked(seed):
        w = Zelvo.ShortRangeWakefield(np.array([5e-3, 3.4e-3]), np.array([8e-3, 9.5e-3]), np.array([10e-3, 11e-3]), 10)
        if seed is not None:
            Zelvo.rng_set_seed(seed)
            w.scatter_cells(1.0, 1.0)
        return line_of(w, [1.0], cfx_nsteps=10).track(bunch(gaussian_times(400, 0.3), N=2.5e7))
    aligned = tracked(None).get_phase_space("%xp %yp")
    assert np.all(aligned == 0.0)
    first, again, other = (tracked(seed).get_phase_space("%xp %yp") for seed in (11, 11, 12))
    assert np.array_equal(first, again) and not np.array_equal(first, other)
    assert np.all(first[1:] != 0.0) and np.all(first[0] == 0.0)  # the head feels no transverse wake


METHOD_ERRORS = [
    ("ShortRangeWakefield_set_nbins", (None, 1), TypeError,
     "in method 'ShortRangeWakefield_set_nbins', argument 1 of type 'ShortRangeWakefield *'"),
    ("ShortRangeWakefield_scatter_cells", ("sr", 1.0, "x"), TypeError,
     "in method 'ShortRangeWakefield_scatter_cells', argument 3 of type 'double'"),
    ("ShortRangeWakefield_w_long", ("lr", 1.0), TypeError,
     "in method 'ShortRangeWakefield_w_long', argument 1 of type 'ShortRangeWakefield const *'"),
    ("ShortRangeWakefield_w_transv", ("sr", "s"), TypeError,
     "in method 'ShortRangeWakefield_w_transv', argument 2 of type 'double'"),
    ("ShortRangeWakefield_w_long", ("sr",), TypeError, "ShortRangeWakefield_w_long expected 2 arguments, got 1"),
    ("LongRangeWakefield_w_transv", (None, 1.0), TypeError,
     "in method 'LongRangeWakefield_w_transv', argument 1 of type 'LongRangeWakefield const *'"),
    ("LongRangeWakefield_set_nbins", ("lr", 2 ** 64), OverflowError,
     "in method 'LongRangeWakefield_set_nbins', argument 2 of type 'size_t'"),
    ("delete_LongRangeWakefield", ("sr",), TypeError,
     "in method 'delete_LongRangeWakefield', argument 1 of type 'LongRangeWakefield *'"),
    ("Wakefield_1d_CINT_get_hz", ("lin",), TypeError,
     "in method 'Wakefield_1d_CINT_get_hz', argument 1 of type 'Wakefield_1d< Mesh1d_CINT > const *'"),
    ("Wakefield_1d_w_transv", ("cub", 0.0), TypeError,
     "in method 'Wakefield_1d_w_transv', argument 1 of type 'Wakefield_1d< Mesh1d_LINT > const *'"),
    ("Wakefield_1d_CINT_set_hz", ("cub", None), TypeError,
     "in method 'Wakefield_1d_CINT_set_hz', argument 2 of type 'double'"),
    ("Wakefield_1d_set_nbins", ("lin", -1), OverflowError,
     "in method 'Wakefield_1d_set_nbins', argument 2 of type 'size_t'"),
]


@pytest.mark.parametrize("function, args, error, text", METHOD_ERRORS, ids=[m[0] for m in METHOD_ERRORS])
def test_method_errors(function, args, error, text):
    objects = {"sr": Zelvo.ShortRangeWakefield(), "lr": Zelvo.LongRangeWakefield(1.0, 2.0, 50.0),
               "lin": Zelvo.Wakefield_1d(), "cub": Zelvo.Wakefield_1d_CINT()}
    args = tuple(objects.get(a, a) if isinstance(a, str) else a for a in args)
    with pytest.raises(error) as info:
        getattr(_Z, function)(*args)
    assert str(info.value) == text
    assert _Z.delete_ShortRangeWakefield(None) is None
