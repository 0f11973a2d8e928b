"""Beam loading as a script uses it: the steady loaded gradient of constant-
impedance and constant-gradient travelling-wave structures against the
energy balance solved by SciPy and the textbook voltage drops, early
injection flattening a standing-wave train, trains through a Lattice,
BeamLoadingSW in a Volume, and the constructors, getters, compute_force
forms and texts of both classes."""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import Zelvo
from binding_texts import overload_text

_Z = Zelvo._Zelvo
ADD = "\nAdditional information:\n"
C = 299792458.0
E_CHARGE = 1 / 6.241509074460763e18  # C
F_RF = 3e9                           # Hz
PSI = 2 * math.pi / 3
K = 2 * math.pi * F_RF / (C * 1e3)   # 1/mm
ELECTRON = 0.51099895
PC = 6241509.0744607635              # e per pC

NEW = ["BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,size_t)",
       "BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &)",
       "BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double,size_t)",
       "BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)"]
STEADY = ["BeamLoading::solve_pde_steady(double const,double const,double const)",
          "BeamLoading::solve_pde_steady(double const,double const)"]
TRANSIENT = ["BeamLoading::solve_pde_transient(double const,double const,size_t const,double const)",
             "BeamLoading::solve_pde_transient(double const,double const,size_t const)"]


def forms(cls):
    return [cls + "::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
            cls + "::compute_force(MatrixNd &,Bunch6d const &,double,double)",
            cls + "::compute_force(MatrixNd &,Bunch6dT const &,double)",
            cls + "::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
            cls + "::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
            cls + "::compute_force(std::valarray< MatrixNd > &,BeamT const &,double)"]


def arr(*values):
    return np.array(values, dtype=float)


def short_structure(*more):
    """10 cells of a constant-impedance structure: Q 1e4, r/Q 4 kOhm/m, vg 0.02 c."""
    return Zelvo.BeamLoading(10, F_RF, PSI, arr(1e4), arr(4000), arr(0.02), *more)


def bunch(t_mm=(0.0,), N=1e9, Q=1.0, Pc=100.0):
    M = np.zeros((len(t_mm), 6))
    M[:, 4] = t_mm
    M[:, 5] = Pc
    return Zelvo.Bunch6d(ELECTRON, N * len(t_mm), Q, M)


# ---------------------------------------------------------------- the steady state against the energy balance

def constant_gradient_vg(tau, Q, L_m):
    """vg(z) falling linearly so that the unloaded gradient is constant: dvg/dz = -k/Q."""
    vg0 = K * 1e3 * L_m / (Q * (1 - math.exp(-2 * tau)))
    return vg0, vg0 * math.exp(-2 * tau)


@pytest.mark.parametrize("kind", ["constant impedance", "constant gradient"])
def test_steady_loading_against_the_energy_balance(kind):
    # 30 cells (1 m), r/Q 4 kOhm/m, Q 1e4, 0.1 A; the RF drive at 20 MV/m.
    ncells, Q, R, I = 30, 1e4, 4000.0, 0.1
    L = ncells * PSI / K / 1e3  # m
    if kind == "constant impedance":
        vg_profile = arr(0.01)
    else:
        vg_profile = arr(*constant_gradient_vg(0.5, Q, L))
    n, f = I / E_CHARGE / 1e8, 1e8  # charges per bunch, bunches per second
    bl = Zelvo.BeamLoading(ncells, F_RF, PSI, arr(Q), arr(R), vg_profile, n, f, 1.0)
    G = bl.get_G_steady()[:, 0]
    z = np.arange(G.size) * bl.get_dt() / 1e3  # m
    vg = np.interp(z, [0, L], vg_profile if vg_profile.size == 2 else [vg_profile[0]] * 2)

    # Energy balance of the travelling wave (SI): P = vg c W, W = G^2/(omega r/Q),
    # dP/dz = -omega W/Q - I G, for the loaded and the unloaded structure.
    omega = 2 * math.pi * F_RF
    vg_of = lambda s: np.interp(s, [0, L], vg_profile if vg_profile.size == 2 else [vg_profile[0]] * 2)
    gradient = lambda s, P: math.sqrt(omega * R * P / (vg_of(s) * C))
    def balance(current):
        P0 = vg[0] * C * 20e6 ** 2 / (omega * R)
        rhs = lambda s, P: [-omega * P[0] / (vg_of(s) * C * Q) - current * gradient(s, P[0])]
        sol = solve_ivp(rhs, (0, L), [P0], t_eval=z, rtol=1e-11, atol=1e-6)
        return np.array([gradient(s, P) for s, P in zip(z, sol.y[0])])
    beam_induced = balance(I) - balance(0.0)
    # Explicit steps of dz = Lcell/5: first order in dz (a few 1e-3 here).
    np.testing.assert_allclose(G, beam_induced, rtol=0, atol=5e-3 * np.abs(beam_induced).max())

    # The voltage drop, linear in the current: I r L (1 - (1 - e^-tau)/tau)
    # for constant impedance, I r L/2 (1 - 2 tau e^-2tau/(1 - e^-2tau)) for
    # constant gradient (r = Q r/Q per metre).
    r = Q * R
    if kind == "constant impedance":
        tau = omega * L / (2 * vg_profile[0] * C * Q)
        expected = -I * r * L * (1 - (1 - math.exp(-tau)) / tau)
    else:
        tau = 0.5
        expected = -I * r * L / 2 * (1 - 2 * tau * math.exp(-2 * tau) / (1 - math.exp(-2 * tau)))
    drop = np.trapezoid(G, z) if hasattr(np, "trapezoid") else np.trapz(G, z)
    assert drop == pytest.approx(expected, rel=5e-3)
    bl.solve_pde_steady(2 * I, 1.0)
    np.testing.assert_allclose(bl.get_G_steady()[:, 0], 2 * G, rtol=1e-12, atol=1e-9)


# ---------------------------------------------------------------- early injection

def test_early_injection_flattens_a_standing_wave_train(capsys):
    """A standing-wave model (vg = 0) of 5 half-wave cells: the field induced
    by a long train grows as dG (1 - exp(-t/tau)), dG = q w(T)/(1 - exp(-T/tau))
    for bunches of q pC every T (the sum of the wakes of all bunches ahead);
    the filling field lacks G_final exp(-(tinj + t)/tau).  Injecting at the
    textbook compensation time tinj = tau ln(G_final/dG) keeps every bunch
    at the same energy."""
    sw = Zelvo.SW_Structure(25e6, F_RF, 1.1 * C / F_RF / 2, 5)
    sw.set_t0(0.0)
    model = Zelvo.BeamLoading(5, F_RF, math.pi, arr(1e4), arr(4000), arr(0.0))
    tau, dz = 2e4 / K, model.get_dt()
    nb, T = 60, 150 * 2 * math.pi / K  # a bunch every 150 RF periods: the train lasts 3 tau
    q = 1e10 / PC
    dG = q * model.get_wake_function()[round(T / dz), 0] / (1 - math.exp(-T / tau))
    probe = Zelvo.BeamLoading(5, F_RF, math.pi, arr(1e4), arr(4000), arr(0.0))
    probe.set_early_injection(tau, sw)
    G_final = float(np.mean(probe.get_G_unloaded()[:, 0])) / (1 - math.exp(-1))
    train = Zelvo.Beam(nb, bunch(np.linspace(-0.2, 0.2, 5), N=1e10 / 5), T)

    def energies(effect):
        drift = Zelvo.Drift(model.get_z1() + 0.03)
        drift.set_cfx_nsteps(20)
        drift.add_collective_effect(effect)
        lattice = Zelvo.Lattice()
        lattice.append(drift)
        return np.array([b.get_phase_space("%Pc").mean() for b in lattice.track(train)])

    without = energies(model)
    t_inj = tau * math.log(G_final / dG)
    injected = Zelvo.BeamLoading(5, F_RF, math.pi, arr(1e4), arr(4000), arr(0.0))
    injected.set_early_injection(t_inj, sw)
    with_injection = energies(injected)
    spread_without, spread_with = np.ptp(without), np.ptp(with_injection)
    with capsys.disabled():
        print("\nbunch-to-bunch energy spread of %d bunches: %.4g MeV without, %.4g MeV with early injection "
              "at tinj = %.4g mm/c" % (nb, spread_without, spread_with, t_inj))
    assert without[-1] < without[0]  # the train droops
    assert spread_with < 0.1 * spread_without


# ---------------------------------------------------------------- trains in a lattice

def line_with(effect, nsteps=10):
    drift = Zelvo.Drift(0.333)
    drift.set_cfx_nsteps(nsteps)
    drift.add_collective_effect(effect)
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    return lattice


@pytest.mark.parametrize("mode", ["wake", "steady"])
def test_a_train_of_one_is_the_single_bunch_and_a_train_decelerates_alike(mode):
    effect = short_structure() if mode == "wake" else short_structure(1e10, 1e8, 1.0)
    b = bunch(np.linspace(-0.3, 0.3, 7))
    single = line_with(effect).track(b).get_phase_space("%Pc")
    one = line_with(effect).track(Zelvo.Beam(b))[0].get_phase_space("%Pc")
    np.testing.assert_array_equal(one, single)
    assert single.mean() < 100.0  # the beam leaves energy in the structure
    if mode == "steady":
        # Two bunches far apart each lose what one bunch loses (a train bunch
        # takes its RF phase from its bins: the same to 1e-5 of the loss).
        two = line_with(effect).track(Zelvo.Beam(2, b, 1e6))
        for got in two:
            np.testing.assert_allclose(got.get_phase_space("%Pc") - 100, single - 100, rtol=1e-5)


# ---------------------------------------------------------------- the steady loss at the structure's ends

def three_metre_structure():
    """61 cells of 2 pi/3 at the frequency that makes them 3 m long, which
    the cells' rounding makes 2.9999999999999996 m; Q 1e4, r/Q 4 kOhm/m,
    vg 0.02 c, 0.016 A (1e9 charges at 100 MHz)."""
    ncells = 61
    f = ncells * PSI * C / (2 * math.pi * 3.0)
    return Zelvo.BeamLoading(ncells, f, PSI, arr(1e4), arr(4000), arr(0.02), 1e9, 1e8, 1.0), f


def steady_loss(effect, length_m, kicks):
    """Energy loss (MeV) of one particle of charge state +1 and 100 MeV/c
    crossing a drift of the given length."""
    drift = Zelvo.Drift(length_m)
    drift.add_collective_effect(effect)
    drift.set_cfx_nsteps(kicks)
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    return math.hypot(100.0, ELECTRON) - math.hypot(lattice.track(bunch()).get_phase_space("%Pc")[0, 0], ELECTRON)


@pytest.mark.parametrize("relative", [-1e-9, -1e-15, 0.0, 1e-15, 1e-9])
def test_the_steady_loss_reaches_the_structures_exit(relative):
    # An element as long as its structure up to rounding: its exit kick reads
    # the gradient at the structure's exit, not the zero past it.  One kick
    # (half the element at each end) gives the trapezoid of the end values,
    # ten converge within 1 % on the textbook drop of a constant-impedance
    # structure, I r L (1 - (1 - e^-tau)/tau), tau = omega L/(2 vg c Q).
    effect, f = three_metre_structure()
    L = effect.get_z1() - effect.get_z0()
    assert L != 3.0  # the rounding the test is about
    G = effect.get_G_steady()[:, 0]  # V/m
    length = L * (1 + relative)
    assert steady_loss(three_metre_structure()[0], length, 1) == pytest.approx(
        -(G[0] + G[-1]) / 2 * length * 1e-6, rel=1e-6)
    I, r = 1e9 * 1e8 * E_CHARGE, 1e4 * 4000.0
    tau = 2 * math.pi * f * L / (2 * 0.02 * C * 1e4)
    drop = I * r * L * (1 - (1 - math.exp(-tau)) / tau) * 1e-6  # MeV for charge state 1
    assert steady_loss(three_metre_structure()[0], length, 10) == pytest.approx(drop, rel=0.01)


# ---------------------------------------------------------------- a bunch's own loss and the field it leaves

OMEGA = 2 * math.pi * F_RF  # rad/s


def structure(kind):
    """10 cells at 3 GHz, Q 1e4, r/Q 4 kOhm/m: a standing wave (pi mode, vg 0)
    or a travelling wave (2 pi/3, vg 0.02 c)."""
    if kind == "SW":
        return Zelvo.BeamLoading(10, F_RF, math.pi, arr(1e4), arr(4000), arr(0.0)), 0.0
    return short_structure(), 0.02


def losses(effect, beam, length_m):
    """Mean energy loss (eV) of each bunch of charge state +1 through a drift of the given length."""
    drift = Zelvo.Drift(length_m)
    drift.set_cfx_nsteps(50)
    drift.add_collective_effect(effect)
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    result = lattice.track(beam)
    bunches = result if isinstance(result, Zelvo.Beam) else [result]
    return np.array([-(b.get_phase_space("%Pc")[:, 0] - 5000.0).mean() * 1e6 for b in bunches])


def short_bunch(q_pC, span_mm=0.002, n=101):
    M = np.zeros((n, 6))
    M[:, 4] = np.linspace(-span_mm / 2, span_mm / 2, n)
    M[:, 5] = 5000.0
    return Zelvo.Bunch6d(ELECTRON, q_pC * PC, 1.0, M)


@pytest.mark.parametrize("kind", ["SW", "TW"])
def test_a_short_bunch_loses_the_energy_of_the_field_it_leaves(kind):
    """The fundamental theorem of beam loading: a point charge q leaves the
    gradient q W(0+) behind it and sees half of it, so a short bunch loses
    q W(0+)/2 per metre, W(0+) = omega (r/Q)/2 for a standing wave and
    omega (r/Q)/(2 (1 - vg/c)) for a travelling wave, whose field drifts at vg
    while the charge overtakes it (r/Q per length in the linac convention of
    the structure model: stored energy per length G^2/(omega r/Q)).  The field
    the bunch leaves, read by a second bunch one RF period behind (less the
    textbook decay, and for the travelling wave the length the field has
    drifted out of), holds the energy U = G^2 L' /(omega r/Q), L' = (1 - vg/c) L
    the length the field fills when the bunch leaves: the energy the bunch
    lost."""
    q = 1600.0  # pC
    effect, vg = structure(kind)
    L = effect.get_z1()  # m
    R = 4000.0
    W0 = OMEGA * R / (2 * (1 - vg)) * 1e-12  # V/m per pC
    for span in (0.002, 0.2):  # mm/c, short against 1/k = 16 mm
        loss = losses(structure(kind)[0], short_bunch(q, span), L)[0]  # eV per e: V
        assert loss == pytest.approx(q * W0 / 2 * L, rel=0.02), span

    # The field left behind, seen one RF period T later (cos(omega T) = 1).
    T_mm = 2 * math.pi / K
    two = losses(structure(kind)[0], Zelvo.Beam(2, short_bunch(q), T_mm), L)
    G_T = (two[1] - two[0]) / L  # V/m: the gradient the second bunch sees
    tau = 2e4 / K  # mm/c, the field's decay time 2Q/omega
    seen = 1 - vg * T_mm / (1 - vg) / (L * 1e3)
    G_left = G_T / (seen * math.exp(-T_mm / (1 - vg) / tau))
    U = G_left ** 2 * (1 - vg) * L / (OMEGA * R)  # J
    lost = q * 1e-12 * loss  # J
    assert U == pytest.approx(lost, rel=0.02)


def test_standing_wave_train_increments_against_the_fundamental_theorem():
    """Each bunch of a standing-wave train sees the fields left by those ahead:
    q omega (r/Q)/2 exp(-t/tau) cos(omega t) per bunch at the delay t (10 cells
    at 3 GHz, 1.6 nC, a bunch every 10 RF periods: cos = 1)."""
    q, nb = 1600.0, 4
    effect, _ = structure("SW")
    L = effect.get_z1()
    T_mm = 10 * 2 * math.pi / K
    tau = 2e4 / K
    got = losses(effect, Zelvo.Beam(nb, short_bunch(q), T_mm), L)
    per_bunch = q * OMEGA * 4000 / 2 * 1e-12 * L  # V: one bunch's field over the structure
    for b in range(1, nb):
        expected = sum(per_bunch * math.exp(-(b - a) * T_mm / tau) for a in range(b))
        assert got[b] - got[0] == pytest.approx(expected, rel=0.01), b
    assert got[1] - got[0] == pytest.approx(0.030044e6, rel=0.01)  # 0.0300 MeV per bunch


# ---------------------------------------------------------------- BeamLoading in a Volume

def volume_losses(effect, beam, length_m):
    """Energy changes (MeV) of every particle of each bunch through a drift in a Volume."""
    drift = Zelvo.Drift(length_m)
    drift.add_collective_effect(effect)
    volume = Zelvo.Volume()
    volume.add(drift, 0, 0, 0)
    volume.set_s0(0.0)
    volume.set_s1(length_m)
    volume.dt_mm, volume.cfx_dt_mm = 0.25, 0.25  # mm/c: a kick every 1/1300 of the structure
    volume.emission_nsteps = 1000  # the emission window of a train at the same kick interval
    out = volume.track(beam)
    time_based = isinstance(out, (Zelvo.Bunch6dT, Zelvo.BeamT))
    bunches = list(out) if isinstance(out, (Zelvo.Beam, Zelvo.BeamT)) else [out]
    return [b.get_phase_space("%Pz" if time_based else "%Pc")[:, 0] - 5000.0 for b in bunches]


@pytest.mark.parametrize("mode", ["wake", "steady"])
@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT", "Beam", "BeamT"])
def test_beam_loading_in_a_volume_equals_the_lattice(mode, kind):
    """Five 5 GeV electrons of 2e9 each, three bunches one RF period apart in
    the trains, through a 10-cell structure: the Volume's kicks every
    0.25 mm/c give the Lattice's losses (steps of 0.25 mm) to the accuracy of
    the kicks (a particle enters and leaves between two kicks: a few 1e-4 of
    the loss, the steady field being largest at the exit); the trailing
    bunches keep seeing the wakes of those ahead after these have left the
    structure."""
    def effect():
        return short_structure() if mode == "wake" else short_structure(2e9 * 5, 1e8, -1.0)
    L = short_structure().get_z1()
    M = np.zeros((5, 6))
    M[:, 4] = np.linspace(-0.2, 0.2, 5)
    M[:, 5] = 5000.0
    b = Zelvo.Bunch6d(ELECTRON, 2e9 * 5, -1.0, M)
    train = kind.startswith("Beam")
    drift = Zelvo.Drift(L)
    drift.set_cfx_nsteps(int(round(4 * L * 1e3)))  # 0.25 mm steps
    drift.add_collective_effect(effect())
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    s_based = lattice.track(Zelvo.Beam(3, b, 2 * math.pi / K) if train else b)
    expected = [x.get_phase_space("%Pc")[:, 0] - 5000.0 for x in (s_based if train else [s_based])]
    start = {"Bunch6d": b, "Bunch6dT": Zelvo.Bunch6dT(b),
             "Beam": Zelvo.Beam(3, b, 2 * math.pi / K), "BeamT": Zelvo.BeamT(Zelvo.Beam(3, b, 2 * math.pi / K))}[kind]
    got = volume_losses(effect(), start, L)
    assert len(got) == len(expected)
    scale = max(np.abs(e).max() for e in expected)
    assert scale > 0.005  # MeV: the structure decelerates
    for g, e in zip(got, expected):
        np.testing.assert_allclose(g, e, rtol=0, atol=2e-3 * scale)


# ---------------------------------------------------------------- the structure's values

def test_values_of_a_new_structure():
    bl = short_structure()
    n = 5 * 10 + 1
    for getter in ("get_vg", "get_Q", "get_r_Q", "get_dr_Q"):
        assert getattr(bl, getter)().shape == (n, 1)
    np.testing.assert_allclose(bl.get_vg(), 0.02, rtol=1e-15)
    assert bl.get_dt() == pytest.approx(1000 * bl.get_Lcell() / 5, rel=1e-15)
    assert bl.get_Lcell() == pytest.approx(PSI / K / 1e3, rel=1e-14)
    assert bl.get_tfill() == pytest.approx(10 * PSI / K / 0.02, rel=1e-9)
    # The self term W(0+)/2, W(0+) = omega (r/Q)/(2 (1 - vg/c)) in V/m per pC.
    assert bl.get_wake_function()[0, 0] == pytest.approx(2 * math.pi * F_RF * 4000 / (4 * 0.98) * 1e-12, rel=1e-14)
    assert bl.get_G().shape == (4, 4) and not bl.get_G().any()
    assert bl.get_G_unloaded().shape == (4, 4) and bl.get_G_steady().shape == (4, 1)
    bl.set_z0(1.5)
    assert bl.get_z0() == 1.5 and bl.get_z1() == pytest.approx(1.5 + 10 * bl.get_Lcell(), rel=1e-15)
    # One particle: its charge q in bin 0 feels -Q q w[0].
    F, made = _Z.CollectiveEffect_compute_force(bl, bunch(N=1e9), 0.0, 1.0)
    assert F.shape == (1, 3) and made.size() == 0
    assert F[0, 2] == pytest.approx(-1e9 / PC * bl.get_wake_function()[0, 0] / 1e6, rel=1e-14)
    # The steady mode of n f q = 1e18 e/s (0.16 A).
    steady = short_structure(1e10, 1e8, 1.0)
    G = steady.get_G_steady()[:, 0]
    assert G[0] == 0 and G[1] == pytest.approx(-K * 4000 * 1e18 * E_CHARGE / (2 * 0.02) * steady.get_dt(), rel=1e-12)
    assert steady.get_wake_function().shape == (4, 1) and not steady.get_wake_function().any()


def test_constructor_forms_and_array_kinds():
    a6, a7 = short_structure(), short_structure(16)
    np.testing.assert_array_equal(a6.get_wake_function(), a7.get_wake_function())
    b = bunch(np.linspace(0, 1, 9))
    np.testing.assert_array_equal(_Z.CollectiveEffect_compute_force(a6, b, 0.0, 1.0)[0],
                                  _Z.CollectiveEffect_compute_force(a7, b, 0.0, 1.0)[0])
    assert not np.array_equal(_Z.CollectiveEffect_compute_force(short_structure(3), b, 0.0, 1.0)[0],
                              _Z.CollectiveEffect_compute_force(a7, b, 0.0, 1.0)[0])  # 4 bins, not 32
    s9, s10 = short_structure(1e10, 1e8, 1.0), short_structure(1e10, 1e8, 1.0, 16)
    np.testing.assert_array_equal(s9.get_G_steady(), s10.get_G_steady())
    # Integer arrays and every second element of a longer array.
    ints = Zelvo.BeamLoading(10, F_RF, PSI, np.array([10000]), np.array([4000]), arr(0.02))
    np.testing.assert_array_equal(ints.get_Q(), a6.get_Q())
    wide = arr(0.03, -1, 0.02, -1, 0.01)
    strided = Zelvo.BeamLoading(4, F_RF, PSI, arr(1e4), arr(4000), wide[::2])
    copied = Zelvo.BeamLoading(4, F_RF, PSI, arr(1e4), arr(4000), wide[::2].copy())
    np.testing.assert_array_equal(strided.get_vg(), copied.get_vg())
    # solve_pde_steady with two numbers is scale 1; solve_pde_transient's q is 1.
    a6.solve_pde_steady(0.1, 1.0)
    G2 = a6.get_G_steady()
    a6.solve_pde_steady(0.1, 1.0, 1.0)
    np.testing.assert_array_equal(a6.get_G_steady(), G2)
    a6.solve_pde_transient(1e9, 1e9, 20)
    T3 = a6.get_G()
    a6.solve_pde_transient(1e9, 1e9, 20, 1.0)
    np.testing.assert_array_equal(a6.get_G(), T3)
    assert T3.shape[0] == 51 and T3[:, 0].max() == 0 and T3.min() < 0


def test_unloaded_gradient_profiles():
    tw = Zelvo.TW_Structure(20e6, 0, F_RF, PSI, 10)
    bl = short_structure()
    dz, tfill = bl.get_dt(), bl.get_tfill()
    bl.set_unloaded_gradient(np.full((2, 3), 1e6), 100.0, 0.0, tw)  # six values, row after row
    assert bl.get_G_unloaded().shape == (51, math.floor(5 * 100.0 / dz + tfill / dz) + 1)
    bl.set_unloaded_gradient(2.0, 100.0, 0.0, tw)  # one value
    assert bl.get_G_unloaded().shape == (51, math.floor(tfill / dz) + 1)
    assert bl.get_G_unloaded()[0, 0] == pytest.approx(math.sqrt(1000 * K * 4000 * 2.0 / 0.02), rel=1e-12)
    before = bl.get_G_unloaded()
    with pytest.raises(TypeError):
        bl.set_unloaded_gradient("power", 100.0, 0.0, tw)
    np.testing.assert_array_equal(bl.get_G_unloaded(), before)
    # A field without cells: the reason, and nothing changed.
    fresh = short_structure()
    with pytest.raises(RuntimeError, match="^unable to detect cells in fieldmap.$"):
        fresh.set_early_injection(10.0, Zelvo.TW_Structure(0.0, 0, F_RF, PSI, 10))
    assert fresh.get_G_unloaded().shape == (4, 4) and fresh.get_z0() == 0.0
    # A field too long to look for its cells in (a sample every 6.7 mm over
    # 1.8e19 m ran for hours): refused at once, nothing changed.
    endless = Zelvo.Pillbox_Cavity(np.array([[0.0]]), F_RF, 2.0 ** 64 - 1, 1)
    for compensate in (lambda: fresh.set_early_injection(10.0, endless),
                       lambda: fresh.set_unloaded_gradient(2.0, 100.0, 0.0, endless)):
        with pytest.raises(RuntimeError, match=r"^the RF field is 1\.84467e\+19 m long; the cells of at most 1e\+06 m"):
            compensate()
    assert fresh.get_G_unloaded().shape == (4, 4) and fresh.get_z0() == 0.0


def with_overloads(text, name, prototypes):
    return (text + ADD if text else "") + overload_text(name, prototypes)


TEXTS = [
    # (call, exception, the whole text)
    (lambda: Zelvo.BeamLoading(-1, F_RF, PSI, arr(1), arr(1), arr(1)), OverflowError,
     "in method 'new_BeamLoading', argument 1 of type 'size_t'"),
    (lambda: Zelvo.BeamLoading(10.0, F_RF, PSI, arr(1), arr(1), arr(1)), TypeError,
     with_overloads("in method 'new_BeamLoading', argument 1 of type 'size_t'", "new_BeamLoading", NEW)),
    (lambda: Zelvo.BeamLoading(3, "f", PSI, arr(1), arr(1), arr(1)), TypeError,
     with_overloads("in method 'new_BeamLoading', argument 2 of type 'double'", "new_BeamLoading", NEW)),
    (lambda: Zelvo.BeamLoading(3, F_RF, PSI, arr(1), arr(1), arr(1), -2), OverflowError,
     "in method 'new_BeamLoading', argument 7 of type 'size_t'"),
    (lambda: Zelvo.BeamLoading(3, F_RF, PSI, arr(1), arr(1), arr(1), 1.0, np.int64(2), 1.0), TypeError,
     with_overloads("in method 'new_BeamLoading', argument 8 of type 'double'", "new_BeamLoading", NEW)),
    (lambda: Zelvo.BeamLoading(3, F_RF, PSI, arr(1), arr(1), arr(1), 1.0, 2.0, 1.0, 1.5), TypeError,
     with_overloads("in method 'new_BeamLoading', argument 10 of type 'size_t'", "new_BeamLoading", NEW)),
    (lambda: Zelvo.BeamLoading(*range(8)), TypeError, with_overloads("", "new_BeamLoading", NEW)),
    (lambda: Zelvo.BeamLoading(*range(11)), TypeError,
     with_overloads("new_BeamLoading expected at most 10 arguments, got 11", "new_BeamLoading", NEW)),
    (lambda: short_structure().solve_pde_steady(0.1, "q"), TypeError,
     with_overloads("in method 'BeamLoading_solve_pde_steady', argument 3 of type 'double'",
                    "BeamLoading_solve_pde_steady", STEADY)),
    (lambda: short_structure().solve_pde_transient(1.0, 2.0, -3), OverflowError,
     "in method 'BeamLoading_solve_pde_transient', argument 4 of type 'size_t'"),
    (lambda: short_structure().solve_pde_transient(1.0, 2.0, 3.0), TypeError,
     with_overloads("in method 'BeamLoading_solve_pde_transient', argument 4 of type 'size_t'",
                    "BeamLoading_solve_pde_transient", TRANSIENT)),
    (lambda: short_structure().set_z0("z"), TypeError, "in method 'BeamLoading_set_z0', argument 2 of type 'double'"),
    (lambda: _Z.BeamLoading_set_z0(short_structure()), TypeError, "BeamLoading_set_z0 expected 2 arguments, got 1"),
    (lambda: short_structure().set_unloaded_gradient(1.0, "dt", 0.0, None), TypeError,
     "in method 'BeamLoading_set_unloaded_gradient', argument 3 of type 'double'"),
    (lambda: short_structure().set_unloaded_gradient(1.0, 1.0, 0.0, None), TypeError,
     "invalid null reference in method 'BeamLoading_set_unloaded_gradient', argument 5 of type 'RF_Field const &'"),
    (lambda: short_structure().set_early_injection(1.0, Zelvo.Drift(1.0)), TypeError,
     "in method 'BeamLoading_set_early_injection', argument 3 of type 'RF_Field const &'"),
    (lambda: _Z.BeamLoading_get_vg(None), TypeError,
     "in method 'BeamLoading_get_vg', argument 1 of type 'BeamLoading const *'"),
    (lambda: _Z.BeamLoading_disable_short_range(Zelvo.Drift(1.0)), TypeError,
     "in method 'BeamLoading_disable_short_range', argument 1 of type 'BeamLoading *'"),
    (lambda: _Z.delete_BeamLoading(Zelvo.Drift(1.0)), TypeError,
     "in method 'delete_BeamLoading', argument 1 of type 'BeamLoading *'"),
]


@pytest.mark.parametrize("call, exception, text", TEXTS, ids=[str(i) for i in range(len(TEXTS))])
def test_beam_loading_texts(call, exception, text):
    with pytest.raises(exception) as info:
        call()
    assert str(info.value) == text
    assert _Z.delete_BeamLoading(None) is None


def test_a_structure_that_cannot_be_modelled_raises():
    with pytest.raises(RuntimeError, match="^something went wrong initializing the beam loading field.$"):
        Zelvo.BeamLoading(3, F_RF, PSI, arr(1e4), arr(4000), arr(0.02, 0.0))  # vg 0 at the exit of a travelling wave


# ---------------------------------------------------------------- compute_force forms

def test_beam_loading_compute_force_forms(harness):
    bl = short_structure()
    b = bunch(np.linspace(0, 0.5, 4))
    reference = _Z.CollectiveEffect_compute_force(short_structure(), b, 0.0, 1.0)[0]
    F = harness.force_matrix(1)
    made = bl.compute_force(F, b, 0.0, 1.0)
    assert isinstance(made, Zelvo.Bunch6d) and made.size() == 0
    np.testing.assert_array_equal(harness.read_matrix(F), reference)
    buffer = harness.force_buffer(1)
    out = bl.compute_force(buffer, Zelvo.Beam(3, b, 1e5), 0.0, 1.0)
    assert isinstance(out, Zelvo.Beam) and out.size() == 0 and harness.buffer_size(buffer) == 3
    np.testing.assert_array_equal(harness.buffer_item(buffer, 0), reference)
    out = bl.compute_force(buffer, Zelvo.BeamT(Zelvo.Beam(2, b, 1e5)), 1.0)
    assert isinstance(out, Zelvo.BeamT) and harness.buffer_size(buffer) == 2
    made = bl.compute_force(F, Zelvo.Bunch6dT(b), 1.0)
    assert isinstance(made, Zelvo.Bunch6dT)


@pytest.mark.parametrize("function, cls", [("BeamLoading_compute_force", "BeamLoading"),
                                           ("BeamLoadingSW_compute_force", "BeamLoadingSW")])
def test_compute_force_dispatch_texts(harness, sw_effect, function, cls):
    effect = short_structure() if cls == "BeamLoading" else sw_effect
    b = bunch()
    F, buffer = harness.force_matrix(2), harness.force_buffer(2)
    message = overload_text(function, forms(cls))
    cases = [
        ((effect, b, b, 1.0), "in method '%s', argument 2 of type 'std::valarray< MatrixNd > &'" % function),
        ((effect, None, b, 0.0, 1.0, harness.positive_x_selector()),
         "invalid null reference in method '%s', argument 2 of type 'std::valarray< MatrixNd > &'" % function),
        ((effect, buffer, b, 0.0, 1.0), "in method '%s', argument 2 of type 'MatrixNd &'" % function),
        ((Zelvo.MultipoleKick(), F, b, 0.0, 1.0), "in method '%s', argument 1 of type '%s *'" % (function, cls)),
        ((effect, F, b, True, "x"), "in method '%s', argument 5 of type 'double'" % function),
    ]
    for args, text in cases:
        with pytest.raises(TypeError) as info:
            getattr(_Z, function)(*args)
        assert str(info.value) == text + ADD + message
    with pytest.raises(TypeError) as info:
        getattr(_Z, function)(effect, F, b)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        getattr(_Z, function)(effect, F, b, 0.0, 1.0, harness.positive_x_selector(), 2.0)
    assert str(info.value) == "%s expected at most 6 arguments, got 7" % function + ADD + message
    np.testing.assert_array_equal(harness.read_matrix(F), np.full((2, 3), 7.0))


# ---------------------------------------------------------------- BeamLoadingSW

F_SW = 30e9  # Hz: short cells keep the construction of the transit tables short


@pytest.fixture(scope="module")
def pillbox():
    cavity = Zelvo.Pillbox_Cavity(np.array([[20e6]]), F_SW, C / F_SW / 2, 1)
    cavity.set_t0(0.0)
    return cavity


@pytest.fixture(scope="module")
def sw_effect(pillbox):
    return Zelvo.BeamLoadingSW(pillbox, 5000, 3000, 1, ELECTRON, -1, 1.0)


def test_beam_loading_sw_values(sw_effect):
    assert sw_effect.get_TT1().shape == (21, 21, 21) and sw_effect.get_TT2().shape == (21, 21, 21)
    assert not sw_effect.get_TT2().any()  # one cell
    assert sw_effect.get_Lcell() == pytest.approx(C / F_SW / 2, rel=1e-14)
    k = 2 * math.pi * F_SW / (C * 1e3)
    assert sw_effect.get_tfill() == pytest.approx(2 * 5000 / k, rel=1e-14)
    assert sw_effect.get_tinj() == pytest.approx(sw_effect.get_tfill(), rel=1e-15)
    assert sw_effect.get_E0_cell()[0, 0] == pytest.approx(20.0, rel=1e-3)  # the cavity's 20 MV/m


def test_beam_loading_sw_s_based_forms_only_report(harness, sw_effect, capfd):
    F, buffer = harness.force_matrix(2), harness.force_buffer(2)
    capfd.readouterr()
    out = sw_effect.compute_force(buffer, Zelvo.Beam(bunch()), 0.0, 1.0)
    assert isinstance(out, Zelvo.Beam) and out.size() == 0 and harness.buffer_size(buffer) == 2
    made = sw_effect.compute_force(F, bunch(), 0.0, 1.0)
    assert isinstance(made, Zelvo.Bunch6d) and made.size() == 0
    np.testing.assert_array_equal(harness.read_matrix(F), np.full((2, 3), 7.0))
    err = capfd.readouterr().err
    assert err.count("BeamLoadingSW for Beam is not available. \n") == 1
    assert err.count("BeamLoadingSW for Bunch6d is not available.\n") == 1


SW_TEXTS = [
    ((None, 1, 1, 1, 1, 1, 1), "invalid null reference in method 'new_BeamLoadingSW', argument 1 of type 'RF_Field const &'"),
    (("drift", 1, 1, 1, 1, 1, 1), "in method 'new_BeamLoadingSW', argument 1 of type 'RF_Field const &'"),
    ((np.zeros(3), 1, 1, 1, 1, 1, 1), "in method 'new_BeamLoadingSW', argument 1 of type 'RF_Field const &'"),
    (("cavity", 1, 1, "n", 1, 1, 1), "in method 'new_BeamLoadingSW', argument 4 of type 'double'"),
    (("cavity", 1, 1, 1, 1, 1, np.int64(0)), "in method 'new_BeamLoadingSW', argument 7 of type 'double'"),
    (("cavity", 1, 1, 1, 1, 1), "new_BeamLoadingSW expected 7 arguments, got 6"),
    (("cavity", 1, 1, 1, 1, 1, 1, 1), "new_BeamLoadingSW expected 7 arguments, got 8"),
]


@pytest.mark.parametrize("args, text", SW_TEXTS, ids=[str(i) for i in range(len(SW_TEXTS))])
def test_beam_loading_sw_texts(pillbox, args, text):
    objects = {"drift": Zelvo.Drift(1.0), "cavity": pillbox}
    args = tuple(objects[a] if isinstance(a, str) and a in objects else a for a in args)
    with pytest.raises(TypeError) as info:
        _Z.new_BeamLoadingSW(*args)
    assert str(info.value) == text


def test_beam_loading_sw_getter_texts():
    with pytest.raises(TypeError, match=r"^in method 'BeamLoadingSW_get_tfill', argument 1 of type 'BeamLoadingSW const \*'$"):
        _Z.BeamLoadingSW_get_tfill(None)
    assert _Z.delete_BeamLoadingSW(None) is None


def test_beam_loading_sw_in_a_volume(sw_effect):
    """Electrons cross the loaded cavity in a Volume: at injection the
    effect scales the cavity's kick by -exp(-tinj/tfill), so the energy gain
    is (1 - exp(-tinj/tfill)) of the unloaded one (the cells fill and load
    negligibly in one transit)."""
    def gain(effect):
        cavity = Zelvo.Pillbox_Cavity(np.array([[20e6]]), F_SW, C / F_SW / 2, 1)
        cavity.set_t0(0.0)
        if effect is not None:
            cavity.add_collective_effect(effect)
        volume = Zelvo.Volume()
        volume.add(cavity, 0, 0, 0)
        volume.set_s0(-0.001)
        volume.set_s1(0.006)
        volume.dt_mm, volume.cfx_dt_mm, volume.t_max_mm = 0.01, 0.01, 7.0
        M = np.array([[0, 0, 0, 0, -0.5, 50.0], [0, 0, 0, 0, -0.6, 50.0], [0, 0, 0, 0, -0.7, 50.0]])
        start = Zelvo.Bunch6dT(ELECTRON, 3e6, -1.0, M)
        out = volume.track(start)
        return out.get_phase_space("%Pz")[:, 0] - 50.0

    plain = gain(None)
    assert np.abs(plain).min() > 1e-3
    loaded = gain(sw_effect)  # injected one filling time after the start of filling
    np.testing.assert_allclose(loaded, plain * (1 - math.exp(-1.0)), rtol=0.02)


@pytest.mark.parametrize("Q, tinj_over_tfill, start_mm", [(5000, 0.5, 0.5), (5000, 3.0, 0.5), (100, 0.2, 100.0)])
def test_one_particle_beam_loading_sw_follows_the_fill_law(pillbox, Q, tinj_over_tfill, start_mm):
    """One electron crossing the loaded cavity in a Volume gains the fraction
    1 - exp(-t/tau) of the unloaded gain (the textbook transient filling,
    tau = 2Q/omega), t the time after the start of filling at which it
    crosses the middle of the cavity: tinj at the first collective step of the
    run plus its flight from start_mm before the entrance.  The cavity's t0
    puts the crest there, where the kick changes slowly (the cells fill by
    up to 1.6 % of the field during the crossing at Q = 100).  Its own
    loading is some 1e-12 of the field."""
    L = C / F_SW / 2 * 1e3  # mm
    beta = 50.0 / math.hypot(50.0, ELECTRON)
    t_middle = (start_mm + L / 2) / beta  # mm/c

    def gain(effect):
        cavity = Zelvo.Pillbox_Cavity(np.array([[20e6]]), F_SW, C / F_SW / 2, 1)
        cavity.set_t0(t_middle)
        if effect is not None:
            cavity.add_collective_effect(effect)
        volume = Zelvo.Volume()
        volume.add(cavity, 0, 0, 0)
        volume.set_s0(-(start_mm + 0.5) / 1e3)
        volume.set_s1(0.006)
        volume.dt_mm, volume.cfx_dt_mm, volume.t_max_mm = 0.01, 0.01, start_mm + 7.0
        start = Zelvo.Bunch6dT(ELECTRON, 1e6, -1.0, np.array([[0, 0, 0, 0, -start_mm, 50.0]]))
        return volume.track(start).get_phase_space("%Pz")[0, 0] - 50.0

    effect = Zelvo.BeamLoadingSW(pillbox, Q, 3000, 1, ELECTRON, -1, tinj_over_tfill)
    tau = effect.get_tfill()
    assert tau == pytest.approx(2 * Q / (2 * math.pi * F_SW / (C * 1e3)), rel=1e-14)
    t = effect.get_tinj() + t_middle
    plain = gain(None)
    assert abs(plain) > 1e-3
    assert gain(effect) / plain == pytest.approx(1 - math.exp(-t / tau), rel=0.01)


def test_beam_loading_in_a_volume_on_any_thread_count(sw_effect):
    """A BeamLoading train and BeamLoadingSW bunches in Volumes give the same
    bits on one thread and on several."""
    rng = np.random.default_rng(3)
    M = np.zeros((60, 6))
    M[:, 0], M[:, 4], M[:, 5] = rng.normal(0, 0.1, 60), rng.normal(0, 0.3, 60), 5000.0
    train = Zelvo.Beam(3, Zelvo.Bunch6d(ELECTRON, 1e10, -1.0, M), 2 * math.pi / K)
    P = np.zeros((40, 6))
    P[:, 4], P[:, 5] = -0.5 + rng.normal(0, 0.05, 40), 50.0

    def run():
        drift = Zelvo.Drift(short_structure().get_z1())
        drift.add_collective_effect(short_structure())
        volume = Zelvo.Volume()
        volume.add(drift, 0, 0, 0)
        volume.set_s1(drift.get_length())
        volume.dt_mm, volume.cfx_dt_mm, volume.emission_nsteps = 1.0, 1.0, 300
        loaded = [b.get_phase_space("%x %xp %t %Pc") for b in volume.track(train)]
        cavity = Zelvo.Pillbox_Cavity(np.array([[20e6]]), F_SW, C / F_SW / 2, 1)
        cavity.set_t0(0.0)
        cavity.add_collective_effect(sw_effect)
        volume = Zelvo.Volume()
        volume.add(cavity, 0, 0, 0)
        volume.set_s0(-0.001)
        volume.set_s1(0.006)
        volume.dt_mm, volume.cfx_dt_mm, volume.t_max_mm = 0.01, 0.01, 7.0
        loaded.append(volume.track(Zelvo.Bunch6dT(ELECTRON, 4e8, -1.0, P)).get_phase_space("%Z %Pz"))
        return loaded

    saved = Zelvo.cvar.number_of_threads
    try:
        Zelvo.cvar.number_of_threads = 1
        one = run()
        Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
        several = run()
    finally:
        Zelvo.cvar.number_of_threads = saved
    assert len(one) == 4 and np.ptp(one[2][:, -1]) > 0 and np.ptp(one[3][:, -1]) > 0
    for a, b in zip(one, several):
        np.testing.assert_array_equal(a, b)
