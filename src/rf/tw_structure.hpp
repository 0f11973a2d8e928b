#ifndef ZELVO_RF_TW_STRUCTURE_HPP
#define ZELVO_RF_TW_STRUCTURE_HPP

// A travelling-wave accelerating structure: a periodic structure with phase
// advance psi per cell at frequency f has cells of length L = psi/k
// (k = omega, 1/mm), and its field is a sum of space harmonics
// n = h, h + 1, ... of amplitudes a_j (V/m), kz_j = (2 pi (h + j) + psi)/L,
// each the cylindrically symmetric solution of Maxwell's equations with
// the time factor exp(i phi):
//   Ez = -i sum a_j Z0(k_r r) exp(-i kz_j z),
//   Er = r sum a_j kz_j W(k_r r) exp(-i kz_j z),
//   B_theta = r sum (a_j k/c) W(k_r r) exp(-i kz_j z),
// k_r = sqrt|k^2 - kz^2|, W(xi) = Z1(xi)/xi, Z = J where |k/kz| >= 1 and I
// otherwise (the backward harmonic h = -1, for example).  On the axis the
// synchronous harmonic (kz = k) gives Re(Ez e^{i phi}) = a0 sin(phi - k z):
// a particle at the speed of light sees a constant phase and gains a0 D
// over a length D on crest.  A negative N shifts the pattern by half a cell.
//
// Grid (complex Ez, Er, B_theta on 101 x trunc(101 |N|) nodes), cache,
// radius, aperture, active region and refusals as for SW_Structure; the
// key is (coefficients, h, frequency, psi, N).  A phase advance that is not
// positive and finite is refused too.

#include <memory>
#include <vector>

#include "rf/grid_cache.hpp"
#include "rf/rf_field.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/static_vector.hpp"

namespace rf_structure {
struct Rebuild;
}

class TW_Structure : public RF_Field {
 public:
  struct KEY {
    std::vector<double> coefficients;  // V/m
    int first_harmonic = 0;
    double frequency_Hz = 0;
    double phase_advance = 0;  // rad per cell
    double number_of_cells = 0;
    bool operator<(KEY const& o) const;
  };
  // Ez, Er (V/m), B_theta (T): complex.
  using Node = StaticVector<3, fftwComplex<double>>;
  using Grid = TMesh2d_CINT<Node>;
  static GridCache<KEY, Grid> field_table;

  // No harmonics, no grid: zero field, zero length.
  TW_Structure();
  // Amplitudes (V/m) of the harmonics first_harmonic, first_harmonic + 1, ...;
  // frequency (Hz), phase advance per cell (rad), number of cells.
  TW_Structure(std::vector<double> const& coefficients, int first_harmonic, double frequency_Hz,
               double phase_advance_rad, double number_of_cells);
  TW_Structure(double coefficient, int first_harmonic, double frequency_Hz, double phase_advance_rad,
               double number_of_cells)
      : TW_Structure(std::vector<double>{coefficient}, first_harmonic, frequency_Hz, phase_advance_rad,
                     number_of_cells) {}

  using RF_Field::get_field;
  using RF_Field::track0_initialize;

  void track0_initialize(Beam& beam, bool backward) override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  ~TW_Structure() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<TW_Structure>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(TW_Structure); }
  double get_length() const override { return (z1 - z0) / ZLV::mm_per_m; }  // m
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  ComplexField get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  void set_coefficients(std::vector<double> const& coefficients, int first_harmonic);
  std::vector<double> const& get_coefficients() const { return coefficients; }
  int get_first_harmonic() const { return h; }
  double get_phase_advance() const { return psi; }              // rad
  double get_cell_length() const { return L / ZLV::mm_per_m; }  // m, psi/k
  double get_number_of_cells() const { return N; }
  double get_radius() const { return R / ZLV::mm_per_m; }  // m
  void set_z0(double z_m);
  void set_z1(double z_m);
  double get_z0() const { return z0 / ZLV::mm_per_m; }
  double get_z1() const { return z1 / ZLV::mm_per_m; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = StaticVector<3>(Bx_T, By_T, Bz_T); }
  StaticVector<3> get_static_Bfield() const { return static_B; }

  // The analytic field at (r, z) mm in cylindrical order (Er, 0, Ez, 0, B_theta, 0).
  ComplexField get_field_analytic(double r_mm, double z_mm) const;
  Grid const* get_grid() const { return grid; }

 private:
  friend struct rf_structure::Rebuild;  // the setters' rebuild on a copy
  static void check_input(std::vector<double> const& coefficients, double frequency_Hz, double psi,
                          double number_of_cells, bool geometry);
  void update_variables();
  void init_field();

  double z0 = 0, z1 = 0;  // mm
  double psi = 0;         // rad per cell
  double L = 0;           // psi/k, mm
  double R = 0;           // mm
  int h = 0;              // first harmonic
  double N = 0;
  std::vector<double> coefficients;
  std::vector<double> kz, k_r;  // 1/mm
  std::vector<char> propagating;
  StaticVector<3> static_B{0.0, 0.0, 0.0};
  Grid const* grid = nullptr;
  std::size_t nz = 0;
};

#endif
