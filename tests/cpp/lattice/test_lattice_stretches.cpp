// Tracking by stretches against tracking entry by entry.
//
// A table of lines (FODO, bends with pole faces and fringes, sextupoles and
// multipoles, misaligned elements and a nested lattice, apertures that lose
// particles along the way, an RF cavity and a quadrupole that autophase,
// monitors and table rows between the stretches) is tracked forward,
// backward and through a view, with stretches and entry by entry, on 1, 3
// and 8 threads.  Every run must give the same bits: the particles and their
// order, the bunch S, the bunch's own lost list, the lattice's lost list
// (element, S_lost, order) and the number of table rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "beam/bunch_statistics.hpp"
#include "diagnostics/bpm.hpp"
#include "elements/constant_field.hpp"
#include "lattice/lattice_test_support.hpp"
#include "lattice/lattice_view.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "magnets/sbend.hpp"
#include "magnets/sextupole.hpp"
#include "magnets/solenoid.hpp"
#include "rf/pillbox_cavity.hpp"

namespace {

using namespace lattice_test;

using Outcome = TrackedBits;

// 240 protons (or n) spread over +-9 mm and +-4 mrad, a few with short
// lifetimes (they decay along the line) and tracked spin; two lost before
// the line starts and one decayed already.
Bunch6d test_bunch(std::size_t n = 240) {
  Bunch6d b = zlv_test::bunch_of(n, [](std::size_t i, Particle& p) {
    const double u = static_cast<double>(i % 17) / 8 - 1, v = static_cast<double>(i % 23) / 11 - 1;
    p = proton(9 * u, 4 * v, -7 * v, 3 * u, 0.01 * u * v, P_ref * (1 + 0.02 * u));
    p.set_id(static_cast<int>(i));
    if (i % 7 == 0) p.lifetime = 2000.0 + 400.0 * static_cast<double>(i % 5);
    if (i % 5 == 1) {
      p.anomalous_magnetic_moment = 1.79;
      p.Sx = 0.6;
      p.Sz = 0.8;
    }
  });
  b.get_particle(3).lost_at(-0.5);
  b.get_particle(100).lost_at(-0.25);
  b.get_particle(50).lifetime = 0;
  b.S = 2.0;
  return b;
}

std::shared_ptr<Drift> drift(double L, int nsteps = 1) {
  auto d = std::make_shared<Drift>(L);
  d->set_nsteps(nsteps);
  return d;
}

std::shared_ptr<Quadrupole> quad(double L, double K1) { return std::make_shared<Quadrupole>(L, P_ref, K1); }

std::shared_ptr<Lattice> fodo() {
  auto line = std::make_shared<Lattice>();
  auto d = drift(1.0);  // one element in many entries
  for (int c = 0; c < 4; ++c) {
    line->append_ref(d);
    line->append_ref(quad(0.3, 1.1));
    line->append_ref(d);
    line->append_ref(quad(0.3, -1.1));
  }
  return line;
}

std::shared_ptr<Lattice> bends() {
  auto line = std::make_shared<Lattice>();
  for (int c = 0; c < 3; ++c) {
    auto b = std::make_shared<SBend>(1.2, 0.15, P_ref, 0.05, 0.08, 0.2);
    b->set_hgap(0.02);
    b->set_fint(0.5);
    b->set_nsteps(3);
    line->append_ref(b);
    line->append_ref(drift(0.5, 4));
    line->append_ref(quad(0.25, -0.9));
    line->append_ref(drift(0.5));
  }
  return line;
}

std::shared_ptr<Lattice> sextupoles() {
  auto line = std::make_shared<Lattice>();
  line->append_ref(quad(0.3, 1.0));
  line->append_ref(std::make_shared<Sextupole>(0.2, P_ref, 40.0));
  line->append_ref(drift(0.4));
  line->append_ref(std::make_shared<Multipole>(0.0, P_ref, std::vector<std::complex<double>>{0, 0.2, 3.0, 20.0}));
  line->append_ref(std::make_shared<Corrector>(0.1, P_ref, 0.3, -0.2));
  line->append_ref(std::make_shared<Solenoid>(0.5, 0.4));
  auto s = std::make_shared<Sextupole>(0.2, P_ref, -60.0);
  s->set_nsteps(5);
  line->append_ref(s);
  line->append_ref(drift(0.4));
  return line;
}

// Displaced and turned entries, and a nested lattice placed off axis.
std::shared_ptr<Lattice> misaligned() {
  auto line = std::make_shared<Lattice>();
  line->append_ref(quad(0.3, 1.2), 0.001, -0.0005, 0.0, 0.01, 0.002, -0.003, "center");
  line->append_ref(drift(0.8));
  line->append_ref(std::make_shared<SBend>(1.0, 0.1, P_ref, 0.02, 0.02, 0.0), 0.0, 0.002, 0.0, 0.02, 0, 0, "entrance");
  auto inner = std::make_shared<Lattice>();
  inner->set_tt_nsteps(0);
  inner->append_ref(drift(0.3));
  auto lossy = quad(0.3, -1.2);
  lossy->set_aperture(0.006, 0.006, "circular");
  inner->append_ref(lossy, -0.001, 0, 0, 0.0, 0.004, 0.0, "exit");
  line->append_ref(inner, 0.0005, 0.0, 0.0, 0.0, 0.0, 0.005, "entrance");
  line->append_ref(drift(0.5), 0.0, 0.0, 0.0, 0.003, 0.0, 0.0, "entrance");
  return line;
}

// Apertures that lose particles in many entries, inside and at the exits.
std::shared_ptr<Lattice> apertures() {
  auto line = std::make_shared<Lattice>();
  for (int c = 0; c < 3; ++c) {
    auto d = drift(0.7, 3);
    d->set_aperture(0.012 - 0.002 * c, 0.010, "rectangular");
    line->append_ref(d);
    auto q = quad(0.4, c % 2 ? 1.5 : -1.5);
    q->set_nsteps(4);
    q->set_aperture(0.011 - 0.002 * c, -1, "circular");
    line->append_ref(q);
  }
  // A cavity switched off (field-free steps through its aperture) and a
  // marker with an aperture.
  auto off = std::make_shared<Pillbox_Cavity>(MatrixNd{{0.0}}, 1.3e9, 0.115, 1.0);
  off->set_nsteps(6);
  off->set_t0(0.0);  // (a phase to find would need a field)
  off->set_aperture(0.009, 0.0085, "circular");
  line->append_ref(off);
  auto marker = drift(0.0);
  marker->set_aperture(0.0085, 0.0075, "rectangular");
  line->append_ref(marker);
  auto exit = drift(0.2);
  exit->set_aperture(0.005, 0.004, "circular");  // an ellipse
  line->append_ref(exit, 0.0005, 0.0, 0.0, 0.0, 0.0, 0.0, "entrance");
  return line;
}

// A cavity and a quadrupole that autophase on the first pass, between
// stretches; a monitor and a sectioned table in between.
std::shared_ptr<Lattice> rf() {
  auto line = std::make_shared<Lattice>();
  line->set_tt_nsteps(3);
  line->append_ref(drift(0.3));
  line->append_ref(std::make_shared<Quadrupole>(0.3, std::nan(""), 0.8));
  auto cavity = std::make_shared<Pillbox_Cavity>(MatrixNd{{2e7}}, 1.3e9, 0.115, 1.0);
  cavity->set_nsteps(20);
  line->append_ref(cavity);
  line->append_ref(drift(0.4));
  line->append_ref(std::make_shared<Bpm>(0.0));
  line->append_ref(quad(0.3, -0.8));
  line->append_ref(drift(0.4));
  auto second = std::make_shared<Pillbox_Cavity>(MatrixNd{{1e7}}, 1.3e9, 0.115, 1.0);
  second->set_nsteps(10);
  second->set_t0(0.0);  // set: it joins the stretch
  line->append_ref(second);
  line->append_ref(drift(0.4));
  return line;
}

enum class Way { forward, backward, view };

Outcome run(std::function<std::shared_ptr<Lattice>()> const& make, Way way, bool stretches, std::size_t threads,
            std::size_t n = 240) {
  StretchMode mode(stretches);
  zlv_test::ThreadCount count(threads);
  auto line = make();
  if (line->get_tt_nsteps() == -1) line->set_tt_nsteps(0);  // rows after every entry would stop every stretch
  Beam out;
  switch (way) {
    case Way::forward: out = line->track(Beam(test_bunch(n))); break;
    case Way::backward: out = line->btrack(Beam(test_bunch(n))); break;
    case Way::view: {
      Lattice_view view(line, line->get_element(1), line->get_element(line->size() - 2));
      out = view.track(Beam(test_bunch(n)));
      break;
    }
  }
  return tracked_bits(out, *line);
}

struct Line {
  char const* name;
  std::function<std::shared_ptr<Lattice>()> make;
};

}  // namespace

TEST(LatticeStretches, GiveTheBitsOfEntryByEntryTrackingOnAnyThreadCount) {
  const Line lines[] = {{"FODO", fodo},         {"bends", bends}, {"sextupoles", sextupoles},
                        {"misaligned", misaligned}, {"apertures", apertures}, {"rf", rf}};
  for (Line const& line : lines) {
    for (Way way : {Way::forward, Way::backward, Way::view}) {
      SCOPED_TRACE(std::string(line.name) + (way == Way::forward ? " forward" : way == Way::backward ? " backward" : " view"));
      const Outcome reference = run(line.make, way, false, 1);
      EXPECT_GT(reference.particles.size(), 10u);
      for (std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        for (bool stretches : {true, false}) {
          if (!stretches && threads == 1) continue;
          const Outcome o = run(line.make, way, stretches, threads);
          EXPECT_TRUE(o.particles == reference.particles);
          EXPECT_TRUE(o.bunch_lost == reference.bunch_lost);
          EXPECT_TRUE(o.lattice_lost == reference.lattice_lost);
          EXPECT_EQ(o.S, reference.S);
          EXPECT_EQ(o.rows, reference.rows);
        }
      }
    }
  }
}

// A bunch of many groups of records: the parts take the groups as they
// ask, in an order that varies from call to call, and the bits stay those
// of the walk entry by entry (each group's records and losses are its own).
TEST(LatticeStretches, ManyGroupsGiveTheBitsOfEntryByEntryTracking) {
  constexpr std::size_t n = 12000;  // 47 groups of 256 records
  const Line lines[] = {{"apertures", apertures}, {"misaligned", misaligned}};
  for (Line const& line : lines) {
    for (Way way : {Way::forward, Way::backward}) {
      SCOPED_TRACE(std::string(line.name) + (way == Way::forward ? " forward" : " backward"));
      const Outcome reference = run(line.make, way, false, 1, n);
      EXPECT_GT(reference.lattice_lost.size(), 100u);
      for (std::size_t threads : {3u, 8u}) {
        SCOPED_TRACE(threads);
        for (int call = 0; call < 2; ++call) {
          const Outcome o = run(line.make, way, true, threads, n);
          EXPECT_TRUE(o.particles == reference.particles);
          EXPECT_TRUE(o.bunch_lost == reference.bunch_lost);
          EXPECT_TRUE(o.lattice_lost == reference.lattice_lost);
          EXPECT_EQ(o.S, reference.S);
        }
      }
    }
  }
}

// The lines above do lose particles along the way (else the comparison of
// the lost lists would prove little), in several entries.
TEST(LatticeStretches, TheTestLinesLoseParticlesInSeveralEntries) {
  StretchMode mode(true);
  auto line = apertures();
  line->set_tt_nsteps(0);
  line->track(Beam(test_bunch()));
  std::vector<double> places;
  for (Particle const& p : line->get_lost_particle_list())
    if (!std::isnan(p.S_lost) && (places.empty() || places.back() != p.S_lost)) places.push_back(p.S_lost);
  EXPECT_GT(places.size(), 4u);
}

namespace {

// A field element that vouches for itself, so that it joins stretches; with
// throws set its field fails past the middle of the element.  It shows
// whether it holds integration state.
class Failing : public ConstantField {
 public:
  explicit Failing(bool throws_) : ConstantField(0.5), throws(throws_) { set_static_Bfield(0, 0.01, 0); }
  Field get_field(double x, double y, double z, double t) const override {
    if (throws && z > 250) throw std::runtime_error("the field fails");
    return ConstantField::get_field(x, y, z, t);
  }
  std::type_info const& tracked_alone_class() const override { return typeid(Failing); }
  std::shared_ptr<Element> clone() const override { return std::make_shared<Failing>(*this); }
  bool holds_state() const { return !systems.empty() || !gsl_drivers.empty(); }
  bool throws;
};

}  // namespace

namespace {

// A field element that joins stretches and counts its set-ups and
// tear-downs.
class Counting : public ConstantField {
 public:
  Counting() : ConstantField(0.2) { set_static_Bfield(0, 0.005, 0); }
  using ConstantField::track0_finalize;
  using ConstantField::track0_initialize;
  void track0_initialize(Beam& beam, bool backward) override {
    ++initialized;
    ConstantField::track0_initialize(beam, backward);
  }
  void track0_finalize(Beam& beam, bool backward) override {
    ++finalized;
    ConstantField::track0_finalize(beam, backward);
  }
  std::type_info const& tracked_alone_class() const override { return typeid(Counting); }
  std::shared_ptr<Element> clone() const override { return std::make_shared<Counting>(*this); }
  int initialized = 0, finalized = 0;
};

}  // namespace

// An element placed in several entries of a stretch is set up once and
// torn down once per call, its set-up serving all its entries, on every
// call; the bits are those of the walk entry by entry.
TEST(LatticeStretches, AnElementInSeveralEntriesIsSetUpOncePerCall) {
  auto a = std::make_shared<Counting>(), b = std::make_shared<Counting>();
  auto make = [&] {
    auto line = std::make_shared<Lattice>();
    for (int k = 0; k < 3; ++k) {
      line->append_ref(a);
      line->append_ref(drift(0.3));
      line->append_ref(b);
      line->append_ref(a);
    }
    return line;
  };
  const Outcome reference = run(make, Way::forward, false, 1);
  EXPECT_EQ(a->initialized, 6);  // entry by entry: once per entry
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    a->initialized = a->finalized = b->initialized = b->finalized = 0;
    const Outcome o = run(make, Way::forward, true, 3);
    EXPECT_EQ(a->initialized, 1);
    EXPECT_EQ(a->finalized, 1);
    EXPECT_EQ(b->initialized, 1);
    EXPECT_EQ(b->finalized, 1);
    EXPECT_TRUE(o.particles == reference.particles);
    EXPECT_TRUE(o.lattice_lost == reference.lattice_lost);
  }
}

// A failure inside a stretch fails the call as it fails entry by entry (an
// input error, the reason printed once), and every element of the stretch
// is left without integration state; the lattice tracks again afterwards.
TEST(LatticeStretches, AFailureInsideAStretchReleasesEveryElement) {
  StretchMode mode(true);
  zlv_test::ThreadCount count(3);
  auto line = std::make_shared<Lattice>();
  line->set_tt_nsteps(0);
  auto before = std::make_shared<Failing>(false), failing = std::make_shared<Failing>(true);
  line->append_ref(drift(0.5));
  line->append_ref(before);
  line->append_ref(failing);
  line->append_ref(quad(0.3, 1.0));
  ASSERT_TRUE(before->tracks_each_particle_alone());
  ASSERT_TRUE(failing->tracks_each_particle_alone());
  const auto errors = ZLV::error_line_count();
  try {
    line->track(Beam(test_bunch()));
    FAIL() << "must throw";
  } catch (ZLV::EXCEPTION e) {
    EXPECT_EQ(e, ZLV::INPUT_ERROR);
  }
  EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  EXPECT_EQ(ZLV::last_error_line(), "the field fails");
  EXPECT_FALSE(before->holds_state());
  EXPECT_FALSE(failing->holds_state());
  failing->throws = false;
  const Beam out = line->track(Beam(test_bunch()));
  EXPECT_GT(out.front().size(), 100u);
}

// ---------------------------------------------------------------- table rows
//
// With table rows after every entry (the default) the rows are taken inside
// the stretches.  Every column of every row must equal the row taken of the
// bunch entry by entry within 1e-12 relative, and be the same bits on every
// thread count; the particles stay those of the entry-by-entry walk.  The
// bunch has independent coordinates, an offset centroid and dispersion in
// every plane (a quantity that is itself the residue of a cancellation, as
// the longitudinal emittance of a bunch whose t is almost a function of its
// energy, is determined by any order of the sums only to about 1e-16 over
// the cancellation); centroids, alphas and dispersions, which cross zero
// along a line, are compared on the scale of the spreads they relate.  It runs
// with distinct ids and with every id 0 (then the reference particle of a
// row after losses is whichever record the removal of the lost ones moves to
// the front), at 240 records (every radius kept) and at 40000 (the radius
// quantiles from the bands of the stretch's sample).

namespace {

static_assert(sizeof(Bunch6d_info) == 44 * sizeof(double), "Bunch6d_info is 44 doubles");

std::vector<double> columns(Bunch6d_info const& info) {
  std::vector<double> v(44);
  std::memcpy(v.data(), &info, sizeof info);
  return v;
}

struct Table {
  std::vector<std::vector<std::vector<double>>> rows;  // [row][bunch][column]
  Outcome outcome;
};

Bunch6d row_bunch(std::size_t n, bool ids, bool first_lost) {
  std::mt19937_64 random(20240611);
  auto u = [&random] { return static_cast<double>(random() >> 11) * 0x1p-53 * 2 - 1; };
  Bunch6d b = zlv_test::bunch_of(n, [&](std::size_t i, Particle& p) {
    // Dispersion in every plane, so that no correlation is a residue.
    const double d = u();
    const double x = 1.0 + 4 * u() + 2 * d, xp = 0.4 + 2 * u() + 0.2 * x + 0.3 * d;
    const double y = -0.7 + 3.5 * u() - 1.5 * d, yp = 0.2 + 1.5 * u() + 0.2 * d;
    p = proton(x, xp, y, yp, 3.0 + 20 * u() + 5 * d, P_ref * (1 + 0.005 * d));
    p.set_id(ids ? static_cast<int>(i) : 0);
    if (i % 11 == 0) p.lifetime = 3000.0 + 500.0 * static_cast<double>(i % 7);
    if (i % 5 == 1) {
      p.anomalous_magnetic_moment = 1.79;
      p.Sx = 0.6;
      p.Sz = 0.8;
    }
  });
  if (n > 7) {
    b.get_particle(7).lost_at(-0.5);
    b.get_particle(n / 2).lost_at(-0.25);
  }
  if (first_lost) b.get_particle(0).lost_at(-0.75);
  b.S = 2.0;
  return b;
}

Table run_rows(std::function<std::shared_ptr<Lattice>()> const& make, Way way, bool stretches, std::size_t threads,
               Bunch6d const& bunch) {
  StretchMode mode(stretches);
  zlv_test::ThreadCount count(threads);
  auto line = make();
  Beam out;
  switch (way) {
    case Way::forward: out = line->track(Beam(bunch)); break;
    case Way::backward: out = line->btrack(Beam(bunch)); break;
    case Way::view: {
      Lattice_view view(line, line->get_element(1), line->get_element(line->size() - 2));
      out = view.track(Beam(bunch));
      break;
    }
  }
  Table t;
  for (TransportTable::Step const& step : line->get_transport_table_object().get_steps()) {
    t.rows.emplace_back();
    for (TransportTable::RecordPtr const& r : step)
      t.rows.back().push_back(
          columns(dynamic_cast<TransportTable::RecordOf<Bunch6d_info> const&>(*r).get()));
  }
  Bunch6d const& b = out.front();
  for (std::size_t i = 0; i < b.size(); ++i) t.outcome.particles.push_back(record(b.get_particle(i)));
  t.outcome.lattice_lost = records(line->get_lost_particle_list());
  return t;
}

// The scale each column of a record is measured on, beside its own size:
// a centroid on its spread, a spin component on 1, an alpha on 1, a
// dispersion on the ratio of the spreads it relates (these cross zero along
// a line, where their own size says nothing of their precision); 0 for the
// others (sizes, emittances, betas, radii, energies, the transmission).
std::vector<double> scales(std::vector<double> const& c) {
  enum {
    mean_x = 1, mean_y, mean_t, mean_xp, mean_yp, mean_Px, mean_Py, mean_Pz, mean_P, mean_Sx = 12, mean_Sz = 14,
    sigma_x, sigma_y, sigma_t, sigma_px, sigma_py, sigma_pt, alpha_x = 28, alpha_z = 30, disp_x = 34, disp_y,
    disp_z, disp_px, disp_py
  };
  std::vector<double> s(44, 0.0);
  s[mean_x] = c[sigma_x];
  s[mean_y] = c[sigma_y];
  s[mean_t] = c[sigma_t];
  s[mean_xp] = c[sigma_px];
  s[mean_yp] = c[sigma_py];
  s[mean_Px] = c[sigma_px] * std::fabs(c[mean_P]) / 1000;
  s[mean_Py] = c[sigma_py] * std::fabs(c[mean_P]) / 1000;
  for (int k = mean_Sx; k <= mean_Sz; ++k) s[k] = 1;
  for (int k = alpha_x; k <= alpha_z; ++k) s[k] = 1;
  if (c[sigma_pt] > 0) {
    s[disp_x] = c[sigma_x] / c[sigma_pt];
    s[disp_y] = c[sigma_y] / c[sigma_pt];
    s[disp_z] = c[sigma_t] / c[sigma_pt];
    s[disp_px] = c[sigma_px] / c[sigma_pt];
    s[disp_py] = c[sigma_py] / c[sigma_pt];
  }
  (void)mean_Pz;
  return s;
}

// Within 1e-12 of the larger of the two magnitudes and the column's scale;
// NaN only against NaN.
bool close(double a, double b, double scale) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= 1e-12 * std::max({std::fabs(a), std::fabs(b), scale});
}

}  // namespace

// Markers behind drifts and markers (the pass skips them, and their rows
// repeat the row before), behind a quadrupole and with an aperture (not
// skipped), between drifts.
std::shared_ptr<Lattice> markers() {
  auto line = std::make_shared<Lattice>();
  auto shared = drift(0.0);  // one marker in several entries
  auto narrow = drift(0.0);
  narrow->set_aperture(0.006, 0.006, "circular");
  for (auto const& e : std::vector<std::shared_ptr<Element>>{drift(0.0), drift(0.0), drift(0.6), shared, drift(0.0),
                                                             shared, quad(0.3, 1.2), drift(0.0), shared, drift(0.5),
                                                             narrow, shared, drift(0.4), drift(0.0), drift(0.0)})
    line->append_ref(e);
  return line;
}

TEST(LatticeStretches, TableRowsInsideStretchesEqualTheRowsEntryByEntry) {
  const Line lines[] = {{"FODO", fodo},         {"bends", bends},         {"sextupoles", sextupoles},
                        {"misaligned", misaligned}, {"apertures", apertures}, {"rf", rf},
                        {"markers", markers}};
  // The first record lost before the line: the first row takes the centroid
  // as reference, the later ones (ids 0) the record moved to the front.
  // 240 records: two chunks; 40000: groups of two chunks and a tail of
  // one-chunk groups, the bands (there forward and backward; the view walks
  // the forward path); 5000: the full list of radii, cut at a threshold
  // from the row before.  A reference
  // that is the only record with id 0 of a small bunch (240 records with
  // distinct ids, one record) is followed inside the pass alone.
  struct Case {
    std::size_t n;
    bool ids, first_lost, all_lines, view;
  } const cases[] = {{240, true, false, true, true},    {240, false, false, true, true},
                     {240, false, true, true, true},    {240, true, true, false, true},
                     {40000, true, false, false, false}, {40000, false, false, false, false},
                     {5000, true, false, false, false}, {1, true, false, true, true}};
  for (Case const& c : cases) {
    const Bunch6d bunch = row_bunch(c.n, c.ids, c.first_lost);
    for (Line const& line : lines) {
      if (!c.all_lines && std::string(line.name) != "FODO" && std::string(line.name) != "apertures" &&
          std::string(line.name) != "markers")
        continue;
      for (Way way : {Way::forward, Way::backward, Way::view}) {
        if (!c.view && way == Way::view) continue;
        SCOPED_TRACE(std::string(line.name) + (way == Way::forward ? " forward" : way == Way::backward ? " backward" : " view") +
                     ", " + std::to_string(c.n) + (c.ids ? " records, distinct ids" : " records, ids 0") +
                     (c.first_lost ? ", the first lost" : ""));
        const Table reference = run_rows(line.make, way, false, 1, bunch);
        ASSERT_GE(reference.rows.size(), 3u);
        const Table one = run_rows(line.make, way, true, 1, bunch);
        EXPECT_TRUE(one.outcome.particles == reference.outcome.particles);
        EXPECT_TRUE(one.outcome.lattice_lost == reference.outcome.lattice_lost);
        ASSERT_EQ(one.rows.size(), reference.rows.size());
        std::size_t differing = 0;
        for (std::size_t r = 0; r < reference.rows.size(); ++r) {
          ASSERT_EQ(one.rows[r].size(), reference.rows[r].size());
          for (std::size_t b = 0; b < reference.rows[r].size(); ++b) {
            const std::vector<double> scale = scales(reference.rows[r][b]);
            for (std::size_t k = 0; k < 44; ++k)
              if (!close(one.rows[r][b][k], reference.rows[r][b][k], scale[k]) && differing++ < 5)
                ADD_FAILURE() << "row " << r << " column " << k << ": " << one.rows[r][b][k] << " inside a stretch, "
                              << reference.rows[r][b][k] << " entry by entry";
          }
        }
        EXPECT_EQ(differing, 0u);
        for (std::size_t threads : {3u, 8u}) {
          const Table other = run_rows(line.make, way, true, threads, bunch);
          EXPECT_TRUE(other.rows == one.rows) << threads << " threads";
          EXPECT_TRUE(other.outcome.particles == one.outcome.particles) << threads << " threads";
        }
      }
    }
  }
}

// A bunch of one record: its rows inside a stretch are taken from the record
// alone, and must be get_info's bits (the rows entry by entry), warnings
// included: means that are the record's values (a zero of either sign as
// +0), no spreads, every radius quantile the one radius; a value that is not
// a number takes get_info's own path.
// More rows than one pass may hold for a long bunch: the stretches end at
// the pass's budget, each removing the particles it lost, and the rows go on
// in the next.  Apertures narrowing along the line lose particles in most
// entries, on both sides of every end of a stretch; with every id 0 the
// reference of a row is whichever record the removals moved to the front.
TEST(LatticeStretches, RowsBeyondOnePassesBudgetEqualTheRowsEntryByEntry) {
  constexpr std::size_t n = 80000, entries = 600;
  // (several stretches)
  using ZLV::bunch_statistics::PassStatistics;
  ASSERT_GT(static_cast<double>(entries) * PassStatistics::bytes_per_moment(n), 2 * PassStatistics::budget(n));
  auto narrowing = [] {
    auto line = std::make_shared<Lattice>();
    auto kick = std::make_shared<Multipole>(0.0, P_ref, std::vector<std::complex<double>>{0, 0.05, 0.4});
    for (std::size_t k = 0; k < entries; ++k) {
      if (k % 5 == 4) {
        line->append_ref(kick);
        continue;
      }
      auto d = drift(0.02);
      d->set_aperture(0.0095 - 0.004 * static_cast<double>(k) / entries, -1, "circular");
      line->append_ref(d);
    }
    return line;
  };
  const Bunch6d bunch = row_bunch(n, false, false);
  const Table reference = run_rows(narrowing, Way::forward, false, 1, bunch);
  ASSERT_EQ(reference.rows.size(), entries + 1);
  // Lost on the way, and in the last stretch too.
  constexpr std::size_t N = offsetof(Bunch6d_info, transmission) / sizeof(double);
  ASSERT_LT(reference.rows[entries / 2][0][N], reference.rows[1][0][N]);
  ASSERT_LT(reference.rows[entries][0][N], reference.rows[entries - 20][0][N]);
  const Table one = run_rows(narrowing, Way::forward, true, 1, bunch);
  EXPECT_TRUE(one.outcome.particles == reference.outcome.particles);
  EXPECT_TRUE(one.outcome.lattice_lost == reference.outcome.lattice_lost);
  ASSERT_EQ(one.rows.size(), reference.rows.size());
  // Over a long line a plane's coordinate becomes almost a function of its
  // slope: its emittance, alpha and beta are then the residue of the
  // cancellation in e^2 = s^2 s'^2 - c^2, whose rounding grows as s s'/e
  // (other orders of the sums, after other removals of the lost records),
  // and are compared on that scale.
  auto conditioned = [](std::vector<double> const& c) {
    std::vector<double> scale = scales(c);
#define ZLV_AT(field) (offsetof(Bunch6d_info, field) / sizeof(double))
    const std::size_t spread[3] = {ZLV_AT(sigma_x), ZLV_AT(sigma_y), ZLV_AT(sigma_t)},
                      slope[3] = {ZLV_AT(sigma_px), ZLV_AT(sigma_py), ZLV_AT(sigma_pt)},
                      emittance[3] = {ZLV_AT(emitt_x), ZLV_AT(emitt_y), ZLV_AT(emitt_z)},
                      alpha[3] = {ZLV_AT(alpha_x), ZLV_AT(alpha_y), ZLV_AT(alpha_z)},
                      beta[3] = {ZLV_AT(beta_x), ZLV_AT(beta_y), ZLV_AT(beta_z)};
    double worst = 1;
    for (int p = 0; p < 3; ++p) {
      if (!(c[emittance[p]] > 0)) continue;
      const double k = std::max(1.0, c[spread[p]] * c[slope[p]] / c[emittance[p]]);
      worst = std::max(worst, k);
      for (std::size_t j : {emittance[p], alpha[p], beta[p]}) scale[j] = std::max(scale[j], std::fabs(c[j]) * k);
    }
    for (std::size_t j : {ZLV_AT(emitt_4d), ZLV_AT(emitt_6d)}) scale[j] = std::max(scale[j], std::fabs(c[j]) * worst);
#undef ZLV_AT
    return scale;
  };
  std::size_t differing = 0;
  for (std::size_t r = 0; r < reference.rows.size(); ++r) {
    const std::vector<double> scale = conditioned(reference.rows[r][0]);
    for (std::size_t k = 0; k < 44; ++k)
      if (!close(one.rows[r][0][k], reference.rows[r][0][k], scale[k]) && differing++ < 5)
        ADD_FAILURE() << "row " << r << " column " << k << ": " << one.rows[r][0][k] << " inside stretches, "
                      << reference.rows[r][0][k] << " entry by entry";
  }
  EXPECT_EQ(differing, 0u);
  const Table eight = run_rows(narrowing, Way::forward, true, 8, bunch);
  EXPECT_TRUE(eight.rows == one.rows);
  EXPECT_TRUE(eight.outcome.particles == one.outcome.particles);
}

TEST(LatticeStretches, TheRowsOfOneRecordAreTheBitsOfTheRowsEntryByEntry) {
  struct Case {
    char const* name;
    Particle p;
  };
  auto make = [](double x, double xp, double y, double yp, double t, int id, auto&& change) {
    Particle p = proton(x, xp, y, yp, t, P_ref * 1.003);
    p.set_id(id);
    change(p);
    return p;
  };
  auto same = [](Particle&) {};
  const Case cases[] = {
      {"id 0", make(1.2, -0.4, -0.7, 0.3, 2.0, 0, same)},
      {"id 7 (the centroid as reference)", make(1.2, -0.4, -0.7, 0.3, 2.0, 7, same)},
      {"zeros of either sign, spin, N",
       make(-0.0, 0.0, 0.0, -0.0, -0.0, 0,
            [](Particle& p) {
              p.anomalous_magnetic_moment = 1.79;
              p.Sx = -0.0;
              p.Sy = 0.6;
              p.Sz = 0.8;
              p.N = 3.5e9;
            })},
      {"lost in an aperture", make(4.5, 3.0, -3.0, -2.5, 0.0, 0, same)},
      {"lost before the line", make(0.5, 0.1, 0.2, 0.1, 0.0, 0, [](Particle& p) { p.lost_at(-0.5); })},
      {"decays along the line", make(0.5, 0.1, 0.2, 0.1, 0.0, 0, [](Particle& p) { p.lifetime = 2500.0; })},
      {"an infinite spin (no spin tracking)",
       make(0.5, 0.1, 0.2, 0.1, 0.0, 0, [](Particle& p) { p.Sx = std::numeric_limits<double>::infinity(); })},
      {"a squared radius beyond the doubles", make(2e160, 0.0, 1e160, 0.0, 0.0, 0, same)},
  };
  const Line lines[] = {{"FODO", fodo}, {"apertures", apertures}, {"markers", markers}, {"bends", bends}};
  auto bits = [](std::vector<double> const& v) {
    std::vector<std::uint64_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
    return b;
  };
  for (Case const& c : cases) {
    Bunch6d bunch = zlv_test::bunch_of({c.p});
    bunch.S = 2.0;
    for (Line const& line : lines) {
      if (std::isinf(c.p.x) && std::string(line.name) != "FODO") continue;
      for (Way way : {Way::forward, Way::backward, Way::view}) {
        SCOPED_TRACE(std::string(c.name) + ", " + line.name +
                     (way == Way::forward ? " forward" : way == Way::backward ? " backward" : " view"));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const Table reference = run_rows(line.make, way, false, 1, bunch);
        const std::string reference_messages = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const Table one = run_rows(line.make, way, true, 1, bunch);
        const std::string messages = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(messages, reference_messages);
        EXPECT_TRUE(one.outcome.particles == reference.outcome.particles);
        ASSERT_EQ(one.rows.size(), reference.rows.size());
        ASSERT_GE(reference.rows.size(), 3u);
        std::size_t differing = 0;
        for (std::size_t r = 0; r < reference.rows.size(); ++r) {
          ASSERT_EQ(one.rows[r].size(), reference.rows[r].size());
          for (std::size_t b = 0; b < reference.rows[r].size(); ++b) {
            const auto got = bits(one.rows[r][b]), want = bits(reference.rows[r][b]);
            for (std::size_t k = 0; k < 44; ++k)
              if (got[k] != want[k] && differing++ < 5)
                ADD_FAILURE() << "row " << r << " column " << k << ": " << one.rows[r][b][k] << " inside a stretch, "
                              << reference.rows[r][b][k] << " entry by entry";
          }
        }
        EXPECT_EQ(differing, 0u);
        testing::internal::CaptureStderr();
        const Table three = run_rows(line.make, way, true, 3, bunch);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), messages);
        ASSERT_EQ(three.rows.size(), one.rows.size());
        for (std::size_t r = 0; r < one.rows.size(); ++r)
          for (std::size_t b = 0; b < one.rows[r].size(); ++b)
            EXPECT_TRUE(bits(three.rows[r][b]) == bits(one.rows[r][b])) << "row " << r << " on 3 threads";
      }
    }
  }
}
