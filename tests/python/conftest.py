"""Test set-up: import the module from the build tree, without the banner and
without the network version check (tests of those start their own
interpreters); Ctrl-C for the children the tests start; the array harness
module, built once per run."""

import os
import pathlib
import signal
import subprocess
import sys

import pytest

from array_harness import harness  # noqa: F401  (the session fixture, one build per run)

os.environ.setdefault("ZELVO_NO_UPDATE_CHECK", "1")
os.environ.setdefault("ZELVO_NOSPLASH", "1")

# A suite started in the background (`make test &`, nohup, a job runner)
# inherits SIGINT as ignored, and an ignored signal stays ignored across
# fork and exec: the interpreters the tests start would never see the Ctrl-C
# that the interrupt tests send them.  A caught signal is reset to its default
# by exec, so catching SIGINT here, as an interpreter started from a terminal
# does, gives every child process of the run the default disposition, and
# the child interpreters their KeyboardInterrupt.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The fuzz test's children (a few minutes of every core) start as soon as the
# test is collected and run beside the other tests; the test, moved to the end
# of the run, then only waits for what is left of them (test_fuzz.py).
FUZZ_TEST = "test_fuzz.py::test_no_call_crashes_or_hangs"


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items):
    fuzz = [item for item in items if item.nodeid.endswith(FUZZ_TEST)]
    items[:] = [item for item in items if item not in fuzz] + fuzz


def pytest_collection_finish(session):
    if not session.config.option.collectonly and any(item.nodeid.endswith(FUZZ_TEST) for item in session.items):
        import test_fuzz
        test_fuzz.start_in_background()


def pytest_sessionfinish(session):
    if "test_fuzz" in sys.modules:
        sys.modules["test_fuzz"].stop_in_background()


ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_PYTHON = pathlib.Path(os.environ.get("ZELVO_BUILD_PYTHON", ROOT / "build" / "python"))
if BUILD_PYTHON.is_dir() and str(BUILD_PYTHON) not in sys.path:
    sys.path.insert(0, str(BUILD_PYTHON))


# Time-outs of child interpreters are for hangs; a slower build of the module
# (the sanitized one of `make sanitize-python`) stretches them by this factor.
TIMEOUT_SCALE = float(os.environ.get("ZELVO_TEST_TIMEOUT_SCALE", "1"))


def run_python(code, env_updates=None, remove=(), timeout=60):
    """Runs `code` in a fresh interpreter that imports the module; returns the
    completed process.  `env_updates` overrides, `remove` deletes variables;
    `timeout` [s] is stretched by ZELVO_TEST_TIMEOUT_SCALE."""
    env = dict(os.environ)
    for name in remove:
        env.pop(name, None)
    env.update(env_updates or {})
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD_PYTHON), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=timeout * TIMEOUT_SCALE)


@pytest.fixture
def fresh_python():
    return run_python


def thread_counts(*wanted):
    """The thread counts `wanted`, each lowered to max_number_of_threads (the
    setter refuses more), without repeats, in ascending order."""
    import Zelvo
    top = Zelvo.cvar.max_number_of_threads
    return tuple(sorted({min(n, top) for n in wanted}))


@pytest.fixture
def seeded_threads():
    """A Monte-Carlo test's fixed draws: two threads and the seed 12345 (the
    random effects repeat for a seed and a thread count); the thread count is
    given back afterwards."""
    import Zelvo
    saved = Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = 2
    Zelvo.rng_set_seed(12345)
    yield
    Zelvo.cvar.number_of_threads = saved
