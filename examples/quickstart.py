"""First steps with Zelvo: make an electron bunch from Twiss parameters,
drift it, and watch the beam size grow as the optics predict."""

import numpy as np

import Zelvo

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

# In a drift the Twiss functions evolve as beta(s) = beta0 - 2 alpha0 s +
# gamma0 s^2, so sigma_x(s) = sigma_x(0) sqrt(beta(s)/beta0); start from the
# bunch's own measured optics.
print("   S [m]   sigma_x [mm]   expected [mm]")
info0 = bunch.get_info()
b0, a0 = info0.beta_x, info0.alpha_x
g0 = (1 + a0 * a0) / b0
for step in range(5):
    info = bunch.get_info()
    s = info.S
    expected = info0.sigma_x * np.sqrt((b0 - 2 * a0 * s + g0 * s * s) / b0)
    print("%8.2f %14.4f %15.4f" % (info.S, info.sigma_x, expected))
    bunch.drift(1.0)  # metres

phase_space = bunch.get_phase_space("%x %xp %y %yp")
print("phase space:", phase_space.shape, "emittance x: %.3f mm mrad" % bunch.get_info().emitt_x)
