/*
 * Reports a transform that cannot be planned as one fixed failure.
 */
#include "fieldmaps/static_field_map_support.hpp"

#include "runtime/failure.hpp"

namespace ZLV {

void fail_fftw_plan() { fail("something when wrong while initializing fftw..."); }

}  // namespace ZLV
