#ifndef ZELVO_MAGNETS_SOLENOID_HPP
#define ZELVO_MAGNETS_SOLENOID_HPP

// A finite solenoid of n coaxial cylindrical current sheets between the radii
// R1 and R2, of length L, with the field B0 of the infinitely long solenoid of
// the same current density (B0 = mu0 times the surface current density).
//
// s-based tracking uses the hard-edge solenoid map of the central field B0
// (rotation and focusing with k = B0 Q c / (2 P), the fringe kicks of both
// ends included in every step), with path length, lifetime and spin; the
// map acts on the canonical momenta 1000 (Px, Py)/|P| (canonical_slopes.hpp),
// with the path length of the same Hamiltonian: symplectic.
//
// A solenoid of radius 0 (R1 = R2 = 0, as Solenoid(L, B0) builds it) is the
// hard-edge solenoid of that map everywhere: a uniform B0 along z between
// its ends at every radius, zero outside (B0/2 in the end planes).  Its
// end fields, Br = -(r/2) dBz/dz, are delta functions that no field value
// can carry: a Volume gives them as the kicks dP_perp = Q (dBz/2) (y, -x)
// where a particle crosses an end plane (dBz = +B0 into the field, -B0 out;
// volume/volume_hard_edges.hpp), so that it tracks the same map.
//
// Field queries of a solenoid with a radius use the field of the sheets,
// fringes included: exact, from
// complete elliptic integrals (the classic closed form of a finite current
// sheet, evaluated through Carlson's symmetric integrals of GSL), tabulated
// once per geometry on 501 x 1001 nodes in (r, z) over radii up to 2 R2 and
// the downstream half of the field, and interpolated bilinearly; points
// farther out are evaluated exactly.  The field is zero farther than F from
// an end, where the on-axis field of the mean sheet has fallen to 1e-4 of
// its central value.
//
// Units: L in m; B0 in T; radii and F in mm (given in m at the setters);
// field positions in mm (z from the entrance in get_field, from the centre
// in get_field_exact).

#include <memory>
#include <vector>

#include "elements/boundless.hpp"
#include "elements/element.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

class Solenoid : public Element, public Boundless {
 public:
  // 1/mu0 in A/(T m), as the current views of B0 use it.
  static constexpr double A_per_T_m = 795774.715023846;

  // Every member 0, one layer, no field table: the field is zero everywhere
  // until a setter builds it.
  Solenoid();
  // L (m), B0 (T), R1 = R2 = R (m); builds the table.
  explicit Solenoid(double L_m, double B0_T = 0, double R_m = 0);
  // n layers between R1 and R2 (m); n < 1 is refused (ZLV::fail) before
  // anything is built.
  Solenoid(double L_m, double B0_T, double R1_m, double R2_m, int n);

  // -------------------------------------------------------- derived state
  // Sheet radii, aperture (circular of radius R1, none when R1 = 0), F and
  // the field table.  Ctrl-C reaches the table's fill within a node.
  void init();
  // The fringe extent F (mm) from L and the mean radius (R1 + R2)/2.
  void set_F();
  double get_F() const { return F; }  // mm

  // --------------------------------------------------------------- field
  // (Br, Bz) in T of the current sheets at radius r >= 0 and axial position
  // z from the centre (mm).  Finite everywhere: on the edge of a sheet, where
  // Br diverges logarithmically, it takes its value at about 1e-8 sheet
  // radii from the edge.
  StaticVector<2> get_field_exact(double r_mm, double z_mm) const;
  using Element::get_field;
  // x, y, z in mm, z from the entrance; t plays no part; E = 0.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  // Radius 0: the hard-edge solenoid (see above).
  bool is_hard_edge() const { return R1 == 0 && R2 == 0; }

  // ------------------------------------------------- strength and geometry
  double get_B0() const { return B0; }  // T
  double get_KS(double P_over_q) const { return B0 / P_over_q * ZLV::MeV_per_T_m; }  // 1/m, P/q in MeV/c
  // B0 = KS P/q / 299.792458; rebuilds F and the table, keeps the aperture.
  void set_KS(double P_over_q, double KS);
  double get_inner_R() const { return R1 / ZLV::mm_per_m; }  // m
  double get_outer_R() const { return R2 / ZLV::mm_per_m; }  // m
  int get_nlayers() const { return n; }
  // Radii in m; everything is rebuilt, the aperture reset to R1.
  void set_R(double R1_m, double R2_m);
  void set_R(double R_m) { set_R(R_m, R_m); }
  // L in m; rebuilds F and the table, keeps the aperture.
  void set_length(double L_m);
  double get_length() const override { return L; }  // m

  // Ampere-turns B0 L / mu0 (A), and the current density B0 L / mu0 per m
  // of length and per mm of winding thickness; the setters rebuild F and the
  // table and keep the aperture.
  double get_max_current() const { return B0 * L * A_per_T_m; }
  void set_max_current(double I_A);
  double get_current_density() const { return B0 * L * A_per_T_m / ((R2 - R1) * L); }
  void set_current_density(double j);

  // ------------------------------------------------------------ tracking
  // The hard-edge map over steps start_step .. end_step of nsteps.
  void track0(Particle& p, int start_step, int end_step, int nsteps, unsigned long part) const override;
  std::type_info const& tracked_alone_class() const override { return typeid(Solenoid); }
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  ~Solenoid() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Solenoid>(*this); }

  static constexpr unsigned nr = 501;   // table nodes in r over [0, 2 R2]
  static constexpr unsigned nz = 1001;  // table nodes in z over [0, F + L/2]

 private:
  double L = 0;   // m
  double B0 = 0;  // T
  double F = 0;   // mm
  double R1 = 0;  // mm
  double R2 = 0;  // mm
  std::vector<double> radii;  // n + 1 sheet boundaries, mm
  int n = 1;
  TMesh2d_LINT<StaticVector<2>> table;  // (Br, Bz) in T

  // F and the table of the current L, B0 and radii; the table is replaced
  // only once complete (an interrupt midway leaves the old one).
  void rebuild();
  // Runs change (new parameters and their rebuild); when it fails (an
  // interrupt during the rebuild) every parameter, F and the aperture are
  // put back, so the solenoid stays as it was.
  template <class Change>
  void rebuild_after(Change&& change);
  bool has_table() const { return table.size1() == nr && table.size2() == nz; }
};

#endif
