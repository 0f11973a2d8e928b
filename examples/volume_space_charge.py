"""Space charge in a Volume: the Coulomb explosion of a uniform ball.

2000 macro-electrons carrying 1 pC start at rest, uniformly filling a ball of
radius R0 = 1 mm, and are tracked in time in an empty Volume with a
space-charge kick every 10 mm/c (the module's particle-in-cell engine).  A
uniform ball stays uniform while it expands, its radius following
R'' = k/R^2 with k = r_e N c^2 (r_e the classical electron radius, N the
electrons): energy conservation gives t = tau (sqrt(x (x - 1)) +
ln(sqrt(x) + sqrt(x - 1))) for x = R/R0, tau = sqrt(R0^3/(2 k)), and its rms
size per axis is R/sqrt(5).

Prints the rms sizes every 100 mm/c next to that closed form; with
matplotlib, volume_space_charge.png shows the radius against time and the
ball at the end.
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

n, R0 = 2000, 1.0       # macro-particles, mm
charge = 1.0            # pC
r_e = 2.8179403262e-12  # classical electron radius, mm

# Uniform in the ball: isotropic directions, radii as R0 u^(1/3).
rng = np.random.default_rng(3)
u = rng.normal(size=(n, 3))
u /= np.linalg.norm(u, axis=1)[:, None]
X = u * (R0 * rng.random(n) ** (1 / 3))[:, None]
M = np.zeros((n, 6))  # X, Px, Y, Py, Z, Pz: at rest
M[:, 0], M[:, 2], M[:, 4] = X.T
N = charge * Zelvo.cvar.pC  # electrons
ball = Zelvo.Bunch6dT(Zelvo.cvar.electronmass, N, -1.0, M)

volume = Zelvo.Volume()
volume.set_s0(-1.0)  # entrance and exit planes at z = -1 m and +1 m, far from the ball
volume.set_s1(1.0)
volume.t_max_mm = 600.0  # mm/c
volume.dt_mm = 5.0
volume.sc_dt_mm = 10.0
volume.tt_dt_mm = 100.0
out = volume.track(ball)
table = volume.get_transport_table("%t %sigma_X %sigma_Y %sigma_Z")

k = r_e * N  # mm (times c^2: time in mm/c)
tau = np.sqrt(R0 ** 3 / (2 * k))


def radius(t):
    """R(t) of the uniform ball, by bisection of t(x)."""
    lo, hi = 1.0, 1e3
    for _ in range(200):
        x = (lo + hi) / 2
        if tau * (np.sqrt(x * (x - 1)) + np.log(np.sqrt(x) + np.sqrt(x - 1))) < t:
            lo = x
        else:
            hi = x
    return R0 * (lo + hi) / 2


print("uniform ball: R0 = %.1f mm, %g electrons (%.1f pC), tau = %.4f mm/c" % (R0, N, charge, tau))
print("t [mm/c] / sigma_X, sigma_Y, sigma_Z [mm] / closed form R(t)/sqrt(5) [mm]:")
for t, sx, sy, sz in table:
    print("  %6.1f %9.5f %9.5f %9.5f %9.5f" % (t, sx, sy, sz, radius(t) / np.sqrt(5)))
print("particles at the end: %d of %d" % (out.get_ngood(), n))

if plt is None:
    print("matplotlib is not installed: no picture")
else:
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(11, 4))
    ts = np.linspace(0, table[-1, 0], 100)
    ax.plot(ts, [radius(t) / np.sqrt(5) for t in ts], label="closed form R(t)/sqrt(5)")
    ax.plot(table[:, 0], table[:, 1:].mean(axis=1), "o", label="tracked rms size")
    ax.set_xlabel("t [mm/c]")
    ax.set_ylabel("rms size [mm]")
    ax.set_title("Coulomb explosion of a uniform ball")
    ax.legend()
    final = out.get_phase_space("%X %Z")
    bx.plot(final[:, 0], final[:, 1], ",")
    bx.set_aspect("equal")
    bx.set_xlabel("X [mm]")
    bx.set_ylabel("Z [mm]")
    bx.set_title("the ball at t = %.0f mm/c" % table[-1, 0])
    fig.tight_layout()
    fig.savefig("volume_space_charge.png", dpi=80)
    print("wrote volume_space_charge.png")
