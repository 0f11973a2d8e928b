"""MAD-X itself (through cpymad) as the reference of the twiss-table reader:
small machines written in its own language, sliced by its MAKETHIN, their
TWISS tables written by it, and the conversions between its canonical
coordinates (x, px, y, py, t, pt: m, P/P0, m, P/P0, -c dt in m, dE/(P0 c))
and a Bunch6d (x mm, 1000 Px/Pz, y mm, 1000 Py/Pz, t mm/c, Pc MeV/c).

Each run starts its own MAD-X process in a temporary folder (MAD-X writes
its files into its working folder), with its output dropped; the process
ignores SIGINT as MAD-X does when its parent ignores it, so the suite runs
the same under nohup."""

import contextlib
import math
import tempfile

import numpy as np

from cpymad.madx import Madx

PROTON_GEV = 0.938272088  # proton mass, GeV


@contextlib.contextmanager
def madx():
    """A MAD-X process working in a fresh temporary folder: (madx, folder)."""
    with tempfile.TemporaryDirectory(prefix="zelvo-madx-") as folder:
        m = Madx(stdout=False, stderr=False, cwd=folder)
        try:
            yield m, folder
        finally:
            m.quit()


def arc_length(kind, L, angle):
    """The arc length of a bend of MAD-X length L (an RBEND's L is its chord)."""
    if kind.lower() != "rbend" or angle == 0:
        return L
    return L * (angle / 2) / math.sin(angle / 2)


def fodo_ring(kind="sbend", e1=0.05, e2=0.05, fint=0.5, hgap=0.02, k0_factor=None, fintx=None, cells=8,
              inserts=()):
    """MAD-X input of a FODO ring "ring" of `cells` cells: each QF, drift,
    bend, drift, QD, drift, bend, drift (quadrupoles 0.4 m of k1 = +-0.5,
    drifts 0.6 m, bends 1.5 m of 2 pi/(2 cells) with the faces and fringes
    given), placed at their centres as MAKETHIN needs; inserts are (name,
    centre in m) of elements defined elsewhere, placed inside the drifts."""
    angle = 2 * math.pi / (2 * cells)
    Lb = arc_length(kind, 1.5, angle)
    cell = [("qf", 0.4), (None, 0.6), ("b", Lb), (None, 0.6), ("qd", 0.4), (None, 0.6), ("b", Lb), (None, 0.6)]
    rows, s = list(inserts), 0.0
    for _ in range(cells):
        for name, length in cell:
            if name:
                rows.append((name, s + length / 2))
            s += length
    bend = "b: %s, l=1.5, angle=%r, e1=%r, e2=%r, fint=%r, hgap=%r" % (kind, angle, e1, e2, fint, hgap)
    if fintx is not None:
        bend += ", fintx=%r" % fintx
    if k0_factor is not None:
        bend += ", k0=%r" % (k0_factor * angle / Lb)
    return "\n".join([bend + ";",
                      "qf: quadrupole, l=0.4, k1=0.5;",
                      "qd: quadrupole, l=0.4, k1=-0.5;",
                      "ring: sequence, l=%r, refer=centre;" % s]
                     + ["%s, at=%r;" % r for r in sorted(rows, key=lambda r: r[1])] + ["endsequence;"])


def makethin(m, sequence, slices, style, classes=("quadrupole", "sbend", "rbend")):
    """Slices every element of the classes (MAD-X's default makedipedge=true:
    a bend's faces and fringes become DIPEDGE rows)."""
    m.input("select, flag=makethin, clear;")
    # (MAD-X 5.09 makes every cavity thin all the same: a thick one is
    # installed after MAKETHIN.)
    m.input("select, flag=makethin, class=rfcavity, thick=true;")
    for c in classes:
        m.input("select, flag=makethin, class=%s, slice=%d;" % (c, slices))
    m.input("makethin, sequence=%s, style=%s, makedipedge=true;" % (sequence, style))
    m.input("use, sequence=%s;" % sequence)


def twiss(m, path, options=""):
    """MAD-X's TWISS with its one-turn (or line) matrix RE, written to path;
    options: MAD-X's own (initial conditions of a line: "betx=1, bety=1,
    x=0.001").  Returns the twiss table as a data frame, its summary and
    the table's last RE as a 6x6 array."""
    m.input('twiss, rmatrix=true, file="%s"%s;' % (path, ", " + options if options else ""))
    frame = m.table.twiss.dframe()
    last = frame.iloc[-1]
    R = np.array([[last["re%d%d" % (i, j)] for j in range(1, 7)] for i in range(1, 7)])
    return frame, m.table.summ, R


def reference(pc_gev, mass_gev=PROTON_GEV):
    """(P0 MeV/c, E0 MeV, beta0) of MAD-X's beam."""
    P0, E0 = pc_gev * 1000, math.hypot(pc_gev, mass_gev) * 1000
    return P0, E0, P0 / E0


def to_zelvo(coords, pc_gev, t_ref_mm=0.0, mass_gev=PROTON_GEV):
    """Rows of MAD-X coordinates (x, px, y, py, t, pt) -> Bunch6d phase space
    (x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c); t_ref_mm is the
    reference particle's time (mm/c)."""
    P0, E0, beta0 = reference(pc_gev, mass_gev)
    c = np.atleast_2d(np.asarray(coords, dtype=float))
    E = E0 + c[:, 5] * P0
    P = np.sqrt(E * E - (mass_gev * 1000) ** 2)
    Px, Py = c[:, 1] * P0, c[:, 3] * P0
    Pz = np.sqrt(P * P - Px * Px - Py * Py)
    out = np.empty((len(c), 6))
    out[:, 0], out[:, 2] = 1000 * c[:, 0], 1000 * c[:, 2]
    out[:, 1], out[:, 3] = 1000 * Px / Pz, 1000 * Py / Pz
    out[:, 4] = t_ref_mm - 1000 * c[:, 4]  # t = -c dt
    out[:, 5] = P
    return out


def from_zelvo(ps, pc_gev, t_ref_mm=0.0, mass_gev=PROTON_GEV):
    """Inverse of to_zelvo: rows (x mm, xp mrad, y mm, yp mrad, t mm/c,
    Pc MeV/c) -> MAD-X coordinates."""
    P0, E0, beta0 = reference(pc_gev, mass_gev)
    z = np.atleast_2d(np.asarray(ps, dtype=float))
    P = z[:, 5]
    norm = np.sqrt(z[:, 1] ** 2 + z[:, 3] ** 2 + 1e6)
    out = np.empty((len(z), 6))
    out[:, 0], out[:, 2] = z[:, 0] / 1000, z[:, 2] / 1000
    out[:, 1], out[:, 3] = P * z[:, 1] / norm / P0, P * z[:, 3] / norm / P0
    out[:, 4] = (t_ref_mm - z[:, 4]) / 1000
    out[:, 5] = (np.hypot(P, mass_gev * 1000) - E0) / P0
    return out


def oscillation_tune(z):
    """The frequency (per sample) of a sampled oscillation z: a
    least-squares sine fit (SciPy) started from the largest FFT line."""
    from scipy.optimize import least_squares
    n = np.arange(len(z))
    z = np.asarray(z) - np.mean(z)
    k = np.argmax(np.abs(np.fft.rfft(z))[1:]) + 1

    def residual(p):
        return p[0] * np.cos(2 * math.pi * p[1] * n) + p[2] * np.sin(2 * math.pi * p[1] * n) + p[3] - z
    return least_squares(residual, [np.abs(z).max(), k / len(z), 0, 0], xtol=1e-15, ftol=1e-15).x[1]
