// Trains of bunches: Beam (s-based bunches, spacings in t, mm/c) and BeamT
// (time-based bunches, spacings in Z, mm).  Value classes: every bunch given
// to a constructor or to append is copied into the beam.  Bunches handed out
// by indexing and iteration, and the beam handed back by Beam.__assign__, are
// borrowed proxies (borrowed_proxies.i): they keep the beam alive, change it
// in place, and raise ReferenceError once the beam no longer holds their
// bunch.  No index counts from the end.

%{
#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
%}

ZELVO_VALUE_CLASS(Beam)
ZELVO_VALUE_CLASS(BeamT)

%typemap(check, noblock=1) int bunch_index {
  if ($1 < 0 || (std::size_t)$1 >= arg1->size()) SWIG_exception_fail(SWIG_IndexError, "Index out of range");
}
%typemap(out, noblock=1) Beam & __assign__ {
  (void)$1;
  $result = zelvo_python::new_refs(swig_obj[0], zelvo_python::Beam_itself, 0, 1, false);
  if (!$result) SWIG_fail;
}

// The count forms take a copy of their bunch first: the bunch may be one of
// this beam's own, which the appending would move.
ZELVO_RECORD_RESULTS(Bunch6d, zelvo_python::bunches_of_Beam)

// Methods that move or free the bunches.
ZELVO_CHANGES_STORAGE(Beam, append)
ZELVO_CHANGES_STORAGE(Beam, load)
ZELVO_CHANGES_STORAGE(Beam, __assign__)
ZELVO_CHANGES_STORAGE(BeamT, append)
ZELVO_CHANGES_STORAGE(BeamT, load)

class Beam {
 public:
  Beam(Bunch6d const & bunch);
  Beam(size_t n, Bunch6d const & bunch, double dt_mm);
  Beam();

  void append(Bunch6d bunch, double dt_mm);
  %extend {
    void append(size_t n, Bunch6d const & bunch, double dt_mm) { $self->append(n, Bunch6d(bunch), dt_mm); }
  }
  void append(Bunch6d const & bunch);
  size_t size() const;
  bool load(char const * filename);
  bool save(char const * filename) const;

  %extend {
    int __len__() { return zelvo_python::python_length($self->size()); }
    Bunch6d & __getitem__(int bunch_index) { return (*$self)[(size_t)bunch_index]; }
    void __iter__() { (void)$self; }
    // Empties the beam and keeps one copy of the bunch.
    Beam & __assign__(Bunch6d const & bunch) {
      Bunch6d copy(bunch);
      $self->clear();
      $self->push_back(std::move(copy));
      return *$self;
    }
  }
};

ZELVO_RECORD_RESULTS_END(Bunch6d)

ZELVO_RECORD_RESULTS(Bunch6dT, zelvo_python::bunches_of_BeamT)

class BeamT {
 public:
  BeamT(Beam const & beam);
  BeamT(Bunch6dT const & bunch);
  BeamT(Beam const & beam, Frame const & frame, bool backward = false);
  BeamT(size_t n, Bunch6dT const & bunch, double dz_mm);
  BeamT();

  void append(Bunch6dT bunch, double dz_mm);
  %extend {
    void append(size_t n, Bunch6dT const & bunch, double dz_mm) { $self->append(n, Bunch6dT(bunch), dz_mm); }
  }
  void append(Bunch6dT const & bunch);
  size_t size() const;
  bool load(char const * filename);
  bool save(char const * filename) const;

  %extend {
    int __len__() { return zelvo_python::python_length($self->size()); }
    Bunch6dT & __getitem__(int bunch_index) { return (*$self)[(size_t)bunch_index]; }
    void __iter__() { (void)$self; }
  }
};

ZELVO_RECORD_RESULTS_END(Bunch6dT)
