"""Whole rings read from MAD-X twiss tables, tracked by Zelvo and by xtrack.

Two rings whose MAD-X sequences this script writes itself:
  - a proton booster of 16 periods, sliced by MAKETHIN as such rings are
    tracked (drifts, markers, thin multipoles, thin dipoles, DIPEDGE faces:
    about 600 entries), 160 MeV protons;
  - a thick combined-function synchrotron of 50 units (SBENDs with K1 and K2
    and faces, quadrupoles, sextupoles, octupoles, kickers), 14 GeV/c.
With --public, the two public sequences of ../shared/lattices (see its
README) are tracked too: the sliced booster at injection and the
combined-function synchrotron with its strength file.

Zelvo reads each ring as a user would, Lattice(file) of the table MAD-X's
TWISS writes; xtrack reads the same sequence with
xt.Line.from_madx_sequence.  Both track the same particles (x, y up to
1 mm, x', y' up to 0.1 mrad, dP/P up to 1e-3) for one turn per call; the
figures are ns per particle per turn, the best of a few calls: Zelvo with
its default table (a row after every entry) and with set_tt_nsteps(0), and
xtrack, on 1 thread (and, with --many, 1e5 particles on 8 threads), the
three calls in turn so that a slow spell of a shared machine slows all
alike.

Below, per kind of entry, ns per particle per entry on one thread with
set_tt_nsteps(0) (1e4 particles through a lattice of copies of an entry of
the booster): a marker, a drift, a thin multipole, a DIPEDGE face, a thin
dipole; a table row (the default table minus none, per row, over drifts);
one particle through 1000 and through 16000 drifts (ns per entry, default
table and none); and 300 turns of the booster as one nested lattice against
a Python loop over Lattice.track (ms per turn, one particle).  Last, the
speed-up of 8 threads over 1 on the booster at equal N (1e5 particles),
with the default table and with none.

Skipped, with a line saying so, where cpymad or xtrack is not installed.
With --cpu the figures are CPU time rather than wall time (for a machine
shared with other work; meaningful on one thread).
Run: PYTHONPATH=build/python python3 bench/bench_rings_xtrack.py [--quick] [--public] [--many] [--cpu]
"""
import math
import os
import sys
import tempfile
import time

# NumPy's BLAS threads idle beside the tracking; with --cpu their time would
# count as the process's.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

PROTON_GEV = 0.938272088
HERE = os.path.dirname(os.path.abspath(__file__))
PUBLIC = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "lattices"))
if not os.path.isdir(PUBLIC):
    PUBLIC = "/work/shared/lattices"


# ------------------------------------------------------------ the sequences

def booster_sequence():
    """MAD-X input of the sliced booster "ring": 16 periods of QF, bend, QD,
    bend, QF with sextupoles and markers (refer=centre)."""
    periods, Lp = 16, 9.8175
    angle = 2 * math.pi / (2 * periods)
    defs = [
        "bb: sbend, l=1.6, angle=%r, e1=%r, e2=%r, fint=0.7, hgap=0.03;" % (angle, angle / 2, angle / 2),
        "qf: quadrupole, l=0.5, k1=0.3;",
        "qd: quadrupole, l=0.9, k1=-0.35;",
        "sf: sextupole, l=0.1, k2=1.5;",
        "sd: sextupole, l=0.1, k2=-2.5;",
        "mk: marker;",
    ]
    cell = [("mk", 0.0), ("qf", 0.6), ("mk", 1.1), ("sf", 1.5), ("mk", 1.8), ("bb", 2.8), ("mk", 3.8),
            ("mk", 4.0), ("qd", 4.9), ("mk", 5.5), ("sd", 5.8), ("mk", 6.1), ("bb", 7.1), ("mk", 8.1),
            ("mk", 8.4), ("qf", 9.2), ("mk", 9.6)]
    rows = []
    for p in range(periods):
        for name, at in cell:
            rows.append("%s, at=%r;" % (name, p * Lp + at))
    return "\n".join(defs + ["ring: sequence, l=%r, refer=centre;" % (periods * Lp)] + rows + ["endsequence;"])


def booster_makethin(m):
    m.input("select, flag=makethin, clear;")
    for c, n in (("quadrupole", 1), ("sbend", 1), ("sextupole", 1)):
        m.input("select, flag=makethin, class=%s, slice=%d;" % (c, n))
    m.input("makethin, sequence=ring, style=teapot, makedipedge=true;")
    m.input("use, sequence=ring;")


def synchrotron_sequence():
    """MAD-X input of the thick combined-function "ring": 50 units of a
    focusing and a defocusing SBEND with K1 and K2, with quadrupoles,
    sextupoles, octupoles and kickers in some of the straights."""
    units, Lu = 50, 12.566
    angle = 2 * math.pi / (2 * units)
    defs = [
        "bf: sbend, l=2.1, angle=%r, k1=0.048, k2=0.02, e1=0.004, e2=0.004, fint=0.5, hgap=0.04;" % angle,
        "bd: sbend, l=2.1, angle=%r, k1=-0.048, k2=-0.03, e1=0.004, e2=0.004, fint=0.5, hgap=0.04;" % angle,
        "qx: quadrupole, l=0.3, k1=0.004;",
        "qy: quadrupole, l=0.3, k1=-0.004;",
        "xs: sextupole, l=0.2, k2=0.05;",
        "xo: octupole, l=0.2, k3=0.5;",
        "hk: hkicker, l=0.1, kick=0;",
        "vk: vkicker, l=0.1, kick=0;",
    ]
    # Each unit: bf, bd in the first half, bf, bd in the second (two bends
    # of each kind per unit: 200 SBENDs in all).
    unit = [("bf", 1.2), ("bd", 3.5), ("bf", 7.5), ("bd", 9.8)]
    extras = [("qx", 5.4), ("xs", 5.8), ("hk", 6.1), ("qy", 11.4), ("xo", 11.8), ("vk", 12.1)]
    rows = []
    for u in range(units):
        for name, at in unit + (extras if u % 2 == 0 else extras[:2]):
            rows.append("%s, at=%r;" % (name, u * Lu + at))
    rows.sort(key=lambda r: float(r.split("at=")[1].rstrip(";")))
    return "\n".join(defs + ["ring: sequence, l=%r, refer=centre;" % (units * Lu)] + rows + ["endsequence;"])


class Ring:
    """A ring written by MAD-X: the twiss table's path, the xtrack line (or
    None), P0 (MeV/c) and the counts of its table's keywords."""

    def __init__(self, name, pc_gev, path, line, keywords):
        self.name, self.pc_gev, self.path, self.line, self.keywords = name, pc_gev, path, line, keywords


def madx_ring(folder, name, setup, sequence, pc_gev, xt):
    """Runs MAD-X on setup(m) (which ends with the sequence in use), writes
    its twiss table and reads the sequence into xtrack."""
    from cpymad.madx import Madx
    m = Madx(stdout=False, stderr=False, cwd=folder)
    try:
        setup(m)
        path = os.path.join(folder, name + ".tfs")
        m.input('twiss, file="%s";' % path)
        keywords = {}
        for k in m.table.twiss.keyword:
            keywords[k] = keywords.get(k, 0) + 1
        line = None
        if xt is not None:
            line = xt.Line.from_madx_sequence(m.sequence[sequence], allow_thick=True, with_progress=False)
            line.particle_ref = xt.Particles(p0c=pc_gev * 1e9, mass0=PROTON_GEV * 1e9)
    finally:
        m.quit()
    return Ring(name, pc_gev, path, line, keywords)


def written_rings(folder, xt):
    def booster(m):
        m.input("beam, particle=proton, pc=0.5708;")
        m.input(booster_sequence())
        m.input("use, sequence=ring;")
        booster_makethin(m)

    def synchrotron(m):
        m.input("beam, particle=proton, pc=14.0;")
        m.input(synchrotron_sequence())
        m.input("use, sequence=ring;")

    return [madx_ring(folder, "booster", booster, "ring", 0.5708, xt),
            madx_ring(folder, "synchrotron", synchrotron, "ring", 14.0, xt)]


def public_rings(folder, xt):
    def psb(m):
        m.call(os.path.join(PUBLIC, "psb_injection.seq"))
        m.input("use, sequence=psb;")
        m.input("br.c02, volt=0;")

    def ps(m):
        m.input("beam, particle=proton, pc=14.0;")
        m.call(os.path.join(PUBLIC, "ps.seq"))
        m.call(os.path.join(PUBLIC, "ps_hs_sftpro.str"))
        m.input("use, sequence=ps;")

    rings = []
    for name, setup, seq in (("public booster", psb, "psb"), ("public synchrotron", ps, "ps")):
        try:
            r = madx_ring(folder, name.replace(" ", "_"), setup, seq, None, None)
        except Exception as failure:
            print("%s: not available (%s)" % (name, failure))
            continue
        rings.append((r, setup, seq))
    # The beam's momentum from the table's header, and the xtrack line.
    out = []
    for r, setup, seq in rings:
        with open(r.path) as f:
            for text in f:
                if text.startswith("@ PC "):
                    r.pc_gev = float(text.split()[-1])
                    break
        if xt is not None:
            from cpymad.madx import Madx
            m = Madx(stdout=False, stderr=False, cwd=folder)
            try:
                setup(m)
                r.line = xt.Line.from_madx_sequence(m.sequence[seq], allow_thick=True, with_progress=False)
                r.line.particle_ref = xt.Particles(p0c=r.pc_gev * 1e9, mass0=PROTON_GEV * 1e9)
            finally:
                m.quit()
        out.append(r)
    return out


# ----------------------------------------------------------------- tracking

def particles(n, P0):
    """(x mm, x' mrad, y mm, y' mrad, t mm/c, Pc MeV/c) of n protons."""
    i = np.arange(n)
    u = (i % 1000) / 1000 - 0.5
    v = (i % 777) / 777 - 0.5
    return np.column_stack([2 * u, 0.2 * v, 1.5 * v, -0.2 * u, np.zeros(n), P0 * (1 + 2e-3 * u)])


# The clock of the figures: wall time, or with --cpu the CPU time of the
# process (on a machine shared with other work; the sum over threads, so
# meaningful for the runs on one thread only).
CLOCK = time.process_time if "--cpu" in sys.argv else time.perf_counter


def best(call, prepare, runs, clock=None):
    """The best of runs calls of call(prepare()) (s), prepare untimed."""
    clock = clock or CLOCK
    t = 1e300
    for _ in range(runs):
        arg = prepare()
        t0 = clock()
        call(arg)
        t = min(t, clock() - t0)
    return t


class ZelvoTurn:
    """One turn of a ring in Zelvo per call, with the default table or none.

    One untimed call first of each (as xtrack's first call builds its
    kernels): a ring tracked turn after turn runs with the pool's threads
    started and its buffers taken, which a single cold call would time."""

    def __init__(self, Zelvo, lattice, n, P0, threads, warm=True):
        self.Zelvo, self.lattice, self.n, self.threads = Zelvo, lattice, n, threads
        self.bunch = Zelvo.Bunch6d(PROTON_GEV * 1000, float(n), 1.0, particles(n, P0))
        if warm:
            for tt in (-1, 0):
                self.time(tt)

    def time(self, tt):
        """s of one call with set_tt_nsteps(tt)."""
        Zelvo = self.Zelvo
        saved = Zelvo.cvar.number_of_threads
        try:
            Zelvo.cvar.number_of_threads = self.threads
            self.lattice.set_tt_nsteps(tt)
            t0 = CLOCK()
            self.lattice.track(self.bunch)
            return CLOCK() - t0
        finally:
            Zelvo.cvar.number_of_threads = saved
            self.lattice.set_tt_nsteps(-1)


class XtrackTurn:
    """One turn of the same ring in xtrack per call (build: None where it cannot build)."""

    def __init__(self, line, p):
        self.line, self.p = line, p

    @classmethod
    def build(cls, xo, xt, ring, n, threads):
        M = particles(n, ring.pc_gev * 1000)
        P0 = ring.pc_gev * 1000
        d = np.sqrt(1 + (M[:, 1] ** 2 + M[:, 3] ** 2) / 1e6)
        coords = dict(x=M[:, 0] / 1000, px=M[:, 5] * M[:, 1] / 1000 / d / P0, y=M[:, 2] / 1000,
                      py=M[:, 5] * M[:, 3] / 1000 / d / P0, delta=M[:, 5] / P0 - 1)
        try:
            line = ring.line.copy()
            line.particle_ref = ring.line.particle_ref.copy()
            context = xo.ContextCpu() if threads == 1 else xo.ContextCpu(omp_num_threads=threads)
            line.build_tracker(_context=context)
            p = line.build_particles(**coords)
            line.track(p.copy())  # builds the kernels
        except Exception as failure:
            print("  xtrack on %d threads: not available (%s: %s)" % (threads, type(failure).__name__, failure))
            return None
        return cls(line, p)

    def time(self):
        """s of one call (the copy of the particles untimed)."""
        p = self.p.copy()
        t0 = CLOCK()
        self.line.track(p)
        return CLOCK() - t0


def composition(Zelvo, lattice):
    """The counts of what Zelvo built, in the words of the table."""
    drifts = lattice.get_drifts()
    markers = sum(1 for d in drifts if d.get_length() == 0)
    sbends = lattice.get_sbends()
    thin_bends = sum(1 for b in sbends if b.get_length() == 0)
    return ("%d entries: %d drifts, %d of length 0, %d multipoles, %d sbends (%d thin), %d quadrupoles"
            % (lattice.size(), len(drifts) - markers, markers, len(lattice.get_multipoles()), len(sbends),
               thin_bends, len(lattice.get_quadrupoles())))


def track_rings(Zelvo, xo, xt, rings, quick, many):
    print("ns per particle per turn (one turn per call, best of a few calls, Zelvo's and xtrack's in turn)")
    print("%-20s %7s %3s | %12s %12s | %12s | %9s" % ("ring", "parts", "thr", "zlv default", "zlv tt0",
                                                     "xtrack", "zlv/xt"))
    for ring in rings:
        lattice = Zelvo.Lattice(ring.path)
        P0 = ring.pc_gev * 1000
        print("%s: %s" % (ring.name, composition(Zelvo, lattice)))
        thick = lattice.size() > 1000 or "synchrotron" in ring.name
        cases = [(1000 if (quick and thick) else 10_000, 1)]
        if many:
            cases.append((100_000, 8))
        for n, threads in cases:
            # The calls alternate, Zelvo's with the default table, without,
            # then xtrack's: on a machine shared with other work a slow spell
            # slows all three alike.
            slow = thick and not quick
            rounds = 1 if slow else 3
            z = ZelvoTurn(Zelvo, lattice, n, P0, threads, warm=not slow)
            x = XtrackTurn.build(xo, xt, ring, n, threads) if (xt and ring.line is not None) else None
            fastest = {-1: math.inf, 0: math.inf, "x": math.inf}
            for _ in range(rounds):
                for tt in (-1, 0):
                    fastest[tt] = min(fastest[tt], z.time(tt))
                if x is not None:
                    fastest["x"] = min(fastest["x"], x.time())
            zd, z0 = fastest[-1] * 1e9 / n, fastest[0] * 1e9 / n
            xs = "%12.0f" % (fastest["x"] * 1e9 / n) if x else "%12s" % "n/a"
            ratio = "%9.2f" % (fastest[-1] / fastest["x"]) if x else "%9s" % "n/a"
            print("%-20s %7d %3d | %12.0f %12.0f | %s | %s" % (ring.name, n, threads, zd, z0, xs, ratio))
            sys.stdout.flush()


# ------------------------------------------------------------ per-kind costs

def per_entry(Zelvo, make, count, n, P0, runs, tts=(0,), threads=1):
    """ns per particle per entry of a lattice of count entries make(), one
    figure per table setting of tts (the calls of the settings in turn)."""
    lattices = []
    for tt in tts:
        lattice = Zelvo.Lattice()
        for _ in range(count):
            lattice.append_ref(make())
        lattice.set_tt_nsteps(tt)
        lattices.append(lattice)
    bunch = Zelvo.Bunch6d(PROTON_GEV * 1000, float(n), 1.0, particles(n, P0))
    saved = Zelvo.cvar.number_of_threads
    t = [math.inf] * len(tts)
    try:
        Zelvo.cvar.number_of_threads = threads
        for _ in range(runs):
            for j, lattice in enumerate(lattices):
                t0 = CLOCK()
                lattice.track(bunch)
                t[j] = min(t[j], CLOCK() - t0)
    finally:
        Zelvo.cvar.number_of_threads = saved
    return [tj * 1e9 / (n * count) for tj in t]


def with_aperture(element):
    """element with a circular aperture of 40 mm radius (the bench's beam stays well inside)."""
    element.set_aperture(0.04, 0.04, "circular")
    return element


def kind_costs(Zelvo, booster_path, quick):
    ring = Zelvo.Lattice(booster_path)
    P0 = 570.8
    n, count, runs = (10_000, 100, 3) if quick else (10_000, 400, 5)
    drifts = [d for d in ring.get_drifts() if d.get_length() > 0]
    sbends = ring.get_sbends()
    faces = [b for b in sbends if b.get_length() == 0 and b.get_angle() == 0]
    thin_dipoles = [b for b in sbends if b.get_length() == 0 and b.get_angle() != 0]
    multipoles = [m for m in ring.get_multipoles() if m.get_length() == 0]
    print("\nns per particle per entry, one thread, set_tt_nsteps(0), %d particles through %d copies" % (n, count))
    kinds = [("marker (Drift of 0 m)", lambda: Zelvo.Drift(0.0)),
             ("drift", (lambda: drifts[0]) if drifts else (lambda: Zelvo.Drift(0.5))),
             ("thin multipole", (lambda: multipoles[0]) if multipoles else None),
             ("DIPEDGE face", (lambda: faces[0]) if faces else None),
             ("thin dipole", (lambda: thin_dipoles[0]) if thin_dipoles else None),
             ("marker, 40 mm aperture", lambda: with_aperture(Zelvo.Drift(0.0))),
             ("drift, 40 mm aperture", lambda: with_aperture(Zelvo.Drift(0.5)))]
    for name, make in kinds:
        if make is None:
            print("  %-24s %8s" % (name, "n/a"))
            continue
        print("  %-24s %8.2f" % (name, per_entry(Zelvo, make, count, n, P0, runs)[0]))
        sys.stdout.flush()
    d_row, d_none = per_entry(Zelvo, lambda: Zelvo.Drift(0.5), count, n, P0, 2 * runs, tts=(-1, 0))
    print("  %-24s %8.2f   (drift with a row %.2f, without %.2f)" % ("table row", d_row - d_none, d_row, d_none))

    print("\none particle, ns per entry (default table / none)")
    for count in (1000, 16000):
        # A call takes a few ms: the best of many, on a machine shared with
        # other work.
        runs = 30
        a, b = per_entry(Zelvo, lambda: Zelvo.Drift(0.1), count, 1, P0, runs, tts=(-1, 0))
        print("  %6d drifts %10.0f %10.0f" % (count, a, b))
        sys.stdout.flush()

    turns = 30 if quick else 300
    bunch = Zelvo.Bunch6d(PROTON_GEV * 1000, 1.0, 1.0, particles(1, P0))
    for tt in (-1, 0):
        ring.set_tt_nsteps(tt)
        nested = Zelvo.Lattice()
        for _ in range(turns):
            nested.append_ref(ring)
        nested.set_tt_nsteps(tt)
        t_nested = best(nested.track, lambda: bunch, 2) / turns

        def loop(b):
            for _ in range(turns):
                b = ring.track(b)
        t_loop = best(loop, lambda: bunch, 2) / turns
        print("\nbooster, one particle, %d turns, table %s: nested lattice %.3f ms per turn, Python loop %.3f ms"
              % (turns, "default" if tt else "none", 1e3 * t_nested, 1e3 * t_loop))
    ring.set_tt_nsteps(-1)


def thread_speedup(Zelvo, booster_path, quick, n=100_000):
    """The booster's time per turn on 1 thread over that on 8, n particles each."""
    ring = Zelvo.Lattice(booster_path)
    bunch = Zelvo.Bunch6d(PROTON_GEV * 1000, float(n), 1.0, particles(n, 570.8))
    runs = 2 if quick else 3
    saved = Zelvo.cvar.number_of_threads
    speedup = {}
    try:
        for tt in (-1, 0):
            ring.set_tt_nsteps(tt)
            t = {1: math.inf, 8: math.inf}
            for threads in (1, 8):
                Zelvo.cvar.number_of_threads = threads
                ring.track(bunch)  # the pool's threads started
            # The two thread counts call by call (a slow spell of a shared
            # machine slows both); wall time even with --cpu: the process's
            # CPU time sums over the threads.
            for _ in range(runs):
                for threads in (1, 8):
                    Zelvo.cvar.number_of_threads = threads
                    t0 = time.perf_counter()
                    ring.track(bunch)
                    t[threads] = min(t[threads], time.perf_counter() - t0)
            speedup[tt] = t[1] / t[8]
    finally:
        Zelvo.cvar.number_of_threads = saved
        ring.set_tt_nsteps(-1)
    print("\nbooster, %d particles, 8 threads against 1 at equal N: default table %.2fx, no table %.2fx"
          % (n, speedup[-1], speedup[0]))


def main():
    quick, public, many = "--quick" in sys.argv, "--public" in sys.argv, "--many" in sys.argv
    try:
        import cpymad  # noqa: F401
    except ImportError:
        print("cpymad is not installed: the rings cannot be written; skipped")
        return 0
    try:
        import xobjects as xo
        import xtrack as xt
    except ImportError:
        xo = xt = None
        print("xtrack is not installed: its columns are skipped")
    import Zelvo
    with tempfile.TemporaryDirectory(prefix="zelvo-rings-") as folder:
        rings = written_rings(folder, xt)
        if public:
            rings += public_rings(folder, xt)
        for r in rings:
            print("%s: table keywords %s" % (r.name, ", ".join("%s %d" % kv for kv in sorted(r.keywords.items()))))
        track_rings(Zelvo, xo, xt, rings, quick, many)
        kind_costs(Zelvo, rings[0].path, quick)
        thread_speedup(Zelvo, rings[0].path, quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
