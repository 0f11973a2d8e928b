// Reference trajectories of a volume: the length of the path of a reference
// particle, the frame a given distance along it, screen frames at equal steps
// of it, and the planes set from it.
//
// The reference particle stands for a bunch: its average particle, weighted
// to carry the bunch's charge.  Distances along its path are measured by
// tracking it with transport-table rows at a fine interval and adding the
// chords between consecutive positions (start, rows, end): the sampling
// error of a path of curvature radius R sampled every h is about h^2/(24 R^2)
// of its length.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "volume/volume.hpp"
#include "volume/volume_motion.hpp"
#include "volume/volume_notices.hpp"
#include "volume/volume_reference.hpp"

using ZLV::volume::frame_of;
using ZLV::volume::local_z;
using ZLV::volume::reference_bunch;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// Rows per distance-function run and per path-length run.
constexpr double samples_per_run = 1000;
// The bracket search gives up once the time tracked passes this many
// straight-line times of the target distance at the probe's speed.
constexpr double bracket_time_bound = 10;

using V3 = StaticVector<3>;

Frame nan_frame() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return Frame(V3(nan, nan, nan));
}

bool is_nan_frame(Frame const& f) { return std::isnan(f.get_origin()[0]); }

double distance(V3 const& a, V3 const& b) { return ZLV::hypot3(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// The positions of the reference particle in the volume's last table.
std::vector<V3> table_positions(Volume const& V) {
  std::vector<V3> out;
  const std::vector<MatrixNd> T = V.get_transport_table("%mean_X %mean_Y %mean_Z");
  if (T.empty()) return out;
  MatrixNd const& m = T.front();
  for (std::size_t i = 0; i < m.rows(); ++i) {
    const V3 r(m[i][0], m[i][1], m[i][2]);
    if (!std::isnan(r[0]) && !std::isnan(r[1]) && !std::isnan(r[2])) out.push_back(r);
  }
  return out;
}

double polyline(std::vector<V3> const& points) {
  double s = 0;
  for (std::size_t i = 1; i < points.size(); ++i) s += distance(points[i - 1], points[i]);
  return s;
}

class SavedRecord {
 public:
  explicit SavedRecord(TrackingOptions& o) : options(o), saved(o) {}
  SavedRecord(SavedRecord const&) = delete;
  SavedRecord& operator=(SavedRecord const&) = delete;
  ~SavedRecord() { options = saved; }

 private:
  TrackingOptions& options;
  TrackingOptions saved;
};

// Distance travelled by the reference particle in a run of duration x (mm/c)
// minus the target L (mm); +inf when the particle is lost.  Keeps the tracked
// bunch of the last run.
class Probe {
 public:
  Probe(Volume& v, Bunch6dT const& r, double L, bool backward_) : V(v), ref(r), L_mm(L), backward(backward_) {}

  double operator()(double x) {
    if (backward)
      V.t_min_mm = ref.t - x;
    else
      V.t_max_mm = ref.t + x;
    V.tt_dt_mm = x / samples_per_run;
    kept = backward ? V.btrack(ref) : V.track(ref);
    if (kept.size() == 0 || kept.get_ngood() == 0) return inf;
    ParticleT const& s = ref.get_particle(0);
    ParticleT const& e = kept.get_particle(0);
    std::vector<V3> points{V3(s.X, s.Y, s.Z)};
    for (V3 const& r : table_positions(V)) points.push_back(r);
    points.push_back(V3(e.X, e.Y, e.Z));
    return polyline(points) - L_mm;
  }

  // Searches the time at which the distance reaches L: bracketing, then
  // bisection.  False when no bracket lies within the time bound or the
  // last run lost the particle.
  bool search() {
    ParticleT const& p = ref.get_particle(0);
    const double P = p.get_Pc(), beta = P / ZLV::norm4(p.mass, p.Px, p.Py, p.Pz);
    if (!(beta > 0)) return false;  // a particle at rest travels nowhere
    const double bound = bracket_time_bound * L_mm / beta;
    double x1 = L_mm, x2 = 1.2 * L_mm / beta;
    double f1 = (*this)(x1), f2 = (*this)(x2);
    for (int widening = 0; !(f1 * f2 < 0); ++widening) {
      if (widening == 50) return false;
      if (std::fabs(f2) > std::fabs(f1)) {
        x1 += 1.6 * (x1 - x2);
        if (!(std::fabs(x1) <= bound)) return false;
        f1 = (*this)(x1);
      } else {
        x2 += 1.6 * (x2 - x1);
        if (!(std::fabs(x2) <= bound)) return false;
        f2 = (*this)(x2);
      }
    }
    double x_r = f1 < 0 ? x1 : x2, d = f1 < 0 ? x2 - x1 : x1 - x2, f = f1 < 0 ? f1 : f2;
    for (int i = 0; i < 50; ++i) {
      d /= 2;
      const double x_m = x_r + d;
      f = (*this)(x_m);
      if (std::fabs(d) < 1e-5) break;
      if (f <= 0) x_r = x_m;
    }
    // A sign change that is a jump (the probe lost on the way) is no root:
    // the distance reached must lie within the sampling noise of the target.
    return kept.size() != 0 && kept.get_ngood() != 0 && std::fabs(f) <= 1e-3 * L_mm + 1e-2;
  }

  Volume& V;
  Bunch6dT ref;
  double L_mm;
  bool backward;
  Bunch6dT kept;
};

}  // namespace

double Volume::get_path_length(Bunch6d const& bunch) {
  const bool backward = dt_mm < 0;
  // No alive particle, or one that never moves: no path, and no run that
  // would wait for the particle to leave.
  const Bunch6dT start = backward ? Bunch6dT(bunch, s1, true) : Bunch6dT(bunch, s0, false);
  if (start.get_ngood() == 0) return 0;
  const Bunch6dT ref = reference_bunch(start);
  if (ref.get_ngood() == 0) return 0;
  if (ZLV::volume::stays_at_rest(ref.get_particle(0), elements.empty(), static_Efield,
                                 sc_dt_mm == 0 && cfx_dt_mm == 0))
    return 0;
  std::vector<V3> points;
  Beam crossing;
  {
    SavedRecord saved(*this);
    const IdleEffectsNotice notice(*this);  // one warning for the runs of the call
    verbosity = 0;
    wp_dt_mm = 0;
    tt_dt_mm = 0;
    if (backward)
      t_max_mm = inf;
    else
      t_min_mm = -inf;
    const Bunch6dT first = backward ? btrack(ref) : track(ref);
    const double t_end = first.size() != 0 ? first.t : ref.t;
    tt_dt_mm = std::fabs(t_end - ref.t) / samples_per_run;
    if (tt_dt_mm == 0) return 0;  // a passage of no duration
    backward ? btrack(ref) : track(ref);
    points = table_positions(*this);
    crossing = backward ? beam_at_s0 : beam_at_s1;
  }
  // From the start, along the rows inside the volume, to the point where the
  // particle left through the far plane.
  ParticleT const& p = ref.get_particle(0);
  std::vector<V3> path{V3(p.X, p.Y, p.Z)};
  Frame const& far = backward ? s0 : s1;
  for (V3 const& r : points) {
    if (backward ? local_z(far, r) < 0 : local_z(far, r) > 0) break;
    path.push_back(r);
  }
  if (!crossing.empty() && crossing.front().size() != 0) {
    Particle const& q = crossing.front().get_particle(0);
    path.push_back(far.to_parent(V3(q.x, q.y, 0.0)));
  }
  return polyline(path) / ZLV::mm_per_m;
}

Frame Volume::get_frame_from_tracking(Frame const& frame, Bunch6d const& bunch, double length_m) {
  if (length_m == 0) return frame;
  if (std::isnan(length_m)) return nan_frame();
  const bool backward = length_m < 0;
  const Bunch6dT start(bunch, frame, backward);
  if (start.get_ngood() == 0) return nan_frame();
  const Bunch6dT ref = reference_bunch(start);
  if (ref.get_ngood() == 0) return nan_frame();
  SavedRecord saved(*this);
  const IdleEffectsNotice notice(*this);  // one warning for the runs of the search
  verbosity = 0;
  wp_dt_mm = 0;
  if (backward)
    t_max_mm = inf;
  else
    t_min_mm = -inf;
  Probe probe(*this, ref, std::fabs(length_m) * ZLV::mm_per_m, backward);
  if (!probe.search()) return nan_frame();
  return frame_of(probe.kept.get_particle(0));
}

std::vector<Frame> Volume::put_screen_frames(Bunch6d const& bunch, double length_m, unsigned long n) {
  std::vector<Frame> frames;
  if (length_m == 0 || std::isnan(length_m) || n < 2) return frames;
  const bool backward = length_m < 0;
  const Bunch6dT start = backward ? Bunch6dT(bunch, s1, true) : Bunch6dT(bunch, s0, false);
  Bunch6dT ref = reference_bunch(start);
  if (start.get_ngood() == 0 || ref.get_ngood() == 0) {
    ZLV::warning() << "Volume::put_screen_frames(): the bunch has no alive particle, no screen frame is placed\n";
    return frames;
  }
  SavedRecord saved(*this);
  const IdleEffectsNotice notice(*this);  // one warning for the runs of every frame
  verbosity = 0;
  wp_dt_mm = 0;
  if (backward)
    t_max_mm = inf;
  else
    t_min_mm = -inf;
  const double L = std::fabs(length_m) * ZLV::mm_per_m / double(n);
  for (unsigned long i = 1; i < n; ++i) {
    Probe probe(*this, ref, L, backward);
    if (!probe.search()) {
      ZLV::warning() << "Volume::put_screen_frames(): the reference particle does not reach screen frame " << i
                     << " of " << n - 1 << "; " << frames.size() << " frame(s) placed\n";
      break;
    }
    ref = probe.kept;
    frames.push_back(frame_of(ref.get_particle(0)));
  }
  return frames;
}

void Volume::set_s1_from_s0(Bunch6d const& bunch, double length_m) {
  const Frame f = get_frame_from_tracking(s0, bunch, length_m);
  if (is_nan_frame(f))
    ZLV::fail("Volume::set_s1_from_s0(): the reference particle does not travel " + std::to_string(length_m) +
              " m from s0; s1 is unchanged");
  s1 = f;
}

void Volume::set_s0_from_s1(Bunch6d const& bunch, double length_m) {
  const Frame f = get_frame_from_tracking(s1, bunch, -length_m);
  if (is_nan_frame(f))
    ZLV::fail("Volume::set_s0_from_s1(): the reference particle does not travel " + std::to_string(length_m) +
              " m back from s1; s0 is unchanged");
  s0 = f;
}
