"""How long Ctrl-C takes to reach a script from inside long calls.

Runs each long call of tests/python/test_interrupts_and_searches.py (a field
element of 10^8 steps, an adaptive volume integration of one chunk, a volume
autophase scan, two rebuilds of RF field grids, a solenoid's field table)
and three calls that run methods written in Python (a field on the workers
of a lattice and of a volume, an effect on the calling thread) in a child
interpreter, sends SIGINT 0.5 s after the call started, and prints the time
from the signal to the KeyboardInterrupt, best and worst of 3 runs.  Inside
a loop the calling thread asks the interpreter every 20 ms of its own work
and every 50 ms while it waits, so the figures should stay far below one
second (the longest single step of the call adds to them: a grid node of
3000 pillbox modes takes some ten milliseconds).  The same long calls
then run on a second Python thread while the main thread waits for it in
join(): the figure is the time until the main thread's KeyboardInterrupt.
Run: PYTHONPATH=build/python python3 bench/bench_interrupt_latency.py [case ...]
"""
import math
import os
import pathlib
import signal
import subprocess
import sys
import time

os.environ.setdefault("ZELVO_NOSPLASH", "1")
os.environ.setdefault("ZELVO_NO_UPDATE_CHECK", "1")
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from test_interrupts_and_searches import LONG_CALLS, PRELUDE  # noqa: E402

REPEATS = 3
TIMEOUT = 60  # s; a call that ignores Ctrl-C longer shows as inf

# Calls whose workers run a field written in Python (the calling thread gives
# the interpreter lock up while it waits for them), and one with an effect
# written in Python on the calling thread.
PYTHON_CALLS = {
    "lattice Python field": """
class Field(Zelvo.UserField):
    def get_field(self, x, y, z, t):
        return [0.0, 0.0, 0.0], [0.0, 0.01, 0.0]
Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
f = Field(1.0); f.set_nsteps(10**6)
L = Zelvo.Lattice(); L.append_ref(f)
ready(); L.track(bunch(64))
""",
    "volume Python field": """
class Field(Zelvo.UserField):
    def get_field(self, x, y, z, t):
        return [0.0, 0.0, 0.0], [0.0, 0.01, 0.0]
Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
V = Zelvo.Volume(); V.add_ref(Field(1e4), 0, 0, 0)
V.odeint_algorithm, V.dt_mm, V.t_max_mm = "leapfrog", 1e-2, 1e8
ready(); V.track(bunchT(64))
""",
    "lattice Python effect": """
class Kick(Zelvo.UserEffect):
    def compute_force(self, b, S_mm, dS_mm):
        return np.zeros((b.size(), 3))
d = Zelvo.Drift(1.0); d.add_collective_effect(Kick()); d.set_cfx_nsteps(2 * 10**4)
L = Zelvo.Lattice()
for i in range(1000): L.append_ref(d)
ready(); L.track(bunch(64))
""",
}


# The long calls run on a second thread; the main thread waits in join().
ON_THREAD = ["lattice field element", "solenoid table", "pillbox coefficients", "volume integration"]


def latency(code, on_thread=False):
    if on_thread:
        body = "".join("    " + line + "\n" for line in code.strip().splitlines())
        script = PRELUDE + """
import threading, time
def ready():
    print("ready", flush=True)
def run():
    try:
""" + "".join("    " + line for line in body.splitlines(True)) + """
    except KeyboardInterrupt:
        pass
thread = threading.Thread(target=run, daemon=True)
try:
    thread.start()
    thread.join()
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""
    else:
        script = PRELUDE + """
import time
def ready():
    print("ready", flush=True)
try:
""" + "".join("    " + line + "\n" for line in code.strip().splitlines()) + """
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=TIMEOUT)
        return float(out.split()[0]) - sent
    except subprocess.TimeoutExpired:
        return math.inf  # no KeyboardInterrupt within TIMEOUT s
    finally:
        child.kill()
        child.wait()


def main():
    cases = [(name, code, False) for name, code in list(LONG_CALLS.items()) + list(PYTHON_CALLS.items())]
    cases += [(name + " (thread)", LONG_CALLS[name], True) for name in ON_THREAD]
    chosen = sys.argv[1:]  # names (or parts of names) of the cases to run; all without
    for name, code, on_thread in cases:
        if chosen and not any(c in name for c in chosen):
            continue
        runs = sorted(latency(code, on_thread) for _ in range(REPEATS))
        print("%-36s Ctrl-C reaches the script in %6.1f ms (worst %6.1f ms)" % (name, 1e3 * runs[0], 1e3 * runs[-1]))


if __name__ == "__main__":
    main()
