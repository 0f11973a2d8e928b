"""A FODO channel: beam sizes along the line and the transport table.

Ten cells of focusing and defocusing quadrupoles with drifts between them,
a proton beam of 100 MeV/c (unmatched, so its sizes beat) tracked through
them.  Prints the rms sizes along the line and the trace of one cell's
horizontal matrix from the textbook thick-lens matrices (stable below 2).
"""
import numpy as np

import Zelvo

Zelvo.cvar.number_of_threads = 2
Zelvo.rng_set("mt19937")
Zelvo.rng_set_seed(1)

P = 100.0                  # MeV/c
P_over_q = P / 1.0         # MeV/c per elementary charge
K1, Lq, Ld = 2.0, 0.2, 0.8 # 1/m^2, m, m

cell = Zelvo.Lattice()
cell.append(Zelvo.Quadrupole(Lq, P_over_q, K1))
cell.append(Zelvo.Drift(Ld))
cell.append(Zelvo.Quadrupole(Lq, P_over_q, -K1))
cell.append(Zelvo.Drift(Ld))

line = Zelvo.Lattice()
for _ in range(10):
    line.append(cell)

# A bunch of 2000 particles, x and y Gaussian with 1 mm and 0.5 mrad rms.
rng = np.random.default_rng(2)
M = np.zeros((2000, 6))
M[:, 0], M[:, 1] = rng.normal(0, 1.0, 2000), rng.normal(0, 0.5, 2000)
M[:, 2], M[:, 3] = rng.normal(0, 1.0, 2000), rng.normal(0, 0.5, 2000)
M[:, 5] = P
bunch = Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, M)

out = line.track(bunch)
table = line.get_transport_table("%S %sigma_x %sigma_y")
print("   S [m]   sigma_x [mm]   sigma_y [mm]")
for S, sx, sy in table[::4]:
    print("%8.2f %12.3f %14.3f" % (S, sx, sy))

# One cell's horizontal matrix: thick focusing lens, drift, defocusing, drift.
k = np.sqrt(K1)
F = np.array([[np.cos(k * Lq), np.sin(k * Lq) / k], [-k * np.sin(k * Lq), np.cos(k * Lq)]])
D = np.array([[np.cosh(k * Lq), np.sinh(k * Lq) / k], [k * np.sinh(k * Lq), np.cosh(k * Lq)]])
O = np.array([[1.0, Ld], [0.0, 1.0]])
R = O @ D @ O @ F
print("cell trace (textbook) %.6f: %s" % (np.trace(R), "stable" if abs(np.trace(R)) < 2 else "unstable"))
print("lost particles: %d, transmission %.3f" % (line.get_lost_particles().shape[0], out.get_info().transmission))
