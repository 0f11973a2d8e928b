"""The steering tools of a Lattice from Python: monitor and corrector arrays,
the orbit response matrix, orbit correction against NumPy's pseudo-inverse,
scattering, alignment and the placement table, with the binding's dispatch
and error texts as tables of cases."""

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo

from binding_texts import overload_text

C_MEV = 299.792458                  # MeV/c per T m and unit charge
PROTON = 938.272088                 # MeV/c^2
P = 1000.0                          # MeV/c


def particle_bunch(x=0.0, xp=0.0, y=0.0, yp=0.0, n=1):
    M = np.zeros((n, 6))
    M[:, :4] = [x, xp, y, yp]
    M[:, 5] = P
    return Zelvo.Bunch6d(PROTON, 1.0, 1.0, M)


class Line:
    """Thin correctors and zero-length monitors between drifts, the elements
    kept by reference with their positions s (m)."""

    def __init__(self, layout):
        self.lattice = Zelvo.Lattice()
        self.correctors, self.bpms, self.s_corrector, self.s_bpm = [], [], [], []
        s = 0.0
        for item in layout:
            if item == "C":
                self.correctors.append(Zelvo.Corrector())
                self.lattice.append_ref(self.correctors[-1])
                self.s_corrector.append(s)
            elif item == "B":
                self.bpms.append(Zelvo.Bpm())
                self.lattice.append_ref(self.bpms[-1])
                self.s_bpm.append(s)
            else:
                self.lattice.append_ref(Zelvo.Drift(item))
                s += item

    def closed_form_response(self):
        """mm per T mm: the arm times 0.299792458 Q / P in mrad; y opposite."""
        nb, nc = len(self.bpms), len(self.correctors)
        R = np.zeros((2 * nb, 2 * nc))
        for k, sb in enumerate(self.s_bpm):
            for j, sc in enumerate(self.s_corrector):
                arm = max(0.0, sb - sc)
                R[k, j] = 1000.0 * C_MEV / 1000.0 / P * arm
                R[nb + k, nc + j] = -R[k, j]
        return R

    def readings(self, bunch):
        self.lattice.track(bunch)
        return self.lattice.get_bpm_readings()


def forget_last_message():
    """A tracking run makes the message filter forget its last line, so that
    a message repeated on purpose is shown again."""
    Zelvo.Lattice().track(particle_bunch())


def stacked(readings):
    return np.concatenate([readings[:, 0], readings[:, 1]])


# ---------------------------------------------------------------- arrays

def test_corrector_and_monitor_arrays_round_trip():
    line = Line(["C", 1.0, "B", "C", 1.0, "B", 0.5, "B"])
    L = line.lattice
    assert L.get_correctors_strengths().shape == (2, 2)
    H = np.array([[1.0, -2.0], [0.5, 3.0]])
    assert L.set_correctors_strengths(H) is None
    np.testing.assert_allclose(L.get_correctors_strengths(), H, rtol=1e-14)
    # Strengths in T mm, as the corrector's own accessor gives them.
    np.testing.assert_allclose(line.correctors[1].get_strength().ravel(), H[1], rtol=1e-14)
    dH = np.array([[0.25, 0.0], [-1.0, 1.0]])
    L.vary_correctors_strengths(dH)
    np.testing.assert_allclose(L.get_correctors_strengths(), H + dH, rtol=1e-14)
    L.reset_correctors()
    assert np.array_equal(L.get_correctors_strengths(), np.zeros((2, 2)))

    # Resolutions: a number for all (an int converts), an array per monitor;
    # the (n, 1) array read back is accepted as it is.
    L.set_bpm_resolution(2)
    assert np.array_equal(L.get_bpm_resolution(), np.full((3, 1), 2.0))
    L.set_bpm_resolution(np.array([0.1, 0.2, 0.3]))
    r = L.get_bpm_resolution()
    assert r.shape == (3, 1)
    L.set_bpm_resolution(2.0)
    L.set_bpm_resolution(r)
    assert np.array_equal(L.get_bpm_resolution(), r)

    # Noise-free readings of a particle at x = 1 mm, x' = 2 mrad.
    L.set_bpm_resolution(0)
    readings = line.readings(particle_bunch(1.0, 2.0, -1.0, 0.5))
    np.testing.assert_allclose(readings, [[3.0, -0.5], [5.0, 0.0], [6.0, 0.25]], atol=1e-12)


@pytest.mark.parametrize("call", ["get_bpm_readings", "get_bpm_resolution", "get_correctors_strengths",
                                  "get_elements_offsets"])
def test_results_of_an_empty_lattice(call):
    result = getattr(Zelvo.Lattice(), call)()
    assert isinstance(result, np.ndarray) and result.size == 0


BAD_STRENGTHS = [np.zeros((3, 2)), np.zeros((2, 3)), np.zeros(2), np.zeros((0, 2)), 1.0]
BAD_OFFSETS = [np.zeros((3, 7)), np.zeros((4, 6)), np.zeros(7)]


def test_wrong_shapes_change_nothing():
    line = Line(["C", 1.0, "B", "C"])
    L = line.lattice
    L.set_correctors_strengths(np.array([[1.0, 2.0], [3.0, 4.0]]))
    H = L.get_correctors_strengths()
    offsets = L.get_elements_offsets()
    for bad in BAD_STRENGTHS:
        with pytest.raises(ValueError, match="expected a 2-column matrix"):
            L.set_correctors_strengths(bad)
        with pytest.raises(ValueError, match="expected a 2-column matrix"):
            L.vary_correctors_strengths(bad)
        assert np.array_equal(L.get_correctors_strengths(), H)
    for bad in BAD_OFFSETS:
        with pytest.raises(ValueError, match="expected a 7-column matrix"):
            L.set_elements_offsets(bad)
        assert np.array_equal(L.get_elements_offsets(), offsets)
    # A vector shorter or longer than the number of monitors.
    L.set_bpm_resolution(0.5)
    for bad in (np.array([]), np.array([0.1, 0.2])):
        with pytest.raises(ValueError, match="expected one resolution per monitor"):
            L.set_bpm_resolution(bad)
    assert np.array_equal(L.get_bpm_resolution(), [[0.5]])


SHAPE_MESSAGES = """
import numpy as np
import Zelvo
L = Zelvo.Lattice()
for e in (Zelvo.Corrector(), Zelvo.Drift(1.0), Zelvo.Bpm(), Zelvo.Corrector()):
    L.append(e)
def forget_last_message():
    # a tracking run makes the message filter forget its last line
    Zelvo.Lattice().track(Zelvo.Bunch6d(938.272, 1.0, 1.0, np.array([[0, 0, 0, 0, 0, 1000.0]])))
def refused(call, bad):
    try:
        call(bad)
    except ValueError:
        return
    raise AssertionError("not refused")
for bad in [np.zeros((3, 2)), np.zeros((2, 3)), np.zeros(2), np.zeros((0, 2)), 1.0]:
    for call in (L.set_correctors_strengths, L.vary_correctors_strengths):
        forget_last_message()
        refused(call, bad)
for bad in [np.zeros((3, 7)), np.zeros((4, 6)), np.zeros(7)]:
    forget_last_message()
    refused(L.set_elements_offsets, bad)
refused(L.set_bpm_resolution, np.array([]))
"""


def test_shape_messages(fresh_python):
    # In a process of its own: the test process holds a second copy of the
    # core (the array harness) whose filter of repeated lines would drop them.
    run = fresh_python(SHAPE_MESSAGES)
    assert run.returncode == 0, run.stderr
    lines = run.stderr.splitlines()
    assert lines.count("error: expected a 2-column matrix with as many rows as correctors in the lattice.") == 10
    assert lines.count("error: expected a 7-column matrix with as many rows as elements in the lattice.") == 3
    assert lines[-1] == "error: expected one resolution per monitor in the lattice: 1 needed, 0 given; nothing was changed."


# ---------------------------------------------------------------- response matrix

def test_response_matrix_of_thin_correctors_over_drifts():
    line = Line([0.5, "C", 1.0, "C", 2.0, "B", 1.5, "C", 0.5, "B", 1.0, "B"])
    L = line.lattice
    L.set_bpm_resolution(0)
    L.set_correctors_strengths(np.array([[0.1, 0.0], [0.0, -0.1], [0.05, 0.05]]))
    before = L.get_correctors_strengths()
    bunch = particle_bunch()
    R = L.get_response_matrix(bunch)
    # (Second-order coupling of the planes through x' = Px / Pz: 1e-9.)
    np.testing.assert_allclose(R, line.closed_form_response(), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(L.get_correctors_strengths(), before, rtol=1e-14)
    # The same measurement with a given excitation, and the default.
    np.testing.assert_allclose(L.get_response_matrix(bunch, 0.01), R, rtol=1e-6, atol=1e-8)
    assert np.array_equal(L.get_response_matrix(bunch, 0.001), R)


@pytest.mark.parametrize("excitation", [0.0, float("nan"), float("inf")])
def test_response_matrix_refuses_an_excitation_without_difference(capfd, excitation):
    line = Line(["C", 1.0, "B"])
    capfd.readouterr()
    before = line.lattice.get_correctors_strengths()
    with pytest.raises(ValueError, match="must be a finite number other than 0"):
        line.lattice.get_response_matrix(particle_bunch(), excitation)
    assert "must be a finite number other than 0" in capfd.readouterr().err
    assert np.array_equal(line.lattice.get_correctors_strengths(), before)


# ---------------------------------------------------------------- orbit correction

def synthetic_response(rows, columns, singular_values, seed):
    """A matrix of the given singular values between random orthonormal bases."""
    rng = np.random.default_rng(seed)
    U, _ = np.linalg.qr(rng.normal(size=(rows, rows)))
    V, _ = np.linalg.qr(rng.normal(size=(columns, columns)))
    S = np.zeros((rows, columns))
    for i, s in enumerate(singular_values):
        S[i, i] = s
    return U @ S @ V.T


def expected_increment(R, b, threshold):
    """-x of the thresholded least-squares solution of R x = b, by NumPy: its
    pseudo-inverse with cut-off threshold times the largest singular value
    (values at the cut-off dropped), the largest always kept."""
    if threshold < 1:
        x = np.linalg.pinv(R, rcond=threshold) @ b
    else:
        U, s, Vt = np.linalg.svd(R, full_matrices=False)
        x = (U[:, 0] @ b) / s[0] * Vt[0]
    return -x


# (layout, singular values of the synthetic R, threshold): more monitors than
# correctors, as many, and fewer.
CORRECTION_CASES = [
    (["C", 1.0, "C", 1.0, "B", 1.0, "B", 1.0, "B", 1.0, "B"], [4.0, 2.0, 0.01, 1e-5], 0.001),
    (["C", 1.0, "C", 1.0, "B", 1.0, "B", 1.0, "B", 1.0, "B"], [4.0, 2.0, 0.01, 1e-5], 0.0),
    (["C", 1.0, "C", 1.0, "B", 1.0, "B", 1.0, "B", 1.0, "B"], [4.0, 2.0, 0.01, 1e-5], 0.3),
    (["C", 1.0, "C", 1.0, "B", 1.0, "B", 1.0, "B", 1.0, "B"], [4.0, 3.99, 0.01, 1e-5], 1.0),
    (["C", 1.0, "C", 1.0, "B", 1.0, "B", 1.0, "B", 1.0, "B"], [4.0, 2.0, 0.01, 1e-5], 7.5),
    (["C", 1.0, "C", 1.0, "B", 1.0, "B"], [3.0, 1.0, 0.5, 0.002], 0.001),
    (["C", 1.0, "C", 1.0, "C", 1.0, "B"], [3.0, 0.002], 0.001),
    (["C", 1.0, "C", 1.0, "C", 1.0, "B"], [3.0, 1.0], 0.0),
    (["C", 1.0, "C", 1.0, "C", 1.0, "B"], [3.0, 1.0], 1.0),
]


@pytest.mark.parametrize("layout, singular_values, threshold", CORRECTION_CASES)
def test_correction_is_numpys_thresholded_pseudo_inverse(layout, singular_values, threshold):
    line = Line(layout)
    L = line.lattice
    L.set_bpm_resolution(0)
    nb, nc = len(line.bpms), len(line.correctors)
    R = synthetic_response(2 * nb, 2 * nc, singular_values, seed=len(layout) + int(10 * threshold))
    bunch = particle_bunch(1.0, -0.2, -0.5, 0.3)
    b = stacked(line.readings(bunch))
    before = L.get_correctors_strengths()
    L.orbit_correction(R, bunch, threshold)
    dH = L.get_correctors_strengths() - before
    x = expected_increment(R, b, threshold)
    np.testing.assert_allclose(dH[:, 0], x[:nc], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(dH[:, 1], x[nc:], rtol=1e-9, atol=1e-12)


def test_threshold_zero_drops_only_exact_zeros():
    # A corrector the monitors cannot see (behind them) gives a zero column
    # and an exactly zero singular value: its increment is 0, the others
    # are the least-squares solution without it.
    line = Line(["C", 1.0, "C", 1.0, "B", 1.0, "B", 1.0, "B", "C"])
    L = line.lattice
    L.set_bpm_resolution(0)
    bunch = particle_bunch(1.0, -0.2, -0.5, 0.3)
    R = L.get_response_matrix(bunch)
    assert not R[:, 2].any() and not R[:, 5].any()
    b = stacked(line.readings(bunch))
    L.orbit_correction(R, bunch, 0.0)
    dH = L.get_correctors_strengths()
    assert dH[2, 0] == 0 and dH[2, 1] == 0
    seen = [0, 1, 3, 4]
    x = np.linalg.lstsq(R[:, seen], b, rcond=None)[0]
    np.testing.assert_allclose(dH[:2, 0], -x[:2], rtol=1e-9)
    np.testing.assert_allclose(dH[:2, 1], -x[2:], rtol=1e-9)


def test_measured_correction_leaves_the_residual_of_the_projection():
    # More monitors than correctors: the corrected readings are what the
    # least-squares fit cannot remove, b - R R^+ b (the line is linear).
    line = Line([0.3, "C", 1.0, "C", 1.0, "B", 1.0, "B", 1.0, "B", 1.0, "B"])
    L = line.lattice
    L.set_bpm_resolution(0)
    bunch = particle_bunch(1.0, -0.2, -0.5, 0.3)
    R = L.get_response_matrix(bunch)
    np.testing.assert_allclose(R, line.closed_form_response(), rtol=1e-6, atol=1e-6)
    b = stacked(line.readings(bunch))
    out = L.orbit_correction(R, bunch)
    after = stacked(L.get_bpm_readings())
    np.testing.assert_allclose(after, b - R @ np.linalg.pinv(R, rcond=0.001) @ b, atol=1e-5)
    assert np.linalg.norm(after) < 0.2 * np.linalg.norm(b)
    assert isinstance(out, Zelvo.Bunch6d)
    # A target: the correction aims at it.
    target = np.array([[0.1, 0.0], [0.2, 0.0], [0.3, 0.0], [0.4, 0.0]])
    L.orbit_correction(R, target, bunch)
    after = stacked(L.get_bpm_readings() - target)
    b = stacked(line.readings(bunch) - target)
    assert np.linalg.norm(after - (b - R @ np.linalg.pinv(R, rcond=0.001) @ b)) < 1e-5


def test_bunch_form_restores_the_resolutions_and_corrects():
    line = Line([0.5, "C", 1.0, "C", 1.0, "B", 2.0, "B"])
    L = line.lattice
    L.set_bpm_resolution(np.array([0.0, 0.0]))
    bunch = particle_bunch(1.5, -0.4, -0.8, 0.3, n=3)
    before = bunch.get_phase_space("%x %xp %y %yp %t %Pc")
    out = L.orbit_correction(bunch)
    np.testing.assert_allclose(L.get_bpm_readings(), np.zeros((2, 2)), atol=1e-5)
    assert out is not bunch
    assert np.array_equal(bunch.get_phase_space("%x %xp %y %yp %t %Pc"), before)
    L.reset_correctors()
    L.set_bpm_resolution(np.array([0.01, 0.02]))
    L.orbit_correction(bunch)
    assert np.array_equal(L.get_bpm_resolution(), [[0.01], [0.02]])


@pytest.mark.parametrize("first, second", [
    (lambda L, R, b: L.orbit_correction(R, b), lambda L, R, b: L.orbit_correction(R, b, 0.001)),
    (lambda L, R, b: L.orbit_correction(b), lambda L, R, b: L.orbit_correction(b, 0.001)),
    (lambda L, R, b: L.get_response_matrix(b), lambda L, R, b: L.get_response_matrix(b, 0.001)),
])
def test_default_threshold_and_excitation(first, second):
    results = []
    for call in (first, second):
        line = Line([0.5, "C", 1.0, "C", 1.0, "B", 2.0, "B", 1.0, "B"])
        line.lattice.set_bpm_resolution(0.05)
        R = line.closed_form_response()
        Zelvo.rng_set_seed(4321)
        out = call(line.lattice, R, particle_bunch(1.5, -0.4, -0.8, 0.3))
        if isinstance(out, np.ndarray):
            results.append(out)
        else:
            results.append(np.concatenate([line.lattice.get_correctors_strengths().ravel(),
                                           out.get_phase_space("%x %xp %y %yp").ravel()]))
    assert np.array_equal(results[0], results[1])


@pytest.mark.parametrize("R, target, text", [
    (np.zeros((3, 4)), None, "expected a response matrix of 4 x 4"),
    (np.zeros((4, 4)), np.zeros((3, 2)), "expected a 2-column target orbit"),
    (np.full((4, 4), np.nan), None, "not finite"),
])
def test_orbit_correction_refuses_inconsistent_inputs(R, target, text):
    line = Line(["C", 1.0, "C", 1.0, "B", 1.0, "B"])
    L = line.lattice
    L.set_correctors_strengths(np.array([[1.0, 2.0], [3.0, 4.0]]))
    before = L.get_correctors_strengths()
    with pytest.raises(RuntimeError, match=text):
        if target is None:
            L.orbit_correction(R, particle_bunch())
        else:
            L.orbit_correction(R, target, particle_bunch())
    assert np.array_equal(L.get_correctors_strengths(), before)


# ---------------------------------------------------------------- placements

def placed_lattice():
    inner = Zelvo.Lattice()
    inner.append(Zelvo.Quadrupole(0.3, P, 1.0))
    inner.append(Zelvo.Corrector(0.1))
    L = Zelvo.Lattice()
    L.append(Zelvo.Quadrupole(0.4, P, -1.0))
    L.append(Zelvo.Drift(1.0))
    L.append_ref(inner)
    L.append(Zelvo.Bpm())
    return L


def test_scattering_is_reproducible_and_aligning_restores():
    L = placed_lattice()
    Zelvo.rng_set_seed(99)
    L.scatter_elements(0.1, 0.1, 0.1, 1, 1, 1, "center")
    first = L.get_elements_offsets()
    Zelvo.rng_set_seed(99)
    L.scatter_elements(0.1, 0.1, 0.1, 1, 1, 1, "center")
    assert np.array_equal(L.get_elements_offsets(), first)
    assert first.shape == (6, 7)
    np.testing.assert_allclose(np.linalg.norm(first[:, 3:], axis=1), 1.0, rtol=1e-14)
    # By type: only the quadrupoles (rows 0 and 3: the nested one after the
    # nested lattice's own row 2).
    L.align_elements()
    L.scatter_elements("quadrupole", 0.1, 0.1, 0, 0, 0, 0)
    moved = [not np.array_equal(row, [0, 0, 0, 1, 0, 0, 0]) for row in L.get_elements_offsets()]
    assert moved == [True, False, False, True, False, False]
    L.align_elements("quadrupole")
    assert np.array_equal(L.get_elements_offsets(), np.tile([0, 0, 0, 1.0, 0, 0, 0], (6, 1)))
    # All six deviations 0.
    L.scatter_elements(0, 0, 0, 0, 0, 0, "exit")
    assert np.array_equal(L.get_elements_offsets(), np.tile([0, 0, 0, 1.0, 0, 0, 0], (6, 1)))


def test_offsets_table_round_trips_unconverted():
    L = placed_lattice()
    T = np.arange(42, dtype=float).reshape(6, 7) / 7.0  # quaternions not normalised
    L.set_elements_offsets(T)
    assert np.array_equal(L.get_elements_offsets(), T)
    L.set_elements_offsets(L.get_elements_offsets())
    assert np.array_equal(L.get_elements_offsets(), T)


def test_type_and_reference_messages(capfd):
    L = placed_lattice()
    L.scatter_elements(0.1, 0.1, 0.1, 1, 1, 1)
    offsets = L.get_elements_offsets()
    capfd.readouterr()
    assert L.scatter_elements("sextupole", 1, 1, 1, 1, 1, 1) is None
    assert capfd.readouterr().err == "error: couldn't find elements of type 'sextupole' in the lattice\n"
    # A name that is no type (the names are exact) is the script's mistake.
    with pytest.raises(ValueError, match="^couldn't find elements of type 'Quadrupole' in the lattice$"):
        L.align_elements("Quadrupole")
    assert capfd.readouterr().err == "error: couldn't find elements of type 'Quadrupole' in the lattice\n"
    with pytest.raises(ValueError, match="^argument 'reference' must be either 'entrance', 'center', or 'exit'$"):
        L.scatter_elements(1, 1, 1, 1, 1, 1, "middle")
    assert capfd.readouterr().err == "error: argument 'reference' must be either 'entrance', 'center', or 'exit'\n"
    assert np.array_equal(L.get_elements_offsets(), offsets)


# ---------------------------------------------------------------- dispatch and texts

SET_RES = ["Lattice::set_bpm_resolution(double)", "Lattice::set_bpm_resolution(VectorNd const &)"]
RESPONSE = ["Lattice::get_response_matrix(Bunch6d const &,double)", "Lattice::get_response_matrix(Bunch6d const &)"]
SCATTER = ["Lattice::scatter_elements(std::string const &,double,double,double,double,double,double,std::string const &)",
           "Lattice::scatter_elements(std::string const &,double,double,double,double,double,double)",
           "Lattice::scatter_elements(double,double,double,double,double,double,std::string const &)",
           "Lattice::scatter_elements(double,double,double,double,double,double)"]
ALIGN = ["Lattice::align_elements(std::string const &)", "Lattice::align_elements()"]
ORBIT = ["Lattice::orbit_correction(MatrixNd const &,MatrixNd const &,Bunch6d const &,double)",
         "Lattice::orbit_correction(MatrixNd const &,MatrixNd const &,Bunch6d const &)",
         "Lattice::orbit_correction(MatrixNd const &,Bunch6d const &,double)",
         "Lattice::orbit_correction(MatrixNd const &,Bunch6d const &)",
         "Lattice::orbit_correction(Bunch6d const &,double)",
         "Lattice::orbit_correction(Bunch6d const &)"]


def with_overloads(text, function, prototypes):
    return text + "\nAdditional information:\n" + overload_text(function, prototypes)


def error_cases():
    L = Line(["C", 1.0, "B"]).lattice
    b = particle_bunch()
    R = np.zeros((2, 2))
    arg = "in method '%s', argument %d of type '%s'"
    null = "invalid null reference " + arg
    return [
        # The lattice argument, read-only functions naming 'Lattice const *'.
        ("readings None", lambda: _Zelvo.Lattice_get_bpm_readings(None), arg % ("Lattice_get_bpm_readings", 1, "Lattice const *")),
        ("resolution bunch", lambda: _Zelvo.Lattice_get_bpm_resolution(b), arg % ("Lattice_get_bpm_resolution", 1, "Lattice const *")),
        ("strengths None", lambda: _Zelvo.Lattice_get_correctors_strengths(None), arg % ("Lattice_get_correctors_strengths", 1, "Lattice const *")),
        ("offsets None", lambda: _Zelvo.Lattice_get_elements_offsets(None), arg % ("Lattice_get_elements_offsets", 1, "Lattice const *")),
        ("reset None", lambda: _Zelvo.Lattice_reset_correctors(None), arg % ("Lattice_reset_correctors", 1, "Lattice *")),
        ("orbit lattice", lambda: _Zelvo.Lattice_orbit_correction(b, b),
         with_overloads(arg % ("Lattice_orbit_correction", 1, "Lattice *"), "Lattice_orbit_correction", ORBIT)),
        ("set strengths None", lambda: _Zelvo.Lattice_set_correctors_strengths(None, R), arg % ("Lattice_set_correctors_strengths", 1, "Lattice *")),
        # Counts.
        ("set strengths 0", lambda: L.set_correctors_strengths(), "Lattice_set_correctors_strengths expected 2 arguments, got 1"),
        ("vary 2", lambda: L.vary_correctors_strengths(R, R), "Lattice_vary_correctors_strengths expected 2 arguments, got 3"),
        ("set offsets 0", lambda: L.set_elements_offsets(), "Lattice_set_elements_offsets expected 2 arguments, got 1"),
        ("response 0", lambda: L.get_response_matrix(), overload_text("Lattice_get_response_matrix", RESPONSE)),
        ("align 2", lambda: L.align_elements("bpm", "bpm"),
         "Lattice_align_elements expected at most 2 arguments, got 3\nAdditional information:\n" + overload_text("Lattice_align_elements", ALIGN)),
        ("scatter 5", lambda: L.scatter_elements(1, 1, 1, 1, 1), overload_text("Lattice_scatter_elements", SCATTER)),
        ("orbit 0", lambda: L.orbit_correction(), overload_text("Lattice_orbit_correction", ORBIT)),
        ("orbit 5", lambda: L.orbit_correction(R, R, b, 0.1, 0.1),
         "Lattice_orbit_correction expected at most 5 arguments, got 6\nAdditional information:\n" + overload_text("Lattice_orbit_correction", ORBIT)),
        # Argument types.
        ("resolution text", lambda: L.set_bpm_resolution("a"),
         with_overloads("in method 'Lattice_set_bpm_resolution', argument 2 of type 'VectorNd const &': must be real number, not str", "Lattice_set_bpm_resolution", SET_RES)),
        ("response bunch", lambda: L.get_response_matrix(R),
         with_overloads(arg % ("Lattice_get_response_matrix", 2, "Bunch6d const &"), "Lattice_get_response_matrix", RESPONSE)),
        ("response None", lambda: L.get_response_matrix(None),
         with_overloads(null % ("Lattice_get_response_matrix", 2, "Bunch6d const &"), "Lattice_get_response_matrix", RESPONSE)),
        ("response excitation", lambda: L.get_response_matrix(b, "x"),
         with_overloads(arg % ("Lattice_get_response_matrix", 3, "double"), "Lattice_get_response_matrix", RESPONSE)),
        ("orbit None", lambda: L.orbit_correction(None),
         with_overloads(null % ("Lattice_orbit_correction", 2, "Bunch6d const &"), "Lattice_orbit_correction", ORBIT)),
        ("orbit 4 None", lambda: L.orbit_correction(R, R, None),
         with_overloads(null % ("Lattice_orbit_correction", 4, "Bunch6d const &"), "Lattice_orbit_correction", ORBIT)),
        ("orbit threshold", lambda: L.orbit_correction(R, R, b, "x"),
         with_overloads(arg % ("Lattice_orbit_correction", 5, "double"), "Lattice_orbit_correction", ORBIT)),
        # (bunch, None): not (bunch, threshold), so (response matrix, bunch).
        ("orbit bunch threshold", lambda: L.orbit_correction(b, None),
         with_overloads(arg % ("Lattice_orbit_correction", 2, "MatrixNd const &") + ": must be real number, not Bunch6d",
                        "Lattice_orbit_correction", ORBIT)),
        ("scatter reference", lambda: L.scatter_elements("bpm", 1, 1, 1, 1, 1, 1, 5),
         with_overloads(arg % ("Lattice_scatter_elements", 9, "std::string const &"), "Lattice_scatter_elements", SCATTER)),
        ("scatter reference None", lambda: L.scatter_elements("bpm", 1, 1, 1, 1, 1, 1, None),
         with_overloads(null % ("Lattice_scatter_elements", 9, "std::string const &"), "Lattice_scatter_elements", SCATTER)),
        ("scatter sigma", lambda: L.scatter_elements(1, 1, "1", 1, 1, 1),
         with_overloads(arg % ("Lattice_scatter_elements", 4, "double"), "Lattice_scatter_elements", SCATTER)),
        ("scatter 8 type", lambda: L.scatter_elements(None, 1, 1, 1, 1, 1, 1),
         with_overloads(null % ("Lattice_scatter_elements", 2, "std::string const &"), "Lattice_scatter_elements", SCATTER)),
        ("scatter 8 reference None", lambda: L.scatter_elements(1, 1, 1, 1, 1, 1, None),
         null % ("Lattice_scatter_elements", 8, "std::string const &")),
        ("align None", lambda: L.align_elements(None),
         with_overloads(null % ("Lattice_align_elements", 2, "std::string const &"), "Lattice_align_elements", ALIGN)),
    ]


@pytest.mark.parametrize("name, call, text", error_cases(), ids=[c[0] for c in error_cases()])
def test_argument_and_overload_texts(name, call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_dispatch_by_argument_kind():
    line = Line(["C", 1.0, "B", 1.0, "B"])
    L = line.lattice
    # A number (int or float) takes the double member, an array the vector one.
    L.set_bpm_resolution(True)
    assert np.array_equal(L.get_bpm_resolution(), [[1.0], [1.0]])
    L.set_bpm_resolution(np.array([[0.25], [0.5]]))
    assert np.array_equal(L.get_bpm_resolution(), [[0.25], [0.5]])
    # Eight arguments: a str first is a type name, numbers first take the
    # reference last.
    L.scatter_elements("bpm", 0.1, 0.1, 0, 0, 0, 0)
    rows = L.get_elements_offsets()
    assert rows[2].tolist() != [0, 0, 0, 1, 0, 0, 0] and rows[0].tolist() == [0, 0, 0, 1, 0, 0, 0]
    L.align_elements()
    L.scatter_elements(0, 0, 0, 0, 0.5, 0, "exit")  # pitched about the exit of the 1 m drift
    drift_row = L.get_elements_offsets()[1]
    assert drift_row[1] != 0  # the exit pivot displaces the origin in y
    # Three arguments to orbit_correction: (bunch, threshold) or (R, bunch).
    L.set_bpm_resolution(0)
    b = particle_bunch(0.5, 0, 0.5, 0)
    R = line.closed_form_response()
    assert isinstance(L.orbit_correction(b, 0.5), Zelvo.Bunch6d)
    L.reset_correctors()
    assert isinstance(L.orbit_correction(R, b), Zelvo.Bunch6d)
    # Four: (R, bunch, threshold) or (R, target, bunch).
    L.reset_correctors()
    assert isinstance(L.orbit_correction(R, b, 0.5), Zelvo.Bunch6d)
    L.reset_correctors()
    assert isinstance(L.orbit_correction(R, np.zeros((2, 2)), b), Zelvo.Bunch6d)
