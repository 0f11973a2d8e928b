#ifndef ZELVO_RF_RZ_STRUCTURE_HPP
#define ZELVO_RF_RZ_STRUCTURE_HPP

// What the standing- and travelling-wave structures share: a cylindrically
// symmetric RF field of |N| cells of length L, a sum of harmonics given by
// their coefficients a_j (V/m) and wave numbers kz_j, continued off the axis
// with the Bessel functions of k_r = sqrt|k^2 - kz^2| (k = omega, 1/mm; J
// for a propagating harmonic, I for an evanescent one).
//
// The analytic field (the derived structure's get_field_analytic) is
// evaluated once on a grid of 101 x trunc(101 |N|) nodes over
// [0, R] x [0, |N| L], node (i, l) at r = i R/100 and z = l |N| L/(nz - 1),
// shared by equal structures through the derived class's grid cache, and
// read by bicubic interpolation (zero outside the grid).  The radius
// R = 2.40483 c/(2 pi f) is also the circular aperture.  The element is the
// active region [z0, z1] along the structure (entrance at z0); the field is
// NaN outside the radius and zero outside the region; a static magnetic
// field (T) is added inside.  With the time factor e = exp(i phase),
// phase = (t - t0) omega + phi, the field is (Ez e, Er e, B_theta e), a grid
// of real nodes holding the imaginary part of B_theta.
//
// Node: Ez, Er (V/m) real and the imaginary part of B_theta (T)
// (StaticVector<3>: a standing wave), or the three complex values
// (StaticVector<3, fftwComplex<double>>: a travelling wave).
//
// Units: lengths given in m at the setters and getters, kept in mm;
// positions mm, times mm/c.

#include <cstddef>
#include <type_traits>
#include <vector>

#include "numerics/mesh2d.hpp"
#include "numerics/static_vector.hpp"
#include "rf/rf_field.hpp"
#include "runtime/constants.hpp"

template <class NodeT>
class RZ_Structure : public RF_Field {
 public:
  using Node = NodeT;
  using Grid = TMesh2d_CINT<Node>;

  using RF_Field::get_field;
  using RF_Field::track0_initialize;

  // An unset t0 becomes the earliest time of the alive particles of the
  // first bunch; then the field-integration set-up.
  void track0_initialize(Beam& beam, bool backward) override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  double get_length() const override { return (z1 - z0) / ZLV::mm_per_m; }  // m
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  ComplexField get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  std::vector<double> const& get_coefficients() const { return coefficients; }
  double get_cell_length() const { return L / ZLV::mm_per_m; }  // m
  double get_number_of_cells() const { return N; }
  double get_radius() const { return R / ZLV::mm_per_m; }  // m
  // The active region in m along the structure: z0 falls back to 0 when
  // negative or beyond z1, z1 to the full length |N| L when below z0 or
  // beyond the full length.
  void set_z0(double z_m);
  void set_z1(double z_m);
  double get_z0() const { return z0 / ZLV::mm_per_m; }
  double get_z1() const { return z1 / ZLV::mm_per_m; }
  // Added to the RF magnetic field inside the active region (T).
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = StaticVector<3>(Bx_T, By_T, Bz_T); }
  StaticVector<3> get_static_Bfield() const { return static_B; }

  // The analytic field at (r, z) mm, z along the pattern, in cylindrical
  // order (Er, 0, Ez, 0, B_theta, 0).
  virtual ComplexField get_field_analytic(double r_mm, double z_mm) const = 0;
  // The grid this structure reads (shared with equal structures); null
  // without coefficients.
  Grid const* get_grid() const { return grid; }

 protected:
  static constexpr std::size_t planes_per_cell = 101;  // grid planes per cell along z

  // No harmonics, no grid: zero field, zero length; 10 steps, end-field
  // kicks on.  class_name names the structure in the reference-time warning.
  explicit RZ_Structure(char const* class_name);

  // The checks every structure's input ends with: at least two grid planes
  // along z, finite coefficients (cls names the structure in the message).
  static void check_planes_and_coefficients(char const* cls, std::vector<double> const& coefficients,
                                            double number_of_cells);
  // The constructors' common start: the frequency (Hz), ceil(10 |N|) steps,
  // end-field kicks, the radius from the frequency, N and the coefficients.
  void set_up(double frequency_Hz, double number_of_cells, std::vector<double> const& coefficients_in);
  // The constructors' common end, once the grid is there: z1 = |N| L and
  // the circular aperture of radius R.
  void finish_set_up();
  // From the wave numbers kz (set by the derived structure): k_r, the
  // propagation flags (propagates(k, kz_j): J functions, else I) and the
  // plane count nz = trunc(101 |N|).
  void set_radial_wave_numbers(bool (*propagates)(double k, double kz_j));
  // Fills a new grid with the analytic field, in parallel over the radial
  // rows.
  void fill_grid(Grid& g) const;

  double z0 = 0, z1 = 0;  // active region along the structure, mm
  double L = 0;           // cell length, mm
  double R = 0;           // radius, mm
  double N = 0;           // number of cells (negative: shifted by L/2)
  std::vector<double> coefficients;  // a_j, V/m
  std::vector<double> kz, k_r;       // 1/mm
  std::vector<char> propagating;     // per harmonic: J (1) or I (0)
  StaticVector<3> static_B{0.0, 0.0, 0.0};  // T
  Grid const* grid = nullptr;
  std::size_t nz = 0;  // grid planes along z

 private:
  static constexpr bool real_nodes = std::is_same<NodeT, StaticVector<3>>::value;
  static Node node_of(ComplexField const& f);

  char const* class_name;
};

extern template class RZ_Structure<StaticVector<3>>;
extern template class RZ_Structure<StaticVector<3, fftwComplex<double>>>;

#endif
