#include "magnets/sextupole.hpp"

#include <limits>

#include "magnets/drift_kick.hpp"
#include "magnets/thin_kick.hpp"
#include "elements/visitor.hpp"

namespace {

constexpr double mm2_per_m2 = ZLV::mm_per_m * ZLV::mm_per_m;
constexpr double m2_per_mm2 = 1 / mm2_per_m2;

}  // namespace

void Sextupole::accept_(Visitor& v) { v.visit(this); }
void Sextupole::accept_(ConstVisitor& v) const { v.visit(this); }

// The visitors' default for this kind: the generic visit.
void Visitor::visit(Sextupole* e) { visit(static_cast<Element*>(e)); }
void ConstVisitor::visit(Sextupole const* e) { visit(static_cast<Element const*>(e)); }

void Sextupole::autophase(Particle const& reference) {
  const double K = std::isnan(S) ? K2 : std::numeric_limits<double>::quiet_NaN();
  K2 = K;
  S = (reference.Pc / reference.Q) * K * length;
}

Element::Field Sextupole::get_field(double x_mm, double y_mm, double z_mm, double) const {
  // A thin sextupole acts through its kick alone: it has no field to integrate.
  if (length == 0) return {};
  if (z_mm < 0 || z_mm > ZLV::mm_per_m * length || std::fabs(x_mm) > half_width || std::fabs(y_mm) > half_height)
    return {};
  const double G = S / (length * ZLV::MeV_per_T_m * mm2_per_m2);  // T/mm^2
  return {static_E,
          static_B + StaticVector<3>(x_mm * y_mm * G, (x_mm - y_mm) * (x_mm + y_mm) * G / 2, 0.0)};
}

void Sextupole::track0(Particle& p, int start_step, int end_step, int N, unsigned long part) const {
  if (length != 0) {
    if (!ZLV::keeps_field_transverse(static_E, static_B)) {
      GenericField::track0(p, start_step, end_step, N, part);
      return;
    }
    // The transverse field of get_field.
    const double G = S / (length * ZLV::MeV_per_T_m * mm2_per_m2);  // T/mm^2
    ZLV::drift_kick_steps(*this, p, start_step, end_step, N, length, [&](double x, double y, double& Bx, double& By) {
      if (std::fabs(x) > half_width || std::fabs(y) > half_height) {
        Bx = By = 0;
        return;
      }
      Bx = static_B[0] + x * y * G;
      By = static_B[1] + (x - y) * (x + y) * G / 2;
    });
    return;
  }
  if (!is_particle_inside_aperture(p)) {
    p.lost_at(0);
    return;
  }
  // dPx = -Q f S (x^2 - y^2)/2, dPy = Q f S x y (x, y in m), f = (end - start)/N,
  // handed over as N dP and N.
  const double k = (end_step - start_step) * p.Q * S * m2_per_mm2;
  ZLV::apply_thin_kick(p, -k * (p.x - p.y) * (p.x + p.y) / 2, k * p.x * p.y, N);
}
