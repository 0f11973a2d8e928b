"""A TransferLine read from the TWISS table MAD-X itself writes for a line
(through cpymad): MAD-X writes ALFA = 0 for a line, and the line's path
length then comes from the table's own optics and bends, so that the
tracked R51, R52, R53, R54 and R56 are MAD-X's RE51 ... RE56 at the end of
the line, thick and sliced by MAKETHIN, at 450 GeV/c and at 2 GeV/c (where
the velocity term L/(beta gamma)^2 is 88 m of R56's 87.8 m: the bends' part
is checked on its own there).  Matrices are taken by symmetric differences
of tracked particles in MAD-X's coordinates (madx_runs.py converts)."""

import math

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts

import madx_runs as mr

LENGTH = 400.0  # m


def line_elements():
    """16 half-cells of 25 m: a quadrupole and a bend each (sector bends
    with faces or a gradient, rectangular bends, one vertical bend)."""
    defs = ["b: sbend, l=6, angle=0.02, e1=0.005, e2=0.008;", "bk: sbend, l=6, angle=0.02, k1=0.003;",
            "br: rbend, l=6, angle=0.02;", "bv: sbend, l=5, angle=0.006, tilt=pi/2;",
            "qf: quadrupole, l=3, k1=0.02;", "qd: quadrupole, l=3, k1=-0.02;"]
    cells = [("qf", "b"), ("qd", "bk"), ("qf", "br"), ("qd", "bv"), ("qf", "b"), ("qd", "br"), ("qf", "bk"),
             ("qd", "b")] * 2
    entries = []
    for i, (quad, bend) in enumerate(cells):
        entries += [(quad, 25 * i + 1.5), (bend, 25 * i + 12.0)]
    return "\n".join(defs + ["line: sequence, l=%r, refer=centre;" % LENGTH]
                     + ["%s, at=%r;" % e for e in entries] + ["endsequence;"])


START = "betx=80, bety=20, alfx=-2, alfy=0.6, dx=0.5, dpx=0.02"


def line_table(folder, pc, slices):
    """The line's TWISS table from START (MAKETHIN'd with `slices` teapot
    slices, or thick) and MAD-X's RE at its end."""
    with mr.madx() as (m, _):
        m.input("beam, particle=proton, pc=%r;" % pc)
        m.input(line_elements())
        m.input("use, sequence=line;")
        if slices:
            mr.makethin(m, "line", slices, "teapot")
        path = str(folder / ("line_%s_%s.tfs" % (pc, slices)))
        frame, summ, R = mr.twiss(m, path, START)
        assert summ.alfa[0] == 0
        return path, frame, R


def line_matrix(line, pc, eps=1e-5):
    """The 6x6 matrix of the line in MAD-X's coordinates, by symmetric
    differences about the axis."""
    rows = np.vstack([np.zeros(6), eps * np.eye(6), -eps * np.eye(6)])
    bunch = Zelvo.Bunch6d(mr.PROTON_GEV * 1000, 1.0, 1.0, mr.to_zelvo(rows, pc))
    lattice = Zelvo.Lattice()
    lattice.append_ref(line)
    out = lattice.track(bunch).get_phase_space("%x %xp %y %yp %t %Pc")
    c = mr.from_zelvo(out, pc, t_ref_mm=line.get_length() * 1000 / mr.reference(pc)[2])
    return (c[1:7] - c[7:13]).T / (2 * eps)


@pytest.mark.parametrize("pc, slices", [(450.0, None), (450.0, 4), (2.0, None), (2.0, 4)])
def test_the_path_terms_are_madx_re5j(tmp_path, capfd, pc, slices):
    """R51 ... R56 of the line tracked are MAD-X's to 1e-6 (before: ALFA = 0
    gave R51 = ... = R54 = 0 and R56 = L/(beta gamma)^2 alone, 0.0017 m
    against -0.154 m at 450 GeV/c), and so is the bends' part of R56 alone
    at 2 GeV/c (-0.19 m beside the 88 m velocity term); one message says
    what the line did, with MAD-X's values."""
    path, frame, R = line_table(tmp_path, pc, slices)
    capfd.readouterr()
    line = Zelvo.TransferLine(path)
    out = capfd.readouterr().out
    assert line.path_from_optics()
    M = line_matrix(line, pc)
    np.testing.assert_allclose(M[4, [0, 1, 2, 3, 5]], R[4, [0, 1, 2, 3, 5]], rtol=1e-6)
    assert min(abs(R[4, 0]), abs(R[4, 2])) > 1e-3  # both planes bend
    bg = pc / mr.PROTON_GEV
    velocity = LENGTH / bg ** 2
    assert M[4, 5] - velocity == pytest.approx(R[4, 5] - velocity, rel=1e-4)
    assert abs(R[4, 5] - velocity) > 0.1
    # The transverse part is the Twiss map's: the matrix as a whole is MAD-X's.
    np.testing.assert_allclose(M, R, rtol=0, atol=2e-6 * np.abs(R).max())
    lines = [s for s in out.splitlines() if "TransferLine" in s]
    assert len(lines) == 1
    assert lines[0].startswith("info: TransferLine: file '%s' gives ALFA = 0 (a line)" % path)
    for name, value in (("R51", R[4, 0]), ("R52", R[4, 1]), ("R56", R[4, 5])):
        shown = float(lines[0].split(name + " = ")[1].split()[0].rstrip(","))
        assert shown == pytest.approx(value, rel=1e-5)


def test_the_line_is_symplectic_and_the_same_for_any_thread_and_step_count(tmp_path):
    """With its path row the line's 6x6 map is symplectic (M^T S M = S to
    the finite differences); it is the same bits on 1 and 4 threads, and
    five steps compose to the single step's matrix."""
    path, _, _ = line_table(tmp_path, 450.0, None)
    line = Zelvo.TransferLine(path)
    S = np.kron(np.eye(3), [[0, 1], [-1, 0]])
    saved = Zelvo.cvar.number_of_threads
    try:
        results = []
        for n in thread_counts(1, 4):
            Zelvo.cvar.number_of_threads = n
            results.append(line_matrix(line, 450.0))
    finally:
        Zelvo.cvar.number_of_threads = saved
    M = results[0]
    for other in results[1:]:
        assert np.array_equal(other, M)
    assert np.abs(M.T @ S @ M - S).max() < 1e-6
    line.set_nsteps(5)
    np.testing.assert_allclose(line_matrix(line, 450.0)[4], M[4], rtol=0, atol=1e-6 * np.abs(M[4]).max())


def test_a_ring_table_keeps_its_momentum_compaction(tmp_path, capfd):
    """A table with ALFA (a ring's) keeps the path (1 + ALFA delta) s and
    says nothing about it."""
    with mr.madx() as (m, _):
        m.input("beam, particle=proton, pc=3.0;")
        m.input(mr.fodo_ring("sbend"))
        m.input("use, sequence=ring;")
        path = str(tmp_path / "ring.tfs")
        _, summ, _ = mr.twiss(m, path)
        alfa = summ.alfa[0]
    capfd.readouterr()
    line = Zelvo.TransferLine(path)
    assert "TransferLine" not in capfd.readouterr().out
    assert not line.path_from_optics()
    M = line_matrix(line, 3.0)
    beta0 = mr.reference(3.0)[2]
    # dt per pt: -(ALFA - 1/gamma^2) L / beta0^2, the velocity term from the particle's own speed.
    want = -(alfa - (1 - beta0 ** 2)) * line.get_length() / beta0 ** 2
    assert M[4, 5] == pytest.approx(want, rel=1e-6)
    assert abs(M[4, 0]) < 1e-9 and abs(M[4, 1]) < 1e-9


def ring_ending_on_a_thin_quadrupole(m):
    """Four thin-lens FODO cells of 10 m, the last focusing lens on the end."""
    m.input("qf: multipole, knl={0, 0.25}; qd: multipole, knl={0, -0.25};")
    m.input("ring: sequence, l=40, refer=centre;\n"
            + "\n".join("qd, at=%r; qf, at=%r;" % (10 * i + 5, 10 * i + 10) for i in range(4)) + "\nendsequence;")
    m.input("use, sequence=ring;")


def booster_ending_on_a_dipedge(m):
    """Six cells of a quadrupole doublet and two bends with faces and
    fringes, a bend last, sliced by MAKETHIN: the table ends on the last
    bend's exit DIPEDGE."""
    cells, angle = 6, math.pi / 6
    m.input("b: sbend, l=1.5, angle=%r, e1=%r, e2=%r, fint=0.5, hgap=0.03;" % (angle, 0.3 * angle, 0.5 * angle))
    m.input("qf: quadrupole, l=0.4, k1=0.9; qd: quadrupole, l=0.4, k1=-0.8;")
    rows, s = [], 0.0
    for _ in range(cells):
        for name, length in [("qf", 0.4), (None, 0.6), ("b", 1.5), (None, 0.6), ("qd", 0.4), (None, 0.6), ("b", 1.5)]:
            if name:
                rows.append("%s, at=%r;" % (name, s + length / 2))
            s += length
    m.input("ring: sequence, l=%r, refer=centre;\n%s\nendsequence;" % (s, "\n".join(rows)))
    m.input("use, sequence=ring;")
    mr.makethin(m, "ring", 2, "teapot")


@pytest.mark.parametrize("build, last", [(ring_ending_on_a_thin_quadrupole, "multipole"),
                                         (booster_ending_on_a_dipedge, "dipedge")])
def test_a_ring_table_ending_on_a_thin_element_gives_madx_tunes(tmp_path, build, last):
    """The one-turn matrix of a TransferLine read from a ring's table whose
    last rows share the S of a thin element at the end gives MAD-X's
    fractional tunes within 1e-6: the line ends on the optics after that
    element, those at the start of the next turn."""
    with mr.madx() as (m, _):
        m.input("beam, particle=proton, pc=2.0;")
        build(m)
        path = str(tmp_path / "ring.tfs")
        frame, summ, _ = mr.twiss(m, path)
        tunes = summ.q1[0], summ.q2[0]
    assert list(frame.keyword[-2:]) == [last, "marker"] and frame.s.iloc[-3] == frame.s.iloc[-1]
    M = line_matrix(Zelvo.TransferLine(path), 2.0)
    for plane, Q in enumerate(tunes):
        block = M[2 * plane:2 * plane + 2, 2 * plane:2 * plane + 2]
        cos_mu = (block[0, 0] + block[1, 1]) / 2
        assert abs(cos_mu) < 1, (plane, cos_mu)
        q = Q % 1
        assert math.acos(cos_mu) / (2 * math.pi) == pytest.approx(min(q, 1 - q), abs=1e-6), plane
