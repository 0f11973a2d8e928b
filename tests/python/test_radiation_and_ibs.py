"""Synchrotron radiation and intra-beam scattering as a script uses them: the
synchrotron spectrum against SciPy, an electron radiating in a dipole of a
lattice (its loss against the Larmor power, the photons joining the bunch),
intra-beam scattering through CollectiveEffect.compute_force and on a drift,
its relaxation of a hot transverse plane against the Coulomb isotropization
rate and its energy in the bunch frame for any collision count, Ctrl-C in
its particle loop, and the constructors with their error texts."""

import numpy as np
import pytest
from scipy import constants as sc
from scipy import integrate, special

import Zelvo
from binding_texts import overload_text

_Z = Zelvo._Zelvo
ADD = "\nAdditional information:\n"
NEW_IBS = ["IntraBeamScattering::IntraBeamScattering(size_t,size_t,size_t,int)",
           "IntraBeamScattering::IntraBeamScattering(size_t,size_t,size_t)",
           "IntraBeamScattering::IntraBeamScattering(size_t,size_t)",
           "IntraBeamScattering::IntraBeamScattering(size_t)",
           "IntraBeamScattering::IntraBeamScattering()"]
NEW_ISR = ["IncoherentSynchrotronRadiation::IncoherentSynchrotronRadiation(bool,bool)",
           "IncoherentSynchrotronRadiation::IncoherentSynchrotronRadiation(bool)",
           "IncoherentSynchrotronRadiation::IncoherentSynchrotronRadiation()"]


# ---------------------------------------------------------------- the spectrum

@pytest.mark.parametrize("x", [1.0, 0.01, 10.0, 0.3, 3.0, 40.0])
def test_the_spectrum_is_the_integral_of_k53(x):
    reference, _ = integrate.quad(lambda t: special.kv(5.0 / 3.0, t), x, np.inf, epsabs=0, epsrel=2e-14, limit=200)
    assert Zelvo.IncoherentSynchrotronRadiation.synchrotron_spectrum(x) == pytest.approx(reference, rel=1e-12)


def test_the_spectrum_vanishes_outside_its_range():
    F = Zelvo.IncoherentSynchrotronRadiation.synchrotron_spectrum
    assert F(1.0) == pytest.approx(0.65142281535533, rel=1e-13)
    for x in (800.0, 1e5, 0.0, -2.0, float("nan"), float("inf")):
        assert F(x) == 0.0


# ---------------------------------------------------------------- radiation in a lattice

def electrons(P_MeV, n):
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-0.5, 0.5, n)
    M[:, 5] = P_MeV
    return Zelvo.Bunch6d(Zelvo.electronmass, float(n), -1.0, M)


def dipole(B_T, L_m, effect, kicks):
    field = Zelvo.ConstantField(L_m)
    field.set_static_Bfield(0.0, B_T, 0.0)
    field.set_nsteps(50)
    field.set_cfx_nsteps(kicks)
    field.add_collective_effect(effect)
    lattice = Zelvo.Lattice()
    lattice.append(field)
    return lattice


def test_an_electron_in_a_dipole_loses_the_larmor_power_and_its_photons_join_the_bunch():
    P, B, L, kicks, n = 1000.0, 1.0, 1.0, 20, 3
    out = dipole(B, L, Zelvo.IncoherentSynchrotronRadiation(False, True), kicks).track(electrons(P, n))
    # n electrons and one photon per electron and kick (kicks + 1 kicks),
    # each kick's photons after it, in the order of the electrons.
    X = out.get_phase_space("%m %Q %id %Pc", "all")
    assert X.shape == (n + n * (kicks + 1), 4)
    np.testing.assert_array_equal(X[n:, 0], 0.0)
    np.testing.assert_array_equal(X[n:, 1], 0.0)
    np.testing.assert_array_equal(X[n:, 2], np.tile(np.arange(n), kicks + 1))
    assert np.all(X[n:, 3] > 0)
    # Relativistic Larmor power on the circle of radius rho, over the path of
    # the arc that crosses the element's length L: rho asin(L/rho).
    e, eps0, c, me = 1.602176634e-19, 8.8541878128e-12, 299792458.0, 9.1093837015e-31
    gamma = np.hypot(P, Zelvo.electronmass) / Zelvo.electronmass
    beta = np.sqrt(1 - 1 / gamma**2)
    a = e * beta * c * B / (gamma * me)
    P_W = e**2 * gamma**4 * a**2 / (6 * np.pi * eps0 * c**3)
    rho = P / (299.792458 * B)
    loss = P_W / (beta * c) * rho * np.arcsin(L / rho) / e * 1e-6  # MeV
    E = np.hypot(P, Zelvo.electronmass)
    np.testing.assert_allclose(E - out.get_phase_space("%E")[:n, 0], loss, rtol=2e-4)
    assert loss == pytest.approx(1.285e-3, rel=1e-3)  # about 1.3 keV


def test_in_a_volume_the_photons_carry_the_energy_the_electrons_lose():
    field = Zelvo.ConstantField(1.0)
    field.set_static_Bfield(0.0, 1.0, 0.0)
    field.add_collective_effect(Zelvo.IncoherentSynchrotronRadiation(False, True))
    volume = Zelvo.Volume()
    volume.add(field, 0.0, 0.0, 0.0)
    volume.odeint_algorithm, volume.dt_mm, volume.cfx_dt_mm, volume.t_max_mm = "analytic", 10.0, 100.0, 900.0
    n = 3
    out = volume.track(Zelvo.Bunch6dT(electrons(1000.0, n)))
    X = out.get_phase_space("%m %Q %id %Px %Py %Pz", "all")
    photons = X[n:]
    assert len(photons) % n == 0 and len(photons) >= 9 * n
    np.testing.assert_array_equal(photons[:, :2], 0.0)
    np.testing.assert_array_equal(photons[:, 2], np.tile(np.arange(n), len(photons) // n))
    E0 = np.hypot(1000.0, Zelvo.electronmass)
    lost = E0 - np.sqrt(np.sum(X[:n, 3:] ** 2, axis=1) + Zelvo.electronmass**2)
    radiated = np.array([np.linalg.norm(photons[photons[:, 2] == i, 3:], axis=1).sum() for i in range(n)])
    assert np.all(lost > 1e-3)  # about 1.2 keV over 0.9 m
    np.testing.assert_allclose(radiated, lost, rtol=1e-6)


@pytest.mark.parametrize("flags, sampled, photons", [
    ((), False, False), ((False,), False, False), ((True,), True, False), ((False, True), False, True),
    ((True, True), True, True)])
def test_the_two_flags_choose_sampling_and_photons(flags, sampled, photons):
    Zelvo.rng_set_seed(5)
    n, kicks = 4, 5
    out = dipole(1.0, 1.0, Zelvo.IncoherentSynchrotronRadiation(*flags), kicks).track(electrons(1000.0, n))
    loss = np.hypot(1000.0, Zelvo.electronmass) - out.get_phase_space("%E")[:n, 0]
    if photons and sampled:
        # Every emitted photon, a Poisson number per kick; the electron of
        # id 0 gives one of the mean loss per kick.  They carry the losses.
        X = out.get_phase_space("%id %Pc", "all")[n:]
        assert np.count_nonzero(X[:, 0] == 0) == kicks + 1
        np.testing.assert_allclose(np.bincount(X[:, 0].astype(int), weights=X[:, 1], minlength=n), loss, rtol=1e-6)
    else:
        assert out.size() == (n + n * (kicks + 1) if photons else n)
    # The electron of id 0 keeps the mean loss; the others fluctuate when
    # each step's loss is one sampled photon.
    assert np.all(loss > 0)
    if sampled:
        assert np.ptp(loss[1:]) > 1e-3 * loss[0]
    else:
        np.testing.assert_allclose(loss, loss[0], rtol=1e-9)


def test_a_loose_effect_has_no_field_to_radiate_in():
    isr = Zelvo.IncoherentSynchrotronRadiation(True, True)
    with pytest.raises(RuntimeError, match="IncoherentSynchrotronRadiation needs the element it is attached to"):
        _Z.CollectiveEffect_compute_force(isr, electrons(100.0, 2), 0.0, 10.0)


def test_the_per_bunch_forms_of_the_radiation(harness):
    isr = Zelvo.IncoherentSynchrotronRadiation(True, True)
    F = harness.force_matrix(2)
    with pytest.raises(RuntimeError):  # no element: nothing to radiate in
        isr.compute_force(F, electrons(100.0, 2), 0.0, 10.0)
    np.testing.assert_array_equal(harness.read_matrix(F), np.full((2, 3), 7.0))  # nothing written
    # The family's per-bunch forms, with their overload message.
    forms = ["IncoherentSynchrotronRadiation::compute_force(MatrixNd &,Bunch6d const &,double,double,"
             "ParticleSelector const &)",
             "IncoherentSynchrotronRadiation::compute_force(MatrixNd &,Bunch6d const &,double,double)",
             "IncoherentSynchrotronRadiation::compute_force(MatrixNd &,Bunch6dT const &,double)"]
    with pytest.raises(TypeError) as info:
        _Z.IncoherentSynchrotronRadiation_compute_force(isr, np.zeros((2, 3)), electrons(100.0, 2), 0.0, 1.0)
    assert str(info.value) == ("in method 'IncoherentSynchrotronRadiation_compute_force', argument 2 of type "
                               "'MatrixNd &'" + ADD + overload_text("IncoherentSynchrotronRadiation_compute_force",
                                                                    forms))


# ---------------------------------------------------------------- intra-beam scattering

def hot_bunch(n=400, seed=3):
    """Protons at 100 MeV/c, transversely hot, longitudinally cold."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, 0] = rng.uniform(-1, 1, n)
    M[:, 1] = rng.normal(0, 0.05, n)
    M[:, 2] = rng.uniform(-1, 1, n)
    M[:, 3] = rng.normal(0, 0.05, n)
    M[:, 4] = rng.uniform(-1, 1, n)
    M[:, 5] = 100.0
    return Zelvo.Bunch6d(Zelvo.protonmass, 1e9, 1.0, M)


def test_intra_beam_scattering_through_compute_force():
    b = hot_bunch()
    F, made = _Z.CollectiveEffect_compute_force(Zelvo.IntraBeamScattering(8, 8, 8, 0), b, 0.0, 100.0)
    assert F.shape == (400, 3) and not F.any() and made.size() == 0  # N = 0: off
    Zelvo.rng_set_seed(8)
    F1, _ = Zelvo.CollectiveEffect.compute_force(Zelvo.IntraBeamScattering(8, 8, 8), b, 0.0, 100.0)
    Zelvo.rng_set_seed(8)
    F2, _ = Zelvo.CollectiveEffect.compute_force(Zelvo.IntraBeamScattering(8, 8, 8), b, 0.0, 100.0)
    assert np.isfinite(F1).all() and np.abs(F1).max() > 0
    np.testing.assert_array_equal(F1, F2)  # a seed and a thread count fix the draws
    F, _ = _Z.CollectiveEffect_compute_force(Zelvo.IntraBeamScattering(8, 8, 8), Zelvo.Bunch6dT(b), 1.0)
    assert F.shape == (400, 3) and np.isfinite(F).all()


@pytest.mark.parametrize("args, nodes", [((True,), "1 x 16 x 16"), ((32, 1), "32 x 1 x 16"),
                                          ((8, 8, 1, 5), "8 x 8 x 1"), ((0, 0, 0, -7), "0 x 0 x 0")])
def test_fewer_than_two_nodes_along_an_axis_warn_and_leave_every_force_zero(capfd, args, nodes):
    # The shorter forms fill in 16 nodes for the axes not given.
    F, _ = Zelvo.CollectiveEffect.compute_force(Zelvo.IntraBeamScattering(*args), hot_bunch(), 0.0, 100.0)
    assert not F.any()
    assert "at least 2 mesh nodes along every axis (it has %s)" % nodes in capfd.readouterr().err


def test_on_a_drift_the_transverse_heat_flows_into_the_longitudinal_plane():
    drift = Zelvo.Drift(1.0)
    drift.set_cfx_nsteps(4)
    drift.add_collective_effect(Zelvo.IntraBeamScattering(4, 4, 4))
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    b = hot_bunch(2000)
    out = lattice.track(b)
    assert out.size() == b.size() and out.get_ngood() == b.size()
    # Momenta in the bunch frame (P = 100 MeV/c, gamma close to 1): the
    # longitudinal spread grows from zero, the transverse one shrinks.
    before, after = b.get_phase_space("%Px %Py %Pz"), out.get_phase_space("%Px %Py %Pz")
    assert np.std(after[:, 2]) > np.std(before[:, 2]) + 1e-6
    assert np.std(after[:, 0]) < np.std(before[:, 0])


# A bunch of a cooler's or a linac's: 100 MeV/c protons, 10^9 in a 2 mm cube
# (1.24e17 m^-3 in their frame), 0.026 eV transverse and no longitudinal
# temperature in their frame, in steps of 100 mm.
M_P = sc.physical_constants["proton mass energy equivalent in MeV"][0]
R_C = sc.e / (4 * np.pi * sc.epsilon_0) * 1e-6  # e^2/(4 pi eps0), MeV m
P_0, KT_PERP, N_REAL, STEP = 100.0, 0.026e-6, 1e9, 100.0  # MeV/c, MeV, protons, mm
BETA, GAMMA = P_0 / np.hypot(P_0, M_P), np.hypot(P_0, M_P) / M_P


def cold_longitudinally(n=40000, seed=5, kT=KT_PERP):
    rng = np.random.default_rng(seed)
    px, py = rng.normal(0, np.sqrt(M_P * kT), (2, n))
    pz = GAMMA * BETA * np.sqrt(M_P**2 + px**2 + py**2)  # at rest along z in the bunch frame
    M = np.column_stack([rng.uniform(-1, 1, n), 1000 * px / pz, rng.uniform(-1, 1, n), 1000 * py / pz,
                         rng.uniform(-1, 1, n) / BETA, np.sqrt(px**2 + py**2 + pz**2)])
    return Zelvo.Bunch6d(M_P, N_REAL, 1.0, M)


def bunch_frame_after_step(bunch, effect):
    """The momenta (MeV/c) and kinetic energies (MeV) in the bunch frame
    after one step of the effect's forces (the momentum change F dt)."""
    Zelvo.rng_set_seed(21)
    F, _ = Zelvo.CollectiveEffect.compute_force(effect, bunch, 0.0, STEP)
    P = bunch.get_phase_space("%Px %Py %Pz")
    dt = STEP / (P[:, 2] / np.sqrt(M_P**2 + (P**2).sum(1)))  # mm/c
    P = P + F * dt[:, None] / 1000
    E = np.sqrt(M_P**2 + (P**2).sum(1))
    return P[:, 0], P[:, 1], GAMMA * (P[:, 2] - BETA * E), GAMMA * (E - BETA * P[:, 2]) - M_P


def test_the_transverse_heat_flows_into_the_cold_plane_at_the_coulomb_rate():
    # The isotropization of a one-component plasma (NRL formulary, nu_T for
    # T_par << T_perp): dT_par/dt = 2 nu_T T_perp = 2 pi^(3/2) r^2 n
    # ln(Lambda)/sqrt(m T_perp), with ln(Lambda) = ln(lambda_D/b_90) (Debye
    # length, 90-degree impact parameter r/(2 T_perp)), per metre of the lab
    # over beta gamma.  The model (collisions on the local density at rest in
    # the local mean frame, cut at the Debye length) need not give it to
    # better than its Coulomb logarithm: its pairs scatter by the Rutherford
    # law of their own relative speed, the slow ones (which the heating of a
    # cold plane weights as 1/u) by less, some 2.5 units of logarithm below
    # the formulary's thermal one.  At 2.6 eV, where the logarithm is 12, a
    # factor 1.5 either way, and the meshes within 30 % of each other (10^5
    # particles: the noise of the mean flows of fewer per cell adds some
    # relative speed to their pairs).
    kT = 100 * KT_PERP
    n = N_REAL / (8e-9 * GAMMA)  # m^-3, bunch frame
    debye = np.sqrt(kT / (4 * np.pi * n * R_C))
    coulomb_log = np.log(debye * 2 * kT / R_C)
    expected = 2 * np.pi**1.5 * R_C**2 * n * coulomb_log / np.sqrt(M_P * kT) / (BETA * GAMMA)  # MeV/m
    bunch = cold_longitudinally(n=100000, kT=kT)
    rates = []
    for nodes in (8, 16):
        _, _, pz, _ = bunch_frame_after_step(bunch, Zelvo.IntraBeamScattering(nodes, nodes, nodes))
        rates.append(np.mean(pz**2) / M_P / (STEP / 1000))
        assert 1 / 1.5 < rates[-1] / expected < 1.5, (nodes, rates[-1], expected)
    assert abs(rates[1] / rates[0] - 1) < 0.3


@pytest.mark.parametrize("ncoll", [5, 20, 200])
def test_a_step_keeps_the_kinetic_energy_in_the_bunch_frame_for_any_collision_count(ncoll):
    # Collisions within the bunch are elastic: whatever ncoll draws one by
    # one and the rest in aggregate, the energy stays (but for the mean flows
    # of the mesh nodes, some 0.2 %).
    bunch = cold_longitudinally()
    P = bunch.get_phase_space("%Px %Py %Pz")
    before = (np.sqrt(M_P**2 + (P**2).sum(1)) * GAMMA - GAMMA * BETA * P[:, 2] - M_P).sum()
    *_, kinetic = bunch_frame_after_step(bunch, Zelvo.IntraBeamScattering(16, 16, 16, ncoll))
    assert kinetic.sum() == pytest.approx(before, rel=0.01)


# A bunch of protons at 100 MeV/c, uniform over a 2 mm cube, Maxwellian in
# their frame (x', y' of sigma theta, sigma_P/P 5e-5: 0.0266 eV in every
# plane for theta = 0.05 mrad), for the equilibrium and the relaxation of
# its temperatures at the densities of a cooled bunch (1.2e17 m^-3) and of a
# much denser one (1.06e19 m^-3), drifting 1 m or 0.1 m in ten kicks.
def maxwellian_cube(density, n=20000, theta=0.05, seed=11):
    rng = np.random.default_rng(seed)
    x, y, z = rng.uniform(-1, 1, (3, n))
    P = P_0 * (1 + rng.normal(0, 5e-5, n))
    M = np.column_stack([x, rng.normal(0, theta, n), y, rng.normal(0, theta, n), z / BETA, P])
    return Zelvo.Bunch6d(M_P, density * 8e-9 * GAMMA, 1.0, M)


def bunch_frame_temperatures(bunch):
    """k T_x, k T_y, k T_z (MeV) and the total kinetic energy (MeV) in the
    frame of the bunch's mean velocity."""
    P = bunch.get_phase_space("%Px %Py %Pz")
    E = np.sqrt(M_P**2 + (P**2).sum(1))
    b = P.sum(0) / E.sum()
    g = 1 / np.sqrt(1 - b @ b)
    Pb = P @ b
    E1 = g * (E - Pb)
    P1 = P + ((g - 1) * Pb / (b @ b) - g * E)[:, None] * b[None, :]
    return (P1**2).mean(0) / M_P, (P1**2).sum(1) @ (1 / (E1 + M_P))


def drifted_with_ibs(bunch, nodes, length_m):
    drift = Zelvo.Drift(length_m)
    drift.set_cfx_nsteps(10)
    drift.add_collective_effect(Zelvo.IntraBeamScattering(nodes, nodes, nodes, -1))
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    return lattice.track(bunch)


@pytest.mark.parametrize("nodes", [8, 16])
def test_a_dense_bunch_in_equilibrium_keeps_its_temperature(seeded_threads, nodes):
    # Collisions conserve energy and momentum: an isotropic Maxwellian stays
    # as it is, however dense and however few particles share a mesh cell
    # (some 6 on 16^3 here).
    bunch = maxwellian_cube(1.06e19)
    T0, K0 = bunch_frame_temperatures(bunch)
    T1, K1 = bunch_frame_temperatures(drifted_with_ibs(bunch, nodes, 0.1))
    assert K1 == pytest.approx(K0, rel=0.01)
    np.testing.assert_allclose(T1, T0.mean(), rtol=0.02)  # the sampled planes within their spread


def nrl_isotropization(T_perp, T_par, n, ct_m):
    """T_perp, T_par after ct_m metres of c t by the NRL formulary's
    isotropization of like particles, dT_perp/dt = -nu_T (T_perp - T_par) =
    -dT_par/dt/2, nu_T = 2 sqrt(pi) r^2 n ln(Lambda)/(m^1/2 T_par^3/2) A^-2
    (-3 + (A + 3) atan(A^1/2)/A^1/2), A = T_perp/T_par - 1, with ln(Lambda) =
    ln(lambda_D/b_90) at the mean temperature."""
    T = (2 * T_perp + T_par) / 3
    coulomb_log = np.log(np.sqrt(T / (4 * np.pi * n * R_C)) * 2 * T / R_C)

    def rates(t, y):
        Tp, Tz = y
        A = Tp / Tz - 1
        nu = (2 * np.sqrt(np.pi) * R_C**2 * n * coulomb_log / (np.sqrt(M_P) * Tz**1.5) / A**2 *
              (-3 + (A + 3) * np.arctan(np.sqrt(A)) / np.sqrt(A)))
        return [-nu * (Tp - Tz), 2 * nu * (Tp - Tz)]
    return integrate.solve_ivp(rates, (0, ct_m), [T_perp, T_par], rtol=1e-9).y[:, -1]


@pytest.mark.parametrize("density, length_m", [(1.2e17, 1.0), (1.06e19, 0.1)])
@pytest.mark.parametrize("nodes", [8, 16])
def test_a_hot_transverse_bunch_relaxes_and_keeps_its_energy(seeded_threads, density, length_m, nodes):
    # Twice the temperature across as along: the heat flows into the cold
    # plane, the total stays.
    bunch = maxwellian_cube(density, theta=0.05 * np.sqrt(2))
    T0, K0 = bunch_frame_temperatures(bunch)
    T1, K1 = bunch_frame_temperatures(drifted_with_ibs(bunch, nodes, length_m))
    assert K1 == pytest.approx(K0, rel=0.01)
    # At the NRL rate (by which the drift takes away some 15 % and 55 % of
    # the difference), as far as the Coulomb logarithm goes: the model's
    # impact parameters reach out to the mesh cell, the formulary's to the
    # Debye length.
    perp, par = nrl_isotropization(T0[:2].mean(), T0[2], density, length_m / (BETA * GAMMA))
    assert 1 / 1.5 < (T1[2] - T0[2]) / (par - T0[2]) < 1.5


# ---------------------------------------------------------------- constructors and texts

def ibs_error(argument, kind):
    return "in method 'new_IntraBeamScattering', argument %d of type '%s'" % (argument, kind)


def isr_error(argument):
    return "in method 'new_IncoherentSynchrotronRadiation', argument %d of type 'bool'" % argument


@pytest.mark.parametrize("call, exception, text, overload", [
    (lambda: Zelvo.IntraBeamScattering(16.0), TypeError, ibs_error(1, "size_t"), "new_IntraBeamScattering"),
    (lambda: Zelvo.IntraBeamScattering(8, "8"), TypeError, ibs_error(2, "size_t"), "new_IntraBeamScattering"),
    (lambda: Zelvo.IntraBeamScattering(8, 8, None), TypeError, ibs_error(3, "size_t"), "new_IntraBeamScattering"),
    (lambda: Zelvo.IntraBeamScattering(-1), OverflowError, ibs_error(1, "size_t"), None),
    (lambda: Zelvo.IntraBeamScattering(8, 8, 2**64), OverflowError, ibs_error(3, "size_t"), None),
    (lambda: Zelvo.IntraBeamScattering(8, 8, 8, 2**31), OverflowError, ibs_error(4, "int"), None),
    (lambda: Zelvo.IntraBeamScattering(8, 8, 8, -2**31 - 1), OverflowError, ibs_error(4, "int"), None),
    (lambda: Zelvo.IntraBeamScattering(8, 8, 8, 1.0), TypeError, ibs_error(4, "int"), "new_IntraBeamScattering"),
    (lambda: _Z.new_IntraBeamScattering(1, 2, 3, 4, 5), TypeError,
     "new_IntraBeamScattering expected at most 4 arguments, got 5", "new_IntraBeamScattering"),
    (lambda: Zelvo.IncoherentSynchrotronRadiation(1), TypeError, isr_error(1), "new_IncoherentSynchrotronRadiation"),
    (lambda: Zelvo.IncoherentSynchrotronRadiation(True, 0), TypeError, isr_error(2),
     "new_IncoherentSynchrotronRadiation"),
    (lambda: Zelvo.IncoherentSynchrotronRadiation(np.bool_(True)), TypeError, isr_error(1),
     "new_IncoherentSynchrotronRadiation"),
    (lambda: _Z.new_IncoherentSynchrotronRadiation(True, True, True), TypeError,
     "new_IncoherentSynchrotronRadiation expected at most 2 arguments, got 3", "new_IncoherentSynchrotronRadiation"),
    (lambda: _Z.delete_IntraBeamScattering(3), TypeError,
     "in method 'delete_IntraBeamScattering', argument 1 of type 'IntraBeamScattering *'", None),
    (lambda: _Z.delete_IncoherentSynchrotronRadiation(Zelvo.IntraBeamScattering()), TypeError,
     "in method 'delete_IncoherentSynchrotronRadiation', argument 1 of type 'IncoherentSynchrotronRadiation *'",
     None),
])
def test_constructor_and_delete_texts(call, exception, text, overload):
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    if overload is None:
        assert str(info.value) == text
    else:
        prototypes = NEW_IBS if overload == "new_IntraBeamScattering" else NEW_ISR
        assert str(info.value) == text + ADD + overload_text(overload, prototypes)


def test_the_accepted_forms():
    for args in [(), (32,), (True,), (8, 8), (8, 8, 8), (8, 8, 8, 0), (8, 8, 8, -5), (0, 0, 0, 10)]:
        assert isinstance(Zelvo.IntraBeamScattering(*args), Zelvo.CollectiveEffect)
    for args in [(), (True,), (False, True)]:
        assert isinstance(Zelvo.IncoherentSynchrotronRadiation(*args), Zelvo.CollectiveEffect)
    assert _Z.delete_IntraBeamScattering(None) is None
    assert _Z.delete_IncoherentSynchrotronRadiation(None) is None
    # Attached effects outlive the script's object.
    effect = Zelvo.IntraBeamScattering(4, 4, 4)
    drift = Zelvo.Drift(0.5)
    drift.add_collective_effect(effect)
    del effect
    drift.set_cfx_nsteps(1)
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    assert lattice.track(hot_bunch(50)).size() == 50
