// The collective-effect forces of a volume: each placed element that
// carries effects sees a copy of every bunch in its own frame, restricted to
// the particles inside it; its effects' forces are turned back into volume
// axes and summed per particle.  A lattice placed as one element carries its
// own effects over its length, and the elements along it (nested lattices
// opened) carry theirs in their places on its axis, where the lattice's
// field puts them.  The volume's own effects act on the particles inside
// its aperture, in volume coordinates.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "elements/boundless.hpp"
#include "elements/collective_effect.hpp"
#include "lattice/lattice.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume.hpp"
#include "volume/volume_effect_residence.hpp"

namespace {

// Accepts the working records marked inside (t0 = 1).
class ParticleSelector_is_inside_element : public ParticleSelector {
 public:
  using ParticleSelector::operator();
  bool operator()(ParticleT const& p) const override { return p.t0 == 1; }
};

// A force matrix of an effect must give one row of three components per
// record of its bunch; an empty matrix means no force.
void check_forces(std::valarray<MatrixNd> const& F, BeamT const& beam) {
  for (std::size_t j = 0; j < beam.size() && j < F.size(); ++j) {
    MatrixNd const& M = F[j];
    if (M.empty()) continue;
    if (M.rows() != beam[j].size() || M.columns() != 3)
      ZLV::fail("a collective effect returned a " + std::to_string(M.rows()) + " x " + std::to_string(M.columns()) +
                " force matrix for a bunch of " + std::to_string(beam[j].size()) +
                " particles; the forces must be an N x 3 matrix");
  }
}

// Sum of the effects of one carrier, along the carrier's axes, into sum;
// every effect's handed-back particles appended to `created` (in the
// carrier's coordinates).
void run_effects(std::vector<std::shared_ptr<CollectiveEffect>> const& effects, BeamT const& local, double dt_mm,
                 std::valarray<MatrixNd>& sum, std::valarray<MatrixNd>& tmp, std::vector<BeamT>& created) {
  const ParticleSelector_is_inside_element inside;
  created.clear();
  bool first = true;
  for (auto const& effect : effects) {
    std::valarray<MatrixNd>& F = first ? sum : tmp;
    created.push_back(effect->compute_force(F, local, dt_mm, inside));
    if (F.size() != local.size()) F.resize(local.size());
    check_forces(F, local);
    if (!first)
      for (std::size_t j = 0; j < local.size(); ++j) {
        if (tmp[j].empty()) continue;
        if (sum[j].empty())
          sum[j] = tmp[j];
        else
          sum[j] += tmp[j];
      }
    first = false;
  }
  if (sum.size() != local.size()) sum.resize(local.size());
}

// Whether the element's field at a local point (mm, mm/c) is there at all:
// the region where the effects of a Boundless element can act.
bool in_field(Element const& e, double x, double y, double z, double t) {
  const Element::Field EB = e.get_field(x, y, z, t);
  for (int k = 0; k < 3; ++k)
    if (EB.first[k] != 0 || EB.second[k] != 0) return !std::isnan(EB.first[k]) && !std::isnan(EB.second[k]);
  return false;
}

// An element whose effects act in the volume: placed in it, or along a
// lattice placed in it as one element (in its place on the lattice's axis,
// as the lattice's field puts it: within its own length there, its
// lattice's offsets taking no part).
struct Carrier {
  Frame frame;  // the field frame: where its field is read and its effects act
  Element const* element;
  bool boundless;  // its field counts outside [0, length] ...
  bool bounded;    // ... but its effects act within [0, length] only
  double length;   // mm

  // Whether a local point (mm) is where the effects act.
  bool admits(Element const& e, StaticVector<3> const& r) const {
    return !bounded || (r[2] >= 0 && r[2] <= length && e.is_point_inside_aperture(r[0], r[1]));
  }
  // The region of the residence (local mm, mm/c): the slab of the length,
  // the element's field, or both.
  bool holds(double x, double y, double z, double t) const {
    if (bounded && !(z >= 0 && z <= length)) return false;
    return !boundless || in_field(*element, x, y, z, t);
  }
};

void add_lattice_carriers(Lattice const& lattice, Frame const& F, std::vector<Carrier>& out) {
  double z0 = 0;  // mm along the lattice's axis
  for (Lattice::Element_3d const& entry : lattice.get_entries()) {
    Element const& e = *entry.element;
    const double length = ZLV::mm_per_m * e.get_length();
    const Frame at(F.to_parent(StaticVector<3>(0.0, 0.0, z0)), F.get_rotation());
    if (!e.get_collective_effects().empty())
      out.push_back({at, &e, dynamic_cast<Boundless const*>(&e) != nullptr, true, length});
    if (auto const* nested = dynamic_cast<Lattice const*>(&e)) add_lattice_carriers(*nested, at, out);
    z0 += length;
  }
}

// The carriers of a volume, in placement order, each lattice's own effects
// before those of the elements along it.
std::vector<Carrier> carriers_of(std::vector<Volume::Placement> const& placements) {
  std::vector<Carrier> out;
  for (Volume::Placement const& rec : placements) {
    Element const& e = *rec.element;
    if (!e.get_collective_effects().empty())
      out.push_back({rec.field_frame, &e, rec.boundless, !rec.boundless, rec.length});
    if (auto const* lattice = dynamic_cast<Lattice const*>(&e)) add_lattice_carriers(*lattice, rec.field_frame, out);
  }
  return out;
}

// The share of the kick record i spent inside the carrier c (its working
// copy holds its local position and momentum, the beam its window): through
// the slab of its length, or the edge of a Boundless element's field; for a
// record that crossed the carrier since the kick before, its passage.  The
// force f (volume axes) of a record it weighs is kept for the next kick.
double inside_share(ZLV::volume::EffectResidence& share, std::size_t c, std::size_t j, std::size_t i,
                    Bunch6dT const& work, Bunch6dT const& bunch, Carrier const& rec, double const f[3]) {
  ParticleT const& p = bunch.get_particle(i);
  ParticleT const& q = work.get_particle(i);
  const std::pair<double, double> crossed = share.crossing_of(j, i);
  if (!std::isnan(crossed.first)) return share.weight_crossed(c, j, i, crossed, p.t0, p.t1);
  auto in = [&](double x, double y, double z, double t) { return rec.holds(x, y, z, t); };
  if (rec.boundless && !in(q.X, q.Y, q.Z, bunch.t)) return 1;  // no field here: nothing to weigh
  const double w = share.weight(
      c, j, i, rec.boundless ? share.region_passage(q, in) : share.slab_passage(q, rec.length), p.t0, p.t1);
  share.keep_force(c, j, i, f);
  return w;
}

// The particle p (volume frame) in the field frame F, into q: position,
// momentum, spin and what the effects read of it.
void to_field_frame(Frame const& F, ParticleT const& p, ParticleT& q) {
  const StaticVector<3> r = F.to_local(StaticVector<3>(p.X, p.Y, p.Z));
  const StaticVector<3> P = F.vector_to_local(StaticVector<3>(p.Px, p.Py, p.Pz));
  q.mass = p.mass;
  q.Q = p.Q;
  q.N = p.N;
  q.X = r[0];
  q.Y = r[1];
  q.Z = r[2];
  q.Px = P[0];
  q.Py = P[1];
  q.Pz = P[2];
  q.set_id(p.get_id());
  q.set_pdg_id(p.get_pdg_id());
  q.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const StaticVector<3> S = F.vector_to_local(StaticVector<3>(p.Sx, p.Sy, p.Sz));
    q.Sx = S[0];
    q.Sy = S[1];
    q.Sz = S[2];
  }
}

// The part of the kick owed to records that the kick before took as staying
// inside carrier c and that this kick finds outside (volume_effect_residence.hpp),
// added to sum with the force kept for them.
void settle_owed(ZLV::volume::EffectResidence& share, std::size_t c, std::size_t j, Bunch6dT const& work,
                 Bunch6dT const& bunch, Carrier const& rec, MatrixNd& sum, std::size_t threads) {
  if (sum.empty()) return;
  auto in = [&](double x, double y, double z, double t) { return rec.holds(x, y, z, t); };
  ZLV::parallel_for(std::min(bunch.size(), work.size()), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!share.owed(c, j, i)) continue;
      ParticleT const& p = bunch.get_particle(i);
      if (!p.is_valid()) continue;
      ParticleT q = work.get_particle(i);
      if (q.t0 != 1) to_field_frame(rec.frame, p, q);
      else if (!rec.boundless || in(q.X, q.Y, q.Z, bunch.t)) continue;  // inside: weighed by the kick itself
      double f[3];
      const double w = share.settle(c, j, i, share.left_at(q, in), p.t0, p.t1, f);
      sum[i][0] += w * f[0];
      sum[i][1] += w * f[1];
      sum[i][2] += w * f[2];
    }
  });
}

}  // namespace

std::pair<std::vector<bool>, BeamT> Volume::accumulate_forces_from_collective_effects(
    std::valarray<MatrixNd>& forces, BeamT const& beam, double dt_mm, ParticleSelector const& selector,
    ZLV::volume::EffectResidence* residence) const {
  const std::size_t n = beam.size();
  const std::size_t threads = ZLV::threads_for_call();
  forces.resize(n);
  cfx_forces.resize(n);
  cfx_forces_tmp.resize(n);
  cfx_beam_local.resize(n);
  cfx_beam_out.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t N = beam[j].size();
    forces[j] = N == 0 ? MatrixNd() : MatrixNd(N, 3, 0.0);
    cfx_beam_out[j].clear();
    cfx_beam_out[j].set_coasting(0);
    cfx_beam_out[j].t = 0;
  }
  std::vector<bool> flags(n, false);
  std::vector<BeamT> created;
  std::vector<std::size_t> counts(threads);

  // The working copies of the bunches: record i is marked inside (t0 = 1)
  // and holds the particle in the carrier's frame when admit(p, local, j, i)
  // says so, otherwise only its mark t0 = 0 is written.
  auto prepare = [&](auto&& admit) {
    for (std::size_t j = 0; j < n; ++j) {
      Bunch6dT const& from = beam[j];
      Bunch6dT& to = cfx_beam_local[j];
      to.resize(from.size());
      to.set_coasting(from.coasting());
      to.t = from.t;
      std::fill(counts.begin(), counts.end(), 0);
      ZLV::parallel_for(from.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          ParticleT& q = to.get_particle(i);
          if (selector(from.get_particle(i)) && admit(from.get_particle(i), q, j, i)) {
            q.t0 = 1;
            ++counts[part];
          } else {
            q.t0 = 0;
          }
        }
      });
      std::size_t total = 0;
      for (std::size_t c : counts) total += c;
      if (total > 0) flags[j] = true;
    }
  };

  // Handed-back particles of every effect join cfx_beam_out, turned into
  // volume coordinates by `back`.
  auto collect = [&](auto&& back) {
    for (BeamT const& extra : created) {
      if (extra.size() != n) continue;
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t m = extra[j].size();
        if (m == 0) continue;
        Bunch6dT& out = cfx_beam_out[j];
        const std::size_t start = out.size();
        out.resize(start + m);
        ZLV::parallel_for(m, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            ParticleT& q = out.get_particle(start + i);
            q = extra[j].get_particle(i);
            back(q);
          }
        });
      }
    }
  };

  const std::vector<Carrier> carriers = carriers_of(elements);
  for (std::size_t c = 0; c < carriers.size(); ++c) {
    Carrier const& rec = carriers[c];
    Element const& e = *rec.element;
    const Frame F = rec.frame;
    ParticleSelector const& element_selector = e.get_selector();
    if (residence)
      for (std::size_t j = 0; j < n; ++j) {
        residence->prepare(c, j, beam[j].size());
        residence->note_crossings(j, beam[j].size());
      }
    auto in = [&](double x, double y, double z, double t) { return rec.holds(x, y, z, t); };
    prepare([&](ParticleT const& p, ParticleT& q, std::size_t j, std::size_t i) {
      if (!element_selector(p)) return false;
      const StaticVector<3> r = F.to_local(StaticVector<3>(p.X, p.Y, p.Z));
      const bool admitted = rec.admits(e, r);
      if (!admitted && !residence) return false;
      to_field_frame(F, p, q);
      if (!residence || (admitted && (!rec.boundless || in(q.X, q.Y, q.Z, beam[j].t)))) return admitted;
      // Outside at this kick: a crossing since the kick before is acted on
      // at the middle of its passage.
      if (residence->acted_before(c, j, i)) return admitted;
      const std::pair<double, double> passage = residence->crossing(q, in, residence->slab_passage(q, rec.length));
      if (std::isnan(passage.first)) return admitted;
      const ParticleT there = residence->moved_to(q, 0.5 * (passage.first + passage.second));
      if (!rec.admits(e, StaticVector<3>(there.X, there.Y, there.Z))) return admitted;
      residence->crossing_of(j, i) = passage;
      q.X = there.X;
      q.Y = there.Y;
      q.Z = there.Z;
      return true;
    });
    run_effects(e.get_collective_effects(), cfx_beam_local, dt_mm, cfx_forces, cfx_forces_tmp, created);
    for (std::size_t j = 0; j < n; ++j) {
      MatrixNd const& local = cfx_forces[j];
      Bunch6dT const& work = cfx_beam_local[j];
      MatrixNd& sum = forces[j];
      if (!local.empty()) {
        ZLV::parallel_for(work.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            if (work.get_particle(i).t0 != 1) continue;
            const StaticVector<3> f = F.vector_to_parent(StaticVector<3>(local[i][0], local[i][1], local[i][2]));
            const double kept[3] = {f[0], f[1], f[2]};
            const double w = residence ? inside_share(*residence, c, j, i, work, beam[j], rec, kept) : 1.0;
            sum[i][0] += w * f[0];
            sum[i][1] += w * f[1];
            sum[i][2] += w * f[2];
          }
        });
      }
      if (residence) settle_owed(*residence, c, j, work, beam[j], rec, sum, threads);
    }
    collect([&](ParticleT& q) {
      const StaticVector<3> r = F.to_parent(StaticVector<3>(q.X, q.Y, q.Z));
      const StaticVector<3> P = F.vector_to_parent(StaticVector<3>(q.Px, q.Py, q.Pz));
      q.X = r[0];
      q.Y = r[1];
      q.Z = r[2];
      q.Px = P[0];
      q.Py = P[1];
      q.Pz = P[2];
    });
  }

  if (!collective_effects.empty()) {
    prepare([&](ParticleT const& p, ParticleT& q, std::size_t, std::size_t) {
      if (!is_point_inside_aperture(p.X, p.Y)) return false;
      q = p;
      return true;
    });
    run_effects(collective_effects, cfx_beam_local, dt_mm, cfx_forces, cfx_forces_tmp, created);
    for (std::size_t j = 0; j < n; ++j) {
      MatrixNd const& local = cfx_forces[j];
      if (local.empty()) continue;
      Bunch6dT const& work = cfx_beam_local[j];
      MatrixNd& sum = forces[j];
      ZLV::parallel_for(work.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          if (work.get_particle(i).t0 != 1) continue;
          sum[i][0] += local[i][0];
          sum[i][1] += local[i][1];
          sum[i][2] += local[i][2];
        }
      });
    }
    collect([](ParticleT&) {});
  }

  return {flags, cfx_beam_out};
}
