"""Collective effects as a script uses them: MultipoleKick on an element of a
lattice against the quadrupole it slices, its coefficients, and the
compute_force functions (CollectiveEffect_compute_force, the per-bunch forms
of MultipoleKick_compute_force) with their dispatch and texts.  The wrapped
force matrices and selectors that the per-bunch forms take come from the
array harness, another module of the same binding runtime."""

import gc

import numpy as np
import pytest

import Zelvo
from binding_texts import overload_text

_Z = Zelvo._Zelvo
ADD = "\nAdditional information:\n"
CF = ["CollectiveEffect::compute_force(Bunch6d const &,double,double)",
      "CollectiveEffect::compute_force(Bunch6dT const &,double)"]
MK = ["MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
      "MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double)",
      "MultipoleKick::compute_force(MatrixNd &,Bunch6dT const &,double)"]
NEW_MK = ["MultipoleKick::MultipoleKick(std::vector< std::complex< double > > const &)",
          "MultipoleKick::MultipoleKick()"]

P_MeV = 1000.0


def bunch(x_mm=(1.0, -2.0, 3.0), xp_mrad=0.0, y_mm=0.5, charge=1.0):
    M = np.zeros((len(x_mm), 6))
    M[:, 0] = x_mm
    M[:, 1] = xp_mrad
    M[:, 2] = np.linspace(y_mm, -y_mm, len(x_mm))
    M[:, 5] = P_MeV
    return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, charge, M)


def kick_matrix(K, L, n):
    """The thin-lens slicing of a drift of L m carrying n + 1 kicks (half
    kicks at both ends): kick f = K L / n, drift L / n (x mm, x' mrad)."""
    h = L / n
    M = np.array([[1.0, 0.0], [-K * h / 2, 1.0]])
    for i in range(n):
        M = np.array([[1.0, h], [0.0, 1.0]]) @ M
        M = np.array([[1.0, 0.0], [-K * h * (0.5 if i == n - 1 else 1.0), 1.0]]) @ M
    return M


# ---------------------------------------------------------------- MultipoleKick physics

def test_on_a_drift_in_a_lattice_it_slices_the_thick_quadrupole():
    g, L = 2.0, 0.8  # T/m, m
    K = Zelvo.clight * 1e-6 * g / P_MeV  # 1/m^2, focusing x for a positive charge
    b = bunch(x_mm=np.array([1e-3, -2e-3, 5e-4]), xp_mrad=1e-3, y_mm=0.0)  # linear to 1e-12
    X0 = b.get_phase_space("%x %xp")
    thick = np.array([[np.cos(np.sqrt(K) * L), np.sin(np.sqrt(K) * L) / np.sqrt(K)],
                      [-np.sqrt(K) * np.sin(np.sqrt(K) * L), np.cos(np.sqrt(K) * L)]])
    errors = []
    for n in (2, 8, 32):
        drift = Zelvo.Drift(L)
        drift.set_nsteps(1)
        drift.set_cfx_nsteps(n)
        drift.add_collective_effect(Zelvo.MultipoleKick(np.array([0.0, g])))
        lattice = Zelvo.Lattice()
        lattice.append(drift)
        X = lattice.track(b).get_phase_space("%x %xp")
        np.testing.assert_allclose(X, X0 @ kick_matrix(K, L, n).T, rtol=1e-9, atol=1e-15)
        errors.append(np.abs(X - X0 @ thick.T).max())
    assert errors[1] < errors[0] / 12 and errors[2] < errors[1] / 12  # second order in 1/n


def test_the_coefficients_come_back_as_given():
    Bn = np.array([1 + 2j, 3, 0.5j])
    back = Zelvo.MultipoleKick(Bn).get_Bn()
    assert back.shape == (3, 1) and back.dtype == np.complex128
    np.testing.assert_allclose(back[:, 0], Bn, rtol=1e-15)
    assert Zelvo.MultipoleKick().get_Bn().shape == (0, 1)
    k = Zelvo.MultipoleKick(np.array([1, 2, 3]))  # an int array: zero imaginary parts
    np.testing.assert_array_equal(k.get_Bn()[:, 0], [1, 2, 3])
    k.set_Bn(np.array([4.0, 5.0]))
    np.testing.assert_array_equal(k.get_Bn()[:, 0], [4, 5])
    k.set_Bn(np.array([]))
    assert k.get_Bn().shape == (0, 1)


@pytest.mark.parametrize("argument", [[1.0, 2.0], 3.0, np.ones((3, 1)), None, np.array([object()])],
                         ids=["list", "number", "column", "None", "objects"])
def test_coefficients_that_are_no_one_dimensional_array_are_refused(argument):
    with pytest.raises(TypeError) as info:
        Zelvo.MultipoleKick(argument)
    assert str(info.value).startswith("in method 'new_MultipoleKick', argument 1 of type "
                                      "'std::vector< std::complex< double > > const &'")
    assert str(info.value).endswith(ADD + overload_text("new_MultipoleKick", NEW_MK))
    k = Zelvo.MultipoleKick(np.array([0.0, 1.0]))
    with pytest.raises(TypeError, match="^in method 'MultipoleKick_set_Bn', argument 2 of type "):
        k.set_Bn(argument)
    np.testing.assert_array_equal(k.get_Bn()[:, 0], [0, 1])  # kept


# ---------------------------------------------------------------- CollectiveEffect_compute_force

def test_the_forces_of_an_effect_on_one_bunch():
    k = Zelvo.MultipoleKick(np.array([0.0, 10.0]))
    b = bunch()
    F, made = _Z.CollectiveEffect_compute_force(k, b, 0.0, 10.0)
    assert F.shape == (3, 3) and F.dtype == np.float64 and F.flags.c_contiguous
    # A normal quadrupole: Fx = -Q c beta_z g x (x in m).
    beta = P_MeV / np.hypot(P_MeV, Zelvo.electronmass)
    np.testing.assert_allclose(F[:, 0], -Zelvo.clight * 1e-6 * beta * 10.0 * np.array([1.0, -2.0, 3.0]) / 1000,
                               rtol=1e-14)
    assert isinstance(made, Zelvo.Bunch6d) and made.size() == 0
    F, made = Zelvo.CollectiveEffect.compute_force(k, Zelvo.Bunch6dT(b), 1.0)
    assert F.shape == (3, 3) and isinstance(made, Zelvo.Bunch6dT)
    F, made = _Z.CollectiveEffect_compute_force(k, Zelvo.Bunch6d(0), 0.0, 10.0)
    assert F.shape == (0, 0) and made.size() == 0
    del k
    gc.collect()
    assert made.size() == 0  # the result is the script's own


def engines():
    return [Zelvo.SpaceCharge_P2P(), Zelvo.SpaceCharge_PIC_FreeSpace(8, 8, 8)]


CF_CASES = [
    # (arguments, exception, text); "k" a MultipoleKick, "b" a Bunch6d, "t" a Bunch6dT
    (("k", "t", 0.0, 1.0), TypeError, "in method 'CollectiveEffect_compute_force', argument 2 of type 'Bunch6d const &'" + ADD),
    (("k", "b", 1.0), TypeError, "in method 'CollectiveEffect_compute_force', argument 2 of type 'Bunch6dT const &'" + ADD),
    (("k", None, 0.0, 1.0), TypeError,
     "invalid null reference in method 'CollectiveEffect_compute_force', argument 2 of type 'Bunch6d const &'" + ADD),
    (("k", None, 1.0), TypeError,
     "invalid null reference in method 'CollectiveEffect_compute_force', argument 2 of type 'Bunch6dT const &'" + ADD),
    (("k", "b", "x", 1.0), TypeError, "in method 'CollectiveEffect_compute_force', argument 3 of type 'double'" + ADD),
    (("k", "b", 0.0, np.int64(1)), TypeError, "in method 'CollectiveEffect_compute_force', argument 4 of type 'double'" + ADD),
    (("k", "b", 0.0, 10 ** 400), TypeError, "in method 'CollectiveEffect_compute_force', argument 4 of type 'double'" + ADD),
    (("k", "t", None), TypeError, "in method 'CollectiveEffect_compute_force', argument 3 of type 'double'" + ADD),
    ((None, "b", 0.0, 1.0), TypeError, "in method 'CollectiveEffect_compute_force', argument 1 of type 'CollectiveEffect *'" + ADD),
    (("b", "b", 0.0, 1.0), TypeError, "in method 'CollectiveEffect_compute_force', argument 1 of type 'CollectiveEffect *'" + ADD),
    (("engine0", "b", 0.0, 1.0), TypeError,
     "in method 'CollectiveEffect_compute_force', argument 1 of type 'CollectiveEffect *'" + ADD),
    (("engine1", "t", 1.0), TypeError, "in method 'CollectiveEffect_compute_force', argument 1 of type 'CollectiveEffect *'" + ADD),
    (("k", "b"), TypeError, ""),
    (("k", "b", 0.0, 1.0, 2.0), TypeError, "CollectiveEffect_compute_force expected at most 4 arguments, got 5" + ADD),
]


@pytest.mark.parametrize("args, exception, text", CF_CASES, ids=[str(i) for i in range(len(CF_CASES))])
def test_collective_effect_compute_force_texts(args, exception, text):
    b = bunch()
    objects = {"k": Zelvo.MultipoleKick(np.array([1.0])), "b": b, "t": Zelvo.Bunch6dT(b),
               "engine0": engines()[0], "engine1": engines()[1]}
    args = tuple(objects[a] if isinstance(a, str) and a in objects else a for a in args)
    with pytest.raises(exception) as info:
        _Z.CollectiveEffect_compute_force(*args)
    assert str(info.value) == text + overload_text("CollectiveEffect_compute_force", CF)


def test_numbers_of_the_step():
    k, b = Zelvo.MultipoleKick(np.array([1.0])), bunch()
    reference = _Z.CollectiveEffect_compute_force(k, b, 0.0, 1.0)[0]
    for S, dS in [(True, False), (3, 4), (np.float64(2.5), 1e300)]:
        np.testing.assert_array_equal(_Z.CollectiveEffect_compute_force(k, b, S, dS)[0], reference)


def test_delete_collective_effect():
    assert _Z.delete_CollectiveEffect(None) is None
    with pytest.raises(TypeError, match=r"^in method 'delete_CollectiveEffect', argument 1 of type 'CollectiveEffect \*'$"):
        _Z.delete_CollectiveEffect(bunch())
    k = Zelvo.MultipoleKick(np.array([0.0, 5.0]))
    drift = Zelvo.Drift(1.0)
    drift.set_cfx_nsteps(2)
    drift.add_collective_effect(k)
    del k
    gc.collect()
    lattice = Zelvo.Lattice()
    lattice.append(drift)
    assert lattice.track(bunch()).get_phase_space("%xp")[0, 0] < 0  # the element's own copy kicks


# ---------------------------------------------------------------- the per-bunch forms (wrapped outputs)

def test_the_per_bunch_forms_write_the_force_output(harness):
    k, b = Zelvo.MultipoleKick(np.array([0.3, 10.0])), bunch()
    expected = _Z.CollectiveEffect_compute_force(k, b, 0.0, 1.0)[0]
    F = harness.force_matrix(1)
    made = _Z.MultipoleKick_compute_force(k, F, b, 0.0, 1.0)
    np.testing.assert_array_equal(harness.read_matrix(F), expected)
    assert isinstance(made, Zelvo.Bunch6d) and made.size() == 0
    # With a selector: rows of rejected particles are zero.
    made = k.compute_force(F, b, 0.0, 1.0, harness.positive_x_selector())
    np.testing.assert_array_equal(harness.read_matrix(F), expected * np.array([[1], [0], [1]]))
    made = k.compute_force(F, Zelvo.Bunch6dT(b), 2.0)
    assert isinstance(made, Zelvo.Bunch6dT) and harness.read_matrix(F).shape == (3, 3)
    k.compute_force(F, Zelvo.Bunch6d(0), 0.0, 1.0)
    assert harness.read_matrix(F).shape == (0, 0)


MK_CASES = [
    # (arguments, text before the overload message); "F" a wrapped MatrixNd
    (("k", np.zeros((3, 3)), "b", 0.0, 1.0), "in method 'MultipoleKick_compute_force', argument 2 of type 'MatrixNd &'" + ADD),
    (("k", "b", "b", 0.0, 1.0), "in method 'MultipoleKick_compute_force', argument 2 of type 'MatrixNd &'" + ADD),
    (("k", None, "b", 0.0, 1.0),
     "invalid null reference in method 'MultipoleKick_compute_force', argument 2 of type 'MatrixNd &'" + ADD),
    (("k", "F", "t", 0.0, 1.0), "in method 'MultipoleKick_compute_force', argument 3 of type 'Bunch6d const &'" + ADD),
    (("k", "F", "b", 1.0), "in method 'MultipoleKick_compute_force', argument 3 of type 'Bunch6dT const &'" + ADD),
    (("k", "F", None, 1.0),
     "invalid null reference in method 'MultipoleKick_compute_force', argument 3 of type 'Bunch6dT const &'" + ADD),
    (("k", "F", "b", 0.0, "x"), "in method 'MultipoleKick_compute_force', argument 5 of type 'double'" + ADD),
    (("k", "F", "b", 0.0, 1.0, None),
     "invalid null reference in method 'MultipoleKick_compute_force', argument 6 of type 'ParticleSelector const &'" + ADD),
    (("k", "F", "b", 0.0, 1.0, "b"),
     "in method 'MultipoleKick_compute_force', argument 6 of type 'ParticleSelector const &'" + ADD),
    (("engine0", "F", "b", 0.0, 1.0), "in method 'MultipoleKick_compute_force', argument 1 of type 'MultipoleKick *'" + ADD),
    ((None, "F", "b", 0.0, 1.0), "in method 'MultipoleKick_compute_force', argument 1 of type 'MultipoleKick *'" + ADD),
    (("k", "F", "b"), ""),
    (("k", "F", "b", 0.0, 1.0, "s", 2.0), "MultipoleKick_compute_force expected at most 6 arguments, got 7" + ADD),
]


@pytest.mark.parametrize("args, text", MK_CASES, ids=[str(i) for i in range(len(MK_CASES))])
def test_multipole_kick_compute_force_texts(harness, args, text):
    b = bunch()
    F = harness.force_matrix(2)
    objects = {"k": Zelvo.MultipoleKick(np.array([1.0])), "b": b, "t": Zelvo.Bunch6dT(b), "F": F,
               "s": harness.positive_x_selector(), "engine0": engines()[0]}
    args = tuple(objects[a] if isinstance(a, str) and a in objects else a for a in args)
    with pytest.raises(TypeError) as info:
        _Z.MultipoleKick_compute_force(*args)
    assert str(info.value) == text + overload_text("MultipoleKick_compute_force", MK)
    np.testing.assert_array_equal(harness.read_matrix(F), np.full((2, 3), 7.0))  # nothing written
