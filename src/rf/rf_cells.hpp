#ifndef ZELVO_RF_RF_CELLS_HPP
#define ZELVO_RF_RF_CELLS_HPP

// What the pillbox cavity and the standing- and travelling-wave structures
// share, whatever their grids: |N| cells of length L with the radius
// R = 2.40483 c/(2 pi f) (also the circular aperture), the active region
// [z0, z1] along the cells (the element's entrance at z0), the static
// magnetic field added inside, the radial wave numbers of their harmonics
// (k_r = sqrt|k^2 - kz^2|, k = omega in 1/mm; J for a propagating harmonic,
// I for an evanescent one) and the count of grid planes along z,
// trunc(101 |N|).
//
// Units: lengths given in m at the setters and getters, kept in mm;
// positions mm, times mm/c.

#include <cstddef>
#include <vector>

#include "numerics/static_vector.hpp"
#include "rf/rf_field.hpp"
#include "runtime/constants.hpp"

class RF_Cells : public RF_Field {
 public:
  using RF_Field::track0_initialize;

  // An unset t0 becomes the earliest time of the alive particles of the
  // first bunch; then the field-integration set-up.
  void track0_initialize(Beam& beam, bool backward) override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  double get_length() const override { return (z1 - z0) / ZLV::mm_per_m; }  // m

  double get_cell_length() const { return L / ZLV::mm_per_m; }  // m
  double get_number_of_cells() const { return N; }
  double get_radius() const { return R / ZLV::mm_per_m; }  // m
  // The active region in m along the cells: z0 falls back to 0 when
  // negative or beyond z1, z1 to the full length |N| L when below z0 or
  // beyond the full length.
  void set_z0(double z_m);
  void set_z1(double z_m);
  double get_z0() const { return z0 / ZLV::mm_per_m; }
  double get_z1() const { return z1 / ZLV::mm_per_m; }
  // Added to the RF magnetic field inside the active region (T).
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = StaticVector<3>(Bx_T, By_T, Bz_T); }
  StaticVector<3> get_static_Bfield() const { return static_B; }

 protected:
  static constexpr std::size_t planes_per_cell = 101;  // grid planes per cell along z

  // No cells: zero length; 10 steps, end-field kicks on.  class_name names
  // the element in the reference-time warning.
  explicit RF_Cells(char const* class_name);

  // The constructors' common start: the frequency (Hz), ceil(10 |N|) steps,
  // end-field kicks, the radius from the frequency and N.
  void set_up(double frequency_Hz, double number_of_cells);
  // The constructors' common end, once the grid is there: z1 = |N| L and
  // the circular aperture of radius R.
  void finish_set_up();
  // From the wave numbers kz (set by the derived element): k_r, the
  // propagation flags (propagates(k, kz_j): J functions, else I) and the
  // plane count nz = trunc(101 |N|).
  void set_radial_wave_numbers(bool (*propagates)(double k, double kz_j));

  double z0 = 0, z1 = 0;  // active region along the cells, mm
  double L = 0;           // cell length, mm
  double R = 0;           // radius, mm
  double N = 0;           // number of cells (negative: shifted by L/2)
  std::vector<double> kz, k_r;    // per harmonic, 1/mm
  std::vector<char> propagating;  // per harmonic: J (1) or I (0)
  StaticVector<3> static_B{0.0, 0.0, 0.0};  // T
  std::size_t nz = 0;  // grid planes along z
  char const* class_name;
};

#endif
