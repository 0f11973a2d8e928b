// The generic step schedule of an element.
//
// The element is cut into N = max(nsteps, sc_nsteps, tt_nsteps, cfx_nsteps)
// equal steps (at least one).  Each kind of event with count n is spread
// evenly over the N steps at the indices k_f = floor(f N / n), f = 0 ... n;
// the kick at k_f stands for the d_f = k_(f+1) - k_f steps that follow it, so
// that the kicks of one kind cover exactly the element's length L:
//   weight r1 = floor(N/n) / floor(2N/n) (about one half) for f = 0,
//   weight 1 - r1 for f = n, and 1 for the inner boundaries.
// Between two scheduled indices every alive particle is moved by track0 in
// one parallel pass, so a stretch of several steps is integrated in one go.
// Positions along the element are exact fractions of N, and each bunch S is
// recomputed from its value at the start, so no rounding builds up.
//
// Negative step counts count as 0.  The length L is get_length() read once,
// before track0_initialize; the element's own steps cover the same L
// (tracking_length()), so S advances over exactly what was tracked.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <typeinfo>
#include <vector>

#include "beam/beam.hpp"
#include "beam/for_each_alive.hpp"
#include "elements/collective_effect.hpp"
#include "elements/element.hpp"
#include "elements/exception_reason.hpp"
#include "elements/space_charge.hpp"
#include "elements/step_fraction.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
#include "runtime/host_error.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

using Fraction = StepFraction;

enum Kind : int { TABLE_ROW = 0, SPACE_CHARGE = 1, COLLECTIVE = 2, MARKER = 3 };

struct Event {
  int kind;
  Fraction weight;  // factor applied to the length when kicking
  double length_m;  // stretch of element the kick stands for; negative backward
};

using Schedule = std::map<int, std::vector<Event>>;

// The events of one kind with count n (1 <= n <= N).
void add_events(Schedule& schedule, int kind, int n, int N, double L_m, bool backward) {
  const Fraction r1(N / n, (2 * N) / n), r2 = r1.one_minus();
  for (int f = 0; f <= n; ++f) {
    const int k = static_cast<int>(std::int64_t(f) * N / n);
    const int d = static_cast<int>(std::int64_t(f + 1) * N / n) - k;
    const double length = Fraction(d, N).of(L_m);
    const Fraction w = f == 0 ? r1 : (f == n ? r2 : Fraction(1, 1));
    schedule[k].push_back({kind, w, backward ? -length : length});
  }
}

}  // namespace

TransportTable Element::track_beam(Beam& beam, bool backward) {
  auto count = [](int n) { return n > 0 ? n : 0; };
  const int n_sc = count(sc_nsteps), n_tt = count(tt_nsteps), n_cfx = count(cfx_nsteps);
  const int N = schedule_steps();
  const double L = get_length();  // m, the one read of this call

  // tracking_length() answers L until the call returns, on every path (the
  // previous state is restored, should a call ever be nested).
  struct CallLength {
    double& length;
    bool& active;
    const double saved_length;
    const bool saved_active;
    CallLength(double& l, bool& a, double L_m) : length(l), active(a), saved_length(l), saved_active(a) {
      length = L_m;
      active = true;
    }
    ~CallLength() {
      length = saved_length;
      active = saved_active;
    }
  } call_length(tracking_length_m, in_tracking_call, L);
  const std::size_t n_bunches = beam.size();

  std::vector<double> S0(n_bunches);
  for (std::size_t b = 0; b < n_bunches; ++b) S0[b] = beam[b].S;

  const bool with_effects = n_cfx != 0 && !collective_effects.empty();
  if (with_effects) {
    force.resize(n_bunches);
    force_sum.resize(n_bunches);
  } else if (n_sc != 0) {
    force.resize(n_bunches);
  }

  TransportTable result;

  // A kick marks the particles it loses at the bunch S; inside the element
  // every loss mark is the distance from the entrance (as track0 marks them,
  // and as Offset takes them back to the line), so the kick runs with S in
  // the element's frame.
  // With then, each particle the kick leaves alive is handed to then(p,
  // part) in the same pass (Bunch6d::kick).
  auto kick = [&](std::size_t b, MatrixNd const& F, double dS_m,
                  std::function<void(Particle&, std::size_t)> const& then = nullptr, bool any_partition = true) {
    Bunch6d& bunch = beam[b];
    const double S_line = bunch.S;
    bunch.S = backward ? L - (S0[b] - S_line) : S_line - S0[b];
    try {
      if (then)
        bunch.kick(F, dS_m, then, any_partition);
      else
        bunch.kick(F, dS_m);
    } catch (...) {
      bunch.S = S_line;
      throw;
    }
    bunch.S = S_line;
  };

  // A space-charge kick followed by a stretch of the element's own motion
  // is applied in the stretch's pass over the particles (each particle's
  // kick and motion touch that particle alone, and the forces of a bunch
  // come from that bunch only): the kick over pending_kick_m, forces in
  // force.
  bool kick_pending = false;
  double pending_kick_m = 0;
  auto space_charge_kick = [&](double dS_m, bool defer) {
    const std::shared_ptr<SpaceCharge> engine = ZLV::SC_engine;  // held for the whole kick
    if (!engine) {
      say_notice("space-charge engine",
                 "no space-charge engine is set ('SC_engine' is empty): the space-charge kick is skipped\n");
      return;
    }
    settle_notice("space-charge engine");
    for (std::size_t b = 0; b < n_bunches; ++b) {
      engine->compute_force(force[b], beam[b], ParticleSelector());
      if (!defer) kick(b, force[b], dS_m);
    }
    kick_pending = defer;
    pending_kick_m = dS_m;
  };

  // The effects are told the length dS_m the kick is applied over (weighted,
  // as in the lattice loop): a random kick's variance grows with the path it
  // stands for, so the half kicks at the ends must draw for half a step.
  auto collective_kick = [&](int index, double dS_m) {
    for (std::size_t b = 0; b < n_bunches; ++b) {
      const std::size_t n = beam[b].size();
      if (n == 0) {
        force_sum[b] = MatrixNd();
      } else {
        force_sum[b].resize(n, 3);
        force_sum[b].set_all(0.0);
      }
    }
    const double s_mm = ZLV::mm_per_m * Fraction(backward ? N - index : index, N).of(L);
    std::vector<Beam> created;
    created.reserve(collective_effects.size());
    for (auto const& effect : collective_effects) {
      created.push_back(effect->compute_force(force, beam, s_mm, ZLV::mm_per_m * dS_m, get_selector()));
      for (std::size_t b = 0; b < n_bunches && b < force.size(); ++b)
        if (!force[b].empty() && !force_sum[b].empty()) force_sum[b] += force[b];
    }
    for (std::size_t b = 0; b < n_bunches; ++b) kick(b, force_sum[b], dS_m);
    // Every effect's particles join, after the kick, in the order of the
    // effects; a beam of another bunch count cannot be matched and is dropped.
    for (Beam const& extra : created)
      if (extra.size() == n_bunches)
        for (std::size_t b = 0; b < n_bunches; ++b) beam[b].append(extra[b]);
  };

  auto run_events = [&](int index, std::vector<Event> const& events, bool rows, bool stretch_follows) {
    for (Event const& e : events) {
      const double dS_m = e.weight.of(e.length_m);
      switch (e.kind) {
        case TABLE_ROW:
          if (rows) result.append(beam);
          break;
        case SPACE_CHARGE: space_charge_kick(dS_m, stretch_follows && &e == &events.back()); break;
        case COLLECTIVE: collective_kick(index, dS_m); break;
        default: break;
      }
    }
  };

  // A class that vouches for its particle maps (tracked_alone_class) moves
  // each particle on its own: its loops may run on fewer parts.
  const bool any_partition = typeid(*this) == tracked_alone_class();
  auto track_stretch = [&](int i0, int i1) {
    const int from = backward ? N - i0 : i0, to = backward ? N - i1 : i1;
    const double dS = Fraction(i1, N).of(L);
    auto move = [&](Particle& p, std::size_t part) { track0_moving(p, from, to, N, part); };
    const bool with_kick = kick_pending;
    kick_pending = false;
    for (std::size_t b = 0; b < n_bunches; ++b) {
      if (with_kick)
        kick(b, force[b], pending_kick_m, move, any_partition);
      else if (any_partition)
        ZLV::for_each_alive(ZLV::any_partition, beam[b], move);
      else
        ZLV::for_each_alive(beam[b], move);
      beam[b].S = backward ? S0[b] - dS : S0[b] + dS;
    }
  };

  try {
    track0_initialize(beam, backward);

    Schedule schedule;
    schedule[0].push_back({MARKER, Fraction(0, 1), 0.0});
    schedule[N].push_back({MARKER, Fraction(0, 1), 0.0});
    if (n_tt != 0) add_events(schedule, TABLE_ROW, n_tt, N, L, backward);
    if (n_sc != 0) add_events(schedule, SPACE_CHARGE, n_sc, N, L, backward);
    if (with_effects) add_events(schedule, COLLECTIVE, n_cfx, N, L, backward);

    // The incoming beam is recorded by the container, not here.
    run_events(0, schedule.begin()->second, false, schedule.size() > 1);
    for (auto it = schedule.begin(), next = std::next(it); next != schedule.end(); it = next++) {
      track_stretch(it->first, next->first);
      run_events(next->first, next->second, true, std::next(next) != schedule.end());
    }

    track0_finalize(beam, backward);

    // The exit aperture; without one no particle can be outside it, and the
    // pass over the bunch is skipped.
    const double S_exit = backward ? 0.0 : L;
    if (aperture.is_active())
      for (Bunch6d& bunch : beam)
        ZLV::for_each_alive(ZLV::any_partition, bunch, S_exit,
                            [&](Particle const& p, std::size_t) { return is_particle_inside_aperture(p); });
  } catch (...) {
    ZLV::rethrow_as_tracking_failure("Element::track_beam()");  // the failing part printed its reason
  }
  return result;
}
