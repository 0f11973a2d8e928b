/*
 * Exercises the behaviour that elements inherit from their base class, through a subclass that
 * adds only the visitor and clone hooks and another whose field returns its own coordinates. The
 * aperture tests set half sizes in metres and check the stored millimetres, the area and the edge
 * rule. The field tests evaluate many points on several threads and follow a failure at one point
 * back to the caller. The last tests copy, assign and destroy elements to see who owns the effects
 * and which links expire. Error lines are counted globally, so tests compare the count before and
 * after a call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/element_test_support.hpp"
#include "elements/aperture.hpp"
#include "elements/element.hpp"
#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

using namespace element_test;

namespace {

const double inf = std::numeric_limits<double>::infinity();

// Nothing but the base: zero field, zero length.
class Bare : public Element {
 public:
  void accept_(Visitor& v) override { v.visit(this); }
  void accept_(ConstVisitor& v) const override { v.visit(this); }
  // Goes through the copy constructor, so a clone follows the same rules for effects and parent
  // links as the copies tested below.
  std::shared_ptr<Element> clone() const override { return std::make_shared<Bare>(*this); }
};

// E = (x, y, z) V/m and B = (t, 0, 0) T: each point's field names its inputs.
class Probe : public Bare {
 public:
  using Element::get_field;
  // Overriding this overload hides the others of the same name; the using declaration above keeps
  // the vector form callable on a Probe.
  Field get_field(double x, double y, double z, double t) const override {
    return {StaticVector<3>(x, y, z), StaticVector<3>(t, 0.0, 0.0)};
  }
};

}  // namespace

// ---------------------------------------------------------------- aperture

TEST(Aperture, SettersShapesAndArea) {
  Bare e;
  EXPECT_STREQ(e.get_aperture_shape(), "none");
  EXPECT_EQ(e.get_aperture_area(), inf);
  // The default half size is -1 mm, read back in metres; a negative half size means that no
  // aperture is active.
  EXPECT_EQ(e.get_aperture_x(), -0.001);

  // One argument sets both half sizes and the circular shape. Setters take metres while the
  // Aperture stores millimetres, so 0.002 is kept as 2 and the area is pi * 2 * 2 mm^2 = pi * 4e-6
  // m^2.
  e.set_aperture(0.002);
  EXPECT_EQ(e.get_aperture().ax, 2);
  EXPECT_EQ(e.get_aperture().ay, 2);
  EXPECT_STREQ(e.get_aperture_shape(), "circular");
  EXPECT_DOUBLE_EQ(e.get_aperture_area(), M_PI * 4 / 1e6);

  e.set_aperture(0.003, 0.001, "rectangular");
  EXPECT_EQ(e.get_aperture().ay, 1);
  // The arguments are half sizes: 3 and 1 mm make a 6 by 2 mm opening, 12 mm^2 or 1.2e-5 m^2.
  EXPECT_DOUBLE_EQ(e.get_aperture_area(), 4 * 3.0 * 1.0 / 1e6);

  // The half sizes alone leave the shape; an unknown shape is refused and
  // changes nothing, in either setter.
  e.set_aperture_x(0.005);
  e.set_aperture_y(0.004);
  EXPECT_DOUBLE_EQ(e.get_aperture_x(), 0.005);
  EXPECT_DOUBLE_EQ(e.get_aperture_y(), 0.004);
  EXPECT_STREQ(e.get_aperture_shape(), "rectangular");
  const std::string refused =
      "unknown aperture shape 'elliptic'. Valid options are: 'none', 'rectangular', and 'circular'.";
  // Both setters start from the same state, 5 by 4 mm and rectangular. The second also brings new
  // sizes, so it has to check the shape before it stores 7 and 6 mm.
  for (auto const& set : std::vector<std::function<void()>>{[&] { e.set_aperture_shape("elliptic"); },
                                                            [&] { e.set_aperture(0.007, 0.006, "elliptic"); }}) {
    ZLV::error(0);
    const auto errors = ZLV::error_line_count();
    try {
      set();
      ADD_FAILURE() << "elliptic accepted";
    } catch (ZLV::ValueError const& error) {
      EXPECT_EQ(error.what(), refused);
    }
    // A refusal leaves exactly one error line, with the same text as the exception.
    EXPECT_EQ(ZLV::error_line_count(), errors + 1);
    EXPECT_EQ(ZLV::last_error_line(), refused);
    EXPECT_STREQ(e.get_aperture_shape(), "rectangular");
    EXPECT_DOUBLE_EQ(e.get_aperture_x(), 0.005);
    EXPECT_DOUBLE_EQ(e.get_aperture_y(), 0.004);
  }
  e.set_aperture_shape("none");
  EXPECT_STREQ(e.get_aperture_shape(), "none");
}

TEST(Aperture, InsideRuleIsStrictAndNaNIsOutside) {
  struct Case {
    int shape;
    double ax, ay, x, y;
    bool inside;
  };
  // The sizes and points are all in millimetres. NaN counts as outside an active aperture because
  // a comparison with NaN is false. For the ellipse at x = sqrt(2), (x/2)^2 is 0.5: y = 0.7 gives
  // 0.99 and is inside, y = 0.71 gives 1.0041 and is outside.
  const Case cases[] = {
      // Inactive: every point, NaN included.
      {Aperture::RECTANGULAR, -1, 2, 100, 100, true},
      {Aperture::CIRCULAR, 2, -1, 100, 0, true},
      {Aperture::NONE, 2, 2, nan_value, 0, true},
      // Rectangular, strict on both edges.
      {Aperture::RECTANGULAR, 2, 1, 1.999, 0.999, true},
      {Aperture::RECTANGULAR, 2, 1, 2, 0, false},
      {Aperture::RECTANGULAR, 2, 1, 0, -1, false},
      {Aperture::RECTANGULAR, 2, 1, nan_value, 0, false},
      // Ellipse of half axes 2 and 1: (x/2)^2 + y^2 < 1.
      {Aperture::CIRCULAR, 2, 1, 1.99, 0, true},
      {Aperture::CIRCULAR, 2, 1, 2, 0, false},
      {Aperture::CIRCULAR, 2, 1, std::sqrt(2.0), 0.7, true},
      {Aperture::CIRCULAR, 2, 1, std::sqrt(2.0), 0.71, false},
      {Aperture::CIRCULAR, 2, 1, 0, nan_value, false},
  };
  for (Case const& c : cases) {
    Aperture a;
    a.shape = c.shape;
    a.ax = c.ax;
    a.ay = c.ay;
    EXPECT_EQ(a.is_point_inside_aperture(c.x, c.y), c.inside) << c.shape << " " << c.x << " " << c.y;
  }

  // The element applies the same rule to both particle types, reading X and Y from one and x and y
  // from the other.
  Bare e;
  e.set_aperture(0.001, 0.001, "rectangular");
  ParticleT pt;
  pt.X = 0.5;
  pt.Y = 1.5;
  EXPECT_FALSE(e.is_particle_inside_aperture(pt));
  pt.Y = -0.5;
  EXPECT_TRUE(e.is_particle_inside_aperture(pt));
  // The point (0.9, -0.9) lies outside a circle of radius 1 mm, so it passes only if the
  // rectangular shape is used.
  EXPECT_TRUE(e.is_particle_inside_aperture(electron(0.9, 0, -0.9, 0, 0, 1)));
  EXPECT_FALSE(e.is_particle_inside_aperture(electron(1.0, 0, 0, 0, 0, 1)));
}

// ------------------------------------------------------------ base element

TEST(Element, DefaultsAndGeometry) {
  Bare e;
  EXPECT_EQ(e.get_length(), 0);
  EXPECT_EQ(e.get_width(), inf);
  EXPECT_EQ(e.get_height(), inf);
  EXPECT_EQ(e.get_nsteps(), 1);
  EXPECT_EQ(e.get_cfx_nsteps(), 0);
  EXPECT_EQ(e.get_sc_nsteps(), 0);
  EXPECT_EQ(e.get_tt_nsteps(), 0);
  EXPECT_FALSE(e.needs_autophase());
  e.set_width(0.02);
  e.set_height(0.01);
  EXPECT_DOUBLE_EQ(e.get_width(), 0.02);
  EXPECT_DOUBLE_EQ(e.get_height(), 0.01);
  // The base field is zero wherever it is asked, even at z = 3 in an element of zero length.
  const Element::Field f = e.get_field(1, 2, 3, 4);
  EXPECT_EQ(f.first, StaticVector<3>(0.0));
  EXPECT_EQ(f.second, StaticVector<3>(0.0));
}

TEST(Element, FieldAtManyPointsBroadcastsLengthOneVectors) {
  ThreadCount threads(3);
  Probe e;
  // Only x has five values; y, z and t repeat their single one. Row 3 is therefore E = (4, -1, 7)
  // and B = (9, 0, 0).
  const VectorNd x{1, 2, 3, 4, 5}, y{-1}, z{7}, t{9};
  const Element::FieldMatrices F = e.get_field(x, y, z, t);
  ASSERT_EQ(F.first.rows(), 5u);
  ASSERT_EQ(F.first.columns(), 3u);
  ASSERT_EQ(F.second.rows(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(F.first(i, 0), x[i]);
    EXPECT_EQ(F.first(i, 1), -1);
    EXPECT_EQ(F.first(i, 2), 7);
    EXPECT_EQ(F.second(i, 0), 9);
  }

  // Four empty vectors are valid input and give empty matrices, with no exception.
  const Element::FieldMatrices none = e.get_field(VectorNd(), VectorNd(), VectorNd(), VectorNd());
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());

  const auto errors = ZLV::error_line_count();
  try {
    // Length 3 neither matches the 5 of x nor is 1, so it cannot be broadcast.
    e.get_field(x, VectorNd{1, 2, 3}, z, t);
    FAIL() << "mismatched lengths must throw";
  } catch (ZLV::EXCEPTION ex) {
    EXPECT_EQ(ex, ZLV::INPUT_ERROR);
  }
  EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  EXPECT_EQ(ZLV::last_error_line(),
            "in Element::get_field(), the vectors 'x', 'y', 'z', and 't' must have the same number of elements or "
            "just 1 element.");
}

// A field that fails at one point (the last, on a worker part): a core
// failure passes as it is; anything else reaches the caller as
// ZLV::INPUT_ERROR with its reason as the one error line.
TEST(Element, FieldAtManyPointsTurnsForeignExceptionsIntoInputErrors) {
  ThreadCount threads(3);
  struct Case {
    char const* what;
    std::function<void()> fail;
    ZLV::EXCEPTION kind;
    std::string reason;
  };
  // Only the core failure keeps its own kind. A thrown int carries no text, so the reported reason
  // names the function instead.
  const Case cases[] = {
      {"core failure", [] { ZLV::fail(ZLV::INTEGRATION_ERROR, "no field here"); }, ZLV::INTEGRATION_ERROR,
       "no field here"},
      {"std::exception", [] { throw std::out_of_range("outside the map"); }, ZLV::INPUT_ERROR, "outside the map"},
      {"thrown text", [] { throw std::string("a thrown text"); }, ZLV::INPUT_ERROR, "a thrown text"},
      {"out of memory", [] { throw std::bad_alloc(); }, ZLV::INPUT_ERROR, "out of memory"},
      {"anything else", [] { throw 7; }, ZLV::INPUT_ERROR, "an unknown exception in Element::get_field()"},
  };
  for (Case const& c : cases) {
    class Failing : public Probe {
     public:
      explicit Failing(std::function<void()> f) : fail(std::move(f)) {}
      using Probe::get_field;
      Field get_field(double x, double y, double z, double t) const override {
        // Of the points 1 to 6 only the last fails. An exception that escapes a thread's function
        // ends the program, so the failure has to be carried back to the calling thread to be
        // caught below.
        if (x > 5) fail();
        return Probe::get_field(x, y, z, t);
      }
      std::function<void()> fail;
    };
    const Failing e(c.fail);
    ZLV::error(0);
    const auto errors = ZLV::error_line_count();
    try {
      e.get_field(VectorNd{1, 2, 3, 4, 5, 6}, VectorNd{0.0}, VectorNd{0.0}, VectorNd{0.0});
      ADD_FAILURE() << c.what << ": must throw";
    } catch (ZLV::EXCEPTION ex) {
      EXPECT_EQ(ex, c.kind) << c.what;
    }
    // One line in all, even though the failure passes from the field to the vector form and on to
    // the caller.
    EXPECT_EQ(ZLV::error_line_count(), errors + 1) << c.what;
    EXPECT_EQ(ZLV::last_error_line(), c.reason) << c.what;
  }
}

// ------------------------------------------------------- copies and effects

TEST(Element, CopiesCloneTheEffectsForTheCopyAndKeepTheParentLinks) {
  auto holder = std::make_shared<int>(0);
  // An aliasing pointer: it shares ownership of the int but has the type the link needs. No
  // Lattice exists behind it, so it may be compared but never dereferenced.
  std::shared_ptr<Lattice> lattice(holder, reinterpret_cast<Lattice*>(holder.get()));

  Bare a;
  a.set_name("Q1");
  a.set_aperture(0.004);
  a.set_nsteps(7);
  a.set_sc_nsteps(3);
  a.set_parent_lattice(lattice);
  RecordingEffect effect;
  a.add_collective_effect(std::make_shared<RecordingEffect>(effect));
  ASSERT_EQ(a.get_collective_effects().size(), 1u);
  EXPECT_EQ(a.get_collective_effects()[0]->get_owner(), &a);
  EXPECT_EQ(effect.get_owner(), nullptr);  // the element holds a clone

  Bare b(a);
  EXPECT_EQ(b.get_name(), "Q1");
  EXPECT_EQ(b.get_aperture().ax, 4);
  EXPECT_EQ(b.get_nsteps(), 7);
  EXPECT_EQ(b.get_sc_nsteps(), 3);
  EXPECT_EQ(b.get_parent_lattice(), lattice);
  ASSERT_EQ(b.get_collective_effects().size(), 1u);
  // An effect names a single owner, so two elements cannot share one; the copy needs its own clone
  // with the owner set to itself.
  EXPECT_NE(b.get_collective_effects()[0], a.get_collective_effects()[0]);
  EXPECT_EQ(b.get_collective_effects()[0]->get_owner(), &b);

  // Assignment replaces the effects; assigning to itself changes nothing.
  Bare c;
  c.add_collective_effect(std::make_shared<RecordingEffect>());
  c.add_collective_effect(std::make_shared<RecordingEffect>());
  // Holding the old effect keeps it alive through the assignment, so its owner can be checked once
  // the element has dropped it.
  const std::shared_ptr<CollectiveEffect> kept = c.get_collective_effects()[0];
  c = a;
  EXPECT_EQ(kept->get_owner(), nullptr);
  ASSERT_EQ(c.get_collective_effects().size(), 1u);
  EXPECT_EQ(c.get_collective_effects()[0]->get_owner(), &c);
  Bare& c_ref = c;
  // A self-assignment through a reference. An operator that cleared its own effects before cloning
  // those of the source would leave the list empty.
  c = c_ref;
  ASSERT_EQ(c.get_collective_effects().size(), 1u);
  EXPECT_EQ(c.get_collective_effects()[0]->get_owner(), &c);

  // An empty effect pointer is reported and refused.
  const auto errors = ZLV::error_line_count();
  // The refusal happens before the list is touched, so the one effect remains.
  EXPECT_THROW(c.add_collective_effect(nullptr), ZLV::ValueError);
  EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  EXPECT_EQ(c.get_collective_effects().size(), 1u);
}

TEST(Element, LinksNeverOutliveWhatTheyName) {
  // Both variables are declared outside the block so that they outlive the element and the
  // container made inside it.
  std::shared_ptr<CollectiveEffect> effect_kept;
  auto copy = std::make_shared<Bare>();
  {
    auto holder = std::make_shared<int>(0);
    std::shared_ptr<Volume> volume(holder, reinterpret_cast<Volume*>(holder.get()));
    auto e = std::make_shared<Bare>();
    e->set_parent_volume(volume);
    e->add_collective_effect(std::make_shared<RecordingEffect>());
    effect_kept = e->get_collective_effects()[0];
    *copy = *e;
    EXPECT_EQ(copy->get_parent_volume(), volume);
    // holder and volume are the two owners of the int, so resetting both destroys it. The links
    // must then read as null, which shows that neither element keeps its container alive.
    holder.reset();
    volume.reset();
    // The container is gone: neither the element nor its copy names it.
    EXPECT_EQ(e->get_parent_volume(), nullptr);
    EXPECT_EQ(copy->get_parent_volume(), nullptr);
    // Losing the container does not affect the effect, whose owner is still alive until the block
    // ends.
    EXPECT_EQ(effect_kept->get_owner(), e.get());
  }
  // The owner is gone: the effect a script still holds names no owner.
  EXPECT_EQ(effect_kept->get_owner(), nullptr);

  // The copy got its own clone in the assignment, so it still has an effect to clear after the
  // original element is gone.
  copy->clear_collective_effects();
  EXPECT_TRUE(copy->get_collective_effects().empty());
}
