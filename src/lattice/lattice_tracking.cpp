// The s-based tracking loop of a lattice.
//
// The walk steps the entries forward (first to last) or backward, between the
// view markers when they are set.  S is the distance walked since the first
// stepped entry; it is taken from the prefix sums of the entry lengths (read
// once per call), so a walk over the whole lattice ends at S = L exactly in
// either direction.
//
// Lattice-level kicks, for n sections (n = sc_nsteps or cfx_nsteps, L > 0):
// a section closes where floor(n s / L) grows along the forward walk (an
// element spanning several boundaries closes one); for the sections
// Lambda_1 ... Lambda_m the kicks are Lambda_1/2, (Lambda_i + Lambda_i+1)/2,
// Lambda_m/2: half a section before the first entry, one kick at each
// boundary crossed, half a section after the last.  Backward the list is
// reversed and negated.  A walk that crosses more boundaries than that list
// holds (backward, or from a view's start) takes the list built the same way
// from its own walk.  A lattice of length 0 gives no lattice-level kicks.
// Each collective kick stands for the stretch from the midpoint between the
// previous kick and it to the midpoint between it and the next (the walk's
// ends for the first and the last); the effects are told that stretch and
// the elements along it (KickStretch), so that one that reads the field
// along the path (radiation) integrates it over the bend and its
// neighbours rather than reading it at the boundary.
//
// Frames and losses: every entry moves the beam into its element's frame and
// back (Offset).  Lost particles carry S_lost along the frame they are in;
// after each entry they are taken out of the bunches into the lattice's list
// with S_lost along this lattice.  A nested lattice counts S_lost along the
// whole line (as the bunch S), so around its call the lost particles left in
// the beam are moved between its entrance frame and that scale, and its own
// lost list is turned by its placement about its entrance.  A nested
// volume's lost particles (time-based, volume coordinates) are taken into
// its entrance frame s0, turned by the placement and given S along the
// whole line: the entrance S plus their distance along the entry's axis.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "beam/beam.hpp"
#include "beam/bunch_statistics.hpp"
#include "beam/for_each_alive.hpp"
#include "beam/record_columns.hpp"
#include "elements/collective_effect.hpp"
#include "elements/element_claims.hpp"
#include "elements/exception_reason.hpp"
#include "elements/generic_field.hpp"
#include "elements/space_charge.hpp"
#include "elements/placed_elements.hpp"
#include "lattice/lattice.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "magnets/sbend.hpp"
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/progressbar.hpp"
#include "runtime/settings.hpp"
#include "runtime/thread_kept.hpp"

namespace {

using V3 = StaticVector<3>;

// A lattice-level kick count that asks for more sections than the ends of
// its entries can close (several sections ending inside one entry share its
// end's kick), said once per lattice and setting (Element::say_notice).
void warn_merged_sections(Lattice const& lattice, bool merged, char const* setter, char const* kind, int n,
                          std::size_t closed, char const* inside) {
  if (!merged) {
    lattice.settle_notice(setter);
    return;
  }
  std::string const& name = lattice.get_name();
  lattice.say_notice(setter, (name.empty() ? std::string("a lattice") : "lattice '" + name + "'") + ": " + setter +
                                 "(" + std::to_string(n) + ") asks for " + std::to_string(n) + " " + kind +
                                 " sections, but the ends of its entries close only " + std::to_string(closed) +
                                 " of them: the lattice kicks only where an entry ends, once however many sections "
                                 "end inside it; " + inside + "\n");
}

// floor(n S / L) for 0 <= S, where a position within 1e-12 L of a boundary
// k L / n counts as that boundary (sums of element lengths miss it by
// rounding: 0.1 + 0.3 + 0.2 + 0.3 + 0.1 = 1.0000000000000002, and the first
// boundary of ten at 0.1 would read as 0.99999999999999978 sections); a
// lattice without length has all its sections behind it.
long section_index(double S_m, int n, double L_m) {
  if (!(L_m > 0) || S_m >= L_m) return n;
  const double x = S_m * n / L_m;
  const double k = std::round(x);
  const double d = std::fabs(x - k) <= 1e-12 * n ? k : std::floor(x);
  return d > 0 ? static_cast<long>(d) : 0;
}

// Kick lengths from the distances S_1 < S_2 < ... at which sections close
// (S_0 = 0): half the first, the means of neighbours, half the last.
std::vector<double> kick_lengths(std::vector<double> const& closing_S) {
  std::vector<double> sections;
  double previous = 0;
  for (double S : closing_S) {
    sections.push_back(S - previous);
    previous = S;
  }
  const std::size_t m = sections.size();
  std::vector<double> kicks(m + 1);
  if (m == 0) return kicks;  // (never: L > 0 closes at least one section)
  kicks[0] = sections[0] / 2;
  for (std::size_t i = 1; i < m; ++i) kicks[i] = (sections[i - 1] + sections[i]) / 2;
  kicks[m] = sections[m - 1] / 2;
  return kicks;
}

// Adds shift (m) to S_lost of every particle of the bunch that is not alive.
void shift_losses(Bunch6d& bunch, double shift_m) {
  ZLV::for_each_particle(ZLV::any_partition, bunch, [shift_m](Particle& p, std::size_t) {
    if (!p.is_valid()) p.S_lost += shift_m;
  });
}

// Whether the bunch holds a particle that is not alive.  Small bunches are
// scanned on the calling thread (a parallel pass costs more than the scan);
// large ones in parallel, so that the search does not cost a serial pass
// over the whole bunch after every entry.
bool holds_lost(Bunch6d& bunch) {
  constexpr std::size_t serial_below = 8192;
  if (bunch.size() < serial_below) return bunch.get_nlost() > 0;
  std::vector<char> found(ZLV::number_of_threads + 1, 0);  // one flag per part
  ZLV::for_each_particle(ZLV::any_partition, bunch, [&found](Particle const& p, std::size_t part) {
    if (!p.is_valid()) found[part] = 1;
  });
  return std::find(found.begin(), found.end(), 1) != found.end();
}

// q v q* (the turn from a nested lattice's frame to this lattice's frame).
V3 turn(Rotation const& q, V3 const& v) { return q.rotate(v); }

}  // namespace

// One track_beam call of a lattice.
class LatticeLoop {
 public:
  // incoming_row: the table's row of the beam as given comes first.
  LatticeLoop(Lattice& lattice, Beam& beam, bool backward, bool incoming_row = false)
      : lattice_(lattice), beam_(beam), backward_(backward), incoming_row_(incoming_row) {}

  TransportTable run();

 private:
  struct Step {
    Lattice::Element_3d* entry;
    double length_m;
    Lattice* nested;  // the entry's element when it is a lattice
    PlacedElements* volume;  // the entry's element when it is a volume
    bool joins;  // joins_stretch as the walk was planned
    Element::MapKind plain;  // Element::WalkFacts::plain as the walk was planned
  };
  // Kicks of one kind: the signed lengths (m) and, per walk position, whether
  // a kick follows that step.
  struct Kicks {
    bool on = false;
    bool merged = false;  // fewer entry ends close sections than the count asks for
    std::size_t closed = 0;  // sections closed by entry ends on the forward walk
    std::vector<double> lengths;
    std::vector<char> after_step;
    std::size_t next = 0;
    double take() { return next < lengths.size() ? lengths[next++] : 0.0; }
  };

  void plan_walk();
  Kicks plan_kicks(int n) const;
  bool joins_stretch(std::size_t position) const;
  void step(Step const& s, std::size_t position);
  std::size_t track_stretch(std::size_t first, std::size_t last, std::vector<char> const* row_after, bool as_given,
                            bool& row_taken);
  std::vector<std::size_t> alive_before_line(std::size_t position) const;
  bool alive_before_line_is_empty(std::size_t position) const;
  void warn_if_lost_in_first_element(Element const& e, std::vector<std::size_t> const& before,
                                     std::vector<std::size_t> const& after, std::uint64_t stopped = 0) const;
  void autophase(Element& e);
  void space_charge_kick(double k_m);
  void collective_kick(double k_m, double S_m);
  void plan_stretches(Kicks const& cfx);
  static void add_path_pieces(Lattice const& lattice, double entrance_mm, std::vector<KickStretch::Piece>& pieces);
  KickStretch stretch_of(std::size_t kick, double S_m) const;
  void collect_from_beam(double identity_shift_m, bool identity);
  void collect_from_nested(Lattice& nested, Offset const& offset, double S_entrance_m);
  void collect_from_nested_volume(PlacedElements& volume, Offset const& offset, double S_entrance_m);

  Lattice& lattice_;
  Beam& beam_;
  const bool backward_;
  const bool incoming_row_;
  double L_ = 0;  // m
  // The per-entry set-up, in storage the calling thread keeps for its next
  // call (runtime/thread_kept.hpp).
  struct PrefixTag;
  struct AfterTag;
  ZLV::ThreadKept<double, PrefixTag> prefix_kept_;
  ZLV::ThreadKept<std::size_t> walk_kept_;
  ZLV::ThreadKept<double, AfterTag> S_after_kept_;
  ZLV::ThreadKept<Step> steps_kept_;
  std::vector<double>& prefix_ = prefix_kept_.get();     // m: prefix_[k] = sum of the lengths of entries 0 .. k-1
  std::vector<std::size_t>& walk_ = walk_kept_.get();    // indices of the stepped entries, in walk order
  std::vector<double>& S_after_ = S_after_kept_.get();   // m: distance walked after each stepped entry
  std::vector<Step>& steps_ = steps_kept_.get();         // per entry
  bool beam_clean_ = false;        // no particle of the beam is lost (known after a collection)
  // Whether no code of the host (a method written in Python, an engine) can
  // have run since plan_walk, so that Step::joins still holds: an element
  // tracked as a whole or a kick may change the settings of later entries.
  bool joins_planned_ = true;
  // The collective kicks: the stretch of the walk each stands for (m of S,
  // in walk order) and the elements of the tree along the lattice axis.
  std::vector<std::pair<double, double>> cfx_stretches_;
  std::size_t cfx_given_ = 0;
  std::vector<KickStretch::Piece> path_pieces_;
  bool pieces_in_order_ = true;  // pieces follow each other along the axis (no negative lengths between)
  TransportTable result_;
};

void LatticeLoop::plan_walk() {
  auto& entries = lattice_.elements;
  const std::size_t n = entries.size();
  steps_.resize(n);
  prefix_.assign(n + 1, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + Element::walk_ahead < n)
      if (Element const* ahead = entries[k + Element::walk_ahead].element.get()) ahead->prefetch_for_walk(8);
    Element* e = entries[k].element.get();
    Lattice* nested = e->is_lattice() ? static_cast<Lattice*>(e) : nullptr;
    // A container placed as one element never tracks each particle alone
    // (its track_beam is its own): the cast is asked only of the others.
    const Element::WalkFacts facts = e->walk_facts();
    const bool alone = nested == nullptr && facts.alone;
    PlacedElements* volume = nested || alone ? nullptr : dynamic_cast<PlacedElements*>(e);
    steps_[k] = {&entries[k], facts.length_m, nested, volume, alone && !facts.autophase,
                 nested ? Element::MapKind::general : facts.plain};
    prefix_[k + 1] = prefix_[k] + steps_[k].length_m;
  }
  L_ = prefix_[n];

  Element const* start = lattice_.start_element.get();
  Element const* end = lattice_.end_element.get();
  auto at = [&](std::size_t w) { return backward_ ? n - 1 - w : w; };  // w-th entry in walk direction
  std::size_t w = 0;
  if (start != nullptr)
    while (w < n && entries[at(w)].element.get() != start) ++w;
  for (; w < n; ++w) {
    walk_.push_back(at(w));
    if (end != nullptr && entries[at(w)].element.get() == end) break;
  }
  if (walk_.empty()) return;
  const std::size_t first = walk_.front();
  S_after_.reserve(walk_.size());
  for (std::size_t k : walk_)
    S_after_.push_back(backward_ ? prefix_[first + 1] - prefix_[k] : prefix_[k + 1] - prefix_[first]);
}

LatticeLoop::Kicks LatticeLoop::plan_kicks(int n) const {
  Kicks kicks;
  if (n < 1 || !(L_ > 0)) return kicks;
  kicks.on = true;
  // The forward walk over every entry.
  std::vector<double> closing;
  long last = 0;
  for (std::size_t k = 1; k < prefix_.size(); ++k) {
    const long d = section_index(prefix_[k], n, L_);
    if (d > last) {
      closing.push_back(prefix_[k]);
      last = d;
    }
  }
  kicks.closed = closing.size();
  kicks.merged = long(closing.size()) < long(n);
  // This call's walk: where its kicks fall, and the list built from it.
  kicks.after_step.assign(walk_.size(), 0);
  std::vector<double> walk_closing;
  last = 0;
  for (std::size_t w = 0; w < walk_.size(); ++w) {
    const long g = section_index(S_after_[w], n, L_);
    if (g > last) {
      kicks.after_step[w] = 1;
      walk_closing.push_back(S_after_[w]);
      last = g;
    }
  }
  kicks.lengths = kick_lengths(walk_closing.size() + 1 > closing.size() + 1 ? walk_closing : closing);
  if (backward_) {
    if (walk_closing.size() <= closing.size()) std::reverse(kicks.lengths.begin(), kicks.lengths.end());
    for (double& k : kicks.lengths) k = -k;
  }
  return kicks;
}

TransportTable LatticeLoop::run() {
  plan_walk();
  Kicks sc = plan_kicks(lattice_.sc_nsteps);
  Kicks cfx = plan_kicks(lattice_.collective_effects.empty() ? 0 : lattice_.cfx_nsteps);
  warn_merged_sections(lattice_, sc.merged, "set_sc_nsteps", "space-charge", lattice_.sc_nsteps, sc.closed,
                       "an element's own set_sc_nsteps(n) gives kicks inside it");
  warn_merged_sections(lattice_, cfx.merged, "set_cfx_nsteps", "collective-effect", lattice_.cfx_nsteps, cfx.closed,
                       "an effect added to an element acts inside it at the element's own set_cfx_nsteps(n)");
  if (cfx.on) plan_stretches(cfx);
  lattice_.warn_if_effects_idle();
  const int tt = lattice_.tt_nsteps;
  long table_counter = 0;
  const bool stretches = ZLV::lattice_stretches.load(std::memory_order_relaxed);
  // Table rows are taken inside the stretches while the bunch statistics
  // are the records (a script's own statistics see the whole bunch).
  const bool rows_inside = TransportTable::records_bunch_statistics();

  // The row of the beam as given: taken inside the first stretch when the
  // walk starts with one and no kick comes first.
  const bool given_inside = incoming_row_ && stretches && rows_inside && !sc.on && !cfx.on && !walk_.empty() &&
                            joins_stretch(0);
  if (incoming_row_ && !given_inside) result_.append(beam_);
  if (sc.on) space_charge_kick(sc.take());
  if (cfx.on) collective_kick(cfx.take(), 0.0);
  if (sc.on || cfx.on) joins_planned_ = false;

  const bool progress = lattice_.verbosity > 0;
  struct ProgressEnd {  // the bar's line is ended on every path
    bool on;
    ~ProgressEnd() {
      if (on) std::cout << std::endl;
    }
  } progress_end{progress};
  if (progress) {
    ZLV::info() << "tracking in progress..." << std::flush;
    ZLV::progressbar(0, 0, -1);
  }

  // Where a table row follows a step.
  std::vector<char> row_after(walk_.size(), 0);
  for (std::size_t w = 0; w < walk_.size(); ++w) {
    if (tt == -1) {
      row_after[w] = 1;
    } else if (tt > 0) {
      const long f = section_index(S_after_[w], tt, L_);
      if (f > table_counter) {
        row_after[w] = 1;
        table_counter = f;
      }
    }
  }
  auto synchronizes = [&](std::size_t w) {
    return (row_after[w] && !rows_inside) || (sc.on && sc.after_step[w]) || (cfx.on && cfx.after_step[w]);
  };

  for (std::size_t w = 0; w < walk_.size();) {
    std::size_t last = w;
    bool row_taken = false;
    if (stretches && joins_stretch(w)) {
      while (last + 1 < walk_.size() && !synchronizes(last) && joins_stretch(last + 1)) ++last;
      last = track_stretch(w, last, rows_inside ? &row_after : nullptr, given_inside && w == 0, row_taken);
    } else {
      step(steps_[walk_[w]], w);
      joins_planned_ = false;
    }
    w = last + 1;
    const double S = S_after_[last];
    if (progress) ZLV::progressbar(S, L_, -1);
    if (row_after[last] && !row_taken) result_.append(beam_);
    if (sc.on && sc.after_step[last]) {
      space_charge_kick(sc.take());
      joins_planned_ = false;
    }
    if (cfx.on && cfx.after_step[last]) {
      collective_kick(cfx.take(), S);
      joins_planned_ = false;
    }
  }
  return std::move(result_);
}

// An entry joins a stretch when its element moves each particle on its own
// now: nothing to autophase first, no nested container.
bool LatticeLoop::joins_stretch(std::size_t position) const {
  Step const& s = steps_[walk_[position]];
  if (joins_planned_) return s.joins;
  if (s.nested != nullptr || s.volume != nullptr) return false;
  Element const& e = *s.entry->element;
  return !e.needs_autophase() && e.tracks_each_particle_alone();
}

// The entries at walk positions first ... last, each particle through all of
// them on its own, chunk by chunk, in one parallel pass per bunch.  Per
// particle and entry it does what step() does to the whole beam: the frame
// change into the element, the element's map, the change back; a particle
// no longer alive after entry k is left alone by the later entries and
// marked with k.  Each entry maps a whole chunk at a time
// (Element::map_chunk: a drift is one loop over the chunk), the frame
// changes of an entry placed as it stands are skipped, and so are the
// markers that follow a drift or a marker (Element::MapKind), which change
// nothing.  The pass asks for an interrupt as it goes.  The losses are then taken out as step()
// would have taken them after each entry (Bunch6d::remove_lost_in_stages),
// into the lattice's list entry by entry and bunch by bunch, so that the
// particles, their order and the lost list are those of the entry-by-entry
// walk.  Each element is set up once for the stretch (it may sit in several
// of its entries): its set-up and tear-down do not touch the beam.
//
// Table rows (row_after, when given: the walk positions after which a row
// is due) are taken inside the pass: each chunk adds its alive particles to
// the row's statistics as it leaves the row's entry
// (ZLV::bunch_statistics::PassStatistics).  The pass holds a bounded number
// of rows, and a row whose reference particle depends on the order in which
// the losses are taken out cannot be taken inside it: the stretch then ends
// with that row's entry, and the row is taken of the bunch afterwards.
// Returns the walk position of the stretch's last entry; row_taken tells
// whether the row due after it was taken.
std::size_t LatticeLoop::track_stretch(std::size_t first, std::size_t last, std::vector<char> const* row_after,
                                       bool as_given, bool& row_taken) {
  using ZLV::bunch_statistics::PassStatistics;
  struct Stage {
    Element* element;
    Offset const* offset;
    bool identity;
    double plane_in_m, plane_out_m, length_m;
    // A marker after a drift or a marker, both placed as they stand, moves
    // nothing and loses nothing (Element::MapKind): the pass skips it.
    bool skip = false;
    // The map's kind as the stretch's set-up found it (general when placed
    // otherwise than as it stands).
    Element::MapKind kind = Element::MapKind::general;
    // A plain drift or marker (Element::WalkFacts): set up by its length
    // alone (GenericField::begin_plain_map), mapped over map_length_m (m).
    Element::MapKind plain = Element::MapKind::general;
    double map_length_m = 0;
    // The map runs over the chunk's columns (RecordColumns): a plain drift
    // or marker, or an element with a column kernel, placed as it stands.
    bool columns = false;
  };
  std::size_t m = last - first + 1;
  const std::size_t n_bunches = beam_.size();

  // The rows of the stretch (as_given: first the row of the beam as the
  // stretch finds it, stage -1), at most as many as the budget of the pass
  // statistics affords per bunch (PassStatistics::budget).  A bunch of 1e5
  // records keeps ~0.3 MB per row in its bands: a stretch that ends every
  // few dozen rows tracks its probe again, moves every chunk out of and
  // back into its columns and waits for the slowest part of its pass and of
  // its finish, which on 8 threads costs more than the rows (a turn of a
  // 600-entry ring in three stretches is ~5 % faster than in six, on one
  // thread the same); a stretch whose rows outgrow the last-level cache has
  // them read back from memory.  (Fixed, not per thread: where a stretch
  // ends orders the records after losses, which must not depend on the
  // thread count.)
  struct RowsTag;
  ZLV::ThreadKept<long, RowsTag> kept_rows;
  std::vector<long>& rows = kept_rows.get();  // the stage after which each row is taken
  if (as_given) rows.push_back(-1);
  if (row_after != nullptr)
    for (std::size_t k = 0; k < m; ++k)
      if ((*row_after)[first + k]) rows.push_back(static_cast<long>(k));
  if (!rows.empty()) {
    std::size_t affordable = rows.size();
    for (Bunch6d const& bunch : beam_) {
      const double budget = PassStatistics::budget(bunch.size());
      const double each = PassStatistics::bytes_per_moment(bunch.size());
      affordable = std::min(affordable, std::max<std::size_t>(1, static_cast<std::size_t>(budget / each)));
    }
    if (affordable < rows.size()) {
      rows.resize(affordable);
      m = static_cast<std::size_t>(std::max(0L, rows.back())) + 1;
    }
  }

  ZLV::ThreadKept<Stage> kept_stages;  // (the thread's storage of the stretch before)
  std::vector<Stage>& stages = kept_stages.get();
  stages.reserve(m);
  for (std::size_t w = first; w < first + m; ++w) {
    Step const& s = steps_[walk_[w]];
    const double l = s.length_m;
    stages.push_back({s.entry->element.get(), &s.entry->offset, s.entry->offset.is_identity(), backward_ ? l : 0.0,
                      backward_ ? 0.0 : l, l});
    Stage& st = stages.back();
    // The facts of the plan hold while no code of the host has run since.
    const Element::WalkFacts facts =
        joins_planned_ ? Element::WalkFacts{l, true, false, s.plain} : st.element->walk_facts();
    st.plain = facts.plain;
    st.map_length_m = facts.length_m;
  }
  ZLV::ThreadKept<Element*> kept_elements;
  ZLV::ThreadKept<char> kept_plain_elements;
  std::vector<Element*>& elements = kept_elements.get();  // distinct, in order of appearance (begun in the pass below)
  std::vector<char>& plain_elements = kept_plain_elements.get();  // [element]: begun by begin_plain_map
  elements.reserve(std::min<std::size_t>(m, 1024));
  plain_elements.reserve(std::min<std::size_t>(m, 1024));
  std::size_t begun = 0, ended = 0;
  // The alive particles before the line (for the warning of a bunch lost in
  // its first element), counted inside the pass.
  const bool count_alive = !alive_before_line_is_empty(first);
  std::vector<std::size_t> alive_before(count_alive ? n_bunches : 0, 0);
  std::vector<std::size_t> alive_after_first(n_bunches);  // alive after the stretch's first entry
  std::vector<std::vector<std::vector<Particle>>> taken(n_bunches);  // [bunch][stage]
  std::vector<std::vector<double>> S_out(n_bunches);
  // The rows' records, [row * n_bunches + bunch], written by the pass
  // where the table keeps them (the storage of a run the table no longer
  // needs: a fresh one of many rows would be mapped and its pages faulted
  // in by every call, which costs a row of a few particles more than its
  // statistics).
  std::vector<Bunch6d_info> records = TransportTable::record_storage();
  std::vector<char> reference_lost;   // [row * n_bunches + bunch]
  const bool backward = backward_;
  const std::size_t threads = ZLV::threads_for_call();

  // The frame changes of every bunch: the moves of the stages placed
  // otherwise than as they stand, and of the first stage (which carries
  // the particles lost before the stretch); move_of[k] indexes them.
  std::vector<std::vector<Offset::Move>> into(n_bunches), back(n_bunches);
  constexpr std::size_t no_move = static_cast<std::size_t>(-1);
  std::vector<std::size_t> move_of(m, no_move);
  for (std::size_t k = 0, j = 0; k < m; ++k)
    if (k == 0 || !stages[k].identity) move_of[k] = j++;

  // The pass asks for an interrupt after every stage of a chunk, or of a
  // chunk of a few particles after every interrupt_stages stages (one
  // particle through a million drifts answers within milliseconds; the
  // question costs an atomic read and a coarse clock, a few ns).
  constexpr std::size_t interrupt_stages = 32;

  try {
    // Each element begun at its first stage, in one walk over the stages
    // (an element met again is marked with this pass).  Markers that follow
    // a drift or a marker: the particles that passed the earlier one's test
    // of forward momentum pass theirs (a drift changes neither Pc nor the
    // slopes), so nothing happens in them.  Not the first stage, which
    // carries the particles lost before the stretch.
    {
      const std::uint64_t pass = Element::next_pass();
      Element::MapKind previous = Element::MapKind::general;
      for (std::size_t k = 0; k < m; ++k) {
        if (k + Element::walk_ahead < m) stages[k + Element::walk_ahead].element->prefetch_for_walk(2);
        Stage& st = stages[k];
        const bool plain = st.plain != Element::MapKind::general;
        if (st.element->first_in_pass(pass)) {
          elements.push_back(st.element);
          plain_elements.push_back(plain ? 1 : 0);
          if (plain)
            static_cast<GenericField*>(st.element)->begin_plain_map(st.map_length_m, st.plain);
          else
            st.element->begin_particle_map(beam_, backward_);
          ++begun;
        }
        st.kind = !st.identity ? Element::MapKind::general : plain ? st.plain : st.element->particle_map_kind();
        st.columns = st.identity && (plain || st.element->maps_columns());
        st.skip = k > 0 && st.kind == Element::MapKind::marker && previous != Element::MapKind::general;
        previous = st.kind;
      }
    }

    auto plan_moves = [&](std::size_t b) {
      into[b].clear();
      back[b].clear();
      S_out[b].assign(m, 0.0);
      double S = beam_[b].S;
      for (std::size_t k = 0; k < m; ++k) {
        Stage const& st = stages[k];
        const double S_in = S;
        S = backward_ ? S - st.length_m : S + st.length_m;
        S_out[b][k] = S;
        if (move_of[k] == no_move) continue;
        into[b].emplace_back(*st.offset, st.plane_in_m, S_in, true);
        back[b].emplace_back(*st.offset, st.plane_out_m, S, false);
      }
    };

    // The columns a chunk is held in on part `part` (made as the part first
    // needs them).
    std::vector<std::unique_ptr<RecordColumns>> part_columns(threads);
    auto columns_of = [&](std::size_t part) -> RecordColumns& {
      std::unique_ptr<RecordColumns>& c = part_columns[part];
      if (!c) c = std::make_unique<RecordColumns>();
      return *c;
    };

    // Records recs[0 .. cn) of bunch b through stages 0 ... stages_n - 1, each
    // entry's map over all of them at once (Element::map_chunk, or
    // map_columns over the chunk held in columns across the stages that run
    // on columns), on part `part`: per record what step() does.  marks[i] is
    // -1 for a record alive so far and becomes the stage at which it is
    // lost; a record lost before the stretch (in a kick) is carried through
    // the first entry's frames and marked 0.  after_stage(k, columns)
    // follows stage k: columns is the chunk's columns when they hold its
    // values (its records then do not), else null.  Returns whether a record
    // was marked.
    auto run_chunk = [&](std::size_t b, Particle* recs, int* marks, std::size_t cn, std::size_t stages_n,
                         std::size_t part, auto&& after_stage) {
      bool lost = false;
      RecordColumns* in_columns = nullptr;  // the columns, while they hold the chunk's values
      const std::size_t ask_every = cn >= interrupt_stages ? 1 : interrupt_stages;
      for (std::size_t k = 0; k < stages_n; ++k) {
        if (k % ask_every == ask_every - 1) ZLV::check_interrupt_in_part();
        Stage const& st = stages[k];
        if (!st.skip) {
          const int here = static_cast<int>(k);
          if (k == 0) {
            for (std::size_t i = 0; i < cn; ++i) {
              Particle& p = recs[i];
              if (p.is_valid()) continue;
              into[b][0](p);
              if (!st.identity) back[b][0](p);
              marks[i] = 0;
              lost = true;
            }
          }
          if (st.columns) {
            if (in_columns == nullptr) {
              in_columns = &columns_of(part);
              in_columns->load(recs, cn);
            }
            RecordColumns& c = *in_columns;
            const bool lost_in_map = st.plain != Element::MapKind::general
                                         ? GenericField::drift_columns(c, st.map_length_m, backward)
                                         : st.element->map_columns(c, backward, part);
            if (lost_in_map)
              for (std::size_t i = 0; i < cn; ++i)
                if (marks[i] < 0 && !c.alive(i)) {
                  marks[i] = here;
                  lost = true;
                }
            after_stage(k, in_columns);
            continue;
          }
          if (in_columns != nullptr) {
            in_columns->store();
            in_columns = nullptr;
          }
          // The records alive at the entrance (mark < 0) into the element's
          // frame, the element's map over the chunk, back; those no longer
          // alive are marked with k.
          if (!st.identity) {
            Offset::Move const& in = into[b][move_of[k]];
            for (std::size_t i = 0; i < cn; ++i)
              if (marks[i] < 0) in(recs[i]);
          }
          const bool lost_in_map = st.plain != Element::MapKind::general
                                       ? GenericField::drift_chunk(recs, cn, st.map_length_m, backward)
                                       : st.element->map_chunk(recs, cn, backward, part);
          if (!st.identity) {
            Offset::Move const& out = back[b][move_of[k]];
            for (std::size_t i = 0; i < cn; ++i) {
              if (marks[i] >= 0) continue;
              Particle& p = recs[i];
              out(p);
              if (!p.is_valid()) {
                marks[i] = here;
                lost = true;
              }
            }
          } else if (lost_in_map) {
            for (std::size_t i = 0; i < cn; ++i)
              if (marks[i] < 0 && !recs[i].is_valid()) {
                marks[i] = here;
                lost = true;
              }
          }
        }
        after_stage(k, in_columns);
      }
      if (in_columns != nullptr) in_columns->store();
      return lost;
    };

    // Rows: the probes first, for every bunch, since a row that cannot be
    // taken inside the pass ends the stretch for all of them.
    std::vector<std::unique_ptr<PassStatistics>> statistics(n_bunches);
    if (!rows.empty()) {
      std::size_t rows_inside = rows.size();
      for (std::size_t b = 0; b < n_bunches && rows_inside > 0; ++b) {
        Bunch6d& bunch = beam_[b];
        statistics[b] = std::make_unique<PassStatistics>(bunch.size(), rows_inside, threads);
        PassStatistics& pass = *statistics[b];
        const std::vector<std::size_t> probe =
            pass.plan(bunch.size() > 0 ? &bunch.get_particle(0) : nullptr, as_given);
        if (!probe.empty()) {
          plan_moves(b);  // the frames the probe records pass through
          // (Copied by the parts that track them: reading the sampled records,
          // scattered over the bunch, waits on memory.)
          std::vector<Particle> copies(probe.size());
          // The copies through the stages up to the last row's, chunk by
          // chunk as the records go (the same maps, so the same numbers),
          // each row's probe taken as a chunk leaves its stage.
          const std::size_t stages_n = static_cast<std::size_t>(rows[rows_inside - 1] + 1);
          std::vector<int> probe_row(stages_n, -1);
          for (std::size_t r = 0; r < rows_inside; ++r)
            if (rows[r] >= 0) probe_row[static_cast<std::size_t>(rows[r])] = static_cast<int>(r);
          constexpr std::size_t probe_chunk = 64;  // small: the copies are few, the parts many
          const std::size_t probe_chunks = (copies.size() + probe_chunk - 1) / probe_chunk;
          ZLV::parallel_for_any_partition(probe_chunks, threads, [&](std::size_t part, std::size_t q0, std::size_t q1) {
            int marks[probe_chunk];
            for (std::size_t q = q0; q < q1; ++q) {
              const std::size_t j0 = q * probe_chunk, j1 = std::min(copies.size(), j0 + probe_chunk);
              for (std::size_t j = j0; j < j1; ++j) copies[j] = bunch.get_particle(probe[j]);
              std::fill(marks, marks + (j1 - j0), -1);
              if (rows[0] < 0)
                for (std::size_t j = j0; j < j1; ++j) pass.probe(0, j, copies[j]);
              run_chunk(b, copies.data() + j0, marks, j1 - j0, stages_n, part, [&](std::size_t k, RecordColumns* c) {
                if (probe_row[k] < 0) return;
                const std::size_t row = static_cast<std::size_t>(probe_row[k]);
                if (c != nullptr) {  // (from the columns: not written back at every row)
                  pass.probe(row, j0, *c, 0, j1 - j0);
                  return;
                }
                for (std::size_t j = j0; j < j1; ++j) pass.probe(row, j, copies[j]);
              });
            }
          });
        }
        rows_inside = pass.take_probe(rows_inside);
      }
      if (rows_inside < rows.size()) {
        // The stretch ends with the entry of the first row that cannot be
        // taken inside; that row is taken of the bunch after it.  (The row of
        // the beam as given always can: its reference is its own.)
        m = static_cast<std::size_t>(rows[rows_inside]) + 1;
        rows.resize(rows_inside);
        stages.resize(m);
      }
      // A row behind entries the pass skips (markers behind a drift or a
      // marker) is the row before it, at its own S.
      std::vector<char> repeats(rows.size(), 0);
      for (std::size_t r = 1; r < rows.size(); ++r) {
        bool same = true;
        for (long k = rows[r - 1] + 1; k <= rows[r] && same; ++k) same = stages[static_cast<std::size_t>(k)].skip;
        repeats[r] = same ? 1 : 0;
      }
      // A row behind drifts and markers placed as they stand: their
      // momenta are those of the row before wherever the same particles are
      // alive.
      std::vector<char> momenta_kept(rows.size(), 0);
      for (std::size_t r = 1; r < rows.size(); ++r) {
        bool kept = true;
        for (long k = rows[r - 1] + 1; k <= rows[r] && kept; ++k) {
          Stage const& st = stages[static_cast<std::size_t>(k)];
          kept = st.identity && st.kind != Element::MapKind::general;
        }
        momenta_kept[r] = kept ? 1 : 0;
      }
      // A row behind thin multipoles and markers placed as they stand (kicks
      // of the slopes alone): its squared radii are those of the row before
      // wherever the same particles are alive (1); behind other thin
      // elements so placed, wherever they come out equal (2; not the pole
      // faces, which turn the particles into their planes).
      // (Only for a pass that keeps every squared radius: not for one record.)
      std::vector<char> radii_kept;
      auto classify_radii = [&]() {
        radii_kept.assign(rows.size(), 0);
        for (std::size_t r = 1; r < rows.size(); ++r) {
          char kept = 1;
          for (long k = rows[r - 1] + 1; k <= rows[r] && kept != 0; ++k) {
            Stage const& st = stages[static_cast<std::size_t>(k)];
            Element const* e = st.element;
            if (!st.identity || e->get_length() != 0) {
              kept = 0;
            } else if (auto const* bend = dynamic_cast<SBend const*>(e); bend != nullptr && bend->get_angle() == 0) {
              kept = 0;
            } else if (e->particle_map_kind() != Element::MapKind::marker && typeid(*e) != typeid(Multipole) &&
                       typeid(*e) != typeid(Corrector)) {
              kept = 2;  // (a class derived from these may move them)
            }
          }
          radii_kept[r] = kept;
        }
      };
      // Every record is written by its pass (a bunch of one record as the
      // pass comes to each row, the others by finish): those kept from the
      // last stretch are not set up again.
      records.resize(rows.size() * n_bunches);
      reference_lost.assign(rows.size() * n_bunches, 0);
      for (std::size_t b = 0; b < n_bunches; ++b)
        if (PassStatistics* pass = statistics[b].get()) {
          pass->start(rows.size(), records.data() + b, n_bunches);
          pass->repeat_moments(repeats);
          pass->keep_momenta(momenta_kept);
          if (!pass->single() && beam_[b].size() <= PassStatistics::full_list_records) {
            if (radii_kept.empty()) classify_radii();
            pass->keep_radii(radii_kept);
          }
        }
    }
    if (rows.empty()) records.clear();
    std::vector<int> row_of_stage(m, -1);
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (rows[r] >= 0) row_of_stage[static_cast<std::size_t>(rows[r])] = static_cast<int>(r);
    const bool given_row = !rows.empty() && rows[0] < 0;

    for (std::size_t b = 0; b < n_bunches; ++b) {
      Bunch6d& bunch = beam_[b];
      const double S_start = bunch.S;
      plan_moves(b);
      PassStatistics* pass = rows.empty() ? nullptr : statistics[b].get();
      const std::size_t n = bunch.size();
      std::vector<int> stage(n);
      std::vector<char> lost_in_part(threads, 0);
      std::vector<std::size_t> alive_in_part(threads, 0);
      // Chunks stay in the core's cache through the whole stretch; groups of
      // chunks (fixed by the bunch size alone; with rows, whole groups of the
      // statistics' own smaller chunks) are the parallel loop's items, so
      // that the rows' sums do not depend on the partition.
      constexpr std::size_t chunk = RecordColumns::capacity;  // records through the whole stretch together
      const PassStatistics::GroupLayout layout = pass ? PassStatistics::group_layout(n)
                                                      : PassStatistics::GroupLayout::uniform(n, 1 + n / (256 * 256));
      const std::size_t groups = layout.count;
      Particle* const records_b = n > 0 ? &bunch.get_particle(0) : nullptr;
      // The row's statistics of records [c0, c1), in the statistics' chunks;
      // from the chunk's columns when they hold its values (c not null).
      const bool single = pass && pass->single();
      static_assert(PassStatistics::chunk_size == chunk, "a chunk of the pass is a chunk of the statistics");
      auto add_row = [&](std::size_t row, std::size_t g, std::size_t part, std::size_t c0, std::size_t c1,
                         RecordColumns* c) {
        if (single) {
          const long k = rows[row];
          pass->take(row, c != nullptr ? c->particle(0) : records_b[0],
                     k < 0 ? S_start : S_out[b][static_cast<std::size_t>(k)]);
          return;
        }
        if (c != nullptr) {
          if (pass->add(row, g, part, *c, c0)) return;
          c->store();
        }
        pass->add(row, g, part, records_b, c0, c1);
      };
      // One group through the stretch, chunk by chunk, on part `part`.
      auto run_group = [&](std::size_t part, std::size_t g, bool& lost, std::size_t& alive) {
        for (std::size_t c0 = layout.begin(g), end = layout.end(g); c0 < end; c0 += chunk) {
          const std::size_t c1 = std::min(end, c0 + chunk);
          for (std::size_t i = c0; i < c1; ++i) stage[i] = -1;
          if (count_alive)
            for (std::size_t i = c0; i < c1; ++i) alive += records_b[i].is_valid() ? 1 : 0;
          if (given_row) add_row(0, g, part, c0, c1, nullptr);
          if (run_chunk(b, records_b + c0, stage.data() + c0, c1 - c0, m, part, [&](std::size_t k, RecordColumns* c) {
                if (row_of_stage[k] >= 0) add_row(static_cast<std::size_t>(row_of_stage[k]), g, part, c0, c1, c);
              }))
            lost = true;
        }
      };
      auto run_part = [&](std::size_t part, bool lost, std::size_t alive) {
        alive_in_part[part] += alive;
        if (lost) lost_in_part[part] = 1;
      };
      if (threads > 1 && (groups >= 4 * threads || layout.head_groups < groups)) {
        // The groups go to the parts one at a time as they ask (a part whose
        // thread is held up, on a machine shared with other work, takes
        // fewer; groups of unequal length, the one-chunk tail, spread
        // evenly); what a group gives depends on the group alone.
        ZLV::parallel_for_as_asked(groups, threads, [&](std::size_t part, std::size_t g) {
          bool lost = false;
          std::size_t alive = 0;
          run_group(part, g, lost, alive);
          run_part(part, lost, alive);
        });
      } else {
        ZLV::parallel_for_any_partition(groups, threads, [&](std::size_t part, std::size_t g0, std::size_t g1) {
          bool lost = false;
          std::size_t alive = 0;
          for (std::size_t g = g0; g < g1; ++g) run_group(part, g, lost, alive);
          run_part(part, lost, alive);
        });
      }
      bunch.S = S_out[b][m - 1];
      if (count_alive)
        for (std::size_t a : alive_in_part) alive_before[b] += a;
      if (pass) {
        struct SRowsTag;
        ZLV::ThreadKept<double, SRowsTag> kept_S_rows;
        std::vector<double>& S_rows = kept_S_rows.get();
        for (long k : rows) S_rows.push_back(k < 0 ? S_start : S_out[b][static_cast<std::size_t>(k)]);
        std::vector<char> lost_reference;
        pass->finish(S_rows, lost_reference, records.data() + b, n_bunches);
        for (std::size_t r = 0; r < rows.size(); ++r) reference_lost[r * n_bunches + b] = lost_reference[r];
        statistics[b].reset();
      }
      if (std::find(lost_in_part.begin(), lost_in_part.end(), 1) != lost_in_part.end())
        taken[b] = bunch.remove_lost_in_stages(stage, static_cast<int>(m));
      else if (!bunch.get_lost_particles().empty())
        bunch.remove_lost_particles();  // empties the list, as a step without losses does
      alive_after_first[b] = n - (taken[b].empty() ? 0 : taken[b][0].size());
    }

    while (ended < elements.size()) {
      const std::size_t i = ended++;  // a phase that fails releases its own state
      if (i + Element::walk_ahead < elements.size()) elements[i + Element::walk_ahead]->prefetch_for_walk(2);
      if (plain_elements[i])
        static_cast<GenericField*>(elements[i])->end_plain_map();
      else
        elements[i]->end_particle_map(beam_, backward_);
    }
  } catch (...) {
    // An element whose own phase failed has released its state already.
    for (std::size_t i = ended; i < begun; ++i) elements[i]->abandon_particle_map();
    ZLV::rethrow_as_tracking_failure("Element::track_beam()");
  }

  // The lattice's list, entry by entry, bunch by bunch; with the identity
  // placement the loss marks are carried from the element's frame to this
  // lattice's S here, as collect_from_beam does.
  auto& lost = lattice_.lost_particles;
  for (std::size_t k = 0; k < m; ++k) {
    Stage const& st = stages[k];
    for (std::size_t b = 0; b < n_bunches; ++b) {
      if (taken[b].empty()) continue;
      const double shift = st.identity ? S_out[b][k] - st.plane_out_m : 0.0;
      for (Particle p : taken[b][k]) {
        if (st.identity) p.S_lost += shift;
        lost.push_back(p);
      }
    }
  }
  beam_clean_ = true;
  warn_if_lost_in_first_element(*stages.front().element, alive_before, alive_after_first);
  // The rows, with get_info's warnings in the order it would have given them.
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t b = 0; b < n_bunches; ++b)
      if (reference_lost[r * n_bunches + b]) ZLV::bunch_statistics::PassStatistics::warn_reference_lost();
  if (n_bunches > 0)
    result_.append_steps(std::move(records), n_bunches);
  else
    for (std::size_t r = 0; r < rows.size(); ++r) result_.append(records.data(), 0);
  row_taken = !rows.empty() && rows.back() == static_cast<long>(m) - 1;
  return first + m - 1;
}

void LatticeLoop::autophase(Element& e) {
  if (beam_.empty()) return;  // no bunch to take the reference from
  Bunch6d const& bunch = beam_[0];
  Particle reference = bunch.get_average_particle();
  reference.N = reference.Q != 0 ? bunch.get_total_charge() / reference.Q : 0;
  e.autophase(reference);
}

void LatticeLoop::step(Step const& s, std::size_t position) {
  Element& e = *s.entry->element;
  Offset const& offset = s.entry->offset;
  const double l = s.length_m;
  if (e.needs_autophase()) autophase(e);
  const std::vector<std::size_t> alive_before = alive_before_line(position);
  const std::uint64_t stopped_before = alive_before.empty() ? 0 : e.particles_stopped();

  // S of bunch 0 at the entrance of the element (forward: before the step).
  const double S_entrance = beam_.empty() ? 0.0 : (backward_ ? beam_[0].S - l : beam_[0].S);
  const bool identity = offset.is_identity();
  // The identity placement changes only the loss marks: nothing to do for a
  // beam that holds no lost particle.
  if (!identity || !beam_clean_) offset.lab_to_element_frame(beam_, backward_ ? l : 0.0);
  if (s.nested != nullptr)
    for (Bunch6d& bunch : beam_) shift_losses(bunch, backward_ ? bunch.S - l : bunch.S);

  {
    // A volume's runs are part of this call: the elements it shares with
    // the tree are this call's.
    std::optional<ElementClaims::Lend> lend;
    if (s.volume != nullptr) lend.emplace();
    result_.append(e.track_beam(beam_, backward_));
  }

  if (s.nested != nullptr)
    for (Bunch6d& bunch : beam_) shift_losses(bunch, -(backward_ ? bunch.S : bunch.S - l));
  const double exit_plane = backward_ ? 0.0 : l;
  if (!identity) offset.element_to_lab_frame(beam_, exit_plane);
  collect_from_beam(exit_plane, identity);
  if (s.nested != nullptr) collect_from_nested(*s.nested, offset, S_entrance);
  if (s.volume != nullptr) collect_from_nested_volume(*s.volume, offset, S_entrance);
  beam_clean_ = true;
  std::vector<std::size_t> alive_after;
  for (std::size_t b = 0; b < alive_before.size() && b < beam_.size(); ++b) alive_after.push_back(beam_[b].get_ngood());
  warn_if_lost_in_first_element(e, alive_before, alive_after,
                                alive_before.empty() ? 0 : e.particles_stopped() - stopped_before);
}

// A bunch that loses every particle in the first element of the line is
// most often one given in the wrong units (a momentum column of zero, or
// metres for millimetres), unless the element has a setting that nothing
// passes (an infinite strength), or its matter stopped them (a range
// measurement): say which once, at the outermost lattice.  The alive
// particles of every bunch before the first step of the outermost lattice's
// walk; nothing at any other step.
bool LatticeLoop::alive_before_line_is_empty(std::size_t position) const {
  return position != 0 || lattice_.get_parent_lattice() || lattice_.get_parent_volume();
}

std::vector<std::size_t> LatticeLoop::alive_before_line(std::size_t position) const {
  std::vector<std::size_t> alive;
  if (!alive_before_line_is_empty(position))
    for (Bunch6d const& bunch : beam_) alive.push_back(bunch.get_ngood());
  return alive;
}

void LatticeLoop::warn_if_lost_in_first_element(Element const& e, std::vector<std::size_t> const& before,
                                                std::vector<std::size_t> const& after, std::uint64_t stopped) const {
  std::uint64_t lost = 0;
  for (std::size_t b = 0; b < before.size() && b < after.size(); ++b) lost += before[b] - std::min(before[b], after[b]);
  const std::string name = e.get_name().empty() ? std::string() : " '" + e.get_name() + "'";
  for (std::size_t b = 0; b < before.size() && b < after.size(); ++b) {
    if (!(before[b] > 0 && after[b] == 0)) continue;
    if (stopped >= lost) {
      // Every particle the element lost came to rest in its matter.
      ZLV::info() << "all " << before[b] << " particles of bunch " << b << " stopped in the matter of the first element"
                  << name << " of the lattice (get_lost_particles() holds where)\n";
    } else if (stopped > 0) {
      // A range measurement: most come to rest, a few turn back (scattered
      // at the end of their range) or leave the aperture.
      ZLV::info() << "all " << before[b] << " particles of bunch " << b << " were lost in the first element" << name
                  << " of the lattice: " << stopped << " of the " << lost << " lost there stopped in its matter, the "
                  << lost - stopped << " others turned back or left its aperture\n";
    } else {
      const std::string setting = e.setting_not_finite();
      ZLV::warning() << "all " << before[b] << " particles of bunch " << b << " were lost in the first element" << name
                     << " of the lattice"
                     << (setting.empty() ? "; check the units of the bunch (mm, mrad, mm/c, momentum in MeV/c)"
                                         : ": " + setting)
                     << "\n";
    }
  }
}

// The lost particles of every bunch, in bunch order, into the lattice's
// list.  With the identity placement the loss marks are still along the
// element frame: they are carried to this lattice's S here, as the frame
// change would (S_lost += S_b - plane), on the removed particles alone.
void LatticeLoop::collect_from_beam(double exit_plane_m, bool identity) {
  auto& lost = lattice_.lost_particles;
  for (Bunch6d& bunch : beam_) {
    // Nothing to take: the scan of remove_lost_particles is spared (it runs
    // once more when the bunch's own list still holds an earlier removal, so
    // that the list is that of this entry, as after every removal).
    if (!holds_lost(bunch) && bunch.get_lost_particles().empty()) continue;
    std::vector<Particle> const& removed = bunch.remove_lost_particles();
    const double shift = identity ? bunch.S - exit_plane_m : 0.0;
    for (Particle p : removed) {
      if (identity) p.S_lost += shift;
      lost.push_back(p);
    }
  }
}

// A nested lattice's lost particles, in order, turned by its placement
// (position p0, rotation q) about its entrance at S_entrance (m), then its
// list emptied.
void LatticeLoop::collect_from_nested(Lattice& nested, Offset const& offset, double S_entrance_m) {
  auto& inner = nested.lost_particles;
  auto& lost = lattice_.lost_particles;
  const Rotation& q = offset.get_rotation();
  const V3 p0 = offset.get_origin();
  const bool identity = offset.is_identity();
  for (Particle p : inner) {
    if (!identity) {
      const double z = ZLV::mm_per_m * (p.S_lost - S_entrance_m);
      const V3 r = turn(q, V3(p.x, p.y, z)) + p0;
      p.x = r[0];
      p.y = r[1];
      p.S_lost = r[2] / ZLV::mm_per_m + S_entrance_m;
      const V3 v = turn(q, V3(p.xp, p.yp, ZLV::mrad_per_rad));
      p.xp = ZLV::mrad_per_rad * v[0] / v[2];
      p.yp = ZLV::mrad_per_rad * v[1] / v[2];
      if (!std::isnan(p.anomalous_magnetic_moment)) {
        const V3 S = turn(q, V3(p.Sx, p.Sy, p.Sz));
        p.Sx = S[0];
        p.Sy = S[1];
        p.Sz = S[2];
      }
    }
    if (std::isnan(p.anomalous_magnetic_moment)) p.Sx = p.Sy = p.Sz = 0;
    lost.push_back(p);
  }
  inner.clear();
}

// A nested volume's lost particles, in order, as s-based records: t the time
// of loss, P = |(Px, Py, Pz)|; the position and the momentum taken into the
// volume's entrance frame s0 (the element frame of the entry), turned by the
// placement (position p0, rotation q), x' = 1000 v'x / v'z, y' likewise, and
// S = S_entrance + z' / 1000.  The volume's list is emptied.
void LatticeLoop::collect_from_nested_volume(PlacedElements& volume, Offset const& offset, double S_entrance_m) {
  if (!volume.holds_lost_particles()) return;
  const std::vector<ParticleT> inner = volume.take_lost_particles();
  auto& lost = lattice_.lost_particles;
  Frame const& s0 = volume.get_s0();
  const Rotation& q = offset.get_rotation();
  const V3 p0 = offset.get_origin();
  lost.reserve(lost.size() + inner.size());
  for (ParticleT const& pt : inner) {
    Particle p;
    p.mass = pt.mass;
    p.Q = pt.Q;
    p.N = pt.N;
    p.lifetime = pt.lifetime;
    p.set_id(pt.get_id());
    p.set_pdg_id(pt.get_pdg_id());
    p.anomalous_magnetic_moment = pt.anomalous_magnetic_moment;
    p.t = pt.t_lost;
    p.Pc = ZLV::hypot3(pt.Px, pt.Py, pt.Pz);
    const V3 r = turn(q, s0.to_local(V3(pt.X, pt.Y, pt.Z))) + p0;
    p.x = r[0];
    p.y = r[1];
    p.S_lost = S_entrance_m + r[2] / ZLV::mm_per_m;
    const V3 v = turn(q, s0.vector_to_local(V3(pt.Px, pt.Py, pt.Pz)));
    p.xp = ZLV::mrad_per_rad * v[0] / v[2];
    p.yp = ZLV::mrad_per_rad * v[1] / v[2];
    if (!std::isnan(p.anomalous_magnetic_moment)) {
      const V3 S = turn(q, s0.vector_to_local(V3(pt.Sx, pt.Sy, pt.Sz)));
      p.Sx = S[0];
      p.Sy = S[1];
      p.Sz = S[2];
    } else {
      p.Sx = p.Sy = p.Sz = 0;
    }
    lost.push_back(p);
  }
}

void LatticeLoop::space_charge_kick(double k_m) {
  const std::shared_ptr<SpaceCharge> engine = ZLV::SC_engine;  // held for the whole kick
  if (!engine) {
    lattice_.say_notice("space-charge engine",
                        "no space-charge engine is set ('SC_engine' is empty): the space-charge kick is skipped\n");
    return;
  }
  lattice_.settle_notice("space-charge engine");
  const std::size_t n = beam_.size();
  std::valarray<MatrixNd>& F = lattice_.force;
  // Kept from kick to kick: the engine refills a matrix of the bunch's shape
  // in place (a new one per kick cost a page fault per 4 kB of it).
  if (F.size() != n) F = std::valarray<MatrixNd>(n);
  for (std::size_t b = 0; b < n; ++b) {
    engine->compute_force(F[b], beam_[b], ParticleSelector());
    beam_[b].kick(F[b], k_m);
  }
  beam_clean_ = false;
}

// The stretches of the collective kicks: a kick at the walk distance S_j
// stands for the path from the midpoint between the previous kick and this
// one (from the walk's start for the first) to the midpoint between this one
// and the next (to S_j for the last), so that the stretches tile the walk
// as the kick lengths do.  The pieces: every element of the tree of nested
// lattices that has a length, with its place along this lattice's axis.
void LatticeLoop::add_path_pieces(Lattice const& lattice, double entrance_mm, std::vector<KickStretch::Piece>& pieces) {
  double z = entrance_mm;
  for (auto const& entry : lattice.elements) {
    Element const* e = entry.element.get();
    const double length_mm = ZLV::mm_per_m * e->get_length();
    if (auto const* nested = dynamic_cast<Lattice const*>(e))
      add_path_pieces(*nested, z, pieces);
    else if (length_mm > 0)
      pieces.push_back({e, z, z, z + length_mm});
    z += length_mm;
  }
}

void LatticeLoop::plan_stretches(Kicks const& cfx) {
  std::vector<double> at{0.0};
  for (std::size_t w = 0; w < walk_.size(); ++w)
    if (cfx.after_step[w]) at.push_back(S_after_[w]);
  cfx_stretches_.clear();
  for (std::size_t j = 0; j < at.size(); ++j)
    cfx_stretches_.emplace_back(j == 0 ? at[0] : (at[j - 1] + at[j]) / 2,
                                j + 1 == at.size() ? at[j] : (at[j] + at[j + 1]) / 2);
  add_path_pieces(lattice_, 0.0, path_pieces_);
  pieces_in_order_ = std::adjacent_find(path_pieces_.begin(), path_pieces_.end(), [](auto const& x, auto const& y) {
                       return x.end_mm > y.begin_mm;
                     }) == path_pieces_.end();
}

// The stretch of kick j (in the order given, at the walk distance S) along
// the lattice axis (mm).
KickStretch LatticeLoop::stretch_of(std::size_t kick, double S_m) const {
  KickStretch stretch;
  if (kick >= cfx_stretches_.size() || walk_.empty()) return stretch;
  // Walk distance to the lattice axis: from the first stepped entry's
  // entrance forward, from its exit backward.
  const std::size_t first = walk_.front();
  auto axis_mm = [&](double S_m) {
    return ZLV::mm_per_m * (backward_ ? prefix_[first + 1] - S_m : prefix_[first] + S_m);
  };
  const auto& walked = cfx_stretches_[kick];
  const double a = axis_mm(walked.first), b = axis_mm(walked.second);
  const double lo = std::min(a, b), hi = std::max(a, b);
  stretch.at_mm = axis_mm(S_m);
  // Pieces in axis order are searched from the first that ends past lo to
  // the last that begins before hi, so that a kick costs the elements along
  // its stretch, not the whole lattice.
  auto piece = path_pieces_.begin();
  if (pieces_in_order_)
    piece = std::partition_point(path_pieces_.begin(), path_pieces_.end(),
                                 [lo](KickStretch::Piece const& p) { return p.end_mm <= lo; });
  for (; piece != path_pieces_.end(); ++piece) {
    if (pieces_in_order_ && piece->begin_mm >= hi) break;
    const double begin = std::max(lo, piece->begin_mm), end = std::min(hi, piece->end_mm);
    if (end > begin) stretch.pieces.push_back({piece->element, piece->entrance_mm, begin, end});
  }
  return stretch;
}

void LatticeLoop::collective_kick(double k_m, double S_m) {
  const std::size_t n = beam_.size();
  std::valarray<MatrixNd>& F = lattice_.force;
  std::valarray<MatrixNd>& A = lattice_.force_sum;
  F = std::valarray<MatrixNd>(n);
  A = std::valarray<MatrixNd>(n);
  for (std::size_t b = 0; b < n; ++b)
    if (beam_[b].size() != 0) A[b] = MatrixNd(beam_[b].size(), 3, 0.0);
  // The effects see the position along the direction of tracking.
  const double position_mm = ZLV::mm_per_m * (backward_ ? L_ - S_m : S_m);
  // Each effect knows the stretch of path the kick stands for while it
  // computes (and on every path out of it no longer).
  const KickStretch stretch = stretch_of(cfx_given_++, S_m);
  struct Told {
    CollectiveEffect& effect;
    Told(CollectiveEffect& e, KickStretch const& s) : effect(e) { effect.set_kick_stretch(&s); }
    ~Told() { effect.set_kick_stretch(nullptr); }
  };
  std::vector<Beam> created;
  created.reserve(lattice_.collective_effects.size());
  for (auto const& effect : lattice_.collective_effects) {
    {
      const Told told(*effect, stretch);
      created.push_back(effect->compute_force(F, beam_, position_mm, ZLV::mm_per_m * k_m, ParticleSelector()));
    }
    for (std::size_t b = 0; b < n && b < F.size(); ++b)
      if (!F[b].empty() && !A[b].empty()) A[b] += F[b];
  }
  for (std::size_t b = 0; b < n; ++b) beam_[b].kick(A[b], k_m);
  // New particles join after the kick, in the order of the effects; a beam
  // of another bunch count cannot be matched and is dropped.
  for (Beam const& extra : created)
    if (extra.size() == n)
      for (std::size_t b = 0; b < n; ++b) beam_[b].append(extra[b]);
  beam_clean_ = false;
}

// ------------------------------------------------------------- Lattice

std::atomic<bool> ZLV::lattice_stretches{true};

TransportTable Lattice::track_beam(Beam& beam, bool backward) { return LatticeLoop(*this, beam, backward).run(); }

namespace {

void reset_message_filters() {
  ZLV::error(0);
  ZLV::warning(0);
}

}  // namespace

Beam Lattice::track(Beam beam) {
  ElementClaims claims("Lattice::track()");
  claims.take_tree(*this);
  return track_claimed(std::move(beam), false);
}

Beam Lattice::btrack(Beam beam) {
  ElementClaims claims("Lattice::btrack()");
  claims.take_tree(*this);
  return track_claimed(std::move(beam), true);
}

Beam Lattice::track_claimed(Beam beam, bool backward) {
  reset_message_filters();
  lost_particles.clear();
  transport_table.clear();
  // The row of the incoming beam first when tt_nsteps is not 0 (the loop
  // takes it, inside its first stretch where it can).
  transport_table.append(LatticeLoop(*this, beam, backward, tt_nsteps != 0).run());
  return beam;
}

// The bunch forms copy the bunch once, into the beam that is tracked, and
// hand that bunch back: the run holds the caller's bunch and one copy.
namespace {

Beam beam_of_copy(Bunch6d const& b) {
  Beam beam;
  beam.push_back(Bunch6d::copy_for_run(b));
  return beam;
}

}  // namespace

Bunch6d Lattice::track(Bunch6d const& b) {
  Beam beam = track(beam_of_copy(b));
  return std::move(beam.front());
}

Bunch6d Lattice::btrack(Bunch6d const& b) {
  Beam beam = btrack(beam_of_copy(b));
  return std::move(beam.front());
}

double Lattice::autophase(Bunch6d const& b) { return first_momentum(track(beam_of_copy(b))); }

double Lattice::first_momentum(Beam const& tracked) {
  if (tracked.empty() || tracked.front().size() == 0) return std::numeric_limits<double>::quiet_NaN();
  return tracked.front().get_particle(0).Pc;
}
