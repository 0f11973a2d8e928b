#!/usr/bin/env python3
"""The hostile-input campaign: every public callable of the module (module
functions, proxy constructors and methods, the pointer objects) called with
the hostile argument tables of tests/python/test_fuzz.py, in child processes
under a memory limit, round after round with new seeds until the number of
calls asked for is reached.  Not part of CI: it runs for many minutes.

A child that ends by a signal or with an error status is a crash, one whose
call log stops growing for a minute is a hang (it is killed); both name the
call they were in.  Faults that the fuzz test checks (SystemError, messages
ending in a line break) are counted too.  The summary line reads

    calls N, crashes C, hangs H, faults F in S s

and the exit status is 0 only when C, H and F are all 0.

    PYTHONPATH=build/python python3 scripts/hostile_input_campaign.py --calls 200000
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
TESTS = ROOT / "tests" / "python"


def child_code(share, workers, seed, attempts, log_path, memory):
    return textwrap.dedent("""
        import os, resource, sys
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (%d, %d))
        sys.path.insert(0, %r)
        import test_fuzz
        test_fuzz.ATTEMPTS = %d
        test_fuzz.run_worker(%d, %d, %d, %r)
    """ % (memory, memory, str(TESTS), attempts, share, workers, seed, str(log_path)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=200000, help="calls to make in all (default 200000)")
    parser.add_argument("--workers", type=int, default=3, help="child processes at a time (default 3)")
    parser.add_argument("--attempts", type=int, default=20, help="calls per callable and share in a round")
    parser.add_argument("--seed", type=int, default=1, help="seed of the first round")
    parser.add_argument("--memory", type=int, default=3 << 30, help="address-space limit of a child (bytes)")
    parser.add_argument("--quiet-seconds", type=float, default=60, help="a child hangs when its log stays this long")
    args = parser.parse_args()

    sys.path.insert(0, str(TESTS))
    import test_fuzz  # noqa: E402  (the argument tables, the worker and its watch)
    test_fuzz.SECONDS_WITHOUT_PROGRESS = args.quiet_seconds
    test_fuzz.SECONDS_PER_WORKER = float("inf")  # a round is as long as its calls; only a stall is a hang

    build_python = os.environ.get("ZELVO_BUILD_PYTHON", str(ROOT / "build" / "python"))
    env = dict(os.environ, ZELVO_NOSPLASH="1", ZELVO_NO_UPDATE_CHECK="1", PYTHONFAULTHANDLER="1")
    env["PYTHONPATH"] = os.pathsep.join([build_python, str(TESTS), env.get("PYTHONPATH", "")])

    calls = crashes = hangs = faults = 0
    problems = []
    start = time.monotonic()
    round_number = 0
    while calls < args.calls:
        seed = args.seed * 1000003 + round_number
        round_number += 1
        with tempfile.TemporaryDirectory(prefix="zelvo_campaign_") as scratch:
            children = []
            for share in range(args.workers):
                folder = pathlib.Path(scratch) / ("share%d" % share)
                folder.mkdir()
                log_path = folder / "calls.log"
                # The core's messages go to a file: a pipe nobody reads would
                # fill up and stop the child.
                with open(folder / "stdout", "w") as out_file, open(folder / "stderr", "w") as err_file:
                    process = subprocess.Popen(
                        [sys.executable, "-c",
                         child_code(share, args.workers, seed, args.attempts, log_path, args.memory)],
                        cwd=folder, env=env, stdout=out_file, stderr=err_file)
                children.append((share, process, log_path, folder))
            for share, process, log_path, folder in children:
                finished = test_fuzz._wait_with_progress(process, log_path)
                if not finished:
                    process.kill()
                process.wait()
                out = (folder / "stdout").read_text(errors="replace")
                err = (folder / "stderr").read_text(errors="replace")
                made = [line for line in out.splitlines() if line.startswith("calls ")]
                where = test_fuzz._last_call(log_path)
                if not finished:
                    hangs += 1
                    problems.append("round %d share %d hangs in: %s" % (round_number, share, where))
                elif process.returncode != 0 or not made:
                    crashes += 1
                    problems.append("round %d share %d ended with %d in: %s\n%s" %
                                    (round_number, share, process.returncode, where, err[-2000:]))
                if made:
                    n, f = made[-1].split()[1::2]
                    calls += int(n)
                    faults += int(f)
                else:
                    calls += max(0, started_calls(log_path))
                problems += ["round %d: %s" % (round_number, line) for line in out.splitlines()
                             if line.startswith("FAULT")]
        print("round %d (seed %d): %d calls so far, %d crashes, %d hangs, %d faults, %.0f s" %
              (round_number, seed, calls, crashes, hangs, faults, time.monotonic() - start), flush=True)
    for line in problems:
        print(line)
    print("calls %d, crashes %d, hangs %d, faults %d in %.0f s" %
          (calls, crashes, hangs, faults, time.monotonic() - start))
    return 0 if crashes == hangs == faults == 0 else 1


def started_calls(log_path):
    try:
        return sum(1 for line in open(log_path) if line != "done\n")
    except OSError:
        return 0


if __name__ == "__main__":
    sys.exit(main())
