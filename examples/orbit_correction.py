"""Orbit correction of a misaligned FODO channel.

Twelve cells; after each quadrupole a drift of d = 0.4 m, a thin corrector,
another drift of d and a monitor, so every monitor sees the corrector before
it through a plain drift.  The quadrupoles are displaced at random (0.1 mm
rms, reproducible for the seed); their kicks make the beam's centroid
wander.  The orbit response matrix R is measured with the lattice's own
correctors and the orbit is corrected by singular value decomposition.

Prints the rms orbit at the monitors before and after, the response of the
first monitor to the first corrector next to the drift's closed form
R = 1000 d 0.299792458/P (mm per T mm: a kick of 0.299792458 hx/P rad per
T mm of integrated field, seen d metres downstream), and the singular values
of R: with each corrector a drift away from its monitor none of them is
zero.  (A corrector placed at its monitor reads nothing there: R loses its
diagonal and singular values fall to 0.)  They still span many decades:
a monitor sees an upstream corrector through sqrt(beta_m beta_c)
sin(phi_m - phi_c), a kernel of rank two per plane cut to its causal half,
so the correction keeps only those above 0.001 of the largest.  With
matplotlib, orbit_correction.png shows the orbit before and after.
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
Zelvo.rng_set_seed(7)

P = 100.0                   # MeV/c, protons
K1, Lq, d = 2.0, 0.2, 0.4   # 1/m^2, m, m

cell = Zelvo.Lattice()
for K in (K1, -K1):
    cell.append(Zelvo.Quadrupole(Lq, P, K))
    cell.append(Zelvo.Drift(d))
    cell.append(Zelvo.Corrector())      # thin; strengths (hx, hy) in T mm
    cell.append(Zelvo.Drift(d))
    cell.append(Zelvo.Bpm(0.0, 0.0))    # thin, no reading noise

line = Zelvo.Lattice()
for _ in range(12):
    line.append(cell)
line.scatter_elements("quadrupole", 0.1, 0.1, 0.0, 0.0, 0.0, 0.0)  # mm, mrad

rng = np.random.default_rng(2)
M = np.zeros((1000, 6))
M[:, 0], M[:, 1] = rng.normal(0, 1.0, 1000), rng.normal(0, 0.5, 1000)
M[:, 2], M[:, 3] = rng.normal(0, 1.0, 1000), rng.normal(0, 0.5, 1000)
M[:, 5] = P
bunch = Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, M)


def orbit():
    line.track(bunch)
    return line.get_bpm_readings()  # (nbpm, 2), mm


before = orbit()
# R measured with one particle on the design orbit (the map is linear).
probe = Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P]]))
R = line.get_response_matrix(probe)  # (2 nbpm, 2 ncorr), mm per T mm
line.orbit_correction(R, bunch, 0.001)  # singular values below 0.001 of the largest are dropped
after = orbit()
rms = lambda o: np.sqrt(np.mean(o ** 2, axis=0))
print("%d monitors, %d correctors" % (line.get_nbpms(), line.get_ncorrectors()))
print("rms orbit before: x %.5f mm, y %.5f mm" % tuple(rms(before)))
print("rms orbit after:  x %.5f mm, y %.5f mm" % tuple(rms(after)))
H = line.get_correctors_strengths()
print("largest corrector strengths: hx %.4f T mm, hy %.4f T mm" % tuple(np.abs(H).max(axis=0)))
print("monitor 1 response to corrector 1: R = %.6f mm per T mm (drift d = %.1f m: 1000 d 0.299792458/P = %.6f)"
      % (R[0, 0], d, 1000 * d * 0.299792458 / P))
s = np.linalg.svd(R, compute_uv=False)
print("response matrix %d x %d: singular values %.4g ... %.4g mm per T mm (none is zero), %d of them above "
      "0.001 of the largest" % (R.shape + (s[0], s[-1], np.count_nonzero(s > 0.001 * s[0]))))

if plt is None:
    print("matplotlib is not installed: no picture")
else:
    fig, axes = plt.subplots(2, 1, sharex=True, figsize=(8, 5))
    for ax, k, plane in zip(axes, (0, 1), "xy"):
        ax.plot(before[:, k], "o-", label="before")
        ax.plot(after[:, k], "s-", label="after")
        ax.set_ylabel("%s [mm]" % plane)
        ax.legend()
    axes[0].set_title("orbit at the monitors")
    axes[1].set_xlabel("monitor")
    fig.tight_layout()
    fig.savefig("orbit_correction.png", dpi=80)
    print("wrote orbit_correction.png")
