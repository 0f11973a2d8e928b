#ifndef ZELVO_ELEMENTS_APERTURE_HPP
#define ZELVO_ELEMENTS_APERTURE_HPP

// The transverse opening of an element.  Half sizes in mm (given in m at the
// setters); -1 means "not set".  The aperture is active when its shape is not
// "none" and both half sizes are set; an inactive aperture contains every
// point.  Inside rule, strict, with a NaN coordinate outside:
//   rectangular   ax > |x| and ay > |y|
//   circular      ax^2 ay^2 > ay^2 x^2 + ax^2 y^2   (an ellipse of half axes ax, ay)

#include <cmath>

#include "runtime/constants.hpp"

class Aperture {
 public:
  enum Shape : int { NONE = 0, RECTANGULAR = 1, CIRCULAR = 2 };

  double ax = -1;  // half size of the opening in x, mm
  double ay = -1;  // half size of the opening in y, mm
  int shape = NONE;

  virtual ~Aperture() = default;

  // ax = 1000 x_m; ay = 1000 y_m, or ax when y_m is -1; then the shape.
  // An unknown shape throws as set_aperture_shape does, before anything
  // changes.
  void set_aperture(double x_m, double y_m = -1, char const* shape_name = "circular");
  // "circular", "rectangular" or "none"; any other text throws
  // ZLV::ValueError (its reason on ZLV::error()) and the shape is kept.
  void set_aperture_shape(char const* shape_name);
  char const* get_aperture_shape() const;
  // m^2: +inf without a shape.
  double get_aperture_area() const;

  void set_aperture_x(double x_m) { ax = ZLV::mm_per_m * x_m; }
  void set_aperture_y(double y_m) { ay = ZLV::mm_per_m * y_m; }
  double get_aperture_x() const { return ax / ZLV::mm_per_m; }  // m
  double get_aperture_y() const { return ay / ZLV::mm_per_m; }  // m

  bool is_active() const { return shape != NONE && ax != -1 && ay != -1; }
  // (x, y) in mm.
  bool is_point_inside_aperture(double x_mm, double y_mm) const {
    if (!is_active()) return true;
    if (shape == RECTANGULAR) return ax > std::fabs(x_mm) && ay > std::fabs(y_mm);
    const double ax2 = ax * ax, ay2 = ay * ay;
    return ax2 * ay2 > ay2 * x_mm * x_mm + ax2 * y_mm * y_mm;
  }
  // Inside with a margin of 2^-30 of the half sizes (2^-30 of the ellipse's
  // form), false for a NaN: a straight line whose two ends pass is inside at
  // every point between them, also as rounded (both shapes are convex, and a
  // point of the line computed from its start lies within a few ulps of it).
  // (well_inside_keep: the share of the half sizes, or of the ellipse's
  // form, that passes; the vector kernels take the same.)
  static constexpr double well_inside_keep = 1 - 0x1p-30;
  bool is_point_well_inside_aperture(double x_mm, double y_mm) const {
    if (!is_active()) return true;
    constexpr double keep = well_inside_keep;
    if (shape == RECTANGULAR) return keep * ax > std::fabs(x_mm) && keep * ay > std::fabs(y_mm);
    const double ax2 = ax * ax, ay2 = ay * ay;
    return keep * (ax2 * ay2) > ay2 * x_mm * x_mm + ax2 * y_mm * y_mm;
  }
};

#endif
