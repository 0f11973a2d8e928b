#ifndef ZELVO_VOLUME_VOLUME_HARD_EDGES_HPP
#define ZELVO_VOLUME_VOLUME_HARD_EDGES_HPP

// The end planes of the hard-edge solenoids placed in a volume (radius 0,
// magnets/solenoid.hpp) and the kicks a particle gets where it crosses one.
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
// entrance kick.  Runs without such solenoids keep nothing and do nothing.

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
  // The end planes of the hard-edge solenoids among v's placements.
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

 private:
  struct Face {
    Frame frame;   // the solenoid's field frame; the plane is local z = z_face
    double z_face;  // mm: 0 (entrance) or the length (exit)
    double B_in;    // T: the jump of Bz crossing the plane along +z local
  };
  // Local z of a point from face f's plane.
  double from_face(std::size_t f, double const y[10]) const;
  // Whether the record at y (moving with y[3..5], backward in time when dt <
  // 0) is on the far side of face f: a point on the plane is on the near side.
  bool beyond(std::size_t f, double const y[10], double dt) const;
  // The kick of face f at y (the record's charge Q).
  void kick(std::size_t f, double y[10], double Q, double dt) const;
  // Integrates y from t onto face f's plane, within [t, t_end]; false when the
  // driver fails (the record is then lost at t).
  bool onto_face(std::size_t f, double& t, double y[10], double mass, double t_end, double dt, gsl_odeiv2_driver* d,
                 VolumeStepBound const* bound) const;
  void redo(ParticleT& p, ParticleT const& start, std::size_t b, std::size_t i, std::size_t part, double t_start,
            double t_end, double dt, Hooks const& hooks) const;

  std::vector<Face> faces;
  std::vector<std::vector<ParticleT>> kept;
};

#endif
