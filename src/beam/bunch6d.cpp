#include "beam/bunch6d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "beam/bunch_records.hpp"
#include "beam/bunch_temperature.hpp"
#include "beam/kahan_sum.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Conversion of an id column, by truncation.
int to_id(double v) { return ZLV::bunch_records::id_from_double(v); }

}  // namespace

// ---------------------------------------------------------------- construction

Bunch6d::Bunch6d(std::size_t n) : particles(n) {}

Bunch6d::Bunch6d(double mass, double population, double Q, MatrixNd const& M) {
  if (M.columns() != 6 && M.columns() != 7) throw "Bunch6d() requires a 6- or 7-column matrix for its initialization\n";
  set_phase_space(M);
  const double N = population / static_cast<double>(M.rows());
  for (Particle& p : particles) {
    p.mass = mass;
    p.Q = Q;
    p.N = N;
  }
}

Bunch6d::Bunch6d(MatrixNd const& M, double S_m) : S(S_m) {
  const std::size_t rows = M.rows(), c = M.columns();
  if (rows == 0) return;
  if (c < 8) {
    ZLV::error() << "Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n";
    return;
  }
  particles.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    double const* r = M[i];
    Particle& p = particles[i];
    p.x = r[0];
    p.xp = r[1];
    p.y = r[2];
    p.yp = r[3];
    p.t = r[4];
    p.Pc = r[5];
    p.mass = r[6];
    p.Q = r[7];
    p.N = c > 8 ? r[8] : 1.0;
    p.set_id(c > 9 ? to_id(r[9]) : static_cast<int>(i));
  }
}

// --------------------------------------------------------------------- storage

void Bunch6d::clear() {
  particles.clear();
  coasting_length = 0;
  S = 0;
}

void Bunch6d::append(Bunch6d const& other) { ZLV::bunch_records::append(particles, other.particles); }

void Bunch6d::append(MatrixNd const& M) { append(Bunch6d(M)); }

void Bunch6d::set_phase_space(MatrixNd const& M) {
  const std::size_t rows = M.rows(), c = M.columns();
  if (c < 6) {
    ZLV::error() << "Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input\n";
    return;
  }
  particles.resize(rows);
  if (c < 8) {
    ZLV::parallel_for(rows, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double const* r = M[i];
        Particle& p = particles[i];
        p.x = r[0];
        p.xp = r[1];
        p.y = r[2];
        p.yp = r[3];
        p.t = r[4];
        p.Pc = r[5];
        p.set_id(c == 7 ? to_id(r[6]) : static_cast<int>(i));
      }
    });
    return;
  }
  for (std::size_t i = 0; i < rows; ++i) {
    double const* r = M[i];
    Particle& p = particles[i];
    p.x = r[0];
    p.xp = r[1];
    p.y = r[2];
    p.yp = r[3];
    p.t = r[4];
    p.Pc = r[5];
    p.mass = r[6];
    p.Q = r[7];
    p.N = c > 8 ? r[8] : 1.0;
    p.S_lost = c > 9 ? r[9] : nan_value;
    p.set_id(c > 10 ? to_id(r[10]) : static_cast<int>(i));
  }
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
  return N.sum != 0 ? tN.sum / N.sum : 0.0;
}

double Bunch6d::get_t_min() const {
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
  return lost_particles;
}
