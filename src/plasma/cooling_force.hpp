#ifndef ZELVO_PLASMA_COOLING_FORCE_HPP
#define ZELVO_PLASMA_COOLING_FORCE_HPP

// Tables of the velocity integrand of the electron-cooling force, for an
// electron gas whose velocities are Gaussian with a transverse spread sigma_t
// (the same in x and y) and a longitudinal spread sigma_l (units of c), as
// functions of the ion's transverse speed vt and longitudinal velocity vl
// relative to the electrons' mean motion:
//
//   unmagnetized            < D/|D|^3 >,  D = (vt - ve_x, -ve_y, vl - ve_z),
//                           over the whole electron distribution
//                           (Chandrasekhar's dynamical friction integrand);
//   magnetized intermediate < (t, u)/r^3 >,  u = vl - ve_z, r = |(t, u)|,
//   magnetized large        < (t (t^2 - u^2)/(2 r^5), u t^2/r^5) >,
//                           both over the longitudinal electron velocities
//                           only (electrons tied to the field lines).
//
// Each table has 80 transverse x 160 longitudinal nodes: transverse from 0 to
// 10 sigma, longitudinal from -10 sigma to +10 sigma, sigma = max(sigma_t,
// sigma_l) for the unmagnetized table and sigma_l for the magnetized ones.  A
// node value is the compensated (Kahan) mean of its contributions over a
// fixed quasi-random electron sample (Halton points mapped to normal
// deviates cut at 5 sigma), leaving out contributions with a component of
// magnitude >= 1/(0.01 sigma_min^2) (the close collisions that the Coulomb
// logarithm's smallest impact parameter excludes); a node whose every
// contribution is left out holds NaN.  Tables are deterministic: the same
// spreads give the same bits on every build and for every thread count.
//
// Values are in (units of c)^-2, each a pair (transverse, longitudinal).  The
// readers interpolate bilinearly inside a table (vt <= vt_max and
// vl_min <= vl <= vl_max, bounds included) and return the closed-form
// asymptote of the model outside: (vt, vl)/|v|^3 for the unmagnetized and
// intermediate tables, (vt (vt^2 - vl^2)/(2 |v|^5), vl vt^2/|v|^5) for the
// large one, (0, 0) at the origin.  The readers are const and may run on
// many threads at once.
//
// Building evaluates 3 x 12800 x samples contributions, split by whole
// transverse rows over the system's parallel loop (at most 80 parts).  It
// writes "pre-computing the cooling force... " and "done!" on ZLV::info()
// and, when DEBUG is set, the three table dumps of plasma/debug_dump.hpp.
// Spreads that are not positive finite numbers are refused (ZLV::EXCEPTION)
// before anything is computed.

#include <cstddef>

#include "numerics/mesh2d.hpp"
#include "numerics/static_vector.hpp"

class CoolingForce {
 public:
  using Table = TMesh2d_LINT<StaticVector<2>>;
  static constexpr std::size_t transverse_nodes = 80;
  static constexpr std::size_t longitudinal_nodes = 160;
  static constexpr std::size_t default_samples = 100000;

  // Placeholder tables (4 x 4 zeros); axes and spreads unset.
  CoolingForce();
  // Built for these spreads (units of c); `samples` electron velocities
  // (fewer only to test the build quickly).
  CoolingForce(double sigma_t, double sigma_l, std::size_t samples = default_samples);

  // (Re)builds every field for these spreads.
  void init_cooling_force(double sigma_t, double sigma_l, std::size_t samples = default_samples);

  // vt >= 0 a transverse speed, vl a signed longitudinal velocity (units of
  // c); (transverse, longitudinal) in c^-2.
  StaticVector<2> cooling_force_unmagnetized(double vt, double vl) const;
  StaticVector<2> cooling_force_magnetized_intermediate(double vt, double vl) const;
  StaticVector<2> cooling_force_magnetized_large(double vt, double vl) const;

  double get_sigma_t() const { return sigma_t; }
  double get_sigma_l() const { return sigma_l; }
  Table const& get_unmagnetized() const { return F_unmagnetized; }
  Table const& get_magnetized_intermediate() const { return F_magnetized_intermediate; }
  Table const& get_magnetized_large() const { return F_magnetized_large; }
  // The axes: first node, last node and spacing of each.
  struct Axis {
    double min = 0, max = 0, step = 0;
  };
  Axis transverse_axis() const { return t_axis; }
  Axis longitudinal_axis() const { return l_axis; }
  Axis transverse_axis_magnetized() const { return t_axis_mag; }
  Axis longitudinal_axis_magnetized() const { return l_axis_mag; }

  // The asymptotes of the models (also the readers' values outside).
  static StaticVector<2> coulomb_asymptote(double vt, double vl);
  static StaticVector<2> magnetized_large_asymptote(double vt, double vl);

 private:
  void write_dumps() const;

  Table F_unmagnetized;
  Axis t_axis, l_axis;
  Table F_magnetized_intermediate;
  Table F_magnetized_large;
  Axis t_axis_mag, l_axis_mag;
  double sigma_t = 0, sigma_l = 0;
};

#endif
