#ifndef ZELVO_FIELDMAPS_TW_FIELD_HPP
#define ZELVO_FIELDMAPS_TW_FIELD_HPP

// The field of a travelling-wave accelerating structure computed from its RF
// properties along the length: the quality factor Q(z), the shunt impedance
// per length over Q, R(z) = r/Q (Ohm/m), and the group velocity g(z) = vg/c,
// each a profile from entrance (first node) to exit (last node), with the
// frequency f, the phase advance per cell psi and the number of cells N.  The
// cell length is L = psi/(2 pi) c/f, the phase velocity c.
//
// Map mode (constant input power P0): the steady-state on-axis field
//   |Ez|(z) = sqrt(omega R P0 / vg) exp(-int_0^z omega/(2 Q vg) dz'),
// phase falling by psi per cell, is sampled on trunc(100 N) nodes and the
// element is that cubic RF_FieldMap_1d (with optional linear end ramps).
//
// Filling mode (input power pulse P(t), sampled every T mm/c): the amplitude
// E(z, t) obeys the energy balance of the structure, W = E^2/(omega R),
// dW/dt + d(vg W)/dz = -omega W/Q, that is
//   dE/dt + g dE/dz = [g R'/(2R) - g'/2 - omega/(2Q)] E    (t in mm/c, z in mm)
// with E(0, t) = sqrt(omega R P(t)/vg) at the entrance; it is integrated by
// the explicit upwind scheme (100 sub-steps per pulse step, more where
// g dt would exceed the node spacing, so the scheme stays stable) into a
// table over (z, t) shared by all equal structures (the class-wide cache
// keyed by pulse, T, profiles, f, psi, N; not by the time offset).  The field
// at (z, t) reads the table at time index (t - t0 + offset)/T, clamped to the
// table; before the pulse it is zero, after the table its last column.  The
// off-axis field is the paraxial expansion of RF_FieldMap_1d applied to the
// synchronous wave E(z, t) exp(-i k z), k = omega/c, with its z-derivatives
// taken from the table's linear slope; the RF phase and the power scaling of
// the base take no part in this mode.
//
// get_length() is the map's window (map mode) or L N (filling mode).  Field
// evaluation is const, allocates nothing and takes no lock; the cache is
// locked only while structures are built (a second builder of the same key
// waits for the first).

#include <cstddef>
#include <memory>
#include <vector>

#include "fieldmaps/rf_field_map_1d.hpp"
#include "numerics/mesh1d.hpp"

class TW_Field : public RF_FieldMap_1d<ComplexMesh1d_CINT> {
 public:
  using Map = RF_FieldMap_1d<ComplexMesh1d_CINT>;

  // What determines a filling table.  Ordered member by member; meshes by
  // node count and values, doubles numerically with NaN after every number
  // (so that the order stays strict for any input).
  struct KEY {
    std::vector<double> pulse;  // W
    double T;                   // mm/c
    std::vector<double> Q, rQ, vg;
    double frequency;  // Hz
    double psi;        // rad
    double N;
    bool operator<(KEY const& o) const;
  };

  // E(z, t) in V/m: n_z rows (z_a = a dz) by n_t columns (t_i = i T), time fastest.
  struct Table {
    std::size_t n_z = 0, n_t = 0;
    std::vector<double> E;
    double operator()(std::size_t a, std::size_t i) const { return E[a * n_t + i]; }
  };

  // The default map (no field), map mode.
  TW_Field() = default;
  // Map mode: P0 (W), profiles, f (Hz), psi (rad), N cells, ramps of
  // 'fringe' cells at both ends.  Refused (message, ZLV::INPUT_ERROR): a
  // profile without nodes, fewer than two samples (N < 0.02), a frequency or
  // phase advance not positive and finite, a power that is not finite.  No
  // power (P0 <= 0, a negative one with a warning) gives a zero field: the
  // map computed for P_map = 1 W with P_actual = 0 W.
  TW_Field(double P0_W, Mesh1d const& Q, Mesh1d const& rQ, Mesh1d const& vg, double frequency_Hz,
           double phase_advance_rad, double number_of_cells, double fringe_cells = 0);
  // Filling mode: the pulse (W) at times 0, T, 2T, ... (mm/c), the time
  // offset (mm/c) added to t - t0.  Refused as map mode, and for an empty
  // pulse or one with a sample that is not finite, a pulse step not positive
  // and finite, or a group velocity that vanishes inside the structure (an
  // infinite filling time).  A negative power feeds no field.
  TW_Field(Mesh1d const& pulse_W, double T_mm, double time_offset_mm, Mesh1d const& Q, Mesh1d const& rQ,
           Mesh1d const& vg, double frequency_Hz, double phase_advance_rad, double number_of_cells);

  // The steady-state map of map mode.
  static Map init(double P0_W, Mesh1d const& Q, Mesh1d const& rQ, Mesh1d const& vg, double frequency_Hz,
                  double phase_advance_rad, double number_of_cells, double fringe_cells);

  ~TW_Field() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<TW_Field>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(TW_Field); }
  double get_length() const override;  // m
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  ComplexField get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  bool is_map_mode() const { return map_mode; }
  // The shared filling table (filling mode), null otherwise.
  Table const* get_table() const { return table; }
  double get_time_offset() const { return time_offset; }  // mm/c
  // Complete tables in the class-wide cache.
  static std::size_t field_table_size();

 private:
  ComplexField filling_field(double x, double y, double z, double t) const;

  Table const* table = nullptr;  // owned by the cache, valid until exit
  double total_length = 0;       // mm, L N
  double time_offset = 0;        // mm/c
  double dz = 0;                 // mm, L/100
  double T = 0;                  // mm/c, pulse step
  bool map_mode = true;
};

#endif
