// Finding and moving the elements placed in a Volume (volume/volume.hpp),
// and the volumes of a Lattice.
//
// Typed queries return new lists of proxies of the class asked for, each
// sharing its element with the volume (a Corrector found among the
// multipoles is a Multipole proxy); they read the volume's own placements
// and do not descend into a lattice or volume placed as one element.  The
// monitors (Bpm) are a list of their own: get_bpms and get_nbpms read it,
// integer indexing does not count it, name patterns search it after the
// other placements.  A lattice's typed queries (lattice.i) take the
// elements placed directly in its volumes; Lattice.get_volumes lists the
// volumes of the lattice tree.
//
// Scattering: standard deviations sx, sy, sz in mm and sroll, spitch, syaw
// in mrad, about the reference point "entrance" (default), "center" or
// "exit"; type names "bpm", "sbend", "volume", "lattice", "absorber",
// "solenoid", "sextupole", "multipole" (correctors included), "corrector",
// "quadrupole", "rf_element".  A type without placements gives a warning.
// Both are refused while the volume tracks or another running call holds it.

%{
#include <stdexcept>

#include "diagnostics/bpm.hpp"
#include "magnets/coil.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "magnets/quadrupole.hpp"
#include "rf/rf_field.hpp"
#include "diagnostics/screen.hpp"
#include "magnets/sextupole.hpp"
#include "magnets/solenoid.hpp"
#include "volume/volume.hpp"
%}

ZELVO_CHANGES_VOLUME(Volume::scatter_elements)
ZELVO_CHANGES_VOLUME(Volume::align_elements)

%define ZELVO_VOLUME_TYPED_QUERY(T, NAME)
  std::vector< std::shared_ptr< T > > NAME() { return $self->NAME(); }
  std::vector< std::shared_ptr< T > > NAME() const { return $self->NAME(); }
%enddef

%extend Volume {
  %feature("docstring") get_rf_elements "Returns every RF element placed in the volume itself (not inside a lattice or volume placed as one element) as a list of RF_Field objects sharing the elements.";
  ZELVO_VOLUME_TYPED_QUERY(RF_Field, get_rf_elements)
  %feature("docstring") get_quadrupoles "Returns every quadrupole placed in the volume itself (not inside a lattice or volume placed as one element) as a list of Quadrupole objects sharing the elements.";
  ZELVO_VOLUME_TYPED_QUERY(Quadrupole, get_quadrupoles)
  %feature("docstring") get_multipoles "Returns every multipole (correctors included) placed in the volume itself (not inside a lattice or volume placed as one element) as a list of Multipole objects sharing the elements.";
  ZELVO_VOLUME_TYPED_QUERY(Multipole, get_multipoles)
  %feature("docstring") get_sextupoles "Returns every sextupole placed in the volume itself (not inside a lattice or volume placed as one element) as a list of Sextupole objects sharing the elements.";
  ZELVO_VOLUME_TYPED_QUERY(Sextupole, get_sextupoles)
  %feature("docstring") get_correctors "Returns every corrector placed in the volume itself (not inside a lattice or volume placed as one element) as a list of Corrector objects sharing the elements.";
  ZELVO_VOLUME_TYPED_QUERY(Corrector, get_correctors)
  %feature("docstring") get_solenoids "Returns every solenoid placed in the volume itself (not inside a lattice or volume placed as one element) as a list of Solenoid objects sharing the elements.";
  ZELVO_VOLUME_TYPED_QUERY(Solenoid, get_solenoids)
  %feature("docstring") get_screens "Returns every screen placed in the volume itself (not inside a lattice or volume placed as one element) as a list of Screen objects sharing the elements.";
  ZELVO_VOLUME_TYPED_QUERY(Screen, get_screens)
  %feature("docstring") get_coils "Returns every coil placed in the volume itself (not inside a lattice or volume placed as one element) as a list of Coil objects sharing the elements.";
  ZELVO_VOLUME_TYPED_QUERY(Coil, get_coils)
  %feature("docstring") get_bpms "Returns every beam position monitor placed in the volume itself (not inside a lattice or volume placed as one element) as a list of Bpm objects sharing the elements.";
  ZELVO_VOLUME_TYPED_QUERY(Bpm, get_bpms)
  %feature("docstring") get_ncorrectors "Returns the number of correctors placed (the length of get_correctors()).";
  size_t get_ncorrectors() const { return $self->get_ncorrectors(); }
  %feature("docstring") get_nbpms "Returns the number of monitors placed (the length of get_bpms()).";
  size_t get_nbpms() const { return $self->get_nbpms(); }

  // The placed elements whose name matches the shell pattern: one element,
  // or a list of all matches (placements, then monitors; empty when none).
  %feature("docstring") get_elements_by_name "Returns the placed element whose name matches the shell pattern as its own class, or a list of every match (placements, then monitors; empty when none).";
  std::vector< std::shared_ptr< Element > > get_elements_by_name(char const * pattern) const {
    return $self->get_elements_by_name(pattern);
  }
  std::vector< std::shared_ptr< Element > > get_elements_by_name(char const * pattern) {
    return $self->get_elements_by_name(pattern);
  }

  // The element of placement i (0 .. size() - 1, monitors not counted), or
  // the elements matching a name pattern.
  %feature("docstring") __getitem__ "volume[i]: the element of placement i (0 to size() - 1, monitors not counted) as its own class; RuntimeError outside.  volume['pattern']: as get_elements_by_name.";
  std::shared_ptr< Element > __getitem__(int i) {
    if (i < 0 || (std::size_t)i >= $self->size()) throw std::out_of_range("error: index out of range");
    return $self->get_element_placements()[(std::size_t)i].element;
  }
  std::vector< std::shared_ptr< Element > > __getitem__(char const * pattern) {
    return $self->get_elements_by_name(pattern);
  }

  %feature("docstring") scatter_elements "
Misaligns the placements (all, or those of type: 'bpm', 'sbend', 'volume',
'lattice', 'absorber', 'solenoid', 'sextupole', 'multipole', 'corrector',
'quadrupole' or 'rf_element') by Gaussian offsets of the module's
generator: sx_mm, sy_mm, sz_mm [mm] and sroll_mrad, spitch_mrad, syaw_mrad [mrad]
standard deviations, about reference.";
  void scatter_elements(std::string const & type, double sx_mm, double sy_mm, double sz_mm, double sroll_mrad,
                        double spitch_mrad, double syaw_mrad, std::string const & reference = "entrance") {
    $self->scatter_elements(type, sx_mm, sy_mm, sz_mm, sroll_mrad, spitch_mrad, syaw_mrad, reference);
  }
  void scatter_elements(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                        double syaw_mrad, std::string const & reference = "entrance") {
    $self->scatter_elements(sx_mm, sy_mm, sz_mm, sroll_mrad, spitch_mrad, syaw_mrad, reference);
  }
  %feature("docstring") align_elements "Puts the placements (all, or those of type) back at their nominal positions.";
  void align_elements(std::string const & type) { $self->align_elements(type); }
  void align_elements() { $self->align_elements(); }

  %pythoncode %{
    def __iter__(self):
        """The placed elements in order (monitors not), each as its own class."""
        for i in range(self.size()):
            yield self[i]
  %}
}
