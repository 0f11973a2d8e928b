"""Histories of misbehaving Python subclasses for the hostile-input campaign.

A history builds a small beam line of ordinary elements and objects written
in Python (UserEffect, UserElement, UserField, UserVisitor) that misbehave
while the core calls them: they raise, return garbage, change, free or
empty their element, their lattice or the bunch they are handed, edit the
lattices and volumes nested in what a walk goes through (lattices placed in
the volume, a volume entry of a lattice, a lattice holding that volume),
start walks of their own, track lattices from their own method or start
background threads that do, keep what they are handed for later, and copy
themselves.  The main thread then tracks, walks, copies and drops the
objects in a random order, while the background threads it started track
and change them too.  Three actions stress the module's own answers: the
particle-to-particle space-charge engine on a bunch whose forces take
minutes, stopped by a Ctrl-C the history sends itself (on the main thread
or on a background one: a call that does not stop within
P2P_ANSWER_SECONDS is a fault); text arguments given while the address
space is nearly full (the call must fail with an exception, the process
go on); and saves into a FIFO whose reader is a thread of the process.

Every action is one call: it is logged before it runs, so that a crash or a
hang names it.  Exceptions are the expected outcome of most actions; a
SystemError, or an exception text ending in a line break, is a fault.  A
KeyboardInterrupt (the campaign's Ctrl-C to a quiet child) ends the action.

Run by scripts/hostile_input_campaign.py in child processes:

    campaign_histories.run(share, seed, calls, log_path)
"""

import copy
import gc
import math
import os
import random
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import Zelvo
import test_fuzz  # tests/python: what makes an exception a fault

M = Zelvo._Zelvo
NAN = float("nan")
THREAD_JOIN_SECONDS = 60  # a background thread still running after this is a hang
P2P_ANSWER_SECONDS = 30   # a P2P call still running this long after Ctrl-C does not answer it
P2P_PARTICLES = 200000    # its forces take minutes on two threads
LARGEST_CONTAINER = 300   # entries past which an edit adds no more (walks over grown lines stay short)
DEEPEST_WALK = 2          # walks started from inside a walk, at most


def bunch(rng, n=None):
    """A Bunch6d of n electrons at 100 MeV/c, a few mm and mrad off axis."""
    n = rng.choice([0, 1, 3, 8]) if n is None else n
    if n == 0:
        return Zelvo.Bunch6d()
    rows = np.zeros((n, 6))
    rows[:, 0] = np.linspace(-1.0, 1.0, n)
    rows[:, 3] = np.linspace(0.5, -0.5, n)
    rows[:, 5] = 100.0
    return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, rows)


def garbage(rng, n):
    """A value of the wrong kind, shape or content for a result of n rows."""
    return rng.choice([
        None, 1, NAN, "x", b"x", (1, 2), [[1.0, 2.0, 3.0]], object(), {},
        np.zeros((2, 2)), np.zeros(3), np.full((n, 3), NAN), np.full((n, 3), 1e308), np.zeros((n + 5, 3)),
        np.zeros((max(n - 1, 0), 3)), np.ones((n, 3), dtype=complex), np.array(["a"] * 3),
        (np.zeros((n, 3)), "x"), (np.zeros((n, 3)), Zelvo.Bunch6d(3)), (np.zeros((n, 3)), Zelvo.Bunch6dT(2)),
        (np.zeros((n, 3)),), [np.zeros(3), np.zeros(3)], ([1.0, 2.0], [3.0]), (["a", "b", "c"], [1, 2, 3]),
        ([NAN] * 3, [math.inf] * 3), (np.zeros(3), np.zeros(3), np.zeros(3)), Zelvo.Drift(1.0), Zelvo.Bunch6d(2),
    ])


def poke(rng, obj, depth=0):
    """Calls a random public method of obj with small hostile arguments."""
    names = [n for n in dir(type(obj)) if not n.startswith("_") and n not in ("this", "thisown")]
    if not names:
        return None
    name = rng.choice(names)
    attribute = getattr(obj, name, None)
    if not callable(attribute):
        try:
            setattr(obj, name, rng.choice([0, 1, -1, 0.5, NAN, 1e9, "x", None]))
        except Exception:
            pass
        return None
    args = [rng.choice([0, 1, 2, -1, 0.1, 1e6, NAN, "x", None, (1.0, 2.0, 3.0)]) for _ in range(rng.randrange(3))]
    return attribute(*args)


class History:
    """One history: its objects, its misbehaviours and its actions."""

    def __init__(self, rng, log, index):
        self.rng, self.log, self.index = rng, log, index
        self.calls = self.faults = 0
        self.kept = []       # what the Python objects kept of what they were handed
        self.threads = []    # background threads started
        self.lattice = Zelvo.Lattice()
        self.other = Zelvo.Lattice()
        self.volume = Zelvo.Volume()
        self.top = Zelvo.Lattice()  # may hold the volume, which may hold 'other' and its nested lattices
        self.bunches = [bunch(rng) for _ in range(2)]
        self.hosts = []      # ordinary elements that carry effects
        self.pythons = []    # the objects written in Python
        self.reported = set()
        self.walk_depth = 0  # walks running on the main thread (a visit may start one)

    # ------------------------------------------------ what misbehaving does

    def misbehave(self, obj, handed=None, rows=0):
        """The misbehaviour of obj in one call; returns (done, value): done
        False means the object returns its ordinary result."""
        rng = self.rng
        mode = obj.mode if rng.random() < 0.7 else rng.choice(MODES)
        CALLED[type(obj).__bases__[0].__name__, mode] = CALLED.get((type(obj).__bases__[0].__name__, mode), 0) + 1
        if mode == "ok":
            return False, None
        if mode == "raise":
            raise rng.choice([ValueError("raised by " + type(obj).__name__), ZeroDivisionError("zero"),
                              RuntimeError("runtime"), TypeError("type"), MemoryError(), RecursionError()])
        if mode == "garbage":
            return True, garbage(rng, rows)
        if mode == "keep" and handed is not None:
            self.kept.append(handed)
        elif mode == "change_handed" and handed is not None:
            poke(rng, handed)
        elif mode == "free_handed" and handed is not None:
            getattr(M, "delete_" + type(handed).__name__, lambda x: None)(handed)
        elif mode == "change_lattice":
            target = rng.choice([self.lattice, self.other])
            action = rng.randrange(4)
            if action == 0:
                target.append(rng.choice(self.hosts + self.pythons + [Zelvo.Drift(0.1)]))
            elif action == 1:
                target.append_ref(rng.choice(self.hosts + self.pythons))
            elif action == 2 and target.size():
                target[rng.randrange(target.size())].remove()
            else:
                poke(rng, target)
        elif mode == "change_element":
            poke(rng, rng.choice(self.hosts + self.pythons))
        elif mode == "free_element":
            victim = rng.choice(self.hosts + self.pythons)
            getattr(M, "delete_" + type(victim).__name__.split(".")[-1], lambda x: None)(victim)
        elif mode == "effects":
            host = rng.choice(self.hosts + [self.lattice])
            if rng.random() < 0.5:
                host.add_collective_effect(rng.choice([Zelvo.MultipoleKick(), make_effect(self, rng)]))
            else:
                host.clear_collective_effects()
        elif mode == "track_inside":
            rng.choice([self.lattice, self.other]).track(bunch(rng))
        elif mode == "background":
            self.start_background()
        elif mode == "edit_nested":
            self.edit_nested(handed)
        elif mode == "walk_inside" and self.walk_depth < DEEPEST_WALK:
            walked = handed if isinstance(handed, (Zelvo.Lattice, Zelvo.Volume)) else rng.choice(self.containers())
            self.walk(walked, make_visitor(self, rng))
        elif mode == "copy_self":
            self.kept.append(rng.choice([copy.copy, copy.deepcopy])(obj))
        elif mode == "gc":
            gc.collect()
        return False, None

    def walk(self, container, visitor):
        self.walk_depth += 1
        try:
            container.accept(visitor)
        finally:
            self.walk_depth -= 1

    def containers(self):
        """The lattices and the volume of the history, nested ones too."""
        found = [c for c in (self.lattice, self.other, self.top, self.volume) if c is not None]
        for c in list(found):
            if isinstance(c, Zelvo.Lattice):
                nested = c.get_lattices()
                found += nested if isinstance(nested, list) else [nested]
        return found

    def edit_nested(self, handed):
        """Changes a container of the history, or the one that holds the
        element handed, in one of the ways a script can."""
        rng = self.rng
        target = rng.choice(self.containers())
        action = rng.randrange(7)
        entries = rng.choice([1, 1, 1, 100]) if target.size() < LARGEST_CONTAINER else 0
        if isinstance(handed, Zelvo.Element) and action == 0:
            handed.remove()
        elif isinstance(handed, Zelvo.Element) and action == 1:
            handed.replace_with(Zelvo.Drift(0.1))
        elif isinstance(handed, Zelvo.Element) and action == 2:
            handed.insert(Zelvo.Drift(0.1))
        elif isinstance(target, Zelvo.Volume):
            if action < 5:
                for _ in range(entries):
                    (target.add if rng.random() < 0.5 else target.add_ref)(Zelvo.Drift(0.1), 0.0, 0.0, 0.0)
            elif action == 5 and entries:
                target.add_ref(rng.choice([self.lattice, self.other]), 0.0, 0.0, 0.0)
            else:
                target.clear()
        elif action < 5:
            for _ in range(entries):
                (target.append if rng.random() < 0.5 else target.append_ref)(Zelvo.Drift(0.1))
        elif action == 5 and entries:
            target.insert_ref(rng.choice([self.lattice, self.other, Zelvo.Lattice()]))
        else:
            target.__assign__(Zelvo.Lattice())

    def start_background(self):
        rng = self.rng
        target = rng.choice([self.lattice, self.other])
        work = rng.choice(["track", "btrack", "accept", "volume"])
        handed = bunch(rng)

        def run():
            try:
                if work == "track":
                    target.track(handed)
                elif work == "btrack":
                    target.btrack(handed)
                elif work == "accept":
                    target.accept(make_visitor(self, rng))
                else:
                    self.volume.track(Zelvo.Bunch6dT(handed))
            except BaseException:  # every outcome is an exception of some kind
                pass

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.threads.append(thread)

    # ----------------------------------------------------------- actions

    def act(self, label, action):
        """Runs one call, logged first; SystemError and texts ending in a
        line break are faults."""
        self.log.write("history %d: %s\n" % (self.index, label))
        self.calls += 1
        try:
            action()
        except KeyboardInterrupt:
            self.log.write("interrupted\n")
        except Exception as error:
            fault = test_fuzz.fault_of(error)
            if fault is not None:
                self.faults += 1
                if (label, fault) not in self.reported:
                    self.reported.add((label, fault))
                    print("FAULT %s: %s" % (label, fault), flush=True)

    def build(self):
        rng = self.rng
        for _ in range(rng.randrange(1, 4)):
            host = rng.choice([lambda: Zelvo.Drift(rng.choice([0.0, 0.2, 1.0])),
                               lambda: Zelvo.Quadrupole(0.2, rng.choice([0.0, 1.0, -3.0])),
                               lambda: Zelvo.Drift(0.5)])()
            if rng.random() < 0.7:
                host.set_cfx_nsteps(rng.choice([1, 2, 5]))
                host.add_collective_effect(make_effect(self, rng))
            self.hosts.append(host)
            (self.lattice.append_ref if rng.random() < 0.7 else self.lattice.append)(host)
        for _ in range(rng.randrange(1, 4)):
            obj = rng.choice([make_element, make_field])(self, rng)
            self.pythons.append(obj)
            (self.lattice.append_ref if rng.random() < 0.7 else self.lattice.append)(obj)
        if rng.random() < 0.5:
            self.other.append_ref(self.lattice)
        self.other.append(Zelvo.Drift(0.3))
        self.volume.t_max_mm = 2000.0
        for obj in rng.sample(self.hosts + self.pythons, min(2, len(self.hosts + self.pythons))):
            self.act("Volume.add_ref", lambda: self.volume.add_ref(obj, 0.0, 0.0, rng.choice([0.0, 100.0])))
        # Containers nested either way: 'other' (holding 'lattice') placed in
        # the volume, taken apart into placements of its entries (the nested
        # lattice among them), and the volume an entry of 'top'; or the
        # volume an entry of 'other'.
        if rng.random() < 0.6:
            self.act("Volume.add_ref(lattice)", lambda: self.volume.add_ref(self.other, 0.0, 0.0, 200.0))
            self.act("Lattice.append_ref(volume)", lambda: self.top.append_ref(self.volume))
        else:
            self.act("Lattice.append_ref(volume)", lambda: self.other.append_ref(self.volume))

    def run(self, steps):
        rng = self.rng
        self.act("build", self.build)
        for _ in range(steps):
            choice = rng.randrange(20)
            b = rng.choice(self.bunches + [bunch(rng)])
            if choice == 0:
                self.act("Lattice.track", lambda: self.lattice.track(b))
            elif choice == 1:
                self.act("Lattice.btrack", lambda: self.lattice.btrack(b))
            elif choice == 2:
                self.act("Lattice.track(Beam)", lambda: self.other.track(Zelvo.Beam(b)))
            elif choice == 3:
                self.act("Lattice.accept", lambda: self.walk(rng.choice([self.lattice, self.other, self.top]),
                                                             make_visitor(self, rng)))
            elif choice == 4:
                self.act("Volume.accept", lambda: self.walk(self.volume, make_visitor(self, rng)))
            elif choice == 5:
                self.act("Volume.track", lambda: self.volume.track(Zelvo.Bunch6dT(b)))
            elif choice == 6:
                self.act("background track", self.start_background)
            elif choice == 7:
                self.act("use what was kept", self.use_kept)
            elif choice == 8:
                self.act("copy a Python object", self.copy_one)
            elif choice == 9:
                self.act("drop and collect", self.drop_one)
            elif choice == 10:
                target = rng.choice(self.hosts + self.pythons + [self.lattice, self.volume] + self.bunches)
                self.act("poke %s" % type(target).__name__, lambda: poke(rng, target))
            elif choice == 11:
                e = rng.choice(self.pythons + self.hosts)
                self.act("get_field at points", lambda: e.get_field(np.zeros(4), np.zeros(4), np.linspace(0, 100, 4),
                                                                    np.zeros(4)))
            elif choice == 12:
                self.act("clone", lambda: self.kept.append(rng.choice(self.hosts + self.pythons + [self.lattice])
                                                           .clone()))
            elif choice == 13:
                self.act("bunch change", lambda: poke(rng, rng.choice(self.bunches)))
            elif choice == 14:
                self.act("Lattice.append(kept)", self.append_kept)
            elif choice == 16:
                self.act("accept with nested edits", self.walk_with_nested_edits)
            elif choice == 17:
                self.act("P2P forces and Ctrl-C", self.p2p_interrupted)
            elif choice == 18:
                self.act("text argument with memory short", self.text_with_memory_short)
            elif choice == 19:
                self.act("save into a FIFO read by a thread", self.save_into_fifo)
            else:
                self.act("nested track", lambda: Zelvo.Lattice(self.lattice).track(b))
        self.act("join background threads", self.join)
        self.act("end of history", self.end)

    def walk_with_nested_edits(self):
        """A walk of a container whose visitor edits nested containers at
        every visit (or walks them itself)."""
        visitor = make_visitor(self, self.rng)
        visitor.mode = self.rng.choice(["edit_nested", "edit_nested", "walk_inside"])
        self.walk(self.rng.choice(self.containers()), visitor)

    def p2p_interrupted(self):
        """The forces of P2P_PARTICLES particles (minutes of work), with a
        Ctrl-C the process sends itself after a moment: on the main thread
        or on a background thread, the call must end with KeyboardInterrupt
        well before its work could be done."""
        rng = self.rng
        rows = np.column_stack([np.random.default_rng(rng.randrange(1 << 30)).normal(0.0, 1.0, (P2P_PARTICLES, 5)),
                                np.full(P2P_PARTICLES, 100.0)])
        b = rng.choice([Zelvo.Bunch6d, Zelvo.Bunch6dT])(Zelvo.electronmass, 1e9, -1.0, rows)
        engine = Zelvo.SpaceCharge_P2P()
        outcome = []

        def forces():
            start = time.monotonic()
            try:
                engine.compute_force(b)
                outcome.append(("completed", time.monotonic() - start))
            except KeyboardInterrupt:
                outcome.append(("interrupted", time.monotonic() - start))

        # The Ctrl-C comes from another process, started before the call: no
        # thread of this one runs while the call holds the interpreter lock.
        sender = subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
        if rng.random() < 0.5:
            try:
                forces()
            finally:
                sender.wait()
        else:
            thread = threading.Thread(target=forces)
            try:
                thread.start()  # (its call may hold the lock before start() returns)
                thread.join(P2P_ANSWER_SECONDS + 60)
            except KeyboardInterrupt:
                thread.join(P2P_ANSWER_SECONDS + 60)  # the main thread gets its own Ctrl-C too
            finally:
                sender.wait()
        if not outcome or outcome[0][0] != "interrupted" or outcome[0][1] > P2P_ANSWER_SECONDS + 0.5:
            self.faults += 1
            print("FAULT P2P forces did not answer Ctrl-C: %s" % (outcome or "still running"), flush=True)

    def text_with_memory_short(self):
        """A call with a text argument of some megabytes while the address
        space leaves no room for a copy of it: an exception (MemoryError),
        never the end of the process."""
        if "asan" in os.environ.get("LD_PRELOAD", ""):
            return  # the sanitizer's own reservations need the address space
        rng = self.rng
        character = rng.choice(["x", "\u00e9", "\U0001f600"])
        text = character * ((24 << 20) // len(character.encode()))  # 24 MB as UTF-8
        e = rng.choice(self.hosts + self.pythons)
        calls = [lambda: e.set_name(text), lambda: e.insert(Zelvo.Drift(0.1), 0.0, 0.0, 0.0, text),
                 lambda: self.other.append(Zelvo.Drift(0.1), 0.0, 0.0, 0.0, text),
                 lambda: self.volume.add(Zelvo.Drift(0.1), 0.0, 0.0, 0.0, text), lambda: Zelvo.qrand(1, 1, text),
                 lambda: Zelvo.Material(text), lambda: Zelvo.Bunch6d(text), lambda: self.bunches[0].save(text),
                 lambda: setattr(self.volume, "tt_select", text), lambda: e.set_aperture_shape(text)]
        call = rng.choice(calls)
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (min(mapped + (8 << 20), hard), hard))
        try:
            call()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    def save_into_fifo(self):
        """A save into a FIFO whose reader is a thread of this process that
        reads slowly, or not at all until it closes its end: the save must
        neither deadlock nor keep the other threads from running."""
        rng = self.rng
        folder = tempfile.mkdtemp(dir=".")
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        reads = rng.choice([True, False])

        def read():
            time.sleep(rng.choice([0.0, 0.2]))
            deadline, seen = time.monotonic() + 20, False  # before the writer opens, the FIFO reads as ended
            while reads and time.monotonic() < deadline:
                try:
                    chunk = os.read(reader, 1 << 16)
                except BlockingIOError:
                    seen = True
                    time.sleep(0.001)
                    continue
                if chunk:
                    seen = True
                elif seen:
                    break
                else:
                    time.sleep(0.01)
            os.close(reader)

        thread = threading.Thread(target=read)
        thread.start()
        obj = rng.choice([lambda: Zelvo.Bunch6d(rng.choice([10, 20000])), lambda: Zelvo.Beam(Zelvo.Bunch6d(20000)),
                          lambda: Zelvo.Bunch6dT(20000)])()
        try:
            rng.choice([lambda: obj.save(fifo)] + ([lambda: obj.save_as_sdds_file(fifo)]
                                                   if hasattr(obj, "save_as_sdds_file") else []))()
        finally:
            thread.join(THREAD_JOIN_SECONDS)
            if thread.is_alive():
                print("HANG the reader thread of a FIFO save still runs after %d s" % THREAD_JOIN_SECONDS, flush=True)
                self.faults += 1
            os.unlink(fifo)
            os.rmdir(folder)

    def use_kept(self):
        if not self.kept:
            return
        k = self.rng.choice(self.kept)
        for name in ("size", "get_length", "get_phase_space", "get_name", "get_info"):
            if hasattr(k, name):
                getattr(k, name)()
        poke(self.rng, k)

    def append_kept(self):
        elements = [k for k in self.kept if isinstance(k, Zelvo.Element)]
        if elements:
            line = Zelvo.Lattice()
            line.append(self.rng.choice(elements))
            line.track(bunch(self.rng))

    def copy_one(self):
        original = self.rng.choice(self.pythons)
        duplicate = self.rng.choice([copy.copy, copy.deepcopy])(original)
        self.pythons.remove(original)
        del original
        gc.collect()
        self.pythons.append(duplicate)
        line = Zelvo.Lattice()
        line.append_ref(duplicate)
        line.track(bunch(self.rng))

    def drop_one(self):
        pools = [p for p in (self.hosts, self.pythons, self.kept, self.bunches) if len(p) > 1]
        if pools:
            pool = self.rng.choice(pools)
            pool.pop(self.rng.randrange(len(pool)))
        if self.rng.random() < 0.3:
            self.lattice = Zelvo.Lattice(self.lattice) if self.rng.random() < 0.5 else Zelvo.Lattice()
        gc.collect()

    def join(self):
        for thread in self.threads:
            thread.join(THREAD_JOIN_SECONDS)
            if thread.is_alive():
                print("HANG a background thread of history %d still runs after %d s" %
                      (self.index, THREAD_JOIN_SECONDS), flush=True)
                self.faults += 1
        self.threads = [t for t in self.threads if t.is_alive()]

    def end(self):
        self.kept.clear()
        self.hosts.clear()
        self.pythons.clear()
        self.lattice = self.other = self.volume = self.top = None
        gc.collect()


CALLED = {}  # (base class, misbehaviour): how often the core called an object that way

MODES = ["ok", "raise", "garbage", "keep", "change_handed", "free_handed", "change_lattice", "change_element",
         "free_element", "effects", "track_inside", "background", "copy_self", "gc", "edit_nested", "walk_inside"]


def make_effect(history, rng):
    class Effect(Zelvo.UserEffect):
        def compute_force(self, b, *steps):
            done, value = history.misbehave(self, b, b.size())
            return value if done else np.zeros((b.size(), 3))
    effect = Effect()
    effect.mode = rng.choice(MODES)
    return effect


def make_element(history, rng):
    class Element(Zelvo.UserElement):
        def track(self, b):
            history.misbehave(self, b, b.size())

        def btrack(self, b):
            history.misbehave(self, b, b.size())

        def get_length(self):
            done, value = history.misbehave(self) if rng.random() < 0.1 else (False, None)
            return value if done else 0.5
    element = Element(rng.choice([0.0, 0.5, 1.0]))
    element.mode = rng.choice(MODES)
    return element


def make_field(history, rng):
    class Field(Zelvo.UserField):
        def get_field(self, x, y, z, t):
            done, value = history.misbehave(self, None, 1) if rng.random() < 0.05 else (False, None)
            return value if done else ([0.0, 0.0, 0.0], [0.0, 0.01, 0.0])
    field = Field(rng.choice([0.1, 0.5]))
    field.set_nsteps(rng.choice([1, 5, 20]))
    field.mode = rng.choice(MODES)
    return field


def make_visitor(history, rng):
    class Visitor(Zelvo.UserVisitor):
        def visit(self, e):
            done, value = history.misbehave(self, e)
            if rng.random() < 0.2:
                e.get_length()
            return value if done else None

        def should_stop(self):
            done, value = history.misbehave(self) if rng.random() < 0.05 else (False, None)
            return value if done else False
    visitor = Visitor()
    visitor.mode = rng.choice(MODES)
    return visitor


def run(share, seed, calls, log_path, without=()):
    """Runs histories until `calls` calls were made; prints the counts as
    the fuzz worker does ("calls N faults F").  `without` names
    misbehaviours left out (faults already known, so that a run looks for
    others)."""
    MODES[:] = [m for m in MODES if m not in without]
    rng = random.Random(seed * 7919 + share)
    Zelvo.cvar.number_of_threads = min(2, Zelvo.cvar.max_number_of_threads)
    sys.setrecursionlimit(400)  # a history that recurses (a field tracking its own lattice) ends soon
    log = open(log_path, "w", buffering=1)
    made = faults = 0
    index = 0
    while made < calls:
        history = History(rng, log, index)
        history.run(rng.randrange(5, 30))
        made += history.calls
        faults += history.faults
        index += 1
        del history
        gc.collect()
    log.write("done\n")
    for (base, mode), n in sorted(CALLED.items()):
        print("called %s %s %d" % (base, mode, n))
    print("calls %d faults %d" % (made, faults), flush=True)
