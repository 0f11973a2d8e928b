/*
 * Maps shape names to codes and back, stores half sizes in mm and computes the area of the
 * opening. Both setters resolve the name through shape_of before they write a member.
 */
#include "elements/aperture.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/constants.hpp"
#include "runtime/failure.hpp"

namespace {
constexpr double mm2_per_m2 = ZLV::mm_per_m * ZLV::mm_per_m;
}  // namespace

namespace {
// The shape of a name; a name of none is refused before anything changes.
int shape_of(char const* shape_name) {
  // Null is replaced because std::strcmp must not receive it.
  const char* name = shape_name != nullptr ? shape_name : "";
  if (std::strcmp(name, "circular") == 0) return Aperture::CIRCULAR;
  if (std::strcmp(name, "rectangular") == 0) return Aperture::RECTANGULAR;
  if (std::strcmp(name, "none") == 0) return Aperture::NONE;
  ZLV::fail_value(std::string("unknown aperture shape '") + name +
                  "'. Valid options are: 'none', 'rectangular', and 'circular'.");
}
}  // namespace

void Aperture::set_aperture(double x_m, double y_m, char const* shape_name) {
  const int new_shape = shape_of(shape_name);
  ax = ZLV::mm_per_m * x_m;
  // The -1 is compared in metres, before scaling: x_m = 0.02 with y_m = -1 gives 20 mm in both
  // planes.
  ay = y_m == -1 ? ax : ZLV::mm_per_m * y_m;
  shape = new_shape;
}

void Aperture::set_aperture_shape(char const* shape_name) { shape = shape_of(shape_name); }

char const* Aperture::get_aperture_shape() const {
  switch (shape) {
    case CIRCULAR: return "circular";
    case RECTANGULAR: return "rectangular";
    default: return "none";
  }
}

double Aperture::get_aperture_area() const {
  switch (shape) {
    // Half sizes of 20 and 10 mm give 800 mm^2, or 8e-4 m^2.
    case RECTANGULAR: return 4 * ax * ay / mm2_per_m2;
    case CIRCULAR: return ZLV::pi * ax * ay / mm2_per_m2;
    default: return std::numeric_limits<double>::infinity();
  }
}
