#ifndef ZELVO_BEAM_FOR_EACH_ALIVE_HPP
#define ZELVO_BEAM_FOR_EACH_ALIVE_HPP

// The one per-particle loop of the system.
//
// Every per-particle pass over a bunch (drifts, kicks, element maps, field
// integration, frame changes) is a kernel handed to for_each_alive, which
// owns the partition (ZLV::parallel_for), the alive test and the loss marking.
// An element computes its constants once, before the call, and its kernel is
// the short, branch-poor per-particle step.
//
//   for_each_alive(bunch, kernel)            kernel(p, part) -> void
//       runs on every alive particle p of the bunch;
//   for_each_alive(bunch, loss_mark, kernel) kernel(p, part) -> bool
//       a kernel returning false marks p lost at loss_mark (S in m for a
//       Bunch6d, t in mm/c for a Bunch6dT) unless it marked the loss itself;
//   for_each_particle(bunch, kernel)         kernel(p, part) -> void
//       every record, alive or not (frame changes of lost particles);
//   for_each_alive_block(bunch, loss_mark, kernel)
//       kernel(p, n, part, keep) -> void on the alive particles in runs of
//       n <= alive_block, in order (p[e] points at one of them); keep[e] =
//       false marks p[e] lost as above.  For kernels that work in stages over
//       the particles of a run: a step whose chain of divisions and roots
//       outlasts what the processor looks ahead per particle then keeps
//       several chains in flight;
//   for_each_particle(bunch, threads, kernel)
//       the same on a thread count the caller read once with
//       ZLV::threads_for_call() and sized its per-part resources by (random
//       engines): always the standard partition k = min(n, threads), so that
//       results drawn per part depend only on n and the thread count.
// The first three and the block loop take ZLV::any_partition as a first
// argument when their kernel maps every particle on its own (see below).
//
// part (< ZLV::number_of_threads) selects per-thread resources prepared by
// the caller (ODE drivers, random engines), so results do not depend on
// scheduling.  A kernel touches no particle but its own.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "runtime/parallel_for.hpp"

namespace ZLV {

// The tag of the loops whose kernels cannot give results that depend on the
// partition (each particle mapped on its own, no per-part random engine, no
// per-part sum): they may run on fewer parts when the work is small
// (ZLV::parallel_for_any_partition).  Without it, k = min(n, threads).
struct AnyPartition {};
constexpr AnyPartition any_partition{};

// Alive particles per run of for_each_alive_block.
constexpr std::size_t alive_block = 8;

namespace detail {

template <bool any_partition, class Body>
void particle_loop(std::size_t n, Body&& body) {
  if constexpr (any_partition)
    ZLV::parallel_for_any_partition(n, std::forward<Body>(body));
  else
    ZLV::parallel_for(n, std::forward<Body>(body));
}

template <bool any_partition, class Bunch, class Kernel>
void each_particle(Bunch& bunch, Kernel& kernel) {
  particle_loop<any_partition>(bunch.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) kernel(bunch.get_particle(i), part);
  });
}

template <bool any_partition, class Bunch, class Kernel>
void each_alive(Bunch& bunch, Kernel& kernel) {
  particle_loop<any_partition>(bunch.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto& p = bunch.get_particle(i);
      if (p.is_valid()) kernel(p, part);
    }
  });
}

template <bool any_partition, class Bunch, class Kernel>
void each_alive_marking(Bunch& bunch, double loss_mark, Kernel& kernel) {
  particle_loop<any_partition>(bunch.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto& p = bunch.get_particle(i);
      if (!p.is_valid()) continue;
      if (!kernel(p, part) && p.is_valid()) p.lost_at(loss_mark);
    }
  });
}

template <bool any_partition, class Bunch, class Kernel>
void each_alive_block(Bunch& bunch, double loss_mark, Kernel& kernel) {
  particle_loop<any_partition>(bunch.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::remove_reference_t<decltype(bunch.get_particle(0))>* p[alive_block];
    bool keep[alive_block];
    std::size_t n = 0;
    auto run = [&] {
      kernel(p, n, part, keep);
      for (std::size_t e = 0; e < n; ++e)
        if (!keep[e] && p[e]->is_valid()) p[e]->lost_at(loss_mark);
      n = 0;
    };
    for (std::size_t i = begin; i < end; ++i) {
      auto& q = bunch.get_particle(i);
      if (!q.is_valid()) continue;
      p[n++] = &q;
      if (n == alive_block) run();
    }
    if (n > 0) run();
  });
}

}  // namespace detail

template <class Bunch, class Kernel>
void for_each_particle(Bunch& bunch, Kernel&& kernel) {
  detail::each_particle<false>(bunch, kernel);
}
template <class Bunch, class Kernel>
void for_each_particle(Bunch& bunch, std::size_t threads, Kernel&& kernel) {
  ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) kernel(bunch.get_particle(i), part);
  });
}
template <class Bunch, class Kernel>
void for_each_alive(Bunch& bunch, Kernel&& kernel) {
  detail::each_alive<false>(bunch, kernel);
}
template <class Bunch, class Kernel>
void for_each_alive(Bunch& bunch, double loss_mark, Kernel&& kernel) {
  detail::each_alive_marking<false>(bunch, loss_mark, kernel);
}

template <class Bunch, class Kernel>
void for_each_alive_block(Bunch& bunch, double loss_mark, Kernel&& kernel) {
  detail::each_alive_block<false>(bunch, loss_mark, kernel);
}
template <class Bunch, class Kernel>
void for_each_alive_block(AnyPartition, Bunch& bunch, double loss_mark, Kernel&& kernel) {
  detail::each_alive_block<true>(bunch, loss_mark, kernel);
}

template <class Bunch, class Kernel>
void for_each_particle(AnyPartition, Bunch& bunch, Kernel&& kernel) {
  detail::each_particle<true>(bunch, kernel);
}
template <class Bunch, class Kernel>
void for_each_alive(AnyPartition, Bunch& bunch, Kernel&& kernel) {
  detail::each_alive<true>(bunch, kernel);
}
template <class Bunch, class Kernel>
void for_each_alive(AnyPartition, Bunch& bunch, double loss_mark, Kernel&& kernel) {
  detail::each_alive_marking<true>(bunch, loss_mark, kernel);
}

}  // namespace ZLV

#endif
