#ifndef ZELVO_VOLUME_VOLUME_HARD_EDGES_HPP
#define ZELVO_VOLUME_VOLUME_HARD_EDGES_HPP

// The end planes of the fields that start and stop hard-edged in a volume,
// and the kicks a particle gets where it crosses one: the hard-edge
// solenoids (radius 0, magnets/solenoid.hpp), and the field elements with
// end-field kicks on (GenericField::enable_end_fields; the pillbox cavity
// and the standing- and travelling-wave structures have them on by
// default) whose field is not zero.
//
// Between its end planes such a solenoid is a uniform B0 along its axis;
// at each end plane its radial field Br = -(r/2) dBz/dz is a delta
// function, whose impulse is, in the solenoid's frame,
//   dPx = Q (dBz/2) y,  dPy = -Q (dBz/2) x   (Q in e, dBz in T, x, y in m,
//                                             P in MeV/c times 299.792458)
// with dBz = +B0 into the field and -B0 out of it, and |P| unchanged (a
// magnetic field does no work, so Pz follows).  These are the fringe kicks
// of the s-based hard-edge map (cos KL, -K sin KL, rotation KL); the spin
// sees the body field only, as in that map.
//
// A field element's field is cut at its end planes (volume_field_sum.hpp),
// so that its longitudinal fields jump there; Maxwell's equations then ask
// for the radial fields Er = -(r/2) dEz/dz and Br = -(r/2) dBz/dz, delta
// functions on the plane (div E = 0, div B = 0 next to the axis).  A
// particle crossing the plane at the time t gets their impulse, with the
// jumps dEz and dBz along +z the element's axial fields Ez(0, 0, z, t) and
// Bz(0, 0, z, t) read just inside the plane (+ at the entrance, - at the
// exit):
//   dPx,y = -Q (dEz/2) (x, y) / |beta_z|   (Q in e, dEz in V/m, x, y in m,
//                                           P in MeV/c times 1e6)
// (the time spent on the plane is 1/|v_z| whichever way the particle
// crosses it; Pz is unchanged, the energy changes by v . dP; backward in
// time the impulse is taken away), and the magnetic one of the solenoid
// with dBz.  To first order these are
// the end-field kicks the element gives as a lattice element (its Ez x /
// beta_z and c Bz y), so that a volume and a lattice move a particle
// through it alike.  The jump is that of a field starting from nothing: a
// structure whose entrance is a cathode (the field ends on metal there, its
// surface charge in place of the radial field) takes disable_end_fields(),
// in a volume as in a lattice.  Boundless placements have no end planes.
//
// A run keeps every record before a chunk (keep).  After the chunk, a
// record whose start and end lie on two sides of an end plane is done again
// (apply): from its start, the crossing of the plane it meets first (by the
// straight-line estimate) is found by integrating onto the plane with the
// run's GSL crossing driver, the kick is given there, and the rest of the
// chunk is integrated from the crossing time, by the run's own integrator
// (the record's window opened there; for the leapfrog, by the crossing
// driver), until no plane is crossed any more.
// A plane crossed twice within one chunk (a particle turned back), or
// crossed again after its kick, is not seen.  A particle on a plane at the start of a chunk counts as on the
// side it comes from, so that one started on an entrance plane gets its
// entrance kick.  Runs without such planes keep nothing and do nothing.

#include <cstddef>
#include <functional>
#include <vector>

#include <gsl/gsl_odeiv2.h>

#include "beam/beam_t.hpp"
#include "beam/particle_t.hpp"
#include "numerics/frame.hpp"
#include "volume/volume_motion.hpp"

class Volume;
class VolumeStepBound;

class HardEdgeFaces {
 public:
  // The end planes of the hard-edge solenoids and of the field elements
  // with end-field kicks among v's placements.
  explicit HardEdgeFaces(Volume const& v);
  bool empty() const { return faces.empty(); }

  // The records of every bunch before a chunk.
  void keep(BeamT const& beam);

  // What a run lends for the records done again.
  struct Hooks {
    // Integrates a record over the chunk, within its window [t0, t1], with
    // the run's own integrator (bunch and record index, loop part); empty:
    // the crossing driver integrates the rest of the chunk, in steps of at
    // most |dt| (for an integrator whose first step in a window opened
    // inside one of its steps is not its own).
    std::function<void(ParticleT&, std::size_t, std::size_t, std::size_t)> integrate;
    // The GSL driver of a part and its ODE parameters (the particle's mass,
    // charge and moment are set here before each use).
    std::function<gsl_odeiv2_driver*(std::size_t)> driver;
    std::function<ZLV::volume::OdeParams&(std::size_t)> params;
    // The run's bound on each step of the driver (volume_step_bound.hpp), so
    // that the steps done again pass no element either; none: unbounded.
    VolumeStepBound const* bound = nullptr;
  };
  // Gives the kicks of the chunk [t_start, t_end] (mm/c; the run's step dt,
  // negative backward) to every record that crossed an end plane in it.
  void apply(BeamT& beam, double t_start, double t_end, double dt, std::size_t threads, Hooks const& hooks);

  std::size_t size() const { return faces.size(); }
  // A record at ys (time ts, mm/c) brought back onto a plane of the run
  // (s0, s1, a screen) at yp (time tp) by an integration that passed end
  // planes without their kicks: when an end plane lies between the two
  // states, ys is brought back onto the one nearest to it (driver d, the
  // run's bound) and that plane's kick taken away there (charge Q in e,
  // mass in MeV/c^2, the run's step dt); false when none lies between.
  bool back_over_face(double ys[10], double& ts, double const yp[10], double tp, double Q, double mass, double dt,
                      gsl_odeiv2_driver* d, VolumeStepBound const* bound) const;

 private:
  struct Face {
    Frame frame;   // the element's field frame; the plane is local z = z_face
    double z_face;  // mm: 0 (entrance) or the length (exit)
    double B_in;    // T: a solenoid's jump of Bz crossing the plane along +z local
    // A field element's face: the jumps are its axial fields at local z =
    // z_inside (mm), times side (+1 entrance, -1 exit); null for a solenoid.
    Element const* field;
    double z_inside;
    double side;
  };
  // Local z of a point from face f's plane.
  double from_face(std::size_t f, double const y[10]) const;
  // Whether the record at y (moving with y[3..5], backward in time when dt <
  // 0) is on the far side of face f: a point on the plane is on the near side.
  bool beyond(std::size_t f, double const y[10], double dt) const;
  // The kick of face f at y, crossed at the time t (mm/c), for a record of
  // charge Q (e) and mass (MeV/c^2).
  void kick(std::size_t f, double y[10], double Q, double mass, double t, double dt) const;
  // Integrates y from t onto face f's plane, within [t, t_end]; false when the
  // driver fails (the record is then lost at t).
  bool onto_face(std::size_t f, double& t, double y[10], double mass, double t_end, double dt, gsl_odeiv2_driver* d,
                 VolumeStepBound const* bound) const;
  // One try of it in steps of at most h_max (mm/c).
  bool onto_face_in_steps(std::size_t f, double& t, double y[10], double mass, double t_end, double dt, double h_max,
                          gsl_odeiv2_driver* d, VolumeStepBound const* bound) const;
  void redo(ParticleT& p, ParticleT const& start, std::size_t b, std::size_t i, std::size_t part, double t_start,
            double t_end, double dt, Hooks const& hooks) const;

  std::vector<Face> faces;
  std::vector<std::vector<ParticleT>> kept;
};

#endif
