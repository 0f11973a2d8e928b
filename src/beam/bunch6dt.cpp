/*
 * Builds time-based bunches from matrices or s-based bunches, and implements their record storage,
 * basic queries and simple changes. The matrix constructors fill the records through the shared
 * layout readers and then check them, while both conversions from an s-based bunch go through one
 * parallel routine that turns each Particle into a ParticleT and differ only in where they place
 * it. The queries are single passes over the particle list, and lost records are skipped there
 * rather than erased. Records leave that list for the lost list only when remove_lost_particles is
 * called.
 */
#include "beam/bunch6dt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gsl/gsl_randist.h>

#include "beam/bunch_records.hpp"
#include "beam/bunch_temperature.hpp"
#include "beam/kahan_sum.hpp"
#include "beam/matrix_layouts.hpp"
#include "beam/safe_norms.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// As a t_lost value, NaN means "not lost". It compares unequal even to itself, so test for it with
// std::isnan.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// The time-based record of an s-based particle placed at the position X
// (mm) with its momentum and spin turned by R (the identity on a plane
// Z = const of the lab).
ParticleT time_based(Particle const& p, StaticVector<3> const& X, Rotation const& R, bool backward) {
  ParticleT q;
  q.mass = p.mass;
  q.Q = p.Q;
  q.N = p.N;
  q.lifetime = p.lifetime;
  q.set_id(p.get_id());
  q.set_pdg_id(p.get_pdg_id());
  q.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  q.X = X[0];
  q.Y = X[1];
  q.Z = X[2];
  // Pc is shared out along the direction (xp, yp, 1000). With xp = 750 and yp = 0 the length is
  // 1250, so Pz = 0.8 Pc and Px = 0.6 Pc.
  const double Pz = ZLV::mrad_per_rad * p.Pc / ZLV::hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  const StaticVector<3> P =
      R.rotate(StaticVector<3>(p.xp * Pz / ZLV::mrad_per_rad, p.yp * Pz / ZLV::mrad_per_rad, Pz));
  q.Px = P[0];
  q.Py = P[1];
  q.Pz = P[2];
  const StaticVector<3> S = R.rotate(p.get_Sx_Sy_Sz());
  q.Sx = S[0];
  q.Sy = S[1];
  q.Sz = S[2];
  if (backward) {
    q.t0 = -infinity;
    q.t1 = p.t;
  } else {
    q.t0 = p.t;
    q.t1 = infinity;
  }
  q.t_lost = p.is_valid() ? nan_value : p.t;
  return q;
}

}  // namespace

// ---------------------------------------------------------------- construction

Bunch6dT::Bunch6dT(std::size_t n) : particles(ZLV::affordable_records<ParticleT>(n, "Bunch6dT()")) {}

Bunch6dT::Bunch6dT(double mass, double population, double Q, MatrixNd const& M) {
  // The read has to come first: it creates the records that give_species then completes, and the
  // final check needs mass and charge in place.
  ZLV::matrix_layouts::read(ZLV::matrix_layouts::bunch6dt_species_constructor, M, particles);
  ZLV::matrix_layouts::give_species(particles, mass, population, Q, M.rows());
  ZLV::bunch_records::warn_if_untrackable(particles, "Bunch6dT()");
}

Bunch6dT::Bunch6dT(MatrixNd const& M) {
  if (!ZLV::matrix_layouts::read(ZLV::matrix_layouts::bunch6dt_records_constructor, M, particles)) return;
  ZLV::bunch_records::warn_if_untrackable(particles, "Bunch6dT()");
  // The bunch starts at the earliest emission time (0 when none is finite).
  double t_first = infinity;
  // A t0 of -inf wins this minimum, so {3, 5} starts the bunch at 3 but {-inf, 5} starts it at 0.
  // A NaN t0 fails the comparison and is passed over.
  for (ParticleT const& p : particles)
    if (p.t0 < t_first) t_first = p.t0;
  t = std::isfinite(t_first) ? t_first : 0.0;
}

namespace {

// to = the records of bunch as time_based makes them, each placed at
// place(p): storage made ready on every thread (prepare_storage) and the
// records converted in parallel, each on its own (the same bits on any
// thread count).
template <class Place>
void convert_records(std::vector<ParticleT>& to, Bunch6d const& bunch, Rotation const& R, bool backward,
                     Place const& place) {
  const std::size_t n = bunch.size();
  // The order matters: reserve obtains the memory without constructing records, prepare_storage
  // works on that raw block, and resize then constructs inside it without reallocating. Resizing
  // first would have the calling thread write the whole block before the others reach it.
  to.reserve(n);
  ZLV::bunch_records::prepare_storage(to.data(), n * sizeof(ParticleT));
  to.resize(n);
  ParticleT* const out = to.data();
  // Each index writes only its own slot, so no locking is needed. The place function is called
  // from several threads at once and must not change shared state.
  ZLV::parallel_for(n, [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      Particle const& p = bunch.get_particle(i);
      out[i] = time_based(p, place(p), R, backward);
    }
  });
}

}  // namespace

Bunch6dT::Bunch6dT(Bunch6d const& bunch, double S_m, bool backward) {
  const double Z_mm = ZLV::mm_per_m * (std::isnan(S_m) ? bunch.get_S() : S_m);
  convert_records(particles, bunch, Rotation(), backward,
                  [Z_mm](Particle const& p) { return StaticVector<3>(p.x, p.y, Z_mm); });
  // With the earliest time forward, no alive particle has a t0 before the bunch time; with the
  // latest time backward, none has a t1 after it.
  t = backward ? bunch.get_t_max() : bunch.get_t_min();
}

Bunch6dT::Bunch6dT(Bunch6d const& bunch, Frame const& frame, bool backward) {
  // Positions take the full frame transform, origin included, whereas momentum and spin are
  // directions and take only the rotation.
  convert_records(particles, bunch, frame.get_rotation(), backward,
                  [&frame](Particle const& p) { return frame.to_parent(StaticVector<3>(p.x, p.y, 0.0)); });
  t = backward ? bunch.get_t_max() : bunch.get_t_min();
}

Bunch6dT Bunch6dT::copy_for_run(Bunch6dT const& other) {
  // Members are copied by hand, so a new data member must be added here too. The statistics
  // scratch is left out because its content means nothing between calls.
  Bunch6dT b;
  b.t = other.t;
  b.coasting_length = other.coasting_length;
  b.lost_particles = other.lost_particles;
  ZLV::bunch_records::copy_for_run(b.particles, other.particles);
  return b;
}

// --------------------------------------------------------------------- storage

void Bunch6dT::clear() {
  particles.clear();
  coasting_length = 0;
  t = 0;
}

void Bunch6dT::append(Bunch6dT const& other) { ZLV::bunch_records::append(particles, other.particles); }

// The temporary bunch is complete before anything is appended, so a matrix it rejects leaves this
// one untouched. Its bunch time is discarded, even if the new records are emitted earlier than t.
void Bunch6dT::append(MatrixNd const& M) { append(Bunch6dT(M)); }

void Bunch6dT::set_phase_space(MatrixNd const& M) {
  ZLV::matrix_layouts::read(ZLV::matrix_layouts::bunch6dt_set_phase_space, M, particles);
}

// --------------------------------------------------------------------- queries

std::size_t Bunch6dT::get_ngood(ParticleSelector const& sel) const { return ZLV::bunch_records::count_selected(particles, sel); }

std::size_t Bunch6dT::get_nlost() const { return ZLV::bunch_records::count_lost(particles); }

double Bunch6dT::get_population(ParticleSelector const& sel) const { return ZLV::bunch_records::population(particles, sel); }

double Bunch6dT::get_total_charge(ParticleSelector const& sel) const {
  return ZLV::bunch_records::total_charge(particles, sel);
}

// Each selected record counts once, whatever its N: X = 0 with N = 1 and X = 4 with N = 3 average
// to 2, not 3.
ParticleT Bunch6dT::get_average_particle(ParticleSelector const& sel) const {
  double mass = 0, Q = 0, N = 0, X = 0, Px = 0, Y = 0, Py = 0, Z = 0, Pz = 0, t0 = 0, t1 = 0;
  std::size_t k = 0;
  for (ParticleT const& p : particles) {
    if (!sel(p)) continue;
    mass += p.mass;
    Q += p.Q;
    N += p.N;
    X += p.X;
    Px += p.Px;
    Y += p.Y;
    Py += p.Py;
    Z += p.Z;
    Pz += p.Pz;
    // A single infinite time makes the mean infinite, and infinities of both signs make it NaN.
    t0 += p.t0;
    t1 += p.t1;
    ++k;
  }
  ParticleT mean;
  if (k == 0) return mean;
  const double n = static_cast<double>(k);
  mean.mass = mass / n;
  mean.Q = Q / n;
  mean.N = N / n;
  mean.X = X / n;
  mean.Px = Px / n;
  mean.Y = Y / n;
  mean.Py = Py / n;
  mean.Z = Z / n;
  mean.Pz = Pz / n;
  mean.t0 = t0 / n;
  mean.t1 = t1 / n;
  return mean;
}

bool Bunch6dT::get_reference_particle(ParticleT& out, ParticleSelector const& sel) const {
  const auto first =
      std::find_if(particles.begin(), particles.end(), [](ParticleT const& p) { return p.get_id() == 0; });
  // Only the first record with id 0 is considered. If the selector rejects it, a later record with
  // the same id is not tried and the average is used.
  if (first != particles.end() && sel(*first)) {
    out = *first;
    return true;
  }
  out = get_average_particle(sel);
  return false;
}

StaticVector<3> Bunch6dT::get_bunch_temperature() {
  BunchTemperature T;
  for (ParticleT const& p : particles)
    if (p.is_valid()) T.add(p.mass, p.Q, p.N, p.Px, p.Py, p.Pz);
  return T.result();
}

double Bunch6dT::get_S_mean(double const dt_mm) const {
  KahanSum Z_over_beta, one_over_beta;
  for (ParticleT const& p : particles) {
    if (!p.is_valid()) continue;
    // Z / beta_z is a path time in mm/c. For Z = 10 and 40 mm with beta_z = 0.5 and 1, the sums
    // are 60 and 3, giving 20 mm, or 0.02 m; a dt_mm of 30 lowers that to 0.01 m.
    const double beta_z = p.Pz / p.get_total_energy();
    Z_over_beta += p.Z / beta_z;
    one_over_beta += 1 / beta_z;
  }
  const double d = one_over_beta.sum;
  // The sum can also vanish with alive records present, when opposite velocities such as beta_z =
  // 0.5 and -0.5 cancel.
  return d != 0 && std::isfinite(d) ? (Z_over_beta.sum - dt_mm) / d / ZLV::mm_per_m : 0.0;
}

double Bunch6dT::get_S_min() const {
  double Z = infinity;
  for (ParticleT const& p : particles)
    if (p.is_valid() && p.Z < Z) Z = p.Z;
  return Z / ZLV::mm_per_m;
}

double Bunch6dT::get_S_max() const {
  double Z = -infinity;
  for (ParticleT const& p : particles)
    if (p.is_valid() && p.Z > Z) Z = p.Z;
  return Z / ZLV::mm_per_m;
}

// --------------------------------------------------------------------- changes

void Bunch6dT::set_lifetime(double mean_mm) {
  // Testing t_lost instead of is_valid() lets a record whose lifetime ran out become alive again.
  // Drawing serially ties each value to its record for a given generator state.
  for (ParticleT& p : particles)
    if (std::isnan(p.t_lost)) p.lifetime = gsl_ran_exponential(ZLV::rng, mean_mm);
}

void Bunch6dT::set_polarization(double a, MatrixNd const& M) {
  ZLV::bunch_records::set_spins(particles, a, M, "Bunch6dT::set_polarization");
}

void Bunch6dT::set_polarization(double a, double P, double x, double y, double z) {
  ZLV::bunch_records::draw_spins(particles, a, P, x, y, z);
}

std::vector<ParticleT> const& Bunch6dT::remove_lost_particles(std::vector<std::size_t>* index) {
  ZLV::bunch_records::remove_lost(particles, lost_particles, index);
  // This refers to the member itself, so the next removal changes what the caller sees; copy the
  // list to keep it.
  return lost_particles;
}
