"""First steps with Zelvo: import the module and look at its settings."""

import Zelvo

print("Zelvo", Zelvo.ZELVO_VERSION)
print("threads:", Zelvo.cvar.number_of_threads, "of", Zelvo.cvar.max_number_of_threads)
print("random generator:", Zelvo.rng_get())
print("electron mass: %.8f MeV/c^2, 1 ns = %.6f mm/c" % (Zelvo.cvar.electronmass, Zelvo.cvar.ns))
