// Phase-space export of both bunch kinds by format string: one row per
// exported record, one column per item of the format (see
// beam/format_string.hpp for the grammar).

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/centroid_reference.hpp"
#include "beam/format_string.hpp"
#include "beam/get_token.hpp"
#include "beam/safe_norms.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double Hz_per_MHz = 1e6;

// Per-particle quantities a token can name; which ones a bunch kind knows,
// and under which key, is its token table.
enum class Q {
  constant,  // a number written in the format
  lifetime, lost, deg,
  Vx, Vy, Vz, Px, Py, Pz, px, py, pz, Sx, Sy, Sz, Kx, Ky, Kz,
  Pc, pt, tp, dt, xp, yp, zp, t0, t1, id,
  E, K, N, P, Qe, S, V, X, Y, Z, a, d, m, t, x, y, z,
};

struct Token {
  char const* key;
  Q quantity;
};

// Tried in this order: a key comes before every key that is a prefix of it.
const Token bunch6d_tokens[] = {
    {"lifetime", Q::lifetime}, {"lost", Q::lost}, {"deg@", Q::deg},
    {"Vx", Q::Vx}, {"Vy", Q::Vy}, {"Vz", Q::Vz}, {"Px", Q::Px}, {"Py", Q::Py}, {"Pz", Q::Pz},
    {"px", Q::px}, {"py", Q::py}, {"pz", Q::pz}, {"Sx", Q::Sx}, {"Sy", Q::Sy}, {"Sz", Q::Sz},
    {"Kx", Q::Kx}, {"Ky", Q::Ky}, {"Kz", Q::Kz}, {"Pc", Q::Pc}, {"pt", Q::pt}, {"tp", Q::tp},
    {"dt", Q::dt}, {"xp", Q::xp}, {"yp", Q::yp}, {"zp", Q::zp}, {"id", Q::id},
    {"E", Q::E}, {"K", Q::K}, {"N", Q::N}, {"P", Q::P}, {"Q", Q::Qe}, {"S", Q::S}, {"V", Q::V},
    {"X", Q::X}, {"Y", Q::Y}, {"Z", Q::Z}, {"a", Q::a}, {"d", Q::d}, {"m", Q::m}, {"t", Q::t},
    {"x", Q::x}, {"y", Q::y}, {"z", Q::z},
};

const Token bunch6dt_tokens[] = {
    {"lifetime", Q::lifetime}, {"lost", Q::lost}, {"deg@", Q::deg},
    {"Vx", Q::Vx}, {"Vy", Q::Vy}, {"Vz", Q::Vz}, {"Px", Q::Px}, {"Py", Q::Py}, {"Pz", Q::Pz},
    {"px", Q::px}, {"py", Q::py}, {"pz", Q::pz}, {"Sx", Q::Sx}, {"Sy", Q::Sy}, {"Sz", Q::Sz},
    {"Kx", Q::Kx}, {"Ky", Q::Ky}, {"Kz", Q::Kz}, {"Pc", Q::Pc}, {"pt", Q::pt}, {"dt", Q::dt},
    {"xp", Q::xp}, {"yp", Q::yp}, {"zp", Q::zp}, {"tp", Q::tp}, {"t0", Q::t0}, {"t1", Q::t1},
    {"id", Q::id}, {"E", Q::E}, {"K", Q::K}, {"N", Q::N}, {"P", Q::P}, {"Q", Q::Qe}, {"S", Q::S},
    {"V", Q::V}, {"X", Q::X}, {"Y", Q::Y}, {"Z", Q::Z}, {"a", Q::a}, {"d", Q::d}, {"m", Q::m},
    {"t", Q::t},
};

// One column of the result: a constant, or a quantity (with the frequency in
// MHz of an RF phase).
struct Item {
  Q quantity;
  double value;  // the constant, or the frequency of Q::deg
};

// The columns of format.  The format is the same for every row, so it is read
// once; its first problem refuses the call.
template <std::size_t K>
std::vector<Item> read_items(char const* format, Token const (&tokens)[K], char const* missing_frequency) {
  std::vector<Item> items;
  ZLV::format_string::walk(
      format, [&](double v) { items.push_back({Q::constant, v}); },
      [&](char const*& cursor) {
        for (Token const& token : tokens) {
          if (!get_token(&cursor, token.key)) continue;
          if (token.quantity != Q::deg) {
            items.push_back({token.quantity, 0.0});
            return true;
          }
          char* end = nullptr;
          const double f_MHz = std::strtod(cursor, &end);
          if (end == cursor) ZLV::format_string::refuse(missing_frequency);
          items.push_back({Q::deg, f_MHz});
          cursor = end;
          return true;
        }
        return false;
      });
  return items;
}

// Indices of the exported records: all of them with "all", else the alive
// ones.
template <class R>
std::vector<std::size_t> exported_records(std::vector<R> const& records, bool all) {
  std::vector<std::size_t> rows;
  rows.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    if (all || records[i].is_valid()) rows.push_back(i);
  return rows;
}

// Fills one row per exported record (in parallel: the bunch is only read).
// kinematics(p) derives what the tokens of a live record need, once per row;
// value(p, k, item) is the column of a token.  A record that is not alive
// holds NaN in every token column.
template <class R, class Kinematics, class Value>
MatrixNd fill(std::vector<R> const& records, std::vector<std::size_t> const& rows, std::vector<Item> const& items,
              Kinematics&& kinematics, Value&& value) {
  if (rows.empty() || items.empty()) return MatrixNd();
  MatrixNd M(rows.size(), items.size());
  ZLV::parallel_for(rows.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      R const& p = records[rows[r]];
      double* out = M[r];
      if (!p.is_valid()) {
        for (std::size_t j = 0; j < items.size(); ++j)
          out[j] = items[j].quantity == Q::constant ? items[j].value : nan_value;
        continue;
      }
      const auto k = kinematics(p);
      for (std::size_t j = 0; j < items.size(); ++j)
        out[j] = items[j].quantity == Q::constant ? items[j].value : value(p, k, items[j]);
    }
  });
  return M;
}

bool select_all(char const* selection) { return selection != nullptr && std::strcmp(selection, "all") == 0; }

}  // namespace

MatrixNd Bunch6d::get_phase_space(char const* format, char const* selection) const {
  return phase_space(format, selection, "Bunch6d::get_phase_space()");
}

MatrixNd Bunch6d::phase_space(char const* format, char const* selection, char const* caller) const {
  // The format first: one it refuses is refused whatever the bunch holds.
  const std::vector<Item> items =
      read_items(format, bunch6d_tokens, "modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5\n");
  if (particles.empty()) return MatrixNd();

  Particle reference;
  if (!get_reference_particle(reference) && caller != nullptr)
    ZLV::note_centroid_reference(ZLV::first_id0_state(particles, lost_particles), caller);
  const double m0 = reference.mass, P0 = reference.Pc, t0 = reference.t;  // MeV/c^2, MeV/c, mm/c
  const double E0 = std::hypot(m0, P0);                                       // MeV
  const double Pz0 = ZLV::mrad_per_rad * P0 / ZLV::hypot3(reference.xp, reference.yp, ZLV::mrad_per_rad);
  const double S_mm = ZLV::mm_per_m * S;

  const std::vector<std::size_t> rows = exported_records(particles, select_all(selection));
  if (rows.empty()) return MatrixNd();

  struct Kinematics {
    double E, Px, Py, Pz, bx, by, bz, dt;  // MeV, MeV/c, c, mm/c
  };
  auto kinematics = [&](Particle const& p) {
    Kinematics k;
    k.E = std::hypot(p.mass, p.Pc);
    const double d = ZLV::hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
    k.Px = p.Pc * p.xp / d;
    k.Py = p.Pc * p.yp / d;
    k.Pz = ZLV::mrad_per_rad * p.Pc / d;
    k.bx = k.Px / k.E;
    k.by = k.Py / k.E;
    k.bz = k.Pz / k.E;
    k.dt = p.t - t0;
    return k;
  };
  auto value = [&](Particle const& p, Kinematics const& k, Item const& item) -> double {
    const double E = k.E, Px = k.Px, Py = k.Py, Pz = k.Pz, bx = k.bx, by = k.by, bz = k.bz, dt = k.dt;
    switch (item.quantity) {
      case Q::lifetime: return p.lifetime;
      case Q::lost: return p.S_lost;
      // RF phase at f MHz: f 1e6 t (mm/c)/(1000 c) periods, in degrees.
      case Q::deg: return std::fmod(item.value * p.t * (Hz_per_MHz / ZLV::mm_per_m) * 360 / ZLV::clight, 360);
      case Q::Vx: return bx;
      case Q::Vy: return by;
      case Q::Vz: return bz;
      case Q::Px: return Px;
      case Q::Py: return Py;
      case Q::Pz: return Pz;
      case Q::px: return ZLV::mrad_per_rad * Px / P0;
      case Q::py: return ZLV::mrad_per_rad * Py / P0;
      case Q::pz: return ZLV::mrad_per_rad * Pz / P0;
      case Q::Sx: return p.Sx;
      case Q::Sy: return p.Sy;
      case Q::Sz: return p.Sz;
      case Q::Kx: return std::hypot(Px, p.mass) - p.mass;
      case Q::Ky: return std::hypot(Py, p.mass) - p.mass;
      case Q::Kz: return std::hypot(Pz, p.mass) - p.mass;
      case Q::Pc: return p.Pc;
      case Q::pt: return p.get_pt(P0);
      case Q::tp: return ZLV::mrad_per_rad * (E * Pz0 - E0 * Pz) / (Pz0 * Pz);  // 1000 (1/beta_z - 1/beta_z0)
      case Q::dt: return dt;
      case Q::xp: return p.xp;
      case Q::yp: return p.yp;
      case Q::zp: return ZLV::mrad_per_rad;
      case Q::id: return p.get_id();
      case Q::E: return E;
      case Q::K: return E - p.mass;
      case Q::N: return p.N;
      case Q::P: return p.Pc;
      case Q::Qe: return p.Q;
      case Q::S: return S_mm;
      case Q::V: return ZLV::hypot3(bx, by, bz);
      // Carried along the velocity to the reference particle's time.
      case Q::X: return p.x - bx * dt;
      case Q::Y: return p.y - by * dt;
      case Q::Z: return -bz * dt;
      case Q::a: return p.anomalous_magnetic_moment;
      case Q::d: return ZLV::mrad_per_rad * (p.Pc - P0) / P0;
      case Q::m: return p.mass;
      case Q::t: return p.t;
      case Q::x: return p.x;
      case Q::y: return p.y;
      case Q::z: return 0;
      default: return nan_value;
    }
  };
  return fill(particles, rows, items, kinematics, value);
}

MatrixNd Bunch6dT::get_phase_space(char const* format, char const* selection) const {
  return phase_space(format, selection, "Bunch6dT::get_phase_space()");
}

MatrixNd Bunch6dT::phase_space(char const* format, char const* selection, char const* caller) const {
  // The format first: one it refuses is refused whatever the bunch holds.
  const std::vector<Item> items =
      read_items(format, bunch6dt_tokens, "modifier %deg requies to specify a frequency, in MHz, e.g. %deg@2998.5\n");
  if (particles.empty()) return MatrixNd();

  ParticleT reference;
  if (!get_reference_particle(reference, ParticleSelector()) && caller != nullptr)
    ZLV::note_centroid_reference(ZLV::first_id0_state(particles, lost_particles), caller);
  const double Z0 = reference.Z;                                             // mm
  const double P0 = ZLV::hypot3(reference.Px, reference.Py, reference.Pz);  // MeV/c

  const std::vector<std::size_t> rows = exported_records(particles, select_all(selection));
  if (rows.empty()) return MatrixNd();

  struct Kinematics {
    double E, bx, by, bz, dt;  // MeV, c, mm/c
  };
  auto kinematics = [&](ParticleT const& p) {
    Kinematics k;
    k.E = p.get_total_energy();
    k.bx = p.Px / k.E;
    k.by = p.Py / k.E;
    k.bz = p.Pz / k.E;
    k.dt = -(p.Z - Z0) / k.bz;  // time by which the particle leads (> 0) the reference, mm/c
    return k;
  };
  auto value = [&](ParticleT const& p, Kinematics const& k, Item const& item) -> double {
    const double E = k.E, bx = k.bx, by = k.by, bz = k.bz, dt = k.dt;
    switch (item.quantity) {
      case Q::lifetime: return p.lifetime;
      case Q::lost: return p.t_lost;
      // RF phase at f MHz of the time offset from the reference, degrees.
      case Q::deg: return std::fmod(dt / ZLV::mm_per_m / ZLV::clight * item.value * Hz_per_MHz * 360, 360);
      case Q::Vx: return bx;
      case Q::Vy: return by;
      case Q::Vz: return bz;
      case Q::Px: return p.Px;
      case Q::Py: return p.Py;
      case Q::Pz: return p.Pz;
      case Q::px: return ZLV::mrad_per_rad * p.Px / P0;
      case Q::py: return ZLV::mrad_per_rad * p.Py / P0;
      case Q::pz: return ZLV::mrad_per_rad * p.Pz / P0;
      case Q::Sx: return p.Sx;
      case Q::Sy: return p.Sy;
      case Q::Sz: return p.Sz;
      case Q::Kx: return std::hypot(p.Px, p.mass) - p.mass;
      case Q::Ky: return std::hypot(p.Py, p.mass) - p.mass;
      case Q::Kz: return std::hypot(p.Pz, p.mass) - p.mass;
      case Q::Pc: return p.get_Pc();
      case Q::pt: return p.get_pt(P0);
      case Q::dt: return dt;
      case Q::xp: return ZLV::mrad_per_rad * p.Px / p.Pz;
      case Q::yp: return ZLV::mrad_per_rad * p.Py / p.Pz;
      case Q::zp: return ZLV::mrad_per_rad;
      case Q::tp: return ZLV::mrad_per_rad / bz;
      case Q::t0: return p.t0;
      case Q::t1: return p.t1;
      case Q::id: return p.get_id();
      case Q::E: return E;
      case Q::K: return p.get_kinetic_energy();
      case Q::N: return p.N;
      case Q::P: return p.get_Pc();
      case Q::Qe: return p.Q;
      case Q::S: return p.Z;
      case Q::V: return ZLV::hypot3(bx, by, bz);
      case Q::X: return p.X;
      case Q::Y: return p.Y;
      case Q::Z: return p.Z;
      case Q::a: return p.anomalous_magnetic_moment;
      case Q::d: return ZLV::mrad_per_rad * p.get_delta(P0);
      case Q::m: return p.mass;
      case Q::t: return t;
      default: return nan_value;
    }
  };
  return fill(particles, rows, items, kinematics, value);
}
