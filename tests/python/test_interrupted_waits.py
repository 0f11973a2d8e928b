"""Calls that could keep a script waiting answer Ctrl-C, and a save never
waits for a reader with the interpreter lock held.

- The particle-to-particle space-charge engine (O(N^2) pairs) asks for
  Ctrl-C inside its loop: a bunch whose forces take many minutes is
  interrupted long before.
- A save into a FIFO hands its data over while the reader takes them,
  with the interpreter lock given up: a reader that is a thread of the same
  process reads everything, other threads run while the reader takes
  nothing, a reader that goes away fails the save, and Ctrl-C stops it.

Every case runs in a child interpreter with a time-out; children that are
sent SIGINT start with its default handler (the suite may run with SIGINT
ignored, which a child would inherit)."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_PYTHON, TIMEOUT_SCALE, run_python

# [s] far below what the interrupted work takes without the checks (the
# forces of 6e5 particles on two threads take about 20 minutes here, a
# FIFO's reader that takes nothing is waited for without end).
TIMEOUT = 120


def interrupted_child(code):
    """Runs code in a child with the default SIGINT handler; sends SIGINT
    1 s after the child printed "ready"; returns the rest of its output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD_PYTHON), os.environ.get("PYTHONPATH", "")]))
    process = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        line = process.stdout.readline()
        assert line == "ready\n", line + process.stderr.read()
        try:
            process.communicate(timeout=1)
        except subprocess.TimeoutExpired:
            pass
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=TIMEOUT * TIMEOUT_SCALE)
    except subprocess.TimeoutExpired:
        pytest.fail("the call did not answer Ctrl-C")
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
    assert process.returncode == 0, err[-3000:]
    return out.split("\n")


@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT"])
def test_ctrl_c_stops_the_particle_to_particle_forces(kind):
    out = interrupted_child(textwrap.dedent("""
        import numpy as np
        import Zelvo
        Zelvo.cvar.number_of_threads = 2
        rng = np.random.default_rng(1)
        n = 600000
        M = np.column_stack([rng.normal(0, 1, (n, 5)), np.full(n, 100.0)])
        b = Zelvo.%s(Zelvo.electronmass, 1e9, -1.0, M)
        engine = Zelvo.SpaceCharge_P2P()
        try:
            print("ready", flush=True)  # inside the try: the Ctrl-C may come at once
            engine.compute_force(b)
            print("completed")
        except KeyboardInterrupt:
            print("interrupted")
        small = Zelvo.%s(Zelvo.electronmass, 1e9, -1.0, M[:3])
        print(engine.compute_force(small).shape)  # the engine works afterwards
    """ % (kind, kind)))
    assert out[:2] == ["interrupted", "(3, 3)"]


# The saves of every kind of file, into the FIFO 'fifo': a bunch of 10^5
# particles is some megabytes, far more than a pipe holds.
SAVES = {
    "Bunch6d.save": "Zelvo.Bunch6d(100000).save(fifo)",
    "Bunch6dT.save_as_sdds_file": "Zelvo.Bunch6dT(100000).save_as_sdds_file(fifo)",
    "Beam.save": "Zelvo.Beam(Zelvo.Bunch6d(100000)).save(fifo)",
}

FIFO = textwrap.dedent("""
    import os, select, sys, tempfile, threading, time
    import Zelvo
    folder = tempfile.TemporaryDirectory()  # removed when the child exits
    fifo = os.path.join(folder.name, "fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # a reader, before the save opens the FIFO
    def save(fifo=fifo):
        return %s
""")


@pytest.mark.parametrize("label", sorted(SAVES))
def test_a_reader_thread_of_the_same_process_takes_the_whole_save(label, tmp_path):
    done = run_python(FIFO % SAVES[label] + textwrap.dedent("""
        regular = os.path.join(%r, "regular")
        print(save(regular), flush=True)
        got = []
        def read():
            n, seen = 0, False  # before the save's first bytes, the FIFO reads as ended
            while True:
                select.select([reader], [], [], 0.05)
                try:
                    chunk = os.read(reader, 1 << 16)
                except BlockingIOError:
                    seen = True
                    continue
                if chunk:
                    seen, n = True, n + len(chunk)
                elif seen:
                    break
                else:
                    time.sleep(0.01)
            got.append(n)
        thread = threading.Thread(target=read)
        thread.start()
        print(save(), flush=True)
        thread.join(60)
        print(got == [os.path.getsize(regular)])
    """ % str(tmp_path)), timeout=TIMEOUT)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    assert done.stdout.split("\n")[:3] == ["True", "True", "True"]


def test_other_threads_run_while_a_save_waits_and_a_reader_that_leaves_fails_it():
    # The reader takes nothing; another thread counts, then closes it.
    done = run_python(FIFO % SAVES["Bunch6d.save"] + textwrap.dedent("""
        ticks = []
        def other():
            for _ in range(20):
                ticks.append(1)
                time.sleep(0.01)
            os.close(reader)
        thread = threading.Thread(target=other)
        thread.start()
        print(save(), len(ticks), flush=True)
        thread.join(60)
    """), timeout=TIMEOUT)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    assert done.stdout.split("\n")[0] == "False 20"
    assert "couldn't write file" in done.stderr


@pytest.mark.parametrize("label", sorted(SAVES))
def test_ctrl_c_stops_a_save_whose_reader_takes_nothing(label):
    out = interrupted_child(FIFO % SAVES[label] + textwrap.dedent("""
        try:
            print("ready", flush=True)  # inside the try: the Ctrl-C may come at once
            save()
            print("completed")
        except KeyboardInterrupt:
            print("interrupted")
        print(Zelvo.Bunch6d(3).size())
    """))
    assert out[:2] == ["interrupted", "3"]
