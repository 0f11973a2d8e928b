#ifndef ZELVO_MAGNETS_SBEND_HPP
#define ZELVO_MAGNETS_SBEND_HPP

// A sector bending magnet with an optional quadrupole component (combined
// function), pole-face rotations at both ends and the fringe-field correction
// of the vertical edge focusing; RBend builds the sector bend equivalent to a
// rectangular one.
//
// Tracking follows the reference arc of curvature h (the frame bends towards
// -x for h > 0) with the exact Hamiltonian of curvilinear coordinates,
//   H = -(1 + h x) sqrt(1 - u^2 - v^2) + k0 (x + h x^2/2)
//       + k1 [(x^2 - y^2)/2 + h (x^3/3 - x y^2/2)] + k2 (x^3 - 3 x y^2)/6,
// in the momenta (u, v) = (Px, Py)/|P| of the particle (canonical_slopes.hpp)
// and its own strengths k0 = K0/p_rel, k1 = K1/p_rel, k2 = K2/p_rel (p_rel
// its momentum over charge in units of the reference P/Q).  The dipole part
// is solved exactly (the circle of the uniform field taken to the turned
// face, E. Forest, Beam Dynamics: A New Attitude, ch. 12), in one piece per
// step s = L/N without K1 and K2; with them each step is a symmetric
// splitting into such pieces and thin K1, K2 kicks (the sixth-order
// splitting of S. Blanes and P. C. Moan, ten kicks a piece, in pieces of
// phase advance up to 0.15: the map to some 1e-11 of the amplitude), the
// dipole pieces at the junction of two pieces joined into one.  The K1
// term of H is the gradient whose field lines follow
// the curvilinear frame to first order in h x (the orbits of PTC's body to
// 1e-13).  The path length is that of the
// exact pieces; the time advances by it over beta c and the lifetime by
// that time over gamma: the map is symplectic in all six coordinates and
// right beyond first order (chromaticity, geometric aberrations).  K0
// scales the bending of particles, h the frame; they agree for a magnet
// whose field matches its geometry.
//
// Pole faces (thin edge lenses, given once per bunch at the first and last
// face the beam crosses, by track0_initialize and track0_finalize), as
// canonical kicks at constant |P| (thin_kick.hpp) of the reference's
// k0 P/Q Q = K0 P0:
//   dPx = sigma K0 P0 tan(E) x,   dPy = -sigma K0 P0 tan(E - psi) y,
//   psi = 2 k0 hgap fint (1 + sin^2 E)/cos E,
// to first order x' += sigma k0 tan(E) x, y' -= sigma k0 tan(E - psi) y.
// Beyond it a face is exact: the field-free turn into the face's plane, the
// hard-edge fringe (the vertical lens turning with the particle's crossing
// angle), the turn back in the field, and the body's gradient in the wedge
// between the face and the body's end to its leading order.  psi follows
// the particle's k0 (a particle turns in the fringe by its own curvature:
// the integration of soft-edged fields of the same fringe integral gives
// the chromatic change of the lens so, where a psi of the reference
// momentum misses it), and the time takes the term of that dependence that
// keeps the face symplectic.
// sigma = +1 forward (E1 at the entrance, E2 at the exit), -1 backward (E2
// first, then E1), so a backward pass undoes a forward one.  fint is that of
// both faces unless set_fintx gives the exit face its own (the design
// program's FINTX; 0 makes a zero-length bend one thin edge).
//
// A zero-length bend is a thin kick: its frame turns by the angle while a
// particle turns by angle/p_rel, dPx = angle (Pc - P0), and K1L, K2L kick as
// a thin quadrupole and sextupole of the reference momentum.  A particle at
// x travels angle x further than the reference (the thick map's
// h int x ds in the limit L -> 0 at fixed angle), the term that pairs with
// the kick's dependence on Pc to keep the thin map symplectic: its time
// advances by angle x/beta and its lifetime by that time over gamma.  With
// a frame curvature h (set_h) it stands for a slice of arc angle/h and adds
// that slice's weak focusing, dPx = -h angle P0 x (the thick map's
// h k0 L), the thin dipole of a sliced bend.
//
// The spin of a particle whose anomalous magnetic moment is a number
// precesses in the reference dipole field (0, K0 P/Q/299.792458, 0) T, and is
// then expressed in the curvilinear frame, which has turned by h s about y
// over the step: a reference particle's spin turns by a gamma times the bend
// angle relative to its momentum.
//
// get_field gives the field in the Cartesian entrance frame, following the
// curved geometry: By = K0 P/Q/299.792458 T plus the gradient and sextupole terms between
// the entrance face and the exit face (planes through the ends of the arc,
// turned by E1 and E2; a point on a face is inside), NaN where the radial
// offset from the arc reaches half_width, zero elsewhere.
// get_field_along_path gives the same field in the curvilinear frame of the
// map, at a distance s along the arc.
//
// Units: L m, angles rad (degrees for the names ending in d), h and K0 1/m,
// K1 1/m^2, K2 1/m^3, P/Q MeV/c per unit charge, hgap m; positions mm, slopes mrad.

#include <cmath>
#include <memory>

#include "elements/boundless.hpp"
#include "elements/element.hpp"
#include "numerics/rotation.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

class SBend : public Element, public Boundless {
 public:
  // The arguments left out are 0 (so the default P/Q is 0: the frame bends,
  // the particles do not).  h = K0 = angle/L (0 when L is 0), K1L = K1 L; the
  // exit face for get_field is fixed here.
  SBend() : SBend(0, 0, 0, 0, 0, 0) {}
  explicit SBend(double L_m) : SBend(L_m, 0, 0, 0, 0, 0) {}
  SBend(double L_m, double angle_rad, double P_over_Q) : SBend(L_m, angle_rad, P_over_Q, 0, 0, 0) {}
  SBend(double L_m, double angle_rad, double P_over_Q, double E1_rad) : SBend(L_m, angle_rad, P_over_Q, E1_rad, 0, 0) {}
  SBend(double L_m, double angle_rad, double P_over_Q, double E1_rad, double E2_rad)
      : SBend(L_m, angle_rad, P_over_Q, E1_rad, E2_rad, 0) {}
  SBend(double L_m, double angle_rad, double P_over_Q, double E1_rad, double E2_rad, double K1_per_m2);

  // ------------------------------------------------------------ pole faces
  void set_E1(double E) {
    E1 = E;
    tan_E1 = std::tan(E);
  }
  void set_E2(double E) {
    E2 = E;
    tan_E2 = std::tan(E);
  }
  void set_E1d(double deg) { set_E1(deg * ZLV::pi / 180); }
  void set_E2d(double deg) { set_E2(deg * ZLV::pi / 180); }
  double get_E1() const { return E1; }
  double get_E2() const { return E2; }
  double get_E1d() const { return E1 * 180 / ZLV::pi; }
  double get_E2d() const { return E2 * 180 / ZLV::pi; }
  void set_hgap(double g_m) { hgap = g_m; }
  void set_fint(double f) { fint = fintx = f; }  // both faces
  void set_fintx(double f) { fintx = f; }       // the exit face alone
  double get_hgap() const { return hgap; }  // m
  double get_fint() const { return fint; }
  double get_fintx() const { return fintx; }

  // ------------------------------------------------- geometry and strengths
  // Each setter changes only the members it names.
  void set_h(double h_per_m) {  // h and rho; angle and K0 stay
    h = h_per_m;
    rho = ZLV::mm_per_m / h_per_m;
  }
  double get_h() const { return h; }
  void set_K0(double K0_per_m) {  // K0 and angle = K0 L; h and rho stay
    K0 = K0_per_m;
    angle = K0_per_m * L;
  }
  double get_K0() const { return K0; }
  void set_K1(double K1_per_m2) {
    K1 = K1_per_m2;
    K1L = K1_per_m2 * L;
  }
  void set_K1L(double K1L_per_m) {
    K1 = K1L_per_m / L;
    K1L = K1L_per_m;
  }
  double get_K1() const { return K1; }
  double get_K1L() const { return K1L; }
  // The normal sextupole component of the body, K2 = d^2By/dx^2 / (B rho).
  void set_K2(double K2_per_m3) {
    K2 = K2_per_m3;
    K2L = K2_per_m3 * L;
  }
  void set_K2L(double K2L_per_m2) {
    K2 = K2L_per_m2 / L;
    K2L = K2L_per_m2;
  }
  double get_K2() const { return K2; }    // 1/m^3
  double get_K2L() const { return K2L; }  // 1/m^2
  void set_gradient(double G_T_m) {  // K1 = G/(B rho)
    K1 = G_T_m * ZLV::MeV_per_T_m / P_over_Q;
    K1L = K1 * L;
  }
  double get_gradient() const { return P_over_Q * K1 / ZLV::MeV_per_T_m; }  // T/m
  void set_angle(double angle_rad) {  // angle; h = K0 = angle/L; rho
    angle = angle_rad;
    h = K0 = angle_rad / L;
    rho = ZLV::mm_per_m / h;
  }
  void set_angled(double deg) { set_angle(deg * ZLV::pi / 180); }
  double get_angle() const { return angle; }
  double get_angled() const { return angle * 180 / ZLV::pi; }
  void set_length(double L_m) { L = L_m; }  // L only
  void set_Brho(double Brho_T_m) { P_over_Q = Brho_T_m * ZLV::MeV_per_T_m; }
  double get_Brho() const { return P_over_Q / ZLV::MeV_per_T_m; }  // T m
  void set_Bfield(double B_T) {  // h = K0 = B/(B rho); angle = L h; rho
    const double c = B_T / P_over_Q * ZLV::MeV_per_T_m;
    h = K0 = c;
    angle = L * c;
    rho = ZLV::mm_per_m / c;
  }
  double get_Bfield() const { return P_over_Q * K0 / ZLV::MeV_per_T_m; }  // T
  void set_P_over_Q(double v) { P_over_Q = v; }
  double get_P_over_Q() const { return P_over_Q; }
  double get_rho() const { return rho; }  // mm

  // ------------------------------------------------------ element interface
  using Element::get_field;
  using Element::track0_finalize;
  using Element::track0_initialize;

  // The pole-face kicks of the first and of the last face the beam crosses.
  void track0_initialize(Bunch6d& bunch, bool backward) override;
  void track0_finalize(Bunch6d& bunch, bool backward) override;
  // The same for every bunch.  When nothing is scheduled inside the magnet
  // (no space-charge or collective kick, no table row) the beam crosses the
  // faces and the body in one stretch: the face kicks are then given by
  // track0 around the body, with the same arithmetic, which saves two passes
  // over the bunch.
  void track0_initialize(Beam& beam, bool backward) override;
  void track0_finalize(Beam& beam, bool backward) override;
  // Faces and body in one stretch, for each particle on its own.
  std::type_info const& tracked_alone_class() const override { return typeid(SBend); }
  // A DIPEDGE face (a zero-length bend of no angle or multipoles with its
  // entrance face alone, turned or not, crossed forward) and a zero-length
  // bend without active faces (a sliced bend's thin dipole) over columns
  // (sbend_faces.cpp): track0 and map_particle's tests for groups of
  // consecutive entries side by side in the vector unit where it has one,
  // the same numbers; over records by the same kernels on the records
  // loaded into columns.  A thick bend over records by body_chunk.  Any
  // other bend by the base.
  bool map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const override;
  bool maps_columns() const override;
  bool map_columns(RecordColumns& columns, bool backward, unsigned long part) const override;
  void abandon_particle_map() override {
    faces_in_body = false;
    Element::abandon_particle_map();
  }
  // Moves p from step start_step to end_step of nsteps through the body
  // (backward when end_step < start_step).  A particle outside the aperture
  // at the start of a step is marked lost there, S_lost = j L/N (m).  A
  // zero-length bend is a thin combined-function kick.
  void track0(Particle& p, int start_step, int end_step, int nsteps, unsigned long part) const override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  bool needs_autophase() const override { return std::isnan(P_over_Q); }
  void autophase(Particle const& reference) override { P_over_Q = reference.Pc / reference.Q; }
  ~SBend() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<SBend>(*this); }
  double get_length() const override { return L; }  // m
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  // The field in the curvilinear frame at (x, y) across the arc, s mm along
  // it: the body's By = K0 P/Q/299.792458 + g x + g2 (x^2 - y^2)/2 and
  // Bx = g y + g2 x y (g the gradient, T/mm, g2 the sextupole's, T/mm^2) for 0 <= s <= 1000 L (the pole faces are the thin edge kicks of
  // the map), |y| <= half_height and on the arc's side of the centre of
  // curvature; NaN where |x| reaches half_width in a curved magnet, zero
  // elsewhere.  What s-based collective effects (radiation) read.
  Field get_field_along_path(double x_mm, double y_mm, double s_mm, double t_mm) const override;
  // h (1/m) on the body, 0 <= s <= 1000 L as get_field_along_path; 0 beyond
  // and for a zero-length bend.
  double get_path_curvature(double s_mm) const override;

 protected:
  double L;         // arc length of the reference trajectory, m
  double angle;     // bending angle, rad
  double h;         // curvature of the reference frame, 1/m
  double rho;       // bending radius 1000/h, mm (infinite when h = 0)
  double K0;        // normalised dipole strength for the reference P/Q, 1/m
  double K1;        // normalised quadrupole strength, 1/m^2
  double E1, E2;    // entrance and exit pole-face angles, rad
  double tan_E1, tan_E2;
  double P_over_Q;  // reference momentum over charge, MeV/c per unit charge; NaN: set by autophase
  double K1L;       // 1/m
  double K2 = 0;    // normalised sextupole strength, 1/m^3
  double K2L = 0;   // 1/m^2
  double hgap = 0;   // half gap, m
  double fint = 0;   // fringe-field integral of the entrance face
  double fintx = 0;  // fringe-field integral of the exit face
  StaticVector<3> exit_position;  // end of the reference arc in the entrance frame, mm
  Rotation exit_orientation;      // of the exit frame relative to the entrance frame

 private:
  // The frame's turn over a piece ds (m) of the arc: cos and sin of h ds,
  // ds sinc(h ds) (m) and (1 - cos(h ds))/h (m).
  // length (m): what an exact dipole piece takes off the path it adds, so that the
  // many pieces of a body sum their small departures from the reference
  // path (0: the whole path).
  struct Arc {
    double c, s, sinc_ds, versine_over_h;
    double length = 0;
  };
  // One pole face, with sigma = +1 forward, -1 backward: the field-free turn
  // to the face's plane by sigma E and the turn back in the field by
  // -sigma E (of the first face crossed; the other way round for the last),
  // and the fringe between them.
  struct Face {
    double sigma = 0;
    double sign = 0;        // the fringe generator's sign: sigma at an entrance face, -sigma at an exit face
    double psi_per_k0 = 0;  // the fringe correction psi over the particle's k0, m, signed by the face
    double sigma_tan_E = 0;
    double cos_turn = 1, sin_turn = 0;  // of sigma E
    bool first = true;    // the first face the beam crosses
    bool active = false;  // a field and a face angle, a fringe or a body
  };
  Face face(double E, double sigma, double fringe_integral, bool entrance, bool first) const;
  Face first_face(bool backward) const {
    return backward ? face(E2, -1, fintx, false, true) : face(E1, +1, fint, true, true);
  }
  Face last_face(bool backward) const {
    return backward ? face(E1, -1, fint, true, false) : face(E2, +1, fintx, false, false);
  }
  // The map of one face on p (sbend_faces.cpp, its arithmetic in
  // sbend_face_lanes.hpp); inv_Pc = 1/Pc, read by the last face crossed
  // (the first takes it from the quotient of its turn); false when p was
  // lost there.
  bool face_kick(Particle& p, Face const& f, double inv_Pc) const;
  void pole_face_kick(Bunch6d& bunch, Face const& f) const;
  // What map_chunk and map_columns run in the call begun: body_chunk, the
  // kernel of a thin dipole without faces or of a DIPEDGE face, or the
  // base's map.
  enum class ChunkKernel { thick, thin_dipole, face, none };
  ChunkKernel chunk_kernel() const;
  // The body from step a to step b of N; false when p was lost on the way.
  bool track_body(Particle& p, int a, int b, int N, double inv_Pc) const;
  // The same for a thick bend (sbend_body.cpp), with body_dipole's pieces.
  bool thick_body(Particle& p, int a, int b, int N, double inv_Pc) const;
  // One exact dipole piece of the body (turn_in_field from u and v).
  static bool body_dipole(double& x, double& u, double& y, double v, double k0, Arc const& g, double& path_m);
  // map_chunk of a thick bend: faces, bodies side by side (body_lanes), exit aperture.
  bool body_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const;
  struct Lane;
  struct BodyPlan;
  void body_lanes(Lane* lanes, int m, BodyPlan const& plan, int a, int b, int N) const;
  // The thin kick of a zero-length bend (sbend_faces.cpp).
  bool thin_body(Particle& p, int a, int b, int N) const;
  Arc arc(double ds_m) const;
  // The exact piece of the dipole of curvature k0 (1/m) across the Arc g
  // (sbend_field_turn.hpp): x, y in m, u, v the transverse momenta over
  // |P|, pz = sqrt(1 - u^2 - v^2) given and returned for the new axes;
  // adds its path length to path_m; false when the particle turns back (no
  // longitudinal momentum).  atanc_of(z) = atan(z)/z.
  template <class Atanc>
  static bool turn_in_field(double& x, double& u, double& y, double v, double k0, Arc const& g, double& pz,
                            double& path_m, Atanc atanc_of);
  // The thin kick of the body's K1 and K2 over a piece: wk1 = w k1 (1/m),
  // wk2 = w k2 (1/m^2).
  static void body_kick(double x, double& u, double y, double& v, double h, double wk1, double wk2);
  // The phase advance of the body's focusing over a step of s m.
  double step_phase_advance(double s_m) const;
  // What the body's map of one step needs besides the particle, made once
  // per tracking call: the frame's turns over the exact dipole pieces and
  // the lengths of the kicks between them (see track_body).
  static constexpr int max_stages = 10;  // kicks of one sixth-order piece
  struct BodyPlan {
    int N = 0;        // the step count it was made for; 0: none yet
    double s = 0;     // the signed step, m
    int pieces = 1;   // pieces per step (with multipoles)
    int stages = 0;   // leapfrog stages per piece (with multipoles)
    bool kicks = false;
    Arc whole{1, 0, 0, 0};  // one step without multipoles
    // With multipoles: the dipole before the first kick of a step (and after
    // the last), those between the kicks of a piece, the one that joins two
    // pieces, and the kicks' lengths (m).
    Arc edge{1, 0, 0, 0}, inner[max_stages - 1], junction{1, 0, 0, 0};
    double kick_m[max_stages] = {};
    double h = 0, K1 = 0, K2 = 0;  // the strengths it was made for
    bool made_for(double s_m, int n, double h_, double K1_, double K2_) const {
      return N == n && s == s_m && h == h_ && K1 == K1_ && K2 == K2_;
    }
  };
  BodyPlan body_plan(double s_m, int N) const;

  // Set on the calling thread by the Beam form of track0_initialize, read by
  // track0 on the workers, cleared by track0_finalize.
  bool faces_in_body = false;
  Face entrance_face, exit_face;
  // Set by the Beam form of track0_initialize for the call's step count and
  // direction; track_body makes its own for any other.
  BodyPlan call_plan;
};

// The vector unit of the DIPEDGE face and thin dipole kernels
// (SBend::map_columns): the widest the machine has (best), or one a test
// asks for (the scalar map alone, AVX2, AVX-512; one the machine lacks
// gives the widest it has).  All give the same bits.  Read once per chunk:
// set it between tracking calls.
enum class FaceLanes { best, scalar, avx2, avx512 };
void set_face_lanes(FaceLanes form);

// The sector bend equivalent to a rectangular bend of straight length L_m:
// arc length L/sinc(angle/2), the same angle and P/Q, pole faces
// E1 + angle/2 and E2 + angle/2, K1 = 0.
SBend RBend(double L_m, double angle_rad, double P_over_Q, double E1_rad = 0, double E2_rad = 0);

#endif
