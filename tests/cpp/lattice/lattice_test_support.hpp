#ifndef ZELVO_TESTS_LATTICE_TEST_SUPPORT_HPP
#define ZELVO_TESTS_LATTICE_TEST_SUPPORT_HPP

// Small elements and helpers shared by the lattice tests.  The recording
// fakes of the element tests (engine, effect, statistics) are reused from
// elements/element_test_support.hpp.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "elements/drift.hpp"
#include "elements/element.hpp"
#include "magnets/quadrupole.hpp"
#include "elements/visitor.hpp"
#include "lattice/lattice.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace lattice_test {

using zlv_test::bunch_of;
using zlv_test::ThreadCount;

constexpr double P_ref = 1000;  // MeV/c

// A proton of the reference momentum (P/q = P_ref) unless Pc is given.
inline Particle proton(double x, double xp, double y, double yp, double t = 0, double Pc = P_ref) {
  return zlv_test::particle(zlv_test::proton, x, xp, y, yp, t, Pc);
}

template <class E, class... Args>
std::shared_ptr<E> make(std::string const& name, Args&&... args) {
  auto e = std::make_shared<E>(std::forward<Args>(args)...);
  e->set_name(name);
  return e;
}

// An analytic element of length L that moves nothing.  A particle with
// x > x_kill_mm is marked lost at kill_at_m along the element, and its
// coordinates in the element's frame are kept (kills).  With throws set,
// tracking throws std::runtime_error.  Every track_beam call is counted.
class Killer : public Element {
 public:
  explicit Killer(double L_m, double x_kill_mm = std::numeric_limits<double>::infinity(), double kill_at_m = 0) : L(L_m), x_kill(x_kill_mm), at(kill_at_m) {}
  double get_length() const override { return L; }
  void track0(Particle& p, int, int, int, unsigned long) const override {
    if (!(p.x > x_kill)) return;
    p.lost_at(at);
    std::lock_guard<std::mutex> lock(m);
    kills.push_back(p);
  }
  TransportTable track_beam(Beam& beam, bool backward) override {
    ++calls;
    if (throws) throw std::runtime_error("the killer element fails");
    return Element::track_beam(beam, backward);
  }
  void accept_(Visitor& v) override { v.visit(this); }
  void accept_(ConstVisitor& v) const override { v.visit(this); }
  std::shared_ptr<Element> clone() const override { return std::make_shared<Killer>(*this); }
  Killer(Killer const& o) : Element(o), L(o.L), x_kill(o.x_kill), at(o.at), throws(o.throws) {}

  double L, x_kill, at;
  bool throws = false;
  int calls = 0;
  mutable std::mutex m;
  mutable std::vector<Particle> kills;
};

// Switches the lattice's stretches on or off for a scope, and restores the
// process-wide setting on every path.
class StretchMode {
 public:
  explicit StretchMode(bool on) : saved_(ZLV::lattice_stretches.load()) { ZLV::lattice_stretches = on; }
  ~StretchMode() { ZLV::lattice_stretches = saved_; }

 private:
  bool saved_;
};

inline std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// Every number of the record, bit for bit.
inline std::vector<std::uint64_t> record(Particle const& p) {
  return {bits(p.mass), bits(p.Q),  bits(p.N),  bits(p.x),        bits(p.xp),       bits(p.y),
          bits(p.yp),   bits(p.t),  bits(p.Pc), bits(p.S_lost),   bits(p.lifetime), bits(p.Sx),
          bits(p.Sy),   bits(p.Sz), bits(p.anomalous_magnetic_moment), std::uint64_t(p.get_id())};
}

// Two lists of records the same, bit for bit, record by record.
inline void expect_same_records(std::vector<Particle> const& got, std::vector<Particle> const& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(record(got[i]), record(want[i])) << "particle " << i << " x " << want[i].x << " xp " << want[i].xp;
}

inline std::vector<std::vector<std::uint64_t>> records(std::vector<Particle> const& v) {
  std::vector<std::vector<std::uint64_t>> out;
  for (Particle const& p : v) out.push_back(record(p));
  return out;
}

// What a lattice made of a bunch, bit for bit: the particles, the bunch's
// and the lattice's lost ones, the bunch's S and the table's row count.
struct TrackedBits {
  std::vector<std::vector<std::uint64_t>> particles, bunch_lost, lattice_lost;
  std::uint64_t S = 0;
  std::size_t rows = 0;
};

inline TrackedBits tracked_bits(Beam const& out, Lattice const& line) {
  TrackedBits o;
  Bunch6d const& b = out.front();
  for (std::size_t i = 0; i < b.size(); ++i) o.particles.push_back(record(b.get_particle(i)));
  o.bunch_lost = records(b.get_lost_particles());
  o.lattice_lost = records(line.get_lost_particle_list());
  o.S = bits(b.S);
  o.rows = line.get_transport_table_object().get_steps().size();
  return o;
}

// make_line() tracked in stretches on 1 and 3 threads gives the bits of
// its entry-by-entry tracking on one thread, forward and backward, for the
// bunch make_bunch(); the reference keeps more than min_kept particles and
// the lattice loses more than min_lost, so that both paths are exercised.
template <class MakeLine, class MakeBunch>
void expect_stretches_give_entry_bits(MakeLine make_line, MakeBunch make_bunch, std::size_t min_kept,
                                      std::size_t min_lost) {
  auto run = [&](bool backward, bool stretches, std::size_t threads) {
    StretchMode mode(stretches);
    zlv_test::ThreadCount count(threads);
    auto line = make_line();
    Beam out = backward ? line->btrack(Beam(make_bunch())) : line->track(Beam(make_bunch()));
    return tracked_bits(out, *line);
  };
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    const TrackedBits reference = run(backward, false, 1);
    EXPECT_GT(reference.particles.size(), min_kept);
    EXPECT_GT(reference.lattice_lost.size(), min_lost);
    for (std::size_t threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      const TrackedBits o = run(backward, true, threads);
      EXPECT_TRUE(o.particles == reference.particles);
      EXPECT_TRUE(o.bunch_lost == reference.bunch_lost);
      EXPECT_TRUE(o.lattice_lost == reference.lattice_lost);
      EXPECT_EQ(o.S, reference.S);
    }
  }
}

// Records first, first + 1, ... of b moved to the transverse coordinates
// (x, x', y, y') of each row of rows (mm, mrad): the axes at zeros of
// either sign, where a kernel's sign tests and quotients are checked.
template <std::size_t M>
void place_on_axes(Bunch6d& b, std::size_t first, double const (&rows)[M][4]) {
  for (std::size_t k = 0; k < M; ++k) {
    Particle& p = b.get_particle(first + k);
    p.x = rows[k][0];
    p.xp = rows[k][1];
    p.y = rows[k][2];
    p.yp = rows[k][3];
  }
}

inline Beam one_bunch(std::vector<Particle> const& particles, double S_m = 0) {
  return Beam(bunch_of(particles, S_m));
}

}  // namespace lattice_test

#endif
