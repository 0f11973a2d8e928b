/*
 * Holds the defaults that elements share: copying, ownership of collective effects, and whole-beam
 * or many-point calls reduced to the virtual single-bunch or single-point ones, so overriding the
 * small form also serves the large one. Effects enter only as clones whose owner link names this
 * element, and they leave only through release_effects(), which assignment, clearing and
 * destruction all use.
 */
#include "elements/element.hpp"

#include <algorithm>
#include <cmath>

#include "beam/beam.hpp"
#include "beam/refuse.hpp"
#include "elements/collective_effect.hpp"
#include "elements/exception_reason.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

// The shared-from-this base starts fresh, because the copy belongs to no shared pointer yet.
// Effects are cloned in the body, since each clone needs this object's address as its owner.
Element::Element(Element const& o)
    : std::enable_shared_from_this<Element>(),
      nsteps(o.nsteps),
      cfx_nsteps(o.cfx_nsteps),
      sc_nsteps(o.sc_nsteps),
      tt_nsteps(o.tt_nsteps),
      aperture(o.aperture),
      half_width(o.half_width),
      half_height(o.half_height),
      name(o.name),
      parent_lattice(o.parent_lattice),
      parent_volume(o.parent_volume) {
  copy_effects_from(o);
}

Element& Element::operator=(Element const& o) {
  // Without this test a self-assignment would release the effects first and then copy from the
  // emptied list.
  if (this == &o) return *this;
  aperture = o.aperture;
  half_width = o.half_width;
  half_height = o.half_height;
  name = o.name;
  nsteps = o.nsteps;
  cfx_nsteps = o.cfx_nsteps;
  sc_nsteps = o.sc_nsteps;
  tt_nsteps = o.tt_nsteps;
  parent_lattice = o.parent_lattice;
  parent_volume = o.parent_volume;
  release_effects();
  copy_effects_from(o);
  return *this;
}

Element::~Element() { release_effects(); }

int Element::kick_count(char const* setter, char const* kind, int n) {
  // The throw comes before the setter assigns, so the old count survives a refusal: -1 fails, 0
  // passes.
  if (n < 0)
    ZLV::fail(std::string(setter) + "(" + std::to_string(n) + "): the number of " + kind +
              " kicks over the element must be 0 or more (0: none)");
  return n;
}

void Element::copy_effects_from(Element const& o) {
  for (auto const& effect : o.collective_effects) {
    std::shared_ptr<CollectiveEffect> copy = effect->clone();
    // CollectiveEffect's copy constructor carries over the source's owner link. Left so,
    // release_effects() would later skip the clone, as its owner would not be this element.
    copy->set_owner(this);
    collective_effects.push_back(std::move(copy));
  }
}

// An effect that a script still holds must not name an owner that is gone.
void Element::release_effects() {
  // An effect whose link has since been set to another owner keeps that link.
  for (auto const& effect : collective_effects)
    if (effect->get_owner() == this) effect->set_owner(nullptr);
  collective_effects.clear();
}

void Element::add_collective_effect(std::shared_ptr<CollectiveEffect const> const& effect) {
  if (!effect) ZLV::fail_value("Element::add_collective_effect() needs a collective effect, not an empty pointer");
  std::shared_ptr<CollectiveEffect> copy = effect->clone();
  copy->set_owner(this);
  collective_effects.push_back(std::move(copy));
}

void Element::clear_collective_effects() { release_effects(); }

void Element::track0_initialize(Beam& beam, bool backward) {
  for (Bunch6d& bunch : beam) track0_initialize(bunch, backward);
}

void Element::track0_finalize(Beam& beam, bool backward) {
  for (Bunch6d& bunch : beam) track0_finalize(bunch, backward);
}

Element::Field Element::get_field(double, double, double, double) const {
  return {StaticVector<3>(0.0), StaticVector<3>(0.0)};
}

Element::FieldMatrices Element::get_field(VectorNd const& x, VectorNd const& y, VectorNd const& z,
                                          VectorNd const& t) const {
  // One x vector of 5 points with single y, z and t values gives n = 5, while sizes 5 and 3
  // together fail. An empty vector beside a one-element one makes n = 1 and fails too; four empty
  // ones pass with n = 0.
  const std::size_t n = std::max({x.size(), y.size(), z.size(), t.size()});
  for (VectorNd const* v : {&x, &y, &z, &t})
    if (v->size() != n && v->size() != 1)
      ZLV::fail("in Element::get_field(), the vectors 'x', 'y', 'z', and 't' must have the same number of "
                "elements or just 1 element.");
  FieldMatrices result{MatrixNd(n, 3), MatrixNd(n, 3)};
  MatrixNd& E = result.first;
  MatrixNd& B = result.second;
  auto at = [](VectorNd const& v, std::size_t i) { return v.data()[v.size() == 1 ? 0 : i]; };
  // A loop over field points, not particles: the one parallel loop itself.
  try {
    ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        // Each point writes only its own row of E and B, so the workers need no lock.
        const Field f = get_field(at(x, i), at(y, i), at(z, i), at(t, i));
        double* e = E[i];
        double* b = B[i];
        for (int k = 0; k < 3; ++k) {
          e[k] = f.first[k];
          b[k] = f.second[k];
        }
      }
    });
  } catch (...) {
    ZLV::rethrow_as_core_exception("Element::get_field()");
  }
  return result;
}

std::uint64_t Element::particles_stopped() const {
  std::uint64_t n = 0;
  // Only effects attached now are summed, so releasing one lowers the total; a before-and-after
  // comparison needs the same effects at both readings.
  for (auto const& effect : collective_effects) n += effect->get_stopped_count();
  return n;
}

std::string Element::setting_not_finite() const {
  const double L = get_length();
  // NaN is reported like infinity, whereas a negative finite length passes with the empty string.
  return std::isfinite(L) ? std::string() : ZLV::reason("its length is not finite (", L, " m)");
}
