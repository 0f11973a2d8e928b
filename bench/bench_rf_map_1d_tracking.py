"""Tracking through a one-dimensional RF field map beside NumPy.

One 5-cell 704.42 MHz cavity (cells of beta lambda/2 for beta = 0.6, on-axis
Ez = E0 sin(pi z/L_cell) over the five cells, E0 = 20 MV/m, 251 nodes) as an
RF_FieldMap_1d_CINT, and 10^5 protons of 703.7 MeV/c spread over 4 mm in x
and y and over one RF period in t.  Prints microseconds per particle for

  - the map in a Lattice on 1 thread and on 8, at its default settings
    (rk2, the default step count from the field's own scale, 79 here) and
    with nsteps = 250 (one step per node interval);
  - a vectorised NumPy RK4 of the same equations of motion through the same
    field (the cubic B-spline of the nodes, its first three derivatives, the
    paraxial expansion, the phase exp(i omega t)) with 250 steps,

the largest relative difference of the final momenta between them, and the
targets: the 1-thread map at most 1/4 of NumPy's time, 8 threads at least 5
times faster than 1 (on a quiet machine; the load average is printed, and
bench_parallel_for gives the machine's reference scaling).  NumPy runs on
one thread (OPENBLAS_NUM_THREADS=1, so that idle BLAS threads do not spin).
Run: PYTHONPATH=build/python python3 bench/bench_rf_map_1d_tracking.py
"""
import math
import os
import time

os.environ.setdefault("ZELVO_NO_SPLASH", "1")
os.environ.setdefault("ZELVO_NO_UPDATE_CHECK", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import Zelvo

C = 299792458.0         # m/s
S = 2.99792458e11       # mm/c per second
PROTON = 938.272088     # MeV/c^2
F = 704.42e6            # Hz
BETA = 0.6
E0 = 2e7                # V/m
CELLS = 5
NODES = 251
N_PARTICLES = 100_000


def cavity_nodes():
    """The on-axis field (V/m) on NODES nodes and the spacing (mm)."""
    cell = BETA * S / F / 2                     # mm
    z = np.linspace(0.0, CELLS * cell, NODES)
    return E0 * np.sin(math.pi * z / cell), z[1] - z[0]


def particles():
    i = np.arange(N_PARTICLES)
    M = np.zeros((N_PARTICLES, 6))
    gamma = 1 / math.sqrt(1 - BETA ** 2)
    M[:, 0] = 4 * ((i * 0.7548776662) % 1 - 0.5)
    M[:, 2] = 4 * ((i * 0.5698402910) % 1 - 0.5)
    M[:, 4] = S / F * ((i * 0.6180339887) % 1)  # one period, mm/c
    M[:, 5] = BETA * gamma * PROTON
    return M


def bspline_jet(f, s):
    """Value and first three derivatives per node step of the uniform cubic
    B-spline of the nodes f at the fractional positions s; the first and the
    last node interval continue the cubic of their interior neighbour."""
    n = len(f)
    i = np.clip(np.floor(s).astype(np.intp), 1, n - 3)
    u = s - i
    v = 1 - u
    u2 = u * u
    f0, f1, f2, f3 = f[i - 1], f[i], f[i + 1], f[i + 2]
    value = (v * v * v * f0 + (3 * u2 * u - 6 * u2 + 4) * f1 + (-3 * u2 * u + 3 * u2 + 3 * u + 1) * f2
             + u2 * u * f3) / 6
    d1 = (-(v * v) * f0 + (3 * u2 - 4 * u) * f1 + (-3 * u2 + 2 * u + 1) * f2 + u2 * f3) / 2
    d2 = v * f0 + (3 * u - 2) * f1 + (1 - 3 * u) * f2 + u * f3
    d3 = -f0 + 3 * f1 - 3 * f2 + f3
    return value, d1, d2, d3


def numpy_rk4(M, Ez, hz, steps):
    """RK4 in s (mm) of (x, y, t, Px, Py, Pz) [mm, mm/c, MeV/c] through the
    paraxial field of the map, direction +1, t0 = 0, phase 0."""
    omega = 2 * math.pi * F / S          # 1/mm
    kappa = omega * omega
    L = hz * (len(Ez) - 1)
    d = np.sqrt(M[:, 1] ** 2 + M[:, 3] ** 2 + 1e6)
    Y = np.array([M[:, 0], M[:, 2], M[:, 4], M[:, 5] * M[:, 1] / d, M[:, 5] * M[:, 3] / d, M[:, 5] * 1e3 / d])
    q = 1.0 * 1e-9                       # e, V/m -> MeV/c per mm

    def derivative(s, Y):
        x, y, t, px, py, pz = Y
        E, E1, E2, E3 = bspline_jet(Ez, np.full_like(x, s / hz))
        E1, E2, E3 = E1 / hz, E2 / hz ** 2, E3 / hz ** 3
        phase = np.exp(1j * omega * t)
        r2 = x * x + y * y
        GE = ((r2 / 16) * E3 + (kappa * r2 / 16 - 0.5) * E1) * phase
        Ezr = ((1 - kappa * r2 / 4) * E - (r2 / 4) * E2) * phase
        GB = 1j * omega / C * ((0.5 - kappa * r2 / 16) * E - (r2 / 16) * E2) * phase
        Ex, Ey, Ez_, cBx, cBy = GE.real * x, GE.real * y, Ezr.real, -C * GB.real * y, C * GB.real * x
        etot = np.sqrt(PROTON ** 2 + px * px + py * py + pz * pz)
        bx, by, bz = px / etot, py / etot, pz / etot
        k = q / bz
        return np.array([px / pz, py / pz, etot / pz,
                         k * (Ex - bz * cBy), k * (Ey + bz * cBx), k * (Ez_ + bx * cBy - by * cBx)])

    h = L / steps
    for j in range(steps):
        s = j * h
        k1 = derivative(s, Y)
        k2 = derivative(s + h / 2, Y + h / 2 * k1)
        k3 = derivative(s + h / 2, Y + h / 2 * k2)
        k4 = derivative(s + h, Y + h * k3)
        Y = Y + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    return np.sqrt(Y[3] ** 2 + Y[4] ** 2 + Y[5] ** 2)


def zelvo_track(M, Ez, hz, nsteps, threads):
    cavity = Zelvo.RF_FieldMap_1d_CINT(Ez.astype(complex), hz / 1000, -1, F, 1)
    cavity.set_t0(0.0)
    if nsteps is not None:
        cavity.set_nsteps(nsteps)
    lattice = Zelvo.Lattice()
    lattice.append(cavity)
    bunch = Zelvo.Bunch6d(PROTON, 1.0, 1.0, M)
    saved = Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = threads
    try:
        start = time.perf_counter()
        out = lattice.track(bunch)
        elapsed = time.perf_counter() - start
    finally:
        Zelvo.cvar.number_of_threads = saved
    return elapsed, out.get_phase_space("%Pc")[:, 0], cavity.get_nsteps()


def best(runs, call):
    results = [call() for _ in range(runs)]
    return min(r[0] for r in results), results[0][1:]


def main():
    print("load average before:", open("/proc/loadavg").read().split()[:3])
    Ez, hz = cavity_nodes()
    M = particles()
    per = 1e6 / N_PARTICLES
    start = time.perf_counter()
    P_numpy = numpy_rk4(M, Ez, hz, 250)
    t_numpy = time.perf_counter() - start
    print(f"NumPy RK4, 250 steps:              {t_numpy * per:8.2f} us per particle (NumPy {np.__version__})")
    times = {}
    for label, nsteps in (("default", None), ("250", 250)):
        for threads in (1, 8):
            t, (P, used) = best(3, lambda: zelvo_track(M, Ez, hz, nsteps, threads))
            times[label, threads] = t
            dP = np.max(np.abs(P / P_numpy - 1))
            print(f"RF_FieldMap_1d_CINT, rk2, {used:3d} steps, {threads} thread(s): {t * per:8.2f} us per particle,"
                  f" final P vs NumPy {dP:.1e}")
    print(f"1 thread / NumPy: {times['default', 1] / t_numpy:.3f} at the default step count,"
          f" {times['250', 1] / t_numpy:.3f} at 250 steps (target <= 0.25)")
    print(f"8 threads vs 1: {times['default', 1] / times['default', 8]:.2f}x at the default step count,"
          f" {times['250', 1] / times['250', 8]:.2f}x at 250 steps (target >= 5 on a quiet machine)")
    print("load average after:", open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    main()
