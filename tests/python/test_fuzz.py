"""Fuzzing the module: every public callable of Zelvo and _Zelvo (module
functions, the proxy classes' constructors and methods) is called with tables
of hostile arguments in child processes, which must neither crash (end by a
signal) nor hang (time-out), and whose exceptions must be ordinary Python
exceptions with texts that end without a line break.

The calls are two streams: the callables taken alternately, each stream
with its own seeded generator drawing the arguments of its callables one
after the other.  The streams are run by one child per core of the machine,
the children of a stream taking its callables in turn; each child draws (and
drops) the arguments of the callables of the other children of its stream,
so that every callable gets the same calls whatever the number of cores.
Each child runs under a memory limit (so that sizes that cannot be allocated
fail with MemoryError instead of exhausting the machine) in a scratch folder
(calls that write files write there), with one thread count, and records the
call it is in, so that a crash names it.  In a run of the suite the children
start as soon as the test is collected (conftest.py) and run beside the other
tests; the test, moved to the end, waits for what is left of them.

ZELVO_FUZZ_TARGETS, a regular expression, keeps only the callables whose
label it matches (re.search): the sanitizer run of the Makefile takes the
space-charge ones, whose calls the sanitized module makes far slower.  Under
AddressSanitizer, which cannot run under an address-space limit, the
children's allocations are limited one by one instead (max_allocation_size_mb).

Excluded, because they legitimately act on the process rather than on their
arguments:
- X_swigregister: registers the proxy class of a type for the whole module
  (the generated Zelvo.py calls it once per class); another object in its
  place changes what every later result is made of.
- rng_set with a text other than a generator name: it replaces the process's
  random generator by name; the other calls keep a known generator.
- Count forms of Beam and BeamT (constructors and append with a count first):
  with a count in the billions they copy the bunch that many times, growing
  memory for minutes before the limit stops them; run with small counts only.
"""

import math
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
# One child per core this process may run on (two at least: the shares of a
# one-core machine still run side by side).
WORKERS = max(2, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 2)
# A share hangs when its call log has not grown for this long (one call, far
# above the slowest legitimate call on a loaded machine: a cooling-force
# table with default arguments takes about 45 s at a load of 20 on 8 cores); the total time of a
# share grows with the module and is bounded only by SECONDS_PER_WORKER.
# Both stretched by ZELVO_TEST_TIMEOUT_SCALE for a slower build of the module
# (the sanitized one, whose BeamLoadingSW alone takes about two minutes).
TIMEOUT_SCALE = float(os.environ.get("ZELVO_TEST_TIMEOUT_SCALE", "1"))
SECONDS_WITHOUT_PROGRESS = 180 * TIMEOUT_SCALE
SECONDS_PER_WORKER = 1800 * TIMEOUT_SCALE
MEMORY_LIMIT = 3 << 30  # bytes of address space in a child
ATTEMPTS = 60  # calls per callable
STREAMS = 2  # call streams, each with its own generator


# ---------------------------------------------------------------- the child

def _proxy_classes(Zelvo):
    import inspect
    return {name: cls for name, cls in vars(Zelvo).items()
            if inspect.isclass(cls) and hasattr(cls, "thisown")}


_built_once = {}


def _beam_loading_sw(Zelvo, np):
    """A BeamLoadingSW, built once per worker: its transit tables take a
    second or two (a call that deletes it leaves a proxy that refuses every
    later call)."""
    if "BeamLoadingSW" not in _built_once:
        cavity = Zelvo.Pillbox_Cavity(np.array([[1e6]]), 30e9, Zelvo.clight / 60e9, 1)
        _built_once["BeamLoadingSW"] = Zelvo.BeamLoadingSW(cavity, 1e3, 1e3, 1, Zelvo.electronmass, -1, 1)
    return _built_once["BeamLoadingSW"]


def _fresh_instances(Zelvo, np):
    """One valid object of every proxy class, new for every call (a call may
    free or empty them)."""
    bunch = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, np.array([[0.1, 0.2, 0.3, 0.4, 0.5, 10.0]] * 3))
    bunch_t = Zelvo.Bunch6dT(bunch)
    beam = Zelvo.Beam(bunch)
    beam_t = Zelvo.BeamT(bunch_t)
    instances = {
        "Bunch6d": bunch, "Bunch6dT": bunch_t, "Beam": beam, "BeamT": beam_t,
        "Particle": Zelvo.Particle(0.0, 1.0, 0.0, 1.0, 0.0, 10.0), "ParticleT": Zelvo.ParticleT(),
        "Frame": Zelvo.Frame(), "Parallel_ODE_Solver": Zelvo.Parallel_ODE_Solver(),
        "Bunch6d_info": bunch.get_info(), "Bunch6dT_info": bunch_t.get_info(),
        "Bunch6d_twiss": Zelvo.Bunch6d_twiss(), "Bunch6dT_twiss": Zelvo.Bunch6dT_twiss(),
        "Bunch6dT_Generator": Zelvo.Bunch6dT_Generator(), "TransportTable": Zelvo.TransportTable(beam),
        "borrowed bunch": beam[0], "borrowed particle": bunch[1],
        "Material": Zelvo.Material("tungsten"),
        "BeamLoading": Zelvo.BeamLoading(1, 3e9, 2.0, np.array([1e4]), np.array([4e3]), np.array([0.05])),
        "BeamLoadingSW": _beam_loading_sw(Zelvo, np),
        "UserEffect": _FuzzEffect.make(Zelvo, np),
        "LongRangeWakefield": Zelvo.LongRangeWakefield(np.array([1.0, 2.0]), np.array([2.0, 3.0]),
                                                       np.array([50.0, 80.0])),
        # A plasma and a cooler with a real box and mesh (built without
        # arguments their box has no size), a laser with its spot set.
        "Plasma": Zelvo.Plasma(0.5, 0.01, 0.01, 1e14, 0.1, 0.04, 1.7e-4),
        "ElectronCooler": Zelvo.ElectronCooler(0.5, 0.01, 0.01, 1e14, 0.1),
        "LaserBeam": _laser(Zelvo),
    }
    # Every other class (the element families) as built without arguments.
    for name, cls in _proxy_classes(Zelvo).items():
        if name not in instances:
            try:
                instances[name] = cls()
            except Exception:
                pass
    return instances


def _laser(Zelvo):
    laser = Zelvo.LaserBeam(0.1)
    laser.R = 0.05  # mm
    return laser


class _FuzzEffect:
    """A UserEffect written in Python (the class itself is abstract): zero
    forces for the particles it receives."""

    @staticmethod
    def make(Zelvo, np):
        class Effect(Zelvo.UserEffect):
            def compute_force(self, bunch, *steps):
                return np.zeros((bunch.size(), 3))
        return Effect()


class _Freeing:
    """A number whose conversion frees, empties or grows the other arguments
    of the call it is passed to."""

    def __init__(self, M, victims):
        self.M, self.victims = M, victims

    def __float__(self):
        for victim in self.victims:
            for action in ("clear", "resize", "append"):
                try:
                    method = getattr(victim, action)
                    method(0) if action == "resize" else method() if action == "clear" else method(victim)
                except Exception:
                    pass
            try:
                getattr(self.M, "delete_" + type(victim).__name__)(victim)
            except Exception:
                pass
        return 1.0


class _OwnThis:
    """An object that is its own 'this'."""

    def __init__(self):
        self.this = self


class _TemporaryThis:
    """A 'this' that only the look-up holds: the pointer object of a bunch
    made and dropped by the property."""

    def __init__(self, Zelvo):
        self.Zelvo = Zelvo

    @property
    def this(self):
        return self.Zelvo.Bunch6d(3).this


class _Raising:
    def __float__(self):
        raise ZeroDivisionError("raised by __float__")

    def __len__(self):
        raise ZeroDivisionError("raised by __len__")


def _hostile_values(Zelvo, np, instances):
    M = Zelvo._Zelvo
    dead = Zelvo.Bunch6d(2)
    M.delete_Bunch6d(dead)
    holder = Zelvo.Bunch6d(2)
    stale = holder[1]
    holder.clear()
    nan = float("nan")
    victims = [v for k, v in instances.items() if not k.startswith("borrowed")]
    return [
        None, nan, math.inf, -math.inf, -1, 0, 1, 3, 0.5, -1.0, 1e308, True, 2**31, 2**62, 2**63, 2**64, -2**63 - 1,
        10**40, "", "x", "%x %q", "\udcff", "x\x00y", b"x", 1j, [1.0, 2.0], (1,), {}, object(),
        np.zeros(0), np.zeros((0, 6)), np.zeros(3), np.ones((2, 6)), np.full((2, 6), nan), np.zeros((2, 2, 2)),
        np.zeros((1, 1, 1, 1)), np.array(5.0), np.array(["a"]), np.ones(4, dtype=complex), np.ones((3, 6))[:, ::2],
        np.float64(2.0), np.int64(2),
        dead, stale, dead.this, _OwnThis(), _TemporaryThis(Zelvo), instances["Bunch6d"].this, instances["borrowed bunch"].this, _Freeing(M, victims),
        _Raising(),
    ] + list(instances.values())


def _owner_class(name, classes):
    """The proxy class whose methods the module function 'name' belongs to."""
    best = None
    for cls in classes:
        if name.startswith(cls + "_") and (best is None or len(cls) > len(best)):
            best = cls
    return best


def _targets(Zelvo):
    """(label, how to call) of every public callable, in a fixed order."""
    import inspect
    M = Zelvo._Zelvo
    classes = _proxy_classes(Zelvo)
    targets = []
    for name in sorted(dir(M)):
        if name.startswith("__") or not callable(getattr(M, name)) or name.endswith("_swigregister"):
            continue
        targets.append(("_Zelvo." + name, ("module", name, _owner_class(name, classes))))
    for name, obj in sorted(vars(Zelvo).items()):
        if name.startswith("_") or inspect.ismodule(obj):
            continue
        if name in classes:
            targets.append(("Zelvo.%s()" % name, ("constructor", name, None)))
            for method in sorted(vars(obj)):
                if not method.startswith("__") or method in ("__getitem__", "__len__", "__iter__", "__assign__",
                                                             "__imul__", "__itruediv__"):
                    if callable(getattr(obj, method, None)) and not isinstance(vars(obj)[method], property):
                        targets.append(("Zelvo.%s.%s" % (name, method), ("method", name, method)))
        elif callable(obj) and not inspect.isclass(obj):
            targets.append(("Zelvo." + name, ("function", name, None)))
    # The pointer object that every proxy holds as 'this', and its methods.
    for owner in ("Bunch6d", "borrowed bunch", "borrowed particle", "Parallel_ODE_Solver"):
        for method in ("own", "append", "next", "disown", "acquire", "__repr__"):
            targets.append(("(%s).this.%s" % (owner, method), ("pointer", owner, method)))
    wanted = os.environ.get("ZELVO_FUZZ_TARGETS")
    if wanted:
        targets = [t for t in targets if re.search(wanted, t[0])]
    return targets


def _excluded(target, args):
    kind, name, extra = target
    if name == "rng_set" or extra == "rng_set":
        return any(isinstance(a, str) and a not in ("mt19937", "ranlxd2") for a in args)
    counted = (kind == "module" and name in ("new_Beam", "new_BeamT", "Beam_append", "BeamT_append")) or \
              (kind == "constructor" and name in ("Beam", "BeamT")) or \
              (kind == "method" and name in ("Beam", "BeamT") and extra == "append")
    if counted:
        first_int = [a for a in args if isinstance(a, int) and not isinstance(a, bool)]
        return any(abs(a) > 1000 for a in first_int)
    return False


def fault_of(error):
    """What is wrong with an exception a call raised, or None: a
    SystemError, or a text that ends with a line break."""
    text = str(error)
    if isinstance(error, SystemError):
        return "SystemError %s" % text
    if text.endswith("\n"):
        return "%s text ends with a line break: %r" % (type(error).__name__, text[-60:])
    return None


def run_worker(share, workers, seed, log_path):
    """Runs share `share` of `workers` and prints the counts; a failing
    property is printed as a line starting with "FAULT".  The shares of a
    stream (share % streams) take its callables in turn."""
    import numpy as np
    import Zelvo
    M = Zelvo._Zelvo
    Zelvo.cvar.number_of_threads = 2
    streams = min(STREAMS, workers)
    stream, turn = share % streams, share // streams
    turns = len(range(stream, workers, streams))
    targets = _targets(Zelvo)[stream::streams]
    rng = random.Random(seed + stream)
    pool_size = len(_hostile_values(Zelvo, np, _fresh_instances(Zelvo, np)))
    log = open(log_path, "w", buffering=1)
    calls = faults = 0
    reported = set()
    for index, (label, target) in enumerate(targets):
        kind, name, extra = target
        most = 8 if kind in ("constructor", "module") else 5
        if index % turns != turn:
            # Another share's callable: its draws, to keep the stream's
            # generator where that share has it (choice draws an index).
            for attempt in range(ATTEMPTS):
                for _ in range(rng.randrange(0, most)):
                    rng.randrange(pool_size)
            continue
        for attempt in range(ATTEMPTS):
            instances = _fresh_instances(Zelvo, np)
            pool = _hostile_values(Zelvo, np, instances)
            arity = rng.randrange(0, most)
            args = [rng.choice(pool) for _ in range(arity)]
            if kind == "module" and extra in instances and arity > 0 and attempt % 3 != 2:
                args[0] = instances[extra]  # a valid object, hostile other arguments
            if _excluded(target, args) or (kind in ("method", "pointer") and name not in instances):
                continue  # (abstract classes have no instance of their own)
            log.write("%s %r\n" % (label, [type(a).__name__ for a in args]))
            try:
                if kind == "module":
                    getattr(M, name)(*args)
                elif kind == "function":
                    getattr(Zelvo, name)(*args)
                elif kind == "constructor":
                    getattr(Zelvo, name)(*args)
                elif kind == "pointer":
                    getattr(instances[name].this, extra)(*args)
                    repr(instances[name].this)  # walks the chain
                    instances[name].this.own()
                else:
                    getattr(instances[name], extra)(*args)
            except Exception as error:
                fault = fault_of(error)
                if fault is not None:
                    faults += 1
                    if (label, fault) not in reported:
                        reported.add((label, fault))
                        print("FAULT %s: %s" % (label, fault))
            calls += 1
    log.write("done\n")
    print("calls %d faults %d" % (calls, faults))


# ---------------------------------------------------------------- the test

def _child_code(share, log_path):
    return textwrap.dedent("""
        import os, resource, sys
        if "asan" not in os.environ.get("LD_PRELOAD", ""):  # AddressSanitizer maps terabytes of shadow memory
            resource.setrlimit(resource.RLIMIT_AS, (%d, %d))
        sys.path.insert(0, %r)
        import test_fuzz
        test_fuzz.run_worker(%d, %d, 20261215, %r)
    """ % (MEMORY_LIMIT, MEMORY_LIMIT, str(HERE), share, WORKERS, str(log_path)))


class _Shares:
    """The children of one run, started in `folder` (a share per child)."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        build_python = os.environ.get("ZELVO_BUILD_PYTHON", str(HERE.parents[1] / "build" / "python"))
        env = dict(os.environ, ZELVO_NOSPLASH="1", ZELVO_NO_UPDATE_CHECK="1", PYTHONFAULTHANDLER="1")
        if "asan" in env.get("LD_PRELOAD", ""):
            # In place of the address-space limit: an allocation beyond it
            # fails (std::bad_alloc with allocator_may_return_null=1).
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                        "max_allocation_size_mb=%d" % (MEMORY_LIMIT >> 20)]))
        env["PYTHONPATH"] = os.pathsep.join([build_python, env.get("PYTHONPATH", "")])
        self.started = time.time()
        self.children = []
        for share in range(WORKERS):
            folder = self.folder / ("share%d" % share)
            folder.mkdir()
            log_path = folder / "calls.log"
            # The output goes to files: a share may print many warnings, which
            # would fill a pipe that is read only at the end and stop it.
            with open(folder / "out.txt", "w") as out, open(folder / "err.txt", "w") as err:
                process = subprocess.Popen([sys.executable, "-c", _child_code(share, log_path)], cwd=folder,
                                           env=env, stdout=out, stderr=err)
            self.children.append((share, process, log_path))

    def problems(self):
        """Waits for the shares; what went wrong, one line per fault."""
        problems = []
        hung = self._wait_with_progress()
        for share, process, log_path in self.children:
            if process in hung:
                process.kill()
                process.wait()
                problems.append("share %d hangs in: %s" % (share, _last_call(log_path)))
                continue
            process.wait()
            out = (log_path.parent / "out.txt").read_text(errors="replace")
            err = (log_path.parent / "err.txt").read_text(errors="replace")
            if process.returncode != 0:
                problems.append("share %d ended with %d in: %s\n%s" % (share, process.returncode,
                                                                      _last_call(log_path), err[-3000:]))
            problems += [line for line in out.splitlines() if line.startswith("FAULT")]
            if "calls" not in out and process.returncode == 0:
                problems.append("share %d ended without its counts: %s" % (share, out[-3000:]))
        return problems

    def _wait_with_progress(self):
        """Waits for the shares; returns the processes that hang: whose call
        log has not changed for SECONDS_WITHOUT_PROGRESS (by its time of
        change, so also while nobody watched), or that run past
        SECONDS_PER_WORKER."""
        hung = set()
        running = [(process, log_path) for _, process, log_path in self.children]
        while running:
            now = time.time()
            for process, log_path in list(running):
                if process.poll() is not None:
                    running.remove((process, log_path))
                    continue
                try:
                    changed = max(os.path.getmtime(log_path), self.started)
                except OSError:
                    changed = self.started
                if now - changed > SECONDS_WITHOUT_PROGRESS or now - self.started > SECONDS_PER_WORKER:
                    hung.add(process)
                    running.remove((process, log_path))
            if running:
                time.sleep(0.5)
        return hung

    def stop(self):
        for _, process, _ in self.children:
            if process.poll() is None:
                process.kill()
                process.wait()


# The shares of a run that conftest.py starts as soon as this test is
# collected, so that they run beside the other tests (the test, moved to the
# end of the run, then waits for what is left of them).
_background = []


def start_in_background():
    if not _background:
        _background.append(_Shares(tempfile.mkdtemp(prefix="zelvo_fuzz_")))


def stop_in_background():
    for shares in _background:
        shares.stop()


def test_no_call_crashes_or_hangs(tmp_path):
    shares = _background.pop() if _background else _Shares(tmp_path)
    problems = shares.problems()
    assert not problems, "\n".join(problems) + "\n(the shares' call logs and output: %s)" % shares.folder
    if shares.folder != tmp_path:
        shutil.rmtree(shares.folder, ignore_errors=True)


def _last_call(log_path):
    try:
        lines = pathlib.Path(log_path).read_text().splitlines()
    except OSError:
        return "(no log)"
    return lines[-1] if lines else "(before the first call)"
