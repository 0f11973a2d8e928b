"""The exact drift over NumPy columns, for comparison with bench_drift.

The same particles and formula as bench/bench_drift.cpp, written the way a
script holds a bunch in NumPy (one array per coordinate, the expression's
temporaries preallocated, every operation with out=):
    d = sqrt(xp*xp + yp*yp + 1e6);  E = sqrt(m*m + P*P)
    dt = L*d/(|P|/E);  x += xp*L;  y += yp*L;  t += dt;  tau -= m*dt/E
Prints ns per particle, best of 7 runs, at 10^4, 10^5 and 10^6 particles.
Run: python3 bench/bench_drift_numpy.py
"""
import time

import numpy as np


def columns(n):
    i = np.arange(n)
    u = (i % 1000) / 1000 - 0.5
    v = (i % 777) / 777 - 0.5
    return dict(x=4 * u, xp=2 * v, y=3 * v, yp=-u, t=np.zeros(n), P=1000 * (1 + 0.01 * u),
                m=np.full(n, 938.2720813), tau=np.full(n, 1e12),
                a=np.empty(n), b=np.empty(n), d=np.empty(n), E=np.empty(n))


def drift(c, L):
    x, xp, y, yp, t, P, m, tau, a, b, d, E = (c[k] for k in "x xp y yp t P m tau a b d E".split())
    np.multiply(xp, xp, out=a)
    np.multiply(yp, yp, out=b)
    np.add(a, b, out=a)
    np.add(a, 1e6, out=a)
    np.sqrt(a, out=d)
    np.multiply(m, m, out=a)
    np.multiply(P, P, out=b)
    np.add(a, b, out=a)
    np.sqrt(a, out=E)
    np.abs(P, out=a)
    np.divide(a, E, out=a)
    np.multiply(d, L, out=b)
    np.divide(b, a, out=b)
    np.multiply(xp, L, out=a)
    np.add(x, a, out=x)
    np.multiply(yp, L, out=a)
    np.add(y, a, out=y)
    np.add(t, b, out=t)
    np.multiply(m, b, out=a)
    np.divide(a, E, out=a)
    np.subtract(tau, a, out=tau)


def main():
    print("exact drift over NumPy columns, ns per particle (best of 7 runs), NumPy", np.__version__)
    for n in (10_000, 100_000, 1_000_000):
        c = columns(n)
        passes = max(2, 4_000_000 // n)
        best = float("inf")
        for _ in range(7):
            t0 = time.perf_counter()
            for k in range(passes):
                drift(c, 1e-3 if k % 2 == 0 else -1e-3)
            best = min(best, time.perf_counter() - t0)
        print(f"{n:9d} {best * 1e9 / n / passes:10.2f}")


if __name__ == "__main__":
    main()
