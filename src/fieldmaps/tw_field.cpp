#include "fieldmaps/tw_field.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "beam/work_bounds.hpp"
#include "rf/rf_structure_common.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

using Complex = fftwComplex<double>;

constexpr int samples_per_cell = 100;  // map nodes and table rows per cell
constexpr int substeps = 100;          // time steps per pulse step, at least

// -1, 0, +1 for a < b, a == b, a > b, with every NaN equal to every NaN and
// after every number: a total order, so that keys holding NaN keep the
// ordered map valid.
int compare(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}
int compare(std::vector<double> const& a, std::vector<double> const& b) {
  if (a.size() != b.size()) {
    // Lexicographic over the common part, then the shorter first.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
      if (int c = compare(a[i], b[i])) return c;
    return a.size() < b.size() ? -1 : 1;
  }
  for (std::size_t i = 0; i < a.size(); ++i)
    if (int c = compare(a[i], b[i])) return c;
  return 0;
}

std::vector<double> values_of(Mesh1d const& m) { return std::vector<double>(m.begin(), m.end()); }

// The refusals shared by both modes.
void check_structure(Mesh1d const& Q, Mesh1d const& rQ, Mesh1d const& vg, double f, double psi) {
  if (Q.size1() == 0 || rQ.size1() == 0 || vg.size1() == 0)
    ZLV::fail("TW_Field: the profiles 'Q', 'rQ' and 'vg' need at least one node each");
  if (!(f > 0 && std::isfinite(f)))
    ZLV::fail("TW_Field: the frequency must be a positive finite number, not " + std::to_string(f));
  if (!(psi > 0 && std::isfinite(psi)))
    ZLV::fail("TW_Field: the phase advance per cell must be a positive finite number, not " + std::to_string(psi));
}

// trunc(x) as a node count, or a refusal when fewer than two nodes result;
// counts beyond the machine's memory throw std::bad_alloc.
std::size_t node_count(double x, char const* what) {
  if (!(x >= 2)) ZLV::fail(std::string("TW_Field: ") + what + " give fewer than two samples along the structure");
  if (x > 1e15) ZLV::require_memory(std::numeric_limits<std::size_t>::max() / 64, 64, "TW_Field", "samples");
  const auto n = static_cast<std::size_t>(x);
  ZLV::require_memory(n, 8 * sizeof(double), "TW_Field", "samples");
  return n;
}

// A profile at fraction u in [0, 1] of the structure: node u (n - 1) of its
// cubic interpolation (a one-node profile is a constant).
struct Profile {
  Mesh1d_CINT mesh;
  double last;  // n - 1
  explicit Profile(Mesh1d const& m) : mesh(m), last(static_cast<double>(m.size1() - 1)) {}
  double index(double u) const { return std::min(last, u * last); }
  double operator()(double u) const { return mesh(index(u)); }
  double slope(double u) const { return mesh.deriv(index(u)); }  // per node
};

// The class-wide filling tables.  An entry with an empty table is being built
// by one caller; the others wait for it.  Tables are never dropped, so the
// pointers handed out stay valid until exit.
struct FillingCache {
  std::mutex mutex;
  std::condition_variable built;
  std::map<TW_Field::KEY, std::unique_ptr<TW_Field::Table>> tables;
};
FillingCache& filling_cache() {
  static FillingCache cache;
  return cache;
}

}  // namespace

bool TW_Field::KEY::operator<(KEY const& o) const {
  if (int c = compare(pulse, o.pulse)) return c < 0;
  if (int c = compare(T, o.T)) return c < 0;
  if (int c = compare(Q, o.Q)) return c < 0;
  if (int c = compare(rQ, o.rQ)) return c < 0;
  if (int c = compare(vg, o.vg)) return c < 0;
  if (int c = compare(frequency, o.frequency)) return c < 0;
  if (int c = compare(psi, o.psi)) return c < 0;
  return compare(N, o.N) < 0;
}

std::size_t TW_Field::field_table_size() {
  FillingCache& cache = filling_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  std::size_t n = 0;
  for (auto const& entry : cache.tables)
    if (entry.second) ++n;
  return n;
}

// ---------------------------------------------------------------- map mode

TW_Field::Map TW_Field::init(double P0, Mesh1d const& Q_, Mesh1d const& rQ_, Mesh1d const& vg_, double f,
                             double psi, double N, double fringe) {
  check_structure(Q_, rQ_, vg_, f, psi);
  if (!std::isfinite(P0)) ZLV::fail("TW_Field: the input power must be a finite number of W, not " + std::to_string(P0));
  // A structure fed no power (RF off; a negative power feeds none either)
  // has no field: the map of 1 W scaled to 0 W (the field grows as the root
  // of the power), so that set_P_actual can still switch it on.
  if (P0 < 0)
    ZLV::warning() << "TW_Field: an input power of " << P0 << " W feeds no power; the field is zero\n";
  const double P_map = P0 > 0 ? P0 : 1.0, P_actual = P0 > 0 ? P0 : 0.0;
  const double L = psi / ZLV::two_pi * ZLV::clight / f;  // m, cell length
  const std::size_t M = node_count(N * samples_per_cell, "the number of cells and 100 samples per cell");
  const double dz = L * N / static_cast<double>(M - 1);  // m
  const double ramp = std::floor(fringe * L / dz);
  if (ramp > 1e15) ZLV::require_memory(std::numeric_limits<std::size_t>::max() / 64, 64, "TW_Field", "ramp nodes");
  const std::size_t H = static_cast<std::size_t>(std::max(1.0, ramp)) - 1;
  ZLV::require_memory(M + 2 * H, sizeof(Complex) * 2, "TW_Field", "map nodes");

  const Profile Q(Q_), R(rQ_), g(vg_);
  std::vector<double> a(M), A(M);
  for (std::size_t j = 0; j < M; ++j) {
    const double u = static_cast<double>(j) / static_cast<double>(M - 1);
    const double q = Q(u), r = R(u), v = g(u);
    a[j] = 1 / (q * v * ZLV::clight);                                   // s/m, attenuation integrand / (pi f)
    A[j] = std::sqrt(r * ZLV::two_pi * f * P_map / (v * ZLV::clight));  // V/m
  }
  // Cumulative integral of a over the samples (unit step): Simpson over
  // pairs of intervals, the three-point rule for the odd interval.
  std::vector<double> I(M, 0.0);
  if (M == 2) {
    I[1] = (a[0] + a[1]) / 2;
  } else {
    for (std::size_t j = 0; j + 1 < M; ++j) {
      if (j % 2 == 1)
        I[j + 1] = I[j - 1] + (a[j - 1] + 4 * a[j] + a[j + 1]) / 3;
      else if (j + 2 < M)
        I[j + 1] = I[j] + (5 * a[j] + 8 * a[j + 1] - a[j + 2]) / 12;
      else
        I[j + 1] = I[j] + (5 * a[M - 1] + 8 * a[M - 2] - a[M - 3]) / 12;
    }
  }
  const double k = psi / L;  // 1/m, = 2 pi f/c
  ComplexMesh1d Ez(M + 2 * H);
  for (std::size_t j = 0; j < M; ++j) {
    const double zj = static_cast<double>(j) * dz;
    Ez(H + j) = unit_phasor(-k * zj) * (A[j] * std::exp(-ZLV::pi * f * I[j] * dz));
  }
  for (std::size_t j = 0; j < H; ++j) {
    const double w = static_cast<double>(j) / static_cast<double>(H);
    Ez(j) = Ez(H) * w;
    Ez(M + 2 * H - 1 - j) = Ez(H + M - 1) * w;
  }
  return Map(Ez, dz, -1, f, +1, P_map, P_actual);
}

TW_Field::TW_Field(double P0, Mesh1d const& Q, Mesh1d const& rQ, Mesh1d const& vg, double f, double psi, double N,
                   double fringe)
    : Map(init(P0, Q, rQ, vg, f, psi, N, fringe)) {}

// ---------------------------------------------------------------- filling mode

namespace {

// The table of one key: the row coefficients in parallel, then the upwind
// integration in time on the calling thread.
std::unique_ptr<TW_Field::Table> build_filling_table(TW_Field::KEY const& key, double omega, double L_mm) {
  std::vector<double> const& pulse = key.pulse;  // W
  auto mesh_of = [](std::vector<double> const& v) {
    Mesh1d m(v.size());
    std::copy(v.begin(), v.end(), m.begin());
    return m;
  };
  const Profile Q(mesh_of(key.Q)), R(mesh_of(key.rQ)), g(mesh_of(key.vg));
  const double T = key.T;
  const std::size_t n_z = node_count(key.N * samples_per_cell + 1, "the number of cells and 100 samples per cell");
  const double length = L_mm * key.N;  // mm
  const double dz = L_mm / samples_per_cell;

  // Row properties; derivatives per mm.
  std::vector<double> Qa(n_z), Ra(n_z), ga(n_z), dRa(n_z), dga(n_z), inv_g(n_z);
  ZLV::parallel_for(n_z, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t a = begin; a < end; ++a) {
      const double u = static_cast<double>(a) / static_cast<double>(n_z - 1);
      Qa[a] = Q(u);
      Ra[a] = R(u);
      ga[a] = g(u);
      dRa[a] = R.slope(u) * R.last / length;
      dga[a] = g.slope(u) * g.last / length;
      inv_g[a] = 1 / ga[a];
    }
  });

  const double g_max = *std::max_element(ga.begin(), ga.end());
  const bool fills = *std::max_element(key.vg.begin(), key.vg.end()) > 0;
  // Filling time: dz times the Simpson integral of 1/g over the rows.
  double T_f = 0;
  if (fills) {
    const std::size_t odd = n_z % 2 == 1 ? n_z : n_z - 1;  // longest odd prefix
    double sum = 0;
    if (odd >= 3) {
      for (std::size_t a = 0; a < odd; ++a) sum += inv_g[a] * (a == 0 || a + 1 == odd ? 1 : (a % 2 == 1 ? 4 : 2));
      sum /= 3;
    }
    if (n_z % 2 == 0)
      sum += n_z >= 4 ? (5 * inv_g[n_z - 1] + 8 * inv_g[n_z - 2] - inv_g[n_z - 3]) / 12
                      : (inv_g[n_z - 1] + inv_g[n_z - 2]) / 2;
    T_f = dz * sum;
    if (!std::isfinite(T_f))
      ZLV::fail("TW_Field: the group velocity 'vg' vanishes inside the structure, its filling time is not finite");
  }
  const double columns = std::ceil((static_cast<double>(key.pulse.size() - 1) * T + T_f) / T);
  const double n_t_real = std::max(1.0, columns);
  if (!(n_t_real * static_cast<double>(n_z) < 1e15))
    ZLV::require_memory(std::numeric_limits<std::size_t>::max() / 64, 64, "TW_Field", "table entries");
  const auto n_t = static_cast<std::size_t>(n_t_real);
  ZLV::require_memory(n_z * n_t, sizeof(double), "TW_Field", "table entries");

  auto table = std::make_unique<TW_Field::Table>();
  table->n_z = n_z;
  table->n_t = n_t;
  table->E.assign(n_z * n_t, 0.0);
  if (!fills) return table;

  // Sub-steps: 100 per pulse step, more where g dt would exceed dz (the
  // stability bound of the upwind scheme).
  const double needed = std::ceil(g_max * T / dz);
  const std::size_t n_sub = needed > substeps ? static_cast<std::size_t>(needed) : substeps;
  const double dt = T / static_cast<double>(n_sub);
  // new E_a = c_a E_a + b_a E_(a-1), with
  // c_a = 1 + dt (g R'/(2R) - g'/2 - omega/(2Q) - g/dz), b_a = dt g/dz.
  std::vector<double> c(n_z), b(n_z);
  for (std::size_t a = 0; a < n_z; ++a) {
    const double C = 1 / dt + ga[a] * dRa[a] / (2 * Ra[a]) - dga[a] / 2 - omega / (2 * Qa[a]) - ga[a] / dz;
    c[a] = dt * C;
    b[a] = dt * ga[a] / dz;
  }
  const double entrance = ZLV::mm_per_m * omega * Ra[0] / ga[0];  // E_0^2 per W
  const std::size_t n_pulse = key.pulse.size();
  std::vector<double> E(n_z, 0.0), next(n_z, 0.0);
  ZLV::InterruptPacer pacer(1u << 24);
  for (std::size_t i = 0; i < n_t; ++i) {
    for (std::size_t a = 0; a < n_z; ++a) table->E[a * n_t + i] = E[a];
    for (std::size_t m = 0; m < n_sub; ++m) {
      const double u = static_cast<double>(i * n_sub + m) * dt / T;  // pulse index
      double P;
      if (u >= static_cast<double>(n_pulse - 1)) {
        P = pulse[n_pulse - 1];
      } else {
        const auto i0 = static_cast<std::size_t>(u);
        const double w = u - static_cast<double>(i0);
        P = (1 - w) * pulse[i0] + w * pulse[i0 + 1];
      }
      next[0] = std::sqrt(entrance * std::max(P, 0.0));  // a negative power feeds none
      for (std::size_t a = 1; a < n_z; ++a) next[a] = c[a] * E[a] + b[a] * E[a - 1];
      E.swap(next);
      pacer.done(n_z);
    }
  }
  return table;
}

}  // namespace

TW_Field::TW_Field(Mesh1d const& pulse, double T_mm, double offset_mm, Mesh1d const& Q, Mesh1d const& rQ,
                   Mesh1d const& vg, double f, double psi, double N)
    : Map() {
  check_structure(Q, rQ, vg, f, psi);
  if (pulse.size1() == 0) ZLV::fail("TW_Field: the power pulse has no samples");
  for (double P : pulse)
    if (!std::isfinite(P))
      ZLV::fail("TW_Field: the power pulse holds " + std::to_string(P) + " W; every sample must be a finite number");
  if (!(T_mm > 0 && std::isfinite(T_mm)))
    ZLV::fail("TW_Field: the pulse step must be a positive finite number of mm/c, not " + std::to_string(T_mm));
  const double L = psi / ZLV::two_pi * ZLV::s / f;  // mm, cell length
  node_count(N * samples_per_cell + 1, "the number of cells and 100 samples per cell");

  KEY key{values_of(pulse), T_mm, values_of(Q), values_of(rQ), values_of(vg), f, psi, N};
  set_frequency(f);

  FillingCache& cache = filling_cache();
  std::unique_lock<std::mutex> lock(cache.mutex);
  Table const* found = nullptr;
  for (;;) {
    auto it = cache.tables.find(key);
    if (it == cache.tables.end()) break;
    if (it->second) {
      found = it->second.get();
      break;
    }
    cache.built.wait(lock);  // another caller is building this key
  }
  if (found == nullptr) {
    auto it = cache.tables.emplace(key, nullptr).first;
    lock.unlock();
    std::unique_ptr<Table> built;
    try {
      built = build_filling_table(key, omega, L);
    } catch (...) {
      lock.lock();
      cache.tables.erase(it);
      cache.built.notify_all();
      throw;
    }
    lock.lock();
    it->second = std::move(built);
    found = it->second.get();
    cache.built.notify_all();
  }
  lock.unlock();

  table = found;
  total_length = L * N;
  time_offset = offset_mm;
  dz = L / samples_per_cell;
  T = T_mm;
  map_mode = false;
}

// ---------------------------------------------------------------- fields

double TW_Field::get_length() const {
  return map_mode ? Map::get_length() : total_length / ZLV::mm_per_m;
}

RF_Field::ComplexField TW_Field::get_field_complex(double x, double y, double z, double t) const {
  if (map_mode) return Map::get_field_complex(x, y, z, t);
  return filling_field(x, y, z, t);
}

Element::Field TW_Field::get_field(double x, double y, double z, double t) const {
  if (map_mode) return Map::get_field(x, y, z, t);
  return rf_structure::real_part(filling_field(x, y, z, t));
}

RF_Field::ComplexField TW_Field::filling_field(double x, double y, double z, double t) const {
  if (!(z >= 0 && z <= total_length)) return {};
  const Table& tab = *table;
  const double t0 = get_t0();
  const double zi = z / dz;
  if (zi > static_cast<double>(tab.n_z - 1)) return {};
  double ti = (t - t0 + time_offset) / T;
  if (std::isnan(ti)) {
    const Complex lost(std::numeric_limits<double>::quiet_NaN());
    ComplexField f;
    for (int k = 0; k < 3; ++k) f.first[k] = f.second[k] = lost;
    return f;
  }
  ti = std::min(std::max(ti, 0.0), static_cast<double>(tab.n_t - 1));
  const auto j0 = static_cast<std::size_t>(ti);
  const double wt = ti - static_cast<double>(j0);
  const std::size_t j1 = j0 + 1 < tab.n_t ? j0 + 1 : j0;
  auto at = [&](std::size_t a) { return (1 - wt) * tab(a, j0) + wt * tab(a, j1); };
  const auto a0 = static_cast<std::size_t>(zi);
  const double wz = zi - static_cast<double>(a0);
  const bool last = a0 + 1 >= tab.n_z;
  const double E_a0 = at(a0);
  const double E_a1 = last ? E_a0 : at(a0 + 1);
  const double E = (1 - wz) * E_a0 + wz * E_a1;
  const double D = (last ? E_a0 - at(a0 - 1) : E_a1 - E_a0) / dz;  // V/m per mm

  // The synchronous wave E exp(-i k z) and its z-derivatives, E varying
  // linearly in z over the cell (E'' = E''' = 0):
  //   (E e)' = (D - i k E) e, (E e)'' = (-2 i k D - k^2 E) e, (E e)''' = (-3 k^2 D + i k^3 E) e.
  const double k = omega;
  const Complex F = unit_phasor(omega * (t - t0) - k * z);
  const Complex E0 = F * E;
  const Complex E1 = F * Complex(D, -k * E);
  const Complex E2 = F * Complex(-k * k * E, -2 * k * D);
  const Complex E3 = F * Complex(-3 * k * k * D, k * k * k * E);
  return paraxial_field(E0, E1, E2, E3, omega * omega, omega, x, y, static_B);
}
