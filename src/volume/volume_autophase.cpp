// Autophase of a volume: every RF element of unset t0 between s0 and s1 gets
// the reference time at which a reference particle, tracked through the
// whole volume, leaves s1 with the largest momentum.  The elements are
// phased one after another in the order the reference particle reaches
// them, whatever the order they were placed in: each with the ones it met
// before phased and the ones still ahead of it absent.  (An element placed
// first but met last, phased first, would be phased for a particle that the
// elements before it have not yet accelerated: one that may never reach it.)
// The next element is the one the reference particle starts inside (the
// first of them in placement order), or else the one whose entrance plane a
// probe run with the pending ones absent sees it cross first; an absent
// element acts on nothing, so the particle's way up to that plane is the
// one it takes with every element present.  The elements it meets on no
// probe follow in placement order.  Per element: 37 samples over one RF
// period, then Brent's method around the best one to T/1000.  The element's
// own phase offset counts from that crest afterwards.  A sample whose run
// fails is skipped, but an interrupt (Ctrl-C) or an error raised by a
// script's method ends the call; the element whose scan it ends is left
// unphased (t0 unset), the ones phased before it keep their t0.

#include <gsl/gsl_errno.h>
#include <gsl/gsl_min.h>

#include <cmath>
#include <cstddef>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "rf/rf_field.hpp"
#include "elements/time_dependent_field.hpp"
#include "runtime/constants.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/progressbar.hpp"
#include "runtime/settings.hpp"
#include "volume/volume.hpp"
#include "volume/volume_motion.hpp"
#include "volume/volume_reference.hpp"

using ZLV::volume::local_z;

namespace {

constexpr double no_value = std::numeric_limits<double>::quiet_NaN();
constexpr int coarse_samples = 37;
constexpr int max_refinements = 100;

// Puts back, on every way out: ZLV::quiet, the options, the placement list,
// and the GSL error handler.
struct QuietAndOptions {
  bool quiet;
  TrackingOptions& options;
  TrackingOptions saved;
  gsl_error_handler_t* handler;
  explicit QuietAndOptions(TrackingOptions& o)
      : quiet(ZLV::quiet), options(o), saved(o), handler(gsl_set_error_handler_off()) {}
  QuietAndOptions(QuietAndOptions const&) = delete;
  QuietAndOptions& operator=(QuietAndOptions const&) = delete;
  ~QuietAndOptions() {
    options = saved;
    ZLV::quiet = quiet;
    gsl_set_error_handler(handler);
  }
};

struct PhaseOffset {
  RF_Field* rf;
  double degrees;
  explicit PhaseOffset(RF_Field* e) : rf(e), degrees(e->get_phid()) { rf->set_phid(0); }
  PhaseOffset(PhaseOffset const&) = delete;
  PhaseOffset& operator=(PhaseOffset const&) = delete;
  ~PhaseOffset() { rf->set_phid(degrees); }
};

// The objective of one phase: -Pc (MeV/c) at s1 of the reference particle
// for the element's t0; NaN when it does not arrive.  An exception of a run
// inside GSL's minimiser is kept and rethrown after the iteration.
struct Objective {
  Volume& V;
  BeamT const& reference;
  TimeDependent_Field& element;
  double t_best = 0;
  std::exception_ptr failure;

  double operator()(double t0) {
    element.set_t0(t0);
    V.track_beamt(reference, false);
    Beam const at_s1 = V.get_beam_at_s1();
    if (at_s1.empty() || at_s1.front().size() == 0) return no_value;
    return -at_s1.front().get_particle(0).Pc;
  }
  static double shifted(double x, void* self) {
    Objective& o = *static_cast<Objective*>(self);
    if (o.failure) return no_value;
    try {
      return o(o.t_best + x);
    } catch (...) {
      o.failure = std::current_exception();
      return no_value;
    }
  }
};

// True when the effective extent of the placement lies partly between the
// planes: its exit beyond s0 and its entrance before s1.
bool between_planes(Volume::Placement const& p, Frame const& s0, Frame const& s1) {
  const StaticVector<3> O = p.field_frame.get_origin();
  const StaticVector<3> X = p.field_frame.to_parent(StaticVector<3>(0.0, 0.0, p.length));
  return local_z(s0, X) > 0 && local_z(s1, O) < 0;
}

constexpr std::size_t none_met = std::size_t(-1);

// Index in `pending` of the placement the reference particle meets first in
// the volume as it stands (the pending placements absent): one it starts
// inside (0 <= local z < length, or boundless), the first such in the list;
// else the one whose entrance plane it crosses first (latest backward) in a
// probe run with those planes as the volume's screen frames.  none_met when
// it meets none, or when the probe run fails.
std::size_t next_met(Volume& V, std::vector<Volume::Placement> const& pending, BeamT const& reference) {
  ParticleT const& p = reference.front().get_particle(0);
  const StaticVector<3> start(p.X, p.Y, p.Z);
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const double z = local_z(pending[k].field_frame, start);
    if (pending[k].boundless || (z >= 0 && z < pending[k].length)) return k;
  }
  if (ZLV::volume::stays_at_rest(p, V.get_element_placements().empty(), V.get_static_Efield(), V.cfx_dt_mm == 0))
    return none_met;
  struct FramesBack {
    Volume& V;
    std::vector<Frame> saved;
    ~FramesBack() { V.set_screen_frames(saved); }
  } frames_back{V, V.get_screen_frames()};
  std::vector<Frame> entrances;
  for (Volume::Placement const& c : pending) entrances.push_back(c.field_frame);
  V.set_screen_frames(entrances);
  try {
    V.track_beamt(reference, false);
  } catch (...) {
    ZLV::rethrow_if_interrupt_or_host_error();
    return none_met;
  }
  const std::vector<Beam> at = V.get_beam_at_tt_screens();
  const double direction = V.dt_mm < 0 ? -1.0 : 1.0;
  std::size_t first = none_met;
  double t_first = 0;
  for (std::size_t k = 0; k < at.size() && k < pending.size(); ++k) {
    if (at[k].empty() || at[k].front().size() == 0) continue;
    const double t = direction * at[k].front().get_particle(0).t;
    if (first == none_met || t < t_first) {
      first = k;
      t_first = t;
    }
  }
  return first;
}

}  // namespace

double Volume::autophase(Bunch6dT const& bunch) {
  std::vector<std::string> not_phased;  // warned about once quiet is restored
  double result = no_value;
  // No alive particle: no reference to phase with and none to arrive at s1.
  if (bunch.get_ngood() == 0) {
    ZLV::warning() << "Volume::autophase(): the bunch has no alive particle; nothing is phased\n";
    return result;
  }
  {
    QuietAndOptions restore(*this);
    ZLV::quiet = true;
    const int saved_verbosity = verbosity;

    std::vector<Placement> candidates, others;
    for (Placement const& p : elements) {
      auto* td = dynamic_cast<TimeDependent_Field*>(p.element.get());
      (td != nullptr && td->t0_is_unset() && between_planes(p, s0, s1) ? candidates : others).push_back(p);
    }
    verbosity = 0;
    tt_dt_mm = 0;
    sc_dt_mm = 0;
    wp_dt_mm = 0;
    BeamT reference;
    reference.push_back(ZLV::volume::reference_bunch(bunch));

    if (!candidates.empty()) {
      struct PlacementsBack {
        std::vector<Placement>& list;
        std::vector<Placement> saved;
        ~PlacementsBack() { list = std::move(saved); }
      } placements_back{elements, std::move(elements)};
      elements = others;
      if (saved_verbosity > 0) ZLV::progressbar(0, 0, -1);
      const int K = int(candidates.size());
      std::vector<Placement> pending = std::move(candidates);
      bool probing = true;  // until a probe meets none: the rest it cannot meet either
      for (int k = 0; k < K; ++k) {
        std::size_t next = probing ? next_met(*this, pending, reference) : none_met;
        if (next == none_met) {
          probing = false;
          next = 0;
        }
        const Placement c = pending[next];
        pending.erase(pending.begin() + std::ptrdiff_t(next));
        elements.push_back(c);
        auto* rf = dynamic_cast<RF_Field*>(c.element.get());
        if (rf != nullptr && rf->get_frequency() != 0) {
          PhaseOffset offset(rf);
          // A scan that ends with an exception (Ctrl-C) leaves the element
          // unphased, not at the t0 of its last sample.
          struct UnsetUnlessPhased {
            RF_Field* rf;
            bool phased = false;
            ~UnsetUnlessPhased() {
              if (!phased) rf->unset_t0();
            }
          } unset_unless_phased{rf};
          const double T = rf->get_period();
          Objective objective{*this, reference, *rf, 0, nullptr};
          double t_best = no_value, v_best = std::numeric_limits<double>::infinity();
          for (int i = 0; i < coarse_samples; ++i) {
            const double t0 = double(i) * T / coarse_samples;
            double v;
            try {
              v = objective(t0);
            } catch (...) {
              ZLV::rethrow_if_interrupt_or_host_error();  // Ctrl-C and a script's error end the scan
              continue;  // a sample whose run fails takes no part
            }
            if (v < v_best) {
              v_best = v;
              t_best = t0;
            }
          }
          if (std::isfinite(t_best)) {
            objective.t_best = t_best;
            double x_min = 0;
            gsl_function F{&Objective::shifted, &objective};
            std::unique_ptr<gsl_min_fminimizer, void (*)(gsl_min_fminimizer*)> m(
                gsl_min_fminimizer_alloc(gsl_min_fminimizer_brent), gsl_min_fminimizer_free);
            if (m && gsl_min_fminimizer_set(m.get(), &F, 0.0, -T / coarse_samples, T / coarse_samples) ==
                         GSL_SUCCESS) {
              for (int it = 0; it < max_refinements; ++it) {
                if (gsl_min_fminimizer_iterate(m.get()) != GSL_SUCCESS || objective.failure) break;
                x_min = gsl_min_fminimizer_x_minimum(m.get());
                if (gsl_min_test_interval(gsl_min_fminimizer_x_lower(m.get()), gsl_min_fminimizer_x_upper(m.get()),
                                          T / 1000, 0) != GSL_CONTINUE)
                  break;
              }
            }
            if (objective.failure) std::rethrow_exception(objective.failure);
            rf->set_t0(t_best + x_min);
            unset_unless_phased.phased = true;
          } else {
            // No phase brings the particle to s1: no t0 is made up.
            rf->unset_t0();
            not_phased.push_back(rf->get_name());
          }
        }
        if (saved_verbosity > 0) ZLV::progressbar(k + 1, K, -1);
      }
      if (saved_verbosity > 0) std::cout << '\n' << std::flush;
    }
    // The last run gives the screens of unset t0 theirs (a reference at rest
    // in an empty volume crosses none and would never leave).
    if (!ZLV::volume::stays_at_rest(reference.front().get_particle(0), elements.empty(), static_Efield,
                                    cfx_dt_mm == 0))
      track_beamt(reference, true);
    if (!beam_at_s1.empty() && beam_at_s1.front().size() != 0) result = beam_at_s1.front().get_particle(0).Pc;
  }
  for (std::string const& name : not_phased)
    ZLV::warning() << "Volume::autophase(): the reference particle reaches s1 at no phase of RF element '" << name
                   << "'; its t0 stays unset\n";
  return result;
}
