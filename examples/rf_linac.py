"""A linac of four pillbox cavities: autophase and energy gain.

Each cavity is one cell of a 1.3 GHz TM010 pillbox, half a wavelength long,
with a peak field E0 = 20 MV/m on its axis, followed by a 0.1 m drift (the
mode amplitude is E0 over Pillbox_Cavity.tm010_axis_factor(), the
smoothing of the cavity's field grid at r = 0).  Autophase sets
every cavity on crest for the reference particle (a 100 MeV/c electron).
For a particle at the speed of light the gain of one cavity is
E0 L T with the transit-time factor T = sin(pi L/lambda)/(pi L/lambda)
(2/pi for L = lambda/2); off crest it falls as cos(phi).

Prints the gain on crest next to that closed form and the gain at a few
phases next to cos(phi) times the crest gain; with matplotlib,
rf_linac.png shows the gain against the phase.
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

f = 1.3e9                        # Hz
lam = Zelvo.cvar.clight / f      # m
L = lam / 2                      # m, one cell
E0 = 20e6                        # V/m, peak field of the TM010 mode on the axis
ncav = 4
me, P0 = Zelvo.cvar.electronmass, 100.0  # MeV/c^2, MeV/c

line = Zelvo.Lattice()
for _ in range(ncav):
    line.append(Zelvo.Pillbox_Cavity(np.array([[E0 / Zelvo.Pillbox_Cavity.tm010_axis_factor()]]), f, L, 1))
    line.append(Zelvo.Drift(0.1))

electron = Zelvo.Bunch6d(me, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P0]]))
line.autophase(electron)
cavities = line.get_rf_elements()


def gain(phase_deg):
    for c in cavities:
        c.set_phid(phase_deg)
    P = line.track(electron).get_particle(0).Pc
    return np.hypot(P, me) - np.hypot(P0, me)  # MeV


x = np.pi * L / lam
T = np.sin(x) / x
crest = gain(0.0)
print("linac of %d cavities, L = %.6f m, transit-time factor T = %.6f" % (ncav, L, T))
print("energy gain on crest: %.6f MeV; closed form n E0 L T = %.6f MeV" % (crest, ncav * E0 * L * T / 1e6))
phases = [-60.0, -30.0, 0.0, 30.0, 60.0]
gains = [gain(p) for p in phases]
print("phase [deg] / gain [MeV] / cos(phase) x crest gain [MeV]:")
for p, g in zip(phases, gains):
    print("  %6.1f %10.6f %10.6f" % (p, g, np.cos(np.radians(p)) * crest))

if plt is None:
    print("matplotlib is not installed: no picture")
else:
    scan = np.linspace(-180, 180, 73)
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(scan, [gain(p) for p in scan], "o", ms=3, label="tracked")
    ax.plot(scan, crest * np.cos(np.radians(scan)), label="crest gain x cos(phase)")
    ax.set_xlabel("RF phase from crest [deg]")
    ax.set_ylabel("energy gain [MeV]")
    ax.set_title("%d pillbox cavities, E0 = %.0f MV/m" % (ncav, E0 / 1e6))
    ax.legend()
    fig.tight_layout()
    fig.savefig("rf_linac.png", dpi=80)
    print("wrote rf_linac.png")
