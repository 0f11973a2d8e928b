// The s-based bunch: the macro-particles of an s-based beamline at one
// position S (m), with a coasting length (mm; 0 when bunched).  A value
// class: its proxies own their bunch.  Particles handed out (get_particle,
// indexing, iteration) are borrowed proxies of the records inside the bunch
// (borrowed_proxies.i): they keep the bunch alive, read and write it in
// place, and raise ReferenceError once the list no longer reaches their
// index.  Units as in beam/bunch6d.hpp: mm, mrad, mm/c, MeV/c, MeV/c^2,
// elementary charges; S and the length of drift and kick in metres, the
// length of apply_force in mm.  Phase-space matrices are (rows, columns)
// arrays, one row per particle.

%{
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt_generator.hpp"
#include "beam/bunch_twiss.hpp"
%}

ZELVO_VALUE_CLASS(Bunch6d)

%apply char const * NONE_ALLOWED { char const * description };

// Positions of records: get_particle counts like size(), indexing like
// Python's len(); neither counts from the end.
%typemap(check, noblock=1) size_t index {
  if ($1 >= arg1->size()) SWIG_exception_fail(SWIG_IndexError, "error: index out of range");
}
%typemap(check, noblock=1) int index {
  if ($1 < 0 || (std::size_t)$1 >= arg1->size()) SWIG_exception_fail(SWIG_IndexError, "error: index out of range");
}

ZELVO_RECORD_RESULTS(Particle, zelvo_python::particles_of_Bunch6d)

// Methods that move or free the particle records.
ZELVO_CHANGES_STORAGE(Bunch6d, resize)
ZELVO_CHANGES_STORAGE(Bunch6d, clear)
ZELVO_CHANGES_STORAGE(Bunch6d, append)
ZELVO_CHANGES_STORAGE(Bunch6d, set_phase_space)
ZELVO_CHANGES_STORAGE(Bunch6d, load)

class Bunch6d {
 public:
  double S;  // m

  // In the order of the overload texts; see beam/bunch6d.hpp for each.
  Bunch6d(size_t n = 0);
  Bunch6d(double mass, double population, double Q, MatrixNd const & M);
  Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t N, double cutoff = 0.0);
  Bunch6d(MatrixNd const & M, double S_m = 0);
  Bunch6d(Bunch6dT_Generator const & g, size_t N);
  Bunch6d(std::string const & filename);

  void resize(size_t n);
  void clear();
  size_t size() const;
  void set_lifetime(double mean_mm);
  void set_polarization(double a, MatrixNd const & M);
  void set_polarization(double a, double P);
  void set_polarization(double a, double P, double x, double y, double z);
  Bunch6d displaced(double dx_mm, double dy_mm, double dz_mm) const;
  Bunch6d displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm) const;
  Bunch6d displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm, double az_mrad, double ax_mrad,
                    double ay_mrad) const;
  void append(Bunch6d const & other);
  void append(MatrixNd const & M);
  double coasting() const;
  void set_coasting(double length_mm);
  void set_phase_space(MatrixNd const & M);
  void set_S(double S_m);
  Particle const & get_particle(size_t index) const;
  Particle & get_particle(size_t index);
  double get_t_mean() const;
  double get_t_min() const;
  double get_t_max() const;
  double get_S() const;
  Particle get_average_particle(ParticleSelector const & sel = ParticleSelector()) const;
  bool get_reference_particle(Particle & out) const;
  StaticVector<3> get_bunch_temperature();
  MatrixNd get_phase_space(char const * format = "%x %xp %y %yp %t %Pc", char const * selection = "good") const;
  double get_population(ParticleSelector const & sel = ParticleSelector()) const;
  size_t get_ngood(ParticleSelector const & sel = ParticleSelector()) const;
  size_t get_nlost() const;
  double get_total_charge(ParticleSelector const & sel = ParticleSelector()) const;
  Bunch6d_info get_info(ParticleSelector const & sel = ParticleSelector()) const;
  // Forces: one row (Fx, Fy, Fz), MeV/m, per record; a matrix of another
  // shape raises RuntimeError and changes nothing.
  void apply_force(MatrixNd const & F, double L_mm);
  void kick(MatrixNd const & F, double L_m);
  void drift(double L_m);
  bool load(char const * filename);
  bool save(char const * filename) const;
  bool save_as_dst_file(char const * filename, double frequency_MHz) const;
  bool save_as_sdds_file(char const * filename, char const * description = nullptr) const;

  %extend {
    Particle & __getitem__(int index) { return $self->get_particle((size_t)index); }
    int __len__() { return zelvo_python::python_length($self->size()); }
    void __iter__() { (void)$self; }
  }
};

ZELVO_RECORD_RESULTS_END(Particle)

Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t N,
                   double cutoff = 0.0);
