// A transport table of a script's own: one step per append, each step the
// statistics records of the bunches appended (one per bunch of a beam), read
// back as arrays with the columns a format of '%' keys names.  A value class
// owned by its proxy; bunches, beams and tables given to it are copied or
// read, never changed.  get_transport_table gives one (steps, values) array
// for tables of one bunch per step, a (bunches, steps, values) array for
// more (NaN in the rows of steps without that bunch), and (0, 0) for a table
// without steps.

%{
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "elements/transport_table.hpp"
%}

ZELVO_VALUE_CLASS(TransportTable)

// Methods that move or free the recorded steps.
ZELVO_CHANGES_STORAGE(TransportTable, clear)
ZELVO_CHANGES_STORAGE(TransportTable, append)

%feature("docstring") TransportTable "
A transport table of the script's own: each append adds one step holding
the statistics records of the bunches given (one per bunch of a beam); read
back as arrays whose columns a format of '%' keys names.  Lattices and
volumes keep one of these for every tracking run (get_transport_table).";
class TransportTable {
 public:
  %feature("docstring") TransportTable "TransportTable(): an empty table.  TransportTable(beam): a table of one step, the Beam or BeamT beam.";
  TransportTable();
  %extend {
    TransportTable(Beam const & beam) {
      std::unique_ptr<TransportTable> table(new TransportTable);
      table->append(beam);
      return table.release();
    }
    TransportTable(BeamT const & beam) {
      std::unique_ptr<TransportTable> table(new TransportTable);
      table->append(beam);
      return table.release();
    }
  }

  %feature("docstring") clear "Removes every step.";
  void clear();
  // One step; a bunch without a particle that the selector accepts adds
  // none, a beam always one.  A table adds all of its steps.
  %feature("docstring") append "
append(other): appends every step of the TransportTable other.
append(beam) or append(bunch): one step of the statistics of the Beam,
BeamT, Bunch6d or Bunch6dT given (a bunch without alive particles adds
none).";
  void append(TransportTable other);
  void append(Beam const & beam);
  void append(BeamT const & beam);
  void append(Bunch6d const & bunch);
  void append(Bunch6dT const & bunch);
  void append(Beam const & beam, ParticleSelector const & selector);
  void append(BeamT const & beam, ParticleSelector const & selector);
  void append(Bunch6d const & bunch, ParticleSelector const & selector);
  void append(Bunch6dT const & bunch, ParticleSelector const & selector);
  %feature("docstring") get_transport_table "
The statistics of every step, one column per '%' key of format (the keys of
Bunch6d_info.get_bunch_info, such as '%S %sigma_x %emitt_x', or of
Bunch6dT_info.get_bunch_info for a table of time-based steps; default
'%S %mean_x %mean_y %emitt_x %emitt_y', for time-based steps
'%t %mean_X %mean_Y %emitt_x %emitt_y'); an unknown key raises ValueError.
Returns a (steps, values) array [the units of the keys: S in m, ...] for
one bunch per step, a (bunches, steps, values) array for more (NaN for
steps without that bunch), and a (0, 0) array for no steps.";
  std::vector<MatrixNd> get_transport_table(char const * format) const;
  %extend {
    std::vector<MatrixNd> get_transport_table() const {
      // The rows read are the s-based steps, or the time-based ones when
      // there are none: the default is that of their record.
      const bool time_based = $self->get_steps().empty() && !$self->get_stepsT().empty();
      return $self->get_transport_table(time_based ? "%t %mean_X %mean_Y %emitt_x %emitt_y"
                                                   : "%S %mean_x %mean_y %emitt_x %emitt_y");
    }
  }
};
