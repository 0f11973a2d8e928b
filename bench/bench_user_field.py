"""Cost of a field written in Python, per call of its get_field.

Tracks 10^4 electrons through a UserField of uniform B (rk2, 10 steps: two
field evaluations per particle and step) in a Lattice, on 1 and 4 threads,
and prints microseconds per forwarded get_field call, best of 5 runs.  The
calls run one at a time under the interpreter lock whatever the thread
count; with 4 threads the lock passes between the workers, which should cost
little: the 4-thread figure should stay within 1.25 times the 1-thread one.
Run: PYTHONPATH=build/python python3 bench/bench_user_field.py
"""
import os
import time

os.environ.setdefault("ZELVO_NO_SPLASH", "1")
os.environ.setdefault("ZELVO_NO_UPDATE_CHECK", "1")

import numpy as np

import Zelvo


class UniformB(Zelvo.UserField):
    def __init__(self, length_m, By_T):
        super().__init__(length_m)
        self.B = [0.0, By_T, 0.0]
        self.E = [0.0, 0.0, 0.0]
        self.calls = 0

    def get_field(self, x, y, z, t):
        self.calls += 1
        return self.E, self.B


def main():
    n = 10000
    field = UniformB(1.0, 0.01)
    field.set_nsteps(10)
    lattice = Zelvo.Lattice()
    lattice.append_ref(field)
    i = np.arange(n)
    M = np.zeros((n, 6))
    M[:, 0] = (i % 100) / 100 - 0.5
    M[:, 2] = (i % 77) / 77 - 0.5
    M[:, 5] = 100.0
    bunch = Zelvo.Bunch6d(Zelvo.electronmass, -1.0, 1.0, M)
    saved = Zelvo.cvar.number_of_threads
    results = {}
    for threads in (1, 4):
        Zelvo.cvar.number_of_threads = threads
        best = float("inf")
        for _ in range(5):
            field.calls = 0
            start = time.perf_counter()
            lattice.track(bunch)
            elapsed = time.perf_counter() - start
            best = min(best, elapsed / field.calls)
        results[threads] = best * 1e6
        print(f"{threads} thread(s): {results[threads]:.3f} us per get_field call ({field.calls} calls)")
    Zelvo.cvar.number_of_threads = saved
    print(f"4 threads / 1 thread: {results[4] / results[1]:.2f} (target <= 1.25)")


if __name__ == "__main__":
    main()
