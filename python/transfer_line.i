// The transfer line: a beamline section given by its optics alone (Twiss
// functions, phase advances and dispersion along s, the chromaticities and
// the momentum compaction), from a table or from a twiss-table file.
//
// The table is a (rows, 7..11) float64 array: S (m), beta_x (m), alpha_x,
// mu_x (units of 2 pi), beta_y (m), alpha_y, mu_y, then optionally D_x (m),
// D_px, D_y (m), D_py; it is copied.  P is the reference momentum in MeV/c;
// a file read with P = -1 (or without P) takes it from its "PC" header.  A
// table that cannot be used (no rows, another column count, values not
// finite, S not increasing) raises ValueError; a file that cannot be read
// raises OSError, one that cannot be used ValueError.  The line has no
// setters: it is replaced as a whole by __assign__.

%{
#include "elements/transfer_line.hpp"
%}

ZELVO_SHARED_CLASS(TransferLine)

// new_TransferLine with one argument: the copy when it is None (the
// null-reference error) or a transfer line, the file name otherwise.
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_POINTER) TransferLine const & o {
  $1 = $input == Py_None || SWIG_CheckState(SWIG_ConvertPtr($input, 0, $descriptor(std::shared_ptr< TransferLine > *), 0));
}

%feature("docstring") TransferLine "
A beamline section described by its optics alone: Twiss functions, phase
advances and dispersion along s, the chromaticities and the momentum
compaction, from a table or a twiss-table file.  Particles are mapped
through it by the linear transfer matrices of those functions, with
chromatic phase shifts.  No setters: replace it as a whole with
__assign__.";
class TransferLine : public Element {
 public:
  %feature("docstring") TransferLine "
TransferLine(T, P, DQ1, DQ2, ALFA) or TransferLine(T, P): from the
table T [m, m, 1, 1, m, 1, 1, m, 1, m, 1] with the columns S, beta_x, alpha_x,
mu_x (units of 2 pi), beta_y, alpha_y, mu_y, then optionally D_x, D_px, D_y,
D_py (7 to 11 columns); P [MeV/c] the reference momentum, DQ1, DQ2 [1] the
horizontal and vertical chromaticities, ALFA [1] the momentum compaction.
TransferLine(file, P=-1): from a twiss-table file (P -1: the momentum of its
'PC' header).  Rows of equal S, the optics before and after thin elements
there, keep the last (the optics after them, at the end of the line those
it hands on), except at the start, where the first row is the line's
entrance.  TransferLine(other): a copy.  TransferLine(): an empty line
that leaves particles unchanged.  A table of no rows or of another column
count raises ValueError; a file that cannot be opened or read raises
OSError, one that cannot be used (a required column missing, cut inside a
row) ValueError, with the reason.";
  TransferLine(MatrixNd const & T, double P, double DQ1, double DQ2, double ALFA);
  TransferLine(MatrixNd const & T, double P);
  TransferLine(std::string const & file, double P);
  TransferLine(std::string const & file);
  TransferLine(TransferLine const & o);
  TransferLine();
  virtual ~TransferLine();

  %feature("docstring") path_from_optics "
Whether the path length (and so the time of flight) comes from the table's
own optics and bends, as for a line read from a file whose momentum
compaction ALFA is zero or absent, rather than from ALFA.
Returns a bool [1].";
  bool path_from_optics() const;

  %extend {
    // Takes the element settings, the table, P, DQ1, DQ2, ALFA and the
    // recorded entrance optics of 'other'; this line stays the same object.
    %feature("docstring") __assign__ "Takes the settings, the table, P, DQ1, DQ2, ALFA and the entrance optics of the TransferLine other; this line stays the same object.";
    void __assign__(TransferLine const & other) { *$self = other; }
  }
};
