"""Twiss tables in the design program's own conventions, written by
tfs-pandas: skew coefficients (dpx - i dpy = -(KnL + i KnSL)(x + i y)^n/n!),
HKICK and VKICK as the angle changes, QUADRUPOLE rows with K1SL as rolled
quadrupoles, RBEND rows written as their sector-bend equivalent, and
dispersion and chromaticity per pt = beta0 delta.  Sliced and rotated
lines: the dipole term of a thin MULTIPOLE bends the design orbit (the
reference particle goes on, an off-momentum one gets the dispersive kick,
LRAD adds the weak focusing), DIPEDGE rows are thin edge lenses, K0L other
than ANGLE on a bend row is a dipole field error, SROTATION turns the frame
of the later rows.  Checked against closed forms (thin kicks, a skew
quadrupole's coupling matrix, edge lenses, a sector bend driven by a dipole
error, frame rotations, a kicked trajectory) and against rings whose table
columns the test computes with NumPy transfer matrices: the tunes, beta,
dispersion and chromaticity from tracking the lattice (and a one-turn
TransferLine) read from that table agree with the table's own columns."""

import math

import numpy as np
import pandas as pd
import pytest
import tfs

import Zelvo

PROTON = 938.272088  # MeV
PC_GEV = 0.3
P0 = PC_GEV * 1000  # MeV/c, charge 1: also P/q
E0 = math.hypot(P0, PROTON)
BETA0, GAMMA0 = P0 / E0, E0 / PROTON


def write(path, columns, headers=None):
    """A table in the design program's layout (NAME, KEYWORD, L, ...)."""
    n = len(columns["NAME"])
    full = {k: v for k, v in columns.items()}
    full.setdefault("KEYWORD", ["DRIFT"] * n)
    head = {"TITLE": "test", "PARTICLE": "PROTON", "MASS": PROTON / 1000, "CHARGE": 1.0, "PC": PC_GEV,
            "ENERGY": E0 / 1000, "GAMMA": GAMMA0}
    head.update(headers or {})
    tfs.write(str(path), tfs.TfsDataFrame(pd.DataFrame(full), headers=head))
    return str(path)


def row_table(rows):
    """Rows as dicts -> columns, absent entries 0 (strings: names, keywords)."""
    keys = []
    for r in rows:
        keys += [k for k in r if k not in keys]
    return {k: [r.get(k, "" if k in ("NAME", "KEYWORD") else 0.0) for r in rows] for k in keys}


def bunch(rows, delta=0.0, P=P0):
    """Protons (x mm, x' mrad, y mm, y' mrad) at P (1 + delta), P in MeV/c;
    delta may be one value per row."""
    M = np.zeros((len(rows), 6))
    M[:, :4] = rows
    M[:, 5] = P * (1 + np.asarray(delta, dtype=float))
    return Zelvo.Bunch6d(PROTON, 1.0, 1.0, M)


def track(lattice, rows, delta=0.0, P=P0):
    """Tracks particles (x mm, x' mrad, y mm, y' mrad) at P (1 + delta)."""
    return lattice.track(bunch(rows, delta, P)).get_phase_space("%x %xp %y %yp")


def transfer_matrix(lattice, delta=0.0, eps=1e-3, P=P0, centre=np.zeros(4)):
    """The 4x4 matrix (mm, mrad) and the orbit of the particle at centre (the
    zero particle) at delta: the linear map about it by symmetric
    differences (the exact maps of the magnets carry second-order terms,
    which cancel)."""
    rows = centre + np.vstack([np.zeros(4), eps * np.eye(4), -eps * np.eye(4)])
    out = track(lattice, rows, delta, P)
    return (out[1:5] - out[5:9]).T / (2 * eps), out[0]


def closed_orbit_matrix(lattice, delta):
    """The one-turn matrix about the closed orbit at delta, found by Newton's
    rule from the axis."""
    centre = np.zeros(4)
    for _ in range(4):
        M, o = transfer_matrix(lattice, delta, centre=centre)
        centre = centre + np.linalg.solve(np.eye(4) - M, o - centre)
    return transfer_matrix(lattice, delta, centre=centre)[0]


def kicked_slopes(dpx, dpy):
    """The slopes (mrad) of a particle on the axis kicked by the changes
    dpx, dpy (mrad) of its momenta Px/P, Py/P at constant |P|: the table's
    kicks are changes of the canonical momenta."""
    pz = math.sqrt(1 - (dpx * dpx + dpy * dpy) / 1e6)
    return np.array([dpx, dpy]) / pz


# ---------------------------------------------------------------- thin kicks


@pytest.mark.parametrize("row, x, y, dxp, dyp", [
    # K1SL > 0 turns a particle at x > 0 upwards: dy' = K1SL x, dx' = K1SL y.
    ({"KEYWORD": "MULTIPOLE", "K1SL": 0.01}, 1.0, 0.0, 0.0, 0.01),
    ({"KEYWORD": "MULTIPOLE", "K1SL": 0.01}, 0.0, 2.0, 0.02, 0.0),
    # Skew sextupole: dx' - i dy' = -i K2SL (x + i y)^2 / 2 at (x, 0): dy' = K2SL x^2/2.
    ({"KEYWORD": "MULTIPOLE", "K2SL": 40.0}, 1.0, 0.0, 0.0, 0.02),
    ({"KEYWORD": "SEXTUPOLE", "K2SL": 40.0}, 1.0, 0.0, 0.0, 0.02),
    ({"KEYWORD": "OCTUPOLE", "K3SL": 6000.0}, 1.0, 0.0, 0.0, 1e-3),
    # Kicks are the angle changes, also upwards.
    ({"KEYWORD": "VKICKER", "VKICK": 1e-4}, 0.0, 0.0, 0.0, 0.1),
    ({"KEYWORD": "HKICKER", "HKICK": -2e-4}, 0.0, 0.0, -0.2, 0.0),
    ({"KEYWORD": "KICKER", "HKICK": 1e-4, "VKICK": -3e-4}, 0.0, 0.0, 0.1, -0.3),
    # A thin quadrupole with both gradients: dx' = -K1L x + K1SL y, dy' = K1L y + K1SL x.
    ({"KEYWORD": "QUADRUPOLE", "K1L": 0.02, "K1SL": 0.01}, 1.0, 0.5, -0.02 + 0.005, 0.01 + 0.01),
    ({"KEYWORD": "QUADRUPOLE", "K1L": -0.02, "K1SL": -0.03}, -1.0, 0.5, -0.02 - 0.015, -0.01 + 0.03),
])
def test_thin_kicks_have_the_tables_signs(tmp_path, row, x, y, dxp, dyp):
    path = write(tmp_path / "thin.tfs", row_table([dict(row, NAME="K", L=0.0)]))
    lattice = Zelvo.Lattice(path)
    assert lattice.size() == 1
    out = track(lattice, [[x, 0.0, y, 0.0]])[0]
    np.testing.assert_allclose(out[[1, 3]], kicked_slopes(dxp, dyp), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(out[[0, 2]], [x, y], rtol=0, atol=1e-15)


def test_kicker_rows_read_back_in_the_correctors_own_convention(tmp_path):
    """A script reading the built corrector sees hkick = 1000 HKICK and the
    Corrector's vkick, which turns downwards: -1000 VKICK."""
    path = write(tmp_path / "k.tfs", row_table([{"NAME": "K", "KEYWORD": "KICKER", "L": 0.1, "HKICK": 1e-4,
                                                 "VKICK": 2e-4}]))
    corrector = Zelvo.Lattice(path)[0]
    assert type(corrector) is Zelvo.Corrector
    np.testing.assert_allclose(corrector.get_kick(P0), [0.1, -0.2], rtol=1e-12)


def test_a_kicked_trajectory(tmp_path):
    """Kickers and drifts: the trajectory is straight between the kicks, each
    kick adding its angle (the table's X, Y)."""
    rows = [{"NAME": "H", "KEYWORD": "HKICKER", "HKICK": 1e-4},
            {"NAME": "D1", "L": 2.0},
            {"NAME": "V", "KEYWORD": "VKICKER", "VKICK": 2e-4},
            {"NAME": "D2", "L": 1.5},
            {"NAME": "M", "KEYWORD": "KICKER", "HKICK": -5e-5, "VKICK": -1e-4},
            {"NAME": "D3", "L": 1.0},
            {"NAME": "B", "KEYWORD": "MONITOR"}]
    lattice = Zelvo.Lattice(write(tmp_path / "orbit.tfs", row_table(rows)))
    out = track(lattice, [[0.0, 0.0, 0.0, 0.0]])[0]
    xp, yp = 0.1 - 0.05, 0.2 - 0.1  # mrad after the last kick
    x = 0.1 * (2.0 + 1.5) + xp * 1.0
    y = 0.2 * 1.5 + yp * 1.0
    np.testing.assert_allclose(out, [x, xp, y, yp], rtol=1e-6)


def skew_matrix(k, L):
    """A skew quadrupole of K1S = k > 0 (dy'/dx = dx'/dy = k, thin), L m: in
    u = (x + y)/sqrt 2 it defocuses with k, in v = (x - y)/sqrt 2 it focuses."""
    s = math.sqrt(k)
    foc = np.array([[math.cos(s * L), math.sin(s * L) / s], [-s * math.sin(s * L), math.cos(s * L)]])
    defoc = np.array([[math.cosh(s * L), math.sinh(s * L) / s], [s * math.sinh(s * L), math.cosh(s * L)]])
    # (x, x', y, y') -> (u, u', v, v')
    T = np.zeros((4, 4))
    T[0, 0] = T[0, 2] = T[1, 1] = T[1, 3] = 1 / math.sqrt(2)
    T[2, 0] = T[3, 1] = 1 / math.sqrt(2)
    T[2, 2] = T[3, 3] = -1 / math.sqrt(2)
    B = np.zeros((4, 4))
    B[:2, :2], B[2:, 2:] = defoc, foc
    return np.linalg.inv(T) @ B @ T


@pytest.mark.parametrize("K1SL, tilt", [(0.3, 0.0), (-0.3, 0.0), (0.3, 0.4)])
def test_a_skew_quadrupole_couples_the_planes_as_its_closed_form(tmp_path, K1SL, tilt):
    """A thick QUADRUPOLE row with K1SL only: the coupling matrix of a skew
    quadrupole; a negative K1SL is the same magnet turned by 90 degrees, and
    a TILT turns the whole magnet further."""
    L = 0.6
    path = write(tmp_path / "skew.tfs", row_table([{"NAME": "QS", "KEYWORD": "QUADRUPOLE", "L": L, "K1SL": K1SL,
                                                    "TILT": tilt}]))
    lattice = Zelvo.Lattice(path)
    assert type(lattice[0]) is Zelvo.Quadrupole
    M, _ = transfer_matrix(lattice)
    k = abs(K1SL) / L
    want = skew_matrix(k, L)
    if K1SL < 0:  # x -> y, y -> -x turns K1S into -K1S
        R = np.zeros((4, 4))
        R[0, 2] = R[1, 3] = 1
        R[2, 0] = R[3, 1] = -1
        want = R.T @ want @ R
    c, s = math.cos(tilt), math.sin(tilt)
    Rt = np.array([[c, 0, s, 0], [0, c, 0, s], [-s, 0, c, 0], [0, -s, 0, c]])  # into the tilted frame
    want = Rt.T @ want @ Rt
    np.testing.assert_allclose(M, want, atol=1e-9)


def test_a_bend_drops_no_skew_gradient_silently(tmp_path, capfd):
    path = write(tmp_path / "b.tfs", row_table([{"NAME": "B1", "KEYWORD": "SBEND", "L": 1.0, "ANGLE": 0.1,
                                                 "K1SL": 0.01}]))
    Zelvo.Lattice(path)
    assert "K1SL = 0.01 of bend 'B1' is not modelled" in capfd.readouterr().err


# ---------------------------------------------------------------- a ring


def drift(L):
    return np.array([[1.0, L, 0], [0, 1, 0], [0, 0, 1]]), np.array([[1.0, L], [0, 1]])


def focusing(K, L):
    """(c, s, ks) of x'' = -K x over L."""
    if K > 0:
        w = math.sqrt(K)
        return math.cos(w * L), math.sin(w * L) / w, w * math.sin(w * L)
    if K < 0:
        w = math.sqrt(-K)
        return math.cosh(w * L), math.sinh(w * L) / w, -w * math.sinh(w * L)
    return 1.0, L, 0.0


def element_maps(e, delta):
    """3x3 horizontal (x, x', 1) and 2x2 vertical maps (m, rad) of one row at
    P0 (1 + delta): quadrupoles K1/(1 + delta); sector bends of curvature h
    bend a particle by k0 = h/(1 + delta), focus with h k0 and drive the
    orbit with h - k0; the faces kick x' by +k0 tan(E) x and y' by -k0 tan(E) y."""
    p = 1 + delta
    if e["KEYWORD"] == "QUADRUPOLE":
        K = e["K1L"] / e["L"] / p
        c, s, ks = focusing(K, e["L"])
        cy, sy, ksy = focusing(-K, e["L"])
        return [(np.array([[c, s, 0], [-ks, c, 0], [0, 0, 1]]), np.array([[cy, sy], [-ksy, cy]]))]
    if e["KEYWORD"] in ("SBEND", "RBEND"):
        L, h = e["L"], e["ANGLE"] / e["L"]
        k0 = h / p
        c, s, ks = focusing(h * k0, L)
        b = h - k0
        body = (np.array([[c, s, b * (1 - c) / (h * k0)], [-ks, c, b * s], [0, 0, 1]]), drift(L)[1])

        def face(E):
            t = k0 * math.tan(E)
            return np.array([[1, 0, 0], [t, 1, 0], [0, 0, 1]]), np.array([[1, 0], [-t, 1]])
        return [face(e["E1"]), body, face(e["E2"])]
    return [drift(e["L"])]


def one_turn(maps):
    Mx, My = np.eye(3), np.eye(2)
    for ms in maps:
        for a, b in ms:
            Mx, My = a @ Mx, b @ My
    return Mx, My


def periodic(M):
    """(beta, alpha) of a stable 2x2 one-turn matrix."""
    c = (M[0, 0] + M[1, 1]) / 2
    s = math.copysign(math.sqrt(1 - c * c), M[0, 1])
    return M[0, 1] / s, (M[0, 0] - M[1, 1]) / (2 * s)


def advance(M, b, a, mu):
    """(beta, alpha, mu in units of 2 pi) carried through the 2x2 matrix M."""
    b1 = ((M[0, 0] * b - M[0, 1] * a) ** 2 + M[0, 1] ** 2) / b
    a1 = -((M[0, 0] * b - M[0, 1] * a) * (M[1, 0] * b - M[1, 1] * a) + M[0, 1] * M[1, 1]) / b
    return b1, a1, mu + math.atan2(M[0, 1], M[0, 0] * b - M[0, 1] * a) / (2 * math.pi)


def twiss_columns(elements, delta=0.0):
    """Periodic Twiss functions and phases at the start and at the exit of
    every row, and the closed orbit (m, rad) there, from the NumPy maps."""
    maps = [element_maps(e, delta) for e in elements]
    Mx, My = one_turn(maps)

    bx, ax = periodic(Mx[:2, :2])
    by, ay = periodic(My)
    orbit = np.append(np.linalg.solve(np.eye(2) - Mx[:2, :2], Mx[:2, 2]), 1.0)
    state = {"BETX": bx, "ALFX": ax, "MUX": 0.0, "BETY": by, "ALFY": ay, "MUY": 0.0}
    rows, orbits = [dict(state)], [orbit]
    for ms in maps:
        for a, b in ms:
            state["BETX"], state["ALFX"], state["MUX"] = advance(a[:2, :2], state["BETX"], state["ALFX"], state["MUX"])
            state["BETY"], state["ALFY"], state["MUY"] = advance(b, state["BETY"], state["ALFY"], state["MUY"])
            orbit = a @ orbit
        rows.append(dict(state))
        orbits.append(orbit[:2])
    orbits[0] = orbits[0][:2]
    return rows, np.array(orbits)


def ring_elements():
    """Six FODO cells of 4.4 m; the bends alternate between SBEND rows and
    RBEND rows as the design program writes them (L the arc, E1 = E2 =
    angle/2 for faces parallel to the chord)."""
    angle = 2 * math.pi / 12
    cell = []
    for i in range(6):
        bend = "SBEND" if i % 2 == 0 else "RBEND"
        e = 0.0 if bend == "SBEND" else angle / 2
        b = {"KEYWORD": bend, "L": 1.0, "ANGLE": angle, "E1": e, "E2": e}
        cell += [{"KEYWORD": "QUADRUPOLE", "L": 0.2, "K1L": 0.2 * 2.0}, {"KEYWORD": "DRIFT", "L": 0.5}, dict(b),
                 {"KEYWORD": "DRIFT", "L": 0.5}, {"KEYWORD": "QUADRUPOLE", "L": 0.2, "K1L": -0.2 * 3.0},
                 {"KEYWORD": "DRIFT", "L": 0.5}, dict(b), {"KEYWORD": "DRIFT", "L": 0.5}]
    for k, e in enumerate(cell):
        e.update(NAME="E%d" % k, K1L=e.get("K1L", 0.0), ANGLE=e.get("ANGLE", 0.0), E1=e.get("E1", 0.0),
                 E2=e.get("E2", 0.0))
    return cell


@pytest.fixture(scope="module")
def ring(tmp_path_factory):
    """The ring's table: optics from NumPy, dispersion and chromaticity per
    delta by differences at delta = +-1e-6, written per pt (/ beta0)."""
    elements = ring_elements()
    rows, _ = twiss_columns(elements)
    d = 1e-6
    plus, orbit_plus = twiss_columns(elements, d)
    minus, orbit_minus = twiss_columns(elements, -d)
    D = (orbit_plus - orbit_minus) / (2 * d)
    dQ = [(plus[-1][k] - minus[-1][k]) / (2 * d) for k in ("MUX", "MUY")]
    cols = {"NAME": ["START"] + [e["NAME"] for e in elements],
            "KEYWORD": ["MARKER"] + [e["KEYWORD"] for e in elements],
            "S": np.cumsum([0.0] + [e["L"] for e in elements]),
            "L": [0.0] + [e["L"] for e in elements]}
    for k in ("ANGLE", "K1L", "E1", "E2"):
        cols[k] = [0.0] + [e[k] for e in elements]
    for k in ("BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY"):
        cols[k] = [r[k] for r in rows]
    cols["DX"], cols["DPX"] = D[:, 0] / BETA0, D[:, 1] / BETA0
    cols["DY"] = cols["DPY"] = np.zeros(len(D))
    headers = {"Q1": rows[-1]["MUX"], "Q2": rows[-1]["MUY"], "DQ1": dQ[0] / BETA0, "DQ2": dQ[1] / BETA0,
               "LENGTH": cols["S"][-1]}
    path = write(tmp_path_factory.mktemp("ring") / "ring.tfs", cols, headers)
    return path, tfs.read(path)


def tune(M):
    """Fractional tune of a 2x2 one-turn matrix; sin(mu) has the sign of M12."""
    c = (M[0, 0] + M[1, 1]) / 2
    mu = math.atan2(math.copysign(math.sqrt(1 - c * c), M[0, 1]), c)
    return (mu / (2 * math.pi)) % 1.0


def optics_from_tracking(lattice):
    """Fractional tunes, beta (m) at the start, dispersion (m, rad per delta)
    and chromaticities of a one-turn lattice, from tracked particles: the
    matrix by differences, the off-momentum closed orbit from its map."""
    M, orbit = transfer_matrix(lattice)
    np.testing.assert_allclose(orbit, 0, atol=1e-12)
    np.testing.assert_allclose(M[0:2, 2:4], 0, atol=1e-12)  # no coupling
    planes = ((0, 2), (2, 4))
    Q = [tune(M[i:j, i:j]) for i, j in planes]
    beta = [M[i, i + 1] / math.sin(2 * math.pi * q) for (i, _), q in zip(planes, Q)]
    d = 1e-6
    closed = []
    for delta in (d, -d):
        Md, o = transfer_matrix(lattice, delta)
        closed.append(np.linalg.solve(np.eye(2) - Md[:2, :2], o[:2]))
    D = (closed[0] - closed[1]) / (2 * d) / 1000
    dd = 1e-5
    Mp, Mm = closed_orbit_matrix(lattice, dd), closed_orbit_matrix(lattice, -dd)
    chroma = [(tune(Mp[i:j, i:j]) - tune(Mm[i:j, i:j])) / (2 * dd) for i, j in planes]
    return Q, beta, D, chroma


def expect_the_tables_optics(lattice, table, rtol, chromaticity=None):
    """The tunes, beta and dispersion of the table; the chromaticity (per
    delta) given, or else the table's."""
    Q, beta, D, chroma = optics_from_tracking(lattice)
    for k, plane in enumerate("XY"):
        q = table.headers["Q%d" % (k + 1)]
        assert Q[k] == pytest.approx(q - math.floor(q), abs=1e-9)
        assert beta[k] == pytest.approx(table["BET" + plane].iloc[0], rel=1e-8)
    np.testing.assert_allclose(D, BETA0 * table[["DX", "DPX"]].iloc[0].to_numpy(), rtol=rtol, atol=1e-9)
    if chromaticity is None:
        chromaticity = [BETA0 * table.headers["DQ1"], BETA0 * table.headers["DQ2"]]
    np.testing.assert_allclose(chroma, chromaticity, rtol=rtol)


def madx_chromaticity(elements):
    """dQ1/ddelta, dQ2/ddelta of the ring of these rows from MAD-X's TWISS
    (through cpymad): the bends as sector bends of their arc and faces."""
    import madx_runs as mr
    defs, rows, s = [], [], 0.0
    for k, e in enumerate(elements):
        name = "e%d" % k
        if e["KEYWORD"] in ("SBEND", "RBEND"):
            defs.append("%s: sbend, l=%r, angle=%r, e1=%r, e2=%r;" % (name, e["L"], e["ANGLE"], e["E1"], e["E2"]))
        elif e["KEYWORD"] == "QUADRUPOLE":
            defs.append("%s: quadrupole, l=%r, k1=%r;" % (name, e["L"], e["K1L"] / e["L"]))
        else:
            defs.append("%s: drift, l=%r;" % (name, e["L"]))
        rows.append("%s, at=%r;" % (name, s))
        s += e["L"]
    with mr.madx() as (m, _):
        m.input("beam, particle=proton, pc=%r;" % PC_GEV)
        m.input("\n".join(defs + ["ring: sequence, l=%r, refer=entry;" % s] + rows + ["endsequence;"]))
        m.input("use, sequence=ring; twiss;")
        return BETA0 * np.array([m.table.summ.dq1[0], m.table.summ.dq2[0]])


def test_the_ring_read_as_a_lattice_tracks_as_its_table(ring):
    """Tunes, beta and dispersion as the table's (written from linear NumPy
    maps); the chromaticity, which the body's and faces' second order sets,
    as MAD-X's TWISS of the same ring (before: the table's linear-map value,
    which the linear body reproduced: -1.66/-2.85 against MAD-X's
    0.53/-0.24, as the lattice gives now)."""
    path, table = ring
    lattice = Zelvo.Lattice(path)
    assert lattice.size() == len(table)
    assert lattice.get_length() == pytest.approx(table.headers["LENGTH"], rel=1e-14)
    expect_the_tables_optics(lattice, table, 1e-5, madx_chromaticity(ring_elements()))


def test_the_ring_read_as_a_transfer_line_has_its_dispersion_and_chromaticity_per_delta(ring):
    path, table = ring
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.TransferLine(path))
    expect_the_tables_optics(lattice, table, 1e-5)


# ------------------------------------------- sliced and rotated lines


def rotation(psi):
    """(x, x', y, y') into a frame turned by psi about s: the design
    program's SROTATION, and the frame in which a TILT places its element."""
    c, s = math.cos(psi), math.sin(psi)
    return np.array([[c, 0, s, 0], [0, c, 0, s], [-s, 0, c, 0], [0, -s, 0, c]])


# The design program's thin dipole on a line at beta0 = 0.5 (P = m beta gamma):
# K0L = 3e-5 gives DPX a jump of K0L/beta0 = 6e-5 per pt.
BETA_HALF = 0.5
P_HALF = PROTON * BETA_HALF / math.sqrt(1 - BETA_HALF ** 2)  # MeV/c
HALF_HEADERS = {"PC": P_HALF / 1000, "ENERGY": math.hypot(P_HALF, PROTON) / 1000,
                "GAMMA": 1 / math.sqrt(1 - BETA_HALF ** 2)}


def thin_multipole_kick(row, x, y):
    """(dx', dy') in mrad at x, y (mm) of the orders 1 and up of a thin
    multipole: dpx - i dpy = -sum (KnL + i KnSL) (x + i y)^n / n!."""
    w = complex(x, y) / 1000
    s = sum(complex(row.get("K%dL" % n, 0.0), row.get("K%dSL" % n, 0.0)) * w ** n / math.factorial(n)
            for n in range(1, 4))
    return -1000 * s.real, 1000 * s.imag


@pytest.mark.parametrize("row", [
    {"K0L": 3e-5},  # the plain thin dipole: no kick, DPX + 6e-5 per pt
    {"K0SL": 3e-5},  # a vertical one: upwards, dispersion downwards
    {"K0L": 2e-5, "K0SL": -1e-5, "TILT": 0.2},
    {"K0L": 0.05, "LRAD": 0.5},  # the slice of a bend: its weak focusing theta^2/LRAD
    {"K0SL": 0.05, "LRAD": 0.5},
    {"K0L": 0.02, "K1L": 0.3, "LRAD": 0.4},  # a sliced combined-function bend
    {"K0L": 0.02, "K1SL": 0.1, "K2L": 5.0, "TILT": -0.4},
])
def test_a_thin_dipole_bends_the_design_orbit(tmp_path, row):
    """A 1 m line with a thin MULTIPOLE at its centre (beta0 = 0.5): the
    reference particle on axis goes on unchanged; one at (2, 1) mm gets the
    kick of the other orders and, with LRAD, the weak focusing of the slice
    in its plane; the dispersive kick per delta is beta0 times the table's
    jump of DPX per pt, (K0L, -K0SL)/beta0, turned by the TILT."""
    rows = [{"NAME": "D1", "KEYWORD": "DRIFT", "L": 0.5}, dict(row, NAME="M", KEYWORD="MULTIPOLE"),
            {"NAME": "D2", "KEYWORD": "DRIFT", "L": 0.5}]
    path = write(tmp_path / "m.tfs", row_table(rows), HALF_HEADERS)
    lattice = Zelvo.Lattice(path)
    assert lattice.size() == 3
    P = tfs.read(path).headers["PC"] * 1000  # the table's momentum as the file gives it
    tilt = row.get("TILT", 0.0)
    R = rotation(tilt)
    # The design program's columns: DPX, DPY jump per pt in the tilted frame.
    jump_pt = R.T @ np.array([0, row.get("K0L", 0.0), 0, -row.get("K0SL", 0.0)]) / BETA_HALF
    if row == {"K0L": 3e-5}:
        assert jump_pt[1] == pytest.approx(6e-5, rel=1e-12)

    # On axis at the table's momentum: no kick.
    zero = track(lattice, [[0.0, 0.0, 0.0, 0.0]], P=P)[0]
    np.testing.assert_allclose(zero, 0, atol=1e-12)

    x, y = 2.0, 1.0
    u = R @ np.array([x, 0, y, 0])  # the position in the element's frame
    theta = math.hypot(row.get("K0L", 0.0), row.get("K0SL", 0.0))
    focus = theta ** 2 / row["LRAD"] if "LRAD" in row else 0.0  # 1/m, in the bend's plane
    plane = np.array([row.get("K0L", 0.0), -row.get("K0SL", 0.0)]) / theta
    weak = -focus * plane * (plane @ u[[0, 2]])
    kick = np.array(thin_multipole_kick(row, u[0], u[2])) + weak
    want = R.T @ np.array([0, kick[0], 0, kick[1]])
    out = track(lattice, [[x, 0.0, y, 0.0]], P=P)[0]
    np.testing.assert_allclose(out[[1, 3]], kicked_slopes(want[1], want[3]), rtol=1e-9, atol=1e-14)

    d = 1e-6
    kicked = track(lattice, np.zeros((2, 4)), delta=[d, -d], P=P)
    per_delta = (kicked[0] - kicked[1]) / (2 * d) / 1000  # rad per delta
    np.testing.assert_allclose(per_delta[[1, 3]], BETA_HALF * jump_pt[[1, 3]], rtol=1e-9, atol=1e-15)


def edge_matrix(H, E1, hgap, fint):
    """The thin edge of a bend of curvature H (1/m): x' += H tan(E1) x,
    y' -= H tan(E1 - psi) y, psi = 2 H hgap fint (1 + sin^2 E1)/cos E1."""
    psi = 2 * H * hgap * fint * (1 + math.sin(E1) ** 2) / math.cos(E1)
    M = np.eye(4)
    M[1, 0] = H * math.tan(E1)
    M[3, 2] = -H * math.tan(E1 - psi)
    return M


@pytest.mark.parametrize("H, E1, hgap, fint, tilt", [
    (0.2, 0.1, 0.0, 0.0, 0.0),
    (0.2, 0.1, 0.03, 0.5, 0.0),
    (-0.5, 0.0, 0.05, 0.7, 0.0),  # the fringe alone focuses vertically
    (0.3, -0.2, 0.04, 0.4, 0.3),
])
def test_a_dipedge_row_is_the_edge_lens_of_its_bend(tmp_path, H, E1, hgap, fint, tilt):
    rows = [{"NAME": "E", "KEYWORD": "DIPEDGE", "H": H, "E1": E1, "HGAP": hgap, "FINT": fint, "TILT": tilt}]
    lattice = Zelvo.Lattice(write(tmp_path / "e.tfs", row_table(rows)))
    assert lattice.get_length() == 0
    M, orbit = transfer_matrix(lattice)
    # The exact turns into the face's plane and back round the axis to some
    # 1e-17 rad.
    np.testing.assert_allclose(orbit, 0, atol=1e-13)
    R = rotation(tilt)
    np.testing.assert_allclose(M, R.T @ edge_matrix(H, E1, hgap, fint) @ R, atol=1e-9)


def test_dipedge_rows_without_a_curvature_column_are_reported(tmp_path, capfd):
    rows = [{"NAME": "E", "KEYWORD": "DIPEDGE", "E1": 0.1}]
    Zelvo.Lattice(write(tmp_path / "e.tfs", row_table(rows)))
    assert "DIPEDGE rows with pole-face angles or fringe fields but no column 'H'" in capfd.readouterr().err


def body_orbit(dk, K, L):
    """Exit (x m, x' rad) of a particle entering a sector body of length L and
    focusing K = h K0 + K1 on axis, driven by the dipole error dk (1/m):
    x'' = -K x - dk."""
    if K > 0:
        w = math.sqrt(K)
        return -dk * (1 - math.cos(w * L)) / K, -dk * math.sin(w * L) / w
    if K < 0:
        w = math.sqrt(-K)
        return -dk * (1 - math.cosh(w * L)) / K, -dk * math.sinh(w * L) / w
    return -dk * L * L / 2, -dk * L


def ptc_track(row, P, starts):
    """The exits (x mm, x' mrad, y mm, y' mrad) of particles entering at the
    rows starts (the same units, at P MeV/c) the sector bend of a row (arc L,
    K0 = K0L/L, K1 = K1L/L, faces, fringe, TILT), from PTC (exact, model 2)
    through cpymad."""
    import madx_runs as mr
    L = row["L"]
    bend = "b: sbend, l=%r, angle=%r, k0=%r, k1=%r, e1=%r, e2=%r, hgap=%r, fint=%r, tilt=%r;" % (
        L, row["ANGLE"], row["K0L"] / L, row.get("K1L", 0.0) / L, row.get("E1", 0.0), row.get("E2", 0.0),
        row.get("HGAP", 0.0), row.get("FINT", 0.0), row.get("TILT", 0.0))
    with mr.madx() as (m, _):
        m.input("beam, particle=proton, pc=%r;" % (P / 1000))
        m.input(bend)
        m.input("line: sequence, l=%r, refer=entry; b, at=0; endsequence; use, sequence=line;" % L)
        m.input("ptc_create_universe; ptc_create_layout, model=2, method=6, nst=20, exact=true;")
        for x, xp, y, yp in (np.asarray(starts, dtype=float) / 1000).tolist():
            d = math.sqrt(1 + xp * xp + yp * yp)
            m.input("ptc_start, x=%r, px=%r, y=%r, py=%r, t=0, pt=0;" % (x, xp / d, y, yp / d))
        m.input("ptc_track, icase=6, dump=false, onetable, turns=1; ptc_track_end; ptc_end;")
        t = m.table.trackone.dframe()
        out = t[t["turn"] == 1].sort_values("number")[["x", "px", "y", "py"]].to_numpy(float)
    pz = np.sqrt(1 - out[:, 1] ** 2 - out[:, 3] ** 2)
    return 1000 * np.column_stack([out[:, 0], out[:, 1] / pz, out[:, 2], out[:, 3] / pz])


@pytest.mark.parametrize("row", [
    # The design program's example: exit -0.4996 mm / -0.9983 mrad.
    {"KEYWORD": "SBEND", "L": 1.0, "ANGLE": 0.1, "K0L": 0.101},
    {"KEYWORD": "SBEND", "L": 1.2, "ANGLE": 0.15, "K0L": 0.149, "K1L": 0.36, "E1": 0.05, "E2": 0.08,
     "HGAP": 0.03, "FINT": 0.5},
    {"KEYWORD": "RBEND", "L": 2.0, "ANGLE": 0.2, "K0L": 0.2006, "K1L": -0.4, "E1": 0.1, "E2": 0.1},
    {"KEYWORD": "SBEND", "L": 0.8, "ANGLE": 0.0, "K0L": 1e-3},  # a straight magnet with a field
    {"KEYWORD": "SBEND", "L": 1.0, "ANGLE": 0.1, "K0L": 0.1003, "TILT": 0.6},
])
def test_a_bend_whose_K0L_is_not_its_angle_steers_by_the_dipole_error(tmp_path, row):
    """The field K0 = K0L/L of a body of curvature h = ANGLE/L: the dipole
    error dk = K0 - h drives the orbit through a body focusing with h K0 + K1:
    on axis the exit orbit is that of x'' = -K x - dk, plus the exit edge's
    K0 tan(E2) x on x', turned by the TILT, to first order, and PTC's exact
    orbit through the same bend beyond it; the linear map is the plain
    bend's with K0 in place of h (its focusing h K0 + K1, its faces' K0),
    and the exit face, crossed by the orbit at its slope x'e, adds the
    vertical focusing K0 sec^2(E2) x'e.  (test_twiss_madx.py compares the
    same bend with MAD-X's own table.  Before, the orbit was the linear
    one's to 1e-9: 2e-7 off the exact.)"""
    P = 1000.0  # 1 GeV/c
    path = write(tmp_path / "b.tfs", row_table([dict(row, NAME="B")]), {"PC": P / 1000})
    plain = write(tmp_path / "p.tfs", row_table([dict(row, NAME="B", K0L=0.0)]), {"PC": P / 1000})
    lattice = Zelvo.Lattice(path)
    assert lattice.get_length() == pytest.approx(row["L"], rel=1e-15)
    L, h = row["L"], row["ANGLE"] / row["L"]
    K0 = row["K0L"] / L
    dk = K0 - h
    K = h * K0 + row.get("K1L", 0.0) / L
    x, xp = body_orbit(dk, K, L)
    xp += K0 * math.tan(row.get("E2", 0.0)) * x
    R = rotation(row.get("TILT", 0.0))
    want = R.T @ np.array([x, xp, 0, 0]) * 1000  # mm, mrad
    if (row["ANGLE"], row["K0L"]) == (0.1, 0.101):
        assert (round(want[0], 4), round(want[1], 4)) == (-0.4996, -0.9983)
    M, orbit = transfer_matrix(lattice, P=P)
    np.testing.assert_allclose(orbit, want, rtol=1e-4, atol=1e-12)  # its second order: 2e-5
    # Beyond the first order, PTC's exact orbit and the map about it: the
    # gradient at a turned face acts to its leading order in the wedge
    # between the face and the body's end (K. L. Brown), PTC's exactly: some
    # 1e-7 of the orbit, 1e-6 of the map, where both are there.
    eps = 1e-3
    ptc = ptc_track(row, P, np.vstack([np.zeros(4), eps * np.eye(4), -eps * np.eye(4)]))
    np.testing.assert_allclose(orbit, ptc[0], rtol=1e-6, atol=1e-11)
    np.testing.assert_allclose(M, (ptc[1:5] - ptc[5:9]).T / (2 * eps), atol=1e-6)
    # K0L = 0 is a bend without a dipole error (the design program writes 0
    # where K0 is not set): no orbit.
    np.testing.assert_allclose(transfer_matrix(Zelvo.Lattice(plain), P=P)[1], 0, atol=1e-12)
    # The linear map in the bend's frame: faces, body, faces (x, x' in m,
    # rad), the vertical focusing of the crossing after the exit face.
    c, s, ks = focusing(K, L)
    cy, sy, ksy = focusing(-row.get("K1L", 0.0) / L, L)
    psi = 2 * K0 * row.get("HGAP", 0.0) * row.get("FINT", 0.0)

    def face(E):
        F = np.eye(4)
        F[1, 0] = K0 * math.tan(E)
        F[3, 2] = -K0 * math.tan(E - psi * (1 + math.sin(E) ** 2) / math.cos(E))
        return F
    body = np.zeros((4, 4))
    body[:2, :2] = [[c, s], [-ks, c]]
    body[2:, 2:] = [[cy, sy], [-ksy, cy]]
    crossing = np.eye(4)
    crossing[3, 2] = K0 * xp / math.cos(row.get("E2", 0.0)) ** 2
    linear = crossing @ face(row.get("E2", 0.0)) @ body @ face(row.get("E1", 0.0))
    # Taken about an orbit of about 1 mrad, the map carries the second order
    # of the body and faces times the orbit (some 5e-5).
    np.testing.assert_allclose(M, R.T @ linear @ R, atol=2e-4)


def thick_quadrupole(K1L, L):
    """4x4 matrix (mm, mrad) of a quadrupole of integrated gradient K1L (1/m)."""
    M = np.zeros((4, 4))
    for i, K in ((0, K1L / L), (2, -K1L / L)):
        c, s, ks = focusing(K, L)
        M[i:i + 2, i:i + 2] = [[c, s], [-ks, c]]
    return M


@pytest.mark.parametrize("angles, tilt", [((0.3,), 0.0), ((0.3, -0.3), 0.0), ((0.3, 0.5), 0.2)])
def test_srotation_turns_the_frame_of_the_rows_after_it(tmp_path, angles, tilt):
    """Q1, SROTATION(s), Q2 (tilted), ...: the design program's matrix is
    the product of its maps, with R(psi) taking coordinates into the turned
    frame at each SROTATION.  The lattice keeps its own frame: its matrix is
    R(sum)^-1 times that product, the same once the rotations add up to 0."""
    q1, q2 = (0.3, 0.4), (-0.5, 0.5)  # K1L, L
    rows = [{"NAME": "Q1", "KEYWORD": "QUADRUPOLE", "K1L": q1[0], "L": q1[1]},
            {"NAME": "R1", "KEYWORD": "SROTATION", "ANGLE": angles[0]},
            {"NAME": "Q2", "KEYWORD": "QUADRUPOLE", "K1L": q2[0], "L": q2[1], "TILT": tilt}]
    rows += [{"NAME": "R%d" % (k + 2), "KEYWORD": "SROTATION", "ANGLE": a} for k, a in enumerate(angles[1:])]
    lattice = Zelvo.Lattice(write(tmp_path / "r.tfs", row_table(rows)))
    assert lattice.size() == len(rows)
    design = rotation(-tilt) @ thick_quadrupole(*q2) @ rotation(tilt) @ rotation(angles[0]) @ thick_quadrupole(*q1)
    for a in angles[1:]:
        design = rotation(a) @ design
    M, orbit = transfer_matrix(lattice)
    np.testing.assert_allclose(orbit, 0, atol=1e-15)
    np.testing.assert_allclose(M, rotation(sum(angles)).T @ design, atol=1e-9)


def thin_maps(e):
    """The design program's first-order maps of one row of a sliced line:
    3x3 horizontal (x, x', 1 per delta) and 2x2 vertical (m, rad): thin
    multipoles kick with K1L, focus with K0L^2/LRAD and give DPX the jump
    K0L per delta; DIPEDGE rows are edge lenses; drifts."""
    k = e["KEYWORD"]
    if k == "MULTIPOLE":
        k0, k1 = e["K0L"], e["K1L"]
        weak = k0 * k0 / e["LRAD"] if e["LRAD"] > 0 else 0.0
        return np.array([[1, 0, 0], [-k1 - weak, 1, k0], [0, 0, 1.0]]), np.array([[1, 0], [k1, 1.0]])
    if k == "DIPEDGE":
        E = edge_matrix(e["H"], e["E1"], e["HGAP"], e["FINT"])
        return np.array([[1, 0, 0], [E[1, 0], 1, 0], [0, 0, 1.0]]), E[2:, 2:]
    return drift(e["L"])


def sliced_ring():
    """Sixteen bends of 1.5 m in eight FODO cells, as the design program
    slices them: every bend an entrance DIPEDGE, four thin slices of
    KNL = {angle/4} and LRAD = L/4 between drifts, an exit DIPEDGE (faces
    parallel to the chord in the even cells, other angles in the odd ones,
    a fringe everywhere); the quadrupoles in two thin slices."""
    angle, Lb, n = 2 * math.pi / 16, 1.5, 4
    h = angle / Lb
    elements = [{"KEYWORD": "MARKER"}]
    for cell in range(8):
        e1, e2 = (angle / 2, angle / 2) if cell % 2 == 0 else (0.05, 0.12)
        for K1L in (0.45, -0.45):
            elements += [{"KEYWORD": "MULTIPOLE", "K1L": K1L / 2}, {"KEYWORD": "DRIFT", "L": 0.2},
                         {"KEYWORD": "MULTIPOLE", "K1L": K1L / 2}, {"KEYWORD": "DRIFT", "L": 0.6},
                         {"KEYWORD": "DIPEDGE", "H": h, "E1": e1, "HGAP": 0.025, "FINT": 0.5}]
            for _ in range(n):
                elements += [{"KEYWORD": "DRIFT", "L": Lb / (2 * n)},
                             {"KEYWORD": "MULTIPOLE", "K0L": angle / n, "LRAD": Lb / n},
                             {"KEYWORD": "DRIFT", "L": Lb / (2 * n)}]
            elements += [{"KEYWORD": "DIPEDGE", "H": h, "E1": e2, "HGAP": 0.025, "FINT": 0.5},
                         {"KEYWORD": "DRIFT", "L": 0.6}]
    columns = ("L", "K0L", "K1L", "LRAD", "H", "E1", "HGAP", "FINT")
    for k, e in enumerate(elements):
        e["NAME"] = "E%d" % k
        for c in columns:
            e.setdefault(c, 0.0)
    return elements, columns


@pytest.fixture(scope="module")
def thin_ring(tmp_path_factory):
    """The sliced ring's table: the Twiss functions at every row's exit and
    the dispersion (per pt) from the NumPy maps."""
    elements, columns = sliced_ring()
    maps = [thin_maps(e) for e in elements]
    Mx, My = one_turn([[m] for m in maps])
    x = dict(zip(("BETX", "ALFX"), periodic(Mx[:2, :2])), MUX=0.0)
    y = dict(zip(("BETY", "ALFY"), periodic(My)), MUY=0.0)
    D = np.append(np.linalg.solve(np.eye(2) - Mx[:2, :2], Mx[:2, 2]), 1.0)
    cols = {c: [] for c in ("BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY", "DX", "DPX")}
    for a, b in maps:
        x["BETX"], x["ALFX"], x["MUX"] = advance(a[:2, :2], x["BETX"], x["ALFX"], x["MUX"])
        y["BETY"], y["ALFY"], y["MUY"] = advance(b, y["BETY"], y["ALFY"], y["MUY"])
        D = a @ D
        for k in x:
            cols[k].append(x[k])
        for k in y:
            cols[k].append(y[k])
        cols["DX"].append(D[0] / BETA0)
        cols["DPX"].append(D[1] / BETA0)
    cols.update({c: [e[c] for e in elements] for c in columns})
    cols.update(NAME=[e["NAME"] for e in elements], KEYWORD=[e["KEYWORD"] for e in elements],
                S=np.cumsum([e["L"] for e in elements]))
    headers = {"Q1": cols["MUX"][-1], "Q2": cols["MUY"][-1], "LENGTH": cols["S"][-1]}
    path = write(tmp_path_factory.mktemp("thin") / "thin.tfs", cols, headers)
    return path, tfs.read(path)


def test_the_sliced_ring_tracks_as_its_table(thin_ring):
    """The reference particle closes on axis; the tunes, beta at every row
    (from the matrix of the start to that row, tracked entry by entry with a
    view of each) and the dispersion at every row (from the off-momentum
    closed orbits) are the table's columns."""
    path, table = thin_ring
    lattice = Zelvo.Lattice(path)
    assert lattice.size() == len(table)
    M, orbit = transfer_matrix(lattice)
    np.testing.assert_allclose(orbit, 0, atol=1e-9)
    np.testing.assert_allclose(np.linalg.solve(np.eye(4) - M, orbit), 0, atol=1e-9)
    planes = ((0, 2), (2, 4))
    for (i, j), q in zip(planes, ("Q1", "Q2")):
        assert tune(M[i:j, i:j]) == pytest.approx(table.headers[q] % 1.0, abs=1e-6)

    d, eps = 1e-6, 1e-3
    closed = []
    for delta in (d, -d):
        Md, o = transfer_matrix(lattice, delta)
        closed.append(np.linalg.solve(np.eye(4) - Md, o))
    start = np.vstack([np.zeros(4), eps * np.eye(4), -eps * np.eye(4), closed])
    b = bunch(start, [0] * 9 + [d, -d])
    beta = {"X": [], "Y": []}
    dispersion = []
    for k in range(lattice.size()):
        e = lattice[k]
        b = Zelvo.Lattice_view(lattice, e, e).track(b)
        ps = b.get_phase_space("%x %xp %y %yp")
        Mk = (ps[1:5] - ps[5:9]).T / (2 * eps)
        for (i, j), plane in zip(planes, "XY"):
            b0, a0 = table["BET" + plane].iloc[-1], table["ALF" + plane].iloc[-1]  # periodic: the start
            m = Mk[i:j, i:j]
            beta[plane].append(((m[0, 0] * b0 - m[0, 1] * a0) ** 2 + m[0, 1] ** 2) / b0)
        dispersion.append((ps[9, :2] - ps[10, :2]) / (2 * d) / 1000)
    for plane in "XY":
        np.testing.assert_allclose(beta[plane], table["BET" + plane], rtol=1e-6)
    np.testing.assert_allclose(np.array(dispersion), BETA0 * table[["DX", "DPX"]].to_numpy(), atol=1e-5)
