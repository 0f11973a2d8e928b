"""The s-based space-charge step of the particle-in-cell engine beside ImpactX's.

One step is what a Lattice does at each space-charge kick of an element: the
free-space engine's force on every particle of a Bunch6d (selection, rest
frame, deposit, the four convolutions, fields at the particles) and the kick
of the bunch.  It is measured as the time of tracking a 1 m Drift with n
space-charge kicks less the time of the same drift without them, divided by
n (a drift of nsteps = 4 and sc_nsteps = 4 makes five kicks).  ImpactX's
step is measured the same way: a Drift of nslice = 5 tracked with its 3D
space charge (FFT Poisson solver with its integrated Green's function) less
the same without, divided by 5, in a subprocess of its own per case (AMReX
starts once per process) with one OpenMP thread.

The bunch is the same for both: 200 MeV protons, 1 nC, Gaussian with rms
sizes 2 mm x 2 mm x 150 mm and rms divergences 0.5 mrad, momentum spread
1e-4; 10^5 and 10^6 particles on meshes of 32^3 and 64^3 nodes.  Zelvo runs
on one thread and on 8 (the target: one thread at most ImpactX's time at
10^6, and 8 threads at least 5 times one thread at 10^6 on a quiet
machine; bench/bench_parallel_for gives the machine's reference loop).
Times are the best of a few rounds, in ms per step, with the load average
before each table.  Without ImpactX (pip impactx-noacc, installed by
scripts/setup.sh) its column says so and the rest runs.

Run: ZELVO_BUILD_PYTHON=build/python PYTHONPATH=build/python python3 bench/bench_space_charge_peers.py
(optional arguments: the particle counts, e.g. 1e5 1e6)
"""
import math
import os
import subprocess
import sys
import time

import numpy as np

import Zelvo

KINETIC_MEV = 200.0
CHARGE_C = 1e-9
SIGMA_MM = (2.0, 2.0, 150.0)
SIGMA_MRAD = 0.5
SPREAD = 1e-4
KICKS = 4  # Zelvo: sc_nsteps = 4 gives 5 kicks; ImpactX: nslice = 5, 5 kicks
ROUNDS = 3

IMPACTX_CASE = r"""
import sys, time
npart, n, sc, nslice = int(float(sys.argv[1])), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
import amrex.space3d as amr
from impactx import ImpactX, distribution, elements
sim = ImpactX()
sim.omp_threads = 1
sim.verbose = 0
sim.tiny_profiler = False
sim.max_level = 0
sim.n_cell = [n, n, n]
sim.blocking_factor_x = [16]; sim.blocking_factor_y = [16]; sim.blocking_factor_z = [16]
sim.max_grid_size_x = [n]; sim.max_grid_size_y = [n]; sim.max_grid_size_z = [n]
sim.particle_shape = 2
sim.space_charge = sc
sim.poisson_solver = "fft"
sim.dynamic_size = True
sim.prob_relative = [1.1]
sim.slice_step_diagnostics = False
sim.diagnostics = False
sim.init_grids()
ref = sim.particle_container().ref_particle()
ref.set_charge_qe(1.0).set_mass_MeV(938.27208816).set_kin_energy_MeV(%(T)r)
distr = distribution.Gaussian(lambdaX=%(sx)r, lambdaY=%(sy)r, lambdaT=%(sz)r, lambdaPx=%(sp)r, lambdaPy=%(sp)r,
                              lambdaPt=%(dp)r)
sim.add_particles(%(Q)r, distr, npart)
sim.lattice.extend([elements.Drift(name="d", ds=1.0, nslice=nslice)])
t0 = time.perf_counter()
sim.track_particles()
print("SECONDS", time.perf_counter() - t0)
sim.finalize()
""" % {"T": KINETIC_MEV, "sx": SIGMA_MM[0] / 1000, "sy": SIGMA_MM[1] / 1000, "sz": SIGMA_MM[2] / 1000,
       "sp": SIGMA_MRAD / 1000, "dp": SPREAD, "Q": CHARGE_C}


def load():
    return "(load average %.1f %.1f %.1f)" % os.getloadavg()


def have_impactx():
    try:
        import impactx  # noqa: F401
        import amrex.space3d  # noqa: F401
    except Exception:  # noqa: BLE001 - any failure to import means no peer here
        return False
    return True


def impactx_step_ms(n_particles, mesh):
    """ImpactX's ms per space-charge step on one thread (best of ROUNDS)."""
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")

    def run(sc):
        out = subprocess.run([sys.executable, "-c", IMPACTX_CASE, str(n_particles), str(mesh), sc, str(KICKS + 1)],
                             capture_output=True, text=True, env=env, timeout=3600)
        for line in out.stdout.splitlines():
            if line.startswith("SECONDS"):
                return float(line.split()[1])
        raise RuntimeError("ImpactX run failed: " + out.stderr[-500:])

    best = math.inf
    for _ in range(ROUNDS):
        best = min(best, (run("3D") - run("false")) / (KICKS + 1))
    return 1e3 * best


def zelvo_bunch(n_particles):
    mp = Zelvo.cvar.protonmass
    E = KINETIC_MEV + mp
    P = math.sqrt(E * E - mp * mp)
    beta = P / E
    rng = np.random.default_rng(1)
    g = rng.standard_normal((n_particles, 6))
    M = np.column_stack([SIGMA_MM[0] * g[:, 0], SIGMA_MRAD * g[:, 1], SIGMA_MM[1] * g[:, 2], SIGMA_MRAD * g[:, 3],
                         SIGMA_MM[2] / beta * g[:, 4], P * (1 + SPREAD * g[:, 5])])
    return Zelvo.Bunch6d(mp, CHARGE_C / 1.602176634e-19, 1, M)


def zelvo_step_ms(bunch, mesh, threads):
    """Zelvo's ms per space-charge step of a Lattice (best of ROUNDS)."""
    Zelvo.cvar.number_of_threads = threads
    Zelvo.cvar.SC_engine = Zelvo.SpaceCharge_PIC_FreeSpace(mesh, mesh, mesh)

    def run(with_sc):
        drift = Zelvo.Drift(1.0)
        drift.set_nsteps(KICKS)
        drift.set_sc_nsteps(KICKS if with_sc else 0)
        lattice = Zelvo.Lattice()
        lattice.append(drift)
        t0 = time.perf_counter()
        lattice.track(bunch)
        return time.perf_counter() - t0

    run(True)  # the engine's scratch and the pages of the results, once
    best = math.inf
    for _ in range(ROUNDS):
        best = min(best, (run(True) - run(False)) / (KICKS + 1))
    return 1e3 * best


def main():
    counts = [int(float(a)) for a in sys.argv[1:]] or [100_000, 1_000_000]
    peer = have_impactx()
    if not peer:
        print("ImpactX is not installed here (pip impactx-noacc): its column is left out")
    print("ms per space-charge step; 200 MeV protons, Gaussian 2 x 2 x 150 mm  " + load())
    print("%10s %6s %12s %12s %9s %12s" % ("particles", "mesh", "Zelvo 1 thr", "Zelvo 8 thr", "8 / 1", "ImpactX 1"))
    for n in counts:
        bunch = zelvo_bunch(n)
        for mesh in (32, 64):
            one = zelvo_step_ms(bunch, mesh, 1)
            eight = zelvo_step_ms(bunch, mesh, min(8, Zelvo.cvar.max_number_of_threads))
            other = "%12.1f" % impactx_step_ms(n, mesh) if peer else "%12s" % "-"
            print("%10d %6s %12.1f %12.1f %8.2fx %s" % (n, "%d^3" % mesh, one, eight, one / eight, other))
            sys.stdout.flush()
    print(load())


if __name__ == "__main__":
    main()
