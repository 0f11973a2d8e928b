#ifndef ZELVO_ELEMENTS_OFFSET_HPP
#define ZELVO_ELEMENTS_OFFSET_HPP

// The placement of an element in a lattice entry: where the element's own
// frame sits and how it is turned relative to the element's nominal place on
// the reference path.  Seven doubles: the position o (mm) of the element
// frame's origin, relative to the nominal entrance point, and the unit
// quaternion q of its orientation (identity (1, 0, 0, 0)).  A point r of the
// element frame lies at o + q r q* in the lattice frame; a vector v turns to
// q v q*.
//
// Angles in rad: q = Rz(roll) Ry(yaw) Rx(pitch), roll about the longitudinal
// axis z, pitch about x, yaw about y.  The turn is taken about a pivot on the
// element's axis at its "entrance", "center" or "exit": the pivot stays in
// place.
//
// The frame changes move a whole beam onto a plane z = const of the other
// frame.  Alive particles are carried along straight lines to the plane;
// lost particles keep the place of their loss, S_lost (m), expressed along
// the frame they are in: along the element frame inside the element, as the
// bunch S of the lattice outside.  A particle that cannot reach the plane
// (no momentum towards it) is lost where it stands; a decayed particle (not
// alive, no place of loss) is left as it is.

#include <string>

#include "numerics/frame.hpp"
#include "numerics/rotation.hpp"
#include "numerics/static_vector.hpp"

class Beam;
class Bunch6d;
class Particle;

class Offset : public Frame {
 public:
  Offset() = default;
  explicit Offset(Frame const& f) : Frame(f) {}

  // length_m, x_m, y_m, z_m in m; angles in rad; reference "entrance",
  // "center" or "exit" (any other text is refused by check_reference and
  // changes nothing).
  void set_offsets(double length_m, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
                   double yaw_rad, std::string const& reference = "entrance");
  // Replaces the rotation and keeps the position, apart from the pivot shift
  // of "center" and "exit".
  void set_angles(double length_m, double roll_rad, double pitch_rad, double yaw_rad,
                  std::string const& reference = "entrance");

  bool is_identity() const;

  // A reference other than "entrance", "center" or "exit": "argument
  // 'reference' must be either 'entrance', 'center', or 'exit'" on
  // ZLV::error() and ZLV::ValueError.  The containers call it before they
  // change anything.
  static void check_reference(std::string const& reference);

  // Lattice frame to element frame: every particle onto the plane
  // z = 1000 S_m of the element frame (S_m = 0 forward, the element length
  // backward).
  void lab_to_element_frame(Beam& beam, double S_m) const;
  void lab_to_element_frame(Bunch6d& bunch, double S_m) const;
  // Element frame to lattice frame: particles leave the element frame on its
  // plane z = 1000 S_m (the element length forward, 0 backward) and are
  // carried to the plane z = 1000 S_m of the lattice frame.
  void element_to_lab_frame(Beam& beam, double S_m) const;
  void element_to_lab_frame(Bunch6d& bunch, double S_m) const;

  // One frame change of single particles, its constants taken once: what
  // lab_to_element_frame (into_element) or element_to_lab_frame does to each
  // particle of a bunch at S_b_m (m) with the plane S_m.  The bunch passes
  // use it, and so do containers that carry each particle through several
  // elements on its own.
  class Move {
   public:
    Move(Offset const& offset, double S_m, double S_b_m, bool into_element);
    void operator()(Particle& p) const;

   private:
    bool identity_, into_element_;
    double z_plane_, S_b_, shift_;  // mm, m, m
    Rotation R_;
    StaticVector<3> a_, b_;  // mm
  };

 private:
  enum class Direction { lab_to_element, element_to_lab };
  // Both frame changes: one parallel pass over the bunch, in the given
  // direction.
  void change_frame(Bunch6d& bunch, double S_m, Direction direction) const;
  // The pivot p (mm) of a reference (check_reference refuses an unknown one).
  static StaticVector<3> pivot(double length_m, std::string const& reference);
};

#endif
