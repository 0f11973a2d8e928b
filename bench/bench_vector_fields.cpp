// Mesh vector fields: building the potentials (ns per mesh node) and
// querying the fields (ns per query), on 1 and 8 threads.  The plasma model
// builds a VectorField_divFree from its velocity mesh and reads it back at
// every node, from all its worker threads.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "fields/vector_field.hpp"
#include "fields/vector_field_curl_free.hpp"
#include "fields/vector_field_div_free.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

// The steady clock cannot step backwards, so a system time change during a run cannot give a
// negative or inflated interval.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The three components of one field, on meshes of the same size so that one (i, j, k) addresses
// the same node in each.
struct Components {
  Mesh3d x, y, z;
};

// A smooth field with divergence and curl on N^3 unit cells.
Components sample(std::size_t N) {
  Components c{Mesh3d(N, N, N), Mesh3d(N, N, N), Mesh3d(N, N, N)};
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j)
      for (std::size_t k = 0; k < N; ++k) {
        // The spacing of 0.1 must stay equal to the 0.1 steps handed to the field constructors and
        // to the bound of the query points in main.
        const double x = i * 0.1, y = j * 0.1, z = k * 0.1;
        // The x term gives a divergence of 1 at every point, while the curl varies over the mesh,
        // so neither potential is built from a trivial input.
        c.x(i, j, k) = std::sin(y) + x;
        c.y(i, j, k) = std::cos(z) * x;
        c.z(i, j, k) = std::sin(x + y);
      }
  return c;
}

// Best of a few runs of a construction, in ns per node.
template <class Build>
double construction_ns(std::size_t nodes, Build&& build) {
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // What the callable creates is also destroyed inside it, so the time includes freeing the
    // object as well as building it.
    build();
    best = std::fmin(best, seconds_since(t0));
  }
  return best / nodes * 1e9;
}

// ns per query over the given points, spread over the thread count in force.
template <class Query>
double query_ns(std::vector<StaticVector<3>> const& points, Query&& query) {
  // Read once, so that sink has a slot for each part index that parallel_for hands out.
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<double> sink(threads, 0.0);
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    ZLV::parallel_for(points.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      // Summing in a local and writing the slot once per part keeps the threads from contending
      // for neighbouring elements of sink, and needs no lock.
      double s = 0;
      for (std::size_t n = begin; n < end; ++n) s += query(points[n]);
      sink[part] += s;
    });
    best = std::fmin(best, seconds_since(t0));
  }
  double total = 0;
  for (double s : sink) total += s;
  if (total == 12345.678) std::printf("\n");  // keeps the queries
  // Elapsed time over all points, not time per thread: 1e6 points in 0.05 s give 50 ns, and
  // perfect scaling on 8 threads would show an eighth of the 1-thread figure.
  return best / points.size() * 1e9;
}

}  // namespace

int main() {
  const std::size_t thread_counts[] = {1, 8};
  std::printf("construction, ns per node (best of 3)\n");
  std::printf("%8s %8s %14s %14s %14s\n", "mesh", "threads", "divFree", "curlFree", "anti_grad");
  for (std::size_t N : {32, 64}) {
    const Components c = sample(N);
    // Built outside the timed callables, so the anti_grad column excludes the cost of this field's
    // own construction.
    const VectorField field(c.x, c.y, c.z, 0, 0, 0.1, 0.1, 0.1);
    for (std::size_t threads : thread_counts) {
      ZLV::number_of_threads = threads;
      const double nodes = double(N) * N * N;
      const double div = construction_ns(nodes, [&] { VectorField_divFree B(c.x, c.y, c.z, 0, 0, 0.1, 0.1, 0.1); });
      const double curl = construction_ns(nodes, [&] { VectorField_curlFree E(c.x, c.y, c.z, 0, 0, 0.1, 0.1, 0.1); });
      const double grad = construction_ns(nodes, [&] { field.anti_grad(); });
      std::printf("%5zu^3 %8zu %14.1f %14.1f %14.1f\n", N, threads, div, curl, grad);
    }
  }

  const std::size_t N = 64;
  const Components c = sample(N);
  ZLV::number_of_threads = 8;
  const VectorField V(c.x, c.y, c.z, 0, 0, 0.1, 0.1, 0.1);
  const VectorField_divFree B(c.x, c.y, c.z, 0, 0, 0.1, 0.1, 0.1);
  const VectorField_curlFree E(c.x, c.y, c.z, 0, 0, 0.1, 0.1, 0.1);
  std::mt19937 gen(1);
  // For N = 64 the upper bound is 63 * 0.1 = 6.3, the coordinate of the last node, which keeps the
  // points within the mesh.
  std::uniform_real_distribution<double> pos(0.0, (N - 1) * 0.1);
  std::vector<StaticVector<3>> points(1000000);
  for (StaticVector<3>& p : points) p = {pos(gen), pos(gen), pos(gen)};

  std::printf("\nqueries on 64^3, 1e6 random inside points, ns per query (best of 3)\n");
  std::printf("%-28s %10s %10s\n", "", "1 thread", "8 threads");
  struct Row {
    const char* name;
    double ns[2];
  };
  std::vector<Row> rows;
  // Times one query at both thread counts over the same points. The callable runs on several
  // threads at once, so it must not modify shared state, and it must return a number that can be
  // summed.
  const auto row = [&](const char* name, auto&& query) {
    Row r{name, {0, 0}};
    for (int t = 0; t < 2; ++t) {
      ZLV::number_of_threads = thread_counts[t];
      r.ns[t] = query_ns(points, query);
    }
    std::printf("%-28s %10.1f %10.1f\n", r.name, r.ns[0], r.ns[1]);
  };
  row("VectorField value", [&](StaticVector<3> const& p) { return V(p[0], p[1], p[2])[0]; });
  row("VectorField jacobian", [&](StaticVector<3> const& p) { return V.jacobian(p[0], p[1], p[2])(1, 2); });
  row("VectorField_divFree value", [&](StaticVector<3> const& p) { return B(p[0], p[1], p[2])[0]; });
  row("VectorField_divFree jacobian", [&](StaticVector<3> const& p) { return B.jacobian(p[0], p[1], p[2])(1, 2); });
  row("VectorField_curlFree value", [&](StaticVector<3> const& p) { return E(p[0], p[1], p[2])[0]; });
  row("VectorField_curlFree jacobian", [&](StaticVector<3> const& p) { return E.jacobian(p[0], p[1], p[2])(1, 2); });
  return 0;
}
