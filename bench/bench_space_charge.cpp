// The space-charge kick of the free-space particle-in-cell engine.
//
// First, on a 64^3 mesh at 10^5 and 10^6 particles and 1 and 8 threads, the
// kick split into its stages: preparation (selection, velocity slices, rest
// frame, box), deposit, solve (Green's fill, its transform and the four
// transform-product-inverse passes) and read-back (fields at the particles
// and the kick).  Beside it, on one thread, the floor of the same kick
// written here with bare loops and FFTW: the cloud-in-cell deposit of the
// charge and the three currents into meshes padded to 2N per axis, the
// FFTW r2c of the Green's function and, per quantity, r2c, the product with
// the Green's spectrum and c2r, with the engine's planner flag
// (FFTW_ESTIMATE), and the read-back of the rest-frame fields E' = -grad
// phi, B' = curl A by central differences on the nodes and trilinear
// interpolation at each particle, boosted to the laboratory with the
// Lorentz force.  Target: the one-thread kick at 10^6 within 1.2 times that
// floor.  The floor's Green's function is filled once, outside its time.
//
// Then the stage table at 10^6 for 32^3 and 128^3 beside the nine bare
// transforms of the doubled mesh, with the per-particle stages in ns and
// their parallel efficiency T1/(8 T8) beside that of a trivially parallel
// reference loop; the particle-to-particle engine in ns per pair at 10^4;
// and a coasting bunch: the Green's fill of the three kernels with their
// periodic copies and the pair sums with their copies.
//
// Times are the best of a few rounds; the machine's load average is printed
// with each table, since other builds may share the cores.  The argument
// "kick" runs the first table alone.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>

#include "beam/bunch6dt.hpp"
#include "fields/greens_function.hpp"
#include "fields/mesh_convolution.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"
#include "space_charge/space_charge_constants.hpp"
#include "space_charge/space_charge_p2p.hpp"
#include "space_charge/space_charge_pic.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor time of the whole process, seconds: on one thread the time the
// work ran, less what other processes took from it on a loaded machine.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void print_load() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("(load average %.1f %.1f %.1f)\n", load[0], load[1], load[2]);
}

// A Gaussian-like bunch from a deterministic sequence, moving along z.
Bunch6dT make_bunch(std::size_t n) {
  Bunch6dT b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (double(i) + 0.5) / double(n);
    ParticleT& p = b.get_particle(i);
    p.mass = ZLV::electronmass;
    p.Q = -1;
    p.N = 1e4;
    p.X = std::sin(7919 * u) * std::cos(13 * u);
    p.Y = std::cos(104729 * u) * std::sin(17 * u);
    p.Z = 3 * std::sin(1299709 * u);
    p.Px = 0.01 * std::sin(31 * u);
    p.Py = 0.01 * std::cos(37 * u);
    p.Pz = 5.0;
  }
  return b;
}

using Stages = SpaceCharge_PIC_FreeSpace::StageTimes;

// The engine's best stage times over `rounds` kicks.
Stages engine_stages(SpaceCharge_PIC_FreeSpace& engine, Bunch6dT const& bunch, int rounds, MatrixNd& F,
                     double& best_cpu) {
  Stages best;
  best_cpu = 1e300;
  best.rest_frame = best.deposit = best.green_fill = best.green_transform = best.passes = best.interpolate = 1e300;
  double best_total = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const double c0 = cpu_seconds();
    engine.compute_force(F, bunch, ParticleSelector());
    best_cpu = std::min(best_cpu, cpu_seconds() - c0);
    Stages const& t = engine.get_stage_times();
    const double total = t.rest_frame + t.deposit + t.green_fill + t.green_transform + t.passes + t.interpolate;
    if (total < best_total) {
      best_total = total;
      best = t;
    }
  }
  return best;
}

double total(Stages const& t) {
  return t.rest_frame + t.deposit + t.green_fill + t.green_transform + t.passes + t.interpolate;
}

// ---------------------------------------------------------------- the floor

// The rest-frame particles of one kick as plain arrays (mm, units of c, e),
// with the box and the slice's boost.
struct RestFrameParticles {
  std::vector<double> x, y, z, vx, vy, vz, q;  // rest frame
  std::vector<double> lvx, lvy, lvz, Q;        // laboratory velocity, charge per real particle
  double lo[3], L[3];
  double beta, gamma;
};

RestFrameParticles rest_frame_particles(Bunch6dT const& bunch) {
  RestFrameParticles r;
  const std::size_t n = bunch.size();
  double sN = 0, sNbz = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT const& p = bunch.get_particle(i);
    sN += p.N;
    sNbz += p.N * p.get_Vx_Vy_Vz()[2];
  }
  r.beta = sNbz / sN;
  r.gamma = 1 / std::sqrt(1 - r.beta * r.beta);
  const double b = r.beta, g = r.gamma;
  double hi[3] = {-1e300, -1e300, -1e300};
  r.lo[0] = r.lo[1] = r.lo[2] = 1e300;
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT const& p = bunch.get_particle(i);
    const StaticVector<3> v = p.get_Vx_Vy_Vz();
    const double d = 1 - b * v[2];  // velocity in the frame moving with beta along z
    const double pos[3] = {p.X, p.Y, g * p.Z};
    r.x.push_back(pos[0]);
    r.y.push_back(pos[1]);
    r.z.push_back(pos[2]);
    r.vx.push_back(v[0] / (g * d));
    r.vy.push_back(v[1] / (g * d));
    r.vz.push_back((v[2] - b) / d);
    r.q.push_back(p.Q * p.N);
    r.lvx.push_back(v[0]);
    r.lvy.push_back(v[1]);
    r.lvz.push_back(v[2]);
    r.Q.push_back(p.Q);
    for (int a = 0; a < 3; ++a) {
      r.lo[a] = std::min(r.lo[a], pos[a]);
      hi[a] = std::max(hi[a], pos[a]);
    }
  }
  for (int a = 0; a < 3; ++a) r.L[a] = hi[a] - r.lo[a];
  return r;
}

struct FloorTimes {
  double deposit = 0, fft = 0, read_back = 0;
  double cpu = 0;  // processor time of the whole kick
  double total() const { return deposit + fft + read_back; }
};

// One kick of the floor on N^3 nodes, one thread; force rows in F (n x 3).
class Floor {
 public:
  Floor(RestFrameParticles const& p, std::size_t N) : p_(p), N_(N), M_(2 * N) {
    const std::size_t real = M_ * M_ * M_, complex = M_ * M_ * (N_ + 1);
    for (int c = 0; c < 4; ++c) source_[c] = fftw_alloc_real(real);
    green_ = fftw_alloc_real(real);
    green_spectrum_ = fftw_alloc_complex(complex);
    spectrum_ = fftw_alloc_complex(complex);
    fields_.resize(N_ * N_ * N_ * 6);
    for (int a = 0; a < 3; ++a) h_[a] = p_.L[a] / double(N_ - 1);
    GreensFunction::GreenMesh G(M_, M_, M_);
    GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb(), G, h_[0], h_[1], h_[2], 0.0);
    std::copy(G.data(), G.data() + real, green_);
    fftw_plan_with_nthreads(1);
    const int m = int(M_);
    plan_green_ = fftw_plan_dft_r2c_3d(m, m, m, green_, green_spectrum_, FFTW_ESTIMATE);
    plan_forward_ = fftw_plan_dft_r2c_3d(m, m, m, source_[0], spectrum_, FFTW_ESTIMATE);
    plan_backward_ = fftw_plan_dft_c2r_3d(m, m, m, spectrum_, source_[0], FFTW_ESTIMATE);
    // The Green's mesh is transformed in every kick: keep a copy to restore it.
    green_copy_.assign(green_, green_ + real);
    force_.resize(3 * p_.x.size());
  }
  // The cell (first node index per axis) of particle i and its trilinear
  // weights (1 - f, f) per axis.
  struct CellWeights {
    std::size_t node[3];
    double w[3][2];
  };
  CellWeights cell(std::size_t i) const {
    const double r[3] = {p_.x[i], p_.y[i], p_.z[i]};
    CellWeights c;
    for (int a = 0; a < 3; ++a) {
      const double u = std::min((r[a] - p_.lo[a]) / h_[a], double(N_ - 1));
      c.node[a] = std::min(std::size_t(u), N_ - 2);
      const double f = u - double(c.node[a]);
      c.w[a][0] = 1 - f;
      c.w[a][1] = f;
    }
    return c;
  }

  // Force row i (MeV/m) of the last kick.
  double const* force(std::size_t i) const { return &force_[3 * i]; }
  ~Floor() {
    fftw_destroy_plan(plan_green_);
    fftw_destroy_plan(plan_forward_);
    fftw_destroy_plan(plan_backward_);
    for (double* s : source_) fftw_free(s);
    fftw_free(green_);
    fftw_free(green_spectrum_);
    fftw_free(spectrum_);
  }

  FloorTimes kick() {
    FloorTimes t;
    std::copy(green_copy_.begin(), green_copy_.end(), green_);
    auto t0 = Clock::now();
    deposit();
    t.deposit = seconds_since(t0);
    t0 = Clock::now();
    fftw_execute(plan_green_);
    const std::size_t entries = M_ * M_ * (N_ + 1);
    for (int c = 0; c < 4; ++c) {
      fftw_execute_dft_r2c(plan_forward_, source_[c], spectrum_);
      for (std::size_t e = 0; e < entries; ++e) {
        const double a = spectrum_[e][0], b = spectrum_[e][1];
        const double g = green_spectrum_[e][0], h = green_spectrum_[e][1];
        spectrum_[e][0] = a * g - b * h;
        spectrum_[e][1] = a * h + b * g;
      }
      fftw_execute_dft_c2r(plan_backward_, spectrum_, source_[c]);
    }
    t.fft = seconds_since(t0);
    t0 = Clock::now();
    read_back();
    t.read_back = seconds_since(t0);
    return t;
  }

 private:
  void deposit() {
    const std::size_t real = M_ * M_ * M_;
    for (double* s : source_) std::fill(s, s + real, 0.0);
    const std::size_t n = p_.x.size();
    const std::size_t sx = M_ * M_, sy = M_;
    for (std::size_t i = 0; i < n; ++i) {
      const CellWeights cw = cell(i);
      const double q = p_.q[i];
      const double value[4] = {q, q * p_.vx[i], q * p_.vy[i], q * p_.vz[i]};
      const std::size_t base = cw.node[0] * sx + cw.node[1] * sy + cw.node[2];
      for (int da = 0; da < 2; ++da)
        for (int db = 0; db < 2; ++db)
          for (int dc = 0; dc < 2; ++dc) {
            const double weight = cw.w[0][da] * cw.w[1][db] * cw.w[2][dc];
            const std::size_t node = base + da * sx + db * sy + dc;
            for (int k = 0; k < 4; ++k) source_[k][node] += weight * value[k];
          }
    }
  }

  // E' and B' on the nodes by central differences (one-sided on the faces),
  // then trilinear interpolation at every particle and the Lorentz force.
  void read_back() {
    const double scale = 1.0 / double(M_ * M_ * M_);
    const std::size_t N = N_, stride[3] = {M_ * M_, M_, 1};
    double const* phi = source_[0];
    double const* A[3] = {source_[1], source_[2], source_[3]};
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = 0; j < N; ++j)
        for (std::size_t k = 0; k < N; ++k) {
          const std::size_t idx[3] = {i, j, k}, at = i * stride[0] + j * stride[1] + k;
          std::size_t up[3], down[3];
          double inv[3];
          for (int a = 0; a < 3; ++a) {
            up[a] = idx[a] + 1 < N ? stride[a] : 0;
            down[a] = idx[a] > 0 ? stride[a] : 0;
            inv[a] = scale / (double((up[a] + down[a]) / stride[a]) * h_[a]);
          }
          auto d = [&](double const* f, int a) { return (f[at + up[a]] - f[at - down[a]]) * inv[a]; };
          double* e = &fields_[((i * N + j) * N + k) * 6];
          e[0] = -d(phi, 0);
          e[1] = -d(phi, 1);
          e[2] = -d(phi, 2);
          e[3] = d(A[2], 1) - d(A[1], 2);
          e[4] = d(A[0], 2) - d(A[2], 0);
          e[5] = d(A[1], 0) - d(A[0], 1);
        }
    const double b = p_.beta, g = p_.gamma;
    const std::size_t n = p_.x.size();
    for (std::size_t i = 0; i < n; ++i) {
      const CellWeights cw = cell(i);
      double f[6] = {0, 0, 0, 0, 0, 0};
      for (std::size_t da = 0; da < 2; ++da)
        for (std::size_t db = 0; db < 2; ++db)
          for (std::size_t dc = 0; dc < 2; ++dc) {
            const double weight = cw.w[0][da] * cw.w[1][db] * cw.w[2][dc];
            double const* e = &fields_[(((cw.node[0] + da) * N + cw.node[1] + db) * N + cw.node[2] + dc) * 6];
            for (int k = 0; k < 6; ++k) f[k] += weight * e[k];
          }
      // The boost along z back to the laboratory: E = g (E' - b x B'),
      // B = g (B' + b x E') across, E_z = E'_z, B_z = B'_z.
      const double Ex = g * (f[0] + b * f[4]), Ey = g * (f[1] - b * f[3]), Ez = f[2];
      const double Bx = g * (f[3] - b * f[1]), By = g * (f[4] + b * f[0]), Bz = f[5];
      const double vx = p_.lvx[i], vy = p_.lvy[i], vz = p_.lvz[i];
      const double s = p_.Q[i] / ZLV::eps0_over_e;
      force_[3 * i] = s * (Ex + vy * Bz - vz * By);
      force_[3 * i + 1] = s * (Ey + vz * Bx - vx * Bz);
      force_[3 * i + 2] = s * (Ez + vx * By - vy * Bx);
    }
  }

  RestFrameParticles const& p_;
  std::size_t N_, M_;
  double h_[3];
  double* source_[4];
  double* green_;
  fftw_complex* green_spectrum_;
  fftw_complex* spectrum_;
  std::vector<double> green_copy_, fields_, force_;
  fftw_plan plan_green_, plan_forward_, plan_backward_;
};

// The floor's best times, and the rms of its force rows' difference from F
// relative to the rms force (the two read-backs differ at the mesh scale).
FloorTimes floor_times(Bunch6dT const& bunch, std::size_t N, int rounds, MatrixNd const& F, double& rms_difference) {
  const RestFrameParticles p = rest_frame_particles(bunch);
  Floor floor(p, N);
  FloorTimes best;
  best.deposit = best.fft = best.read_back = best.cpu = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const double c0 = cpu_seconds();
    const FloorTimes t = floor.kick();
    best.cpu = std::min(best.cpu, cpu_seconds() - c0);
    best.deposit = std::min(best.deposit, t.deposit);
    best.fft = std::min(best.fft, t.fft);
    best.read_back = std::min(best.read_back, t.read_back);
  }
  double d2 = 0, f2 = 0;
  for (std::size_t i = 0; i < bunch.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      d2 += (floor.force(i)[c] - F(i, c)) * (floor.force(i)[c] - F(i, c));
      f2 += F(i, c) * F(i, c);
    }
  rms_difference = std::sqrt(d2 / f2);
  return best;
}

// ---------------------------------------------------------------- other tables

// Nine bare transforms of the doubled mesh of N^3 nodes, seconds.
double bare_transforms(std::size_t N) {
  MeshConvolution conv(N, N, N);
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    conv.transform_green();
    for (int c = 0; c < 4; ++c) {
      conv.transform_source();
      conv.transform_back();
    }
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// The reference loop: a few dependent multiply-adds per particle.
double reference_loop(std::vector<double>& v) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    ZLV::parallel_for(v.size(), [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        double x = v[i];
        for (int j = 0; j < 10; ++j) x = (x * 0.999999 + 1e-7) * 0.999999 + 1e-7;
        v[i] = x;
      }
    });
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

void kick_against_floor() {
  const std::size_t N = 64;
  std::printf("Particle-in-cell kick on %zu^3 nodes against its floor (ms, best of 5)\n", N);
  print_load();
  std::printf("%9s %3s %8s %8s %8s %8s %8s | %8s %8s %8s %8s | %6s\n", "particles", "thr", "prepare", "deposit",
              "solve", "readback", "kick", "f-depos", "f-fft", "f-readb", "floor", "ratio");
  for (std::size_t n : {std::size_t(100000), std::size_t(1000000)}) {
    const Bunch6dT bunch = make_bunch(n);
    FloorTimes f;
    double rms_difference = 0;
    std::string cpu_line;
    for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
      ZLV::number_of_threads = threads;
      SpaceCharge_PIC_FreeSpace engine(N, N, N);
      MatrixNd F;
      double cpu = 0;
      const Stages t = engine_stages(engine, bunch, 5, F, cpu);
      if (threads == 1) {
        f = floor_times(bunch, N, 5, F, rms_difference);
        cpu_line = "processor time on one thread: kick " + std::to_string(1e3 * cpu) + " ms, floor " +
                   std::to_string(1e3 * f.cpu) + " ms, ratio " + std::to_string(cpu / f.cpu);
      }
      const double solve = t.green_fill + t.green_transform + t.passes;
      std::printf("%9zu %3zu %8.1f %8.1f %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f %8.1f | %6.2f\n", n, threads,
                  1e3 * t.rest_frame, 1e3 * t.deposit, 1e3 * solve, 1e3 * t.interpolate, 1e3 * total(t),
                  1e3 * f.deposit, 1e3 * f.fft, 1e3 * f.read_back, 1e3 * f.total(), total(t) / f.total());
    }
    std::printf("%9s %s\n", "", cpu_line.c_str());
    std::printf("%9s rms of floor - engine forces: %.3f of the rms force\n", "", rms_difference);
  }
  std::printf("(solve: Green's fill + its transform + four passes; the floor runs on one thread, its ratio is\n"
              " kick / floor; the floor leaves out the Green's fill, the selection, slices and rest frame)\n");
}

}  // namespace

// With the argument "kick", only the first table.
int main(int argc, char** argv) {
  gsl_set_error_handler_off();
  fftw_init_threads();
  kick_against_floor();
  if (argc > 1 && std::string(argv[1]) == "kick") return 0;

  const std::size_t n = 1000000;
  const Bunch6dT bunch = make_bunch(n);
  std::vector<double> ref(n, 1.0);
  std::printf("\nParticle-in-cell kick, %zu particles (seconds, best of 3)\n", n);
  print_load();
  std::printf("%6s %3s %9s %9s %9s %9s %9s %9s %9s | %9s %6s\n", "mesh", "thr", "restfrm", "deposit", "fill",
              "G-fft", "passes", "interp", "total", "bare9fft", "ratio");
  for (std::size_t N : {std::size_t(32), std::size_t(128)}) {
    Stages best1, best8;
    double ref_t[2] = {0, 0};
    for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
      ZLV::number_of_threads = threads;
      SpaceCharge_PIC_FreeSpace engine(N, N, N);
      MatrixNd F;
      double cpu = 0;
      const Stages best = engine_stages(engine, bunch, 3, F, cpu);
      const double bare = bare_transforms(N);
      const double solve_fft = best.green_transform + best.passes;
      std::printf("%4zu^3 %3zu %9.4f %9.4f %9.4f %9.4f %9.4f %9.4f %9.4f | %9.4f %6.2f\n", N, threads, best.rest_frame,
                  best.deposit, best.green_fill, best.green_transform, best.passes, best.interpolate, total(best),
                  bare, solve_fft / bare);
      (threads == 1 ? best1 : best8) = best;
      ref_t[threads == 1 ? 0 : 1] = reference_loop(ref);
    }
    auto eff = [](double t1, double t8) { return t1 / (8 * t8); };
    std::printf("       ns/particle 1 thr: rest frame %.1f, deposit %.1f, interpolate+kick %.1f, reference %.2f\n",
                1e9 * best1.rest_frame / n, 1e9 * best1.deposit / n, 1e9 * best1.interpolate / n, 1e9 * ref_t[0] / n);
    std::printf("       efficiency at 8:  rest frame %.2f, deposit %.2f, interpolate+kick %.2f, reference %.2f\n",
                eff(best1.rest_frame, best8.rest_frame), eff(best1.deposit, best8.deposit),
                eff(best1.interpolate, best8.interpolate), eff(ref_t[0], ref_t[1]));
  }

  const std::size_t np = 10000;
  Bunch6dT small = make_bunch(np);
  // ns per pair of the particle-to-particle engine on the small bunch.
  auto p2p_per_pair = [&](std::size_t threads) {
    ZLV::number_of_threads = threads;
    SpaceCharge_P2P p2p;
    MatrixNd F;
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
      const auto t0 = Clock::now();
      p2p.compute_force(F, small, ParticleSelector());
      best = std::min(best, seconds_since(t0));
    }
    return 1e9 * best / (double(np) * double(np - 1) / 2);
  };
  std::printf("\n");
  for (std::size_t threads : {std::size_t(1), std::size_t(8)})
    std::printf("Particle-to-particle, %zu particles, %zu threads: %.2f ns per pair\n", np, threads,
                p2p_per_pair(threads));

  // Coasting: the same bunch as one period of 6 mm (the bunch spans it).
  Bunch6dT coasting = make_bunch(100000);
  coasting.set_coasting(6.0);
  ZLV::number_of_threads = 8;
  std::printf("Coasting bunch, %zu particles, 8 threads: Green's fill (seconds, best of 3)\n", coasting.size());
  auto fill_time = [&](auto&& engine) {
    MatrixNd F;
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
      engine.compute_force(F, coasting, ParticleSelector());
      best = std::min(best, engine.get_stage_times().green_fill);
    }
    return best;
  };
  for (std::size_t N : {std::size_t(32), std::size_t(64)}) {
    SpaceCharge_PIC_FreeSpace free(N, N, N);
    SpaceCharge_PIC_LongCylinder pipe(N, N, N, 0.01);
    SpaceCharge_PIC_HorizontalPlates plates(N, N, N, 0.01);
    std::printf("%4zu^3  free space %.4f  round pipe %.4f  plates %.4f\n", N, fill_time(free), fill_time(pipe),
                fill_time(plates));
  }
  small.set_coasting(6.0);
  for (std::size_t threads : {std::size_t(1), std::size_t(8)})
    std::printf("Particle-to-particle, coasting, %zu particles, %zu threads: %.2f ns per pair\n", np, threads,
                p2p_per_pair(threads));
  return 0;
}
