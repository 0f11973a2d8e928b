// The two bunch constructors that draw their particles with the bunch
// generator; the generation itself is make_bunch.

#include <cstdint>
#include <string>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/bunch6dt_generator.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

namespace {

// make_bunch takes its own copy of g; a set-up it refuses (its reason
// printed, an empty matrix) is no bunch: the reason is thrown.
MatrixNd generated(Bunch6dT_Generator const& g, std::size_t N) {
  const std::uint64_t errors_before = ZLV::error_line_count();
  MatrixNd M = make_bunch(g, N);
  if (M.empty())
    ZLV::fail_value(ZLV::error_line_count() != errors_before ? ZLV::last_error_line()
                                                              : std::string("the bunch generator made no particle"));
  return M;
}

}  // namespace

Bunch6dT::Bunch6dT(Bunch6dT_Generator const& g, std::size_t N) : Bunch6dT(generated(g, N)) {}

Bunch6d::Bunch6d(Bunch6dT_Generator const& g, std::size_t N) {
  // An s-based bunch holds every particle at one plane: only particles
  // emitted from a cathode over time share one.
  if (!g.cathode) ZLV::fail_value("Bunch6d() can only generate cathode-like beams");
  set_phase_space(bunch6d_phase_space_from_generator(generated(g, N)));
  S = g.ref_zpos / ZLV::mm_per_m;  // the generator's ref_zpos is in mm, S in m
}
