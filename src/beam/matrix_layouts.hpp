#ifndef ZELVO_BEAM_MATRIX_LAYOUTS_HPP
#define ZELVO_BEAM_MATRIX_LAYOUTS_HPP

// The matrix column layouts of the two bunch kinds, in one table.
//
// A bunch is built from, or refilled by, a matrix with one row per record.
// Each layout says which record field each column fills, in column order,
// what a field becomes when the matrix is too narrow to hold its column, and
// which column holds the particle id (the row index when the matrix has no
// such column); fields the layout does not name are left as they are.
//
//   layout                         columns                                        id
//   Bunch6d phase space  (6, 7)    x xp y yp t Pc                                 6
//   Bunch6d records      (8 ...)   x xp y yp t Pc mass Q [N = 1]                  9
//   Bunch6d refill       (8 ...)   x xp y yp t Pc mass Q [N = 1] [S_lost = NaN]   10
//   Bunch6dT phase space (6, 7)    X Px Y Py Z Pz                                 6
//   Bunch6dT records     (8 ...)   X Px Y Py Z Pz mass Q [N = 1] [t0 = -inf]      10
//
// (units: mm, mrad, mm/c, MeV/c, MeV/c^2, e, m for S_lost; columns beyond
// the last one named are ignored).
//
// Each entry point (the matrix constructors, set_phase_space, append) reads
// the layouts of its table row; a matrix that none of them reads is refused
// with the entry point's own text, printed on ZLV::error() and thrown before
// anything changes: as the text itself (a char const*) where its bunch
// kind's contract says so, else as ZLV::ValueError (a refusal that used to be
// printed only, leaving the call to return as if it had worked).

#include <cstddef>
#include <limits>

#include "beam/bunch_records.hpp"
#include "beam/particle.hpp"
#include "beam/particle_t.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace ZLV {
namespace matrix_layouts {

constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

template <class R>
struct Field {
  double R::*member;
  double absent;  // when the matrix has no column for it
};

template <class R>
struct Layout {
  std::size_t min_columns, max_columns;  // widths it reads
  std::size_t n_fields;
  Field<R> fields[10];
  std::size_t id_column;
  bool parallel;  // rows filled through parallel_for (only the phase-space layouts)
};

enum class Refusal { value_error, text };

template <class R>
struct EntryPoint {
  char const* message;  // as the entry point has always worded it, newline included
  Refusal refusal;
  bool no_rows_is_nothing;  // a matrix without rows gives no records instead of a refusal
  Layout<R> const* layouts[2];  // tried in order; the second may be null
};

// ------------------------------------------------------------------ layouts

inline constexpr Layout<Particle> bunch6d_phase_space{
    6, 7, 6,
    {{&Particle::x, NaN}, {&Particle::xp, NaN}, {&Particle::y, NaN}, {&Particle::yp, NaN}, {&Particle::t, NaN},
     {&Particle::Pc, NaN}},
    6, true};
inline constexpr Layout<Particle> bunch6d_records{
    8, no_limit, 9,
    {{&Particle::x, NaN}, {&Particle::xp, NaN}, {&Particle::y, NaN}, {&Particle::yp, NaN}, {&Particle::t, NaN},
     {&Particle::Pc, NaN}, {&Particle::mass, NaN}, {&Particle::Q, NaN}, {&Particle::N, 1.0}},
    9, false};
inline constexpr Layout<Particle> bunch6d_refill{
    8, no_limit, 10,
    {{&Particle::x, NaN}, {&Particle::xp, NaN}, {&Particle::y, NaN}, {&Particle::yp, NaN}, {&Particle::t, NaN},
     {&Particle::Pc, NaN}, {&Particle::mass, NaN}, {&Particle::Q, NaN}, {&Particle::N, 1.0},
     {&Particle::S_lost, NaN}},
    10, false};
inline constexpr Layout<ParticleT> bunch6dt_phase_space{
    6, 7, 6,
    {{&ParticleT::X, NaN}, {&ParticleT::Px, NaN}, {&ParticleT::Y, NaN}, {&ParticleT::Py, NaN}, {&ParticleT::Z, NaN},
     {&ParticleT::Pz, NaN}},
    6, true};
inline constexpr Layout<ParticleT> bunch6dt_records{
    8, no_limit, 10,
    {{&ParticleT::X, NaN}, {&ParticleT::Px, NaN}, {&ParticleT::Y, NaN}, {&ParticleT::Py, NaN}, {&ParticleT::Z, NaN},
     {&ParticleT::Pz, NaN}, {&ParticleT::mass, NaN}, {&ParticleT::Q, NaN}, {&ParticleT::N, 1.0},
     {&ParticleT::t0, minus_infinity}},
    10, false};

// ------------------------------------------------------------- entry points

// Bunch6d(mass, population, Q, M) and Bunch6dT(mass, population, Q, M).
inline constexpr EntryPoint<Particle> bunch6d_species_constructor{
    "Bunch6d() requires a 6- or 7-column matrix for its initialization\n", Refusal::text, false,
    {&bunch6d_phase_space, nullptr}};
inline constexpr EntryPoint<ParticleT> bunch6dt_species_constructor{
    "Bunch6dT() requires a 6- or 7-column matrix for its initialization\n", Refusal::text, false,
    {&bunch6dt_phase_space, nullptr}};
// set_phase_space(M).
inline constexpr EntryPoint<Particle> bunch6d_set_phase_space{
    "Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input\n", Refusal::value_error,
    false,
    {&bunch6d_phase_space, &bunch6d_refill}};
inline constexpr EntryPoint<ParticleT> bunch6dt_set_phase_space{
    "Bunch6dT::set_phase_space() requires a 6-column matrix as an input\n", Refusal::text, false,
    {&bunch6dt_phase_space, nullptr}};
// Bunch6d(M, S), Bunch6dT(M) and append(M).
inline constexpr EntryPoint<Particle> bunch6d_records_constructor{
    "Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n", Refusal::value_error, true,
    {&bunch6d_records, nullptr}};
inline constexpr EntryPoint<ParticleT> bunch6dt_records_constructor{
    "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n", Refusal::text, true,
    {&bunch6dt_records, nullptr}};

// ------------------------------------------------------------------ reading

// The layout of the entry point that reads M.  Null when M has no rows and
// the entry point takes that as nothing to read; a refused M throws.
template <class R>
Layout<R> const* layout_for(EntryPoint<R> const& entry, MatrixNd const& M) {
  if (M.rows() == 0 && entry.no_rows_is_nothing) return nullptr;
  const std::size_t c = M.columns();
  for (Layout<R> const* layout : entry.layouts)
    if (layout != nullptr && c >= layout->min_columns && c <= layout->max_columns && !M.empty()) return layout;
  if (entry.refusal == Refusal::text) fail_with(entry.message, entry.message);
  fail_value(entry.message);
}

// Fills records[0, rows) from the rows of M by the layout; records must hold
// at least M.rows() entries.
template <class R>
void fill(std::vector<R>& records, MatrixNd const& M, Layout<R> const& layout) {
  const std::size_t c = M.columns();
  auto rows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double const* row = M[i];
      R& p = records[i];
      for (std::size_t k = 0; k < layout.n_fields; ++k) {
        Field<R> const& f = layout.fields[k];
        p.*f.member = k < c ? row[k] : f.absent;
      }
      p.set_id(c > layout.id_column ? bunch_records::id_from_double(row[layout.id_column]) : static_cast<int>(i));
    }
  };
  if (layout.parallel)
    parallel_for(M.rows(), [&](std::size_t, std::size_t begin, std::size_t end) { rows(begin, end); });
  else
    rows(0, M.rows());
}

// The entry point's reading of M into records: resized to the rows of M and
// filled, true; or nothing changed, false (no rows taken as nothing).
template <class R>
bool read(EntryPoint<R> const& entry, MatrixNd const& M, std::vector<R>& records) {
  Layout<R> const* layout = layout_for(entry, M);
  if (layout == nullptr) return false;
  records.resize(M.rows());
  fill(records, M, *layout);
  return true;
}

// Every record gets this mass (MeV/c^2), this charge (e) and an equal share
// of the population: the species constructors.
template <class R>
void give_species(std::vector<R>& records, double mass, double population, double Q, std::size_t rows) {
  const double N = population / static_cast<double>(rows);
  for (R& p : records) {
    p.mass = mass;
    p.Q = Q;
    p.N = N;
  }
}

}  // namespace matrix_layouts
}  // namespace ZLV

#endif
