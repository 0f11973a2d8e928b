/*
 * Builds the s-based bunch, answers the simple queries on its record list and makes the changes
 * that need no tracking. Matrix reading, species assignment, spins, appending and loss removal are
 * handed to the shared ZLV::matrix_layouts and ZLV::bunch_records routines; the averages, time
 * bounds, temperature and lifetime draws loop over the records here. Lost records stay in the
 * list, so each loop picks its records by a selector, is_valid() or S_lost. Removal moves them to
 * lost_particles, the member whose reference callers receive.
 */
#include "beam/bunch6d.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <sys/mman.h>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "beam/bunch_records.hpp"
#include "beam/bunch_temperature.hpp"
#include "beam/kahan_sum.hpp"
#include "beam/matrix_layouts.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

// ---------------------------------------------------------------- construction

Bunch6d::Bunch6d(std::size_t n) : particles(ZLV::affordable_records<Particle>(n, "Bunch6d()")) {}

// The matrix is read first because the species values are written onto the records it creates; the
// check comes last, when mass and charge are in place. S keeps its initial 0.
Bunch6d::Bunch6d(double mass, double population, double Q, MatrixNd const& M) {
  ZLV::matrix_layouts::read(ZLV::matrix_layouts::bunch6d_species_constructor, M, particles);
  ZLV::matrix_layouts::give_species(particles, mass, population, Q, M.rows());
  ZLV::bunch_records::warn_if_untrackable(particles, "Bunch6d()");
}

Bunch6d::Bunch6d(MatrixNd const& M, double S_m) : S(S_m) {
  ZLV::matrix_layouts::read(ZLV::matrix_layouts::bunch6d_records_constructor, M, particles);
  ZLV::bunch_records::warn_if_untrackable(particles, "Bunch6d()");
}

namespace ZLV {
namespace bunch_records {

// Huge pages where Linux offers them (transparent huge pages on request),
// one byte per page written from every thread (zeroed by the system then).
void prepare_storage(void* data, std::size_t bytes) {
  constexpr std::size_t page = 4096, large = std::size_t(1) << 22;
  // Buffers under 4 MiB (1 << 22 bytes) are left untouched.
  if (data == nullptr || bytes < large) return;
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t huge = std::uintptr_t(1) << 21;
  // Start rounds up and end rounds down to 2 MiB, so the advice covers only whole huge pages
  // inside the buffer: a start at 0x201000 becomes 0x400000.
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint: its failure is harmless
#endif
  unsigned char* const bytes_of = static_cast<unsigned char*>(data);
  // The page count rounds up: 4194305 bytes give 1025 pages, and the last write, at offset
  // 4194304, hits the final byte. These writes destroy content, so they must precede any records.
  ZLV::parallel_for((bytes + page - 1) / page, [bytes_of](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) bytes_of[k * page] = 0;
  });
}

}  // namespace bunch_records
}  // namespace ZLV

// Only the main record list takes the prepared-storage path; the lost list is copied plainly and
// the statistics scratch starts fresh.
Bunch6d Bunch6d::copy_for_run(Bunch6d const& other) {
  Bunch6d b;
  b.S = other.S;
  b.coasting_length = other.coasting_length;
  b.lost_particles = other.lost_particles;
  ZLV::bunch_records::copy_for_run(b.particles, other.particles);
  return b;
}

// --------------------------------------------------------------------- storage

void Bunch6d::clear() {
  particles.clear();
  coasting_length = 0;
  S = 0;
}

void Bunch6d::append(Bunch6d const& other) { ZLV::bunch_records::append(particles, other.particles); }

// The temporary bunch is built completely first, so a refused matrix throws before this bunch is
// touched.
void Bunch6d::append(MatrixNd const& M) { append(Bunch6d(M)); }

void Bunch6d::set_phase_space(MatrixNd const& M) {
  ZLV::matrix_layouts::read(ZLV::matrix_layouts::bunch6d_set_phase_space, M, particles);
}

// --------------------------------------------------------------------- queries

std::size_t Bunch6d::get_ngood(ParticleSelector const& sel) const { return ZLV::bunch_records::count_selected(particles, sel); }

std::size_t Bunch6d::get_nlost() const { return ZLV::bunch_records::count_lost(particles); }

double Bunch6d::get_population(ParticleSelector const& sel) const { return ZLV::bunch_records::population(particles, sel); }

double Bunch6d::get_total_charge(ParticleSelector const& sel) const {
  return ZLV::bunch_records::total_charge(particles, sel);
}

Particle Bunch6d::get_average_particle(ParticleSelector const& sel) const {
  KahanSum mass, Q, N, x, xp, y, yp, t, Pc;
  std::size_t k = 0;
  for (Particle const& p : particles) {
    if (!sel(p)) continue;
    mass += p.mass;
    Q += p.Q;
    N += p.N;
    x += p.x;
    xp += p.xp;
    y += p.y;
    yp += p.yp;
    t += p.t;
    Pc += p.Pc;
    ++k;
  }
  Particle mean(0, 0, 0, 0, 0, 0);
  // Without this return an empty selection would divide 0 by 0 and give NaN means.
  if (k == 0) return mean;
  const double n = static_cast<double>(k);
  mean.mass = mass.sum / n;
  mean.Q = Q.sum / n;
  mean.N = N.sum / n;
  mean.x = x.sum / n;
  mean.xp = xp.sum / n;
  mean.y = y.sum / n;
  mean.yp = yp.sum / n;
  mean.t = t.sum / n;
  mean.Pc = Pc.sum / n;
  return mean;
}

bool Bunch6d::get_reference_particle(Particle& out) const {
  // The search stops at the first id 0, alive or not: if that record is lost, a later alive one
  // with id 0 is not considered.
  const auto first = std::find_if(particles.begin(), particles.end(), [](Particle const& p) { return p.get_id() == 0; });
  if (first != particles.end() && first->is_valid()) {
    out = *first;
    return true;
  }
  out = get_average_particle();
  return false;
}

double Bunch6d::get_t_mean() const {
  KahanSum tN, N;
  for (Particle const& p : particles) {
    if (!p.is_valid()) continue;
    tN += p.t * p.N;
    N += p.N;
  }
  // Weighted, unlike get_average_particle: t of 2 and 6 with N of 1 and 3 gives 20 / 4 = 5, not 4.
  return N.sum != 0 ? tN.sum / N.sum : 0.0;
}

double Bunch6d::get_t_min() const {
  // A NaN time fails the comparison below and so never becomes the bound.
  double t = std::numeric_limits<double>::infinity();
  for (Particle const& p : particles)
    if (p.is_valid() && p.t < t) t = p.t;
  return t;
}

double Bunch6d::get_t_max() const {
  double t = -std::numeric_limits<double>::infinity();
  for (Particle const& p : particles)
    if (p.is_valid() && p.t > t) t = p.t;
  return t;
}

StaticVector<3> Bunch6d::get_bunch_temperature() {
  BunchTemperature T;
  for (Particle const& p : particles) {
    if (!p.is_valid()) continue;
    const StaticVector<3> P = p.get_Px_Py_Pz();
    T.add(p.mass, p.Q, p.N, P[0], P[1], P[2]);
  }
  return T.result();
}

// --------------------------------------------------------------------- changes

void Bunch6d::set_lifetime(double mean_mm) {
  // Draws come from one shared generator, so the loop order decides which record gets which
  // deviate.
  for (Particle& p : particles)
    if (std::isnan(p.S_lost)) p.lifetime = gsl_ran_exponential(ZLV::rng, mean_mm);
}

void Bunch6d::set_polarization(double a, MatrixNd const& M) {
  ZLV::bunch_records::set_spins(particles, a, M, "Bunch6d::set_polarization");
}

void Bunch6d::set_polarization(double a, double P, double x, double y, double z) {
  ZLV::bunch_records::draw_spins(particles, a, P, x, y, z);
}

std::vector<Particle> const& Bunch6d::remove_lost_particles(std::vector<std::size_t>* index) {
  ZLV::bunch_records::remove_lost(particles, lost_particles, index);
  // This refers to the member itself; the next removal overwrites it, so copy it to keep it.
  return lost_particles;
}

std::vector<std::vector<Particle>> Bunch6d::remove_lost_in_stages(std::vector<int>& stage, int stages) {
  // Stages are matched to records by index and reordered with them, hence the equal lengths.
  if (stage.size() != particles.size()) ZLV::fail("Bunch6d::remove_lost_in_stages() needs one stage per record");
  return ZLV::bunch_records::remove_lost_in_stages(particles, lost_particles, stage, stages);
}
