"""Volume runs that crashed or hung, each in a child interpreter with a
time-out: a volume in a lattice whose run ends before it begins, a particle
whose adaptive steps shrink without end (the run ends with the integration
error), a run without end time whose particles can reach no plane (it ends
with a warning), and a run whose particle never leaves a field that grows
along its path (Ctrl-C ends it at once)."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BUILD_PYTHON, run_python

HEADER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import Zelvo
""")


def run(body, timeout):
    done = run_python(HEADER + textwrap.dedent(body), timeout=timeout)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    return done


def test_a_volume_whose_backward_run_ends_before_it_begins_hands_back_empty_bunches():
    # t_min_mm = 100 lies ahead of the beam's clock (0) for a backward run:
    # nothing is recorded on the entrance plane.  The lattice read the
    # bunches handed back from freed storage (5000 particles: freed by
    # unmapping, so the read crashed).
    done = run("""
        v = Zelvo.Volume()
        v.t_min_mm = 100.0
        lattice = Zelvo.Lattice()
        lattice.append(v)
        M = np.zeros((5000, 6)); M[:, 0] = np.arange(5000.0); M[:, 5] = 100.0
        two = Zelvo.Beam(); two.append(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)); two.append(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M[:3]))
        out = lattice.btrack(Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M))
        beam = lattice.btrack(two)
        print(out.size(), beam.size(), [b.size() for b in beam])
    """, timeout=120)
    assert done.stdout.split("\n")[-2] == "0 2 [0, 0]"


# Runs without end time (t_max_mm = inf) in an empty volume from s0 = 0 to
# s1 = 1 m, electrons at Z = 500 mm (momenta in MeV/c).  Two of opposite
# momenta give the screen's autophase a reference at rest; a particle at
# rest, or one moving parallel to the planes, never reaches any plane.
STRANDED = {
    "opposite momenta, screen at 0.1 m": ("[[0, 0, 0, 0, 500, -1.0], [0, 0, 0, 0, 500, 1.0]]", 0.1, 0),
    "opposite momenta, screen at 0.5 m": ("[[0, 0, 0, 0, 500, -1.0], [0, 0, 0, 0, 500, 1.0]]", 0.5, 0),
    "opposite momenta, screen at 0.9 m": ("[[0, 0, 0, 0, 500, -1.0], [0, 0, 0, 0, 500, 1.0]]", 0.9, 0),
    "at rest, screen at 0.9 m": ("[[0, 0, 0, 0, 500, 0.0]]", 0.9, 1),
    "at rest and sideways, no screen": ("[[0, 0, 0, 0, 500, 0.0], [0, 0, 0, 2.0, 400, 0.0]]", None, 2),
}


@pytest.mark.parametrize("case", sorted(STRANDED))
def test_a_run_without_end_time_whose_particles_reach_no_plane_ends_with_a_warning(case):
    particles, screen, stranded = STRANDED[case]
    done = run("""
        v = Zelvo.Volume()
        v.set_s1(1.0)
        v.t_max_mm = np.inf
        if %r is not None:
            v.add(Zelvo.Screen(), 0, 0, %r)
        M = np.array(%s)
        out = v.track(Zelvo.Bunch6dT(Zelvo.electronmass, 1.0, -1.0, M))
        print(out.size() - len(M), v.get_bunch_at_s0().size(), v.get_bunch_at_s1().size())
    """ % (screen, screen, particles), timeout=120)
    lost, at_s0, at_s1 = map(int, done.stdout.split("\n")[-2].split())
    assert lost == 0  # the beam comes back with every particle
    assert (at_s0, at_s1) == ((0, 0) if stranded else (1, 1))
    warning = "particle(s) left in the volume can reach neither s0, s1 nor a screen any more"
    assert (("its %d %s" % (stranded, warning)) in done.stderr) == bool(stranded), done.stderr[-3000:]


RUNAWAY = textwrap.dedent("""
    # K1 = 0.01 /m^2 over 530 m, no aperture: a defocused electron leaves
    # the axis sideways between the planes (so the run, without end time,
    # goes on), in a field that grows with its distance from the axis.
    Zelvo.cvar.number_of_threads = 4
    v = Zelvo.Volume()
    v.add(Zelvo.Quadrupole(530.0, 100.0, 0.01), 0, 0, 0)
    rng = np.random.default_rng(1)
    M = np.column_stack([rng.normal(0, 1, 8), rng.normal(0, 1, 8), rng.normal(0, 1, 8), rng.normal(0, 1, 8),
                         np.zeros(8), np.full(8, 100.0)])
    b = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)
""")


def test_an_adaptive_step_that_cannot_progress_ends_the_run_with_the_integration_error():
    # Bz = 30 T mm/c / (30 mm/c - t): the gyration frequency grows without
    # bound toward t = 30 mm/c, and the driver's steps shrink with the time
    # left, a fraction of it each, down to the rounding of the clock.
    done = run("""
        class Pinch(Zelvo.UserField):
            def get_field(self, x, y, z, t):
                return [0.0, 0.0, 0.0], [0.0, 0.0, 30.0 / (30.0 - t)]
        v = Zelvo.Volume()
        v.add(Pinch(1.0), 0, 0, 0)
        b = Zelvo.Bunch6dT(Zelvo.electronmass, 1.0, -1.0, np.array([[0.0, 0.5, 0.0, 0.0, 0.0, 1.0]]))
        out = v.track(b)
        print("returned at", out.t, out.size())
    """, timeout=120)
    assert done.stdout.split("\n")[-2] == "returned at 0.0 1"  # the phase ended before its first chunk
    assert "an error occurred integrating the equations of motion, consider reducing the integration step" \
        in done.stderr


def test_ctrl_c_ends_a_run_whose_adaptive_steps_shrink():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD_PYTHON), env.get("PYTHONPATH", "")])
    process = subprocess.Popen([sys.executable, "-c", HEADER + RUNAWAY + textwrap.dedent("""
        print("ready", flush=True)
        start = time.monotonic()
        try:
            v.track(b)
            print("completed")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start)
    """)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "ready\n", process.stderr.read()[-3000:]
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, err[-3000:]
    outcome, elapsed = out.split()
    assert outcome == "interrupted" and float(elapsed) < 1.0 + 2.0, out
