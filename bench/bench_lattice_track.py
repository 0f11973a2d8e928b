"""The fixed cost of one Lattice.track call from Python, with the wrapper.

A lattice of one zero-length Drift tracks 10^6 protons (1 GeV/c), as a
Bunch6d and as a Beam, with the default table (a row of the incoming beam
and one after the entry) and with tt_nsteps = 0, on 1 and 8 threads; beside
it a copy of the bunch made from Python (Beam(b), one bunch copied into a
new Beam), in ns per particle, best of 5.  Then the peak memory of one track beyond
what the process holds before it, in bytes per particle (the records are
128 bytes; the target is at most one copy: the result).  bench/
bench_lattice_tracking.cpp section 5 sets the same call made in C++ beside
one parallel copy of the records.
Run: ZELVO_BUILD_PYTHON=build/python PYTHONPATH=build/python python3 bench/bench_lattice_track.py
"""
import time

import numpy as np

import Zelvo

N = 1_000_000
P_REF = 1000.0  # MeV/c


def held_bunch():
    """N protons near 1 GeV/c: x, y in mm, xp, yp in mrad, t in mm/c, Pc in MeV/c."""
    i = np.arange(N)
    u = (i % 1000) / 1000 - 0.5
    v = (i % 777) / 777 - 0.5
    M = np.column_stack([2 * u, 0.2 * v, 1.5 * v, -0.2 * u, np.zeros(N), P_REF * (1 + 1e-3 * u)])
    return Zelvo.Bunch6d(Zelvo.protonmass, float(N), 1.0, M)


def best(call, runs=5):
    """The best of runs calls of call(), in ns per particle of the held bunch."""
    t = 1e300
    for _ in range(runs):
        t0 = time.perf_counter()
        call()
        t = min(t, time.perf_counter() - t0)
    return t * 1e9 / N


def status_bytes(key):
    """The field key (e.g. "VmRSS:") of /proc/self/status, in bytes; 0 where it is not there."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return float(line.split()[1]) * 1024
    return 0.0


def peak_of(call):
    """Peak resident memory of call() beyond the present size, and what its result holds, bytes."""
    before = status_bytes("VmRSS:")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return float("nan"), float("nan")
    out = call()
    kept = status_bytes("VmRSS:") - before
    peak = status_bytes("VmHWM:") - before
    del out
    return peak, kept


def main():
    """Prints the fixed cost (ns per particle) and the peak memory (bytes per particle) of a track."""
    held = held_bunch()
    beam = Zelvo.Beam(held)
    line = Zelvo.Lattice()
    line.append(Zelvo.Drift(0.0))
    saved = Zelvo.cvar.number_of_threads
    print("ns per particle, %d particles, one zero-length Drift" % N)
    print("%4s %12s %12s %12s %12s %12s" % ("thr", "bunch dflt", "bunch tt0", "beam dflt", "beam tt0", "Beam(b)"))
    try:
        for threads in (1, 8):
            Zelvo.cvar.number_of_threads = threads
            row = []
            for form in (held, beam):
                for tt in (-1, 0):
                    line.set_tt_nsteps(tt)
                    row.append(best(lambda: line.track(form)))
            row.append(best(lambda: Zelvo.Beam(held)))
            print("%4d %12.1f %12.1f %12.1f %12.1f %12.1f" % (threads, *row))
        Zelvo.cvar.number_of_threads = 8
        for tt in (-1, 0):
            line.set_tt_nsteps(tt)
            for name, form in (("Bunch6d", held), ("Beam", beam)):
                peak, kept = peak_of(lambda: line.track(form))
                print("peak memory of track(%s), tt_nsteps %2d, beyond the held bunch: %.0f bytes per particle "
                      "(the result holds %.0f)" % (name, tt, peak / N, kept / N))
    finally:
        Zelvo.cvar.number_of_threads = saved


if __name__ == "__main__":
    main()
