// The thin entries of a sliced ring — thin multipoles (a table's row
// carries every order up to 20, most of them zero), DIPEDGE faces with and
// without a fringe, thin dipoles with K1L, K2L and a frame curvature —
// tracked by stretches, which run each element's map over chunks of
// records (Element::map_chunk), against tracking entry by entry, which
// runs the generic schedule particle by particle.
//
// The bunch holds particles on the axes and at signed zeros (where the
// signs of the zeros of a multipole's series show), particles without
// forward momentum, with slopes not finite, far outside (lost in an
// aperture or turned back by a kick), lost ones and one that decayed.
// Forward and backward, on 1 and 3 threads, every run must give the bits
// of the walk entry by entry: the particles and their order, the bunch's
// and the lattice's lost lists, the bunch S.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "beam/record_columns.hpp"
#include "lattice/lattice_test_support.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "magnets/thin_kick.hpp"
#include "magnets/sbend.hpp"

namespace {

using namespace lattice_test;

using Outcome = TrackedBits;

Bunch6d test_bunch() {
  constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  Bunch6d b = zlv_test::bunch_of(600, [](std::size_t i, Particle& p) {
    const double u = static_cast<double>(i % 13) / 6 - 1, v = static_cast<double>(i % 19) / 9 - 1;
    p = proton(6 * u, 3 * v, -5 * v, 3 * u, 0.02 * u, P_ref * (1 + 0.01 * v));
    p.set_id(static_cast<int>(i));
    if (i % 11 == 0) p.lifetime = 3000.0 + 700.0 * static_cast<double>(i % 4);  // decays along the line
  });
  // On the axes, at zeros of either sign.
  const double zeros[][4] = {{0.0, 0.0, 0.0, 0.0},     {-0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, -0.0, 0.0},
                             {-0.0, -0.0, -0.0, -0.0}, {0.0, 1.0, 0.0, 0.0},  {-0.0, 0.0, 2.0, -0.0},
                             {3.0, 0.0, -0.0, 0.0},    {-0.0, -1.0, -0.0, 1.0}};
  place_on_axes(b, 100, zeros);
  b.get_particle(4).Pc = 0;
  b.get_particle(17).Pc = -P_ref;
  b.get_particle(29).Pc = inf;
  b.get_particle(41).xp = inf;
  b.get_particle(53).yp = nan;
  b.get_particle(60).x = inf;
  b.get_particle(61).y = -inf;
  b.get_particle(62).x = nan;
  b.get_particle(65).xp = 1e200;
  b.get_particle(70).x = 4000;  // turned back by the strong kicks
  b.get_particle(71).y = -3000;
  b.get_particle(72).xp = 900;  // close to a right angle
  b.get_particle(77).lost_at(-0.3);
  b.get_particle(88).lifetime = 0;
  b.S = 1.0;
  return b;
}

// A table's thin multipole: the orders up to 20, the skew parts negated
// zeros where there are none.
std::shared_ptr<Multipole> table_multipole(std::vector<std::complex<double>> low) {
  std::vector<std::complex<double>> KnL(21, std::complex<double>(0.0, -0.0));
  for (std::size_t n = 0; n < low.size(); ++n) KnL[n] = low[n];
  return std::make_shared<Multipole>(0.0, P_ref, KnL);
}

std::shared_ptr<SBend> face(double E1, double K0, double hgap, double fint) {
  auto e = std::make_shared<SBend>(0, 0, P_ref, E1, 0, 0);
  e->set_K0(K0);
  e->set_hgap(hgap);
  e->set_fint(fint);
  e->set_fintx(0);
  return e;
}

std::shared_ptr<Lattice> thin_line() {
  auto line = std::make_shared<Lattice>();
  auto quad = table_multipole({{0.0, -0.0}, {0.15, -0.0}});
  auto sext = table_multipole({{0.0, -0.0}, {0.0, -0.0}, {-0.8, -0.0}});
  auto skew = table_multipole({{1e-3, -2e-4}, {0.0, 0.05}, {0.3, -0.1}, {0.0, 0.0}, {7.0, 2.0}});
  auto nothing = table_multipole({});
  auto with_aperture = table_multipole({{0.0, -0.0}, {-0.2, -0.0}});
  with_aperture->set_aperture(0.009, 0.009, "circular");
  auto strong = std::make_shared<Multipole>(0.0, P_ref, std::vector<std::complex<double>>{{0, 0}, {0.5, 0}});
  auto kicker = std::make_shared<Corrector>(0.0, P_ref, 1e-3, -2e-3);
  auto plain_face = face(-0.0982, 0.121, 0, 0), fringe_face = face(0.0982, 0.1227, 0.035, 0.6);
  auto both = std::make_shared<SBend>(0, 0, P_ref, 0.05, -0.03, 0);  // both faces, fringe on both
  both->set_K0(0.2);
  both->set_hgap(0.02);
  both->set_fint(0.5);
  auto thin_dipole = std::make_shared<SBend>(0, 0.0245, P_ref);
  thin_dipole->set_K1L(0.001);
  thin_dipole->set_K2L(0.01);
  thin_dipole->set_h(0.121);
  auto dipole_faces = std::make_shared<SBend>(0, 0.03, P_ref, 0.015, 0.015, 0);
  dipole_faces->set_K0(0.1);
  auto d = std::make_shared<Drift>(0.3);
  for (int turn = 0; turn < 2; ++turn) {
    line->append_ref(quad);
    line->append_ref(d);
    line->append_ref(fringe_face);
    line->append_ref(thin_dipole);
    line->append_ref(plain_face);
    line->append_ref(sext);
    line->append_ref(skew);
    line->append_ref(nothing);
    line->append_ref(d);
    line->append_ref(with_aperture);
    line->append_ref(both);
    line->append_ref(dipole_faces);
    line->append_ref(kicker);
    line->append_ref(quad, 0.001, -0.0005, 0.0, 0.002, 0.0, 0.0, "entrance");  // placed: frame moves
    line->append_ref(fringe_face, 0.0, 0.0, 0.0, 0.0, 0.0, 0.01, "entrance");
    line->append_ref(strong);
    line->append_ref(d);
  }
  line->set_tt_nsteps(0);
  return line;
}

}  // namespace

TEST(LatticeThinKernels, StretchesGiveTheBitsOfEntryByEntryTracking) {
  // The line loses particles in several places, and keeps most.
  expect_stretches_give_entry_bits(thin_line, test_bunch, 300, 15);
}

// A table's thin multipole skips the zero orders above its last nonzero
// one: its kick must keep the bits of Horner's scheme over all 21 orders
// (written out here as the series' definition, c_n / n!), at points of
// every sign, on the axes and at zeros of either sign, where a sum of
// zeros keeps a sign that reaches the slopes.
TEST(LatticeThinKernels, SkippedZeroOrdersKeepTheKicksBits) {
  std::vector<std::complex<double>> KnL(21, std::complex<double>(0.0, -0.0));
  // Normal parts with skew zeros of the other sign than a table's: the
  // series' imaginary parts are negative zeros, so that on the midplane
  // the vertical kick is a zero whose sign the skipped orders decide.
  KnL[1] = {0.15, 0.0};
  KnL[2] = {0.0, 0.0};
  KnL[5] = {2.0, 0.0};
  auto m = std::make_shared<Multipole>(0.0, P_ref, KnL);
  const double values[] = {0.0, -0.0, 1.5, -1.5, 1e-300, -2e-310, 7.25};
  std::vector<Particle> given;
  for (double x : values)
    for (double y : values)
      for (double xp : {0.0, -0.0, 0.5}) given.push_back(proton(x, xp, y, -xp));
  Bunch6d b = zlv_test::bunch_of(given.size(), [&](std::size_t i, Particle& p) { p = given[i]; });
  for (bool stretches : {false, true}) {
    StretchMode mode(stretches);
    Lattice line;
    line.append_ref(m);
    line.set_tt_nsteps(0);
    Beam out = line.track(Beam(b));
    ASSERT_EQ(out.front().size(), given.size());
    const double brho = P_ref / ZLV::MeV_per_T_m;
    const int N = m->get_nsteps();
    for (std::size_t i = 0; i < given.size(); ++i) {
      Particle p = given[i];
      double sr = 0, si = 0, factorial = 1;
      std::vector<std::complex<double>> series(KnL.size());
      for (std::size_t n = 0; n < KnL.size(); ++n) {
        if (n > 0) factorial *= static_cast<double>(n);
        series[n] = std::conj(KnL[n]) * brho / factorial;
      }
      const double wr = p.x / ZLV::mm_per_m, wi = p.y / ZLV::mm_per_m;
      for (std::size_t n = series.size(); n-- > 0;) {
        const double r = sr * wr - si * wi + series[n].real();
        si = sr * wi + si * wr + series[n].imag();
        sr = r;
      }
      const double k = N * p.Q * ZLV::MeV_per_T_m;
      ZLV::apply_thin_kick(p, -k * sr, k * si, N);
      Particle const& q = out.front().get_particle(i);
      EXPECT_EQ(bits(q.xp), bits(p.xp)) << p.x << " " << p.y << " " << given[i].xp;
      EXPECT_EQ(bits(q.yp), bits(p.yp)) << p.x << " " << p.y << " " << given[i].xp;
    }
  }
}

// DIPEDGE faces over chunks in every vector unit the machine has (and in
// the scalar lanes alone) against the faces particle by particle, on 1, 3
// and 8 threads, forward and backward.  The faces: plain and with fringes,
// turned either way, one whose fringe correction psi is beyond the series
// of its tangent and whose field turns the steepest particles back, one
// with an aperture.  The particles cover what takes the lanes' rare
// branches: slopes beyond 1 and 10 mrad (the conversions' longer series
// and their root), offsets of centimetres (more iterates of the fringe),
// zeros of either sign, a neutral particle (no field), decaying ones, and
// the bad records of test_bunch.
namespace {

Bunch6d face_bunch() {
  Bunch6d base = test_bunch();
  const double xs[] = {0.0, -0.0, 0.7, -2.5, 12.0, -35.0};
  const double slopes[] = {0.0, -0.0, 0.4, -3.0, 25.0, -80.0, 400.0};
  std::vector<Particle> given;
  for (double x : xs)
    for (double xp : slopes)
      for (double y : {0.0, -0.0, 1.5, -20.0, 40.0})
        for (double yp : {0.0, -0.0, 0.8, -15.0, 60.0}) {
          const std::size_t i = given.size();
          Particle p = proton(x, xp, y, yp, 0.01 * static_cast<double>(i % 7), P_ref * (0.9 + 0.03 * static_cast<double>(i % 9)));
          if (i % 17 == 0) p.lifetime = 2000.0 + static_cast<double>(i % 5);
          if (i % 97 == 0) p.Q = 0;
          given.push_back(p);
        }
  for (std::size_t i = 0; i < base.size(); ++i) given.push_back(base.get_particle(i));
  Bunch6d b = zlv_test::bunch_of(given.size(), [&](std::size_t i, Particle& p) {
    p = given[i];
    p.set_id(static_cast<int>(i));
  });
  b.S = base.S;
  return b;
}

std::shared_ptr<Lattice> face_line() {
  auto line = std::make_shared<Lattice>();
  auto plain = face(-0.0982, 0.121, 0, 0), fringe = face(0.0982, 0.1227, 0.035, 0.6);
  auto other_way = face(-0.25, -0.6, 0.04, 0.5), strong = face(0.3, 2.5, 0.05, 0.9);
  auto square = face(0, 0.3, 0.03, 0.5);  // a fringe without a face angle
  auto with_aperture = face(0.12, 0.2, 0.02, 0.4);
  with_aperture->set_aperture(0.03, 0.03, "circular");
  auto d = std::make_shared<Drift>(0.2);
  for (auto const& f : {plain, fringe, other_way, strong, square, with_aperture, fringe}) {
    line->append_ref(f);
    line->append_ref(d);
  }
  line->set_tt_nsteps(0);
  return line;
}

// The face bunch through the line make_line() builds, in the given lanes.
Outcome run_lanes(std::shared_ptr<Lattice> (*make_line)(), bool backward, bool stretches, std::size_t threads,
                  FaceLanes form) {
  StretchMode mode(stretches);
  zlv_test::ThreadCount count(threads);
  set_face_lanes(form);
  auto line = make_line();
  Beam out = backward ? line->btrack(Beam(face_bunch())) : line->track(Beam(face_bunch()));
  set_face_lanes(FaceLanes::best);
  return tracked_bits(out, *line);
}

// Over chunks in every vector unit (and the scalar lanes alone), on 1, 3
// and 8 threads, forward and backward, the bits of particle-by-particle
// tracking; most particles pass, the aperture and the strongest element
// lose some.
void expect_lanes_give_particle_bits(std::shared_ptr<Lattice> (*make_line)()) {
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    const Outcome reference = run_lanes(make_line, backward, false, 1, FaceLanes::best);
    EXPECT_GT(reference.particles.size(), 800u) << reference.lattice_lost.size();
    EXPECT_GT(reference.lattice_lost.size(), 50u) << reference.particles.size();
    for (FaceLanes form : {FaceLanes::best, FaceLanes::scalar, FaceLanes::avx2, FaceLanes::avx512})
      for (std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(static_cast<int>(form));
        SCOPED_TRACE(threads);
        const Outcome o = run_lanes(make_line, backward, true, threads, form);
        EXPECT_TRUE(o.particles == reference.particles);
        EXPECT_TRUE(o.bunch_lost == reference.bunch_lost);
        EXPECT_TRUE(o.lattice_lost == reference.lattice_lost);
        EXPECT_EQ(o.S, reference.S);
      }
  }
}

}  // namespace

TEST(LatticeThinKernels, FaceLanesGiveTheBitsOfTheFaceParticleByParticle) {
  expect_lanes_give_particle_bits(face_line);
}

// Thin dipoles over chunks in every vector unit the machine has (and
// particle by particle alone) against their kicks particle by particle,
// on 1, 3 and 8 threads, forward and backward: a plain one, one with K1L,
// K2L and a frame curvature bending the other way, one strong enough to
// turn the steepest particles back, one with an aperture; the particles
// of the faces' test (offsets of either sign and zeros, where the path
// term of the time is skipped, a neutral particle, decaying ones, the bad
// records).
namespace {

struct ThinDipoles {
  std::shared_ptr<SBend> plain, combined, strong, with_aperture;
};

ThinDipoles thin_dipoles() {
  ThinDipoles t;
  t.plain = std::make_shared<SBend>(0, 0.0982, P_ref);
  t.combined = std::make_shared<SBend>(0, -0.0245, P_ref);
  t.combined->set_K1L(0.001);
  t.combined->set_K2L(0.01);
  t.combined->set_h(-0.121);
  t.strong = std::make_shared<SBend>(0, 0.9, P_ref);
  t.strong->set_K2L(40.0);
  t.with_aperture = std::make_shared<SBend>(0, 0.05, P_ref);
  t.with_aperture->set_aperture(0.03, 0.03, "circular");
  return t;
}

std::shared_ptr<Lattice> thin_dipole_line() {
  auto line = std::make_shared<Lattice>();
  const ThinDipoles t = thin_dipoles();
  auto d = std::make_shared<Drift>(0.2);
  for (auto const& b : {t.plain, t.combined, t.strong, t.with_aperture, t.plain}) {
    line->append_ref(b);
    line->append_ref(d);
  }
  line->set_tt_nsteps(0);
  return line;
}

}  // namespace

TEST(LatticeThinKernels, ThinDipoleLanesGiveTheBitsOfTheKickParticleByParticle) {
  expect_lanes_give_particle_bits(thin_dipole_line);
}

// The kernels of DIPEDGE faces and thin dipoles over a chunk held in
// columns (SBend::map_columns) and over records (map_chunk, through
// columns), against the element's map particle by particle (the base's
// map_chunk, map_particle for each record), bit for bit: every lane form,
// forward and backward (where a DIPEDGE's face is the last one crossed and
// its call keeps to records), chunks of 1 to 7 entries (every padding of
// the last vector of four, and of eight), chunks of the columns' capacity
// and records longer than the columns hold.  The particles are those of
// the faces' test with more odd records: a Pc of -0 and NaN, other
// charges, an alpha particle.
namespace {

std::vector<Particle> column_particles() {
  Bunch6d b = face_bunch();
  std::vector<Particle> v;
  for (std::size_t i = 0; i < b.size(); ++i) v.push_back(b.get_particle(i));
  auto odd = [&v](auto change) {
    Particle p = proton(1.5, -0.5, -2.5, 0.25);
    change(p);
    v.push_back(p);
  };
  odd([](Particle& p) { p.Pc = -0.0; });
  odd([](Particle& p) { p.Pc = std::numeric_limits<double>::quiet_NaN(); });
  odd([](Particle& p) { p.Q = -1; });
  odd([](Particle& p) {
    p.Q = 2;
    p.mass = 3727.379;
    p.Pc = 2 * P_ref;
  });
  odd([](Particle& p) { p.x = 30.0; });  // on a circular aperture's edge: outside
  for (std::size_t i = 0; i < v.size(); ++i) v[i].set_id(static_cast<int>(i));
  return v;
}

struct ColumnCase {
  char const* name;
  std::shared_ptr<SBend> element;
  bool face;  // a DIPEDGE face (its backward call keeps to records)
};

std::vector<ColumnCase> column_cases() {
  auto with_aperture = face(0.12, 0.2, 0.02, 0.4);
  with_aperture->set_aperture(0.03, 0.03, "circular");
  // A face's wedge: the gradient of a zero-length bend (K1L = 0).
  auto wedge = std::make_shared<SBend>(0, 0, P_ref, 0.2, 0, 0.3);
  wedge->set_K0(0.5);
  auto wedge_fringe = std::make_shared<SBend>(0, 0, P_ref, -0.15, 0, -0.4);
  wedge_fringe->set_K0(0.5);
  wedge_fringe->set_hgap(0.03);
  wedge_fringe->set_fint(0.5);
  wedge_fringe->set_fintx(0);
  const ThinDipoles t = thin_dipoles();
  return {{"plain face", face(-0.0982, 0.121, 0, 0), true},
          {"face with fringe", face(0.0982, 0.1227, 0.035, 0.6), true},
          {"face the other way", face(-0.25, -0.6, 0.04, 0.5), true},
          {"strong face", face(0.3, 2.5, 0.05, 0.9), true},
          {"square face with fringe", face(0, 0.3, 0.03, 0.5), true},
          {"face with aperture", with_aperture, true},
          {"wedge", wedge, true},
          {"wedge with fringe", wedge_fringe, true},
          {"thin dipole", t.plain, false},
          {"combined thin dipole", t.combined, false},
          {"strong thin dipole", t.strong, false},
          {"thin dipole with aperture", t.with_aperture, false},
          {"bend of nothing", std::make_shared<SBend>(0, 0, P_ref), false}};
}

}  // namespace

TEST(LatticeThinKernels, FaceAndThinDipoleColumnsGiveTheBitsOfTheParticleMap) {
  const std::vector<Particle> given = column_particles();
  for (ColumnCase const& c : column_cases()) {
    SCOPED_TRACE(c.name);
    SBend& e = *c.element;
    for (bool backward : {false, true}) {
      SCOPED_TRACE(backward ? "backward" : "forward");
      Beam beam(zlv_test::bunch_of(given));
      e.begin_particle_map(beam, backward);
      EXPECT_EQ(e.maps_columns(), !(c.face && backward));
      std::vector<Particle> want = given;
      e.Element::map_chunk(want.data(), want.size(), backward, 0);
      for (FaceLanes form : {FaceLanes::best, FaceLanes::scalar, FaceLanes::avx2, FaceLanes::avx512}) {
        SCOPED_TRACE(static_cast<int>(form));
        set_face_lanes(form);
        for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                              std::size_t{6}, std::size_t{7}, RecordColumns::capacity}) {
          SCOPED_TRACE(k);
          std::vector<Particle> got = given, chunk_want = given;
          RecordColumns columns;
          for (std::size_t i = 0; i < got.size(); i += k) {
            const std::size_t m = std::min(k, got.size() - i);
            columns.load(got.data() + i, m);
            const bool lost = e.map_columns(columns, backward, 0);
            columns.store();
            EXPECT_EQ(lost, e.Element::map_chunk(chunk_want.data() + i, m, backward, 0)) << "chunk at " << i;
          }
          expect_same_records(got, want);
        }
        // Over records, in one call.
        std::vector<Particle> got = given;
        e.map_chunk(got.data(), got.size(), backward, 0);
        expect_same_records(got, want);
      }
      set_face_lanes(FaceLanes::best);
      e.end_particle_map(beam, backward);
    }
  }
}

// The first face of a DIPEDGE against its map written out in long double
// with the library's functions (sqrt, tan, atan, no series, no quotient
// shared) and the implicit midpoint of the fringe iterated to its fixed
// point: the field-free turn into the face's plane, the fringe of the
// generator c (k0/2) y^2 tan(phi - psi'), the exact turn back in the field,
// the wedge's kick.  Faces plain, strong, with fringes, square, with a
// wedge; particles of slopes beyond 10 mrad, offsets of centimetres and
// momenta 1 % off, where the fringe changes v^2 by more than 10^-4 of w^2
// and the turn's atan(k0 W)/(k0 W) is beyond its two-term series: within
// 4e-15 of each coordinate (at least 1 mm; the slopes at least
// 1000 sin(E) + 1 mrad, of which they are differences; t at least the
// turns' paths).
namespace {

struct FaceCase {
  double E1, K0, hgap, fint, K1;
};

std::array<long double, 5> face_reference(Particle const& p, FaceCase const& f) {
  using LD = long double;
  const LD c = std::cos(static_cast<LD>(f.E1)), s = std::sin(static_cast<LD>(f.E1));
  const LD X = static_cast<LD>(p.xp) / 1000, Y = static_cast<LD>(p.yp) / 1000, D = std::sqrt(1 + X * X + Y * Y);
  LD u = X / D, v = Y / D, w = 1 / D, x = p.x, y = p.y;
  // Into the face's plane along the line.
  const LD pxr = u * c + w * s, pzr = w * c - u * s;
  LD path = x * s / pzr;
  y += v * path;
  x = x * w / pzr;
  u = pxr;
  const LD k0 = static_cast<LD>(f.K0) * P_ref * p.Q / p.Pc / 1000;  // 1/mm
  const LD psi = k0 * 1000 * 2 * static_cast<LD>(f.hgap) * f.fint * (1 + s * s) / c;
  // The fringe: the midpoint's dv = -k0 ym tan(phi - psi), dy = dG/dv.
  LD dv = 0, dy = 0, dx = 0, dtau = 0;
  for (int it = 0; it < 200; ++it) {
    const LD ym = y + dy / 2, vm = v + dv / 2, wm = std::sqrt(1 - u * u - vm * vm);
    const LD T = std::tan(std::atan(u / wm) - psi), half = k0 / 2 * ym * ym * (1 + T * T);
    const LD dv_next = -k0 * ym * T, dy_next = half * u * vm / (wm * (u * u + wm * wm));
    dx = half / wm;
    dtau = half * (u / (wm * (u * u + wm * wm)) - psi);
    const bool same = dv_next == dv && dy_next == dy;
    dv = dv_next;
    dy = dy_next;
    if (same) break;
  }
  x += dx;
  y += dy;
  v += dv;
  w = std::sqrt(1 - u * u - v * v);
  // The turn back in the field.
  const LD pxb = u * c - w * s, pzb = w * c + u * s, A = -x * s;
  const LD uo = pxb - k0 * A, pzo = std::sqrt(1 - uo * uo - v * v);
  const LD q = (pxb + uo) / (pzo + pzb), l = std::atan2(k0 * A * (pxb * q + pzb), uo * pxb + pzo * pzb) / k0;
  x = x * c + A * q;
  y += v * l;
  path += l;
  u = uo;
  w = pzo;
  if (f.K1 != 0) {  // the wedge
    const LD k1 = std::tan(static_cast<LD>(f.E1)) * f.K1 * P_ref * p.Q / p.Pc * 1e-6L;
    u += k1 * (x - y) * (x + y);
    v -= 2 * k1 * x * y;
    w = std::sqrt(1 - u * u - v * v);
  }
  const LD E = std::sqrt(static_cast<LD>(p.mass) * p.mass + static_cast<LD>(p.Pc) * p.Pc);
  return {x, 1000 * u / w, y, 1000 * v / w, p.t + (path + dtau) * E / p.Pc};
}

}  // namespace

TEST(LatticeThinKernels, DipedgeFaceFollowsItsMapInExtendedPrecision) {
  const FaceCase faces[] = {{-0.09817477043, -0.1213760435, 0, 0, 0},  {-0.09817477043, -0.1213760435, 0.035, 0.6, 0},
                            {0.4, 2.0, 0, 0, 0},                       {-0.35, -1.5, 0.04, 0.5, 0},
                            {0, -0.8, 0.03, 0.7, 0},                   {0.2, 0.5, 0, 0, 0.3},
                            {-0.15, 0.5, 0.03, 0.5, -0.4}};
  std::vector<Particle> given;
  for (int i = 0; i < 400; ++i) {
    const double a = static_cast<double>(i % 17) / 8 - 1, b = static_cast<double>(i % 23) / 11 - 1;
    const double c = static_cast<double>(i % 7) / 3 - 1;
    given.push_back(proton(40 * a, 14 * b, -25 * c, 14 * a * c, 0.01 * b, P_ref * (1 + 0.01 * c)));
  }
  for (FaceCase const& f : faces) {
    SCOPED_TRACE(f.E1);
    SCOPED_TRACE(f.K0);
    auto e = std::make_shared<SBend>(0, 0, P_ref, f.E1, 0, f.K1);
    e->set_K0(f.K0);
    e->set_hgap(f.hgap);
    e->set_fint(f.fint);
    e->set_fintx(0);
    Lattice line;
    line.append_ref(e);
    line.set_tt_nsteps(0);
    Beam out = line.track(Beam(zlv_test::bunch_of(given)));
    ASSERT_EQ(out.front().size(), given.size());
    const double slope_scale = 1000 * std::fabs(std::sin(f.E1)) + 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
      Particle const& p = given[i];
      Particle const& q = out.front().get_particle(i);
      const std::array<long double, 5> r = face_reference(p, f);
      const double got[] = {q.x, q.xp, q.y, q.yp, q.t};
      const double E_over_Pc = std::hypot(p.mass, p.Pc) / p.Pc;
      const double scale[] = {1, slope_scale, 1, slope_scale, 1 + 2 * std::fabs(p.x * std::sin(f.E1)) * E_over_Pc};
      for (int k = 0; k < 5; ++k)
        EXPECT_LE(std::fabs(got[k] - static_cast<double>(r[k])), 4e-15 * std::max(std::fabs(static_cast<double>(r[k])), scale[k]))
            << "coordinate " << k << " of particle " << i << ": " << got[k] << " against " << static_cast<double>(r[k]);
    }
  }
}
