// The matrix entry points of both bunch kinds share one failure path: a
// matrix that an entry point cannot read is reported as one line on
// ZLV::error(), and the entry points whose contract throws their text
// (Bunch6dT's, and the species constructors of both) throw that same text as
// a char const*; the others throw it as ZLV::ValueError.  Neither changes
// anything.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

namespace {

struct Refusal {
  char const* entry_point;
  std::function<void()> call;
  bool as_text;      // thrown as the text itself, else as ZLV::ValueError
  std::string text;  // newline included
};

Bunch6d s_bunch(2);
Bunch6dT t_bunch(2);

}  // namespace

TEST(MatrixLayouts, EveryRefusedMatrixIsReportedOnceAndThrownAsTheContractSays) {
  const MatrixNd five(3, 5, 1.0), seven(3, 7, 1.0);
  s_bunch.get_particle(1).x = 4;
  t_bunch.get_particle(1).X = 4;
  const Refusal cases[] = {
      {"Bunch6d(mass, population, Q, M)", [&] { Bunch6d(1, 1, 1, five); }, true,
       "Bunch6d() requires a 6- or 7-column matrix for its initialization\n"},
      {"Bunch6dT(mass, population, Q, M)", [&] { Bunch6dT(1, 1, 1, MatrixNd()); }, true,
       "Bunch6dT() requires a 6- or 7-column matrix for its initialization\n"},
      {"Bunch6dT(M)", [&] { Bunch6dT{seven}; }, true,
       "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n"},
      {"Bunch6dT::append(M)", [&] { t_bunch.append(seven); }, true,
       "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n"},
      {"Bunch6dT::set_phase_space(M)", [&] { t_bunch.set_phase_space(five); }, true,
       "Bunch6dT::set_phase_space() requires a 6-column matrix as an input\n"},
      {"Bunch6d(M, S)", [&] { Bunch6d(seven, 1.0); }, false,
       "Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n"},
      {"Bunch6d::append(M)", [&] { s_bunch.append(seven); }, false,
       "Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n"},
      {"Bunch6d::set_phase_space(M)", [&] { s_bunch.set_phase_space(five); }, false,
       "Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input\n"},
  };
  for (Refusal const& c : cases) {
    ZLV::error() << "(before " << c.entry_point << ")\n";  // so that the duplicate filter lets the line through
    const auto lines = ZLV::error_line_count();
    std::string thrown;
    bool as_text = false;
    try {
      c.call();
    } catch (char const* text) {
      thrown = text;
      as_text = true;
    } catch (ZLV::ValueError const& e) {
      thrown = std::string(e.what()) + "\n";
    }
    EXPECT_EQ(thrown, c.text) << c.entry_point;
    EXPECT_EQ(as_text, c.as_text) << c.entry_point;
    EXPECT_EQ(ZLV::error_line_count(), lines + 1) << c.entry_point;
    EXPECT_EQ(ZLV::last_error_line() + "\n", c.text) << c.entry_point;
  }
  // Neither bunch was touched by its refused matrices.
  ASSERT_EQ(s_bunch.size(), 2u);
  EXPECT_EQ(s_bunch.get_particle(1).x, 4);
  ASSERT_EQ(t_bunch.size(), 2u);
  EXPECT_EQ(t_bunch.get_particle(1).X, 4);
}

// The twin layouts read the same columns into the same physical fields:
// Bunch6d(M, S) and Bunch6dT(M) from one 10-column matrix agree on mass, Q,
// N and the six coordinates column by column, and differ where the layouts
// say (column 9: the id of Bunch6d, the emission time of Bunch6dT).
TEST(MatrixLayouts, TheTwoRecordLayoutsReadTheSharedColumnsAlike) {
  const MatrixNd M{{1, 2, 3, 4, 5, 6, 0.511, -1, 1e3, 7.9}, {11, 12, 13, 14, 15, 16, 938.3, 1, 2e3, -2.5}};
  const Bunch6d s(M, 0.5);
  const Bunch6dT t(M);
  for (std::size_t i = 0; i < 2; ++i) {
    Particle const& p = s.get_particle(i);
    ParticleT const& q = t.get_particle(i);
    const double s_fields[9] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass, p.Q, p.N};
    const double t_fields[9] = {q.X, q.Px, q.Y, q.Py, q.Z, q.Pz, q.mass, q.Q, q.N};
    for (std::size_t k = 0; k < 9; ++k) {
      EXPECT_EQ(s_fields[k], M[i][k]) << i << " " << k;
      EXPECT_EQ(t_fields[k], M[i][k]) << i << " " << k;
    }
    EXPECT_EQ(p.get_id(), static_cast<int>(M[i][9]));
    EXPECT_EQ(q.get_id(), static_cast<int>(i));
    EXPECT_EQ(q.t0, M[i][9]);
  }
  EXPECT_EQ(t.t, -2.5);
}
