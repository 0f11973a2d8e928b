"""First steps with Zelvo: make an electron bunch from Twiss parameters,
drift it, and watch the beam size grow as the optics predict.

In a drift x(s) = x(0) + s x'(0), so the rms size follows from the bunch's
own second moments at s = 0: sigma_x(s)^2 = <x^2> + 2 s <x x'> + s^2 <x'^2>
(centred moments; x in mm, x' in mrad, s in m).  Prints the tracked and the
expected size along 4 m; with matplotlib, quickstart.png shows both and the
horizontal phase space at the end.
"""

import numpy as np

import Zelvo

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    plt = None

print("Zelvo", Zelvo.ZELVO_VERSION, "on", Zelvo.cvar.number_of_threads, "threads")

# 1000 macro-electrons of 5 MeV/c, 1 nC, from Twiss parameters
# (beta in m, emittances normalised in mm mrad).
Zelvo.rng_set("mt19937")
Zelvo.rng_set_seed(2026)
twiss = Zelvo.Bunch6d_twiss()
twiss.beta_x = twiss.beta_y = 2.0
twiss.alpha_x = twiss.alpha_y = 0.0
twiss.emitt_x = twiss.emitt_y = 1.0
twiss.sigma_t = 1.0      # mm/c
twiss.sigma_pt = 1.0     # per mille
mass, P = Zelvo.cvar.electronmass, 5.0
bunch = Zelvo.Bunch6d(mass, Zelvo.cvar.nC, -1.0, P, twiss, 1000)

# The centred second moments of the bunch itself at s = 0 (NumPy, from the
# phase space), so the expected column is exact for this very bunch; like
# get_info, the sample moments divide by n - 1.
x0, xp0 = bunch.get_phase_space("%x %xp").T
n = len(x0)
dx, dxp = x0 - x0.mean(), xp0 - xp0.mean()
xx, xxp, xpxp = dx @ dx / (n - 1), dx @ dxp / (n - 1), dxp @ dxp / (n - 1)

print("   S [m]   sigma_x [mm]   expected [mm]")
S, measured, expected = [], [], []
for step in range(5):
    info = bunch.get_info()
    s = info.S
    S.append(s)
    measured.append(info.sigma_x)
    expected.append(np.sqrt(xx + 2 * s * xxp + s * s * xpxp))
    print("%8.2f %14.4f %15.4f" % (s, measured[-1], expected[-1]))
    if step < 4:
        bunch.drift(1.0)  # metres

phase_space = bunch.get_phase_space("%x %xp %y %yp")
print("phase space:", phase_space.shape, "emittance x: %.3f mm mrad" % bunch.get_info().emitt_x)

if plt is None:
    print("matplotlib is not installed: no picture")
else:
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(11, 4))
    ax.plot(S, measured, "o", label="tracked")
    s = np.linspace(0.0, S[-1], 81)
    ax.plot(s, np.sqrt(xx + 2 * s * xxp + s * s * xpxp), "-", label="sqrt(<x^2> + 2 s <x x'> + s^2 <x'^2>)")
    ax.set_xlabel("S [m]")
    ax.set_ylabel("sigma_x [mm]")
    ax.set_title("an electron bunch in a drift")
    ax.legend()
    bx.plot(phase_space[:, 0], phase_space[:, 1], ",")
    bx.set_xlabel("x [mm]")
    bx.set_ylabel("x' [mrad]")
    bx.set_title("horizontal phase space at S = %.0f m" % S[-1])
    fig.tight_layout()
    fig.savefig("quickstart.png", dpi=80)
    print("wrote quickstart.png")
