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

%feature("docstring") Beam "
A train of s-based bunches (Bunch6d), tracked together through a Lattice;
the bunches are spaced in arrival time t [mm/c].  A value: every bunch given
to it is copied in.  Indexing and iteration give the bunches inside the
beam.";
class Beam {
 public:
  %feature("docstring") Beam "
Beam(): an empty beam.  Beam(bunch): one copy of the Bunch6d bunch.
Beam(n, bunch, dt_mm): a train of n copies of the bunch, each dt_mm [mm/c]
after the one before (mean times of the alive particles).";
  Beam(Bunch6d const & bunch);
  Beam(size_t n, Bunch6d const & bunch, double dt_mm);
  Beam();

  %feature("docstring") append "
append(bunch): a copy of the Bunch6d bunch at the end, unshifted.
append(bunch, dt_mm): a copy at the end, its times shifted so that its mean
time is dt_mm [mm/c] after that of the last bunch.
append(n, bunch, dt_mm): n such copies, each dt_mm [mm/c] after the one
before.";
  void append(Bunch6d bunch, double dt_mm);
  %extend {
    void append(size_t n, Bunch6d const & bunch, double dt_mm) { $self->append(n, Bunch6d(bunch), dt_mm); }
  }
  void append(Bunch6d const & bunch);
  %feature("docstring") size "Returns the number of bunches.";
  size_t size() const;
  %feature("docstring") load "Replaces the beam by the one in the file filename (written by save); True on success, otherwise the reason is printed and the beam stays as it was.  A bunch file is refused as such, and an SDDS or DST file (written by save_as_sdds_file or save_as_dst_file for other codes) as not a Zelvo file.  A file saved by a BeamT cannot be told apart (the format records no kind) and loads without a word, each bunch read as by Bunch6d.load.";
  bool load(char const * filename);
  %feature("docstring") save "Writes the beam (its bunch count and every bunch) to the file filename in the binary format; True when the whole file was written.";
  bool save(char const * filename) const;

  %extend {
    %feature("docstring") __len__ "len(beam): the number of bunches.";
    int __len__() { return zelvo_python::python_length($self->size()); }
    %feature("docstring") __getitem__ "beam[bunch_index]: the bunch at bunch_index (0 to len - 1) as a Bunch6d that refers to the bunch inside the beam; IndexError beyond.";
    Bunch6d & __getitem__(int bunch_index) { return (*$self)[(size_t)bunch_index]; }
    %feature("docstring") __iter__ "Iterates over the bunches in order, each a Bunch6d that refers to the bunch inside the beam.";
    void __iter__() { (void)$self; }
    // Empties the beam and keeps one copy of the bunch.
    %feature("docstring") __assign__ "Empties the beam and keeps one copy of the Bunch6d bunch; returns this beam.";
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

%feature("docstring") BeamT "
A train of time-based bunches (Bunch6dT), tracked together through a
Volume; the bunches are spaced along Z [mm].  A value: every bunch given to
it is copied in.  Indexing and iteration give the bunches inside the beam.";
class BeamT {
 public:
  %feature("docstring") BeamT "
BeamT(): an empty beam.  BeamT(bunch): one copy of the Bunch6dT bunch.
BeamT(beam): every Bunch6d of the Beam beam on the plane Z = 1000 S mm of
its own S, with the particle times as emission times.
BeamT(beam, frame, backward=False): the same on the plane z = 0 of the Frame
frame.
BeamT(n, bunch, dz_mm): a train of n copies of the bunch, each dz_mm [mm]
beyond the one before (mean Z of the alive particles).";
  BeamT(Beam const & beam);
  BeamT(Bunch6dT const & bunch);
  BeamT(Beam const & beam, Frame const & frame, bool backward = false);
  BeamT(size_t n, Bunch6dT const & bunch, double dz_mm);
  BeamT();

  %feature("docstring") append "
append(bunch): a copy of the Bunch6dT bunch at the end, unshifted.
append(bunch, dz_mm): a copy at the end, shifted so that its mean Z
is dz_mm [mm] beyond that of the last bunch.
append(n, bunch, dz_mm): n such copies, each dz_mm [mm] beyond the one
before.";
  void append(Bunch6dT bunch, double dz_mm);
  %extend {
    void append(size_t n, Bunch6dT const & bunch, double dz_mm) { $self->append(n, Bunch6dT(bunch), dz_mm); }
  }
  void append(Bunch6dT const & bunch);
  %feature("docstring") size "Returns the number of bunches.";
  size_t size() const;
  %feature("docstring") load "Replaces the beam by the one in the file filename (written by save); True on success, otherwise the reason is printed and the beam stays as it was.  A bunch file is refused as such, and an SDDS or DST file (written by save_as_sdds_file or save_as_dst_file for other codes) as not a Zelvo file.  A file saved by a Beam cannot be told apart (the format records no kind) and loads without a word, each bunch read as by Bunch6dT.load.";
  bool load(char const * filename);
  %feature("docstring") save "Writes the beam (its bunch count and every bunch) to the file filename in the binary format; True when the whole file was written.";
  bool save(char const * filename) const;

  %extend {
    %feature("docstring") __len__ "len(beam): the number of bunches.";
    int __len__() { return zelvo_python::python_length($self->size()); }
    %feature("docstring") __getitem__ "beam[bunch_index]: the bunch at bunch_index (0 to len - 1) as a Bunch6dT that refers to the bunch inside the beam; IndexError beyond.";
    Bunch6dT & __getitem__(int bunch_index) { return (*$self)[(size_t)bunch_index]; }
    %feature("docstring") __iter__ "Iterates over the bunches in order, each a Bunch6dT that refers to the bunch inside the beam.";
    void __iter__() { (void)$self; }
  }
};

ZELVO_RECORD_RESULTS_END(Bunch6dT)
