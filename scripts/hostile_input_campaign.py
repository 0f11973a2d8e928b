#!/usr/bin/env python3
"""The hostile-input campaign, in two kinds of child processes under a memory
limit, round after round with new seeds until the number of calls asked for
is reached.  Not part of CI: it runs for many minutes.

- Fuzz shares: every public callable of the module (module functions, proxy
  constructors and methods, the pointer objects) called with the hostile
  argument tables of tests/python/test_fuzz.py.
- History shares (scripts/campaign_histories.py): beam lines holding
  subclasses of UserEffect, UserElement, UserField and UserVisitor that
  misbehave while the core calls them (they raise, return garbage, change
  or free their element, lattice or bunch, track from inside, start
  background tracks, keep what they are handed, copy themselves, edit the
  containers nested in what a walk goes through), tracked, walked, copied
  and dropped by the main thread and by background threads; with the
  particle-to-particle engine stopped by Ctrl-C, text arguments while the
  address space is nearly full, and saves into FIFOs read by a thread.

A child that ends by a signal or with an error status is a crash.  One whose
call log stops growing for --quiet-seconds gets Ctrl-C (SIGINT): a child
that then goes on, or ends with KeyboardInterrupt, was in a slow call that
takes Ctrl-C (counted, not a fault); one that still does nothing for
--interrupt-seconds hangs and ignores Ctrl-C (it is killed).  Both name the
call they were in.  Faults that the fuzz test checks (SystemError, messages
ending in a line break) and background threads of a history that never end
are counted too.  The summary line reads

    calls N, crashes C, hangs H, faults F, slow calls stopped by Ctrl-C K in S s

and the exit status is 0 only when C, H and F are all 0.

    PYTHONPATH=build/python python3 scripts/hostile_input_campaign.py --calls 200000
"""

import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[0]
TESTS = ROOT / "tests" / "python"


# A child takes Ctrl-C with the default handler, also when the campaign runs
# with SIGINT ignored (nohup), which a child would inherit.
def child_code(share, workers, seed, attempts, log_path, memory):
    return textwrap.dedent("""
        import os, resource, signal, sys
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (%d, %d))
        sys.path.insert(0, %r)
        import test_fuzz
        test_fuzz.ATTEMPTS = %d
        try:
            test_fuzz.run_worker(%d, %d, %d, %r)
        except KeyboardInterrupt:
            print("stopped by Ctrl-C")
    """ % (memory, memory, str(TESTS), attempts, share, workers, seed, str(log_path)))


def history_code(share, seed, calls, log_path, memory, without):
    return textwrap.dedent("""
        import os, resource, signal, sys
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (%d, %d))
        sys.path[:0] = [%r, %r]
        import campaign_histories
        try:
            campaign_histories.run(%d, %d, %d, %r, %r)
        except KeyboardInterrupt:
            print("stopped by Ctrl-C")
    """ % (memory, memory, str(HERE), str(TESTS), share, seed, calls, str(log_path), tuple(without)))


def wait_for(process, log_path, quiet_seconds, interrupt_seconds):
    """Waits for the child; returns "done", "slow" (it went quiet, took
    Ctrl-C and went on or ended) or "hang" (it ignored Ctrl-C too)."""
    outcome = "done"
    last_size, last_change, interrupted_at = -1, time.monotonic(), None
    while process.poll() is None:
        now = time.monotonic()
        try:
            size = os.path.getsize(log_path)
        except OSError:
            size = -1
        if size != last_size:
            last_size, last_change = size, now
            interrupted_at = None
        elif interrupted_at is None and now - last_change > quiet_seconds:
            process.send_signal(signal.SIGINT)
            interrupted_at, outcome = now, "slow"
        elif interrupted_at is not None and now - interrupted_at > interrupt_seconds:
            return "hang"
        time.sleep(0.5)
    return outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=200000, help="calls to make in all (default 200000)")
    parser.add_argument("--workers", type=int, default=3, help="child processes at a time (default 3)")
    parser.add_argument("--attempts", type=int, default=20, help="calls per callable and share in a round")
    parser.add_argument("--seed", type=int, default=1, help="seed of the first round")
    parser.add_argument("--memory", type=int, default=3 << 30, help="address-space limit of a child (bytes)")
    parser.add_argument("--quiet-seconds", type=float, default=60,
                        help="a child whose log stays this long gets Ctrl-C (default 60)")
    parser.add_argument("--interrupt-seconds", type=float, default=20,
                        help="a child that shows no progress this long after Ctrl-C hangs (default 20)")
    parser.add_argument("--history-workers", type=int, default=1,
                        help="children of a round that run histories instead of fuzz shares (default 1)")
    parser.add_argument("--history-calls", type=int, default=3000, help="calls per history child and round")
    parser.add_argument("--without", default="",
                        help="misbehaviours of the histories to leave out, comma-separated (faults already known)")
    args = parser.parse_args()

    sys.path.insert(0, str(TESTS))
    import test_fuzz  # noqa: E402  (the argument tables and the worker)

    build_python = os.environ.get("ZELVO_BUILD_PYTHON", str(ROOT / "build" / "python"))
    env = dict(os.environ, ZELVO_NOSPLASH="1", ZELVO_NO_UPDATE_CHECK="1", PYTHONFAULTHANDLER="1")
    env["PYTHONPATH"] = os.pathsep.join([build_python, str(TESTS), env.get("PYTHONPATH", "")])

    calls = crashes = hangs = faults = slow = 0
    problems = []
    fuzz_workers = max(args.workers - args.history_workers, 0)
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
                if share < fuzz_workers:
                    code = child_code(share, fuzz_workers, seed, args.attempts, log_path, args.memory)
                else:
                    code = history_code(share, seed, args.history_calls, log_path, args.memory,
                                        [m for m in args.without.split(",") if m])
                # The core's messages go to a file: a pipe nobody reads would
                # fill up and stop the child.
                with open(folder / "stdout", "w") as out_file, open(folder / "stderr", "w") as err_file:
                    process = subprocess.Popen([sys.executable, "-c", code], cwd=folder, env=env, stdout=out_file,
                                               stderr=err_file)
                children.append((share, process, log_path, folder))
            for share, process, log_path, folder in children:
                outcome = wait_for(process, log_path, args.quiet_seconds, args.interrupt_seconds)
                where = test_fuzz._last_call(log_path)
                if outcome == "hang":
                    process.kill()
                process.wait()
                out = (folder / "stdout").read_text(errors="replace")
                err = (folder / "stderr").read_text(errors="replace")
                made = [line for line in out.splitlines() if line.startswith("calls ")]
                kind = "fuzz" if share < fuzz_workers else "history"
                if outcome == "hang":
                    hangs += 1
                    problems.append("round %d %s share %d hangs and ignores Ctrl-C in: %s" %
                                    (round_number, kind, share, where))
                elif outcome == "slow":
                    slow += 1
                    problems.append("round %d %s share %d slow, stopped by Ctrl-C in: %s" %
                                    (round_number, kind, share, where))
                elif process.returncode != 0 or not made:
                    crashes += 1
                    problems.append("round %d %s share %d ended with %d in: %s\n%s" %
                                    (round_number, kind, share, process.returncode, where, err[-2000:]))
                if made:
                    n, f = made[-1].split()[1::2]
                    calls += int(n)
                    faults += int(f)
                else:
                    calls += max(0, started_calls(log_path))
                problems += ["round %d: %s" % (round_number, line) for line in out.splitlines()
                             if line.startswith(("FAULT", "HANG"))]
        print("round %d (seed %d): %d calls so far, %d crashes, %d hangs, %d faults, %d slow, %.0f s" %
              (round_number, seed, calls, crashes, hangs, faults, slow, time.monotonic() - start), flush=True)
    for line in problems:
        print(line)
    print("calls %d, crashes %d, hangs %d, faults %d, slow calls stopped by Ctrl-C %d in %.0f s" %
          (calls, crashes, hangs, faults, slow, time.monotonic() - start))
    return 0 if crashes == hangs == faults == 0 else 1


def started_calls(log_path):
    try:
        return sum(1 for line in open(log_path) if line != "done\n")
    except OSError:
        return 0


if __name__ == "__main__":
    sys.exit(main())
