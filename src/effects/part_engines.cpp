/*
 * Turns draws from the shared generator ZLV::rng into per-part engine seeds or one 64-bit key, so
 * constructing either class advances that generator.
 */
#include "effects/part_engines.hpp"

#include <gsl/gsl_rng.h>

#include "runtime/failure.hpp"
#include "runtime/settings.hpp"

namespace ZLV {

PartEngines::PartEngines(std::size_t threads) {
  if (ZLV::rng == nullptr) ZLV::fail("the random engines of a collective effect need ZLV::rng, and none is set");
  engines.resize(threads);  // each in the default state, seed 5489
  for (PartEngine& engine : engines) engine.seed(static_cast<std::uint32_t>(gsl_rng_get(ZLV::rng) & 0xffffffffUL));
}

RecordEngines::RecordEngines() {
  if (ZLV::rng == nullptr) ZLV::fail("the random engines of a collective effect need ZLV::rng, and none is set");
  // Separate statements fix which draw comes first; inside one expression the evaluation order
  // would be unspecified.
  const std::uint64_t low = gsl_rng_get(ZLV::rng) & 0xffffffffUL;
  const std::uint64_t high = gsl_rng_get(ZLV::rng) & 0xffffffffUL;
  // Draws 1 and 2 give 0x200000001.
  key = low | (high << 32);
}

}  // namespace ZLV
