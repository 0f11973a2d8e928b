#ifndef ZELVO_VOLUME_VOLUME_MOTION_HPP
#define ZELVO_VOLUME_VOLUME_MOTION_HPP

// The rules shared by a volume's integrator, its exact plane crossings and
// its table rows: the particle states, the plane test, the volume aperture,
// the ODE state and the right-hand side of the equations of motion.
//
// ODE state (10 components): X, Y, Z (mm), Px, Py, Pz (MeV/c), the change
// of the remaining proper lifetime since the state was loaded (mm/c; the
// lifetime itself may be infinite), Sx, Sy, Sz; the independent variable is the
// time t in mm/c.  With W = sqrt(m^2 + P^2) and beta = P/W:
//   dX/dt = beta,
//   dP/dt = Q (E + beta x cB) / 1e9          (E, cB in V/m; MeV/c per mm/c)
//   dlifetime/dt = -m/W                      (proper time, 1/gamma)
//   dS/dt = (Q/m) S x Omega / 1e9            (Thomas-BMT, a = (g-2)/2)
//   Omega = (a + 1/gamma) cB - a gamma/(gamma+1) (beta.cB) beta
//           - (a + 1/(gamma+1)) beta x E.
// A point inside the volume but outside its aperture, or one where the
// summed field is undefined (Ex NaN), answers GSL_EBADFUNC: the particle is
// lost there.  So does an interrupted loop (ZLV::interrupt_requested()):
// the caller then throws the interrupt (ZLV::check_interrupt_in_part())
// before it takes the answer for a loss.
//
// motion() is the same right-hand side for a caller that carries W and beta
// from step to step, so that they are computed once per step; it leaves the
// interrupt to its caller and f[6] (-m/W) alone.  Both give the same values,
// bit for bit.  field_at() and spin_motion() are its parts, for the leapfrog,
// whose kick (Boris's push) takes the fields themselves and the spin's
// derivative at the W and beta of its last drift.

#include <cmath>

#include <gsl/gsl_errno.h>

#include "beam/particle_selector.hpp"
#include "beam/particle_t.hpp"
#include "elements/element.hpp"
#include "numerics/frame.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"
#include "volume/volume_field_sum.hpp"

namespace ZLV {
namespace volume {

// Local z of a point (mm) in a frame: the third component of R^-1 (p - O).
inline double local_z(Frame const& f, StaticVector<3> const& p) { return f.to_local(p)[2]; }

// Between s0 and s1, both planes included.
inline bool inside_volume(Frame const& s0, Frame const& s1, StaticVector<3> const& p) {
  return local_z(s0, p) >= 0 && local_z(s1, p) <= 0;
}

// Alive and t0 <= t <= t1.
inline bool is_active(ParticleT const& p, double t_mm) { return p.is_valid() && p.t0 <= t_mm && t_mm <= p.t1; }

// The parameter record of one part's ODE system.
struct OdeParams {
  double mass = 0;  // MeV/c^2
  double Q = 0;     // e
  double a = 0;     // anomalous magnetic moment, NaN: spin not tracked
  Frame s0, s1;
  Element const* volume = nullptr;        // the Volume: its aperture, and its get_field without a field sum
  VolumeFieldSum const* field = nullptr;  // the volume's field sum of the run; null: Volume::get_field
};

// The GSL right-hand side; params is an OdeParams.
int equations_of_motion(double t_mm, double const y[], double f[], void* params);

// The summed field at (t, y) (E in V/m, B in T), or GSL_EBADFUNC for a point
// inside the volume but outside its aperture or where the field is
// undefined (Ex NaN), as above.
inline int field_at(double t_mm, double const y[], OdeParams const& P, Element::Field& EB) {
  // The aperture first: without one (the common case) no plane test at all.
  if (!P.volume->is_point_inside_aperture(y[0], y[1]) &&
      inside_volume(P.s0, P.s1, StaticVector<3>(y[0], y[1], y[2])))
    return GSL_EBADFUNC;
  EB = P.field != nullptr ? (*P.field)(y[0], y[1], y[2], t_mm) : P.volume->get_field(y[0], y[1], y[2], t_mm);
  if (std::isnan(EB.first[0])) return GSL_EBADFUNC;
  return GSL_SUCCESS;
}

// f[7..9], the Thomas-BMT derivative of the spin in y, for W and beta as
// below, E (V/m) and cB (V/m); 0 when the spin is not tracked.
inline void spin_motion(double const y[], double W, StaticVector<3> const& beta, StaticVector<3> const& E,
                        StaticVector<3> const& cB, double f[], OdeParams const& P) {
  constexpr double eV_per_MeV_per_mm = 1e9;  // (V/m) x e  ->  MeV per mm
  if (std::isnan(P.a)) {
    f[7] = f[8] = f[9] = 0;
    return;
  }
  const double gamma = W / P.mass, a = P.a;
  const StaticVector<3> Omega = (a + 1 / gamma) * cB - (a * gamma / (gamma + 1)) * dot(beta, cB) * beta -
                                (a + 1 / (gamma + 1)) * cross(beta, E);
  const StaticVector<3> dS = cross(StaticVector<3>(y[7], y[8], y[9]), Omega) * (P.Q / P.mass / eV_per_MeV_per_mm);
  f[7] = dS[0];
  f[8] = dS[1];
  f[9] = dS[2];
}

// f[0..5] and f[7..9] at (t, y) for W = norm4(m, Px, Py, Pz) and beta =
// (Px/W, Py/W, Pz/W) of y; GSL_SUCCESS or GSL_EBADFUNC as above.
inline int motion(double t_mm, double const y[], double W, StaticVector<3> const& beta, double f[],
                  OdeParams const& P) {
  constexpr double eV_per_MeV_per_mm = 1e9;  // (V/m) x e  ->  MeV per mm
  Element::Field EB;
  if (field_at(t_mm, y, P, EB) != GSL_SUCCESS) return GSL_EBADFUNC;
  f[0] = beta[0];
  f[1] = beta[1];
  f[2] = beta[2];
  StaticVector<3> const& E = EB.first;
  const StaticVector<3> cB = EB.second * ZLV::clight;  // V/m
  const StaticVector<3> F = E + cross(beta, cB);
  const double k = P.Q / eV_per_MeV_per_mm;
  f[3] = k * F[0];
  f[4] = k * F[1];
  f[5] = k * F[2];
  spin_motion(y, W, beta, E, cB, f, P);
  return GSL_SUCCESS;
}

// State vector from and to a particle record (mass, Q, a, ids, times
// untouched); store_state adds the proper-time change to the lifetime.
void load_state(ParticleT const& p, double y[10]);
void store_state(double const y[10], ParticleT& p);

}  // namespace volume
}  // namespace ZLV

// The selectors of a run.  Their time (and planes) are set between the
// parallel loops, never during one.
class ParticleSelector_exists : public ParticleSelector {
 public:
  using ParticleSelector::operator();
  explicit ParticleSelector_exists(double t_mm = 0) : t(t_mm) {}
  bool operator()(ParticleT const& p) const override { return ZLV::volume::is_active(p, t); }
  double t;  // mm/c
};

class ParticleSelector_is_inside_volume : public ParticleSelector {
 public:
  using ParticleSelector::operator();
  ParticleSelector_is_inside_volume(Frame const& s0_, Frame const& s1_) : s0(s0_), s1(s1_) {}
  bool operator()(ParticleT const& p) const override {
    return p.is_valid() && ZLV::volume::inside_volume(s0, s1, StaticVector<3>(p.X, p.Y, p.Z));
  }
  Frame s0, s1;
};

class ParticleSelector_exists_in_volume : public ParticleSelector {
 public:
  using ParticleSelector::operator();
  ParticleSelector_exists_in_volume(double t_mm, Frame const& s0_, Frame const& s1_) : t(t_mm), s0(s0_), s1(s1_) {}
  bool operator()(ParticleT const& p) const override {
    return ZLV::volume::is_active(p, t) && ZLV::volume::inside_volume(s0, s1, StaticVector<3>(p.X, p.Y, p.Z));
  }
  double t;  // mm/c
  Frame s0, s1;
};

#endif
