"""The magnets' maps are symplectic in the canonical coordinates, and rings
of them track as MAD-X and PTC track them (both through cpymad, at test
time): the Jacobian of every analytic magnet map at a large amplitude and
off momentum, a MAKETHIN'd FODO ring over 1000 turns against MAD-X TRACK,
the chromaticity of rings of thick sector and rectangular bends (with K1,
K2 and pole faces) against MAD-X TWISS and PTC, a bend with K2 against
MAD-X TRACK, and the K2L and the unmodelled columns of bend rows.

Canonical coordinates of a particle: (x, Px/P0, y, Py/P0, c t, -E/(P0 c))
(m, and t's conjugate -E), from the Bunch6d's (x mm, 1000 Px/Pz, y mm,
1000 Py/Pz, t mm/c, Pc MeV/c)."""

import math
import os

import numpy as np
import pytest
from scipy.integrate import quad

import Zelvo
from conftest import thread_counts

import exact_maps as em
import madx_runs as mr

M = Zelvo.protonmass  # MeV
P0 = 3000.0           # MeV/c


C_MEV = 299.792458  # MeV/c per T m and unit charge


def end_potential(element, x_mm, y_mm, z_mm):
    """Q A_x/P0 at (x, y) on the plane z of an element whose field does not
    vanish there: the vector potential A = (-int_0^y Bz dy', 0) of the
    element's own Bz on that plane (curl_z A = Bz; any other choice differs
    by a gradient, a symplectic change of the momenta)."""
    if element is None:
        return 0.0
    Bz = lambda yy: np.ravel(element.get_field(x_mm, yy, z_mm, 0.0)[1])[2]
    integral, _ = quad(Bz, 0.0, y_mm, epsabs=0, epsrel=1e-13, limit=200)  # T mm
    return -C_MEV * integral / 1000 / P0


def to_canonical(ps, element=None, z_mm=0.0):
    """(x, Px/P0 + Q A_x/P0, y, Py/P0, c t, -E/P0) of Bunch6d rows; A the
    vector potential of the element's field on its plane z (none when
    element is None)."""
    x, xp, y, yp, t, P = np.asarray(ps, dtype=float).T
    d = np.sqrt(xp ** 2 + yp ** 2 + 1e6)
    A = np.array([end_potential(element, a, b, z_mm) for a, b in zip(x, y)])
    return np.column_stack([x / 1000, P * xp / d / P0 + A, y / 1000, P * yp / d / P0, t / 1000,
                            -np.hypot(P, M) / P0])


def from_canonical(z, element=None, z_mm=0.0):
    x, px, y, py, t, mE = np.asarray(z, dtype=float).T
    px = px - np.array([end_potential(element, 1000 * a, 1000 * b, z_mm) for a, b in zip(x, y)])
    P = np.sqrt((mE * P0) ** 2 - M * M)
    Pz = np.sqrt(P * P - (px * P0) ** 2 - (py * P0) ** 2)
    return np.column_stack([1000 * x, 1000 * px * P0 / Pz, 1000 * y, 1000 * py * P0 / Pz, 1000 * t, P])


def jacobian(element, delta, eps=1e-6, field_at_ends=False):
    """The map's Jacobian in canonical coordinates at (x, x', y, y') =
    (10 mm, 2 mrad, 8 mm, -1.5 mrad), P = P0 (1 + delta), by symmetric
    differences; with field_at_ends the momenta take the vector potential
    of the element's field on its end planes."""
    lattice = Zelvo.Lattice()
    lattice.append(element)
    ends = element if field_at_ends else None
    L_mm = 1000 * element.get_length()
    z0 = to_canonical([[10.0, 2.0, 8.0, -1.5, 0.0, P0 * (1 + delta)]], ends, 0.0)[0]
    rows = np.vstack([z0, z0 + eps * np.eye(6), z0 - eps * np.eye(6)])
    out = to_canonical(lattice.track(Zelvo.Bunch6d(M, 1.0, 1.0, from_canonical(rows, ends, 0.0)))
                       .get_phase_space("%x %xp %y %yp %t %Pc"), ends, L_mm)
    return (out[1:7] - out[7:13]).T / (2 * eps)


def sextupole(L, K2L):
    s = Zelvo.Sextupole(L)
    s.set_K2L(P0, K2L)
    return s


def bend(L, angle, e1=0.0, e2=0.0, k1=0.0, k2=0.0, hgap=0.0, fint=0.0):
    b = Zelvo.SBend(L, angle, P0, e1, e2, k1)
    b.set_K2(k2)
    b.set_hgap(hgap)
    b.set_fint(fint)
    return b


def thin_bend():
    """A sliced bend's thin dipole with K1L, K2L and the slice's curvature."""
    b = Zelvo.SBend(0.0, 0.02, P0)
    b.set_K1L(0.05)
    b.set_K2L(0.3)
    b.set_h(0.1)
    return b


def dipedge():
    """A DIPEDGE: a zero-length bend of field K0 with a face and fringes."""
    b = Zelvo.SBend(0.0, 0.0, P0, 0.1, 0.0, 0.0)
    b.set_K0(0.2)
    b.set_hgap(0.03)
    b.set_fint(0.6)
    return b


def multipole(L):
    """A multipole of dipole, quadrupole and normal and skew sextupole terms."""
    return Zelvo.Multipole(L, P0, np.array([0.01, 0.2, 3.0 + 1j]))


def tight(element):
    """A field element integrated with rk8pd to 1e-12 (absolute and relative):
    its default, rk2 to 1e-3, departs from the exact flow (and from a
    symplectic map) by the integrator's own error, 1e-8 to 1e-5 here."""
    element.set_odeint_algorithm("rk8pd")
    element.set_odeint_epsabs(1e-12)
    element.set_odeint_epsrel(1e-12)
    return element


def toroidal():
    """A toroidal-harmonics field about the axis the particles follow: the
    current along the axis and an axisymmetric harmonic, over 0.2 m.  (The
    harmonics of azimuthal order m >= 1 are evaluated near the axis through
    the Gauss function 2F1 close to its singular point 1, to some 1e-4 of
    their gradient there: their div B, and the map's departure from a
    symplectic one, are of that order.)"""
    t = Zelvo.ToroidalHarmonics(2.0, 1.0)
    t.M00 = 200.0
    t.set_Mcc(np.array([[0.0], [300.0]]))
    t.set_length(0.2)
    return tight(t)


# (maker, whether the field reaches the end planes)
MAGNETS = {
    "thick quadrupole": (lambda: Zelvo.Quadrupole(0.4, P0, 0.8), False),
    "thin quadrupole": (lambda: Zelvo.Quadrupole(0.0, P0, 0.3), False),
    "thin multipole": (lambda: multipole(0.0), False),
    "thick multipole": (lambda: multipole(0.5), False),
    "thin sextupole": (lambda: sextupole(0.0, 20.0), False),
    "thick sextupole": (lambda: sextupole(0.3, 6.0), False),
    "thin corrector": (lambda: Zelvo.Corrector(0.0, P0, 0.5, -0.3), False),
    "thick corrector": (lambda: Zelvo.Corrector(0.3, P0, 0.5, -0.3), False),
    "sector bend": (lambda: bend(1.5, 0.3), False),
    "combined-function bend with faces and fringes": (lambda: bend(1.5, 0.3, 0.1, -0.05, 0.3, 2.0, 0.02, 0.5),
                                                      False),
    "rectangular bend": (lambda: Zelvo.RBend(1.5, 0.3, P0, 0.02, 0.0), False),
    "thin bend": (thin_bend, False),
    "dipole edge with a fringe": (dipedge, False),
    "solenoid": (lambda: Zelvo.Solenoid(0.5, 1.5), False),
    # Field elements integrated through their fields, whose fields end
    # without a fringe where the element ends (the loop's, the tapered
    # solenoid's) or at a field maximum (the undulator's).
    "coil": (lambda: tight(Zelvo.Coil(0.2, 0.5, 0.05)), True),
    "adiabatic matching device": (lambda: tight(Zelvo.AdiabaticMatchingDevice(0.2, 2.0, 20.0)), True),
    "undulator": (lambda: tight(Zelvo.Undulator(0.05, 2.0, 10)), True),
    "toroidal harmonics": (toroidal, True),
}

S = np.kron(np.eye(3), np.array([[0.0, 1.0], [-1.0, 0.0]]))


@pytest.mark.parametrize("delta", [0.0, 1e-3, -1e-3])
@pytest.mark.parametrize("name", sorted(MAGNETS))
def test_every_magnet_map_is_symplectic(name, delta):
    """|J^T S J - S| within the precision of the differences (before: the
    thin multipole 2e-5, the thick quadrupole 1e-5, the bend 4e-6, the
    solenoid 1e-7; the thick sextupole, integrated through its field, 4e-6;
    the tapered solenoid's field cut at third order in (r k)^2 2e-4)."""
    make, field_at_ends = MAGNETS[name]
    J = jacobian(make(), delta, field_at_ends=field_at_ends)
    assert np.abs(J.T @ S @ J - S).max() <= 1e-9


# ------------------------------------------------ a thin ring over 1000 turns

PC = 3.0  # GeV/c
P0_MADX, E0, BETA0 = mr.reference(PC)


def thin_fodo(m):
    """A FODO ring of 8 cells (tunes apart, so that no resonance couples the
    planes), its quadrupoles sliced by MAKETHIN."""
    cell = [("qf", 0.5), (None, 2.0), ("qd", 0.5), (None, 2.0)]
    rows, s = [], 0.0
    for _ in range(8):
        for name, length in cell:
            if name:
                rows.append("%s, at=%r;" % (name, s + length / 2))
            s += length
    m.input("beam, particle=proton, pc=%r;" % PC)
    m.input("\n".join(["qf: quadrupole, l=0.5, k1=0.7;", "qd: quadrupole, l=0.5, k1=-0.6;",
                       "ring: sequence, l=%r, refer=centre;" % s] + rows + ["endsequence;", "use, sequence=ring;"]))
    mr.makethin(m, "ring", 4, "teapot", classes=("quadrupole",))


def actions(coords, twiss):
    """The Courant-Snyder actions (m) of MAD-X coordinates rows."""
    out = []
    for i, plane in ((0, "x"), (2, "y")):
        b, a = twiss["bet" + plane], twiss["alf" + plane]
        g = (1 + a * a) / b
        q, p = coords[:, i], coords[:, i + 1]
        out.append((g * q * q + 2 * a * q * p + b * p * p) / 2)
    return np.array(out)


def test_a_thin_ring_keeps_the_action_and_tracks_as_madx(tmp_path):
    """1000 turns at 1, 3 and 10 mm: the action of each plane keeps its
    value within 1e-6 (the mean of the last 100 turns against the first
    100; the exact drifts make the linear action oscillate with the square
    of the amplitude, as in MAD-X), follows MAD-X TRACK's within 1e-6 turn
    by turn, and every turn's x and y are MAD-X TRACK's within 1e-6 of the
    amplitude (before: 8 % of the horizontal action lost, 17 % off MAD-X at
    1 sigma)."""
    turns, amplitudes = 1000, (1e-3, 3e-3, 1e-2)
    with mr.madx() as (m, _):
        thin_fodo(m)
        path = str(tmp_path / "fodo.tfs")
        frame, _, _ = mr.twiss(m, path)
        start = frame.iloc[0]
        m.input("track, dump=false;")
        for a in amplitudes:
            m.input("start, x=%r, y=%r;" % (a, a))
        m.input("run, turns=%d, ffile=1; endtrack;" % turns)
        want = [m.table["track.obs0001.p%04d" % (k + 1)].dframe()[["x", "px", "y", "py"]].to_numpy(float)
                for k in range(len(amplitudes))]
    lattice = Zelvo.Lattice(path)
    ring_time = lattice.get_length() * 1000 / BETA0
    b = Zelvo.Bunch6d(M, 1.0, 1.0, mr.to_zelvo([[a, 0, a, 0, 0, 0] for a in amplitudes], PC))
    got = [[] for _ in amplitudes]
    for turn in range(turns + 1):
        c = mr.from_zelvo(b.get_phase_space("%x %xp %y %yp %t %Pc"), PC, turn * ring_time)
        for k in range(len(amplitudes)):
            got[k].append(c[k, :4])
        if turn < turns:
            b = lattice.track(b)
    for k, a in enumerate(amplitudes):
        assert len(want[k]) == turns + 1
        tracked, J, J_madx = np.array(got[k]), actions(np.array(got[k]), start), actions(want[k], start)
        np.testing.assert_allclose(J[:, -100:].mean(axis=1), J[:, :100].mean(axis=1), rtol=1e-6)
        assert np.abs(J - J_madx).max() <= 1e-6 * J[:, 0].min()
        np.testing.assert_allclose(tracked[:, [0, 2]], want[k][:, [0, 2]], rtol=0, atol=1e-6 * a)


# ---------------------------------------------------- chromaticity of bends

def bend_ring(kind, k1=0.0, k2=0.0, e=0.0, cells=8):
    """A FODO ring of 2 cells bends (sector or rectangular, MAD-X length
    1.5 m) with K1, K2 and pole faces e1 = e2 = e, quadrupoles 0.4 m of
    k1 = +-0.5 and drifts 0.6 m."""
    angle = 2 * math.pi / (2 * cells)
    Lb = mr.arc_length(kind, 1.5, angle)
    cell = [("qf", 0.4), (None, 0.6), ("b", Lb), (None, 0.6), ("qd", 0.4), (None, 0.6), ("b", Lb), (None, 0.6)]
    rows, s = [], 0.0
    for _ in range(cells):
        for name, length in cell:
            if name:
                rows.append("%s, at=%r;" % (name, s + length / 2))
            s += length
    b = "b: %s, l=1.5, angle=%r, e1=%r, e2=%r, k1=%r, k2=%r;" % (kind, angle, e, e, k1, k2)
    return "\n".join([b, "qf: quadrupole, l=0.4, k1=0.5;", "qd: quadrupole, l=0.4, k1=-0.5;",
                      "ring: sequence, l=%r, refer=centre;" % s] + rows + ["endsequence;"])


def canonical_track(lattice, coords):
    b = Zelvo.Bunch6d(M, 1.0, 1.0, mr.to_zelvo(coords, PC))
    out = lattice.track(b).get_phase_space("%x %xp %y %yp %t %Pc")
    return mr.from_zelvo(out, PC, t_ref_mm=lattice.get_length() * 1000 / BETA0)


def tunes_off_momentum(lattice, pt, eps=1e-7):
    """The fractional tunes about the closed orbit at MAD-X's pt."""
    centre = np.array([0, 0, 0, 0, 0, pt], dtype=float)
    for k in range(4):
        rows = np.vstack([centre, centre + eps * np.eye(6), centre - eps * np.eye(6)])
        out = canonical_track(lattice, rows)
        R = (out[1:7] - out[7:13]).T / (2 * eps)
        if k < 3:
            centre[:4] += np.linalg.solve(np.eye(4) - R[:4, :4], out[0, :4] - centre[:4])
    return plane_tunes(R)


def plane_tunes(M):
    """The fractional tunes of the planes of a one-turn matrix M (its 2x2
    blocks of x and y); sin(mu) has the sign of M12."""
    tunes = []
    for i in (0, 2):
        m = M[i:i + 2, i:i + 2]
        c = (m[0, 0] + m[1, 1]) / 2
        tunes.append(math.atan2(math.copysign(math.sqrt(1 - c * c), m[0, 1]), c) / (2 * math.pi) % 1.0)
    return np.array(tunes)


CHROMATIC_RINGS = [("sbend", 0.0, 0.0, 0.0, 8), ("sbend", 0.0, 0.0, 0.05, 8), ("rbend", 0.0, 0.0, 0.0, 16),
                   ("sbend", 0.01, 0.0, 0.0, 8), ("sbend", -0.01, 0.0, 0.05, 8), ("sbend", 0.0, 0.3, 0.0, 8),
                   ("rbend", 0.005, 0.2, 0.0, 16)]


@pytest.mark.parametrize("kind, k1, k2, e, cells", CHROMATIC_RINGS)
def test_thick_bend_rings_have_the_chromaticity_of_madx_and_ptc(tmp_path, kind, k1, k2, e, cells):
    """dQ/dpt within 1 % of MAD-X TWISS's DQ1, DQ2, which PTC (exact, model
    2) gives as well (before: the linear body, -0.50/-0.46 against
    -0.50/-0.47 without K1, -0.60/-0.54 against -0.47/-0.75 with it)."""
    with mr.madx() as (m, folder):
        m.input("beam, particle=proton, pc=%r;" % PC)
        m.input(bend_ring(kind, k1, k2, e, cells))
        m.input("use, sequence=ring;")
        path = str(tmp_path / "ring.tfs")
        m.input('twiss, file="%s";' % path)
        madx = np.array([m.table.summ.dq1[0], m.table.summ.dq2[0]])
        m.input("ptc_create_universe; ptc_create_layout, model=2, method=6, nst=10, exact=true;"
                "ptc_twiss, closed_orbit, icase=56, no=3; ptc_end;")
        ptc = np.array([m.table.ptc_twiss_summary.dq1[0], m.table.ptc_twiss_summary.dq2[0]])
    np.testing.assert_allclose(ptc, madx, rtol=1e-3)
    lattice = Zelvo.Lattice(path)
    d = 1e-5
    dQ = (tunes_off_momentum(lattice, d) - tunes_off_momentum(lattice, -d)) / (2 * d)
    np.testing.assert_allclose(dQ, madx, rtol=1e-2)


def test_fringe_fields_give_a_ring_the_chromaticity_of_soft_edged_bends(tmp_path):
    """A FODO ring of sector bends with faces (e1 = e2 = 0.05) and strong
    fringes (hgap = 0.05 m, fint = 0.5): dQ/ddelta within 1 % of the same
    ring whose bends have soft (tanh) edges of the same fringe integral,
    followed by the Lorentz force (exact_maps.SoftEdgeBend; its quadrupoles
    the lattice's), about the closed orbits of both.  The hard-edge lens
    k0 tan(E - psi), psi = k0 g fint (1 + sin^2 E)/cos E, takes the
    particle's own curvature k0 in psi, as a particle turns in the fringe by
    its own k0: -0.2778/-0.3118 against the soft edges' -0.2777/-0.3122.
    MAD-X TWISS (psi of the reference momentum: -0.278/-0.384) and PTC
    (-0.278/-0.456) miss the soft-edged ring vertically by 23 % and 46 %
    (before: psi of the reference, as TWISS)."""
    cells = 8
    with mr.madx() as (m, folder):
        m.input("beam, particle=proton, pc=%r;" % PC)
        m.input(mr.fodo_ring("sbend", e1=0.05, e2=0.05, fint=0.5, hgap=0.05, cells=cells))
        m.input("use, sequence=ring;")
        path = str(tmp_path / "ring.tfs")
        m.input('twiss, file="%s";' % path)
    lattice = Zelvo.Lattice(path)
    d = 1e-5
    dQ = BETA0 * (tunes_off_momentum(lattice, d) - tunes_off_momentum(lattice, -d)) / (2 * d)  # per delta
    names = [lattice[i].get_name() for i in range(lattice.size())]
    qf, qd = lattice[names.index("QF")], lattice[names.index("QD")]
    # The bend with its drifts of 0.6 m, the fringe width lam = 2 g fint.
    soft = em.SoftEdgeBend(1.5, 2 * math.pi / (2 * cells), 0.05, 0.05, 2 * 0.1 * 0.5, 0.6)

    def quad(element):
        def through(X, p_rel):
            lat = Zelvo.Lattice()
            lat.append(element)
            ps = np.zeros((len(X), 6))
            ps[:, :4], ps[:, 5] = X, P0 * p_rel
            return lat.track(Zelvo.Bunch6d(M, 1.0, 1.0, ps)).get_phase_space("%x %xp %y %yp")
        return through

    def cell(centre, p_rel, e=1e-3):
        """The soft cell's matrix about centre and the centre's image."""
        J, X = np.eye(4), centre + np.vstack([np.zeros(4), e * np.eye(4), -e * np.eye(4)])
        for step in (quad(qf), soft, quad(qd), soft):
            Y = step(X, p_rel)
            J = ((Y[1:5] - Y[5:9]).T / (2 * e)) @ J
            X = Y[0] + np.vstack([np.zeros(4), e * np.eye(4), -e * np.eye(4)])
        return J, Y[0]

    tunes = {}
    for p_rel in (1 + d, 1 - d):
        centre = np.zeros(4)
        for _ in range(2):  # Newton's rule for the soft ring's closed orbit
            J, image = cell(centre, p_rel)
            centre = centre + np.linalg.solve(np.eye(4) - J, image - centre)
        tunes[p_rel] = plane_tunes(np.linalg.matrix_power(cell(centre, p_rel)[0], cells))
    want = (tunes[1 + d] - tunes[1 - d]) / (2 * d)
    np.testing.assert_allclose(dQ, want, rtol=1e-2)


def one_bend_table(m, folder, definition):
    """The TWISS table (its path) of a line of the one bend "b" of 2.2 m
    that definition gives, written by MAD-X m into folder."""
    m.input("beam, particle=proton, pc=%r;" % PC)
    m.input(definition)
    m.input("line: sequence, l=2.2, refer=entry; b, at=0; endsequence; use, sequence=line;")
    path = str(folder / "bend.tfs")
    m.input('twiss, betx=1, bety=1, file="%s";' % path)
    return path


def test_a_bend_with_k2_leaves_at_the_orbit_of_ptc(tmp_path):
    """sbend, l=2.2, angle=0.0314, k2=0.5: the exit coordinates of particles
    off the axis and off momentum are PTC's (exact, model 2) within 1e-6 of
    the 10 mm scale (before: K2 was dropped, the exit px that of k2 = 0).
    MAD-X's own TRACK drops the K2 of a thick bend as well: PTC is the
    reference, and the K2 is seen to act."""
    starts = [[5e-3, 1e-3, 3e-3, -5e-4, 0, 1e-3], [-8e-3, 0, 6e-3, 2e-4, 0, -1e-3], [1e-2, -2e-3, 0, 0, 0, 0]]
    with mr.madx() as (m, _):
        path = one_bend_table(m, tmp_path, "b: sbend, l=2.2, angle=0.0314, k2=0.5;")
        m.input("ptc_create_universe; ptc_create_layout, model=2, method=6, nst=10, exact=true;")
        for c in starts:
            m.input("ptc_start, x=%r, px=%r, y=%r, py=%r, t=%r, pt=%r;" % tuple(c))
        m.input("ptc_track, icase=6, dump=false, onetable, turns=1; ptc_track_end; ptc_end;")
        t = m.table.trackone.dframe()
        want = t[t["turn"] == 1].sort_values("number")[["x", "px", "y", "py", "t", "pt"]].to_numpy(float)
    lattice = Zelvo.Lattice(path)
    b = lattice[lattice.size() // 2]
    assert b.get_K2L() == pytest.approx(0.5 * 2.2, rel=1e-12)
    np.testing.assert_allclose(canonical_track(lattice, starts)[:, :5], want[:, :5], rtol=0, atol=1e-8)
    b.set_K2(0.0)
    assert np.abs(canonical_track(lattice, starts)[:, 1] - want[:, 1]).max() > 1e-6


def test_bend_rows_warn_of_the_columns_left_out(tmp_path, capfd):
    """K2SL and the face curvature H1 of a bend row are named in one warning."""
    with mr.madx() as (m, _):
        path = one_bend_table(m, tmp_path, "b: sbend, l=2.2, angle=0.0314, k2=0.5, k2s=0.1, h1=0.3;")
    capfd.readouterr()
    Zelvo.Lattice(path)
    err = capfd.readouterr().err
    assert "bend 'B'" in err and "K2SL = 0.22" in err and "H1 = 0.3" in err and "not modelled" in err


def test_bend_rings_track_the_same_on_any_thread_count():
    """A bunch through combined-function bends with faces and fringes,
    quadrupoles, thin sextupoles, thick multipoles and rectangular bends:
    the same bits on 1, 3 and 8 threads."""
    lattice = Zelvo.Lattice()
    for _ in range(4):
        lattice.append(bend(1.5, 0.3, 0.1, -0.05, 0.3, 2.0, 0.02, 0.5))
        lattice.append(Zelvo.Quadrupole(0.4, P0, -0.6))
        lattice.append(sextupole(0.0, 5.0))
        lattice.append(multipole(0.5))
        lattice.append(Zelvo.RBend(1.5, 0.3, P0, 0.02, 0.0))
    n = 2000
    i = np.arange(n)
    ps = np.column_stack([5 * np.sin(i), np.cos(i), 4 * np.sin(2 * i), np.cos(3 * i), np.zeros(n),
                          P0 * (1 + 1e-3 * np.sin(5 * i))])
    saved = Zelvo.cvar.number_of_threads
    try:
        results = []
        for k in thread_counts(1, 3, 8):
            Zelvo.cvar.number_of_threads = k
            results.append(lattice.track(Zelvo.Bunch6d(M, 1.0, 1.0, ps)).get_phase_space("%x %xp %y %yp %t %Pc"))
    finally:
        Zelvo.cvar.number_of_threads = saved
    for r in results[1:]:
        assert np.array_equal(r, results[0])
