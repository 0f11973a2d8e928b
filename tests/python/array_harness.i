// A small module that the tests build from the module's own conventions and
// array typemaps: its functions hand their arguments straight back, so that
// every conversion, every dispatch precedence and the translation of core
// exceptions can be checked independently of the classes that use them.

%module zelvo_array_harness

%include "support/common.i"
%include "support/numpy_typemaps.i"
%include "parallel_ode_solver.i"
%include "lorentz.i"
%include "frame.i"

%{
#include <new>
#include <stdexcept>
#include <string>

#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
%}

%init %{
  if (!zelvo_python::import_numpy()) return -1;
  zelvo_python::install_thread_hooks();
%}

%apply char const * NONE_ALLOWED { char const * optional_text };

// A value class with assignment, held by another one, and shared classes
// deriving from Parallel_ODE_Solver as its second base, as field elements do.
ZELVO_VALUE_CLASS(HarnessRecord)
ZELVO_ASSIGNMENT(HarnessRecord)
ZELVO_SHARED_CLASS(HarnessElement)
ZELVO_SHARED_CLASS(HarnessField)
ZELVO_SHARED_CLASS(HarnessQuadrupole)

%{
struct HarnessRecord {
  double value = 0;
  HarnessRecord& operator=(HarnessRecord const& other) = default;
};
struct HarnessHolder {
  HarnessRecord record;
  HarnessRecord copy_record() const { return record; }
  HarnessRecord& record_reference() { return record; }
  HarnessRecord& get_record() { return record; }
};
%}
struct HarnessRecord {
  double value;
  HarnessRecord& operator=(HarnessRecord const& other);
};
// Borrowed results that keep their holder alive, and one that does not.
struct HarnessHolder {
  HarnessRecord copy_record() const;
  HarnessRecord& record_reference();
ZELVO_KEEPS_OWNER(HarnessHolder)
  HarnessRecord record;
  HarnessRecord& get_record();
ZELVO_KEEPS_OWNER_END(HarnessHolder)
};

%apply StaticVector<2> FLAT { StaticVector<2> flat_vector2 };
%apply StaticVector<3> FLAT { StaticVector<3> flat_vector3 };
%apply StaticVector<3, fftwComplex<double> > FLAT { StaticVector<3, fftwComplex<double> > flat_complex_vector3 };

%inline %{
// The thread count of this module's copy of the core.
void set_threads(size_t n) { ZLV::number_of_threads = n; }
size_t threads() { return ZLV::number_of_threads; }

MatrixNd matrix(MatrixNd const& m) { return m; }
MatrixNd matrix_by_value(MatrixNd m) { return m; }
std::vector<double> matrix_shape(MatrixNd const& m) { return {double(m.rows()), double(m.columns())}; }
MatrixNd const& matrix_reference(MatrixNd const& m) { return m; }
// count matrices, the i-th equal to i * m.
std::vector<MatrixNd> matrix_sequence(MatrixNd const& m, int count) {
  std::vector<MatrixNd> sequence;
  for (int i = 0; i < count; ++i) sequence.push_back(m * double(i));
  return sequence;
}
std::vector<MatrixNd> ragged_sequence() { return {MatrixNd(2, 3, 1.0), MatrixNd(3, 3, 1.0)}; }

VectorNd vector_nd(VectorNd const& v) { return v; }
std::vector<double> vector_double(std::vector<double> v) { return v; }
StaticVector<3> vector3(StaticVector<3> const& v) { return v; }
StaticVector<4> vector4(StaticVector<4> const& v) { return v; }
StaticVector<3> flat_vector3(StaticVector<3> const& v) { return v; }
StaticVector<2> flat_vector2(double a, double b) { return {a, b}; }
StaticVector<3, fftwComplex<double> > flat_complex_vector3(double re, double im) {
  return {fftwComplex<double>(re, im), fftwComplex<double>(2 * re, 2 * im), fftwComplex<double>(3 * re, 3 * im)};
}

Mesh1d mesh1(Mesh1d const& m) { return m; }
Mesh2d mesh2(Mesh2d const& m) { return m; }
Mesh3d mesh3(Mesh3d const& m) { return m; }
ComplexMesh1d complex_mesh1(ComplexMesh1d const& m) { return m; }
ComplexMesh2d complex_mesh2(ComplexMesh2d const& m) { return m; }
ComplexMesh3d complex_mesh3(ComplexMesh3d const& m) { return m; }
// The element a mesh answers outside its nodes.
double mesh3_outside(Mesh3d const& m) { return m(m.size1(), 0, 0); }
std::vector<std::complex<double> > complex_vector(std::vector<std::complex<double> > const& v) { return v; }

// Fields at one point and at n points: E = s (1, 2, 3), B = s (4, 5, 6).
std::pair<StaticVector<3>, StaticVector<3> > field(double s) {
  return {StaticVector<3>(s, 2 * s, 3 * s), StaticVector<3>(4 * s, 5 * s, 6 * s)};
}
std::pair<StaticVector<3, fftwComplex<double> >, StaticVector<3, fftwComplex<double> > > complex_field(double s) {
  typedef fftwComplex<double> c;
  return {StaticVector<3, c>(c(s, 1), c(2 * s, 1), c(3 * s, 1)), StaticVector<3, c>(c(0, s), c(0, 2 * s), c(0, 3 * s))};
}
std::pair<MatrixNd, MatrixNd> fields(MatrixNd const& E, MatrixNd const& B) { return {E, B}; }

// Overload dispatch: which candidate received the argument.
int matrix_or_number(MatrixNd const&) { return 1; }
int matrix_or_number(double) { return 2; }
int vector_or_number(VectorNd const&) { return 1; }
int vector_or_number(double) { return 2; }
int real_or_complex_mesh(Mesh3d const&) { return 1; }
int real_or_complex_mesh(ComplexMesh3d const&) { return 2; }


struct HarnessElement {
  virtual ~HarnessElement() = default;
  double length = 1.0;
};
struct HarnessField : HarnessElement, Parallel_ODE_Solver {};
struct HarnessQuadrupole : HarnessElement {};

bool is_null_text(char const* optional_text) { return optional_text == nullptr; }

// The types without a proxy class, made as a core function would return them.
FourVector make_four_vector(double t, double x, double y, double z) { return FourVector(t, x, y, z); }
Vector3d make_vector3d(double x, double y, double z) { return Vector3d(x, y, z); }
Rotation make_rotation_about_z(double angle_rad) { return Rotation::about_z(angle_rad); }
Rotation const& identity_rotation() {
  static const Rotation identity;
  return identity;
}

// Scalars and texts as every wrapper converts them.
int int_argument(int i) { return i; }
size_t size_argument(size_t n) { return n; }
bool bool_argument(bool b) { return b; }
double double_argument(double x) { return x; }
std::string string_argument(std::string const& s) { return s; }

// Failures of the core, as the core reports them.
void core_error(int code, char const* reason) {
  ZLV::error() << reason << "\n";
  throw ZLV::EXCEPTION(code);
}
void silent_core_error() { throw ZLV::INPUT_ERROR; }
void string_error(char const* text) { throw std::string(text); }
void text_error() { throw "a text thrown by the core"; }
void range_error() { throw std::out_of_range("index 7 out of range"); }
void argument_error() { throw std::invalid_argument("negative length"); }
void memory_error() { throw std::bad_alloc(); }
void other_error() { throw 42; }
%}

// The out-arguments of the collective effects' compute_force forms, made here
// as another module of the binding runtime would make them (the module
// itself makes none): a force matrix, a per-beam force buffer and a
// selector, as wrapped pointers that live as long as the process.
%{
#include <deque>
#include <valarray>

#include "beam/particle_selector.hpp"

namespace {
std::deque<MatrixNd> force_matrices;
std::deque<std::valarray<MatrixNd> > force_buffers;

// Accepts the alive particles with x > 0 (X > 0).
class PositiveX : public ParticleSelector {
 public:
  bool operator()(Particle const& p) const override { return ParticleSelector::operator()(p) && p.x > 0; }
  bool operator()(ParticleT const& p) const override { return ParticleSelector::operator()(p) && p.X > 0; }
};
}  // namespace
%}
// The module gives the buffer's type a destroy function and no proxy class,
// so its pointer objects are made without a shadow instance, here as there.
%typemap(out, noblock=1) std::valarray<MatrixNd>* {
  $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $1_descriptor, SWIG_POINTER_NOSHADOW);
}
%inline %{
// A rows x 3 matrix of sevens (rows 0: the empty matrix).
MatrixNd* force_matrix(size_t rows) {
  force_matrices.emplace_back(rows, 3, 7.0);
  return &force_matrices.back();
}
MatrixNd read_matrix(MatrixNd* m) { return *m; }
// n matrices of one row of sevens.
std::valarray<MatrixNd>* force_buffer(size_t n) {
  force_buffers.emplace_back(MatrixNd(1, 3, 7.0), n);
  return &force_buffers.back();
}
size_t buffer_size(std::valarray<MatrixNd>* buffer) { return buffer->size(); }
MatrixNd buffer_item(std::valarray<MatrixNd>* buffer, size_t i) { return (*buffer)[i]; }
ParticleSelector* positive_x_selector() {
  static PositiveX selector;
  return &selector;
}
%}

// Timings for the benchmarks, measured inside one call so that the Python
// around them does not count: the per-bunch force computation of an effect
// of the main module (any proxy whose holder converts to the effect base, a
// Bunch6d proxy), and the conversion of an array into a force matrix.  Best
// of `calls` calls, in seconds; -1 when an argument does not convert.
%{
#include <chrono>
#include <memory>

#include "elements/collective_effect.hpp"
%}
%inline %{
double effect_step_seconds(PyObject* effect, PyObject* bunch, int calls) {
  swig_type_info* holder_type = SWIG_TypeQuery("std::shared_ptr< CollectiveEffect > *");
  swig_type_info* bunch_type = SWIG_TypeQuery("Bunch6d *");
  void *holder = 0, *b = 0;
  int newmem = 0;
  if (holder_type == NULL || bunch_type == NULL ||
      !SWIG_IsOK(SWIG_ConvertPtrAndOwn(effect, &holder, holder_type, 0, &newmem)) || holder == NULL ||
      !SWIG_IsOK(SWIG_ConvertPtr(bunch, &b, bunch_type, 0)) || b == NULL)
    return -1;
  std::shared_ptr<CollectiveEffect> e = *static_cast<std::shared_ptr<CollectiveEffect>*>(holder);
  if (newmem & SWIG_CAST_NEW_MEMORY) delete static_cast<std::shared_ptr<CollectiveEffect>*>(holder);
  MatrixNd F;
  const ParticleSelector alive;
  double best = 1e300;
  for (int c = 0; c < calls; ++c) {
    const auto t0 = std::chrono::steady_clock::now();
    e->compute_force(F, *static_cast<Bunch6d const*>(b), 0.0, 1.0, alive);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (PyErr_Occurred()) return -1;
  }
  return best;
}
double conversion_seconds(PyObject* array, int calls) {
  double best = 1e300;
  for (int c = 0; c < calls; ++c) {
    MatrixNd F;
    const auto t0 = std::chrono::steady_clock::now();
    if (!zelvo_python::numpy_to_MatrixNd(array, F, "conversion_seconds")) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}
%}

// Failures outside the core call, which the guard around every wrapper
// turns into Python exceptions: a conversion and a result allocation that
// run out of memory, and a conversion that throws another exception.
%typemap(in, noblock=1) int throws_bad_alloc "throw std::bad_alloc();"
%typemap(in, noblock=1) int throws_error "throw std::runtime_error(\"a conversion that gave up\");"
%typemap(out, noblock=1) int failing_result "throw std::bad_alloc();"
%inline %{
int failing_conversion(int throws_bad_alloc) { return throws_bad_alloc; }
int failing_text(int throws_error) { return throws_error; }
int failing_result() { return 0; }
%}
