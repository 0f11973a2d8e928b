/*
 * Convolves a real charge mesh with a Green's function by multiplying spectra on a mesh doubled
 * along each axis. The kernel must be filled into green_ and transformed before a convolution;
 * convolve then takes the deposit in source_ through a forward transform, a product and a backward
 * transform, leaving the unscaled result in source_. For image charges, the image kernel is
 * transformed first and set aside with keep_green_as_image, after which the direct kernel takes
 * its place in green_spectrum_. The FFTW plans hold raw pointers into the member arrays, so plans
 * and storage move together. Making and destroying plans takes the shared planner lock, executing
 * them does not.
 */
#include "fields/mesh_convolution.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "numerics/fftw_planner.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"

namespace {

// FFTW's planner is not re-entrant: plans are made and destroyed under the
// process-wide planner lock, and its threads are set up once
// (ZLV::start_fftw_threads).
std::mutex& planner_mutex() { return ZLV::fftw_planner_mutex(); }

}  // namespace

MeshConvolution::MeshConvolution(std::size_t Nx, std::size_t Ny, std::size_t Nz)
    : Nx_(Nx), Ny_(Ny), Nz_(Nz), green_(0, 0, 0), source_(0, 0, 0), green_spectrum_(0, 0, 0),
      source_spectrum_(0, 0, 0), image_spectrum_(0, 0, 0) {
  if (Nx == 0 || Ny == 0 || Nz == 0) ZLV::fail("MeshConvolution: every mesh size must be at least 1");
  const std::size_t Mx = 2 * Nx, My = 2 * Ny, Mz = 2 * Nz;
  // FFTW takes these extents as int, so each doubled size has to fit: the largest accepted N is
  // 1073741823.
  if (Mx > std::size_t(INT32_MAX) || My > std::size_t(INT32_MAX) || Mz > std::size_t(INT32_MAX))
    ZLV::fail("MeshConvolution: mesh of " + std::to_string(Nx) + " x " + std::to_string(Ny) + " x " +
              std::to_string(Nz) + " nodes is too large for FFTW");
  green_ = RealMesh(Mx, My, Mz);
  source_ = RealMesh(Mx, My, Mz);
  // A real transform needs only Nz + 1 of the 2 Nz entries along z, the others being complex
  // conjugates of these.
  green_spectrum_ = ComplexMesh(Mx, My, Nz + 1);
  source_spectrum_ = ComplexMesh(Mx, My, Nz + 1);
  // FFTW leaves a forward and backward pair multiplied by the number of mesh elements. For 2 x 2 x
  // 2 nodes that is 4 * 4 * 4 = 64, so the factor is 1/64.
  scale_ = 1.0 / (double(Mx) * double(My) * double(Mz));

  // Held to the end of the constructor, so it also covers destroy_plans in the failure branch,
  // which takes no lock itself.
  std::lock_guard<std::mutex> lock(planner_mutex());
  if (ZLV::start_fftw_threads()) fftw_plan_with_nthreads(int(ZLV::threads_for_call()));
  const int mx = int(Mx), my = int(My), mz = int(Mz);
  auto* gk = reinterpret_cast<fftw_complex*>(green_spectrum_.data());
  auto* sk = reinterpret_cast<fftw_complex*>(source_spectrum_.data());
  plan_green_ = fftw_plan_dft_r2c_3d(mx, my, mz, green_.data(), gk, FFTW_ESTIMATE);
  // Each plan is attempted only if the one before it exists, so a non-null plan_backward_ proves
  // that all three were made.
  if (plan_green_ != nullptr) plan_forward_ = fftw_plan_dft_r2c_3d(mx, my, mz, source_.data(), sk, FFTW_ESTIMATE);
  if (plan_forward_ != nullptr) plan_backward_ = fftw_plan_dft_c2r_3d(mx, my, mz, sk, source_.data(), FFTW_ESTIMATE);
  if (plan_backward_ == nullptr || !make_octant_plans()) {
    destroy_plans();
    ZLV::fail("FFTW could not make the plans of a " + std::to_string(Mx) + " x " + std::to_string(My) + " x " +
              std::to_string(Mz) + " convolution");
  }
}

// Plans the six one-dimensional stages that skip rows known to be zero or not wanted. With Nx = Ny
// = Nz = 2 the z stage does 2 * 2 = 4 rows instead of 16 and the y stage 2 * 3 = 6 columns instead
// of 12; the x stage still needs all 4 * 3 = 12. On failure the plans already made stay in octant_
// for the caller to destroy.
bool MeshConvolution::make_octant_plans() {
  // Rows of z (contiguous), columns of y (stride Nz + 1) and of x (stride
  // My (Nz + 1)) of the spectrum; the octant is i < Nx, j < Ny, k < Nz.
  const int nx = int(Nx_), ny = int(Ny_), nzc = int(Nz_ + 1);
  const int mx = int(2 * Nx_), my = int(2 * Ny_), mz = int(2 * Nz_);
  double* r = source_.data();
  auto* c = reinterpret_cast<fftw_complex*>(source_spectrum_.data());
  // Each fftw_iodim is {length, input stride, output stride}, counted in doubles on the real side
  // and in complex numbers on the spectrum side; that is why z_rows_back swaps the strides of
  // z_rows.
  const fftw_iodim z_row = {mz, 1, 1};
  const fftw_iodim z_rows[2] = {{nx, my * mz, my * nzc}, {ny, mz, nzc}};
  const fftw_iodim z_rows_back[2] = {{nx, my * nzc, my * mz}, {ny, nzc, mz}};
  const fftw_iodim y_column = {my, nzc, nzc};
  const fftw_iodim y_columns[2] = {{nx, my * nzc, my * nzc}, {nzc, 1, 1}};
  const fftw_iodim x_column = {mx, my * nzc, my * nzc};
  const fftw_iodim x_columns[1] = {{my * nzc, 1, 1}};
  octant_[0] = fftw_plan_guru_dft_r2c(1, &z_row, 2, z_rows, r, c, FFTW_ESTIMATE);
  octant_[1] = fftw_plan_guru_dft(1, &y_column, 2, y_columns, c, c, FFTW_FORWARD, FFTW_ESTIMATE);
  octant_[2] = fftw_plan_guru_dft(1, &x_column, 1, x_columns, c, c, FFTW_FORWARD, FFTW_ESTIMATE);
  octant_[3] = fftw_plan_guru_dft(1, &x_column, 1, x_columns, c, c, FFTW_BACKWARD, FFTW_ESTIMATE);
  octant_[4] = fftw_plan_guru_dft(1, &y_column, 2, y_columns, c, c, FFTW_BACKWARD, FFTW_ESTIMATE);
  octant_[5] = fftw_plan_guru_dft_c2r(1, &z_row, 2, z_rows_back, c, r, FFTW_ESTIMATE);
  for (fftw_plan p : octant_)
    if (p == nullptr) return false;
  return true;
}

// The caller must hold the planner lock. Nulling each pointer makes a repeated call harmless.
void MeshConvolution::destroy_plans() noexcept {
  for (fftw_plan* p : {&plan_green_, &plan_forward_, &plan_backward_}) {
    if (*p != nullptr) fftw_destroy_plan(*p);
    *p = nullptr;
  }
  for (fftw_plan& p : octant_) {
    if (p != nullptr) fftw_destroy_plan(p);
    p = nullptr;
  }
}

// The z stage reads whole rows of 2 Nz values, so source_ must hold zeros at k >= Nz for i < Nx, j
// < Ny. The backward stage writes those same rows in full, so they need clearing before the next
// deposit.
void MeshConvolution::convolve(ComplexMesh const* filter) {
  forward_octant();
  multiply(filter);
  backward_octant();
}

void MeshConvolution::convolve_with_image(double sign, ComplexMesh const* filter) {
  forward_octant();
  multiply_with_image(sign, filter);
  backward_octant();
}

// Call after transform_green has run on the image kernel and before the direct kernel is
// transformed, which overwrites green_spectrum_. The storage is allocated on first use.
void MeshConvolution::keep_green_as_image() {
  if (image_spectrum_.size() != green_spectrum_.size()) image_spectrum_ = ComplexMesh(2 * Nx_, 2 * Ny_, Nz_ + 1);
  std::copy(green_spectrum_.begin(), green_spectrum_.end(), image_spectrum_.begin());
}

// Adds the image term without a second forward transform. Reversing the deposit along z turns its
// spectrum into a phase times the entry at (kx, ky, -kz), which for real data is the conjugate of
// the entry at (-kx, -ky, kz). For Nz = 2 and kz = 1 the phase angle is -pi/2.
void MeshConvolution::multiply_with_image(double sign, ComplexMesh const* filter) {
  if (image_spectrum_.size() != source_spectrum_.size())
    ZLV::fail("MeshConvolution::convolve_with_image: no image spectrum was kept");
  if (filter != nullptr && filter->size() != source_spectrum_.size())
    ZLV::fail("MeshConvolution::multiply: the filter spectrum must have the sizes of the spectra");
  const std::size_t Mx = 2 * Nx_, My = 2 * Ny_, nzc = Nz_ + 1;
  // sign exp(-2 pi i kz (Nz - 1)/(2 Nz)): the shift of the reversed rows.
  std::vector<fftwComplex<double>> phase(nzc);
  for (std::size_t k = 0; k < nzc; ++k)
    phase[k] = sign * unit_phasor(-ZLV::pi * double(k) * double(Nz_ - 1) / double(Nz_));
  fftwComplex<double>* s = source_spectrum_.data();
  fftwComplex<double> const* g = green_spectrum_.data();
  fftwComplex<double> const* gi = image_spectrum_.data();
  fftwComplex<double> const* f = filter != nullptr ? filter->data() : nullptr;
  // Entry (kx, ky, kz) needs the deposit's spectrum at (-kx, -ky, kz): each
  // such pair is taken together, from its member with kx <= Nx (and ky <= Ny
  // where both lie in the same plane), so the parts write disjoint rows.
  ZLV::parallel_for(Nx_ + 1, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      // The modulo maps index 0 to itself: for Mx = 4 the partners of 0, 1, 2, 3 are 0, 3, 2, 1.
      const std::size_t ib = (Mx - i) % Mx;
      for (std::size_t j = 0; j < My; ++j) {
        const std::size_t jb = (My - j) % My;
        // In the planes i = 0 and i = Nx both partners lie in the same plane; without this skip a
        // pair would be processed again from values already overwritten.
        if (i == ib && j > jb) continue;
        const std::size_t e = (i * My + j) * nzc, eb = (ib * My + jb) * nzc;
        for (std::size_t k = 0; k < nzc; ++k) {
          // Both members are read before either is written, since each result needs both. Where a
          // row is its own partner, the two results are equal and the second store changes
          // nothing.
          const fftwComplex<double> a = s[e + k], b = s[eb + k];
          fftwComplex<double> out = a * g[e + k] + phase[k] * conj(b) * gi[e + k];
          fftwComplex<double> out_b = b * g[eb + k] + phase[k] * conj(a) * gi[eb + k];
          if (f != nullptr) {
            out = f[e + k] * out;
            out_b = f[eb + k] * out_b;
          }
          s[e + k] = out;
          s[eb + k] = out_b;
        }
      }
    }
  });
}

void MeshConvolution::forward_octant() {
  // The spectrum's rows beyond the octant start as zeros: those of j >= Ny
  // below i < Nx before the y stage, every row of i >= Nx before the x stage.
  fftwComplex<double>* c = source_spectrum_.data();
  const std::size_t nzc = Nz_ + 1, My = 2 * Ny_, Mx = 2 * Nx_;
  const std::size_t plane = My * nzc;
  ZLV::parallel_for(Mx, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      // The y and x stages work in place over full columns, so leftovers of an earlier product
      // here would enter the result.
      fftwComplex<double>* first = c + i * plane + (i < Nx_ ? Ny_ * nzc : 0);
      std::fill(first, c + (i + 1) * plane, fftwComplex<double>(0.0, 0.0));
    }
  });
  fftw_execute(octant_[0]);
  fftw_execute(octant_[1]);
  fftw_execute(octant_[2]);
}

// Undoes the stages in reverse order. The x stage must come first because the later ones handle
// only i < Nx, and the last only j < Ny as well. The complex-to-real stage may overwrite its
// input, so source_spectrum_ is not usable afterwards.
void MeshConvolution::backward_octant() {
  fftw_execute(octant_[3]);
  fftw_execute(octant_[4]);
  fftw_execute(octant_[5]);
}

MeshConvolution::~MeshConvolution() {
  // A moved-from object owns no plans and returns without taking the lock.
  if (plan_green_ == nullptr && plan_forward_ == nullptr && plan_backward_ == nullptr && octant_[0] == nullptr) return;
  std::lock_guard<std::mutex> lock(planner_mutex());
  destroy_plans();
}

MeshConvolution::MeshConvolution(MeshConvolution&& o) noexcept
    : Nx_(o.Nx_), Ny_(o.Ny_), Nz_(o.Nz_), scale_(o.scale_), green_(std::move(o.green_)),
      source_(std::move(o.source_)), green_spectrum_(std::move(o.green_spectrum_)),
      source_spectrum_(std::move(o.source_spectrum_)), image_spectrum_(std::move(o.image_spectrum_)),
      plan_green_(o.plan_green_), plan_forward_(o.plan_forward_),
      plan_backward_(o.plan_backward_) {
  // The plans refer to the storage, which moved with the vectors.
  o.plan_green_ = o.plan_forward_ = o.plan_backward_ = nullptr;
  for (std::size_t k = 0; k < 6; ++k) {
    octant_[k] = o.octant_[k];
    o.octant_[k] = nullptr;
  }
  o.Nx_ = o.Ny_ = o.Nz_ = 0;
}

MeshConvolution& MeshConvolution::operator=(MeshConvolution&& o) noexcept {
  if (this != &o) {
    // After the swaps, taken holds the former plans and storage and releases them at the end of
    // this block. Its destructor locks the planner, so the caller must not hold that lock.
    MeshConvolution taken(std::move(o));
    std::swap(Nx_, taken.Nx_);
    std::swap(Ny_, taken.Ny_);
    std::swap(Nz_, taken.Nz_);
    std::swap(scale_, taken.scale_);
    green_.swap(taken.green_);
    source_.swap(taken.source_);
    green_spectrum_.swap(taken.green_spectrum_);
    source_spectrum_.swap(taken.source_spectrum_);
    image_spectrum_.swap(taken.image_spectrum_);
    std::swap(plan_green_, taken.plan_green_);
    std::swap(plan_forward_, taken.plan_forward_);
    std::swap(plan_backward_, taken.plan_backward_);
    std::swap(octant_, taken.octant_);
  }
  return *this;
}

void MeshConvolution::clear_source() {
  double* s = source_.data();
  // Elements in one whole y-z plane, so the parallel parts clear disjoint ranges of planes.
  const std::size_t row = source_.size2() * source_.size3();
  ZLV::parallel_for(source_.size1(), [&](std::size_t, std::size_t i0, std::size_t i1) {
    std::fill(s + i0 * row, s + i1 * row, 0.0);
  });
}

void MeshConvolution::transform_green() { fftw_execute(plan_green_); }
// Transforms the full doubled mesh, so unlike forward_octant it also takes in values outside the
// first octant.
void MeshConvolution::transform_source() { fftw_execute(plan_forward_); }
void MeshConvolution::transform_back() { fftw_execute(plan_backward_); }

// Multiplies in place, so the source must be transformed again before another product. Entries are
// matched by flat index, so a filter needs the layout of the spectra, with Nz + 1 entries along z.
void MeshConvolution::multiply(ComplexMesh const* filter) {
  if (filter != nullptr && filter->size() != source_spectrum_.size())
    ZLV::fail("MeshConvolution::multiply: the filter spectrum must have the sizes of the spectra");
  fftwComplex<double>* s = source_spectrum_.data();
  fftwComplex<double> const* g = green_spectrum_.data();
  fftwComplex<double> const* f = filter != nullptr ? filter->data() : nullptr;
  ZLV::parallel_for(source_spectrum_.size(), [&](std::size_t, std::size_t e0, std::size_t e1) {
    if (f != nullptr)
      for (std::size_t e = e0; e < e1; ++e) s[e] = s[e] * (f[e] * g[e]);
    else
      for (std::size_t e = e0; e < e1; ++e) s[e] = s[e] * g[e];
  });
}
