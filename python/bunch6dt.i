// The time-based bunch: macro-particles (ParticleT) at one bunch time t
// (mm/c), each with its own emission and absorption times, with a coasting
// length (mm).  A value class: its proxies own their bunch.  Particles handed
// out (get_particle, indexing, iteration) are borrowed proxies of the records
// inside the bunch, as for Bunch6d.  Units as in beam/bunch6dt.hpp: mm, MeV/c,
// MeV/c^2, elementary charges, every time in mm/c, forces in MeV/m; the S
// queries answer in metres and the S of the conversion from a Bunch6d is in
// metres.

%{
#include "beam/bunch6dt.hpp"
#include "beam/bunch6dt_generator.hpp"
#include "beam/bunch_twiss.hpp"
#include "numerics/frame.hpp"
%}

ZELVO_VALUE_CLASS(Bunch6dT)

ZELVO_RECORD_RESULTS(ParticleT, zelvo_python::particles_of_Bunch6dT)

// Methods that move or free the particle records.
ZELVO_CHANGES_STORAGE(Bunch6dT, resize)
ZELVO_CHANGES_STORAGE(Bunch6dT, clear)
ZELVO_CHANGES_STORAGE(Bunch6dT, append)
ZELVO_CHANGES_STORAGE(Bunch6dT, set_phase_space)
ZELVO_CHANGES_STORAGE(Bunch6dT, load)

class Bunch6dT {
 public:
  double t;  // mm/c

  // In the order of the overload texts; see beam/bunch6dt.hpp for each.
  Bunch6dT(size_t n = 0);
  Bunch6dT(double mass, double population, double Q, MatrixNd const & M);
  Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t N,
           double cutoff = 0.0);
  Bunch6dT(MatrixNd const & M);
  Bunch6dT(Bunch6dT_Generator const & g, size_t N);
  Bunch6dT(Bunch6d const & bunch, double S_m = std::numeric_limits<double>::quiet_NaN(), bool backward = false);
  Bunch6dT(Bunch6d const & bunch, Frame const & frame, bool backward = false);
  Bunch6dT(std::string const & filename);

  void resize(size_t n);
  void clear();
  size_t size() const;
  Bunch6dT displaced(double dx_mm, double dy_mm, double dz_mm) const;
  Bunch6dT displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm) const;
  Bunch6dT displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm, double az_mrad, double ax_mrad,
                     double ay_mrad) const;
  void append(Bunch6dT const & other);
  void append(MatrixNd const & M);
  void set_lifetime(double mean_mm);
  void set_polarization(double a, MatrixNd const & M);
  void set_polarization(double a, double P);
  void set_polarization(double a, double P, double x, double y, double z);
  double coasting() const;
  void set_coasting(double length_mm);
  Bunch6dT_info get_info(ParticleSelector const & sel = ParticleSelector()) const;
  void set_phase_space(MatrixNd const & M);
  ParticleT const & get_particle(size_t index) const;
  ParticleT & get_particle(size_t index);
  double get_S_min() const;
  double get_S_max() const;
  double get_S_mean(double const dt_mm = 0) const;
  double get_t() const;
  ParticleT get_average_particle(ParticleSelector const & sel = ParticleSelector()) const;
  bool get_reference_particle(ParticleT & out, ParticleSelector const & sel = ParticleSelector()) const;
  StaticVector<3> get_bunch_temperature();
  MatrixNd get_phase_space(char const * format = "%X %Px %Y %Py %Z %Pz", char const * selection = "good") const;
  double get_population(ParticleSelector const & sel = ParticleSelector()) const;
  size_t get_ngood(ParticleSelector const & sel = ParticleSelector()) const;
  size_t get_nlost() const;
  double get_total_charge(ParticleSelector const & sel = ParticleSelector()) const;
  // Forces: one row (Fx, Fy, Fz), MeV/m, per record; a matrix of another
  // shape raises RuntimeError and changes nothing.
  void apply_force(MatrixNd const & F, double dt_mm, ParticleSelector const & sel = ParticleSelector());
  void kick(MatrixNd const & F, double dt_mm, ParticleSelector const & sel = ParticleSelector());
  void drift(double dt_mm);
  bool load(char const * filename);
  bool save(char const * filename) const;
  bool save_as_dst_file(char const * filename, double frequency_MHz) const;
  bool save_as_sdds_file(char const * filename, char const * description = nullptr) const;

  %extend {
    ParticleT & __getitem__(int index) { return $self->get_particle((size_t)index); }
    int __len__() { return zelvo_python::python_length($self->size()); }
    void __iter__() { (void)$self; }
  }
};

ZELVO_RECORD_RESULTS_END(ParticleT)
