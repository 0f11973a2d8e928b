"""The FODO line of bench_lattice_tracking tracked by Zelvo and by xtrack.

20 cells of (Drift 1 m, Quadrupole 0.3 m of K1 = 1.2/m^2, Drift 1 m,
Quadrupole 0.3 m of K1 = -1.2/m^2), 80 elements, protons at 1 GeV/c, the
same particles in both (the pattern of bench_lattice_tracking.cpp: x, y up
to 1 mm, angles up to 0.1 mrad, dP/P up to 5e-4), 10^5 and 10^6 of them.
Zelvo's Lattice.track of a Bunch6d on 1 and 8 threads, with the default
table (a row after every entry) and with tt_nsteps = 0; beside it xtrack's
CPU tracking of the same line (xt.DriftExact, thick xt.Quadrupole: the
exact drift and the linear map on the canonical momenta, Zelvo's maps, to
1e-14 mm here; with xtrack's expanded xt.Drift the two differ by 1e-7 mm)
on one thread and, where its kernels build with OpenMP, on 8.  Figures in ns per
particle per element, the best of a few runs, and the largest difference
of the two codes' x at the end (mm).  xtrack's part is skipped, with a
line saying so, where xtrack is not installed.
Run: ZELVO_BUILD_PYTHON=build/python PYTHONPATH=build/python python3 bench/bench_fodo_xtrack.py
"""
import time

import numpy as np

import Zelvo

P_REF = 1000.0             # MeV/c
CELLS, LD, LQ, K1 = 20, 1.0, 0.3, 1.2  # m, m, 1/m^2
ELEMENTS = 4 * CELLS
SIZES = (100_000, 1_000_000)


def starts(n):
    """(x mm, x' mrad, y mm, y' mrad, t mm/c, Pc MeV/c) of n protons."""
    i = np.arange(n)
    u = (i % 1000) / 1000 - 0.5
    v = (i % 777) / 777 - 0.5
    return np.column_stack([2 * u, 0.2 * v, 1.5 * v, -0.2 * u, np.zeros(n), P_REF * (1 + 1e-3 * u)])


def zelvo_line():
    """The FODO line as a Zelvo Lattice."""
    line = Zelvo.Lattice()
    for _ in range(CELLS):
        for k1 in (K1, -K1):
            line.append(Zelvo.Drift(LD))
            line.append(Zelvo.Quadrupole(LQ, P_REF, k1))
    return line


def best(call, prepare, runs):
    """The best of runs calls of call(prepare()) in seconds, prepare untimed."""
    t = 1e300
    for _ in range(runs):
        arg = prepare()
        t0 = time.perf_counter()
        call(arg)
        t = min(t, time.perf_counter() - t0)
    return t


def zelvo_times(n, M):
    """ns per particle per element on 1 and 8 threads, default table and
    tt_nsteps = 0, and the final x (mm)."""
    line = zelvo_line()
    bunch = Zelvo.Bunch6d(Zelvo.protonmass, float(n), 1.0, M)
    runs = 3 if n >= 1_000_000 else 5
    saved = Zelvo.cvar.number_of_threads
    out = {}
    try:
        for threads in (1, 8):
            Zelvo.cvar.number_of_threads = threads
            for tt in (-1, 0):
                line.set_tt_nsteps(tt)
                out[(threads, tt)] = best(line.track, lambda: bunch, runs) * 1e9 / (n * ELEMENTS)
    finally:
        Zelvo.cvar.number_of_threads = saved
    x = line.track(bunch).get_phase_space("%x")[:, 0]
    return out, x


def xtrack_times(n, M):
    """ns per particle per element on 1 and 8 threads (None where the
    OpenMP kernels do not build), and the final x (mm); None without xtrack."""
    try:
        import xobjects as xo
        import xtrack as xt
    except ImportError:
        return None
    P0 = P_REF * 1e6  # eV/c
    mass = Zelvo.protonmass * 1e6  # eV
    d = np.sqrt(1 + (M[:, 1] ** 2 + M[:, 3] ** 2) / 1e6)
    coords = dict(x=M[:, 0] / 1000, px=M[:, 5] * M[:, 1] / 1000 / d / P_REF, y=M[:, 2] / 1000,
                  py=M[:, 5] * M[:, 3] / 1000 / d / P_REF, delta=M[:, 5] / P_REF - 1)
    result = {}
    x = None
    for threads in (1, 8):
        elements = []
        for _ in range(CELLS):
            for k1 in (K1, -K1):
                elements += [xt.DriftExact(length=LD), xt.Quadrupole(k1=k1, length=LQ)]
        line = xt.Line(elements=elements)
        line.particle_ref = xt.Particles(p0c=P0, mass0=mass)
        try:
            context = xo.ContextCpu() if threads == 1 else xo.ContextCpu(omp_num_threads=threads)
            line.build_tracker(_context=context)
            particles = line.build_particles(**coords)
            line.track(particles.copy())  # builds the kernels
        except Exception as failure:  # an OpenMP build the machine cannot make
            print("xtrack on %d threads: not available (%s)" % (threads, type(failure).__name__))
            result[threads] = None
            continue
        runs = 3 if n >= 1_000_000 else 5
        result[threads] = best(line.track, particles.copy, runs) * 1e9 / (n * ELEMENTS)
        if x is None:
            p = particles.copy()
            line.track(p)
            p.sort(interleave_lost_particles=True)
            x = 1000 * np.asarray(p.x)
    return result, x


def main():
    """Prints the table of ns per particle per element for both codes."""
    print("FODO line, %d elements, protons at %.0f MeV/c: ns per particle per element" % (ELEMENTS, P_REF))
    print("%9s | %9s %9s %9s %9s | %9s %9s | %10s" % ("particles", "zlv 1", "zlv 8", "zlv tt0 1", "zlv tt0 8",
                                                     "xtrack 1", "xtrack 8", "max |dx| mm"))
    for n in SIZES:
        M = starts(n)
        z, xz = zelvo_times(n, M)
        xt_result = xtrack_times(n, M)
        if xt_result is None:
            xs, diff = ("skipped", "skipped"), float("nan")
        else:
            t, xx = xt_result
            xs = tuple("%9.2f" % t[k] if t[k] is not None else "n/a" for k in (1, 8))
            diff = np.abs(xx - xz).max()
        print("%9d | %9.2f %9.2f %9.2f %9.2f | %9s %9s | %10.2e" % (n, z[(1, -1)], z[(8, -1)], z[(1, 0)], z[(8, 0)],
                                                                 xs[0], xs[1], diff))
    try:
        import xtrack  # noqa: F401
    except ImportError:
        print("xtrack is not installed: its columns are skipped")


if __name__ == "__main__":
    main()
