"""Twiss tables in the design program's own conventions, written by
tfs-pandas: skew coefficients (dpx - i dpy = -(KnL + i KnSL)(x + i y)^n/n!),
HKICK and VKICK as the angle changes, QUADRUPOLE rows with K1SL as rolled
quadrupoles, RBEND rows written as their sector-bend equivalent, and
dispersion and chromaticity per pt = beta0 delta.  Checked against closed
forms (thin kicks, a skew quadrupole's coupling matrix, a kicked
trajectory) and against a ring whose table columns the test computes with
NumPy transfer matrices: the tunes, beta, dispersion and chromaticity from
tracking the lattice (and a one-turn TransferLine) read from that table
agree with the table's own columns."""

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


def track(lattice, rows, delta=0.0):
    """Tracks particles (x mm, x' mrad, y mm, y' mrad) at P0 (1 + delta)."""
    M = np.zeros((len(rows), 6))
    M[:, :4] = rows
    M[:, 5] = P0 * (1 + delta)
    out = lattice.track(Zelvo.Bunch6d(PROTON, 1.0, 1.0, M))
    return out.get_phase_space("%x %xp %y %yp")


def transfer_matrix(lattice, delta=0.0, eps=1e-3):
    """The 4x4 matrix (mm, mrad) and the orbit of the zero particle at delta."""
    rows = np.vstack([np.zeros(4), eps * np.eye(4)])
    out = track(lattice, rows, delta)
    return (out[1:] - out[0]).T / eps, out[0]


# ---------------------------------------------------------------- thin kicks


@pytest.mark.parametrize("row, x, y, dxp, dyp", [
    # K1SL > 0 turns a particle at x > 0 upwards: dy' = K1SL x, dx' = K1SL y.
    ({"KEYWORD": "MULTIPOLE", "K1SL": 0.01}, 1.0, 0.0, 0.0, 0.01),
    ({"KEYWORD": "MULTIPOLE", "K1SL": 0.01}, 0.0, 2.0, 0.02, 0.0),
    # K0SL > 0 is an upward kick, K0L > 0 one towards -x.
    ({"KEYWORD": "MULTIPOLE", "K0L": 2e-4, "K0SL": 3e-4}, 0.0, 0.0, -0.2, 0.3),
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
    np.testing.assert_allclose(out[[1, 3]], [dxp, dyp], rtol=1e-9, atol=1e-15)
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
    """Kickers, a thin skew dipole and drifts: the trajectory is straight
    between the kicks, each kick adding its angle (the table's X, Y)."""
    rows = [{"NAME": "H", "KEYWORD": "HKICKER", "HKICK": 1e-4},
            {"NAME": "D1", "L": 2.0},
            {"NAME": "V", "KEYWORD": "VKICKER", "VKICK": 2e-4},
            {"NAME": "D2", "L": 1.5},
            {"NAME": "M", "KEYWORD": "MULTIPOLE", "K0L": 5e-5, "K0SL": -1e-4},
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


def twiss_columns(elements, delta=0.0):
    """Periodic Twiss functions and phases at the start and at the exit of
    every row, and the closed orbit (m, rad) there, from the NumPy maps."""
    maps = [element_maps(e, delta) for e in elements]
    Mx, My = one_turn(maps)

    def periodic(M):
        c = (M[0, 0] + M[1, 1]) / 2
        s = math.copysign(math.sqrt(1 - c * c), M[0, 1])
        return M[0, 1] / s, (M[0, 0] - M[1, 1]) / (2 * s)

    def advance(M, b, a, mu):
        b1 = ((M[0, 0] * b - M[0, 1] * a) ** 2 + M[0, 1] ** 2) / b
        a1 = -((M[0, 0] * b - M[0, 1] * a) * (M[1, 0] * b - M[1, 1] * a) + M[0, 1] * M[1, 1]) / b
        return b1, a1, mu + math.atan2(M[0, 1], M[0, 0] * b - M[0, 1] * a) / (2 * math.pi)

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
    Mp, Mm = transfer_matrix(lattice, dd)[0], transfer_matrix(lattice, -dd)[0]
    chroma = [(tune(Mp[i:j, i:j]) - tune(Mm[i:j, i:j])) / (2 * dd) for i, j in planes]
    return Q, beta, D, chroma


def expect_the_tables_optics(lattice, table, rtol):
    Q, beta, D, chroma = optics_from_tracking(lattice)
    for k, plane in enumerate("XY"):
        q = table.headers["Q%d" % (k + 1)]
        assert Q[k] == pytest.approx(q - math.floor(q), abs=1e-9)
        assert beta[k] == pytest.approx(table["BET" + plane].iloc[0], rel=1e-8)
    np.testing.assert_allclose(D, BETA0 * table[["DX", "DPX"]].iloc[0].to_numpy(), rtol=rtol, atol=1e-9)
    np.testing.assert_allclose(chroma, [BETA0 * table.headers["DQ1"], BETA0 * table.headers["DQ2"]], rtol=rtol)


def test_the_ring_read_as_a_lattice_tracks_as_its_table(ring):
    path, table = ring
    lattice = Zelvo.Lattice(path)
    assert lattice.size() == len(table)
    assert lattice.get_length() == pytest.approx(table.headers["LENGTH"], rel=1e-14)
    expect_the_tables_optics(lattice, table, 1e-5)


def test_the_ring_read_as_a_transfer_line_has_its_dispersion_and_chromaticity_per_delta(ring):
    path, table = ring
    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.TransferLine(path))
    expect_the_tables_optics(lattice, table, 1e-5)
