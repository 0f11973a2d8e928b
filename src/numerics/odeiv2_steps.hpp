#ifndef ZELVO_NUMERICS_ODEIV2_STEPS_HPP
#define ZELVO_NUMERICS_ODEIV2_STEPS_HPP

// Two step types of our own for GSL's ODE framework, in the form GSL uses for
// its own (gsl_odeiv2_step_rk4 ...), so that they can be handed to
// gsl_odeiv2_step_alloc and gsl_odeiv2_driver_alloc_*_new.
//
// The state vectors of the particle integrators have ten components:
//   0..2  coordinates (x, y, t along s; or X, Y, Z in time)
//   3..5  momenta Px, Py, Pz
//   6     remaining proper lifetime
//   7..9  spin
//
// Both steps keep no state and allocate nothing (alloc returns a non-null
// dummy and free does nothing), so any number of drivers may step at once.
// They write y, yerr and dydt_out only when every evaluation of the
// right-hand side succeeded; a non-zero status of the right-hand side is
// returned unchanged with all outputs as they were on entry.  A dimension
// they do not serve is refused with GSL_EBADLEN, before anything is read.

#include <cstddef>

#include <gsl/gsl_odeiv2.h>

// "rk2": Kutta's explicit third-order Runge-Kutta formula with the embedded
// midpoint rule as error estimate, a Runge-Kutta 2(3) pair (W. Kutta 1901;
// Hairer, Norsett, Wanner, Solving Ordinary Differential Equations I, II.1):
//   k1 = f(t, y), k2 = f(t + h/2, y + h/2 k1), k3 = f(t + h, y + h (2 k2 - k1))
//   y <- y + h (k1 + 4 k2 + k3)/6,   yerr = h (k2 - (k1 + 4 k2 + k3)/6).
// The propagated solution is of third order; the reported order is 2, the
// order of the error estimate, which is what GSL's step control needs.
// Serves states of 1 to 10 components; uses a derivative supplied on entry
// and gives the exact derivative at the new state on exit.
extern const gsl_odeiv2_step_type* const my_odeiv2_step_rk2;

// "yoshida4": Yoshida's fourth-order composition of three kick-drift-kick
// leapfrogs, with weights w1 = 1/(2 - 2^(1/3)) and w0 = -2^(1/3)/(2 - 2^(1/3))
// (H. Yoshida, Phys. Lett. A 150 (1990) 262):
//   kick c1 h, drift d1 h, kick c2 h, drift d2 h, kick c2 h, drift d1 h, kick c1 h
//   with c1 = w1/2, c2 = (w0 + w1)/2, d1 = w1, d2 = w0.
// To stay of fourth order when the force depends on the momenta (magnetic
// fields) the composition runs in an extended phase space (P. Pihajoki,
// Celest. Mech. Dyn. Astr. 121 (2015) 211): two copies W and Z of the state
// start at y; a kick moves W by c h f(Z), a drift moves Z by d h f(W), so that
// every partial flow is exact and the drift always sees the momenta just
// kicked.  The new state takes components 3..5 (momenta) from W and all others
// (coordinates, lifetime, spin) from Z.  For a force that depends on the
// coordinates only and velocities that depend on the momenta only, this is
// exactly the symplectic kick-drift composition.
// yerr is always 0 (there is no error estimate), so under GSL's step control a
// driver takes the steps the caller schedules.  A step needs six evaluations,
// one more for the derivative on entry when none is supplied and one more for
// the derivative on exit when it is asked for; GSL's driver supplies the first
// from the second of the step before, so seven per step.  The derivative on
// exit is the exact one at the new state.  Serves states of 6 to 10
// components.
extern const gsl_odeiv2_step_type* const gsl_odeiv2_step_yoshida4;

#endif
