"""Synchrotron radiation where a script meets it: electrons through a sector
bend (with and without a gradient, forward and backward, the effect on the
bend, on the lattice or in a volume) against the classical loss
(2/3) r_e m beta^3 gamma^4 L/rho^2, and the quantum excitation of the sampled
mode against the photon statistics the test derives itself (Poisson number
5 alpha gamma/(2 sqrt 3) per radian, energies from the synchrotron spectrum
integrated with SciPy)."""

import numpy as np
import pytest
from scipy import constants, integrate, special

import Zelvo

ME = Zelvo.electronmass
R_E_ME = 1.4399645478469019e-15  # e^2/(4 pi eps0), MeV m: r_e m c^2
ALPHA = 7.2973525693e-3          # CODATA 2018
HBAR_C = 197.3269804e-15         # MeV m


def classical_loss(P, rho_m, L_m):
    """(2/3) r_e m c^2 beta^3 gamma^4 L/rho^2 [MeV] on the arc L."""
    E = np.hypot(P, ME)
    gamma, beta = E / ME, P / E
    return 2.0 / 3.0 * R_E_ME * beta**3 * gamma**4 / rho_m**2 * L_m


def electron_bunch(P, n=1):
    M = np.zeros((n, 6))
    M[:, 5] = P
    return Zelvo.Bunch6d(ME, 1.0, -1.0, M)


# ---------------------------------------------------------------- the loss in a bend

P_BEND, L_BEND, ANGLE = 5000.0, 10.0, 0.1  # an electron of 5 GeV/c on rho = 100 m


def bend(K1, kicks, holder):
    b = Zelvo.SBend(L_BEND, ANGLE, -P_BEND, 0.0, 0.0, K1)
    lattice = Zelvo.Lattice()
    if holder == "bend":
        b.set_cfx_nsteps(kicks)
        b.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
        lattice.append(b)
    else:
        lattice.append(b)
        lattice.set_cfx_nsteps(kicks)
        lattice.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
    return lattice


@pytest.mark.parametrize("holder", ["bend", "lattice"])
@pytest.mark.parametrize("K1", [0.0, 0.05])
@pytest.mark.parametrize("kicks", [1, 5, 20])
@pytest.mark.parametrize("backward", [False, True])
def test_an_electron_in_a_sector_bend_loses_the_classical_energy(holder, K1, kicks, backward):
    lattice = bend(K1, kicks, holder)
    B = electron_bunch(P_BEND)
    out = lattice.btrack(B) if backward else lattice.track(B)
    lost = np.hypot(P_BEND, ME) - out.get_phase_space("%E")[0, 0]
    # Backward tracking undoes the loss: the electron gains it.
    expected = classical_loss(P_BEND, L_BEND / ANGLE, L_BEND) * (-1 if backward else 1)
    assert lost == pytest.approx(expected, rel=5e-3)


@pytest.mark.parametrize("holder", ["bend", "volume"])
@pytest.mark.parametrize("K1", [0.0, 0.05])
@pytest.mark.parametrize("kicks", [1, 5, 20])
def test_in_a_volume_the_bend_radiates_the_classical_energy(holder, K1, kicks):
    b = Zelvo.SBend(L_BEND, ANGLE, -P_BEND, 0.0, 0.0, K1)
    isr = Zelvo.IncoherentSynchrotronRadiation()
    if holder == "bend":
        b.add_collective_effect(isr)
    volume = Zelvo.Volume()
    volume.add(b, 0.0, 0.0, 0.0)
    if holder == "volume":
        volume.add_collective_effect(isr)
    E = np.hypot(P_BEND, ME)
    t_arc = 1000.0 * L_BEND / (P_BEND / E)  # mm/c from the entrance face to the exit face
    # The last kick just before the exit face, the first on the entrance face.
    volume.t_max_mm = t_arc * (1 - 1e-6)
    volume.dt_mm = volume.t_max_mm / 200
    volume.cfx_dt_mm = volume.t_max_mm / kicks
    out = volume.track(Zelvo.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P_BEND]])))
    Px, Py, Pz = out.get_phase_space("%Px %Py %Pz")[0]
    lost = E - np.sqrt(Px**2 + Py**2 + Pz**2 + ME**2)
    assert lost == pytest.approx(classical_loss(P_BEND, L_BEND / ANGLE, L_BEND * (1 - 1e-6)), rel=5e-3)


def radiating_field(kind, P, rho_m, L_m):
    """A radiating bend of radius rho_m [m] for P [MeV/c] over L_m [m] (a
    sector bend, or a uniform field up to the plane z = L) and the arc [m]
    an electron of P runs in it."""
    if kind == "SBend":
        element, arc_m = Zelvo.SBend(L_m, L_m / rho_m, -P), L_m
    else:
        element = Zelvo.ConstantField(L_m)
        element.set_static_Bfield(0.0, P / (299.792458 * rho_m), 0.0)
        arc_m = rho_m * np.arcsin(L_m / rho_m)  # the circle's arc up to the plane z = L
    element.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
    return element, arc_m


@pytest.mark.parametrize("kind", ["SBend", "ConstantField"])
@pytest.mark.parametrize("upstream_m", [0.0, 1.0], ids=["s0 on the entrance face", "s0 1 m upstream"])
@pytest.mark.parametrize("kicks", [1, 5, 20])
def test_in_a_volume_the_kicks_stand_for_the_time_spent_in_the_field(kind, upstream_m, kicks):
    # The run ends by itself (t_max infinite), cfx_dt the length over n: the
    # last kick inside falls just before the exit, and with s0 on the
    # entrance face the opening kick counts the first half interval as well,
    # which gave 1 + 1/(2n) of the loss.  Each particle's kick now weighs the
    # part of the interval it spends in the field.
    rho_m = L_BEND / ANGLE
    element, arc_m = radiating_field(kind, P_BEND, rho_m, L_BEND)
    volume = Zelvo.Volume()
    volume.add(element, 0.0, 0.0, 0.0)
    volume.set_s0(-upstream_m)
    volume.cfx_dt_mm = 1000.0 * L_BEND / kicks
    out = volume.track(electron_bunch(P_BEND))
    assert out.size() == 1
    lost = np.hypot(P_BEND, ME) - out.get_phase_space("%E")[0, 0]
    assert lost == pytest.approx(classical_loss(P_BEND, rho_m, arc_m), rel=5e-3)


@pytest.mark.parametrize("kicks", [1, 2, 4, 10])
def test_a_kick_on_the_exit_face_gives_the_part_of_its_span_inside(kicks):
    # A 10 GeV/c electron from the entrance face of a 1 m bend, cfx_dt = L/n,
    # integrated tightly: a kick falls on the exit face, which the straight
    # line of the kick before does not see (it leaves the bend later than the
    # arc does), and the kick on the face finds the electron just outside.
    # It gets the kept force for the part of the span up to its exit (before
    # it got nothing: 1 - 1/(2n) of the loss).
    P, L, angle = 10000.0, 1.0, 0.05
    element = Zelvo.SBend(L, angle, -P)
    element.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
    volume = Zelvo.Volume()
    volume.add(element, 0.0, 0.0, 0.0)
    volume.set_s0(0.0)
    volume.odeint_epsabs = 1e-10
    volume.cfx_dt_mm = 1000.0 * L / kicks
    out = volume.track(electron_bunch(P))
    lost = np.hypot(P, ME) - out.get_phase_space("%E")[0, 0]
    assert lost == pytest.approx(classical_loss(P, L / angle, L), rel=5e-3)


# ---------------------------------------------------------------- off the reference arc

# An electron of momentum (1 + delta) P on the orbit x* = delta h/(h^2 + K1)
# of a bend of curvature h and gradient K1 (the concentric circle x = rho
# delta without gradient) keeps its x through the body, and there radiates
# in the field B0 (1 + K1 rho x) over the path (1 + h x) per unit of arc:
# it loses (E/E0)^2 (1 + K1 rho x)^2 (1 + h x) of the loss on the axis, the
# terms of Sands' damping-partition integral I4 (SLAC-121).
P_ARC, RHO_ARC, L_ARC, DELTA = 5000.0, 5.0, 0.2, 0.01


def loss_on_orbit(kind, K1, holder, delta):
    h = 1 / RHO_ARC
    if kind == "SBend":
        b = Zelvo.SBend(L_ARC, L_ARC * h, -P_ARC, 0.0, 0.0, K1)
    else:
        b = Zelvo.RBend(L_ARC, L_ARC * h, -P_ARC)
        b.set_K1(K1)
    lattice = Zelvo.Lattice()
    if holder == "bend":
        b.set_cfx_nsteps(3)
        b.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
        lattice.append(b)
    else:
        for e in (Zelvo.Drift(0.1), b, Zelvo.Drift(0.1)):
            lattice.append(e)
        lattice.set_cfx_nsteps(4)
        lattice.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
    P = P_ARC * (1 + delta)
    M = np.zeros((1, 6))
    M[0, 0] = 1000.0 * delta * h / (h * h + K1)
    M[0, 5] = P
    return np.hypot(P, ME) - lattice.track(Zelvo.Bunch6d(ME, 1.0, -1.0, M)).get_phase_space("%E")[0, 0]


@pytest.mark.parametrize("kind", ["SBend", "RBend"])
@pytest.mark.parametrize("K1", [0.0, 0.1, -0.1])
@pytest.mark.parametrize("holder", ["bend", "lattice"])
def test_off_the_arc_an_electron_radiates_over_its_own_path_in_its_own_field(kind, K1, holder):
    h = 1 / RHO_ARC
    x = DELTA * h / (h * h + K1)  # m
    energy = np.hypot(P_ARC * (1 + DELTA), ME) / np.hypot(P_ARC, ME)
    expected = energy**2 * (1 + K1 * RHO_ARC * x) ** 2 * (1 + h * x)
    if K1 == 0:
        assert expected == pytest.approx((1 + x / RHO_ARC) ** 3, rel=1e-8)  # (1 + x/rho)^3 = 1.030301
    ratio = loss_on_orbit(kind, K1, holder, DELTA) / loss_on_orbit(kind, K1, holder, 0.0)
    assert ratio == pytest.approx(expected, rel=1e-4)


# ---------------------------------------------------------------- elements between the kicks of a volume

def nested_bend_volume(nesting, P, L, angle):
    """A volume holding a radiating bend through a lattice: "lattice" places
    the lattice's entries (the bend's exit face is the volume's exit plane
    s1), "nested" the lattice as one element of a lattice, behind a drift."""
    b = Zelvo.SBend(L, angle, -P)
    b.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
    inner = Zelvo.Lattice()
    if nesting == "nested":
        inner.append(Zelvo.Drift(0.3))
    inner.append(b)
    if nesting == "nested":
        inner.append(Zelvo.Drift(0.3))
        outer = Zelvo.Lattice()
        outer.append(inner)
        outer.append(Zelvo.Drift(0.5))
        inner = outer
    volume = Zelvo.Volume()
    volume.add(inner, 0.0, 0.0, 0.0)
    return volume


@pytest.mark.parametrize("nesting", ["lattice", "nested"])
@pytest.mark.parametrize("cfx_dt_mm", [100.0, 50.0])
def test_a_bend_through_a_lattice_in_a_volume_radiates_the_classical_energy(nesting, cfx_dt_mm):
    # A 1 m bend: the last kick before the exit plane stood for half an
    # interval less than the particle spent up to it (0.950 of the loss at
    # 100 mm/c), and a bend in a lattice placed as one element radiated
    # nothing.
    P, L, angle = 5000.0, 1.0, 0.2
    volume = nested_bend_volume(nesting, P, L, angle)
    volume.cfx_dt_mm = cfx_dt_mm
    out = volume.track(electron_bunch(P))
    lost = np.hypot(P, ME) - out.get_phase_space("%E")[0, 0]
    assert lost == pytest.approx(classical_loss(P, L / angle, L), rel=5e-3)


@pytest.mark.parametrize("kind", ["SBend", "ConstantField"])
@pytest.mark.parametrize("where", ["placed", "nested"])
@pytest.mark.parametrize("upstream_m, length_m, cfx_dt_mm", [
    (0.5, 0.05, 100.0),   # it begins on a kick and ends half an interval before the next
    (0.87, 0.05, 100.0),  # between two kicks
    (0.61, 0.02, 300.0),  # a short field in a long interval
])
def test_an_element_crossed_between_two_kicks_gets_its_effect(kind, where, upstream_m, length_m, cfx_dt_mm):
    # No kick finds the electron inside the element: the kick after it
    # gives it the effect of its passage (before, it got nothing).
    P, rho = 5000.0, 5.0
    element, arc_m = radiating_field(kind, P, rho, length_m)
    volume = Zelvo.Volume()
    if where == "placed":
        volume.add(Zelvo.Drift(upstream_m), 0.0, 0.0, 0.0)  # s0 at the origin
        volume.add(element, 0.0, 0.0, upstream_m)
        volume.set_s1(0.0, 0.0, upstream_m + 1.0)
    else:
        inner = Zelvo.Lattice()
        for e in (Zelvo.Drift(upstream_m), element, Zelvo.Drift(1.0)):
            inner.append(e)
        line = Zelvo.Lattice()
        line.append(inner)
        volume.add(line, 0.0, 0.0, 0.0)
    volume.cfx_dt_mm = cfx_dt_mm
    out = volume.track(electron_bunch(P))
    lost = np.hypot(P, ME) - out.get_phase_space("%E")[0, 0]
    assert lost == pytest.approx(classical_loss(P, rho, arc_m), rel=5e-3)


# ---------------------------------------------------------------- a lattice of several elements

# The effect on a lattice gives its kicks at the boundaries between the
# entries, each standing for half a section on either side, through a bend
# and its neighbour at once: the line must lose what its bends radiate,
# (2/3) r_e m c^2 beta^3 gamma^4 sum L/rho^2, with r_e m c^2 = e^2/(4 pi eps0)
# from CODATA.
R_E_MC2 = constants.e / (4 * np.pi * constants.epsilon_0) * 1e-6  # MeV m
P_LINE, L_PIECE, ANGLE_PIECE = 5000.0, 5.0, 0.05  # 5 GeV/c electrons, 5 m bends on rho = 100 m


def line_piece(kind):
    if kind == "bend":
        return Zelvo.SBend(L_PIECE, ANGLE_PIECE, -P_LINE)
    return Zelvo.Drift(L_PIECE) if kind == "drift" else Zelvo.Quadrupole(L_PIECE, 0.1)


@pytest.mark.parametrize("kinds", [("bend", "drift"), ("drift", "bend"), ("bend", "quadrupole"),
                                   ("bend", "bend"), ("bend",) * 4])
@pytest.mark.parametrize("kicks", [4, 40])
@pytest.mark.parametrize("backward", [False, True])
def test_a_lattice_of_several_elements_radiates_what_its_bends_radiate(kinds, kicks, backward):
    lattice = Zelvo.Lattice()
    for kind in kinds:
        lattice.append(line_piece(kind))
    lattice.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
    lattice.set_cfx_nsteps(kicks)
    B = electron_bunch(P_LINE)
    out = lattice.btrack(B) if backward else lattice.track(B)
    E = np.hypot(P_LINE, ME)
    gamma, beta, rho = E / ME, P_LINE / E, L_PIECE / ANGLE_PIECE
    expected = 2 / 3 * R_E_MC2 * beta**3 * gamma**4 * kinds.count("bend") * L_PIECE / rho**2
    lost = (E - out.get_phase_space("%E")[0, 0]) * (-1 if backward else 1)
    assert lost == pytest.approx(expected, rel=5e-3)


@pytest.mark.parametrize("holder", ["bend", "lattice"])
@pytest.mark.parametrize("photons", [False, True])
def test_the_mean_loss_is_the_same_bits_for_any_thread_count(holder, photons):
    # Each part works on scratch of its own (the pieces of a particle's step
    # over the elements of a lattice's stretch, its photon list): the
    # partition of the bunch changes nothing.
    from conftest import thread_counts
    lattice = Zelvo.Lattice()
    for kind in ("bend", "quadrupole", "bend"):
        lattice.append(line_piece(kind))
    effect = Zelvo.IncoherentSynchrotronRadiation(False, photons)
    if holder == "bend":
        lattice[0].set_cfx_nsteps(5)
        lattice[0].add_collective_effect(effect)
    else:
        lattice.set_cfx_nsteps(7)
        lattice.add_collective_effect(effect)
    M = np.zeros((257, 6))
    M[:, 0] = np.linspace(-2.0, 2.0, 257)
    M[:, 3] = np.linspace(0.5, -0.5, 257)
    M[:, 5] = P_LINE * (1 + 1e-3 * np.sin(np.arange(257.0)))
    B = Zelvo.Bunch6d(ME, 1.0, -1.0, M)
    saved = Zelvo.cvar.number_of_threads
    try:
        runs = []
        for threads in thread_counts(1, 2, 3, 8):
            Zelvo.cvar.number_of_threads = threads
            runs.append(lattice.track(B).get_phase_space("%x %xp %y %yp %t %Pc", "all"))
    finally:
        Zelvo.cvar.number_of_threads = saved
    assert runs[0].shape[0] > 257 if photons else runs[0].shape[0] == 257  # the photons joined the bunch
    for run in runs[1:]:
        np.testing.assert_array_equal(run, runs[0])


def test_a_nested_lattice_radiates_through_its_own_entries():
    inner = Zelvo.Lattice()
    for kind in ("drift", "bend"):
        inner.append(line_piece(kind))
    lattice = Zelvo.Lattice()
    lattice.append(inner)
    lattice.append(line_piece("bend"))
    lattice.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation())
    lattice.set_cfx_nsteps(2)  # one kick inside the nested lattice's stretch of a drift and a bend
    out = lattice.track(electron_bunch(P_LINE))
    E = np.hypot(P_LINE, ME)
    expected = 2 / 3 * R_E_MC2 * (P_LINE / E)**3 * (E / ME)**4 * 2 * L_PIECE / (L_PIECE / ANGLE_PIECE)**2
    assert E - out.get_phase_space("%E")[0, 0] == pytest.approx(expected, rel=5e-3)


# ---------------------------------------------------------------- quantum excitation

P_QE, B_QE, L_QE = 3000.0, 1.0, 1.0  # 3 GeV/c in 1 T over 1 m: about 6 photons


def spectrum_moment(n):
    """<x^n> of the photon number spectrum F(x) = int_x^inf K_5/3, by parts
    int x^n F = int x^(n+1) K_5/3/(n+1)."""
    def m(k):
        v, _ = integrate.quad(lambda t: t ** (k + 1) * special.kv(5.0 / 3.0, t) / (k + 1), 0, np.inf, limit=200)
        return v
    return m(n) / m(0)


def photon_statistics():
    E = np.hypot(P_QE, ME)
    gamma = E / ME
    rho = P_QE / (299.792458 * B_QE)
    nbar = 5 * ALPHA * gamma / (2 * np.sqrt(3)) * L_QE / rho
    eps_c = 1.5 * HBAR_C * gamma**3 / rho
    return nbar, eps_c, rho


def quantum_bend(kicks, photons=False):
    nbar, eps_c, rho = photon_statistics()
    b = Zelvo.SBend(L_QE, L_QE / rho, -P_QE)
    b.set_nsteps(kicks)
    b.set_cfx_nsteps(kicks)
    b.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation(True, photons))
    lattice = Zelvo.Lattice()
    lattice.append(b)
    return lattice


def test_the_moments_of_the_spectrum():
    assert spectrum_moment(1) == pytest.approx(8 / (15 * np.sqrt(3)), rel=1e-8)
    assert spectrum_moment(2) == pytest.approx(11 / 27, rel=1e-8)


@pytest.mark.parametrize("kicks", [1, 5, 20, 100])
def test_the_energy_spread_is_that_of_the_photons_whatever_the_kicks(seeded_threads, kicks):
    nbar, eps_c, rho = photon_statistics()
    n = 20000
    out = quantum_bend(kicks).track(electron_bunch(P_QE, n))
    loss = np.hypot(P_QE, ME) - out.get_phase_space("%E")[1:, 0]  # id 0 keeps the mean loss
    # Compound Poisson: sigma^2 = nbar <u^2>, mean nbar <u>.
    sigma = np.sqrt(nbar * spectrum_moment(2)) * eps_c
    assert sigma == pytest.approx(9.5e-3, rel=0.02)  # MeV: 9.5 keV
    assert np.std(loss) == pytest.approx(sigma, rel=0.05)
    mean = classical_loss(P_QE, rho, L_QE)
    assert nbar * spectrum_moment(1) * eps_c == pytest.approx(mean, rel=1e-5)
    assert np.mean(loss) == pytest.approx(mean, abs=5 * sigma / np.sqrt(n))


def test_on_a_lattice_the_photons_are_those_of_its_bend(seeded_threads):
    # Kicks of the lattice over drift, bend and drift: each standing for part
    # of the bend and part of a drift, they must give the bend's photons.
    nbar, eps_c, rho = photon_statistics()
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Drift(0.7))
    lattice.append(Zelvo.SBend(L_QE, L_QE / rho, -P_QE))
    lattice.append(Zelvo.Drift(0.3))
    lattice.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation(True))
    lattice.set_cfx_nsteps(3)
    n = 20000
    out = lattice.track(electron_bunch(P_QE, n))
    loss = np.hypot(P_QE, ME) - out.get_phase_space("%E")[1:, 0]
    sigma = np.sqrt(nbar * spectrum_moment(2)) * eps_c
    assert np.std(loss) == pytest.approx(sigma, rel=0.05)
    assert np.mean(loss) == pytest.approx(classical_loss(P_QE, rho, L_QE), abs=5 * sigma / np.sqrt(n))


def test_every_emitted_photon_joins_the_bunch_at_the_physical_rate(seeded_threads):
    nbar, eps_c, rho = photon_statistics()
    n, kicks = 2000, 20
    out = quantum_bend(kicks, photons=True).track(electron_bunch(P_QE, n))
    X = out.get_phase_space("%m %id %Pc", "all")
    electrons, photons = X[:n], X[n:]
    assert np.all(photons[:, 0] == 0) and np.all(photons[:, 2] > 0)
    # Photons per electron and metre: 5 alpha gamma/(2 sqrt 3 rho) (id 0, the
    # reference particle, gives one photon of the mean energy per kick).
    counted = photons[photons[:, 1] > 0]
    per_metre = len(counted) / (n - 1) / L_QE
    gamma = np.hypot(P_QE, ME) / ME
    assert per_metre == pytest.approx(5 * ALPHA * gamma / (2 * np.sqrt(3) * rho), rel=0.04)
    assert np.mean(counted[:, 2]) == pytest.approx(spectrum_moment(1) * eps_c, rel=0.04)
    # Each electron's photons carry what it lost.
    lost = np.hypot(P_QE, ME) - np.hypot(electrons[:, 2], ME)
    radiated = np.bincount(photons[:, 1].astype(int), weights=photons[:, 2], minlength=n)
    np.testing.assert_allclose(radiated, lost, rtol=1e-6, atol=1e-12)


# ---------------------------------------------------------------- photons of nothing

@pytest.mark.parametrize("quantum", [False, True])
def test_no_radiating_particle_gives_no_photon(quantum):
    q = Zelvo.Quadrupole(1.0, 1.0)
    q.set_cfx_nsteps(2)
    q.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation(quantum, True))
    lattice = Zelvo.Lattice()
    lattice.append(q)
    M = np.zeros((3, 6))
    M[:, 5] = 100.0
    neutral = Zelvo.Bunch6d(ME, 1.0, 0.0, M)
    out = lattice.track(neutral)
    assert out.size() == 3
