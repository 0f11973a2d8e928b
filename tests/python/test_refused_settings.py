"""Settings that no real beamline reaches and that would make a call run
without end, crash or give NaN fields are refused before any work, with a
message that names the setting: grid spacings, RF frequencies, integration
lengths, ODE tolerances, velocity slices, the end times, time steps and
snapshot intervals of a volume run.  A travelling-wave structure fed no power
has no field.  Cases that crashed or never ended before these checks run in a
child interpreter with a time-out."""

import math

import numpy as np
import pytest

import Zelvo

BAD_SPACINGS = [0.0, -0.01, math.nan, math.inf, 1e20]
GOOD = 0.01  # m

R1, C1 = np.ones(4), np.ones(4) + 0j
R2, C2 = np.ones((4, 3)), np.ones((4, 3)) + 0j
R3, C3 = np.ones((3, 3, 4)), np.ones((3, 3, 4)) + 0j


def spacing(axis, value):
    """The spacings of a map, all GOOD but the one named."""
    return lambda axes: [value if a == axis else GOOD for a in axes]


# Each map class with its spacing axes and a constructor taking them in order.
MAPS = {
    "RF_FieldMap_1d": (["hz"], lambda hz: Zelvo.RF_FieldMap_1d(C1, hz, -1, 1e9, 1)),
    "RF_FieldMap_1d_CINT": (["hz"], lambda hz: Zelvo.RF_FieldMap_1d_CINT(C1, hz, -1, 1e9, 1)),
    "RF_FieldMap_2d": (["hr", "hz"], lambda hr, hz: Zelvo.RF_FieldMap_2d(C2, C2, C2, C2, hr, hz, -1, 1e9, 1)),
    "RF_FieldMap_2d_CINT": (["hr", "hz"],
                            lambda hr, hz: Zelvo.RF_FieldMap_2d_CINT(C2, C2, C2, C2, hr, hz, -1, 1e9, 1)),
    "RF_FieldMap": (["hx", "hy", "hz"],
                    lambda hx, hy, hz: Zelvo.RF_FieldMap(C3, C3, C3, C3, C3, C3, 0, 0, hx, hy, hz, -1, 1e9, 1)),
    "RF_FieldMap_CINT": (["hx", "hy", "hz"],
                         lambda hx, hy, hz: Zelvo.RF_FieldMap_CINT(C3, C3, C3, C3, C3, C3, 0, 0, hx, hy, hz, -1, 1e9,
                                                                   1)),
    "Static_Electric_FieldMap": (["hx", "hy", "hz"],
                                 lambda hx, hy, hz: Zelvo.Static_Electric_FieldMap(R3, 0, 0, hx, hy, hz)),
    "Static_Magnetic_FieldMap": (["hx", "hy", "hz"],
                                 lambda hx, hy, hz: Zelvo.Static_Magnetic_FieldMap(R3, R3, R3, 0, 0, hx, hy, hz, -1,
                                                                                   1)),
    "Static_Magnetic_FieldMap_1d": (["hz"], lambda hz: Zelvo.Static_Magnetic_FieldMap_1d(R1, hz)),
    "Static_Magnetic_FieldMap_1d_CINT": (["hz"], lambda hz: Zelvo.Static_Magnetic_FieldMap_1d_CINT(R1, hz)),
    "Static_Magnetic_FieldMap_2d": (["hr", "hz"], lambda hr, hz: Zelvo.Static_Magnetic_FieldMap_2d(R2, R2, hr, hz)),
    "Static_Magnetic_FieldMap_2d_CINT": (["hr", "hz"],
                                         lambda hr, hz: Zelvo.Static_Magnetic_FieldMap_2d_CINT(R2, R2, hr, hz)),
    "Aperture_1d": (["hz"], lambda hz: Zelvo.Aperture_1d(R1 * 0.01, hz)),
    "BroadbandDielectricStructure": (["hx", "hy", "hz"],
                                     lambda hx, hy, hz: Zelvo.BroadbandDielectricStructure(0, 0, hx, hy, hz, 1.0, 0, 1,
                                                                                           1)),
}


# A spacing divides every position looked up on the grid: zero, negative,
# undefined or astronomically large ones are refused by the constructor and
# by the setter, which then leaves the spacing as it was.
@pytest.mark.parametrize("value", BAD_SPACINGS, ids=str)
@pytest.mark.parametrize("name", sorted(MAPS))
def test_grid_spacings_must_be_positive_finite_and_bounded(name, value):
    axes, make = MAPS[name]
    for axis in axes:
        with pytest.raises(RuntimeError, match=f"node spacing {axis} must be positive, finite"):
            make(*spacing(axis, value)(axes))
        element = make(*[GOOD] * len(axes))
        with pytest.raises(RuntimeError, match=f"node spacing {axis}"):
            getattr(element, "set_" + axis)(value)
        assert getattr(element, "get_" + axis)() == pytest.approx(GOOD)
    assert make(*[1e6] * len(axes)) is not None  # the bound itself: 1000 km


# Beyond 1e16 Hz (ultraviolet light) no RF field is modelled; a frequency
# that is not a number gives no field either.  (In a child interpreter: the
# same refusal from several classes prints identical lines, and a second
# copy of the core loaded by another test filters repeated lines before the
# binding sees them.)
def test_rf_frequencies_beyond_any_rf_field_are_refused(fresh_python):
    script = """
import math
import numpy as np
import Zelvo
o = np.ones(3)
C1, C2 = np.ones(4) + 0j, np.ones((4, 3)) + 0j
makers = [
    lambda f: Zelvo.RF_FieldMap_1d(C1, 0.1, -1, f, 1),
    lambda f: Zelvo.RF_FieldMap_2d(C2, C2, C2, C2, 0.01, 0.1, -1, f, 1),
    lambda f: Zelvo.TW_Field(1e6, o * 1e4, o * 5e3, o * 0.01, f, 2 * math.pi / 3, 10),
    lambda f: Zelvo.RF_FieldMap_1d(C1, 0.1, -1, 1e9, 1).set_frequency(f),
]
for f in [2.0**63, -1e17, math.inf, math.nan]:
    for i, make in enumerate(makers):
        try:
            make(f)
            print("accepted", f, i)
        except RuntimeError as e:
            print("refused" if "frequency must be" in str(e) else "other: " + str(e))
e = Zelvo.RF_FieldMap_1d(C1, 0.1, -1, 1e9, 1)
try:
    e.set_frequency(2.0**63)
except RuntimeError:
    pass
print(e.get_frequency(), Zelvo.RF_FieldMap_1d(C1, 0.1, -1, 1e16, 1).get_frequency())
"""
    result = fresh_python(script, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:-1] == ["refused"] * 16
    assert [float(v) for v in lines[-1].split()] == pytest.approx([1e9, 1e16])


# A structure fed no power (RF off) has no field, not a NaN one: particles
# pass as through a drift.  The map is that of 1 W scaled to 0 W, so setting
# the power afterwards gives the field of a structure built for that power
# (the field grows as the square root of the power).
@pytest.mark.parametrize("P0", [0.0, -5.0])
def test_travelling_wave_field_without_power_is_zero(capfd, P0):
    o = np.ones(3)
    profiles = (o * 1e4, o * 5e3, o * 0.01, 3e9, 2 * math.pi / 3, 20)
    off = Zelvo.TW_Field(P0, *profiles)
    assert ("feeds no power" in capfd.readouterr().err) == (P0 < 0)
    E, B = off.get_field(1.0, 0.5, 30.0, 7.0)
    assert np.all(np.array(E) == 0) and np.all(np.array(B) == 0)
    off.set_t0(0)
    M = np.zeros((3, 6))
    M[:, 0] = [0, 1, -1]
    M[:, 5] = 10.0
    lattice = Zelvo.Lattice()
    lattice.append(off)
    out = lattice.track(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M))
    assert len(out) == 3 and out.get_ngood() == 3
    np.testing.assert_allclose(out.get_phase_space("%Pc"), 10.0, rtol=1e-12)

    on = Zelvo.TW_Field(2e6, *profiles)
    off.set_P_actual(2e6)
    for point in [(1.0, 0.5, 30.0, 7.0), (0.0, 0.0, 100.0, 3.0)]:
        np.testing.assert_allclose(np.array(off.get_field(*point)), np.array(on.get_field(*point)), rtol=1e-9,
                                   atol=1e-9)
    with pytest.raises(RuntimeError, match="input power must be a finite number"):
        Zelvo.TW_Field(math.nan, *profiles)


def test_filling_pulse_with_a_negative_power_feeds_no_field():
    o = np.ones(3)
    profiles = (o * 1e4, o * 5e3, o * 0.01, 3e9, 2 * math.pi / 3, 5)
    negative = Zelvo.TW_Field(np.full(4, -1e6), 100.0, 0.0, *profiles)
    E, B = negative.get_field(0.5, 0.0, 10.0, 500.0)
    assert np.all(np.array(E) == 0) and np.all(np.array(B) == 0)
    with pytest.raises(RuntimeError, match="power pulse holds nan W"):
        Zelvo.TW_Field(np.array([1e6, math.nan]), 100.0, 0.0, *profiles)


# Refused settings that crashed the interpreter (velocity slices) or made the
# call run without end (the others), in one child interpreter: each case
# prints the first line of the message it was refused with.
REFUSED_IN_A_CHILD = {
    "velocity slices": ("engine = Zelvo.SpaceCharge_PIC_FreeSpace(8, 8, 8)\n"
                        "try:\n    engine.set_velocity_slices(2**64 - 1)\n"
                        "finally:\n    assert engine.get_velocity_slices() == 1\n"
                        "    assert engine.compute_force(bunchT(50)).shape == (50, 3)",
                        "at most 100000"),
    "spacing of 1e20 m": ("Zelvo.Static_Magnetic_FieldMap_1d(np.ones(5), 1e20)", "node spacing hz"),
    "transverse spacing of 1e300 m": (
        "M = np.ones((3, 3, 3))\nZelvo.Static_Magnetic_FieldMap(M, M, M, 0, 0, 1e300, 1e300, 0.1, -1, 1)",
        "node spacing hx"),
    "map of length 1e300 m": ("e = Zelvo.Static_Magnetic_FieldMap_1d(np.ones(5), 0.1, 1e300)\n"
                              "L = Zelvo.Lattice()\nL.append(e)\nL.track(bunch())",
                              "would be integrated over 1e+300 m"),
    "no tolerance in a lattice": ("e = Zelvo.Static_Magnetic_FieldMap_1d(np.ones(5), 0.1)\n"
                                  "e.set_odeint_epsabs(0)\nL = Zelvo.Lattice()\nL.append(e)\nL.track(bunch())",
                                  "bound no step"),
    "no tolerance in a volume": ("V = volume()\nV.odeint_epsabs = 0\nV.track(bunchT())", "bound no step"),
    "t_min_mm = inf": ("V = volume()\nV.t_min_mm = float('inf')\nV.track(bunchT())", "cannot end a run"),
    "t_max_mm = -inf": ("V = volume()\nV.t_max_mm = -float('inf')\nV.track(bunchT())", "cannot end a run"),
    "t_min_mm > t_max_mm": ("V = volume()\nV.t_min_mm = 10.0\nV.t_max_mm = 5.0\nV.track(bunchT())",
                            "cannot end a run"),
    "time step of 1e-300 mm/c": ("V = volume()\nV.dt_mm = 1e-300\nV.track(bunchT())", "steps, more than 1e+12"),
    "snapshots every 1e-300 mm/c": ("V = volume()\nV.wp_dt_mm = 1e-300\nV.wp_basename = folder + '/w'\n"
                                    "V.track(bunchT())", "steps, more than 1e+12"),
    "two million snapshots": ("V = volume()\nV.t_max_mm = 2e6\nV.wp_dt_mm = 1.0\nV.dt_mm = 10.0\n"
                              "V.wp_basename = folder + '/w'\nV.track(bunchT())", "files, more than 1e+06"),
}

CHILD = """
import os, sys
import numpy as np
import Zelvo
folder = sys.argv[1]

def bunch(n=2):
    M = np.zeros((n, 6)); M[:, 5] = 100.0
    return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)

def bunchT(n=2):
    M = np.zeros((n, 6)); M[:, 0] = np.linspace(-1, 1, n); M[:, 5] = 100.0
    return Zelvo.Bunch6dT(Zelvo.electronmass, 1.0, -1.0, M)

def volume():
    V = Zelvo.Volume()
    V.add(Zelvo.Static_Magnetic_FieldMap_1d(np.full(5, 0.01), 0.1), 0, 0, 0)
    return V

for name, code in CASES:
    print("case", name, flush=True)
    try:
        exec(code)
        print("accepted", flush=True)
    except RuntimeError as e:
        print("refused", str(e).splitlines()[0], flush=True)
print("snapshot files", len(os.listdir(folder)), flush=True)
"""


def test_settings_that_crashed_or_never_ended_are_refused(tmp_path):
    import subprocess
    import sys
    from conftest import BUILD_PYTHON
    import os

    code = f"CASES = {list((n, c) for n, (c, _) in REFUSED_IN_A_CHILD.items())!r}\n" + CHILD
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    try:
        result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], env=env, capture_output=True, text=True,
                                timeout=120)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        pytest.fail("the child never ended; last lines:\n" + "\n".join(out.splitlines()[-2:]))
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    outcomes = dict(zip([l[5:] for l in lines if l.startswith("case ")],
                        [l for l in lines if l.startswith(("refused", "accepted"))]))
    for name, (_, text) in REFUSED_IN_A_CHILD.items():
        assert outcomes[name].startswith("refused") and text in outcomes[name], (name, outcomes[name])
    assert lines[-1] == "snapshot files 0"
