// What a Volume records at its screens and the tools that track a reference
// particle through it (volume/volume.hpp): the bunches recorded at the
// placed Screen elements and at the screen frames along the reference path,
// the table from the screens, the path length, autophasing of the placed RF
// elements and the planes set a path length apart.
//
// Units: path lengths in m; momenta in MeV/c; the table from the screens in
// the s-based units of its format's tokens (S in m, x and y in mm).
//
// Every call that tracks (the path length, autophase, the plane setters)
// runs the integrator, with the interpreter lock given up while its workers
// may call Python, and is refused while the volume tracks already.

// Results read from the volume: refused while it tracks.
ZELVO_USES_VOLUME(Volume::get_transport_table_from_screens)
ZELVO_USES_VOLUME(Volume::get_beam_at_screens)
ZELVO_USES_VOLUME(Volume::get_bunch_at_screens)
ZELVO_USES_VOLUME(Volume::get_beam_at_tt_screens)
ZELVO_USES_VOLUME(Volume::get_bunch_at_tt_screens)
ZELVO_VOLUME_RUN(Volume::get_path_length)
ZELVO_VOLUME_RUN(Volume::autophase)
ZELVO_VOLUME_RUN(Volume::set_s0_from_s1)
ZELVO_VOLUME_RUN(Volume::set_s1_from_s0)

%extend Volume {
  // One row per placed Screen, in placement order, from its recorded
  // bunches: 2-D for one bunch, 3-D (bunch, row, column) for several, (0, 0)
  // without rows.
  %feature("docstring") get_transport_table_from_screens "
A table of one row per placed Screen, in placement order, from its recorded
bunches, one column per '%' key of format (s-based keys, such as
'%S %sigma_x').
Returns a (rows, values) array [the units of the keys: S in m, ...] for one
bunch, a (bunches, rows, values) array for several, (0, 0) without rows.";
  std::vector< MatrixNd > get_transport_table_from_screens(char const * format) const {
    return $self->get_transport_table_from_screens(format);
  }
  std::vector< MatrixNd > get_transport_table_from_screens() const {
    return $self->get_transport_table_from_screens();
  }
  // One Beam per placed Screen (per screen frame), one bunch per tracked
  // bunch; the first bunch of every such Beam that holds one.
  %feature("docstring") get_beam_at_screens "Returns one Beam per placed Screen (one bunch per tracked bunch) of the last run, as a list.";
  std::vector< Beam > get_beam_at_screens() const { return $self->get_beam_at_screens(); }
  %feature("docstring") get_bunch_at_screens "Returns the first bunch recorded at each placed Screen in the last run, as a list of Bunch6d.";
  std::vector< Bunch6d > get_bunch_at_screens() const { return $self->get_bunch_at_screens(); }
  %feature("docstring") get_beam_at_tt_screens "Returns one Beam per screen frame along the reference path of the last run, as a list.";
  std::vector< Beam > get_beam_at_tt_screens() const { return $self->get_beam_at_tt_screens(); }
  %feature("docstring") get_bunch_at_tt_screens "Returns the first bunch recorded at each screen frame along the reference path, as a list of Bunch6d.";
  std::vector< Bunch6d > get_bunch_at_tt_screens() const { return $self->get_bunch_at_tt_screens(); }

  // m: the path of the bunch's reference particle from s0 to s1 (from s1
  // back to s0 when dt_mm < 0).
  %feature("docstring") get_path_length "
Tracks the reference particle of the bunch from s0 to s1 (back when dt_mm <
0).
Returns its path length [m].";
  double get_path_length(Bunch6d const & bunch) { return $self->get_path_length(bunch); }

  // Phases the RF elements of unset t0 to the crest for the reference
  // particle of the bunch; the momentum it leaves s1 with (MeV/c, NaN when
  // it does not).  The particle form returns nothing.
  %feature("docstring") autophase "
Phases the RF elements of unset t0 to the crest for the reference particle
of the Bunch6d or Bunch6dT given (or the Particle reference), with the
TrackingOptions options for this call when given: one after another in the
order the reference particle meets them, each with the ones met before it
phased and the ones after it absent.
Returns the momentum it leaves s1 with [MeV/c] (NaN when it does not); the
Particle form returns None.";
  void autophase(Particle const & reference) { $self->autophase(reference); }
  double autophase(Bunch6d const & bunch) { return $self->autophase(bunch); }
  double autophase(Bunch6d const & bunch, TrackingOptions const & options) { return $self->autophase(bunch, options); }
  double autophase(Bunch6dT const & bunch) { return $self->autophase(bunch); }
  double autophase(Bunch6dT const & bunch, TrackingOptions const & options) {
    return $self->autophase(bunch, options);
  }

  // The plane a path length (m) along the reference path from the other
  // one; a length the particle does not travel raises and keeps the plane.
  %feature("docstring") set_s0_from_s1 "Sets s0 at the path length L_m [m] before s1 along the reference path of the bunch; a length the particle does not travel raises and keeps the plane.";
  void set_s0_from_s1(Bunch6d const & bunch, double L_m) { $self->set_s0_from_s1(bunch, L_m); }
  %feature("docstring") set_s1_from_s0 "Sets s1 at the path length L_m [m] after s0 along the reference path of the bunch; a length the particle does not travel raises and keeps the plane.";
  void set_s1_from_s0(Bunch6d const & bunch, double L_m) { $self->set_s1_from_s0(bunch, L_m); }
}
