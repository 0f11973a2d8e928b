"""How a Volume steps its particles in time, checked against SciPy's
solve_ivp of the elements' own fields and against closed forms: no
integrator steps over an element that lies behind a field-free gap (the
adaptive drivers' steps end on the planes where fields start and stop, the
fixed steps resolve the shortest element when dt_mm is infinite); the
leapfrog's kicks add up to the time integrated when a sub-step is cut short
(the end time, a chunk's end) or a particle is emitted inside one, so that
the momentum in a uniform field is exact; the results are the same on one
thread and on several."""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import Zelvo
from conftest import thread_counts

ME = 0.51099895  # electron mass, MeV/c^2
C = 299792458.0  # m/s
HALF_WAVE_MM = 299.792458 / 2.856 / 2  # half an RF wavelength at 2.856 GHz
ADAPTIVE = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"]
FIXED = ["analytic", "leapfrog", "yoshida4"]
FIXED_STEPS_PER_ELEMENT = 100  # the fixed step with dt_mm = inf: the shortest element / 100


@pytest.fixture
def threads():
    saved = Zelvo.cvar.number_of_threads
    yield
    Zelvo.cvar.number_of_threads = saved


def electrons(rows):
    """Electrons from rows X Px Y Py Z Pz [t0] (mm, MeV/c, mm/c)."""
    rows = np.array(rows, dtype=float)
    if rows.shape[1] == 6:
        return Zelvo.Bunch6dT(ME, 1.0, -1.0, rows)
    n = len(rows)
    return Zelvo.Bunch6dT(np.column_stack([rows[:, :6], np.full(n, ME), np.full(n, -1.0), np.ones(n), rows[:, 6]]))


# ------------------------------------------------ an element after a gap

def pillbox():
    """TM010 at 30 MV/m over half a wavelength, phid 90 with t0 = 0.  (The
    mode does not vary along z: a tenth of a cell ten half wavelengths long
    is the same field as one cell half a wavelength long, on 10 grid planes
    instead of 101.)  End-field kicks off: the references integrate the
    cavity's own field, which starts and stops hard-edged."""
    cavity = Zelvo.Pillbox_Cavity(np.array([[30e6]]), 2.856e9, 10 * HALF_WAVE_MM / 1000, 0.1)
    cavity.disable_end_fields()
    cavity.set_t0(0.0)
    cavity.set_phid(90.0)
    return cavity


# Element, particle (x in mm, Pz in MeV/c).
ELEMENTS = {
    "pillbox": (pillbox, 0.0, 5.0),
    "quadrupole": (lambda: Zelvo.Quadrupole(0.2, 50.0, 3.0), 1.0, 50.0),
}


def force_scale(element, x_mm, Pz):
    """|dP/dt| inside the element at the particle's entry [MeV/c per mm/c]:
    the largest over a period of an RF field."""
    L = element.get_length() * 1000
    beta = np.array([0.0, 0.0, Pz / math.hypot(ME, Pz)])
    scale = 0.0
    for t in np.linspace(0, 2 * HALF_WAVE_MM * 2, 16):
        E, B = (np.ravel(f) for f in element.get_field(x_mm, 0.0, L / 2, t))
        scale = max(scale, np.linalg.norm(E + np.cross(beta, B * C)) / 1e9)
    return scale


def through(element, state, t_in):
    """solve_ivp of the element's own field (its local coordinates) from
    the state X Y Z Px Py Pz (mm, MeV/c) on its entrance at t_in (mm/c) to
    its exit: (time, state) there."""
    L = element.get_length() * 1000

    def rhs(t, y):
        P = y[3:]
        beta = P / math.sqrt(ME**2 + P @ P)
        E, B = (np.ravel(f) for f in element.get_field(y[0], y[1], y[2], t))
        return np.concatenate([beta, -(E + np.cross(beta, B * C)) / 1e9])

    def leaves(t, y):
        return y[2] - L

    leaves.terminal, leaves.direction = True, 1
    solution = solve_ivp(rhs, (t_in, t_in + 10 * L), state, method="DOP853", rtol=1e-12, atol=1e-13, events=leaves,
                         max_step=L / 50)
    return solution.t_events[0][0], solution.y_events[0][0]


def drift(t, state, dz_mm):
    """The straight line over dz_mm along z: (time, state) at its end, Z 0."""
    P = state[3:]
    W = math.sqrt(ME**2 + P @ P)
    dt = dz_mm * W / P[2]
    return t + dt, np.concatenate([state[:2] + P[:2] / W * dt, [0.0], P])


_references = {}


def reference(name, gap_m):
    """The momentum (MeV/c) after the element from solve_ivp of its own
    field, from its entrance reached in a straight line over the gap."""
    if (name, gap_m) not in _references:
        make, x_mm, Pz = ELEMENTS[name]
        t, state = drift(0.0, np.array([x_mm, 0, 0, 0, 0, Pz]), gap_m * 1000)
        _references[name, gap_m] = through(make(), state, t)[1][3:]
    return _references[name, gap_m]


def after_gap(name, gap_m, algorithm, epsabs=None):
    """The momentum (MeV/c) recorded on s1 at the element's exit; the volume
    at its defaults (dt_mm = inf) but for the algorithm and epsabs given."""
    make, x_mm, Pz = ELEMENTS[name]
    v = Zelvo.Volume()
    v.add(make(), 0, 0, gap_m)
    v.set_s0(0.0)
    v.odeint_algorithm = algorithm
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    assert v.dt_mm == math.inf
    v.track(electrons([[x_mm, 0, 0, 0, 0, Pz]]))
    at_s1 = v.get_bunch_at_s1()
    assert at_s1.size() == 1
    return at_s1.get_phase_space("%Px %Py %Pz")[0]


@pytest.mark.parametrize("name", ELEMENTS)
@pytest.mark.parametrize("gap_m", [0.5, 3.0])
@pytest.mark.parametrize("algorithm, epsabs", [(a, e) for a in ADAPTIVE for e in (None, 1e-7)],
                         ids=[f"{a}-{'default' if e is None else e}" for a in ADAPTIVE for e in (None, 1e-7)])
def test_the_adaptive_drivers_integrate_an_element_after_a_gap(name, gap_m, algorithm, epsabs):
    """Within the driver's tolerance: its absolute tolerance (MeV/c) over the
    few tens of steps an element takes."""
    got, expected = after_gap(name, gap_m, algorithm, epsabs), reference(name, gap_m)
    tolerance = 30 * (1e-3 if epsabs is None else epsabs)
    assert np.abs(got - expected).max() <= tolerance
    if name == "pillbox":  # the energy gain, and that there is one
        gain = np.linalg.norm(expected) - ELEMENTS[name][2]
        assert abs(gain) > 0.1
        assert np.linalg.norm(got) - ELEMENTS[name][2] == pytest.approx(gain, abs=tolerance)
    else:  # the kick: x' of 0.6 mrad
        assert 1000 * expected[0] / expected[2] == pytest.approx(0.612, abs=1e-3)


@pytest.mark.parametrize("name", ELEMENTS)
@pytest.mark.parametrize("gap_m", [0.5, 3.0])
@pytest.mark.parametrize("algorithm", FIXED)
def test_the_fixed_steps_resolve_an_element_after_a_gap(name, gap_m, algorithm):
    """With dt_mm infinite the fixed step is the shortest element's length
    over 100: within the first-order error of a step that meets a hard field
    edge, the force times the step."""
    make, x_mm, Pz = ELEMENTS[name]
    element = make()
    step = element.get_length() * 1000 / FIXED_STEPS_PER_ELEMENT
    got, expected = after_gap(name, gap_m, algorithm), reference(name, gap_m)
    assert np.abs(got - expected).max() <= force_scale(element, x_mm, Pz) * step


@pytest.mark.parametrize("algorithm", ADAPTIVE + FIXED)
def test_an_element_ahead_of_a_hard_edge_solenoid_is_integrated(algorithm):
    """The quadrupole 0.5 m after s0, a Solenoid of radius 0 and B0 = 1e-9 T
    (its turn and its edge kicks far below the tolerance) 0.3 m after it: a
    record that crosses the solenoid's end planes in a chunk is integrated
    again from the chunk's start, and those steps pass no element either
    (before, 'rk2' gave x' = 0 and 'rk4', 'rkck' 0.661 and 0.585 instead of
    0.612 mrad).  Tolerances as for the quadrupole alone."""
    make, x_mm, Pz = ELEMENTS["quadrupole"]
    v = Zelvo.Volume()
    v.add(make(), 0, 0, 0.5)
    v.add(Zelvo.Solenoid(0.2, 1e-9), 0, 0, 1.0)
    v.set_s0(0.0)
    v.set_s1(1.5)
    v.odeint_algorithm = algorithm
    if algorithm in ADAPTIVE:
        v.odeint_epsabs = 1e-7
    assert v.dt_mm == math.inf
    v.track(electrons([[x_mm, 0, 0, 0, 0, Pz]]))
    got, expected = v.get_bunch_at_s1().get_phase_space("%Px %Py %Pz")[0], reference("quadrupole", 0.5)
    step = make().get_length() * 1000 / FIXED_STEPS_PER_ELEMENT
    tolerance = 30 * 1e-7 if algorithm in ADAPTIVE else force_scale(make(), x_mm, Pz) * step
    assert np.abs(got - expected).max() <= tolerance
    assert 1000 * got[0] / got[2] == pytest.approx(0.612, abs=max(1e-3, 1000 * tolerance / Pz))


@pytest.mark.parametrize("gap_m", [0.3, 3.0])
@pytest.mark.parametrize("algorithm", ADAPTIVE + FIXED)
def test_a_short_uniform_field_after_a_gap_gives_its_energy_gain(gap_m, algorithm):
    """Ez = -20 MV/m over 10 mm, 1 MeV/c electrons: W grows by F L = 0.2 MeV
    (every algorithm stepped over it, the whole gain missing, when its first
    step from s0 was the volume's length).  Within the driver's tolerance,
    or the first-order error F h of a fixed step h that meets a field edge."""
    E, L, P0 = -20e6, 10.0, 1.0
    force = -E / 1e9
    v = Zelvo.Volume()
    field = Zelvo.ConstantField(L / 1000)
    field.set_static_Efield(0, 0, E)
    v.add(field, 0, 0, gap_m)
    v.set_s0(0.0)
    v.set_s1(gap_m + 0.5)
    v.odeint_algorithm = algorithm
    v.track(electrons([[0, 0, 0, 0, 0, P0]]))
    W = math.hypot(ME, P0) + force * L
    tolerance = 30 * 1e-3 if algorithm in ADAPTIVE else force * L / FIXED_STEPS_PER_ELEMENT
    assert v.get_bunch_at_s1().get_phase_space("%Pc")[0, 0] == pytest.approx(math.sqrt(W * W - ME * ME),
                                                                              abs=tolerance)


_two_elements = {}


@pytest.mark.parametrize("algorithm, epsabs", [(a, e) for a in ADAPTIVE for e in (None, 1e-7)] +
                         [(a, None) for a in FIXED],
                         ids=[f"{a}-{'default' if e is None else e}" for a in ADAPTIVE for e in (None, 1e-7)] + FIXED)
def test_an_element_after_a_drift_behind_another_is_integrated(algorithm, epsabs):
    """The quadrupole 0.5 m after s0, then 3 m of drift, then the pillbox, a
    50 MeV/c electron at x = 1 mm: the step each particle carries from one
    chunk to the next has grown in the drift, yet no step passes the cavity
    (its whole gain was missed by 'rk2', 'rkf45' and 'rkck').  Within the
    tolerances of the tests above."""
    P, x_mm = 50.0, 1.0
    quadrupole, cavity = Zelvo.Quadrupole(0.2, 50.0, 3.0), pillbox()
    if not _two_elements:
        t, state = drift(0.0, np.array([x_mm, 0, 0, 0, 0, P]), 500.0)
        t, state = through(quadrupole, state, t)
        t, state = drift(t, state, 3000.0)
        _two_elements["P"] = through(cavity, state, t)[1][3:]
    v = Zelvo.Volume()
    v.add(quadrupole, 0, 0, 0.5)
    v.add(cavity, 0, 0, 3.7)
    v.set_s0(0.0)
    v.odeint_algorithm = algorithm
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    v.track(electrons([[x_mm, 0, 0, 0, 0, P]]))
    got = v.get_bunch_at_s1().get_phase_space("%Px %Py %Pz")[0]
    if algorithm in ADAPTIVE:
        tolerance = 30 * (1e-3 if epsabs is None else epsabs)
    else:
        tolerance = force_scale(cavity, x_mm, P) * cavity.get_length() * 1000 / FIXED_STEPS_PER_ELEMENT
    assert np.abs(got - _two_elements["P"]).max() <= tolerance


# ------------------------------------------------ the leapfrog's closing kick

E_Z = -2e6  # V/m: pushes an electron along +z
F = 2e-3  # MeV/c per mm/c


def uniform_E_volume(placed):
    """Ez = -2 MV/m over s0 = 0 .. s1 = 1 m: a ConstantField placed (the
    fixed step with dt_mm = inf then 10 mm/c), or the volume's own static
    field (that step the volume's length)."""
    v = Zelvo.Volume()
    if placed:
        field = Zelvo.ConstantField(1.0)
        field.set_static_Efield(0, 0, E_Z)
        v.add(field, 0, 0, 0)
    else:
        v.set_static_Efield(0, 0, E_Z)
    v.set_s0(0.0)
    v.set_s1(1.0)
    v.odeint_algorithm = "leapfrog"
    v.odeint_epsabs = 1e-10  # the exact crossings onto s1
    return v


@pytest.mark.parametrize("placed", [True, False], ids=["ConstantField", "static field"])
@pytest.mark.parametrize("dt_mm, tt_dt_mm, t_end", [
    (math.inf, 0, 50.0),   # one sub-step, cut by the end time
    (1.0, 10.0, 100.5),    # chunks of 10, the last cut in its first sub-step
    (1.0, 0, 37.25),       # one chunk, its last sub-step cut
    (3.0, 7.0, 50.0),      # chunks of 3 steps, the last cut in its second
    (0.7, 0, 20.0),
    (-1.0, 0, -37.25),     # backward
])
def test_the_leapfrog_momentum_in_a_uniform_field_is_exact_when_the_run_ends_inside_a_step(placed, dt_mm, tt_dt_mm,
                                                                                           t_end):
    v = uniform_E_volume(placed)
    v.dt_mm, v.tt_dt_mm = dt_mm, tt_dt_mm
    rows = np.tile([0, 0, 0, 0, 500.0, 0.3], (20, 1))  # 20: a block of vector lanes and four alone
    if dt_mm > 0:
        v.t_max_mm = t_end
        out = v.track(electrons(rows))
    else:
        v.t_min_mm = t_end
        out = v.btrack(electrons(rows))
    assert out.t == t_end
    Pz = out.get_phase_space("%Pz")[:, 0]
    assert np.all(Pz == Pz[0])
    assert Pz[0] == pytest.approx(0.3 + F * t_end, rel=1e-13, abs=1e-14)


def test_the_exit_record_of_a_run_ending_inside_its_only_step():
    """A 5 MeV/c electron 20 mm before s1, t_max 25 with dt_mm = inf: the one
    sub-step of the volume's length cut at 25; the record on s1 carries the
    momentum gained over 20 mm."""
    v = uniform_E_volume(placed=False)
    v.t_max_mm = 25.0
    v.track(electrons([[0, 0, 0, 0, 980.0, 5.0]]))
    Pc = v.get_bunch_at_s1().get_phase_space("%Pc")[0, 0]
    assert Pc == pytest.approx(math.sqrt((math.hypot(ME, 5.0) + F * 20.0) ** 2 - ME**2), abs=1e-7)


# ------------------------------------------------ emitted inside a step

@pytest.mark.parametrize("placed", [True, False], ids=["ConstantField", "static field"])
@pytest.mark.parametrize("t0_mm", [(0.0, 0.37), (0.0, 2.25), (0.0, 3.0), (0.0, 15.5), (0.999, 41.001)],
                         ids=["0.37", "2.25", "3 on a step", "15.5 next chunk", "0.999 and 41.001"])
def test_particles_emitted_inside_a_leapfrog_step_arrive_on_time(placed, t0_mm):
    """Electrons emitted at rest (1 keV/c) on s0 at different times (inside
    sub-steps of dt = 1 mm/c, or on one), accelerated by Ez = -1 MV/m over
    100 mm: arrival on s1 against the hyperbolic motion, t = t0 + (P - P0)/F
    with W = W0 + F D."""
    E, D, P0 = -1e6, 100.0, 1e-3
    force = -E / 1e9
    v = Zelvo.Volume()
    if placed:
        field = Zelvo.ConstantField(D / 1000 + 0.05)
        field.set_static_Efield(0, 0, E)
        v.add(field, 0, 0, 0)
    else:
        v.set_static_Efield(0, 0, E)
    v.set_s0(0.0)
    v.set_s1(D / 1000)
    v.odeint_algorithm, v.odeint_epsabs, v.dt_mm = "leapfrog", 1e-10, 1.0
    copies = 9  # of each: 18 particles, a block of vector lanes and two alone
    v.track(electrons([[0, 0, 0, 0, 0, P0, t0] for t0 in t0_mm for _ in range(copies)]))
    at_s1 = v.get_bunch_at_s1().get_phase_space("%t")[:, 0]
    assert len(at_s1) == 2 * copies
    W = math.hypot(ME, P0) + force * D
    expected = np.repeat([t0 + (math.sqrt(W * W - ME * ME) - P0) / force for t0 in t0_mm], copies)
    assert np.abs(np.sort(at_s1) - expected).max() < 1e-3


# ------------------------------------------------ threads

def test_bounded_steps_and_cut_kicks_are_the_same_on_every_thread_count(threads):
    rng = np.random.default_rng(52)
    n = 40
    rows = np.column_stack([rng.normal(0, 0.5, n), rng.normal(0, 1e-3, n), rng.normal(0, 0.5, n),
                            rng.normal(0, 1e-3, n), np.zeros(n), rng.uniform(4.5, 5.5, n), rng.uniform(0, 5, n)])
    results = []
    for count in thread_counts(1, 3, 8):
        Zelvo.cvar.number_of_threads = count
        runs = []
        for algorithm in ("rk2", "leapfrog"):
            v = Zelvo.Volume()
            v.add(pillbox(), 0, 0, 0.5)
            v.set_s0(0.0)
            v.odeint_algorithm = algorithm
            out = v.track(electrons(rows))
            runs.append((out.get_phase_space("%X %Px %Y %Py %Z %Pz"),
                         v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %t %Pc")))
        results.append(runs)
    for other in results[1:]:
        for (a_end, a_s1), (b_end, b_s1) in zip(results[0], other):
            assert np.array_equal(a_end, b_end) and np.array_equal(a_s1, b_s1)
    assert all(len(s1) == n for _, s1 in results[0])
