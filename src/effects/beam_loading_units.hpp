#ifndef ZELVO_EFFECTS_BEAM_LOADING_UNITS_HPP
#define ZELVO_EFFECTS_BEAM_LOADING_UNITS_HPP

#include "runtime/constants.hpp"

namespace beam_loading {

// Elementary charges that one ampere carries during one mm/c, 1/(e c) with c
// in mm/s (about 2.08e7): a charge of n e crossing a length L (mm) at the
// velocity beta c is the current n beta/(L e_per_A_mm) A.
constexpr double e_per_A_mm = ZLV::C / (ZLV::clight * ZLV::mm_per_m);

}  // namespace beam_loading

#endif
