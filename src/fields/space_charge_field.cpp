#include "fields/space_charge_field.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "beam/bunch6dt.hpp"
#include "beam/safe_norms.hpp"
#include "elements/visitor.hpp"
#include "fields/greens_function.hpp"
#include "fields/mesh_convolution.hpp"
#include "fields/near_field.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace {

// eps0/e in e/(V m) times 1e-6 m^2/mm^2: a charge in e over a squared
// distance in mm^2, divided by it, is a field in V/m.  The potentials hold
// 1/(4 pi) already (the Green's function); the far-field series do not.
constexpr double eps0_e = ZLV::eps0 * ZLV::C * 1e-6;
constexpr double eps0_e_c = eps0_e * ZLV::clight;  // c B (e/mm^2) -> B in T
constexpr double four_pi_eps0_e = 2 * ZLV::two_pi * eps0_e;
constexpr double two_pi_eps0_e = ZLV::two_pi * eps0_e;

// Smallest box side (mm): an axis on which every alive particle has one
// coordinate still gets a mesh of finite spacing.
constexpr double minimum_box = 0.001;

using T3 = TPSA<3, 5>;
using T2 = TPSA<2, 5>;
static_assert(T3::M == 56 && T2::M == 21, "moment tables of fifth order");

// Laboratory velocity (units of c); zero for a record without mass and momentum.
inline StaticVector<3> velocity(ParticleT const& p) {
  const double E = ZLV::norm4(p.mass, p.Px, p.Py, p.Pz);
  if (E == 0) return {};
  return {p.Px / E, p.Py / E, p.Pz / E};
}

// The alive particles of one velocity slice: beta_z in [lo, hi), the last
// slice [lo, hi]; every alive particle when select_all is set.  Tested on the
// particle's cached beta_z.
struct Vz_selector_struct {
  double beta_z_min = 0, beta_z_max = 0;
  bool select_all = true;
  bool closed_above = true;
  bool operator()(bool alive, double bz) const {
    if (!alive) return false;
    if (select_all) return true;
    return bz >= beta_z_min && (closed_above ? bz <= beta_z_max : bz < beta_z_max);
  }
};

inline bool deposits(ParticleT const& p) { return p.Q != 0 && p.N != 0; }

// Rest-frame fields of a slice moving with b, added to the laboratory sums:
// E = g (E' - b x cB') - g^2/(g+1) b (b.E'), cB = g (cB' + b x E') - g^2/(g+1) b (b.cB').
inline void add_boosted(StaticVector<3> const& b, double g, StaticVector<3> const& Ep, StaticVector<3> const& cBp,
                        StaticVector<3>& E, StaticVector<3>& cB) {
  const double k = g * g / (g + 1);
  E += g * (Ep - cross(b, cBp)) - (k * dot(b, Ep)) * b;
  cB += g * (cBp + cross(b, Ep)) - (k * dot(b, cBp)) * b;
}

// Fractional node index of an offset inside [0, L]: rounding of d/h cannot
// carry a point on the upper face past the last node.
inline double node_index(double d, double h, std::size_t n) { return std::min(d / h, double(n) - 1.0); }

// Seconds since the last call, for the phase times.
class PhaseClock {
 public:
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - last).count();
    last = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// x^0 .. x^5.
inline void powers(double x, double p[6]) {
  p[0] = 1;
  for (int e = 1; e < 6; ++e) p[e] = p[e - 1] * x;
}

}  // namespace

SpaceCharge_Field::SpaceCharge_Field() = default;

SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const& bunch, std::size_t Nx_, std::size_t Ny_, std::size_t Nz_,
                                     std::size_t velocity_slices_)
    : Nx(Nx_ == 0 ? 16 : Nx_), Ny(Ny_ == 0 ? 16 : Ny_), Nz(Nz_ == 0 ? 16 : Nz_), velocity_slices(velocity_slices_) {
  if (Nx == 1 || Ny == 1 || Nz == 1)
    ZLV::fail("SpaceCharge_Field: a mesh needs at least 2 nodes on every axis (got " + std::to_string(Nx) + " x " +
              std::to_string(Ny) + " x " + std::to_string(Nz) + ")");
  Q_mesh = TMesh3d_CINT<double>(Nx, Ny, Nz);
  V_mesh = TMesh3d_CINT<StaticVector<3>>(Nx, Ny, Nz);
  init_field_from_bunch(bunch);
}

void SpaceCharge_Field::init_field_from_bunch(Bunch6dT const& bunch) {
  empty_bunch = bunch.size() == 0;
  if (empty_bunch) return;
  const std::size_t n = bunch.size();
  PhaseClock clock;
  constexpr double inf = std::numeric_limits<double>::infinity();

  // ---------------------------------------------------------------- bounding box
  struct Extent {
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    double bz_lo = inf, bz_hi = -inf;
    std::size_t alive = 0;
    std::size_t bad = std::numeric_limits<std::size_t>::max();  // first alive record with a non-finite coordinate
  };
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<Extent> extents(threads);
  // Laboratory velocities of the alive particles, computed once.
  std::vector<StaticVector<3>> beta(n);
  std::vector<unsigned char> alive(n);
  ZLV::parallel_for(n, threads, [&](std::size_t part, std::size_t i0, std::size_t i1) {
    Extent& e = extents[part];
    for (std::size_t i = i0; i < i1; ++i) {
      ParticleT const& p = bunch.get_particle(i);
      alive[i] = p.is_valid();
      if (!alive[i]) continue;
      beta[i] = velocity(p);
      const double r[3] = {p.X, p.Y, p.Z};
      if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]) && std::isfinite(p.Px) &&
            std::isfinite(p.Py) && std::isfinite(p.Pz))) {
        e.bad = std::min(e.bad, i);
        continue;
      }
      ++e.alive;
      for (int a = 0; a < 3; ++a) {
        e.lo[a] = std::min(e.lo[a], r[a]);
        e.hi[a] = std::max(e.hi[a], r[a]);
      }
      const double bz = beta[i][2];
      if (bz < e.bz_lo) e.bz_lo = bz;
      if (bz > e.bz_hi) e.bz_hi = bz;
    }
  });
  Extent all;
  for (Extent const& e : extents) {
    all.bad = std::min(all.bad, e.bad);
    all.alive += e.alive;
    for (int a = 0; a < 3; ++a) {
      all.lo[a] = std::min(all.lo[a], e.lo[a]);
      all.hi[a] = std::max(all.hi[a], e.hi[a]);
    }
    if (e.bz_lo < all.bz_lo) all.bz_lo = e.bz_lo;
    if (e.bz_hi > all.bz_hi) all.bz_hi = e.bz_hi;
  }
  if (all.bad != std::numeric_limits<std::size_t>::max()) {
    ParticleT const& p = bunch.get_particle(all.bad);
    ZLV::fail("SpaceCharge_Field: alive particle " + std::to_string(all.bad) +
              " has a non-finite coordinate (X, Px, Y, Py, Z, Pz) = (" + std::to_string(p.X) + ", " +
              std::to_string(p.Px) + ", " + std::to_string(p.Y) + ", " + std::to_string(p.Py) + ", " +
              std::to_string(p.Z) + ", " + std::to_string(p.Pz) + ")");
  }
  const std::size_t nodes[3] = {Nx, Ny, Nz};
  double origin[3], spacing[3], box[3];
  for (int a = 0; a < 3; ++a) {
    double L = 1.1 * (all.hi[a] - all.lo[a]);
    if (all.alive > 0 && !(L >= minimum_box)) L = minimum_box;
    box[a] = L;
    origin[a] = (all.hi[a] + all.lo[a]) / 2 - L / 2;
    spacing[a] = L / double(nodes[a] - 1);
  }
  x0 = origin[0], y0 = origin[1], z0 = origin[2];
  hx = spacing[0], hy = spacing[1], hz = spacing[2];
  Lx = box[0], Ly = box[1], Lz = box[2];
  times.box += clock.lap();
  if (all.alive == 0) return;  // nothing deposited, no slice

  // ---------------------------------------------------------------- laboratory deposits
  Q_mesh.set_zero();
  TMesh3d<StaticVector<3>> J(Nx, Ny, Nz);
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT const& p = bunch.get_particle(i);
    if (!alive[i] || !deposits(p)) continue;
    const double q = p.Q * p.N;
    const double u = (p.X - x0) / hx, v = (p.Y - y0) / hy, w = (p.Z - z0) / hz;
    Q_mesh.deposit(q, u, v, w);
    J.deposit(q * beta[i], u, v, w);
  }
  ZLV::parallel_for(Nx, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      for (std::size_t j = 0; j < Ny; ++j)
        for (std::size_t k = 0; k < Nz; ++k) {
          const double q = Q_mesh(i, j, k);
          V_mesh(i, j, k) = q != 0 ? J(i, j, k) / q : StaticVector<3>();
        }
  });

  times.lab_deposits += clock.lap();

  // ---------------------------------------------------------------- velocity slices
  std::size_t count;
  std::vector<double> bounds;
  if (all.bz_lo == all.bz_hi) {
    count = 1;
    bounds = {all.bz_lo, all.bz_hi};
  } else {
    count = velocity_slices;
    bounds.resize(count + 1);
    for (std::size_t s = 0; s <= count; ++s)
      bounds[s] = (double(count - s) * all.bz_lo + double(s) * all.bz_hi) / double(count);
    if (count > 0) {
      bounds.front() = all.bz_lo;
      bounds.back() = all.bz_hi;
    }
  }
  slices.assign(count, Vz_slice());

  std::optional<MeshConvolution> conv;
  TMesh3d<StaticVector<4>> work;  // the four deposits of one slice
  std::vector<StaticVector<3>> rest_velocity(n);
  std::vector<unsigned char> selected(n);

  for (std::size_t s = 0; s < count; ++s) {
    Vz_slice& slice = slices[s];
    Vz_selector_struct sel;
    sel.beta_z_min = bounds[s];
    sel.beta_z_max = bounds[s + 1];
    sel.select_all = velocity_slices == 1;
    sel.closed_above = s + 1 == count;

    ZLV::parallel_for(n, [&](std::size_t, std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) selected[i] = sel(alive[i] != 0, beta[i][2]);
    });
    // Mean velocity, on the calling thread in particle order.
    double sum_N = 0, sum_Nbz = 0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!selected[i]) continue;
      const double N = bunch.get_particle(i).N;
      sum_N += N;
      sum_Nbz += N * beta[i][2];
      any = any || N != 0;
    }
    slice.empty = !any;
    if (slice.empty) continue;
    slice.beta = StaticVector<3>(0.0, 0.0, sum_N != 0 ? sum_Nbz / sum_N : 0.0);
    const StaticVector<3> bs = slice.beta;
    const double g = 1 / std::sqrt(1 - norm2(bs));
    slice.gamma = g;

    // Rest-frame velocities: b' = (b/g - bs + (1 - 1/g)(b.bs) bs/|bs|^2) / (1 - b.bs).
    const double bs2 = norm2(bs);
    ZLV::parallel_for(n, [&](std::size_t, std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        if (!selected[i]) {
          rest_velocity[i] = StaticVector<3>();
          continue;
        }
        const StaticVector<3>& b = beta[i];
        if (bs2 == 0) {
          rest_velocity[i] = b;
          continue;
        }
        const double bb = dot(b, bs);
        rest_velocity[i] = (b / g - bs + ((1 - 1 / g) * bb / bs2) * bs) / (1 - bb);
      }
    });

    // Centroids, on the calling thread; plane k of a particle is its z node
    // rounded (halves away from zero), inside 0 .. Nz-1 for every particle of the box.
    StaticVector<3> centroid;
    double total = 0;
    slice.centroids_2d.assign(Nz, StaticVector<2>());
    std::vector<double> plane_charge(Nz, 0.0);
    auto plane_of = [&](double Z) { return std::round((Z - z0) / hz); };
    for (std::size_t i = 0; i < n; ++i) {
      ParticleT const& p = bunch.get_particle(i);
      if (!selected[i] || !deposits(p)) continue;
      const double q = p.Q * p.N;
      centroid += q * StaticVector<3>(p.X, p.Y, p.Z);
      total += q;
      const double k = plane_of(p.Z);
      if (k >= 0 && k < double(Nz)) {
        slice.centroids_2d[std::size_t(k)] += q * StaticVector<2>(p.X, p.Y);
        plane_charge[std::size_t(k)] += q;
      }
    }
    if (total != 0) centroid /= total;
    slice.centroid = centroid;
    for (std::size_t k = 0; k < Nz; ++k)
      if (plane_charge[k] != 0) slice.centroids_2d[k] /= plane_charge[k];

    times.slicing += clock.lap();

    // Far-field moments of the offsets from each particle to the centroid
    // (the field point sees a source at r_p as K(r - r_p) = K(a - s)), in
    // private copies per part summed in part order.
    const std::size_t parts = ZLV::threads_for_call();
    if (g < gamma_threshold) {
      std::vector<std::array<StaticVector<4>, T3::M>> copies(parts);
      std::vector<double> radii(parts, 0.0);
      ZLV::parallel_for(n, parts, [&](std::size_t part, std::size_t i0, std::size_t i1) {
        std::array<StaticVector<4>, T3::M>& m = copies[part];
        for (std::size_t i = i0; i < i1; ++i) {
          ParticleT const& p = bunch.get_particle(i);
          if (!selected[i] || !deposits(p)) continue;
          const double q = p.Q * p.N;
          const double sx = centroid[0] - p.X, sy = centroid[1] - p.Y, sz = g * (centroid[2] - p.Z);
          radii[part] = std::max(radii[part], std::hypot(sx, sy, sz));
          double px[6], py[6], pz[6];
          powers(sx, px);
          powers(sy, py);
          powers(sz, pz);
          const StaticVector<3>& b = rest_velocity[i];
          for (std::size_t k = 0; k < T3::M; ++k) {
            const auto& e = T3::E[k];
            const double w = q * (px[int(e[0])] * py[int(e[1])] * pz[int(e[2])]);
            m[k] += StaticVector<4>(w, w * b[0], w * b[1], w * b[2]);
          }
        }
      });
      slice.moments_3d.assign(copies[0].begin(), copies[0].end());
      for (std::size_t part = 1; part < parts; ++part)
        for (std::size_t k = 0; k < T3::M; ++k) slice.moments_3d[k] += copies[part][k];
      slice.radius = *std::max_element(radii.begin(), radii.end());
    } else {
      std::vector<std::vector<std::array<double, T2::M>>> copies(parts);
      ZLV::parallel_for(n, parts, [&](std::size_t part, std::size_t i0, std::size_t i1) {
        std::vector<std::array<double, T2::M>>& m = copies[part];
        m.assign(Nz, std::array<double, T2::M>{});
        for (std::size_t i = i0; i < i1; ++i) {
          ParticleT const& p = bunch.get_particle(i);
          if (!selected[i] || !deposits(p)) continue;
          const double k = plane_of(p.Z);
          if (!(k >= 0 && k < double(Nz))) continue;
          const StaticVector<2>& c = slice.centroids_2d[std::size_t(k)];
          const double q = p.Q * p.N;
          double px[6], py[6];
          powers(c[0] - p.X, px);
          powers(c[1] - p.Y, py);
          std::array<double, T2::M>& plane = m[std::size_t(k)];
          for (std::size_t j = 0; j < T2::M; ++j) {
            const auto& e = T2::E[j];
            plane[j] += q * (px[int(e[0])] * py[int(e[1])]);
          }
        }
      });
      slice.moments_2d.assign(Nz, std::array<double, T2::M>{});
      for (std::size_t part = 0; part < parts; ++part) {
        if (copies[part].empty()) continue;  // a part that had no items
        for (std::size_t k = 0; k < Nz; ++k)
          for (std::size_t j = 0; j < T2::M; ++j) slice.moments_2d[k][j] += copies[part][k][j];
      }
    }

    times.moments += clock.lap();

    // Four-potential of the slice at rest: the Green's function for the
    // rest-frame spacing (hx, hy, g hz), four convolutions sharing it.
    if (!conv) {
      conv.emplace(Nx, Ny, Nz);
      work = TMesh3d<StaticVector<4>>(Nx, Ny, Nz);
    }
    GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb(), conv->green_mesh(), hx, hy, g * hz, 0.0);
    conv->transform_green();
    times.green += clock.lap();
    work.set_zero();
    for (std::size_t i = 0; i < n; ++i) {
      ParticleT const& p = bunch.get_particle(i);
      if (!selected[i] || !deposits(p)) continue;
      const double q = p.Q * p.N;
      const StaticVector<3>& b = rest_velocity[i];
      work.deposit(StaticVector<4>(q, q * b[0], q * b[1], q * b[2]), (p.X - x0) / hx, (p.Y - y0) / hy,
                   (p.Z - z0) / hz);
    }
    if (g < gamma_threshold) {
      // The charged nodes, for the far field beside the slice.
      slice.node_positions.clear();
      slice.node_sources.clear();
      for (std::size_t i = 0; i < Nx; ++i)
        for (std::size_t j = 0; j < Ny; ++j)
          for (std::size_t k = 0; k < Nz; ++k) {
            StaticVector<4> const& c = work(i, j, k);
            if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) continue;
            slice.node_positions.push_back({x0 + double(i) * hx, y0 + double(j) * hy, g * (z0 + double(k) * hz)});
            slice.node_sources.push_back(c);
          }
    } else {
      // The charged nodes plane by plane, for the line-charge field beside it.
      slice.node_positions.clear();
      slice.node_sources.clear();
      slice.plane_first.assign(Nz + 1, 0);
      slice.plane_radius.assign(Nz, 0.0);
      for (std::size_t k = 0; k < Nz; ++k) {
        slice.plane_first[k] = slice.node_positions.size();
        const StaticVector<2>& c2 = slice.centroids_2d[k];
        for (std::size_t i = 0; i < Nx; ++i)
          for (std::size_t j = 0; j < Ny; ++j) {
            StaticVector<4> const& c = work(i, j, k);
            if (c[0] == 0) continue;
            const double X = x0 + double(i) * hx, Y = y0 + double(j) * hy;
            slice.node_positions.push_back({X, Y, 0.0});
            slice.node_sources.push_back(c);
            slice.plane_radius[k] = std::max(slice.plane_radius[k], std::hypot(X - c2[0], Y - c2[1]));
          }
      }
      slice.plane_first[Nz] = slice.node_positions.size();
    }
    times.deposits += clock.lap();
    slice.potentials = TMesh3d_CINT<StaticVector<4>>(Nx, Ny, Nz);
    for (std::size_t c = 0; c < 4; ++c) {
      conv->load_source(work, c);
      conv->convolve();
      conv->store(slice.potentials, c);
    }
    times.convolutions += clock.lap();
  }
}

void SpaceCharge_Field::accept_(Visitor& v) { v.visit(static_cast<Element*>(this)); }
void SpaceCharge_Field::accept_(ConstVisitor& v) const { v.visit(static_cast<Element const*>(this)); }

Element::Field SpaceCharge_Field::get_field(double x, double y, double z, double) const {
  StaticVector<3> E, B;
  if (empty_bunch) return {E, B};
  const double dx = x - x0, dy = y - y0, dz = z - z0;
  if (inside(dx, dy, dz)) {
    const double u = node_index(dx, hx, Nx), v = node_index(dy, hy, Ny), w = node_index(dz, hz, Nz);
    StaticVector<3> cB;
    for (Vz_slice const& s : slices) {
      if (s.empty) continue;
      PotentialDerivatives d;
      if (!potential_derivatives(s.potentials, u, v, w, d)) continue;
      const double ghz = s.gamma * hz;
      const StaticVector<3> Ep(-d.du[0] / hx, -d.dv[0] / hy, -d.dw[0] / ghz);
      const StaticVector<3> cBp(d.dv[3] / hy - d.dw[2] / ghz, d.dw[1] / ghz - d.du[3] / hx,
                                d.du[2] / hx - d.dv[1] / hy);
      add_boosted(s.beta, s.gamma, Ep, cBp, E, cB);
    }
    return {E / eps0_e, cB / eps0_e_c};
  }
  // Far field: the multipole series of each slice.
  const double kz = std::round(dz / hz);
  const bool in_plane = kz >= 0 && kz < double(Nz);
  for (Vz_slice const& s : slices) {
    if (s.empty) continue;
    if (s.gamma < gamma_threshold) {
      if (s.moments_3d.size() != T3::M) continue;
      StaticVector<3> Ep, cBp;
      if (std::hypot(x - s.centroid[0], y - s.centroid[1], s.gamma * (z - s.centroid[2])) < 2 * s.radius) {
        // Beside the slice: Coulomb and Biot-Savart sums over its charged nodes.
        const StaticVector<3> r(x, y, s.gamma * z);
        for (std::size_t m = 0; m < s.node_positions.size(); ++m) {
          const StaticVector<3> R = r - s.node_positions[m];
          const double d2 = norm2(R);
          if (d2 == 0) continue;  // on a node (rounding at a face): no self-field
          const double inv3 = 1 / (d2 * std::sqrt(d2));
          const StaticVector<4>& c = s.node_sources[m];
          Ep += (c[0] * inv3) * R;
          cBp += inv3 * cross(StaticVector<3>(c[1], c[2], c[3]), R);
        }
        Ep /= four_pi_eps0_e;
        cBp /= four_pi_eps0_e;
        StaticVector<3> El, cBl;
        add_boosted(s.beta, s.gamma, Ep, cBp, El, cBl);
        E += El;
        B += cBl / ZLV::clight;
        continue;
      }
      T3 X(x - s.centroid[0], 0ul), Y(y - s.centroid[1], 1ul), Z(s.gamma * (z - s.centroid[2]), 2ul);
      T3 r2 = X;
      r2 *= X;
      T3 t = Y;
      t *= Y;
      r2 += t;
      t = Z;
      t *= Z;
      r2 += t;
      // 1/r^3 = a^(-3/2) (1 + d)^(-3/2), d = (r2 - a)/a, binomial series to fifth order.
      const double a = r2[0];
      T3 d = r2;
      d[0] = 0;
      d *= 1 / a;
      T3 p(-693.0 / 256);
      const double c[5] = {315.0 / 128, -35.0 / 16, 15.0 / 8, -1.5, 1.0};
      for (double ck : c) {
        p *= d;
        p += ck;
      }
      p *= 1 / (a * std::sqrt(a));
      X *= p;
      Y *= p;
      Z *= p;
      for (std::size_t m = 0; m < T3::M; ++m) {
        const StaticVector<3> K(X[int(m)], Y[int(m)], Z[int(m)]);
        const StaticVector<4>& M = s.moments_3d[m];
        Ep += M[0] * K;
        cBp += cross(StaticVector<3>(M[1], M[2], M[3]), K);
      }
      Ep /= four_pi_eps0_e;
      cBp /= four_pi_eps0_e;
      StaticVector<3> El, cBl;
      add_boosted(s.beta, s.gamma, Ep, cBp, El, cBl);
      E += El;
      B += cBl / ZLV::clight;
    } else if (in_plane && s.moments_2d.size() == Nz) {
      const std::size_t k = std::size_t(kz);
      const StaticVector<2>& c = s.centroids_2d[k];
      if (s.plane_radius.size() == Nz && std::hypot(x - c[0], y - c[1]) < 2 * s.plane_radius[k]) {
        // Beside the plane: the line charges of its nodes.
        double ex = 0, ey = 0;
        for (std::size_t m = s.plane_first[k]; m < s.plane_first[k + 1]; ++m) {
          const double X = x - s.node_positions[m][0], Y = y - s.node_positions[m][1];
          const double r2 = X * X + Y * Y;
          if (r2 == 0) continue;  // on the line of a node: no self-field
          const double w = s.node_sources[m][0] / r2;
          ex += w * X;
          ey += w * Y;
        }
        const StaticVector<3> El = StaticVector<3>(ex, ey, 0.0) / (two_pi_eps0_e * hz);
        E += El;
        B += cross(s.beta, El) / ZLV::clight;
        continue;
      }
      T2 X(x - c[0], 0ul), Y(y - c[1], 1ul);
      T2 r2 = X;
      r2 *= X;
      T2 t = Y;
      t *= Y;
      r2 += t;
      const T2 p = reciprocal(r2);
      X *= p;
      Y *= p;
      double ex = 0, ey = 0;
      for (std::size_t m = 0; m < T2::M; ++m) {
        ex += X[int(m)] * s.moments_2d[k][m];
        ey += Y[int(m)] * s.moments_2d[k][m];
      }
      const StaticVector<3> El = StaticVector<3>(ex, ey, 0.0) / (two_pi_eps0_e * hz);
      E += El;
      B += cross(s.beta, El) / ZLV::clight;
    }
  }
  return {E, B};
}

double SpaceCharge_Field::get_Q(double x, double y, double z) const {
  if (empty_bunch) return 0;
  const double dx = x - x0, dy = y - y0, dz = z - z0;
  if (!inside(dx, dy, dz)) return 0;
  return Q_mesh(node_index(dx, hx, Nx), node_index(dy, hy, Ny), node_index(dz, hz, Nz)) / (hx * hy * hz);
}

StaticVector<3> SpaceCharge_Field::get_V(double x, double y, double z) const {
  if (empty_bunch) return {};
  const double dx = x - x0, dy = y - y0, dz = z - z0;
  if (!inside(dx, dy, dz)) return {};
  return V_mesh(node_index(dx, hx, Nx), node_index(dy, hy, Ny), node_index(dz, hz, Nz));
}

namespace {

template <std::size_t C, class Point>
MatrixNd point_rows(VectorNd const& x, VectorNd const& y, VectorNd const& z, Point&& point) {
  if (x.size() != y.size() || x.size() != z.size())
    ZLV::fail("the vectors 'x', 'y', and 'z' must have the same number of elements.");
  const std::size_t n = x.size();
  MatrixNd M(n, C);
  if (n == 0) return M;
  ZLV::parallel_for(n, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) point(M[i], x[i], y[i], z[i]);
  });
  return M;
}

}  // namespace

MatrixNd SpaceCharge_Field::get_Q(VectorNd const& x, VectorNd const& y, VectorNd const& z) const {
  return point_rows<1>(x, y, z, [&](double* row, double a, double b, double c) { row[0] = get_Q(a, b, c); });
}

MatrixNd SpaceCharge_Field::get_V(VectorNd const& x, VectorNd const& y, VectorNd const& z) const {
  return point_rows<3>(x, y, z, [&](double* row, double a, double b, double c) {
    const StaticVector<3> v = get_V(a, b, c);
    row[0] = v[0];
    row[1] = v[1];
    row[2] = v[2];
  });
}
