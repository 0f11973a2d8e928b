"""Intra-beam scattering of a whole ring against xfields' growth rates (the
Bjorken-Mtingwa and Nagaitsev formalisms) from xtrack's optics of the same
ring: a bunched and a coasting 2 GeV/c proton beam in twelve FODO cells
with bends, tracked through the lattice with the effect kicking at the end
of every half-metre piece."""

import math

import numpy as np
import pytest
import xfields.ibs as xibs
import xobjects as xo
import xtrack as xt

import Zelvo

P0 = 2000.0  # MeV/c
CELLS, LQ, LD, LB, K1 = 12, 0.5, 0.5, 2.0, 0.72  # m, m, m, 1/m^2
ANGLE = 2 * math.pi / (2 * CELLS)
CELL = [("q", LQ, K1), ("d", LD, 0.0), ("b", LB, 0.0), ("d", LD, 0.0),
        ("q", LQ, -K1), ("d", LD, 0.0), ("b", LB, 0.0), ("d", LD, 0.0)]
C = CELLS * sum(length for _, length, _ in CELL)  # m
MP = Zelvo.cvar.protonmass
BETA = P0 / math.hypot(P0, MP)
T_REV = C / (BETA * 299792458.0)  # s

# The beam: geometric emittances 5 nm in both planes, sigma_delta 5e-5,
# sigma_z 0.3 m; 3e12 protons in the bunch, and in a coasting beam the
# same density along the whole ring.
EMIT, SIGMA_DELTA, SIGMA_Z, N_BUNCH = 5e-9, 5e-5, 0.3, 3e12
N_COASTING = N_BUNCH * C / (math.sqrt(2 * math.pi) * SIGMA_Z)


@pytest.fixture(scope="module")
def optics():
    """xtrack's twiss of the ring: the optics at its start, and a table cut
    every 0.1 m, over which xfields integrates its rates."""
    xo.settings.allow_kernel_compilation = True  # without prebuilt kernels, compile them
    elements, names = [], []
    for c in range(CELLS):
        for k, (kind, length, k1) in enumerate(CELL):
            if kind == "q":
                elements.append(xt.Quadrupole(length=length, k1=k1))
            elif kind == "b":
                elements.append(xt.Bend(length=length, k0=ANGLE / length, angle=ANGLE))
            else:
                elements.append(xt.Drift(length=length))
            names.append("%s%d_%d" % (kind, k, c))
    line = xt.Line(elements=elements, element_names=names)
    line.particle_ref = xt.Particles(mass0=xt.PROTON_MASS_EV, p0c=P0 * 1e6)
    cut = line.copy()
    cut.cut_at_s(np.linspace(0, C, int(round(C / 0.1)) + 1)[1:-1])
    cut.build_tracker()
    fine = cut.twiss(method="4d")
    start = {k: float(fine[k][0]) for k in ("betx", "alfx", "bety", "alfy", "dx", "dpx")}
    return start, fine


def xfields_rates(fine, bunched):
    """Amplitude growth rates (Kx, Ky, Kz) in 1/s of both formalisms."""
    return {f: np.array(xibs.get_intrabeam_scattering_growth_rates(
        fine, f, total_beam_intensity=N_BUNCH if bunched else N_COASTING, gemitt_x=EMIT, gemitt_y=EMIT,
        sigma_delta=SIGMA_DELTA, bunch_length=SIGMA_Z, bunched=bunched).as_tuple())
        for f in ("Bjorken-Mtingwa", "Nagaitsev")}


def ring(effect):
    """The ring in half-metre pieces, the effect kicking after each."""
    lattice, pieces = Zelvo.Lattice(), 0
    for _ in range(CELLS):
        for kind, length, k1 in CELL:
            m = int(round(length / 0.5))
            for _ in range(m):
                piece = length / m
                if kind == "q":
                    lattice.append(Zelvo.Quadrupole(piece, P0, k1))
                elif kind == "b":
                    lattice.append(Zelvo.SBend(piece, ANGLE * piece / length, P0))
                else:
                    lattice.append(Zelvo.Drift(piece))
                pieces += 1
    lattice.add_collective_effect(effect)
    lattice.set_cfx_nsteps(pieces)
    return lattice


class RateProbe(Zelvo.UserEffect):
    """At every kick, the change that IntraBeamScattering's forces for a
    step `stretch` times the kick's would give the betatron emittances (the
    dispersion the bunch's own x-delta and x'-delta correlations), and
    sigma_delta, summed as d ln/dt over the ring; the bunch itself is left
    as it is.  The long step keeps the Monte-Carlo noise of the sum small."""

    def __init__(self, stretch=200.0):
        super().__init__()
        self.ibs, self.stretch, self.sum = Zelvo.IntraBeamScattering(), stretch, np.zeros(3)

    def compute_force(self, bunch, S_mm, dS_mm):
        step = self.stretch * dS_mm
        F, _ = Zelvo.CollectiveEffect.compute_force(self.ibs, bunch, S_mm, step)
        M = bunch.get_phase_space("%x %xp %y %yp %t %Pc", "all")
        P = M[:, 5][:, None] * np.column_stack([M[:, 1], M[:, 3], np.full(len(M), 1e3)])
        P /= np.linalg.norm(P, axis=1)[:, None] / M[:, 5][:, None]
        flight = step / (P[:, 2] / np.hypot(M[:, 5], MP))  # mm/c
        before, after = P, P + np.asarray(F) * flight[:, None] / 1000
        delta = np.linalg.norm(before, axis=1) / P0 - 1
        x, y = 1e-3 * M[:, 0], 1e-3 * M[:, 2]
        D = np.cov(x, delta)[0, 1] / np.var(delta, ddof=1)
        Dp = np.cov(before[:, 0] / P0, delta)[0, 1] / np.var(delta, ddof=1)

        def planes(p):
            d = np.linalg.norm(p, axis=1) / P0 - 1
            return np.array([emit(x - D * d, p[:, 0] / P0 - Dp * d), emit(y, p[:, 1] / P0), np.std(d)])
        self.sum += np.log(planes(after) / planes(before)) / self.stretch
        return np.zeros((bunch.size(), 3)), Zelvo.Bunch6d(0)


def emit(a, b):
    c = np.cov(a, b)
    return math.sqrt(c[0, 0] * c[1, 1] - c[0, 1] ** 2)


def matched_bunch(start, n, coasting, seed=4):
    """A Gaussian bunch matched to the ring's optics at its start (betatron
    plus dispersive parts), or a coasting beam uniform over the ring."""
    g = np.random.default_rng(seed)
    u = g.standard_normal((6, n))
    d = SIGMA_DELTA * u[4]
    x = math.sqrt(EMIT * start["betx"]) * u[0] + start["dx"] * d
    px = math.sqrt(EMIT / start["betx"]) * (u[1] - start["alfx"] * u[0]) + start["dpx"] * d
    y = math.sqrt(EMIT * start["bety"]) * u[2]
    py = math.sqrt(EMIT / start["bety"]) * (u[3] - start["alfy"] * u[2])
    z = g.uniform(-C / 2, C / 2, n) if coasting else SIGMA_Z * u[5]
    M = np.column_stack([1e3 * x, 1e3 * px / (1 + d), 1e3 * y, 1e3 * py / (1 + d), -1e3 * z / BETA, P0 * (1 + d)])
    bunch = Zelvo.Bunch6d(MP, N_COASTING if coasting else N_BUNCH, 1.0, M)
    if coasting:
        bunch.set_coasting(1e3 * C)
    return bunch


def within_spread(value, a, b, margin=0.25):
    lo, hi, m = min(a, b), max(a, b), margin * max(abs(a), abs(b))
    return lo - m <= value <= hi + m


@pytest.mark.parametrize("coasting", [False, True], ids=["bunched", "coasting"])
def test_ring_growth_rates_are_those_of_bjorken_mtingwa_and_nagaitsev(optics, coasting):
    # Amplitude rates over one turn: Kx = (1/2) dln(eps_x)/dt, and
    # Kz = (1/2) dln(sigma_delta)/dt, since without RF the momentum spread
    # keeps the whole diffusion that synchrotron motion would share with the
    # bunch length (xfields' Kz is that of a bunch in its bucket).  The heat
    # flows from the transverse planes into the colder longitudinal one, and
    # through the dispersion in the bends into x: Kx, Kz within the spread of
    # the two formalisms and a quarter of their size, Ky (their small
    # difference) of their sign and at most twice their size.
    start, fine = optics
    reference = xfields_rates(fine, bunched=not coasting)
    saved = Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
    Zelvo.rng_set_seed(8)
    try:
        probe = RateProbe()
        lattice = ring(probe)
        lattice.track(matched_bunch(start, 20000, coasting))
    finally:
        Zelvo.cvar.number_of_threads = saved
    rates = probe.sum / T_REV / 2
    bm, ng = reference["Bjorken-Mtingwa"], reference["Nagaitsev"]
    for plane in (0, 2):
        assert within_spread(rates[plane], bm[plane], ng[plane]), ("xyz"[plane], rates, bm, ng)
    assert np.sign(bm[1]) == np.sign(ng[1])  # the ring is chosen so that they agree
    assert np.sign(rates[1]) == np.sign(bm[1]) and abs(rates[1]) <= 2 * max(abs(bm[1]), abs(ng[1])), (rates, bm, ng)


def test_the_kicks_in_the_ring_give_the_growth_they_stand_for(optics):
    # Three turns of the bunched beam with the effect's kicks applied: the
    # momentum spread grows, and the horizontal emittance with it, at the
    # rates the forces of the first turn stand for (within the Monte-Carlo
    # spread, and the few per cent by which the growth itself slows them).
    start, _ = optics
    saved = Zelvo.cvar.number_of_threads
    Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
    Zelvo.rng_set_seed(9)
    try:
        probe = RateProbe()
        ring(probe).track(matched_bunch(start, 10000, False))
        lattice, bunch = ring(Zelvo.IntraBeamScattering()), matched_bunch(start, 10000, False)
        first = betatron(bunch, start)
        for _ in range(3):
            bunch = lattice.track(bunch)
        last = betatron(bunch, start)
    finally:
        Zelvo.cvar.number_of_threads = saved
    grown = np.log(last / first) / 3  # per turn
    assert grown[2] == pytest.approx(probe.sum[2], rel=0.2)
    assert grown[0] > 0 and probe.sum[0] > 0


def betatron(bunch, start):
    """Betatron emittances (m, the ring's dispersion at its start taken out) and sigma_delta."""
    M = bunch.get_phase_space("%x %xp %y %yp %Pc")
    d = M[:, 4] / P0 - 1
    x, px = 1e-3 * M[:, 0] - start["dx"] * d, 1e-3 * M[:, 1] * (1 + d) - start["dpx"] * d
    return np.array([emit(x, px), emit(1e-3 * M[:, 2], 1e-3 * M[:, 3] * (1 + d)), np.std(d)])
