// An element's tracking call in phases, for containers that run several
// elements per particle (Element::tracks_each_particle_alone).  The phases do
// what Element::track_beam does for a schedule without events: the one
// stretch from step 0 to step N (N to 0 backward) for every alive particle,
// then the exit aperture, between track0_initialize and track0_finalize.

#include <algorithm>
#include <atomic>
#include <string>

#include "beam/beam.hpp"
#include "beam/record_columns.hpp"
#include "elements/element.hpp"
#include "elements/exception_reason.hpp"
#include "runtime/messages.hpp"

int Element::schedule_steps() const {
  warn_if_effects_idle();
  const int N = std::max({nsteps, sc_nsteps, tt_nsteps, cfx_nsteps});
  return N < 2 ? 1 : N;
}

void Element::warn_if_effects_idle() const {
  if (cfx_nsteps > 0 || collective_effects.empty()) {
    settle_notice("idle effects");
    return;
  }
  say_notice("idle effects", (name.empty() ? std::string("an element") : "element '" + name + "'") +
                                 " carries collective effects but no collective-effect step (cfx_nsteps = " +
                                 std::to_string(cfx_nsteps) +
                                 "): they are not applied; set_cfx_nsteps(n) with n > 0 applies them\n");
}

void Element::say_notice(char const* kind, std::string const& text) const {
  for (auto& said : notices_said)
    if (said.first == kind) {
      if (said.second == text) return;
      said.second = text;
      ZLV::warning() << text;
      return;
    }
  notices_said.emplace_back(kind, text);
  ZLV::warning() << text;
}

void Element::settle_notice(char const* kind) const {
  for (auto it = notices_said.begin(); it != notices_said.end(); ++it)
    if (it->first == kind) {
      notices_said.erase(it);
      return;
    }
}

std::uint64_t Element::next_pass() {
  static std::atomic<std::uint64_t> passes{0};
  return passes.fetch_add(1, std::memory_order_relaxed) + 1;  // never 0, the mark of no pass
}

void Element::begin_particle_map(Beam& beam, bool backward) {
  tracking_length_m = get_length();  // m, the one read of this call
  in_tracking_call = true;
  call_nsteps = schedule_steps();
  try {
    track0_initialize(beam, backward);
  } catch (...) {
    abandon_particle_map();
    ZLV::rethrow_as_tracking_failure("Element::track_beam()");
  }
  call_exit_aperture = aperture.is_active();
}

void Element::end_particle_map(Beam& beam, bool backward) {
  try {
    track0_finalize(beam, backward);
  } catch (...) {
    abandon_particle_map();
    ZLV::rethrow_as_tracking_failure("Element::track_beam()");
  }
  Element::abandon_particle_map();
}

void Element::abandon_particle_map() {
  in_tracking_call = false;
  tracking_length_m = 0;
  call_exit_aperture = false;
}

bool Element::map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const {
  bool lost = false;
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = records[i];
    if (!p.is_valid()) continue;
    map_particle(p, backward, part);
    if (!p.is_valid()) lost = true;
  }
  return lost;
}

bool Element::map_columns(RecordColumns& columns, bool backward, unsigned long part) const {
  columns.store();
  const bool lost = map_chunk(columns.records(), columns.size(), backward, part);
  columns.load(columns.records(), columns.size());
  return lost;
}
