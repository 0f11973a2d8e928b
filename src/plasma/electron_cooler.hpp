#ifndef ZELVO_PLASMA_ELECTRON_COOLER_HPP
#define ZELVO_PLASMA_ELECTRON_COOLER_HPP

// An electron cooler for s-based tracking: a length of electron beam (the
// Plasma it inherits: density and mean momentum on a mesh over an elliptical
// cross-section, thermal spreads, a static magnetic field B) through which
// the ions of the tracked beam pass.
//
// The cooler is cut into nsteps equal steps of dS = L/nsteps.  In each step
// an alive ion inside the electron beam (tested at the step's midpoint,
// reached through B) feels the cooling force of the local electrons, the sum
// of three collision regimes with their Coulomb logarithms (Derbenev and
// Skrinsky; Parkhomchuk's impact parameters):
//   F = K [Lu <D/|D|^3>_3D + Li <(t,u)/r^3>_long + Ll <large>_long],
//   K = -4 pi n kappa^2/(gamma_e mu),  kappa = Q Q_e e^2/(4 pi eps0),
// the velocity integrands read from the CoolingForce tables of the electron
// spreads (shared by every cooler with the same spreads, built once per
// process).  The force is formed in the electrons' rest frame (the
// unmagnetized part) or in the frame drifting along B with them (the
// magnetized parts) and carried back to the laboratory as a four-force; the
// ion then moves over dS through B with the force as an equivalent uniform
// electric field E = F 10^6/Q.  Ions outside the electron beam, where the
// plasma is empty, or of no charge only cross B.  Tracking leaves the plasma
// unchanged (no back-reaction of the ions on the electrons).
//
// Losses: an ion outside the element's aperture at a step's midpoint, one
// that cannot get through B (it turns back), and one stopped by the force
// (|Pc| below the double's epsilon) are marked lost at the middle of the
// step (m from the entrance).
//
// The cooler tracks forward only: backward tracking is refused with
// "backtracking not implemented in ElectronCooler" (ZLV::EXCEPTION), the
// beam untouched.  A cooling force that is not a number for any ion is
// refused with "Nan in Electron Coooling computation (ions) @ S = <S> mm"
// once the parts have joined, and the beam keeps its state from before the
// call.  It applies none of the element's collective effects or
// space-charge kicks inside itself and records one transport-table row.
//
// DEBUG set: "cooling_force_beam.txt" (plasma/debug_dump.hpp) receives, after
// the line "# units are MeV/m", one line per particle step inside the
// electron beam: F, Fu and Fl (x, y, z each, 15 digits); the particle loop
// then runs on one thread, so the lines follow bunch, step and particle.
//
// Units: lengths in m at the constructor and in get_length, mm inside;
// velocities in units of c, temperatures in eV, densities in 1/m^3, B in T,
// forces in MeV/m.

#include <map>
#include <memory>
#include <utility>

#include "elements/element.hpp"
#include "plasma/cooling_force.hpp"
#include "plasma/plasma.hpp"

class ElectronCooler : public Element, public Plasma {
 public:
  // The cache of the cooling-force tables, by (sigma_t, sigma_l) of the
  // electrons (exact comparison); entries are added on first use, shared by
  // every cooler with those spreads and kept until the process ends.  Used
  // on the calling thread only.
  using TableKey = std::pair<double, double>;
  static std::map<TableKey, CoolingForce> cooling_force_table;

  // length, rx, ry in m; density in 1/m^3; Vz (units of c) of a uniform 4 x 4
  // x 4 plasma; electron temperatures 0.04 eV transverse, 1.7e-4 eV
  // longitudinal.
  explicit ElectronCooler(double length_m = 0, double rx_m = 0, double ry_m = 0, double density = 0, double Vz = 0);
  ElectronCooler(ElectronCooler const&) = default;
  ~ElectronCooler() override = default;

  // The electron temperatures kT_t, kT_l (eV); the next
  // compute_cooling_force picks the tables of the new spreads.
  void set_temperature(double kT_t, double kT_l) override;
  // Points the cooler at the tables of its current spreads, building them
  // when the cache has none (spreads must be positive and below c).
  void compute_cooling_force();
  CoolingForce const* get_cooling_force() const { return cooling_force; }

  // The three forms of Plasma::set_plasma_mesh; an accepted mesh also sets
  // the step count to its number of slices (a refused one changes nothing).
  void set_electron_mesh(std::size_t Nx, std::size_t Ny, std::size_t Nz, double density, double Vx, double Vy,
                         double Vz);
  void set_electron_mesh(std::size_t Nz, MatrixNd const& N, MatrixNd const& Vx, MatrixNd const& Vy,
                         MatrixNd const& Vz);
  void set_electron_mesh(Mesh3d const& N, Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz);

  // The current through the cooler (A): the current density at (x, y, z)
  // mm taken over the whole cross-section pi rx ry.
  StaticVector<3> get_current(double x_mm, double y_mm, double z_mm) const;

  // ------------------------------------------------------------ Element
  TransportTable track_beam(Beam& beam, bool backward) override;
  // The step count, and as many slices of the plasma (Plasma::set_nsteps);
  // a count the plasma refuses (n < 0) changes neither.
  void set_nsteps(int n) override;
  double get_length() const override;  // m, the plasma's length
  std::shared_ptr<Element> clone() const override { return std::make_shared<ElectronCooler>(*this); }
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;

 private:
  // What one tracking call computes once: the electrons' temperature and
  // spread, the field, the lengths.
  struct CallConstants {
    double T_eV;          // effective electron temperature
    double sigma;         // sqrt(2 sigma_t^2 + sigma_l^2), c
    double b_beam_mm;     // sqrt(pi rx ry)
    double L_mm;          // cooler length
    StaticVector<3> B_T;  // static field
    StaticVector<3> b;    // its direction (0 without field)
    double omega_factor;  // |Q_e| |B| c/10^9 / m_e: the electrons' gyration rate gamma_e omega (1/mm)
  };
  CallConstants call_constants() const;
  // The cooling force (MeV/m) on the ion in the electron cell; Fu and Fl
  // receive the unmagnetized and magnetized-large parts.
  StaticVector<3> cooling_force_on(Particle const& ion, Cell const& cell, CallConstants const& k,
                                   StaticVector<3>& Fu, StaticVector<3>& Fl) const;

  CoolingForce const* cooling_force = nullptr;  // an entry of the cache, not owned
};

#endif
