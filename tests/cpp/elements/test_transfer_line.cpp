// TransferLine: the map between two points of its table against the
// closed-form Twiss matrix of the optics it was built from (a quadrupole and
// a drift), composition of steps, backward tracking, dispersion, chromatic
// and path-length terms, the one-row line, the table checks, the file form,
// and identical results on any thread count.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "elements/transfer_line.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "support/bunch_builder.hpp"
#include "support/closed_forms.hpp"
#include "support/seeded_threads.hpp"

namespace {

using zlv_test::M2;

constexpr double P0 = 2000;  // MeV/c, reference momentum of the tables

M2 product(M2 const& b, M2 const& a) {  // b a
  return {b.m11 * a.m11 + b.m12 * a.m21, b.m11 * a.m12 + b.m12 * a.m22, b.m21 * a.m11 + b.m22 * a.m21,
          b.m21 * a.m12 + b.m22 * a.m22};
}

// Twiss functions of one plane propagated by M (textbook): beta, alpha and
// the phase advance in units of 2 pi.
struct Twiss {
  double beta, alpha, mu;
};
Twiss propagate(Twiss const& t, M2 const& M) {
  const double gamma = (1 + t.alpha * t.alpha) / t.beta;
  const double beta = M.m11 * M.m11 * t.beta - 2 * M.m11 * M.m12 * t.alpha + M.m12 * M.m12 * gamma;
  const double alpha = -M.m11 * M.m21 * t.beta + (M.m11 * M.m22 + M.m12 * M.m21) * t.alpha - M.m12 * M.m22 * gamma;
  const double dmu = std::atan2(M.m12, M.m11 * t.beta - M.m12 * t.alpha) / ZLV::two_pi;
  return {beta, alpha, t.mu + dmu};
}

// A quadrupole (K = +-0.8 / m^2 in x / y over 0.5 m) then a 1.2 m drift,
// tabulated at s = 0, 0.5, 1.7 m (plus 0.3 m when four points are asked
// for), with the dispersion columns given.
struct Optics {
  std::vector<double> s;
  std::vector<M2> Mx, My;  // from s = 0 to each point
};
Optics quad_and_drift(bool four_points) {
  Optics o;
  auto add = [&](double s) {
    o.s.push_back(s);
    const double in_quad = std::min(s, 0.5), in_drift = std::max(0.0, s - 0.5);
    o.Mx.push_back(product(zlv_test::plane_matrix(0, in_drift), zlv_test::plane_matrix(0.8, in_quad)));
    o.My.push_back(product(zlv_test::plane_matrix(0, in_drift), zlv_test::plane_matrix(-0.8, in_quad)));
  };
  add(0);
  if (four_points) add(0.3);
  add(0.5);
  add(1.7);
  return o;
}

const Twiss tx0{3.0, 0.4, 0.1}, ty0{2.0, -0.7, 0.25};
const double D[4][4] = {{0.5, 0.1, -0.2, 0.03}, {0.6, 0.05, -0.1, 0.0}, {0.7, -0.1, 0.1, 0.02}, {0.9, 0.2, 0.0, -0.05}};

MatrixNd table_of(Optics const& o, double S_offset = 0) {
  MatrixNd T(o.s.size(), 11);
  for (std::size_t i = 0; i < o.s.size(); ++i) {
    const Twiss x = propagate(tx0, o.Mx[i]), y = propagate(ty0, o.My[i]);
    const double row[11] = {o.s[i] + S_offset, x.beta, x.alpha, x.mu, y.beta, y.alpha, y.mu,
                            D[i][0], D[i][1], D[i][2], D[i][3]};
    for (int j = 0; j < 11; ++j) T(i, j) = row[j];
  }
  return T;
}

Particle proton(double x, double xp, double y, double yp, double Pc = P0) {
  Particle p = zlv_test::particle(zlv_test::proton, x, xp, y, yp, 0, Pc);
  p.lifetime = 1e9;
  return p;
}

Bunch6d track(TransferLine& line, Bunch6d const& b, bool backward = false) {
  Beam beam(b);
  line.track_beam(beam, backward);
  return beam[0];
}

class TransferLineTest : public zlv_test::SeededTest<3, 7> {};

TEST_F(TransferLineTest, OnMomentumTheMapIsTheTwissMatrixOfTheOptics) {
  const Optics o = quad_and_drift(false);
  TransferLine line(table_of(o, 4.0), P0);  // S shifted to start at 0
  EXPECT_DOUBLE_EQ(line.get_length(), 1.7);
  const Bunch6d out = track(line, zlv_test::bunch_of({proton(1.0, 0.5, -2.0, 0.3), proton(-0.4, -1.0, 0.7, 0.2)}));
  const Bunch6d in = zlv_test::bunch_of({proton(1.0, 0.5, -2.0, 0.3), proton(-0.4, -1.0, 0.7, 0.2)});
  M2 const& Mx = o.Mx.back();
  M2 const& My = o.My.back();
  for (std::size_t i = 0; i < in.size(); ++i) {
    Particle const& a = in.get_particle(i);
    Particle const& b = out.get_particle(i);
    EXPECT_NEAR(b.x, Mx.m11 * a.x + Mx.m12 * a.xp, 1e-12);
    EXPECT_NEAR(b.xp, Mx.m21 * a.x + Mx.m22 * a.xp, 1e-12);
    EXPECT_NEAR(b.y, My.m11 * a.y + My.m12 * a.yp, 1e-12);
    EXPECT_NEAR(b.yp, My.m21 * a.y + My.m22 * a.yp, 1e-12);
    // dt = ds sqrt(x'^2 + y'^2 + 1000^2) / beta_p with the new angles.
    const double beta_p = a.Pc / std::hypot(a.mass, a.Pc);
    EXPECT_NEAR(b.t, 1.7 * std::sqrt(b.xp * b.xp + b.yp * b.yp + 1e6) / beta_p, 1e-9);
    EXPECT_NEAR(b.lifetime, 1e9 - b.t * a.mass / std::hypot(a.mass, a.Pc), 1e-6);
    EXPECT_EQ(b.Pc, a.Pc);
  }
}

TEST_F(TransferLineTest, DispersionStepsAndBackwardTracking) {
  const Optics o = quad_and_drift(true);  // four rows: cubic splines
  TransferLine line(table_of(o), P0);
  const double delta = 0.004;
  // A particle on the dispersive orbit at the entrance stays on it.
  const Bunch6d on_orbit = zlv_test::bunch_of({proton(1000 * D[0][0] * delta, 1000 * D[0][1] * delta,
                                                      1000 * D[0][2] * delta, 1000 * D[0][3] * delta,
                                                      P0 * (1 + delta))});
  const Particle end = track(line, on_orbit).get_particle(0);
  EXPECT_NEAR(end.x, 1000 * D[3][0] * delta, 1e-12);
  EXPECT_NEAR(end.xp, 1000 * D[3][1] * delta, 1e-12);
  EXPECT_NEAR(end.y, 1000 * D[3][2] * delta, 1e-12);
  EXPECT_NEAR(end.yp, 1000 * D[3][3] * delta, 1e-12);

  // Any particle: x1 = M x0 + 1000 (D1 - M D0) delta.
  const Particle a = proton(1.0, -0.5, 0.3, 0.8, P0 * (1 + delta));
  const Particle b = track(line, zlv_test::bunch_of({a})).get_particle(0);
  M2 const& M = o.Mx.back();
  EXPECT_NEAR(b.x, M.m11 * a.x + M.m12 * a.xp + 1000 * delta * (D[3][0] - M.m11 * D[0][0] - M.m12 * D[0][1]), 1e-12);
  EXPECT_NEAR(b.xp, M.m21 * a.x + M.m22 * a.xp + 1000 * delta * (D[3][1] - M.m21 * D[0][0] - M.m22 * D[0][1]),
              1e-12);

  // n steps compose to the single step; backward undoes forward, and its
  // time step is negative: t falls by ds sqrt(x'^2 + y'^2 + 1000^2)/beta_p
  // with the angles it arrives at.
  for (int n : {2, 7}) {
    SCOPED_TRACE(n);
    TransferLine stepped(line);
    stepped.set_nsteps(n);
    const Particle c = track(stepped, zlv_test::bunch_of({a})).get_particle(0);
    EXPECT_NEAR(c.x, b.x, 1e-12);
    EXPECT_NEAR(c.xp, b.xp, 1e-12);
    EXPECT_NEAR(c.y, b.y, 1e-12);
    EXPECT_NEAR(c.yp, b.yp, 1e-12);
  }
  const Particle back = track(line, zlv_test::bunch_of({b}), true).get_particle(0);
  EXPECT_NEAR(back.x, a.x, 1e-12);
  EXPECT_NEAR(back.xp, a.xp, 1e-12);
  EXPECT_NEAR(back.y, a.y, 1e-12);
  EXPECT_NEAR(back.yp, a.yp, 1e-12);
  const double beta_p = a.Pc / std::hypot(a.mass, a.Pc);
  EXPECT_NEAR(back.t, b.t - 1.7 * std::sqrt(a.xp * a.xp + a.yp * a.yp + 1e6) / beta_p, 1e-9);
}

TEST_F(TransferLineTest, ChromaticPhaseShiftAndPathLength) {
  const Optics o = quad_and_drift(false);
  MatrixNd T = table_of(o);
  for (std::size_t i = 0; i < T.rows(); ++i)
    for (int j = 7; j < 11; ++j) T(i, j) = 0;  // no dispersion
  const double DQ1 = 0.3, DQ2 = -0.2, ALFA = 0.5, delta = 0.01;
  TransferLine line(T, P0, DQ1, DQ2, ALFA);
  const Particle a = proton(1.0, -0.5, 0.3, 0.8, P0 * (1 + delta));
  const Particle b = track(line, zlv_test::bunch_of({a})).get_particle(0);
  // The Twiss matrix with the phase advance grown by 2 pi DQ delta (exact
  // cos and sin: the line's third-order series differs by O(h^4)).
  auto check = [&](Twiss t0, M2 const& M, double DQ, double x0, double xp0, double x1, double xp1) {
    const Twiss t1 = propagate(t0, M);
    const double dmu = ZLV::two_pi * (t1.mu - t0.mu + DQ * delta);
    const double c = std::cos(dmu), s = std::sin(dmu), g = std::sqrt(t0.beta * t1.beta);
    EXPECT_NEAR(x1, std::sqrt(t1.beta / t0.beta) * (c + t0.alpha * s) * x0 + g * s * xp0, 1e-7);
    EXPECT_NEAR(xp1,
                ((t0.alpha - t1.alpha) * c - (1 + t0.alpha * t1.alpha) * s) / g * x0 +
                    std::sqrt(t0.beta / t1.beta) * (c - t1.alpha * s) * xp0,
                1e-7);
  };
  check(tx0, o.Mx.back(), DQ1, a.x, a.xp, b.x, b.xp);
  check(ty0, o.My.back(), DQ2, a.y, a.yp, b.y, b.yp);
  const double beta_p = a.Pc / std::hypot(a.mass, a.Pc);
  EXPECT_NEAR(b.t, (1 + ALFA * delta) * 1.7 * std::sqrt(b.xp * b.xp + b.yp * b.yp + 1e6) / beta_p, 1e-9);
}

TEST_F(TransferLineTest, OneRowLineStartsFromTheIncomingBeamsOptics) {
  // An ellipse of beta 4 m, alpha -1 in x and 1.5 m, 0.5 in y, each point
  // at delta = +-1e-3 (no dispersion): its Twiss record is that ellipse.
  const Twiss bx{4.0, -1.0, 0}, by{1.5, 0.5, 0};
  const double eps = 1e-3;  // mm mrad
  std::vector<Particle> ps;
  for (int k = 0; k < 64; ++k) {
    const double phi = ZLV::two_pi * k / 64, phj = ZLV::two_pi * ((5 * k) % 64) / 64;
    for (double d : {-1e-3, 1e-3}) {
      ps.push_back(proton(std::sqrt(eps * bx.beta) * std::cos(phi),
                          -std::sqrt(eps / bx.beta) * (bx.alpha * std::cos(phi) + std::sin(phi)),
                          std::sqrt(eps * by.beta) * std::cos(phj),
                          -std::sqrt(eps / by.beta) * (by.alpha * std::cos(phj) + std::sin(phj)), P0 * (1 + d)));
    }
  }
  const Bunch6d in = zlv_test::bunch_of(ps);
  const Bunch6d_info info = in.get_info();
  EXPECT_NEAR(info.beta_x, bx.beta, 1e-9);
  EXPECT_NEAR(info.alpha_y, by.alpha, 1e-9);

  MatrixNd row(1, 7);
  const double r[7] = {2.5, 6.0, 1.2, 0.3, 2.0, -0.4, 0.15};
  for (int j = 0; j < 7; ++j) row(0, j) = r[j];
  TransferLine line(row, P0);
  EXPECT_DOUBLE_EQ(line.get_length(), 2.5);
  line.set_nsteps(3);
  const Bunch6d out = track(line, in);
  // The ellipse arrives with the row's beta and alpha.
  const Bunch6d_info after = out.get_info();
  EXPECT_NEAR(after.beta_x, 6.0, 1e-8);
  EXPECT_NEAR(after.alpha_x, 1.2, 1e-8);
  EXPECT_NEAR(after.beta_y, 2.0, 1e-8);
  EXPECT_NEAR(after.alpha_y, -0.4, 1e-8);
  // Each particle by the Twiss matrix from the beam's optics to the row's,
  // phase advance 2 pi 0.3.
  const double c = std::cos(ZLV::two_pi * 0.3), s = std::sin(ZLV::two_pi * 0.3);
  const double b0 = info.beta_x, a0 = info.alpha_x;
  for (std::size_t i = 0; i < in.size(); i += 17) {
    Particle const& p = in.get_particle(i);
    EXPECT_NEAR(out.get_particle(i).x, std::sqrt(6.0 / b0) * (c + a0 * s) * p.x + std::sqrt(6.0 * b0) * s * p.xp,
                1e-12);
  }
  // A beam without bunches is left as it is.
  Beam empty;
  EXPECT_NO_THROW(line.track_beam(empty, false));
  EXPECT_EQ(empty.size(), 0u);
}

TEST_F(TransferLineTest, TableChecks) {
  ZLV::quiet = true;
  auto matrix = [](std::vector<std::vector<double>> const& rows) {
    MatrixNd T(rows.size(), rows.empty() ? 0 : rows[0].size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < rows[i].size(); ++j) T(i, j) = rows[i][j];
    return T;
  };
  const std::vector<double> a7 = {0, 1, 0, 0, 1, 0, 0}, b7 = {1, 2, 0, 0.1, 2, 0, 0.1};
  // Tables that cannot be used are refused (an empty line would track every
  // bunch unchanged, as if it had worked).
  struct Case {
    const char* what;
    MatrixNd T;
  };
  const std::vector<Case> refused = {
      {"6 columns", matrix({{0, 1, 0, 0, 1, 0}, {1, 2, 0, 0.1, 2, 0}})},
      {"12 columns", MatrixNd(2, 12, 1.0)},
      {"empty", MatrixNd()},
      {"S falls", matrix({a7, b7, {0.5, 1, 0, 0.2, 1, 0, 0.2}})},
      {"NaN", matrix({a7, {1, NAN, 0, 0.1, 2, 0, 0.1}})},
  };
  for (Case const& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(TransferLine(c.T, P0), ZLV::ValueError);
  }
  EXPECT_EQ(TransferLine(matrix({a7, a7, b7, b7}), P0).get_nrows(), 2u);  // equal neighbours merged
  ZLV::quiet = false;
  // The first of equal neighbours wins; S starts at 0; one row keeps its S;
  // 7 columns give no dispersion, 9 no vertical dispersion.
  MatrixNd merged = TransferLine(matrix({{3, 1, 0, 0, 1, 0, 0, 0.5}, {3, 9, 0, 0, 1, 0, 0, 0.7}, {4, 2, 0, 0.1, 2, 0, 0.1, 0.6}}),
                                 P0).get_table();
  EXPECT_EQ(merged(0, 0), 0);
  EXPECT_EQ(merged(0, 1), 1);
  EXPECT_EQ(merged(1, 0), 1);
  EXPECT_EQ(merged(0, 7), 0.5);
  EXPECT_EQ(merged(0, 8), 0);
  // Further on the last of equal neighbours wins (the optics after thin
  // elements there), at the end as inside.
  MatrixNd after = TransferLine(matrix({a7, {1, 2, 0, 0.1, 2, 0, 0.1}, {1, 3, 0.5, 0.1, 2, 0.2, 0.1},
                                        {2, 2, 0, 0.2, 2, 0, 0.2}, {2, 4, -0.5, 0.2, 2, -0.2, 0.2}}),
                                P0).get_table();
  EXPECT_EQ(after(1, 1), 3);
  EXPECT_EQ(after(2, 1), 4);
  EXPECT_EQ(after(2, 5), -0.2);
  EXPECT_EQ(TransferLine(matrix({{2.5, 1, 0, 0, 1, 0, 0}}), P0).get_length(), 2.5);
  MatrixNd nine = TransferLine(matrix({{0, 1, 0, 0, 1, 0, 0, 0.5, 0.1}, {1, 2, 0, 0.1, 2, 0, 0.1, 0.6, 0.2}}), P0)
                      .get_table();
  EXPECT_EQ(nine(1, 8), 0.2);
  EXPECT_EQ(nine(1, 9), 0);
  EXPECT_EQ(nine(1, 10), 0);
}

TEST_F(TransferLineTest, EmptyLinesPassAndLinesWithoutMomentumRefuse) {
  const Bunch6d b = zlv_test::bunch_of({proton(1, 2, 3, 4)});
  TransferLine empty;
  EXPECT_EQ(empty.get_length(), 0);
  const Particle same = track(empty, b).get_particle(0);
  EXPECT_EQ(same.x, 1);
  EXPECT_EQ(same.t, 0);

  ZLV::quiet = true;
  TransferLine no_P(table_of(quad_and_drift(false)), -1);
  Beam beam(b);
  EXPECT_THROW(no_P.track_beam(beam, false), ZLV::EXCEPTION);
  ZLV::quiet = false;
  EXPECT_EQ(beam[0].get_particle(0).x, 1);
}

TEST_F(TransferLineTest, CopiesAndAssignmentTrackAlike) {
  const Bunch6d b = zlv_test::bunch_of({proton(1, 2, 3, 4, P0 * 1.01)});
  TransferLine line(table_of(quad_and_drift(true)), P0, 0.2, 0.1, 0.3);
  TransferLine copy(line), assigned;
  assigned = line;
  assigned = assigned;
  const Particle want = track(line, b).get_particle(0);
  for (TransferLine* l : {&copy, &assigned}) {
    const Particle got = track(*l, b).get_particle(0);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.yp, want.yp);
    EXPECT_EQ(got.t, want.t);
  }
}

TEST_F(TransferLineTest, IdenticalOnAnyThreadCountAndOnBothInterpolationPaths) {
  TransferLine line(table_of(quad_and_drift(true)), P0, 0.2, -0.1, 0.3);
  std::mt19937 gen(3);
  std::normal_distribution<double> n01;
  const Bunch6d in = zlv_test::bunch_of(3000, [&](std::size_t, Particle& p) {
    p = proton(n01(gen), n01(gen), n01(gen), n01(gen), P0 * (1 + 1e-3 * n01(gen)));
  });
  auto run = [&](std::size_t threads, int nsteps, int tt_nsteps) {
    zlv_test::ThreadCount count(threads);
    line.set_nsteps(nsteps);
    line.set_tt_nsteps(tt_nsteps);
    return track(line, in);
  };
  // One step and 4 stretches (tabulated optics); 20000 steps in one stretch
  // (interpolated per particle and part) against 16384 tabulated steps: the
  // same two end points.
  const Bunch6d ref = run(1, 1, 4), ref_long = run(1, 16384, 0);
  struct Case {
    std::size_t threads;
    int nsteps, tt;
    Bunch6d const* want;
  };
  for (Case c : {Case{8, 1, 4, &ref}, Case{64, 1, 4, &ref}, Case{1, 20000, 0, &ref_long},
                 Case{8, 20000, 0, &ref_long}, Case{200, 20000, 0, &ref_long}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.nsteps) + " steps");
    const Bunch6d got = run(c.threads, c.nsteps, c.tt);
    bool same = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
      Particle const &a = got.get_particle(i), &b = c.want->get_particle(i);
      same = same && a.x == b.x && a.xp == b.xp && a.y == b.y && a.yp == b.yp && a.t == b.t;
    }
    EXPECT_TRUE(same);
  }
}

class TransferLineFile : public TransferLineTest {
 protected:
  std::string path = ::testing::TempDir() + "zelvo_line_" + std::to_string(::getpid()) + ".tfs";
  void TearDown() override { std::remove(path.c_str()); }
  void write(std::string const& text) const { std::ofstream(path, std::ios::binary) << text; }
};

TEST_F(TransferLineFile, FileFormEqualsMatrixForm) {
  // Positions from the running sum of L (the S column is ignored); a
  // zero-length marker merges with its neighbour.
  write("@ PC %le 2.0\n@ DQ1 %le 0.2\n@ DQ2 %le -0.1\n@ ALFA %le 0.3\n"
        "* NAME S L BETX ALFX MUX BETY ALFY MUY DX DPX\n"
        "$ %s %le %le %le %le %le %le %le %le %le %le\n"
        " \"START\" 99 0 3.0 0.4 0.1 2.0 -0.7 0.25 0.5 0.1\n"
        " \"M 1\" 99 0 5.0 0.4 0.1 2.0 -0.7 0.25 0.5 0.1\n"
        " Q 99 0.5 4.0 -0.2 0.2 3.0 0.1 0.3 0.6 0.05\n"
        " D 99 1.2 6.0 -1.0 0.3 4.0 -0.5 0.35 0.7 -0.1\n");
  TransferLine from_file(path);
  const double rows[3][11] = {{0, 3.0, 0.4, 0.1, 2.0, -0.7, 0.25, 0.5, 0.1, 0, 0},
                              {0.5, 4.0, -0.2, 0.2, 3.0, 0.1, 0.3, 0.6, 0.05, 0, 0},
                              {1.7, 6.0, -1.0, 0.3, 4.0, -0.5, 0.35, 0.7, -0.1, 0, 0}};
  MatrixNd T(3, 11);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 11; ++j) T(i, j) = rows[i][j];
  TransferLine from_matrix(T, P0, 0.2, -0.1, 0.3);
  EXPECT_EQ(from_file.get_P(), P0);
  EXPECT_EQ(from_file.get_DQ1(), 0.2);
  EXPECT_EQ(from_file.get_ALFA(), 0.3);
  ASSERT_EQ(from_file.get_nrows(), 3u);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 11; ++j) EXPECT_DOUBLE_EQ(from_file.get_table()(i, j), rows[i][j]);
  const Bunch6d b = zlv_test::bunch_of({proton(1, 2, 3, 4, P0 * 1.01)});
  EXPECT_EQ(track(from_file, b).get_particle(0).x, track(from_matrix, b).get_particle(0).x);
  // P given overrides the header.
  EXPECT_EQ(TransferLine(path, 1000).get_P(), 1000);
}

TEST_F(TransferLineFile, FileFaults) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // the error line and the thrown text, or a part of them
  };
  const std::vector<Case> cases = {
      {"missing MUY", "* L BETX ALFX MUX BETY ALFY\n 1 1 0 0 1 0\n",
       "something went wrong while parsing the Vorlix file"},
      {"row before names", " 1 1 0 0 1 0 0\n* L BETX ALFX MUX BETY ALFY MUY\n", "line 1"},
      {"truncated", "* L BETX ALFX MUX BETY ALFY MUY\n 1 1 0 0 1 0 0\n 1 1 0 0 1 0\n", "line 3"},
      {"not a number", "* L BETX ALFX MUX BETY ALFY MUY\n 1 1 0 zero 1 0 0\n", "'zero'"},
      {"cut in a row", "* L BETX ALFX MUX BETY ALFY MUY\n 1 1 0 0 1 0 0\n 1 1 0 0 1 0 0.2", "line 3"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    ZLV::error(0);
    const auto before = ZLV::error_line_count();
    try {
      TransferLine line(path);
      ADD_FAILURE() << "a line was built";
    } catch (ZLV::ValueError const& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(ZLV::error_line_count(), before + 1);
    EXPECT_NE(ZLV::last_error_line().find(c.message), std::string::npos) << ZLV::last_error_line();
  }
  // Without "PC" the momentum stays -1: the line is built but cannot track.
  write("* L BETX ALFX MUX BETY ALFY MUY\n 0 1 0 0 1 0 0\n 1 1 0 0.1 1 0 0.1\n");
  ZLV::quiet = true;
  TransferLine line(path);
  ZLV::quiet = false;
  EXPECT_EQ(line.get_P(), -1);
  EXPECT_EQ(line.get_nrows(), 2u);
  Beam beam(zlv_test::bunch_of({proton(1, 2, 3, 4)}));
  ZLV::quiet = true;
  EXPECT_THROW(line.track_beam(beam, false), ZLV::EXCEPTION);
  ZLV::quiet = false;
}

}  // namespace

namespace {

// The design program writes dispersion and chromaticity per pt = beta0
// delta; the line keeps them per delta: beta0 = PC/ENERGY, else from GAMMA,
// else (with a warning) the table as it stands.
TEST_F(TransferLineFile, PerPtColumnsBecomePerDeltaWithTheTablesBeta0) {
  const std::string rows =
      "* NAME L BETX ALFX MUX BETY ALFY MUY DX DPX DY DPY\n"
      " A 0 3.0 0.1 0 2.0 0 0 1.5 0.1 0.2 0.01\n"
      " B 2 4.0 -0.2 0.1 3.0 0.1 0.12 1.7 0.05 0.3 0.02\n";
  const std::string dq = "@ DQ1 %le -2.0\n@ DQ2 %le 3.0\n@ PC %le 0.3\n";
  struct Case {
    const char* what;
    std::string headers;
    double beta0;
    bool warns;
  };
  const Case cases[] = {
      {"PC and ENERGY", "@ ENERGY %le 0.985\n@ GAMMA %le 2\n", 0.3 / 0.985, false},
      {"GAMMA", "@ GAMMA %le 1.05\n", std::sqrt(1 - 1 / (1.05 * 1.05)), false},
      {"neither", "", 1.0, true},
  };
  const double D[2][4] = {{1.5, 0.1, 0.2, 0.01}, {1.7, 0.05, 0.3, 0.02}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    write(dq + c.headers + rows);
    testing::internal::CaptureStderr();
    TransferLine line(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("gives neither 'ENERGY' nor 'GAMMA'") != std::string::npos, c.warns) << err;
    ASSERT_EQ(line.get_nrows(), 2u);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(line.get_table()(i, 7 + j), c.beta0 * D[i][j], 1e-14);
    EXPECT_NEAR(line.get_DQ1(), -2.0 * c.beta0, 1e-14);
    EXPECT_NEAR(line.get_DQ2(), 3.0 * c.beta0, 1e-14);
    EXPECT_DOUBLE_EQ(line.get_P(), 300.0);
  }
  // A reference faster than light is no table.
  write(dq + "@ ENERGY %le 0.2\n" + rows);
  const auto before = ZLV::error_line_count();
  EXPECT_THROW(TransferLine{path}, ZLV::ValueError);
  EXPECT_EQ(ZLV::error_line_count(), before + 1);
  EXPECT_NE(ZLV::last_error_line().find("beta0 = 1.5"), std::string::npos) << ZLV::last_error_line();
}

}  // namespace

namespace {

// A line's table (ALFA absent) of one sector bend of curvature h and
// gradient k1 (K = h^2 + k1 in its plane): the time through the line
// depends on the entrance offset, slope and momentum as the path
// int h x(s) ds of the bend's own orbit x(s) = C x0 + S x0' + Dg delta
// gives it (quadrature), plus the velocity term -L/(beta0 gamma0^2) per
// delta, also where the entrance dispersion D0 is not zero.
TEST_F(TransferLineFile, PathLengthOfALineFromItsBends) {
  struct Case {
    double L, angle, k1, D0, Dp0;  // m, rad, 1/m^2, m, rad (per delta)
  };
  const double PC = 2.0, E = std::hypot(PC, ZLV::protonmass / 1000);  // GeV/c, GeV
  const double beta0 = PC / E, gamma0 = E * 1000 / ZLV::protonmass;
  for (Case const& c : {Case{2.0, 0.2, 0.0, 0.0, 0.0}, Case{3.0, 0.15, 0.4, 0.6, -0.05},
                        Case{1.5, -0.3, -0.2, -0.3, 0.1}}) {
    SCOPED_TRACE(c.k1);
    const double h = c.angle / c.L, K = h * h + c.k1;
    auto C = [&](double s) { return zlv_test::plane_matrix(K, s).m11; };
    auto Sf = [&](double s) { return zlv_test::plane_matrix(K, s).m12; };
    auto Dg = [&](double s) { return h * (1 - C(s)) / K; };
    auto Dgp = [&](double s) { return h * Sf(s); };
    const M2 Mx = zlv_test::plane_matrix(K, c.L), My = zlv_test::plane_matrix(-c.k1, c.L);
    const Twiss x0{5.0, -0.5, 0}, y0{3.0, 0.7, 0};
    const Twiss x1 = propagate(x0, Mx), y1 = propagate(y0, My);
    const double D1 = Mx.m11 * c.D0 + Mx.m12 * c.Dp0 + Dg(c.L), Dp1 = Mx.m21 * c.D0 + Mx.m22 * c.Dp0 + Dgp(c.L);
    std::ostringstream text;
    text.precision(17);
    // Dispersion per pt = beta0 delta in the file.
    text << "@ PC %le " << PC << "\n@ ENERGY %le " << E
         << "\n* NAME KEYWORD L ANGLE K1L BETX ALFX MUX BETY ALFY MUY DX DPX\n"
         << " S MARKER 0 0 0 " << x0.beta << ' ' << x0.alpha << " 0 " << y0.beta << ' ' << y0.alpha << " 0 "
         << c.D0 / beta0 << ' ' << c.Dp0 / beta0 << '\n'
         << " B SBEND " << c.L << ' ' << c.angle << ' ' << c.k1 * c.L << ' ' << x1.beta << ' ' << x1.alpha << ' '
         << x1.mu << ' ' << y1.beta << ' ' << y1.alpha << ' ' << y1.mu << ' ' << D1 / beta0 << ' ' << Dp1 / beta0
         << '\n';
    write(text.str());
    ZLV::quiet = true;
    TransferLine line(path);
    ZLV::quiet = false;
    ASSERT_TRUE(line.path_from_optics());
    const double P = PC * 1000;
    auto t_of = [&](double x, double xp, double delta) {
      return track(line, zlv_test::bunch_of({proton(x, xp, 0, 0, P * (1 + delta))})).get_particle(0).t;
    };
    const double eps = 1e-4, d = 1e-6;  // mm and mrad; relative momentum
    auto path = [&](std::function<double(double)> const& f) { return zlv_test::integrate(f, 0, c.L, 0, 1e-13); };
    // dt/dx (mm/c per mm), dt/dx' (per mrad), dt/ddelta (mm/c): path / beta0.
    EXPECT_NEAR((t_of(eps, 0, 0) - t_of(-eps, 0, 0)) / (2 * eps), path([&](double s) { return h * C(s); }) / beta0,
                1e-8);
    EXPECT_NEAR((t_of(0, eps, 0) - t_of(0, -eps, 0)) / (2 * eps), path([&](double s) { return h * Sf(s); }) / beta0,
                1e-8);
    const double want = 1000 * (path([&](double s) { return h * Dg(s); }) - c.L / (gamma0 * gamma0)) / beta0;
    EXPECT_NEAR((t_of(0, 0, d) - t_of(0, 0, -d)) / (2 * d), want, 1e-6 * std::fabs(want));
  }
}

}  // namespace
