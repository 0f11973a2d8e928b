"""A matched beam in a FODO channel.

One cell is a focusing quadrupole, a drift, a defocusing quadrupole and a
drift.  Its transfer matrix is measured by tracking four slightly displaced
particles through it; the periodic Twiss functions follow from the matrix
(cos mu = (M11 + M22)/2, beta = M12/sin mu, alpha = (M11 - M22)/(2 sin mu)).
A proton bunch generated with those Twiss functions is then tracked through
ten cells: matched, its rms size comes back to sqrt(emittance beta) at the
end of every cell instead of beating.

Prints the cell's phase advance and Twiss functions, the expected size and
the sizes at the cell ends; with matplotlib, fodo_lattice.png shows the
sizes along the line and the horizontal phase space at the exit.
"""
import numpy as np

import Zelvo

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    plt = None

Zelvo.cvar.number_of_threads = 2
Zelvo.rng_set("mt19937")
Zelvo.rng_set_seed(1)

mass, P = Zelvo.cvar.protonmass, 100.0  # MeV/c^2, MeV/c (protons: P/q = P)
K1, Lq, Ld = 2.0, 0.2, 0.8              # 1/m^2, m, m
ncells = 10

cell = Zelvo.Lattice()
cell.append(Zelvo.Quadrupole(Lq, P, K1))
cell.append(Zelvo.Drift(Ld))
cell.append(Zelvo.Quadrupole(Lq, P, -K1))
cell.append(Zelvo.Drift(Ld))

# The cell matrix from four probes (x in mm, x' in mrad: M12 comes in m).
d = 1e-3
probes = np.zeros((5, 6))
probes[:, 5] = P
probes[1, 0] = probes[2, 1] = probes[3, 2] = probes[4, 3] = d
out = cell.track(Zelvo.Bunch6d(mass, 1.0, 1.0, probes)).get_phase_space("%x %xp %y %yp")
M = (out[1:] - out[0]).T / d  # column j: the response to probe j


def twiss(m):
    cos_mu = (m[0, 0] + m[1, 1]) / 2
    sin_mu = np.sign(m[0, 1]) * np.sqrt(1 - cos_mu ** 2)
    return np.degrees(np.arccos(cos_mu)), m[0, 1] / sin_mu, (m[0, 0] - m[1, 1]) / (2 * sin_mu)


mu_x, beta_x, alpha_x = twiss(M[:2, :2])
mu_y, beta_y, alpha_y = twiss(M[2:, 2:])
print("cell phase advance: mu_x = %.4f deg, mu_y = %.4f deg" % (mu_x, mu_y))
print("matched Twiss at the cell entrance: beta_x = %.6f m, alpha_x = %.6f, beta_y = %.6f m, alpha_y = %.6f"
      % (beta_x, alpha_x, beta_y, alpha_y))

# A matched bunch: normalised emittances 1 mm mrad.
t = Zelvo.Bunch6d_twiss()
t.emitt_x = t.emitt_y = 1.0
t.beta_x, t.alpha_x, t.beta_y, t.alpha_y = beta_x, alpha_x, beta_y, alpha_y
t.sigma_t, t.sigma_pt = 1.0, 0.0
bunch = Zelvo.Bunch6d(mass, 1e9, 1.0, P, t, 4000)
eps_x = 1.0 / (P / mass)  # geometric emittance, mm mrad
print("expected rms size at every cell end: sigma_x = %.6f mm (sqrt(emittance beta))" % np.sqrt(eps_x * beta_x))

line = Zelvo.Lattice()
for _ in range(ncells):
    line.append(cell)
exit_bunch = line.track(bunch)
# Rows: the entrance, then one after every element (and after every cell).
table = line.get_transport_table("%S %sigma_x %sigma_y")
L_cell = 2 * (Lq + Ld)
ends = np.array([table[np.flatnonzero(np.isclose(table[:, 0], k * L_cell))[0]] for k in range(1, ncells + 1)])
print("sigma_x at the cell ends [mm]: " + " ".join("%.4f" % s for s in ends[:, 1]))
print("sigma_y at the cell ends [mm]: " + " ".join("%.4f" % s for s in ends[:, 2]))
print("transmission: %.3f" % (exit_bunch.get_ngood() / bunch.get_ngood()))

if plt is None:
    print("matplotlib is not installed: no picture")
else:
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(11, 4))
    ax.plot(table[:, 0], table[:, 1], label="sigma_x")
    ax.plot(table[:, 0], table[:, 2], label="sigma_y")
    ax.plot(ends[:, 0], np.full(ncells, np.sqrt(eps_x * beta_x)), "k+", label="sqrt(emittance beta_x)")
    ax.set_xlabel("S [m]")
    ax.set_ylabel("rms size [mm]")
    ax.set_title("matched beam in %d FODO cells" % ncells)
    ax.legend()
    xs = exit_bunch.get_phase_space("%x %xp")
    bx.plot(xs[:, 0], xs[:, 1], ",")
    bx.set_xlabel("x [mm]")
    bx.set_ylabel("x' [mrad]")
    bx.set_title("horizontal phase space at the exit")
    fig.tight_layout()
    fig.savefig("fodo_lattice.png", dpi=80)
    print("wrote fodo_lattice.png")
