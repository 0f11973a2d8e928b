#include "lattice/lattice_view.hpp"

#include <limits>
#include <utility>

#include "elements/element_claims.hpp"
#include "lattice/lattice.hpp"
#include "runtime/failure.hpp"

Lattice_view::Lattice_view(std::shared_ptr<Lattice> lattice_, std::shared_ptr<Element> start_,
                           std::shared_ptr<Element> end_)
    : lattice(std::move(lattice_)), start(std::move(start_)), end(std::move(end_)) {
  if (!lattice) ZLV::fail_value("invalid lattice");
  check_stretch();
}

// A view that could not find its stretch would track nothing, or the lattice
// to its end, as if it had worked: it is refused instead, when the view is
// made and again at each call (the lattice may have lost the entry since).
void Lattice_view::check_stretch() const {
  const auto none = lattice->get_entries().end();
  if ((start && lattice->find_element(start.get()) == none) || (end && lattice->find_element(end.get()) == none))
    ZLV::fail_value("cannot find start element in lattice");
}

namespace {

// The lattice's markers for the duration of one call, cleared on every path.
class Markers {
 public:
  Markers(Lattice& lattice, std::shared_ptr<Element> const& start, std::shared_ptr<Element> const& end)
      : lattice_(lattice) {
    lattice_.set_view_markers(start, end);
  }
  ~Markers() { lattice_.clear_view_markers(); }
  Markers(Markers const&) = delete;
  Markers& operator=(Markers const&) = delete;

 private:
  Lattice& lattice_;
};

}  // namespace

Beam Lattice_view::track(Beam beam) {
  if (!lattice) return Beam();
  const std::shared_ptr<Lattice> held = lattice;  // alive for the whole call
  ElementClaims claims("Lattice_view::track()");  // before the markers change
  claims.take_tree(*held);
  check_stretch();
  Markers markers(*held, start, end);
  return held->track_claimed(std::move(beam), false);
}

Bunch6d Lattice_view::track(Bunch6d const& b) {
  if (!lattice) return Bunch6d();
  Beam beam;
  beam.push_back(Bunch6d::copy_for_run(b));  // the one copy: it is tracked and handed back
  Beam out = track(std::move(beam));
  return out.empty() ? Bunch6d() : std::move(out.front());
}

double Lattice_view::autophase(Bunch6d const& b) {
  if (!lattice) return std::numeric_limits<double>::quiet_NaN();
  const std::shared_ptr<Lattice> held = lattice;
  ElementClaims claims("Lattice_view::autophase()");
  claims.take_tree(*held);
  check_stretch();
  Markers markers(*held, start, end);
  Beam beam;
  beam.push_back(Bunch6d::copy_for_run(b));
  return Lattice::first_momentum(held->track_claimed(std::move(beam), false));
}
