"""Memory too short for an argument's conversion, or for anything else a
wrapper allocates outside the core call, raises MemoryError and the
interpreter goes on: texts (copied into std::string, or made UTF-8 for a
char const *), vectors and matrices alike.

Each case runs in a child interpreter whose address space is limited
(RLIMIT_AS) after the module, NumPy and the argument were made: the limit
leaves tens of megabytes for the interpreter's own small allocations, and
none for a copy of the argument.  The address space of a process does not
depend on the load of the machine.  (AddressSanitizer reserves terabytes of
address space at start: under it a limit cannot be set, and these tests
skip.)"""

import os
import sys
import textwrap

import pytest

from array_harness import harness  # noqa: F401  (fixture)
from conftest import run_python

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="an address-space limit cannot be set under AddressSanitizer")

# The argument is made first; then the limit is set to what the process
# maps now plus ROOM; the call is made and its outcome printed; then the
# limit is lifted and the module must still work.
LIMITED = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import Zelvo
    Zelvo.cvar.number_of_threads = 1
    BIG = 96 << 20            # [bytes] the argument's size
    ROOM = 32 << 20           # [bytes] left for the interpreter
    def mapped():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    argument = %s
    call = %s
    d, lattice, volume = Zelvo.Drift(0.1), Zelvo.Lattice(), Zelvo.Volume()
    b = Zelvo.Bunch6d(4)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + ROOM, hard))
    try:
        call(argument)
        outcome = "returned"
    except MemoryError:
        outcome = "MemoryError"
    except Exception as error:
        outcome = "%%s: %%s" %% (type(error).__name__, error)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    del argument
    d.set_name("after")
    print(outcome, d.get_name(), Zelvo.Bunch6d(3).size())
""")

ASCII = "'x' * BIG"
NON_ASCII = "'\\u00e9' * (BIG // 2)"  # the UTF-8 form is made at the call


@pytest.mark.parametrize("argument, call", [
    # std::string arguments: the copy for the call
    (ASCII, "lambda s: d.set_name(s)"),
    (ASCII, "lambda s: d.insert(Zelvo.Drift(0.1), 0.0, 0.0, 0.0, s)"),
    (ASCII, "lambda s: lattice.append(Zelvo.Drift(0.1), 0.0, 0.0, 0.0, s)"),
    (ASCII, "lambda s: volume.add(Zelvo.Drift(0.1), 0.0, 0.0, 0.0, s)"),
    (ASCII, "lambda s: Zelvo.qrand(1, 1, s)"),
    (ASCII, "lambda s: Zelvo.Material(s)"),
    (ASCII, "lambda s: Zelvo.Bunch6d(s)"),
    (ASCII, "lambda s: setattr(volume, 'tt_select', s)"),
    # char const * arguments: the UTF-8 form of a text that has none yet
    (NON_ASCII, "lambda s: b.save(s)"),
    (NON_ASCII, "lambda s: d.set_aperture_shape(s)"),
    (NON_ASCII, "lambda s: d.set_name(s)"),
    # matrices, vectors and meshes
    ("np.ones((BIG // 48, 6))", "lambda m: b.set_phase_space(m)"),
    ("np.ones((BIG // 48, 6))", "lambda m: Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, m)"),
    ("np.ones(BIG // 8)", "lambda v: Zelvo.Aperture_1d(v, 0.001)"),
], ids=lambda text: text.split(":")[-1].strip()[:40])
def test_an_argument_that_memory_is_too_short_for_raises_memory_error(argument, call):
    done = run_python(LIMITED % (argument, call), timeout=120)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    assert done.stdout.split("\n")[0] == "MemoryError after 3"


# The guard around every wrapper, shown on the test module of the binding's
# conventions (array_harness.i): a conversion and a result that throw
# std::bad_alloc outside the core call.
GUARDED = textwrap.dedent("""
    import sys
    sys.path.insert(0, %r)
    import zelvo_array_harness as h
    for call in (lambda: h.failing_conversion(1), lambda: h.failing_result(), lambda: h.failing_text(1)):
        try:
            call()
            print("returned")
        except Exception as error:
            print("%%s: %%s" %% (type(error).__name__, error))
    print(h.int_argument(7))
""")


def test_an_exception_outside_the_core_call_reaches_the_script(harness):
    done = run_python(GUARDED % os.path.dirname(harness.__file__))
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    assert done.stdout.split("\n")[:4] == ["MemoryError: out of memory", "MemoryError: out of memory",
                                           "RuntimeError: a conversion that gave up", "7"]
