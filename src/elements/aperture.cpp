#include "elements/aperture.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/messages.hpp"

namespace {
constexpr double pi = 3.14159265358979323846;
}  // namespace

void Aperture::set_aperture(double x_m, double y_m, char const* shape_name) {
  ax = 1000 * x_m;
  ay = y_m == -1 ? ax : 1000 * y_m;
  set_aperture_shape(shape_name);
}

void Aperture::set_aperture_shape(char const* shape_name) {
  const char* name = shape_name != nullptr ? shape_name : "";
  if (std::strcmp(name, "circular") == 0)
    shape = CIRCULAR;
  else if (std::strcmp(name, "rectangular") == 0)
    shape = RECTANGULAR;
  else if (std::strcmp(name, "none") == 0)
    shape = NONE;
  else
    ZLV::error() << "unknown aperture shape '" << name
                 << "'. Valid options are: 'none', 'rectangular', and 'circular'.\n";
}

char const* Aperture::get_aperture_shape() const {
  switch (shape) {
    case CIRCULAR: return "circular";
    case RECTANGULAR: return "rectangular";
    default: return "none";
  }
}

double Aperture::get_aperture_area() const {
  switch (shape) {
    case RECTANGULAR: return 4 * ax * ay / 1e6;
    case CIRCULAR: return pi * ax * ay / 1e6;
    default: return std::numeric_limits<double>::infinity();
  }
}
