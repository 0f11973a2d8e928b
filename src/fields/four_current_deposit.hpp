#ifndef ZELVO_FIELDS_FOUR_CURRENT_DEPOSIT_HPP
#define ZELVO_FIELDS_FOUR_CURRENT_DEPOSIT_HPP

// The cloud-in-cell deposit of charge and current, (q, q vx, q vy, q vz)
// per source, onto an Nx x Ny x Nz mesh of four-component cells: the
// sources of the space-charge solvers.
//
// Use:
//   FourCurrentDeposit d;
//   d.bin(n, Nx, Ny, Nz, [&](std::size_t i, double& u, double& v) { ... });  // column of source i
//     (optionally a second function place(i, e): source i goes to e of order())
//   d.deposit(mesh, [&](std::size_t e, auto&& add) { add(u, v, w, cell); ... });  // source d.order()[e]
//   for (std::size_t i : d.order()) ...                                      // sources column by column
//
// bin() sorts the sources by the mesh column (x cell, y cell) their
// fractional node position (u, v) falls in: a stable counting sort, so
// that within a column the sources keep their index order, and the result
// does not depend on the thread count.  A source whose column function
// returns false (outside the mesh) is left out of order().  deposit() zeroes
// the mesh and calls sources(e, add) for every binned source in that order
// (e its place in order(), so that data laid out in that order is read in
// sequence);
// add(u, v, w, cell) spreads the four-vector cell over the eight nodes
// around (u, v, w) (weights (1 - f, f) per axis, f the fraction of the
// position in its cell; a position on the last node puts everything there),
// and may be called more than once per source as long as (u, v) stays in
// the source's column (an image charge below it).  Positions are in node
// steps, inside [0, N - 1] on each axis (callers clamp).
//
// The threads own slabs of x planes of the mesh (with about equal numbers
// of sources) and each walks the columns that reach its slab, so every node
// adds its contributions in the order of the sort, whatever the thread count: the deposit is the same to the last
// bit for any number of threads.  Sorted by column, consecutive sources
// touch neighbouring nodes, which keeps the scattered additions (and a
// read-back in the same order) in cache.
//
// One object serves one deposit at a time; its buffers are kept between
// calls.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "fields/near_field.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace four_current_detail {
// The lower node of the cell holding u (0 <= u <= n - 1) on an axis of n
// >= 2 nodes, and the fraction of u in it; u on the last node lies at the
// top of the last cell.
inline void split(double u, std::size_t n, std::size_t& i, double& f) {
  double fl = std::floor(u);
  if (fl >= double(n - 1)) fl = double(n - 2);
  i = std::size_t(fl);
  f = u - fl;
}
// Spreads the four values val over the eight nodes around (u, v, w) of the
// Nx x Ny x Nz mesh m (cloud in cell), on the planes a0 .. a1 - 1 only.
inline void add_cloud(StaticVector<4>* m, std::size_t Nx, std::size_t Ny, std::size_t Nz, std::size_t a0,
                      std::size_t a1, double u, double v, double w, double const* __restrict val) {
  std::size_t i, j, k;
  double fx, fy, fz;
  split(u, Nx, i, fx);
  split(v, Ny, j, fy);
  split(w, Nz, k, fz);
  const double wx[2] = {1 - fx, fx}, wy[2] = {1 - fy, fy}, wz[2] = {1 - fz, fz};
  for (std::size_t a = 0; a < 2; ++a) {
    if (i + a < a0 || i + a >= a1) continue;
    for (std::size_t b = 0; b < 2; ++b) {
      // Nodes k and k + 1 of a z row: eight consecutive doubles.
      double* __restrict node = m[((i + a) * Ny + j + b) * Nz + k].data();
      const double wab = wx[a] * wy[b];
      const double w0 = wab * wz[0], w1 = wab * wz[1];
      for (std::size_t q = 0; q < 4; ++q) {
        node[q] += w0 * val[q];
        node[4 + q] += w1 * val[q];
      }
    }
  }
}
// Adds the particles p[0 .. n) (FourCurrentDeposit::deposit_particles) to the planes
// a0 .. a1 - 1 of the Nx x Ny x Nz mesh m.
void deposit_run(StaticVector<4>* m, std::size_t Nx, std::size_t Ny, std::size_t Nz, std::size_t a0, std::size_t a1,
                 SliceParticle const* p, std::size_t n);
}  // namespace four_current_detail

class FourCurrentDeposit {
 public:
  using Cell = StaticVector<4>;

  template <class Column>
  void bin(std::size_t n, std::size_t Nx, std::size_t Ny, std::size_t Nz, Column&& column) {
    bin(n, Nx, Ny, Nz, std::forward<Column>(column), [](std::size_t, std::size_t) {});
  }
  // The same, with place(i, e) called for every binned source i and its
  // place e in order(), in the pass that sorts them (each e once, from
  // several threads): data of the sources laid out in the order of the sort
  // as they are placed, without a walk of its own.
  template <class Column, class Place>
  void bin(std::size_t n, std::size_t Nx, std::size_t Ny, std::size_t Nz, Column&& column, Place&& place) {
    Nx_ = Nx;
    Ny_ = Ny;
    Nz_ = Nz;
    const std::size_t columns = Nx * Ny;
    const std::size_t parts = ZLV::threads_for_call();
    key_.resize(n);
    count_.assign(parts * columns, 0);
    ZLV::parallel_for(n, parts, [&](std::size_t part, std::size_t i0, std::size_t i1) {
      std::size_t* count = count_.data() + part * columns;
      for (std::size_t i = i0; i < i1; ++i) {
        double u, v;
        if (!column(i, u, v)) {
          key_[i] = none;
          continue;
        }
        const std::size_t c = cell(u, Nx) * Ny + cell(v, Ny);
        key_[i] = c;
        ++count[c];
      }
    });
    // Column c starts after every source of the columns before it; within a
    // column the parts follow each other in index order.
    column_start_.resize(columns + 1);
    std::size_t offset = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      column_start_[c] = offset;
      for (std::size_t part = 0; part < parts; ++part) {
        const std::size_t k = count_[part * columns + c];
        count_[part * columns + c] = offset;
        offset += k;
      }
    }
    column_start_[columns] = offset;
    order_.resize(offset);
    ZLV::parallel_for(n, parts, [&](std::size_t part, std::size_t i0, std::size_t i1) {
      std::size_t* next = count_.data() + part * columns;
      for (std::size_t i = i0; i < i1; ++i)
        if (key_[i] != none) {
          const std::size_t e = next[key_[i]]++;
          order_[e] = i;
          place(i, e);
        }
    });
  }

  // The binned sources, column by column.
  std::vector<std::size_t> const& order() const { return order_; }
  // How many sources ahead a walk through order() that reads the sources'
  // own data (in index order, which the sort scatters) best prefetches them.
  static constexpr std::size_t lookahead = 16;

  template <class Alloc, class Sources>
  void deposit(TMesh3d<Cell, Alloc>& mesh, Sources&& sources) {
    const std::size_t nx = Nx_, ny = Ny_, nz = Nz_;
    Cell* m = mesh.data();
    for_each_slab(mesh, [&](std::size_t a0, std::size_t a1, std::size_t first, std::size_t last) {
      auto add = [&](double u, double v, double w, Cell const& value) {
        four_current_detail::add_cloud(m, nx, ny, nz, a0, a1, u, v, w, value.data());
      };
      for (std::size_t e = first; e < last; ++e) sources(e, add);
    });
  }

  // The deposit of particles of a velocity slice laid out in the order of
  // the sort (p[e] the source order()[e]): the charge q and the current
  // q v of each with q != 0 and r[2] >= 0 at its mesh position r, the same
  // numbers as deposit() with those sources, in a loop built for the wider
  // vector units too (fields/four_current_deposit.cpp).
  template <class Alloc>
  void deposit_particles(TMesh3d<Cell, Alloc>& mesh, SliceParticle const* p) {
    Cell* m = mesh.data();
    for_each_slab(mesh, [&](std::size_t a0, std::size_t a1, std::size_t first, std::size_t last) {
      four_current_detail::deposit_run(m, Nx_, Ny_, Nz_, a0, a1, p + first, last - first);
    });
  }

 private:
  static constexpr std::size_t none = ~std::size_t(0);

  // The mesh zeroed and body(a0, a1, first, last) run per slab of x planes
  // a0 .. a1 - 1 in parallel, with [first, last) the sources of the cells
  // a0 - 1 .. a1 - 1 that reach them.  The slabs hold about equal numbers of
  // sources each (a bunch peaked in the middle would leave the outer slabs
  // idle); which thread adds to a node does not change the order of its
  // additions.
  template <class Alloc, class Body>
  void for_each_slab(TMesh3d<Cell, Alloc>& mesh, Body&& body) {
    const std::size_t nx = Nx_, ny = Ny_, nz = Nz_;
    if (mesh.size1() != nx || mesh.size2() != ny || mesh.size3() != nz)
      ZLV::fail("FourCurrentDeposit: the mesh must have the sizes the sources were binned for");
    Cell* m = mesh.data();
    const std::size_t plane = ny * nz;
    const std::size_t parts = std::min(nx, ZLV::threads_for_call());
    slab_.resize(parts + 1);
    slab_[0] = 0;
    slab_[parts] = nx;
    const std::size_t total = column_start_[nx * ny];
    for (std::size_t part = 1; part < parts; ++part) {
      // The first plane with at least part/parts of the sources in the cells
      // before it, leaving one plane at least to this part and to each after it.
      const std::size_t goal = total / parts * part + total % parts * part / parts;
      std::size_t a = slab_[part - 1] + 1;
      while (a < nx - (parts - part) && column_start_[a * ny] < goal) ++a;
      slab_[part] = a;
    }
    ZLV::parallel_for(parts, parts, [&](std::size_t part, std::size_t, std::size_t) {
      for (std::size_t k = slab_[part] * plane; k < slab_[part + 1] * plane; ++k) m[k] = Cell(0.0);
    });
    ZLV::parallel_for(parts, parts, [&](std::size_t part, std::size_t, std::size_t) {
      const std::size_t a0 = slab_[part], a1 = slab_[part + 1];
      body(a0, a1, column_start_[(a0 > 0 ? a0 - 1 : 0) * ny], column_start_[a1 * ny]);
    });
  }

  static std::size_t cell(double u, std::size_t n) {
    std::size_t i;
    double f;
    four_current_detail::split(u, n, i, f);
    return i;
  }

  std::size_t Nx_ = 0, Ny_ = 0, Nz_ = 0;
  std::vector<std::size_t> key_, count_, column_start_, order_, slab_;
};

#endif
