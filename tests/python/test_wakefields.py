"""Wakefields from a script: the wake functions against their closed forms,
the construction forms and their error texts, and tracking through elements
that carry a wake: energy loss against the loss-factor integral (SciPy), a
beam break-up against the two-particle model, trains of bunches."""

import math

import numpy as np
import pytest
from scipy import integrate, special

import Zelvo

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
        for threads in (1, 8):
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
