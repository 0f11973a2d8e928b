"""Lattices read from tables that MAD-X itself writes (through cpymad), and
compared with MAD-X's own TWISS, RMATRIX and TRACK: a 16-bend FODO ring with
pole faces and fringe fields, sliced by MAKETHIN (its bends' faces and
fringes as DIPEDGE rows of curvature H1, its bodies as thin dipoles whose
path length makes the ring's momentum compaction), SBEND and RBEND, thick
and sliced; a bend whose field is not its curvature; FINTX; SROTATION; a
TKICKER; rows that stay unsupported; and an RF ring, whose cavities take
their phase origin from the table's design time and give VOLT on crest.

Coordinates are compared in MAD-X's canonical ones (madx_runs.py converts
both ways); matrices are taken by symmetric differences of tracked
particles."""

import math

import numpy as np
import pytest

import Zelvo
from conftest import thread_counts

import madx_runs as mr

PC = 3.0  # GeV/c, protons
P0, E0, BETA0 = mr.reference(PC)


def bunch(coords, pc=PC, t_ref_mm=0.0, mass_gev=mr.PROTON_GEV):
    return Zelvo.Bunch6d(mass_gev * 1000, 1.0, 1.0, mr.to_zelvo(coords, pc, t_ref_mm, mass_gev))


def tracked(lattice, coords, pc=PC):
    """MAD-X coordinates after the lattice (t relative to the design time
    of its length at beta0)."""
    out = lattice.track(bunch(coords, pc)).get_phase_space("%x %xp %y %yp %t %Pc")
    return mr.from_zelvo(out, pc, t_ref_mm=lattice.get_length() * 1000 / mr.reference(pc)[2])


def matrix(lattice, pc=PC, eps=1e-6, centre=np.zeros(6)):
    """The 6x6 matrix about centre (MAD-X coordinates) and the image of
    centre, by symmetric differences."""
    rows = np.vstack([centre, centre + eps * np.eye(6), centre - eps * np.eye(6)])
    out = tracked(lattice, rows, pc)
    return (out[1:7] - out[7:13]).T / (2 * eps), out[0]


def tune(M):
    c = (M[0, 0] + M[1, 1]) / 2
    return (math.atan2(math.copysign(math.sqrt(1 - c * c), M[0, 1]), c) / (2 * math.pi)) % 1.0


def ring_table(folder, kind, slices, style, **ring):
    with mr.madx() as (m, _):
        m.input("beam, particle=proton, pc=%r;" % PC)
        m.input(mr.fodo_ring(kind, **ring))
        m.input("use, sequence=ring;")
        if slices:
            mr.makethin(m, "ring", slices, style)
        path = str(folder / ("%s_%s_%s.tfs" % (kind, slices, style)))
        frame, summ, R = mr.twiss(m, path)
        return path, frame, (summ.q1[0], summ.q2[0]), R


RINGS = [(kind, slices, style) for kind in ("sbend", "rbend") for slices, style in
         ((1, "simple"), (1, "teapot"), (4, "simple"), (4, "teapot"))]


@pytest.mark.parametrize("kind, slices, style", RINGS)
def test_the_sliced_ring_has_madx_optics(tmp_path, kind, slices, style):
    """Faces e1 = e2 = 0.05, fint 0.5, hgap 0.02, MAKETHIN with makedipedge:
    the tunes, beta and dispersion at every row and the one-turn R51, R52,
    R56 are MAD-X's (before: the edges did not focus, Q 0.65 / 0.77 against
    0.48 / 0.04, and R51 = R52 = 0, R56 +4.9 against -20.5)."""
    path, frame, Q, R = ring_table(tmp_path, kind, slices, style)
    lattice = Zelvo.Lattice(path)
    assert lattice.size() == len(frame)
    M, orbit = matrix(lattice)
    np.testing.assert_allclose(orbit, 0, atol=1e-12)
    for plane, q in ((slice(0, 2), Q[0]), (slice(2, 4), Q[1])):
        assert tune(M[plane, plane]) == pytest.approx(q % 1.0, abs=1e-8)
    for i, j in ((4, 0), (4, 1), (4, 5)):
        assert M[i, j] == pytest.approx(R[i, j], rel=1e-6)

    # Row by row: the matrix from the start (the periodic beta, alpha there)
    # and the closed orbits at pt = +-d, whose difference is the dispersion
    # (up to d^2 times the ring's third-order chromatic terms: d is small,
    # the RBEND rings have D of 570 m).
    d, eps = 1e-7, 1e-6
    closed = []
    for pt in (d, -d):
        centre = np.array([0, 0, 0, 0, 0, pt])
        for _ in range(2):  # Newton steps to the closed orbit at pt
            Md, o = matrix(lattice, centre=centre)
            centre[:4] += np.linalg.solve(np.eye(4) - Md[:4, :4], o[:4] - centre[:4])
        closed.append(centre)
    # Symmetric differences: the faces' second-order terms would bias
    # one-sided ones by eps times their size.
    start = np.vstack([np.zeros(6), eps * np.eye(6)[:4], -eps * np.eye(6)[:4], closed])
    b = bunch(start)
    t_ref = 0.0
    beta, dispersion = {"x": [], "y": []}, []
    for k in range(lattice.size()):
        e = lattice[k]
        b = Zelvo.Lattice_view(lattice, e, e).track(b)
        t_ref += e.get_length() * 1000 / BETA0
        c = mr.from_zelvo(b.get_phase_space("%x %xp %y %yp %t %Pc"), PC, t_ref)
        Mk = (c[1:5, :4] - c[5:9, :4]).T / (2 * eps)
        for plane, i in (("x", 0), ("y", 2)):
            b0, a0 = frame["bet" + plane].iloc[0], frame["alf" + plane].iloc[0]
            m = Mk[i:i + 2, i:i + 2]
            beta[plane].append(((m[0, 0] * b0 - m[0, 1] * a0) ** 2 + m[0, 1] ** 2) / b0)
        dispersion.append((c[9, [0, 1]] - c[10, [0, 1]]) / (2 * d))
    for plane in "xy":
        np.testing.assert_allclose(beta[plane], frame["bet" + plane], rtol=1e-7)
    np.testing.assert_allclose(np.array(dispersion), frame[["dx", "dpx"]].to_numpy(), rtol=1e-7, atol=1e-7)


def test_the_thick_ring_is_unchanged_and_the_same_on_any_thread_count(tmp_path):
    """The same ring thick (SBEND rows with their faces) has MAD-X's tunes;
    its matrix (and the sliced ring's) is the same bits on 1 and 4 threads."""
    path, _, Q, R = ring_table(tmp_path, "sbend", None, None)
    thin, _, _, _ = ring_table(tmp_path, "rbend", 4, "teapot")
    saved = Zelvo.cvar.number_of_threads
    try:
        results = []
        for n in thread_counts(1, 4):
            Zelvo.cvar.number_of_threads = n
            results.append([matrix(Zelvo.Lattice(p)) for p in (path, thin)])
    finally:
        Zelvo.cvar.number_of_threads = saved
    M = results[0][0][0]
    for plane, q in ((slice(0, 2), Q[0]), (slice(2, 4), Q[1])):
        assert tune(M[plane, plane]) == pytest.approx(q % 1.0, abs=1e-8)
    np.testing.assert_allclose(M[4, [0, 1, 5]], R[4, [0, 1, 5]], rtol=1e-6)
    for other in results[1:]:
        for (Ma, oa), (Mb, ob) in zip(results[0], other):
            assert np.array_equal(Ma, Mb) and np.array_equal(oa, ob)


def line_table(folder, elements, sequence, pc=1.0, name="line.tfs", start=""):
    """A line of MAD-X elements (definitions; sequence entries (name, at)
    at their entrances; the length) and its TWISS from start (MAD-X's
    initial conditions: betx=1, bety=1 and an orbit)."""
    entries, length = sequence
    with mr.madx() as (m, _):
        m.input("beam, particle=proton, pc=%r;" % pc)
        m.input(elements)
        m.input("line: sequence, l=%r, refer=entry;\n" % length
                + "".join("%s, at=%r;\n" % e for e in entries) + "endsequence;\nuse, sequence=line;")
        path = str(folder / name)
        frame, _, R = mr.twiss(m, path, "betx=1, bety=1" + start)
        return path, frame, R


@pytest.mark.parametrize("knl, ksl, x, y", [("0.05", "0", 2e-3, 0.0), ("0", "0.03", 1e-3, -2e-3),
                                          ("0.02", "-0.01", -1e-3, 1.5e-3)])
def test_a_thin_dipole_changes_the_time_of_flight(tmp_path, knl, ksl, x, y):
    """A 1 m line with a thin multipole of knl = {K0L}, ksl = {K0SL} at its
    centre, a particle entering at (x, y): the time at the end is MAD-X's
    TRACK's and its RE's, t = -(K0L x - K0SL y)/beta0 (-1.3713e-4 m for
    K0L = 0.05 at x = 2 mm, 0 before).  (The orbit column T of MAD-X's own
    TWISS has the K0SL term with the other sign, against its RE and TRACK.)"""
    elements = "m: multipole, knl={%s}, ksl={%s};" % (knl, ksl)
    path, _, R = line_table(tmp_path, elements, ([("m", 0.5)], 1.0))
    with mr.madx() as (m, _):
        m.input("beam, particle=proton, pc=1.0;")
        m.input(elements + "line: sequence, l=1, refer=entry; m, at=0.5; endsequence; use, sequence=line;")
        m.input("track, onepass=true, dump=false; start, x=%r, y=%r; run, turns=1; endtrack;" % (x, y))
        want = m.table["track.obs0001.p0001"].dframe()[["x", "px", "y", "py", "t", "pt"]].iloc[-1].to_numpy(float)
    out = tracked(Zelvo.Lattice(path), [[x, 0, y, 0, 0, 0]], 1.0)[0]
    np.testing.assert_allclose(out[:4], want[:4], rtol=0, atol=1e-15)
    assert out[4] == pytest.approx(want[4], rel=1e-9, abs=1e-18)
    assert want[4] == pytest.approx(R[4, 0] * x + R[4, 2] * y, rel=1e-12)
    if knl == "0.05":
        assert want[4] == pytest.approx(-1.3713e-4, rel=1e-4)


@pytest.mark.parametrize("kind", ["sbend", "rbend"])
def test_a_bend_whose_field_is_not_its_curvature(tmp_path, kind):
    """L 1 m, ANGLE 0.1, K0 = 1.01 h (1 GeV/c): the body focuses with h K0
    (RE21 -0.0100832, where h^2 gives -0.0099833) and the exit face, crossed
    by the orbit at its slope x'e, focuses vertically by K0 x'e (RE43
    -1.008e-4, 0 before).  MAD-X's TWISS carries the orbit and the matrix
    about it to second order (the kinematic term h x p^2/2 of its
    Hamiltonian), which a linear body leaves out: they agree to 2e-5."""
    angle = 0.1
    Larc = mr.arc_length(kind, 1.0, angle)
    path, frame, R = line_table(tmp_path, "b: %s, l=1, angle=%r, k0=%r;" % (kind, angle, 1.01 * angle / Larc),
                                ([("b", 0.0)], Larc))
    last = frame.iloc[-1]
    M, orbit = matrix(Zelvo.Lattice(path), pc=1.0)
    np.testing.assert_allclose(orbit[:2], last[["x", "px"]].to_numpy(float), rtol=5e-5)
    assert M[3, 2] == pytest.approx(R[3, 2], rel=5e-5)
    if kind == "sbend":
        assert M[1, 0] == pytest.approx(R[1, 0], rel=5e-5)
        assert (R[1, 0], R[3, 2]) == pytest.approx((-0.0100832, -1.00832e-4), rel=1e-5)
    else:  # the faces take out the weak focusing
        assert M[1, 0] == pytest.approx(R[1, 0], abs=1e-7)


def test_fintx_is_the_fringe_of_the_exit_face(tmp_path):
    """e1 0.098, e2 0.0785, fint 0.5, fintx 0.3, hgap 0.035: the 4x4 is
    MAD-X's (RE43 to 1e-9; FINT at the exit before); unset (-1), FINTX is
    FINT; and a thick FODO ring with fintx 0.3 has MAD-X's tunes."""
    for fintx in ("0.3", None):
        extra = "" if fintx is None else ", fintx=" + fintx
        path, frame, R = line_table(tmp_path, "b: sbend, l=1, angle=0.1, e1=0.098, e2=0.0785, fint=0.5, hgap=0.035%s;"
                                    % extra, ([("b", 0.0)], 1.0))
        M, _ = matrix(Zelvo.Lattice(path), pc=1.0)
        assert M[3, 2] == pytest.approx(R[3, 2], rel=1e-9)
        np.testing.assert_allclose(M[:4, :4], R[:4, :4], rtol=0, atol=1e-9)
    path, _, Q, _ = ring_table(tmp_path, "sbend", None, None, fintx=0.3)
    M, _ = matrix(Zelvo.Lattice(path))
    for plane, q in ((slice(0, 2), Q[0]), (slice(2, 4), Q[1])):
        assert tune(M[plane, plane]) == pytest.approx(q % 1.0, abs=1e-8)


def rotation(psi):
    """(x, px, y, py) into a frame turned by psi about s (MAD-X's SROTATION)."""
    c, s = math.cos(psi), math.sin(psi)
    return np.array([[c, 0, s, 0], [0, c, 0, s], [-s, 0, c, 0], [0, -s, 0, c]])


def test_srotation_keeps_the_lattice_frame_and_says_so(tmp_path, capfd):
    """QF, SROTATION 0.3 rad, QD: the lattice keeps its frame, so MAD-X's RE
    is R(0.3) times the lattice's 4x4, and one warning names the angle."""
    path, frame, R = line_table(tmp_path, "q1: quadrupole, l=0.4, k1=0.5; r: srotation, angle=0.3;"
                                " q2: quadrupole, l=0.5, k1=-1.0;",
                                ([("q1", 0.0), ("r", 0.6), ("q2", 0.8)], 1.5))
    capfd.readouterr()
    lattice = Zelvo.Lattice(path)
    err = capfd.readouterr().err
    M, orbit = matrix(lattice, pc=1.0)
    np.testing.assert_allclose(rotation(0.3) @ M[:4, :4], R[:4, :4], rtol=0, atol=1e-10)
    assert err.count("SROTATION") == 1
    assert "its SROTATION rows turn the frame by 0.3 rad in all" in err


def test_a_tkicker_kicks_as_a_kicker(tmp_path):
    """A TKICKER of HKICK 1e-3, VKICK 5e-4 before a quadrupole: MAD-X's
    orbit (a drift before: no orbit)."""
    path, frame, _ = line_table(tmp_path, "k: tkicker, l=0.3, hkick=1e-3, vkick=5e-4; q: quadrupole, l=0.4, k1=0.8;",
                                ([("k", 0.2), ("q", 1.5)], 2.5))
    out = tracked(Zelvo.Lattice(path), [np.zeros(6)], 1.0)[0]
    want = frame.iloc[-1][["x", "px", "y", "py"]].to_numpy(float)
    assert np.abs(want[[0, 2]]).min() > 1e-4
    np.testing.assert_allclose(out[:4], want, rtol=0, atol=1e-8)


def test_unsupported_rows_are_reported_once_per_kind(tmp_path, capfd):
    """Two ELSEPARATORs and a thin solenoid: one warning per kind, naming
    the first row and how many rows of the kind became drifts."""
    path, frame, _ = line_table(tmp_path, "es: elseparator, l=0.5, ex=1; s: solenoid, l=0, ksi=0.1;",
                                ([("es", 0.0), ("s", 1.0), ("es", 2.0)], 3.0))
    capfd.readouterr()
    lattice = Zelvo.Lattice(path)
    err = [line for line in capfd.readouterr().err.splitlines() if "implemented" in line]
    assert lattice.size() == len(frame)
    assert err == ["warning: element type 'ELSEPARATOR' is not implemented - replacing it with a Drift."
                   " (2 rows of this kind replaced, the first 'ES')",
                   "warning: thin solenoids are not yet implemented, replacing the solenoid with a drift."
                   " (1 row of this kind replaced, 'S')"]


def test_a_cavity_of_negative_harmonic_keeps_its_frequency(tmp_path):
    """MAD-X takes HARMON for a cavity's frequency only where it is positive:
    its table of a cavity of harmon = -10, freq = 100 gives both, and the
    cavity is one of 100 MHz (before: a drift, from the negative frequency
    HARMON f0)."""
    path, frame, _ = line_table(tmp_path, "c: rfcavity, l=0.3, volt=1, harmon=-10, freq=100;", ([("c", 1.0)], 3.0))
    row = frame[frame["keyword"] == "rfcavity"].iloc[0]
    assert (row["harmon"], row["freq"]) == (-10, 100)
    cavity, = Zelvo.Lattice(path).get_rf_elements()
    assert cavity.get_frequency() == pytest.approx(100e6, rel=1e-12)


# ------------------------------------------------------------------ RF


def rf_ring(m, lag=0.5):
    """The 8-cell ring, sliced (4 teapot slices), with a 0.2 m cavity of
    2 MV, h = 20 in its first drift, 3 GeV/c protons."""
    m.input("beam, particle=proton, pc=%r;" % PC)
    m.input("cav: rfcavity, l=0.2, volt=2, lag=%r, harmon=20;" % lag)
    m.input(mr.fodo_ring("sbend", e1=0, e2=0, fint=0, hgap=0))
    m.input("use, sequence=ring;")
    mr.makethin(m, "ring", 4, "teapot")
    m.input("seqedit, sequence=ring; install, element=cav, at=0.7; flatten; endedit; use, sequence=ring;")


def test_the_rf_ring_keeps_its_reference_whatever_the_first_bunch(tmp_path):
    """LAG 0.5: a first bunch of the reference and a particle at t = +-0.05 m
    (and one at t = 0.01 m) leaves the cavity's phase origin at the table's
    design time, so the reference stays at pt 0 (before: t0 followed the
    bunch's mean, and the reference swung by 2e-4 in pt).  What remains is
    the thick cavity's own second-order gain at the zero crossing (1.34e-6
    MeV a pass, see below), which MAD-X's thin RF kick lacks: |pt| < 1e-7.
    The synchrotron tune is MAD-X's TRACK's within 1e-5."""
    with mr.madx() as (m, _):
        rf_ring(m)
        path = str(tmp_path / "rf.tfs")
        mr.twiss(m, path)
        m.input("track, onepass=false, dump=false; start, t=0.01; run, turns=300; endtrack;")
        madx_t = m.table["track.obs0001.p0001"].dframe()["t"].to_numpy()
    lattice = Zelvo.Lattice(path)
    cavity, = lattice.get_rf_elements()
    assert cavity.t0_is_set() and cavity.get_t0() == pytest.approx(700 / BETA0, rel=1e-9)  # the centre, 0.7 m
    turn_mm = lattice.get_length() * 1000 / BETA0
    reference = {}
    for offset in (0.05, -0.05):
        b = bunch([np.zeros(6), [0, 0, 0, 0, offset, 0], [0, 0, 0, 0, 0.01, 0]])
        ts, pts = [0.01], []
        for turn in range(1, 301):
            b = lattice.track(b)
            c = mr.from_zelvo(b.get_phase_space("%x %xp %y %yp %t %Pc"), PC, turn * turn_mm)
            pts.append(c[0, 5])
            ts.append(c[2, 4])
        reference[offset] = np.array(pts)
        assert np.abs(pts).max() < 1e-7
        assert mr.oscillation_tune(ts) == pytest.approx(mr.oscillation_tune(madx_t), abs=1e-5)
    # The cavity's end-field kicks take the field at the bunch's mean time:
    # the two bunches differ there in the last digits.
    np.testing.assert_allclose(reference[0.05], reference[-0.05], rtol=0, atol=1e-11)


def on_axis_gain(E0_V_m, L_m, f_Hz, t0_mm, phi, mass, P):
    """The energy gain (MeV) of a particle of charge 1 through a uniform
    on-axis field E0 cos(omega (t - t0) + phi) over L, by an ODE."""
    from scipy.integrate import solve_ivp
    w = 2 * math.pi * f_Hz / 299792458e3  # 1/mm
    E = math.hypot(P, mass)

    def rhs(z, u):
        return [E0_V_m * 1e-9 * math.cos(w * (u[1] - t0_mm) + phi), u[0] / math.sqrt(u[0] ** 2 - mass ** 2)]
    return solve_ivp(rhs, (0, L_m * 1000), [E, 0.0], rtol=1e-13, atol=1e-12).y[0, -1] - E


@pytest.mark.parametrize("particle, pc, lag", [("electron", 10.0, 0.25), ("proton", PC, 0.25), ("proton", PC, 0.5)])
def test_a_table_cavity_gives_volt_on_crest(tmp_path, particle, pc, lag):
    """A 0.05 m, 2 MV cavity (h = 20 of a 49.6 m ring) from MAD-X's table:
    the gain through it of the design particle, starting at t = 0 at the
    start of the table, is that of the on-axis field VOLT/(T L) integrated
    along its path (to 1e-9 of VOLT; 9.45e-5 less before, the grid's axis
    smoothing), which for an electron at 10 GeV/c is VOLT on crest."""
    mass, charge = {"electron": (0.51099895e-3, -1.0), "proton": (mr.PROTON_GEV, 1.0)}[particle]
    with mr.madx() as (m, _):
        m.input("beam, particle=%s, pc=%r;" % (particle, pc))
        m.input("cav: rfcavity, l=0.05, volt=2, lag=%r, harmon=20;" % lag)
        m.input("ring: sequence, l=49.6, refer=entry; cav, at=1.0; endsequence; use, sequence=ring;")
        path = str(tmp_path / "cavity.tfs")
        mr.twiss(m, path, "betx=1, bety=1")
    lattice = Zelvo.Lattice(path)
    cavity, = lattice.get_rf_elements()
    P = mr.reference(pc, mass)[0]
    b = Zelvo.Bunch6d(mass * 1000, 1.0, charge, np.array([[0, 0, 0, 0, 0, P]]))
    gain = math.hypot(lattice.track(b).get_phase_space("%Pc")[0, 0], mass * 1000) - math.hypot(P, mass * 1000)
    beta = mr.reference(pc, mass)[2]
    x = math.pi * 0.05 * cavity.get_frequency() / (299792458 * beta)
    field = 2e6 / (0.05 * math.sin(x) / x)
    want = on_axis_gain(field, 0.05, cavity.get_frequency(), cavity.get_t0() - 1000 / beta, 2 * math.pi * lag - math.pi / 2,
                        mass * 1000, P)
    assert gain == pytest.approx(want, rel=0, abs=2e-9)
    if particle == "electron":
        assert gain == pytest.approx(2.0, rel=1e-9)
