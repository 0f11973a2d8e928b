"""Ctrl-C reaches a script from inside one stretch of a lattice: a single
particle carried through a long run of entries that each track it on their
own (one chunk of one particle, which no parallel loop between entries
would ask for the interrupt).  The call answers with KeyboardInterrupt long
before its end, and the lattice, its elements and the bunch stay usable:
tracked again they give the bits of a lattice that was never interrupted.
Each case runs in a child interpreter with the default SIGINT handler and a
time-out."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import BUILD_PYTHON, TIMEOUT_SCALE

# 20000 entries of one drift with an aperture and 10^5 steps, the particle
# running along the aperture's edge (1e-10 mm inside it, where no step's test
# can be left out): every entry tests the aperture at each step, some
# milliseconds for the particle, so the call would take a minute or more.
SCRIPT = """
import json, sys, time
import numpy as np
import Zelvo
Zelvo.cvar.number_of_threads = %(threads)d
ENTRIES = 20000

def line(drift):
    L = Zelvo.Lattice()
    for _ in range(ENTRIES):
        L.append_ref(drift)
    L.set_tt_nsteps(%(tt)d)
    return L

d = Zelvo.Drift(0.1)
d.set_aperture(0.05, 0.05, "rectangular")
d.set_nsteps(100000)
L = line(d)
M = np.array([[49.9999999999, 0.0, -0.5, 0.02, 0.0, 1000.0]])
b = Zelvo.Bunch6d(Zelvo.protonmass, 1.0, 1.0, M)
print("ready", flush=True)
try:
    L.track(b)
    word, when = "completed", time.monotonic()
except KeyboardInterrupt:
    word, when = "interrupted", time.monotonic()
# Usable afterwards: the same lattice with one step per drift, against a
# fresh one that never saw an interrupt.
d.set_nsteps(1)
again = L.track(b).get_phase_space("%%x %%xp %%y %%yp %%t %%Pc")
fresh_drift = Zelvo.Drift(0.1)
fresh_drift.set_aperture(0.05, 0.05, "rectangular")
fresh = line(fresh_drift).track(b).get_phase_space("%%x %%xp %%y %%yp %%t %%Pc")
print(json.dumps({"word": word, "when": when, "again": again.tolist(), "fresh": fresh.tolist(),
                  "bunch": b.get_phase_space("%%x %%xp %%y %%yp %%t %%Pc").tolist(), "given": M.tolist(),
                  "lost": L.get_lost_particles().shape[0], "rows": len(L.get_transport_table("%%S"))}), flush=True)
"""


@pytest.mark.parametrize("threads, tt", [(1, 0), (2, -1)])
def test_ctrl_c_stops_one_particle_inside_a_long_stretch(threads, tt):
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    process = subprocess.Popen([sys.executable, "-c", SCRIPT % {"threads": threads, "tt": tt}], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert process.stdout.readline() == "ready\n", process.stderr.read()
        time.sleep(1.0)  # the lattice is set up and the stretch under way
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60 * TIMEOUT_SCALE)
    except subprocess.TimeoutExpired:
        pytest.fail("Ctrl-C did not stop the stretch")
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, err
    result = json.loads(out)
    assert result["word"] == "interrupted"
    # Far sooner than the call's own end (a minute or more): generous for a
    # loaded machine.
    assert result["when"] - sent < 20 * TIMEOUT_SCALE
    assert result["bunch"] == result["given"]
    assert result["again"] == result["fresh"]
    assert result["lost"] == 0
    assert result["rows"] == (20001 if tt else 0)
