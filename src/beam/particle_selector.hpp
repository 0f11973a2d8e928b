#ifndef ZELVO_BEAM_PARTICLE_SELECTOR_HPP
#define ZELVO_BEAM_PARTICLE_SELECTOR_HPP

// The predicate that decides which records a bunch operation acts on.  The
// base class accepts the alive records.
//
// Selectors are called from several worker threads at once and are passed by
// const reference, never copied by the operations that use them: a derived
// selector is stateless (or holds only constants set before tracking).  A
// derived class that overrides one of the two tests should bring the other
// into scope with `using ParticleSelector::operator();`.

#include "beam/particle.hpp"
#include "beam/particle_t.hpp"

class ParticleSelector {
 public:
  virtual bool operator()(Particle const& p) const { return p.is_valid(); }
  virtual bool operator()(ParticleT const& p) const { return p.is_valid(); }
  virtual ~ParticleSelector() = default;
};

#endif
