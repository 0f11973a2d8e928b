"""Orbit correction of a misaligned FODO channel.

Twelve cells, each quadrupole followed by a thin corrector and a monitor.
The quadrupoles are displaced at random (0.1 mm rms, reproducible for the
seed); the off-centre quadrupoles kick the beam and its centroid wanders.
The orbit response matrix is measured with the lattice's own correctors and
the orbit is corrected by SVD.  Prints the rms orbit at the monitors before
and after, the corrector strengths used, and the response matrix's singular
values.
"""
import numpy as np

import Zelvo

Zelvo.cvar.number_of_threads = 2
Zelvo.rng_set("mt19937")
Zelvo.rng_set_seed(7)

P = 100.0                  # MeV/c, protons
K1, Lq, Ld = 2.0, 0.2, 0.8 # 1/m^2, m, m

cell = Zelvo.Lattice()
for K in (K1, -K1):
    cell.append(Zelvo.Quadrupole(Lq, P, K))
    cell.append(Zelvo.Corrector())     # thin, strengths (hx, hy) in T mm
    cell.append(Zelvo.Bpm(0.0, 0.01))  # resolution 10 um
    cell.append(Zelvo.Drift(Ld))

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


def rms_orbit():
    line.track(bunch)
    readings = line.get_bpm_readings()  # (nbpm, 2) mm
    return np.sqrt(np.mean(readings ** 2, axis=0))


before = rms_orbit()
line.orbit_correction(bunch)  # measures R with a centroid particle, then corrects
after = rms_orbit()
print("%d monitors, %d correctors" % (line.get_nbpms(), line.get_ncorrectors()))
print("rms orbit before: x %.4f mm, y %.4f mm" % tuple(before))
print("rms orbit after:  x %.4f mm, y %.4f mm" % tuple(after))
H = line.get_correctors_strengths()
print("largest corrector strengths: hx %.4f T mm, hy %.4f T mm" % tuple(np.abs(H).max(axis=0)))

line.set_bpm_resolution(0.0)
R = line.get_response_matrix(bunch)
s = np.linalg.svd(R, compute_uv=False)
print("response matrix %d x %d, singular values %.3g ... %.3g mm per T mm" % (R.shape + (s[0], s[-1])))
