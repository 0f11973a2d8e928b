#ifndef ZELVO_FIELDS_MESH_CONVOLUTION_HPP
#define ZELVO_FIELDS_MESH_CONVOLUTION_HPP

// Free-space convolution of a deposit on an Nx x Ny x Nz mesh with a
// Green's function, by real FFTs on the mesh doubled in every direction
// (2Nx x 2Ny x 2Nz, spectra 2Nx x 2Ny x (Nz + 1)).  The deposit fills only
// the first octant, so the circular convolution on the doubled mesh is the
// ordinary convolution on the Nx x Ny x Nz box.
//
// Use (one Green's function, several deposits):
//   MeshConvolution conv(Nx, Ny, Nz);                        // plans made once
//   GreensFunction::compute_mesh(kernel, conv.green_mesh(), hx, hy, hz, 0);
//   conv.transform_green();
//   for each quantity c:
//     conv.clear_source();
//     conv.source_mesh().deposit(q, u, v, w) ...;            // u < Nx, v < Ny, w < Nz
//       (or deposit all quantities on one Nx x Ny x Nz mesh of cells and
//        conv.load_source(cells, c))
//     conv.convolve();                                       // or convolve(&filter_spectrum)
//     conv.store(potentials, c);                             // cell[c] of Nx x Ny x Nz cells
//
// The three plans (green -> green spectrum, source -> source spectrum,
// source spectrum -> source), and the six one-dimensional stages of
// convolve(), are made at construction with FFTW's estimating
// planner and ZLV::number_of_threads FFTW threads, reused for every call and
// destroyed with the object; a plan that cannot be made is reported on
// ZLV::error() and thrown as ZLV::EXCEPTION (no object without plans
// exists).  The transforms are FFTW's unnormalised pair; store() divides by
// 8 Nx Ny Nz.  The product and the copy-out are parallel loops (the system's
// partition); with the estimating planner FFTW's transforms give the same
// numbers for every thread count.  One object serves one computation at a
// time; it is movable, not copyable.

#include <fftw3.h>

#include <cstddef>
#include <type_traits>

#include "fields/greens_function.hpp"
#include "numerics/fftw_allocator.hpp"
#include "numerics/fftw_complex.hpp"
#include "numerics/mesh3d.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

class MeshConvolution {
 public:
  using RealMesh = GreensFunction::GreenMesh;
  using ComplexMesh = TMesh3d<fftwComplex<double>, fftwAllocator<fftwComplex<double>>>;

  // Plans for a charge mesh of Nx x Ny x Nz nodes (each at least 1).
  MeshConvolution(std::size_t Nx, std::size_t Ny, std::size_t Nz);
  ~MeshConvolution();
  MeshConvolution(MeshConvolution&& o) noexcept;
  MeshConvolution& operator=(MeshConvolution&& o) noexcept;
  MeshConvolution(MeshConvolution const&) = delete;
  MeshConvolution& operator=(MeshConvolution const&) = delete;

  // The charge-mesh sizes (the doubled meshes have twice as many per axis).
  std::size_t Nx() const { return Nx_; }
  std::size_t Ny() const { return Ny_; }
  std::size_t Nz() const { return Nz_; }

  // ------------------------------------------------------------ Green's function
  RealMesh& green_mesh() { return green_; }
  ComplexMesh const& green_spectrum() const { return green_spectrum_; }
  // green_mesh -> green_spectrum.
  void transform_green();

  // ------------------------------------------------------------ deposits
  RealMesh& source_mesh() { return source_; }
  RealMesh const& source_mesh() const { return source_; }
  ComplexMesh& source_spectrum() { return source_spectrum_; }
  // Every element 0 (parallel over the first index).
  void clear_source();
  // The doubled source mesh set to component c of the cells of a deposit of
  // Nx x Ny x Nz cells (double cells: c ignored) on the first octant and to
  // 0 elsewhere, in one parallel pass: clear_source and a copy in.
  template <class Mesh>
  void load_source(Mesh const& in, std::size_t c) {
    load_rows(in, c, 2 * Nx_, 2 * Ny_);
  }
  // For convolve(): component c of the deposit on the rows of the first
  // octant (i < Nx, j < Ny), each row's second half 0, in one parallel pass;
  // the rows beyond are not read by convolve(), so they are left as they are
  // (a quarter of load_source's writes).
  template <class Mesh>
  void load_octant(Mesh const& in, std::size_t c) {
    load_rows(in, c, Nx_, Ny_);
  }
  // source_mesh -> source_spectrum (also used to transform a filter).
  void transform_source();
  // source_spectrum *= green_spectrum, or *= (filter * green_spectrum) with a
  // filter spectrum of the same sizes; parallel over the entries.
  void multiply(ComplexMesh const* filter = nullptr);
  // source_spectrum -> source_mesh.
  void transform_back();
  // The convolution of a deposit on the first octant (every other element
  // of the source mesh 0): the forward transform of that octant, multiply,
  // and the inverse transform of the first octant alone; afterwards only
  // the first Nx x Ny rows of the source mesh hold results.  The same
  // numbers as the three steps above to rounding, with the transforms that
  // meet only zeros (rows beyond the octant) or feed only discarded
  // results left out: about 60 % of their work.
  void convolve(ComplexMesh const* filter = nullptr);

  // The potentials of a deposit of Nx x Ny x Nz cells of C components:
  // component c of every cell of out = the convolution of component c of in
  // (load_octant, convolve with the filter, store), c = 0 .. C - 1.
  template <class In, class Out>
  void convolve_cells(In const& in, Out& out, ComplexMesh const* filter = nullptr) {
    using Cell = std::decay_t<decltype(*in.data())>;
    for (std::size_t c = 0; c < Cell::size(); ++c) {
      load_octant(in, c);
      convolve(filter);
      store(out, c);
    }
  }

  // ------------------------------------------------------------ cathode images
  // Keeps green_spectrum as the spectrum of the image kernel
  // (GreensFunction::compute_image_mesh, then transform_green); the kernel
  // of the charges themselves is filled and transformed after it.
  void keep_green_as_image();
  // convolve() with the mirror images of the deposit added: the deposit's
  // spectrum times the Green's spectrum plus sign times the spectrum of the
  // deposit reversed along z times the kept image spectrum, the sum times
  // the filter when one is given.  A real mesh reversed in z (node k from
  // node Nz - 1 - k) has the spectrum
  //   X_R(kx, ky, kz) = exp(-2 pi i kz (Nz - 1)/(2 Nz)) conj X(-kx, -ky, kz),
  // so the images take no transform of their own.
  void convolve_with_image(double sign, ComplexMesh const* filter = nullptr);
  // convolve_cells with the images, component c weighted by sign[c] (the
  // image of a charge q moving with v carries -q and -q v_x, -q v_y, +q v_z).
  template <class In, class Out, class Signs>
  void convolve_cells_with_image(In const& in, Out& out, Signs const& sign, ComplexMesh const* filter = nullptr) {
    using Cell = std::decay_t<decltype(*in.data())>;
    for (std::size_t c = 0; c < Cell::size(); ++c) {
      load_octant(in, c);
      convolve_with_image(sign[c], filter);
      store(out, c);
    }
  }

  // ------------------------------------------------------------ results
  // The convolved value at node (i, j, k) of the box, normalised.
  double result(std::size_t i, std::size_t j, std::size_t k) const { return source_(i, j, k) * scale_; }
  // Component c of every cell of out (Nx x Ny x Nz cells of StaticVector or
  // double; c ignored for double) = result(i, j, k); parallel over i.
  template <class Mesh>
  void store(Mesh& out, std::size_t c) const {
    if (out.size1() != Nx_ || out.size2() != Ny_ || out.size3() != Nz_)
      ZLV::fail("MeshConvolution::store: the result mesh must have the sizes of the charge mesh");
    const double* s = source_.data();
    const std::size_t My = 2 * Ny_, Mz = 2 * Nz_;
    const double scale = scale_;
    const std::size_t ny = Ny_, nz = Nz_;
    auto* o = out.data();
    ZLV::parallel_for(Nx_, [&](std::size_t, std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = 0; j < ny; ++j)
          for (std::size_t k = 0; k < nz; ++k) {
            const double v = s[(i * My + j) * Mz + k] * scale;
            auto& cell = o[(i * ny + j) * nz + k];
            if constexpr (std::is_same<std::decay_t<decltype(cell)>, double>::value) {
              (void)c;
              cell = v;
            } else {
              cell[c] = v;
            }
          }
    });
  }

 private:
  // The rows i < rows_x, j < rows_y of the doubled source mesh: component c
  // of the deposit's cells where i < Nx, j < Ny and k < Nz, 0 elsewhere;
  // parallel over i.
  template <class Mesh>
  void load_rows(Mesh const& in, std::size_t c, std::size_t rows_x, std::size_t rows_y) {
    if (in.size1() != Nx_ || in.size2() != Ny_ || in.size3() != Nz_)
      ZLV::fail("MeshConvolution: the deposit must have the sizes of the charge mesh");
    double* s = source_.data();
    const std::size_t My = 2 * Ny_, Mz = 2 * Nz_;
    const std::size_t nx = Nx_, ny = Ny_, nz = Nz_;
    auto const* d = in.data();
    ZLV::parallel_for(rows_x, [&](std::size_t, std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = 0; j < rows_y; ++j) {
          double* row = s + (i * My + j) * Mz;
          std::size_t k = 0;
          if (i < nx && j < ny)
            for (; k < nz; ++k) {
              auto const& cell = d[(i * ny + j) * nz + k];
              if constexpr (std::is_same<std::decay_t<decltype(cell)>, double>::value) {
                (void)c;
                row[k] = cell;
              } else {
                row[k] = cell[c];
              }
            }
          for (; k < Mz; ++k) row[k] = 0.0;
        }
    });
  }
  bool make_octant_plans();  // false when FFTW cannot make one of them
  void destroy_plans() noexcept;
  void forward_octant();
  void backward_octant();
  void multiply_with_image(double sign, ComplexMesh const* filter);

  std::size_t Nx_ = 0, Ny_ = 0, Nz_ = 0;
  double scale_ = 0;  // 1 / (8 Nx Ny Nz)
  RealMesh green_, source_;
  ComplexMesh green_spectrum_, source_spectrum_;
  ComplexMesh image_spectrum_;  // empty until keep_green_as_image
  fftw_plan plan_green_ = nullptr;
  fftw_plan plan_forward_ = nullptr;
  fftw_plan plan_backward_ = nullptr;
  // The octant's transforms axis by axis: z rows, y columns, x columns
  // forward, and back in the opposite order.
  fftw_plan octant_[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

#endif
