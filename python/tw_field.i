// A travelling-wave accelerating structure built from its cell properties:
// profiles (one-dimensional arrays, first value at the entrance, last at the
// exit, one value for a constant) of the quality factor Q, the shunt
// impedance over Q (Ohm/m) and the group velocity over c, the frequency (Hz),
// the phase advance per cell (rad) and the number of cells; the cell length
// is phase advance/(2 pi) c/frequency.
//   TW_Field(P, Q, rQ, vg, f, psi, N[, ramp])    constant input power P (W), the
//                                                steady on-axis field as a cubic
//                                                1-D map, end ramps of 'ramp' cells
//   TW_Field(P_t, dt, offset, Q, rQ, vg, f, psi, N)  input power P(t) (W) sampled
//                                                every dt (mm/c): the field fills the
//                                                structure; read at (t - t0 + offset)/dt
//   TW_Field()                                   no field, length 0
// Equal time-dependent structures share one field table (the offset is not
// part of it).  A TW_Field is a cubic 1-D map: the functions of that class
// and of its bases take it.  Field queries: x, y, z in mm (z from the
// entrance), t in mm/c; [E (V/m), B (T)] as two arrays of shape (3,).

%{
#include "fieldmaps/tw_field.hpp"
%}

ZELVO_SHARED_CLASS(TW_Field)

%feature("docstring") TW_Field "
A travelling-wave accelerating structure built from its cell properties:
profiles (1-D arrays from entrance to exit, or one value for a constant) of
the quality factor Q, the shunt impedance over Q rQ [Ohm/m] and the group
velocity vg [c], the frequency [Hz], the phase advance per cell [rad] and
the number of cells (cell length: phase advance/(2 pi) c/f).  Steady with a
constant input power, or filling with a power pulse.  A cubic 1-D RF map:
the functions of RF_FieldMap_1d_CINT take it.";
class TW_Field : public RF_FieldMap_1d< ComplexMesh1d_CINT > {
 public:
  %feature("docstring") TW_Field "
TW_Field(P0_W, Q, rQ, vg, frequency_Hz, phase_advance_rad, number_of_cells,
fringe_cells=0): the steady field for the input power P0_W [W]; Q [1],
rQ [Ohm/m], vg [c] profiles; frequency_Hz [Hz]; phase_advance_rad [rad];
number_of_cells [1]; fringe_cells [1] cells of end ramps.
TW_Field(pulse_W, T_mm, time_offset_mm, Q, rQ, vg, frequency_Hz,
phase_advance_rad, number_of_cells): the structure filling with the input
power pulse pulse_W [W] sampled every T_mm [mm/c], read at
(t - t0 + time_offset_mm)/T, time_offset_mm [mm/c].
TW_Field(): no field, length 0.";
  TW_Field(double P0_W, Mesh1d const & Q, Mesh1d const & rQ, Mesh1d const & vg, double frequency_Hz,
           double phase_advance_rad, double number_of_cells, double fringe_cells = 0);
  TW_Field(Mesh1d const & pulse_W, double T_mm, double time_offset_mm, Mesh1d const & Q, Mesh1d const & rQ,
           Mesh1d const & vg, double frequency_Hz, double phase_advance_rad, double number_of_cells);
  TW_Field();
  virtual ~TW_Field();

  %feature("docstring") get_length "Returns the length of the structure [m].";
  virtual double get_length() const;  // m
  %feature("docstring") get_field_complex "
The complex field at x_mm, y_mm, z_mm [mm] (z from the entrance)
and t_mm [mm/c], whose real parts are the field at t.
Returns [E, B] as two complex (3,) arrays [V/m, T].";
  virtual std::pair< StaticVector< 3,fftwComplex< double > >,StaticVector< 3,fftwComplex< double > > >
  get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const;
  %feature("docstring") get_field "
The field at x_mm, y_mm, z_mm [mm] (z from the entrance) and t_mm [mm/c].
Returns [E, B] as two (3,) arrays [V/m, T].";
  virtual std::pair< StaticVector< 3 >,StaticVector< 3 > > get_field(double x_mm, double y_mm, double z_mm,
                                                                     double t_mm) const;
};
