#include "elements/transfer_line.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "beam/plain_norms.hpp"
#include "elements/visitor.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

// Above this many steps the optics are interpolated per particle instead of
// being tabulated once per call (bounds the table to about 2 MB).
constexpr int max_cached_steps = 1 << 14;

constexpr char const* bad_shape = "TransferLine() requires a 7-to-11-column matrix as an input";

}  // namespace

TransferLine::TransferLine() = default;

TransferLine::TransferLine(MatrixNd const& T, double P_, double DQ1_, double DQ2_, double ALFA_)
    : P(P_), DQ1(DQ1_), DQ2(DQ2_), ALFA(ALFA_) {
  // An unusable table would give an empty line that tracks every bunch
  // unchanged, as if it had worked.
  if (T.rows() == 0 || T.columns() < 7 || T.columns() > 11) ZLV::fail_value(bad_shape);
  std::vector<Row> rows(T.rows());
  for (std::size_t i = 0; i < T.rows(); ++i) {
    rows[i].fill(0.0);
    for (std::size_t j = 0; j < T.columns(); ++j) rows[i][j] = T(i, j);
  }
  set_table(std::move(rows));
}

TransferLine::TransferLine(TransferLine const& o) : Element(o) { copy_from(o); }

TransferLine& TransferLine::operator=(TransferLine const& o) {
  if (this == &o) return *this;
  Element::operator=(o);
  free_interpolation();
  copy_from(o);
  return *this;
}

TransferLine::~TransferLine() { free_interpolation(); }

void TransferLine::copy_from(TransferLine const& o) {
  S = o.S;
  columns = o.columns;
  P = o.P;
  DQ1 = o.DQ1;
  DQ2 = o.DQ2;
  ALFA = o.ALFA;
  optics_path = o.optics_path;
  entrance = o.entrance;
  cached.clear();
  cached_nsteps = -1;
  build_interpolation();
}

// S relative to the first row (two or more rows), equal neighbours merged;
// then the checks that make the table usable.  A design program's row holds
// the optics at the exit of its element, so rows of equal S are the optics
// before and after thin elements there: the last of them is kept (the
// optics after all of them, which the next stretch starts from and, at the
// end of the line, the optics it hands on), except at the start, where the
// first row is the line's entrance and the thin elements there lie inside
// the line.
void TransferLine::set_table(std::vector<Row> rows) {
  if (rows.size() >= 2) {
    const double S0 = rows.front()[0];
    for (Row& r : rows) r[0] -= S0;
  }
  std::vector<Row> kept;
  kept.reserve(rows.size());
  for (Row const& r : rows) {
    if (kept.empty() || !(r[0] == kept.back()[0]))
      kept.push_back(r);
    else if (kept.size() > 1)
      kept.back() = r;
  }

  for (Row const& r : kept)
    for (double v : r)
      if (!std::isfinite(v)) ZLV::fail_value("TransferLine() requires finite table values");
  for (std::size_t i = 1; i < kept.size(); ++i)
    if (!(kept[i][0] > kept[i - 1][0]))
      ZLV::fail_value("TransferLine() requires the positions S to increase from row to row");

  S.resize(kept.size());
  for (auto& c : columns) c.resize(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    S[i] = kept[i][0];
    for (std::size_t j = 0; j < n_stored; ++j) columns[j][i] = kept[i][j + 1];
  }
  if (!S.empty() && !(P > 0 && std::isfinite(P))) report_bad_momentum();
  build_interpolation();
}

void TransferLine::report_bad_momentum() const {
  ZLV::warning() << "TransferLine: the reference momentum P = " << P
                 << " MeV/c is not a positive number; the line cannot track (give P, or a file with a 'PC' header line)\n";
}

void TransferLine::build_interpolation() {
  accelerators.assign(ZLV::thread_count_limit, Accelerator());
  const std::size_t n = S.size();
  if (n < 2) return;
  const gsl_interp_type* type = n == 2 ? gsl_interp_linear : gsl_interp_cspline;
  for (std::size_t j = 0; j < n_stored; ++j) {
    interp[j] = gsl_interp_alloc(type, n);
    if (interp[j] == nullptr || gsl_interp_init(interp[j], S.data(), columns[j].data(), n) != 0) {
      free_interpolation();
      ZLV::fail("TransferLine: cannot set up the interpolation of the table");
    }
  }
}

void TransferLine::free_interpolation() {
  for (gsl_interp*& i : interp) {
    if (i != nullptr) gsl_interp_free(i);
    i = nullptr;
  }
}

double TransferLine::get_length() const {
  if (S.size() >= 2) return S.back() - S.front();
  return S.empty() ? 0 : S.front();
}

MatrixNd TransferLine::get_table() const {
  MatrixNd T;
  if (S.empty()) return T;
  T.resize(S.size(), 1 + n_functions);
  for (std::size_t i = 0; i < S.size(); ++i) {
    T(i, 0) = S[i];
    for (std::size_t j = 0; j < n_functions; ++j) T(i, j + 1) = columns[j][i];
  }
  return T;
}

// The optics at s = step/nsteps of the length.
TransferLine::Optics TransferLine::optics_at(int step, int nsteps, gsl_interp_accel* acc) const {
  const double L = get_length();
  const double w = double(step) / nsteps;
  // C only where the path comes from the optics (else it is 0 and unused).
  const std::size_t n = optics_path ? n_stored : n_functions;
  double f[n_stored] = {};
  double s;
  if (S.size() >= 2) {
    s = step == nsteps ? S.back() : std::clamp(S.front() + L * w, S.front(), S.back());
    for (std::size_t j = 0; j < n; ++j) f[j] = gsl_interp_eval(interp[j], S.data(), columns[j].data(), s, acc);
  } else {
    // One row: from the incoming beam's optics to the row's; the phase and
    // the path C from 0.
    s = L * w;
    const double in[n_stored] = {entrance.beta_x, entrance.alpha_x, 0, entrance.beta_y, entrance.alpha_y, 0,
                                 entrance.disp_x, entrance.disp_px, entrance.disp_y, entrance.disp_py, 0};
    for (std::size_t j = 0; j < n; ++j) f[j] = (1 - w) * in[j] + w * columns[j][0];
  }
  Optics o;
  o.s_m = s;
  o.sqrt_bx = std::sqrt(f[0]);
  o.inv_sqrt_bx = 1 / o.sqrt_bx;
  o.ax = f[1];
  o.cx = std::cos(ZLV::two_pi * f[2]);
  o.sx = std::sin(ZLV::two_pi * f[2]);
  o.sqrt_by = std::sqrt(f[3]);
  o.inv_sqrt_by = 1 / o.sqrt_by;
  o.ay = f[4];
  o.cy = std::cos(ZLV::two_pi * f[5]);
  o.sy = std::sin(ZLV::two_pi * f[5]);
  o.Dx = f[6];
  o.Dpx = f[7];
  o.Dy = f[8];
  o.Dpy = f[9];
  o.C = f[path_column];
  return o;
}

void TransferLine::track0_initialize(Beam& beam, bool) {
  cached.clear();
  cached_nsteps = -1;
  if (S.empty()) return;
  if (!(P > 0 && std::isfinite(P)))
    ZLV::fail("TransferLine: the reference momentum P = " + std::to_string(P) +
              " MeV/c is not a positive number; the line cannot track");
  if (S.size() == 1) {
    if (beam.size() == 0) return;  // nothing to track, nothing to record
    entrance = beam[0].get_info();
  }
  // The steps of the generic schedule: the largest of the four counts.
  const int N = std::max({1, get_nsteps(), get_sc_nsteps(), get_tt_nsteps(), get_cfx_nsteps()});
  if (N > max_cached_steps) return;
  cached.resize(N + 1);
  for (int k = 0; k <= N; ++k) cached[k] = optics_at(k, N, &accelerators[0].acc);
  cached_nsteps = N;
}

namespace {

// One plane between two points: the matrix at delta = 0 from the Twiss
// functions at both (beta as its square root and inverse square root,
// alpha, cos and sin of the phase), the dispersion (E1, E2) = D1 - M0 D0
// (m, rad per unit delta) that the section makes, and the path row
// (c1, c2) = (m11 E2 - m21 E1, m12 E2 - m22 E1) (1, m) that the symplectic
// condition gives with them.
struct PlaneMap {
  double m11, m12, m21, m22;  // 1, m, 1/m, 1
  double c, s;                // cos and sin of the phase advance
  double r, inv_r, g, inv_g;  // sqrt(b1/b0), its inverse, sqrt(b0 b1) (m), its inverse
  double E1, E2, c1, c2;
};
inline PlaneMap plane_map(double sqrt_b0, double inv_sqrt_b0, double a0, double c0, double s0, double D0,
                          double Dp0, double sqrt_b1, double inv_sqrt_b1, double a1, double c1, double s1,
                          double D1, double Dp1) {
  PlaneMap m;
  // cos and sin of the phase advance, from those of the two phases.
  m.c = c1 * c0 + s1 * s0;
  m.s = s1 * c0 - c1 * s0;
  m.r = sqrt_b1 * inv_sqrt_b0;
  m.inv_r = sqrt_b0 * inv_sqrt_b1;
  m.g = sqrt_b1 * sqrt_b0;
  m.inv_g = inv_sqrt_b1 * inv_sqrt_b0;
  m.m11 = m.r * (m.c + a0 * m.s);
  m.m12 = m.g * m.s;
  m.m21 = ((a0 - a1) * m.c - (1 + a0 * a1) * m.s) * m.inv_g;
  m.m22 = (m.c - a1 * m.s) * m.inv_r;
  m.E1 = D1 - (m.m11 * D0 + m.m12 * Dp0);
  m.E2 = Dp1 - (m.m21 * D0 + m.m22 * Dp0);
  m.c1 = m.m11 * m.E2 - m.m21 * m.E1;
  m.c2 = m.m12 * m.E2 - m.m22 * m.E1;
  return m;
}

// One plane: (x, x') from point 0 to point 1 with the chromatic shift h.
// Returns the path (m) that the particle's offset from the dispersive orbit
// adds, c1 (x - D0 delta) + c2 (x' - D0' delta) at the entrance.
inline double twiss_map(double& x, double& xp, double delta, double h, double sqrt_b0, double inv_sqrt_b0,
                        double a0, double c0, double s0, double D0, double Dp0, double sqrt_b1, double inv_sqrt_b1,
                        double a1, double c1, double s1, double D1, double Dp1) {
  const PlaneMap m = plane_map(sqrt_b0, inv_sqrt_b0, a0, c0, s0, D0, Dp0, sqrt_b1, inv_sqrt_b1, a1, c1, s1, D1, Dp1);
  // cos and sin of (phase advance + h) to third order in h.
  const double h2 = h * h, even = 1 - h2 / 2, odd = h - h2 * h / 6;
  const double cm = m.c * even - m.s * odd, sm = m.s * even + m.c * odd;
  const double x0 = x, xp0 = xp;
  constexpr double m_per_mm = 1 / ZLV::mm_per_m, rad_per_mrad = 1 / ZLV::mrad_per_rad;
  x = ZLV::mm_per_m * m.E1 * delta + m.r * (cm + a0 * sm) * x0 + m.g * sm * xp0;
  xp = ZLV::mrad_per_rad * m.E2 * delta + ((a0 - a1) * cm - (1 + a0 * a1) * sm) * m.inv_g * x0 +
       (cm - a1 * sm) * m.inv_r * xp0;
  return m.c1 * (x0 * m_per_mm - D0 * delta) + m.c2 * (xp0 * rad_per_mrad - Dp0 * delta);
}

}  // namespace

void TransferLine::track0(Particle& p, int i0, int i1, int n, unsigned long part) const {
  if (S.empty()) return;
  Optics here, there;
  Optics const *pa = &here, *pb = &there;
  if (n == cached_nsteps && i0 >= 0 && i1 >= 0 && i0 <= n && i1 <= n) {
    pa = &cached[i0];
    pb = &cached[i1];
  } else {
    gsl_interp_accel* acc = &accelerators[std::min<std::size_t>(part, accelerators.size() - 1)].acc;
    here = optics_at(i0, n, acc);
    there = optics_at(i1, n, acc);
  }
  Optics const &a = *pa, &b = *pb;
  const double delta = (p.Pc - P) / P;
  const double ds = b.s_m - a.s_m;              // m
  const double fraction = double(i1 - i0) / n;  // (s1 - s0) / L
  const double path_x =
      twiss_map(p.x, p.xp, delta, ZLV::two_pi * DQ1 * delta * fraction, a.sqrt_bx, a.inv_sqrt_bx, a.ax, a.cx, a.sx,
                a.Dx, a.Dpx, b.sqrt_bx, b.inv_sqrt_bx, b.ax, b.cx, b.sx, b.Dx, b.Dpx);
  const double path_y =
      twiss_map(p.y, p.yp, delta, ZLV::two_pi * DQ2 * delta * fraction, a.sqrt_by, a.inv_sqrt_by, a.ay, a.cy, a.sy,
                a.Dy, a.Dpy, b.sqrt_by, b.inv_sqrt_by, b.ay, b.cy, b.sy, b.Dy, b.Dpy);
  // The reference path and its change (m), from ALFA or from the optics.
  const double along = optics_path ? ds + (path_x + path_y + (b.C - a.C) * delta) : (1 + ALFA * delta) * ds;
  // dt = path / beta_p = path E / |Pc|; the proper time falls by dt m / E = path m / |Pc|.
  const double path = along * ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  const double inv_P = 1 / std::fabs(p.Pc);
  p.t += path * ZLV::plain_hypot(p.mass, p.Pc) * inv_P;
  p.lifetime -= path * p.mass * inv_P;
}

std::array<double, 5> TransferLine::line_path_terms(double beta0) const {
  std::array<double, 5> R{};
  if (S.size() < 2) return R;
  gsl_interp_accel* acc = &accelerators[0].acc;
  const Optics a = optics_at(0, 1, acc), b = optics_at(1, 1, acc);
  const PlaneMap X = plane_map(a.sqrt_bx, a.inv_sqrt_bx, a.ax, a.cx, a.sx, a.Dx, a.Dpx, b.sqrt_bx, b.inv_sqrt_bx,
                               b.ax, b.cx, b.sx, b.Dx, b.Dpx);
  const PlaneMap Y = plane_map(a.sqrt_by, a.inv_sqrt_by, a.ay, a.cy, a.sy, a.Dy, a.Dpy, b.sqrt_by, b.inv_sqrt_by,
                               b.ay, b.cy, b.sy, b.Dy, b.Dpy);
  // The path per delta of a particle starting on the axis: the dispersive
  // orbit's minus what its entrance offset D0 delta adds.
  const double c6 = (b.C - a.C) - (X.c1 * a.Dx + X.c2 * a.Dpx) - (Y.c1 * a.Dy + Y.c2 * a.Dpy);
  // t = -c dt: a longer path arrives later.  Per pt = beta0 delta, with
  // 1/beta = (1 - delta/gamma0^2)/beta0 to first order.
  const double inv_bg2 = 1 / (beta0 * beta0) - 1;  // 1/(beta0 gamma0)^2
  R = {-X.c1 / beta0, -X.c2 / beta0, -Y.c1 / beta0, -Y.c2 / beta0,
       -c6 / (beta0 * beta0) + get_length() * inv_bg2};
  return R;
}

void TransferLine::accept_(Visitor& v) { v.visit(static_cast<Element*>(this)); }
void TransferLine::accept_(ConstVisitor& v) const { v.visit(static_cast<Element const*>(this)); }
