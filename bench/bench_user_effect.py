"""Cost of a collective effect written in Python, per step.

A UserEffect whose compute_force returns a precomputed (N, 3) array, asked
for its forces on 10^6 electrons by the per-bunch form that tracking uses:
the selected particles gathered into the bunch the method receives, the
call into Python, the conversion of the returned array and its rows given
to the particles.  Beside it, on the same thread count, the bare conversion
of that array into a force matrix (the module's own array conversion), and
the same step with one particle in ten lost (rows spread to the others).
Both are timed inside one call of the array harness module (another module
of the same binding runtime), best of 10; on 1 and 8 threads.  Target: the
step within 1.5 times the bare conversion.
Run: PYTHONPATH=build/python python3 bench/bench_user_effect.py
"""
import os
import pathlib
import sys
import tempfile

os.environ.setdefault("ZELVO_NO_SPLASH", "1")
os.environ.setdefault("ZELVO_NO_UPDATE_CHECK", "1")

import numpy as np

import Zelvo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import array_harness  # noqa: E402


class Precomputed(Zelvo.UserEffect):
    def __init__(self, F):
        super().__init__()
        self.F = F

    def compute_force(self, bunch, *steps):
        return self.F if bunch.size() == len(self.F) else self.F[:bunch.size()]


def main():
    n, calls = 1000000, 10
    rng = np.random.default_rng(1)
    M = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 0.1, n), rng.normal(0, 1, n), rng.normal(0, 0.1, n),
                         np.zeros(n), np.full(n, 100.0)])
    bunch = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)
    holed = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)
    for i in range(0, n, 10):
        holed[i].S_lost = 0.0
    F = np.ascontiguousarray(rng.normal(0, 1e-3, (n, 3)))
    effect = Precomputed(F)
    harness = array_harness.build(pathlib.Path(tempfile.mkdtemp(prefix="zelvo_bench_")))
    saved = Zelvo.cvar.number_of_threads
    step = {}
    for threads in (1, 8):
        Zelvo.cvar.number_of_threads = threads
        harness.set_threads(threads)
        step[threads] = harness.effect_step_seconds(effect, bunch, calls)
        holes = harness.effect_step_seconds(effect, holed, calls)
        conversion = harness.conversion_seconds(F, calls)
        print(f"{threads} thread(s), {n} particles: UserEffect step {step[threads] * 1e3:.2f} ms, bare conversion "
              f"of the array {conversion * 1e3:.2f} ms ({step[threads] / conversion:.2f}x, target <= 1.5); "
              f"with one particle in ten lost {holes * 1e3:.2f} ms ({holes / conversion:.2f}x)")
    Zelvo.cvar.number_of_threads = saved
    print(f"UserEffect step on 8 threads: {step[1] / step[8]:.2f}x faster than on 1")


if __name__ == "__main__":
    main()
