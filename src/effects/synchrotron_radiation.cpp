#include "effects/synchrotron_radiation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "beam/plain_norms.hpp"
#include "elements/element.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"

namespace {

// ------------------------------------------------------------ the spectrum
//
// F(x) = int_x^inf K_5/3(t) dt.  With K_5/3 = -2 K'_2/3 - K_1/3 and
// int_0^inf K_1/3 = pi/sqrt 3,
//   F(x) = 2 K_2/3(x) - pi/sqrt 3 + int_0^x K_1/3(t) dt,
// and with K_nu = (pi/2)(I_-nu - I_nu)/sin(nu pi) and the power series of
// I_nu this is, for small x (y = x^2),
//   F(x) = (pi/sqrt 3) (A(y) x^(-2/3) - B(y) x^(2/3) - 1),
//   A(y) x^(-2/3) = 2 I_-2/3(x) - int_0^x I_1/3,  B(y) x^(2/3) = 2 I_2/3(x) - int_0^x I_-1/3,
// two entire series in y (coefficients below, exact to double precision).
// Summed below x = 2, where their cancellation costs less than 1e-14.
// Beyond, F(x) = sqrt(pi/2x) e^(-x) D(x) with D -> 1 as x -> infinity, a
// Chebyshev series in u = 4/x - 1 fitted at 48 nodes to 24-digit
// quadratures of K_5/3 (truncated where its terms fall below 1e-17).

constexpr double pi_over_sqrt3 = 1.8137993642342178;

constexpr double A_series[] = {
    1.1850970310831512,     0.22220569332809084,    0.03333085399921363,    0.0013019864843442823,
    2.536337307164186e-05,  2.989254683443505e-07,  2.3670568760299248e-09, 1.347320320061676e-11,
    5.780836613536939e-14,  1.93705189556162e-16,   5.210001650131254e-19,  1.1497314923940217e-21,
    2.1193207233069525e-24, 3.3122272557041854e-27, 4.444791260362053e-30,  5.1771716384898916e-33};
// B(y) = y (b1 + b2 y + ...): its constant term vanishes.
constexpr double B_series[] = {
    0.07850559799090373,    0.004205657035226986,   0.0001003622701588258,  1.3786026120717828e-06,
    1.235420539310651e-08,  7.802656037751481e-11,  3.662313851711416e-13,  1.3280918363349092e-15,
    3.833393154445743e-18,  9.016717769193616e-21,  1.7616696481827864e-23, 2.9046020967710494e-26,
    4.0956660663311293e-29, 4.995526995850296e-32,  5.322642580156338e-35};
constexpr double D_series[] = {
    1.1399655656266676,      0.12715622948789537,     -0.010950555441238621,  0.0015197625629815564,
    -0.0002673936592048586,  5.4800088149006144e-05,  -1.2535934657732142e-05, 3.1210170220184475e-06,
    -8.317788976049369e-07,  2.345617912816433e-07,   -6.939768680002635e-08, 2.1401858680804584e-08,
    -6.844864220140644e-09,  2.2610439291392592e-09,  -7.688300995813216e-10, 2.683613812962577e-10,
    -9.593092620077314e-11,  3.5049086998468877e-11,  -1.3065464428881335e-11, 4.961938863919736e-12,
    -1.9172784576194603e-12, 7.528734679519262e-13,   -3.0013309690502596e-13, 1.2135584184629648e-13,
    -4.9728225975709967e-14, 2.0635566632102727e-14,  -8.665767900694713e-15, 3.6805056082302895e-15,
    -1.5800595398517645e-15, 6.853006693746891e-16,   -3.0014068590577276e-16, 1.3268289529446932e-16,
    -5.918014669134646e-17,  2.6622305476947676e-17,  -1.2074605640804772e-17, 5.519720761228873e-18};

template <std::size_t n>
double horner(double const (&c)[n], double y) {
  double s = c[n - 1];
  for (std::size_t k = n - 1; k-- > 0;) s = s * y + c[k];
  return s;
}

constexpr double series_limit = 2;  // x below: the power series; above: the Chebyshev series
constexpr double upper_limit = 800;  // F(x) < 1e-348 beyond: zero in double precision

// F(x) for 0 < x < 2, c = x^(1/3).
double spectrum_series(double x, double c) {
  const double y = x * x, c2 = c * c;
  return pi_over_sqrt3 * (horner(A_series, y) / c2 - y * horner(B_series, y) * c2 - 1);
}

// F(x) for 2 <= x < 800 (Clenshaw's recurrence).
double spectrum_asymptotic(double x) {
  const double u = 2 * series_limit / x - 1, u2 = 2 * u;
  constexpr std::size_t n = sizeof(D_series) / sizeof(D_series[0]);
  double b1 = 0, b2 = 0;
  for (std::size_t k = n - 1; k > 0; --k) {
    const double b = D_series[k] + u2 * b1 - b2;
    b2 = b1;
    b1 = b;
  }
  const double D = D_series[0] + u * b1 - b2;
  return std::sqrt(ZLV::pi / (2 * x)) * std::exp(-x) * D;
}

// The rejection envelope: g(x) = g0 x^(-2/3) on (0, 1), share of the
// envelope's integral 3 g0/(3 g0 + F(1)); g(x) = e F(1) e^(-x) on [1, inf).
constexpr double g0 = 2.1495282415344787;  // 2^(2/3) Gamma(2/3), the small-x limit of F x^(2/3)
constexpr double F1 = 0.6514228153553640;  // F(1)
constexpr double first_share = 0.908250405131381;
constexpr double inverse_mean_x = 3.2475952641916446;  // 15 sqrt(3)/8 = 1/<x>
// (pi/sqrt 3)(1 + B(1)), B(1) = the sum of the B coefficients < 0.0829.
constexpr double squeeze_offset = pi_over_sqrt3 * 1.0829;

// ------------------------------------------------------------ kinematics

constexpr double coulomb_MeV_fm = 1.4399645478469019;  // e^2/(4 pi eps0)
constexpr double two_thirds_per_fm_m2 = 1 / 1.5e15;    // 2/3, and fm/m^2 -> 1/m
constexpr double c_over_1e6 = ZLV::clight * 1e-6;      // MeV/m per (e T) at beta = 1, and per (e V/m) / c

struct Motion {
  double x, y, z, t;   // where the field is read: mm, mm/c
  double gamma;
  double bx, by, bz;   // velocity, c
};

inline Motion motion(Particle const& p, double S_mm, double) {
  const double E = ZLV::plain_hypot(p.mass, p.Pc);
  const double k = std::fabs(p.Pc) / E / ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  return {p.x, p.y, S_mm, p.t, E / p.mass, k * p.xp, k * p.yp, k * ZLV::mrad_per_rad};
}

inline Motion motion(ParticleT const& p, double, double t_bunch) {
  const double E = ZLV::plain_norm4(p.Px, p.Py, p.Pz, p.mass);
  return {p.X, p.Y, p.Z, t_bunch, E / p.mass, p.Px / E, p.Py / E, p.Pz / E};
}

inline double bunch_time(Bunch6d const&) { return 0; }
inline double bunch_time(Bunch6dT const& b) { return b.t; }

// The owner's field at the particle, in the axes its velocity is given in:
// s-based in the frame of the reference path at S (a bend's curvilinear
// frame), time-based in the owner's Cartesian frame.
inline Element::Field field_at(Element const& owner, Particle const&, Motion const& m) {
  return owner.get_field_along_path(m.x, m.y, m.z, m.t);
}
inline Element::Field field_at(Element const& owner, ParticleT const&, Motion const& m) {
  return owner.get_field(m.x, m.y, m.z, m.t);
}

// The particle's flight per unit of flight along the reference path: s-based,
// 1 + h x in a path of curvature h (1/m) at the particle's x (mm) -- the
// path length of Sands' D integral, by which a particle outside the arc of
// a bend radiates longer (the kick delivers over the flight time along S);
// time-based, the kick's time step is the particle's own (1).
inline double path_stretch(Element const& e, Particle const& p, double s_mm) {
  const double h = e.get_path_curvature(s_mm);
  return h != 0 ? 1 + h * p.x / ZLV::mm_per_m : 1.0;
}
inline double path_stretch(Element const&, ParticleT const&, double) { return 1; }

// What a particle radiates in the field (E V/m, B T) it meets: the square
// G2 of the part of the Lorentz force (MeV/m) that radiates (across the
// velocity for a magnetic field) and the radiated power J (MeV/m of c t,
// negative).  J is no number where the field is none.
struct Radiation {
  double G2, J;
};

template <class Record>
Radiation radiation(Record const& p, Motion const& m, Element::Field const& field) {
  StaticVector<3> const& E = field.first;   // V/m
  StaticVector<3> const& B = field.second;  // T
  // Lorentz force (MeV/m), E/c entering as E/10^6 per e.
  const double k = p.Q * 1e-6, kc = p.Q * c_over_1e6;
  const double Fx = k * E[0] + kc * (m.by * B[2] - m.bz * B[1]);
  const double Fy = k * E[1] + kc * (m.bz * B[0] - m.bx * B[2]);
  const double Fz = k * E[2] + kc * (m.bx * B[1] - m.by * B[0]);
  const double bF = m.bx * Fx + m.by * Fy + m.bz * Fz;
  const double Gx = Fx - bF * m.bx, Gy = Fy - bF * m.by, Gz = Fz - bF * m.bz;
  const double G2 = Gx * Gx + Gy * Gy + Gz * Gz;
  const double qg_over_m = p.Q * m.gamma / p.mass;  // 1/MeV
  return {G2, -coulomb_MeV_fm * qg_over_m * qg_over_m * G2 * two_thirds_per_fm_m2};
}

// The quadrature of a kick over a stretch of several elements: three
// Gauss-Legendre nodes on each piece of the stretch (exact for fields up to
// the fifth power of s within an element, and the field's jumps fall on the
// pieces' ends), each with the element, the position in it (mm), the offset
// from the kick (mm) and its weight (mm of path).
struct StretchNode {
  Element const* element;
  double s_mm, from_kick_mm, weight_mm;
};

struct StretchQuadrature {
  std::vector<StretchNode> nodes;
  std::vector<std::size_t> piece_end;  // nodes of piece k: [piece_end[k-1], piece_end[k])
  double length_mm = 0;
};

StretchQuadrature quadrature_of(KickStretch const& stretch) {
  constexpr double x = 0.7745966692414834;  // sqrt(3/5)
  constexpr double node[3] = {-x, 0, x}, weight[3] = {5.0 / 18, 8.0 / 18, 5.0 / 18};
  StretchQuadrature q;
  for (KickStretch::Piece const& piece : stretch.pieces) {
    const double mid = (piece.begin_mm + piece.end_mm) / 2, half = (piece.end_mm - piece.begin_mm) / 2;
    if (!(half > 0)) continue;
    for (int k = 0; k < 3; ++k) {
      const double s = mid + node[k] * half;
      q.nodes.push_back({piece.element, s - piece.entrance_mm, s - stretch.at_mm, 2 * half * weight[k]});
    }
    q.piece_end.push_back(q.nodes.size());
    q.length_mm += 2 * half;
  }
  return q;
}

// Photons emitted per radian of bend, per unit of gamma Q^2: 5 alpha/(2 sqrt 3).
constexpr double photons_per_radian = 5 * ZLV::fine_structure_constant / (2 * 1.7320508075688772);

// c times the flight time of the step, m: dS/beta_z s-based, dt time-based
// (unsigned: a backward step emits as many photons).  NaN for an s-based
// particle that does not move along S.
inline double flight_m(Particle const&, Motion const& m, double dS_mm) {
  return m.bz > 0 ? std::fabs(dS_mm) / m.bz / ZLV::mm_per_m : std::numeric_limits<double>::quiet_NaN();
}
inline double flight_m(ParticleT const&, Motion const&, double dt_mm) { return std::fabs(dt_mm) / ZLV::mm_per_m; }

// The mean number of photons a particle emits over the step: 5 alpha gamma
// Q^2/(2 sqrt 3) per radian its velocity turns, the turn being |G| c dt/P
// with G the part of the Lorentz force (MeV/m) that radiates (across the
// velocity for a magnetic field) and P = gamma m beta.  With the classical
// loss J over the step the mean photon energy is then |J| c dt/nbar =
// (8/(15 sqrt 3)) eps_c, eps_c = (3/2) hbar c gamma^3 beta^3/rho.
template <class Record>
double photon_count(Record const& p, Motion const& m, double G, double beta2, double step) {
  return photons_per_radian * p.Q * p.Q * G * flight_m(p, m, step) / (p.mass * std::sqrt(beta2));
}

// Beyond this many photons in one step (and when they are not handed back)
// their summed energy is drawn from its normal law (central limit), of mean
// n <x> and variance n (<x^2> - <x>^2), <x^2> = 11/27.
constexpr std::uint64_t photons_summed_beyond = 1000;
constexpr double mean_x = 1 / inverse_mean_x, mean_x2 = 11.0 / 27.0;

double sum_of_photon_energies(ZLV::PartEngine& engine, std::uint64_t n) {
  const double N = static_cast<double>(n);
  const double sum = N * mean_x + std::sqrt(N * (mean_x2 - mean_x * mean_x)) * ZLV::normal_deviate(engine);
  return sum > 0 ? sum : 0.0;
}

// The fields that photons of both kinds share: massless, neutral, the
// emitter's weight and id, stable and alive, no spin.
template <class Record>
void photon_record(Record& g, Record const& p) {
  g.mass = 0;
  g.Q = 0;
  g.N = p.N;
  g.lifetime = std::numeric_limits<double>::infinity();
  g.set_id(p.get_id());
  g.set_pdg_id(0);
  g.Sx = g.Sy = g.Sz = 0;
  g.anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();
}

// The photon carrying the energy `loss` (MeV/m of c t, > 0) radiated over
// the step: s-based at the emitter's x, x', y, y', t with Pc the energy over
// the flight time dS/beta_z; time-based at its position, the momentum along
// its velocity over dt.
inline Particle photon(Particle const& p, Motion const& m, double loss, double dS_mm) {
  Particle g;  // S_lost NaN
  photon_record(g, p);
  g.x = p.x;
  g.xp = p.xp;
  g.y = p.y;
  g.yp = p.yp;
  g.t = p.t;
  g.Pc = m.bz > 0 ? loss * (dS_mm / m.bz) / 1000 : 0;
  return g;
}

inline ParticleT photon(ParticleT const& p, Motion const& m, double loss, double dt_mm) {
  ParticleT g;  // t0 -inf, t1 +inf, t_lost NaN
  photon_record(g, p);
  g.X = p.X;
  g.Y = p.Y;
  g.Z = p.Z;
  const double b = ZLV::plain_hypot3(m.bx, m.by, m.bz);
  const double P = b > 0 ? loss * dt_mm / 1000 / b : 0;  // MeV/c per unit of beta
  g.Px = P * m.bx;
  g.Py = P * m.by;
  g.Pz = P * m.bz;
  return g;
}

}  // namespace

IncoherentSynchrotronRadiation::~IncoherentSynchrotronRadiation() = default;

double IncoherentSynchrotronRadiation::synchrotron_spectrum(double x) {
  if (!(x > 0) || x >= upper_limit) return 0;
  return x < series_limit ? spectrum_series(x, std::cbrt(x)) : spectrum_asymptotic(x);
}

double IncoherentSynchrotronRadiation::sample_photon_energy(ZLV::PartEngine& engine) {
  for (;;) {
    const double U1 = ZLV::uniform_deviate(engine);
    const double U2 = ZLV::uniform_deviate(engine);
    if (U2 == 0) continue;  // x = 0 or infinity: a point of zero density
    if (U1 < first_share) {
      // x = U2^3, density x^(-2/3)/3 on (0, 1), envelope g = g0/U2^2.
      const double x = U2 * U2 * U2, c2 = U2 * U2, gU3 = g0 / c2 * ZLV::uniform_deviate(engine);
      // Squeeze: on (0, 1) A(y) >= A(0) and y B(y) c^2 <= B(1), so
      // F >= g0/c^2 - (pi/sqrt 3)(1 + B(1)); most points are accepted
      // without the series.
      if (gU3 <= g0 / c2 - squeeze_offset || gU3 <= spectrum_series(x, U2)) return x;
    } else {
      const double x = 1 - std::log(U2);  // density e^(1 - x) on [1, inf)
      const double F = synchrotron_spectrum(x);
      if (F > 0 && F >= F1 * U2 * ZLV::uniform_deviate(engine)) return x;  // g = e F(1) e^(-x) = F(1) U2
    }
  }
}

Bunch6d IncoherentSynchrotronRadiation::compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                                                      ParticleSelector const& selector) {
  return compute_force_(F, bunch, S_mm, dS_mm, selector);
}

Bunch6dT IncoherentSynchrotronRadiation::compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                                                       ParticleSelector const& selector) {
  return compute_force_(F, bunch, 0, dt_mm, selector);
}

template <class Bunch>
Bunch IncoherentSynchrotronRadiation::compute_force_(MatrixNd& F, Bunch const& bunch, double S_mm, double step,
                                                     ParticleSelector const& selector) {
  using Record = std::decay_t<decltype(bunch.get_particle(0))>;
  Element const& owner = ZLV::require_owner(*this, "IncoherentSynchrotronRadiation");
  Bunch result(0);
  if (bunch.size() == 0) {
    F = MatrixNd();
    return result;
  }
  const std::size_t threads = ZLV::threads_for_call();
  // One photon list per part, each header on a cache line of its own (the
  // parts grow their lists at once).
  struct alignas(64) PhotonList {
    std::vector<Record> list;
  };
  std::vector<PhotonList> photons(produce_photons ? threads : 0);
  const std::size_t parts = std::min(bunch.size(), threads);
  for (std::size_t k = 0; k < photons.size() && k < parts; ++k) {
    const auto range = ZLV::parallel_range(k, parts, bunch.size());
    photons[k].list.reserve(range.second - range.first);
  }
  std::optional<ZLV::PartEngines> engines;  // the sampled mode only: no draw of ZLV::rng otherwise
  if (quantum) engines.emplace(threads);
  const double t_bunch = bunch_time(bunch);
  const bool sampled = quantum, with_photons = produce_photons;

  // A lattice's kick stands for a stretch of its elements: the radiation
  // is integrated over it (s-based only; a volume's kicks are time steps).
  KickStretch const* const stretch = std::is_same<Record, Particle>::value ? get_kick_stretch() : nullptr;
  const StretchQuadrature over = stretch != nullptr ? quadrature_of(*stretch) : StretchQuadrature();

  // Per part, the pieces of one particle's step: its mean J (MeV/m of c t)
  // and mean |G| (MeV/m) over each, both per unit of flight along S (the
  // path stretch 1 + h x taken in), and the share of the kick each stands
  // for.  Each part writes its pieces into a block of its own, more than a cache
  // line away from the next part's: blocks (or vector headers) of two parts
  // on one line would bounce it between their cores at every particle and
  // make a second thread slower than none.
  struct Piece {
    double J, G, share;
  };
  constexpr std::size_t cache_line_bytes = 64;
  const std::size_t most_pieces = stretch != nullptr ? over.piece_end.size() : 1;
  const std::size_t stride = most_pieces + cache_line_bytes / sizeof(Piece) + 1;
  std::vector<Piece> piece_blocks(threads * stride);

  ZLV::for_each_force_row(F, bunch, selector, threads, [&](Record const& p, double* f, std::size_t part) {
    f[0] = f[1] = f[2] = 0.0;
    if (p.mass == 0 || p.Q == 0) return;
    const Motion m = motion(p, S_mm, t_bunch);
    const double b2 = m.bx * m.bx + m.by * m.by + m.bz * m.bz;
    if (!(b2 > 0)) return;  // at rest: no direction to lose the energy along
    // The pieces of the step: one, the field at the particle; or the
    // elements along the stretch, each weighted by its share of it (the kick
    // delivers the whole stretch over the length it is given, |step|).
    Piece* const pieces = piece_blocks.data() + part * stride;
    std::size_t count = 0;
    if (stretch == nullptr) {
      const Radiation r = radiation(p, m, field_at(owner, p, m));
      const double a = path_stretch(owner, p, S_mm);
      pieces[count++] = {a * r.J, a * std::sqrt(r.G2), 1.0};
    } else {
      if (!(std::fabs(step) > 0)) return;  // a kick of no length delivers nothing
      // Along the stretch the particle keeps its place across the path and
      // its time runs with its flight.
      const double per_mm_of_flight = m.bz > 0 ? 1 / m.bz : 0.0;
      std::size_t k = 0;
      for (std::size_t end : over.piece_end) {
        double J = 0, G = 0, length = 0;
        for (; k < end; ++k) {
          StretchNode const& node = over.nodes[k];
          const Radiation r = radiation(
              p, m, node.element->get_field_along_path(m.x, m.y, node.s_mm, m.t + node.from_kick_mm * per_mm_of_flight));
          const double a = path_stretch(*node.element, p, node.s_mm) * node.weight_mm;
          J += r.J * a;
          G += std::sqrt(r.G2) * a;
          length += node.weight_mm;
        }
        pieces[count++] = {J / length, G / length, length / std::fabs(step)};
      }
    }
    Piece const* const pieces_end = pieces + count;
    double J = 0;
    for (Piece const* q = pieces; q != pieces_end; ++q) {
      if (!std::isfinite(q->J)) return;  // a field that is no number
      J += q->J * q->share;
    }
    // Sampled: each piece its own photons, a Poisson number of mean nbar,
    // each of an energy drawn from the spectrum (their scale that of the
    // piece's field); the step loses their sum.  A step without flight time
    // (no photon count) takes the mean.
    if (sampled && p.get_id() > 0 && !std::isnan(flight_m(p, m, step))) {
      ZLV::PartEngine& engine = (*engines)[part];
      double loss = 0;  // MeV/m of c t
      for (Piece const* piece = pieces; piece != pieces_end; ++piece) {
        Piece const& q = *piece;
        const double nbar = photon_count(p, m, q.G, b2, step) * q.share;
        if (!(nbar > 0)) continue;  // no bending over the piece: nothing radiated
        const double per_x = -q.J * q.share * inverse_mean_x / nbar;  // MeV/m of c t per unit of x: the photon scale
        const std::uint64_t n = ZLV::poisson_deviate(engine, nbar);
        double sum_x = 0;
        if (!with_photons && n > photons_summed_beyond) {
          sum_x = sum_of_photon_energies(engine, n);
        } else {
          for (std::uint64_t j = 0; j < n; ++j) {
            const double x = sample_photon_energy(engine);
            sum_x += x;
            if (with_photons) photons[part].list.push_back(photon(p, m, per_x * x, step));
          }
        }
        loss += per_x * sum_x;
      }
      const double s = -loss / b2;
      f[0] = s * m.bx;
      f[1] = s * m.by;
      f[2] = s * m.bz;
      return;
    }
    const double s = J / b2;
    f[0] = s * m.bx;
    f[1] = s * m.by;
    f[2] = s * m.bz;
    if (with_photons) photons[part].list.push_back(photon(p, m, -J, step));
  });

  if (with_photons) {
    // The lists of parts 0, 1, ... in turn: the photons in particle order.
    std::vector<std::size_t> offset(threads + 1, 0);
    for (std::size_t k = 0; k < threads; ++k) offset[k + 1] = offset[k] + photons[k].list.size();
    if (offset[threads] == 0) return result;  // nothing radiated: no record to write into
    result.resize(offset[threads]);
    Record* const out = &result.get_particle(0);
    ZLV::parallel_for(threads, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k)
        std::copy(photons[k].list.begin(), photons[k].list.end(), out + offset[k]);
    });
  }
  return result;
}
