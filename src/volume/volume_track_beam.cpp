// The volume as an element of a lattice: the s-based beam enters on s0 (s1
// when the lattice tracks backward), is tracked in time through the volume,
// and leaves as the bunches recorded on the far plane.  With tt_nsteps > 1
// the volume records the beam at tt_nsteps - 1 screen frames at equal steps
// of the reference path, one transport-table row each.

#include <iomanip>
#include <iostream>
#include <utility>

#include "runtime/messages.hpp"
#include "volume/volume.hpp"
#include "volume/volume_notices.hpp"

TransportTable Volume::track_beam(Beam& beam, bool backward) {
  screens.clear();
  TransportTable table;
  if (beam.empty()) return table;  // nothing to convert, nothing to take a reference from
  const IdleEffectsNotice notice(*this);  // one warning for the screen frames' runs and the run
  const bool autophasing = needs_autophase();
  BeamT B(beam, backward ? s1 : s0, backward);  // the working beam of the run
  if (!backward && autophasing) {
    if (verbosity > 0) ZLV::info() << "autophase() in progress...\n" << std::flush;
    const double P = autophase(B.front());
    if (verbosity > 0)
      ZLV::info() << "autophase() returned a final momentum = " << std::setprecision(3) << P << " MeV/c\n"
                  << std::flush;
  } else if (backward && autophasing) {
    ZLV::error() << "autophase's backtracking not yet implemented in Volume\n";
  }
  if (tt_nsteps > 1) {
    const double L = get_length();
    set_screen_frames(put_screen_frames(beam.front(), backward ? -L : L, static_cast<unsigned long>(tt_nsteps)));
  }
  // The s-based records are not read again (the result is the bunches of
  // the far plane): their storage goes before the run.  The working beam is
  // handed over and dropped when the run ends, before the far plane's
  // bunches are copied into beam.
  const std::size_t bunches = beam.size();
  Beam().swap(beam);
  ZLV::volume::say_particles_short_of_far_plane(*this, backward ? btrack_own(std::move(B)) : track_own(std::move(B)),
                                                backward);
  if (tt_nsteps > 1)
    for (int i = 1; i < tt_nsteps && std::size_t(i - 1) < beam_at_tt_screens.size(); ++i)
      table.append(beam_at_tt_screens[std::size_t(i - 1)]);
  // A run whose end time lay behind the beam's clock ended before it began
  // and recorded nothing, not even empty bunches: the lattice still gets
  // one bunch per bunch it handed in, empty, at the far plane.
  beam = Beam::copy_for_run(backward ? beam_at_s0 : beam_at_s1);
  if (beam.size() < bunches) {
    const double S_e = get_parent_lattice() ? get_S("entrance") : 0.0;
    Bunch6d empty(0);
    empty.set_S(backward ? S_e : S_e + get_length());
    beam.resize(bunches, empty);
  }
  return table;
}
