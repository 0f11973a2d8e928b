#ifndef ZELVO_MAGNETS_CORRECTOR_HPP
#define ZELVO_MAGNETS_CORRECTOR_HPP

// A horizontal and vertical steering magnet: a Multipole with one order-0
// coefficient, visited as a Multipole.
//
// Its strengths (hx, hy), in T mm, are the integrated dipole fields that
// kick a particle of charge Q by dPx = 0.299792458 Q hx and
// dPy = -0.299792458 Q hy (MeV/c) per pass: the order-0 strength is
// S_0 = -0.299792458 hx + i 0.299792458 hy.  Its kicks (hkick, vkick) in
// mrad for a reference P/q are the same coefficient as the normalised
// KnL_0 = -hkick/1000 + i vkick/1000: a particle of that P/q turns by hkick
// horizontally and by -vkick vertically.  The strengths equal the kicks for
// P/q = 299.792458 MeV/c (a rigidity of 1 T m).
//
// A corrector left without coefficient (an empty list set through the
// Multipole setters) reads (0, 0) as kick and strength.

#include <memory>

#include "magnets/multipole.hpp"
#include "numerics/static_vector.hpp"

class Corrector : public Multipole {
 public:
  // Length in m, strengths hx, hy in T mm; 10 integration steps.
  explicit Corrector(double length_m = 0, double hx_T_mm = 0, double hy_T_mm = 0);
  // Length in m and kicks (mrad) for the reference P/q (MeV/c per unit charge).
  Corrector(double length_m, double P_over_q, double hkick_mrad, double vkick_mrad);

  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  ~Corrector() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Corrector>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Corrector); }

  // Kicks in mrad for P/q; the corrector then holds that one coefficient.
  void set_kick(double P_over_q, double hkick_mrad, double vkick_mrad);
  StaticVector<2> get_kick(double P_over_q) const;  // (hkick, vkick), mrad
  // Strengths in T mm; the corrector then holds that one coefficient.
  void set_strength(double hx_T_mm, double hy_T_mm);
  StaticVector<2> get_strength() const;  // (hx, hy), T mm
  // The strengths grow by (dhx, dhy) T mm and any further coefficient is
  // dropped; a corrector without coefficient gets the strengths (dhx, dhy).
  void vary_strength(double dhx_T_mm, double dhy_T_mm);
};

#endif
