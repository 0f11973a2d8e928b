// Samplers of uniform and normal numbers for scripts that fill phase spaces
// of their own: (N, dim) arrays, one row per point, (0, 0) when N or dim is
// 0.  randu draws pseudo-random numbers in [0, 1) seeded by one draw of the
// global generator; qrand gives the first N points of a GSL quasi-random
// sequence ("halton", "reversehalton", "sobol", "niederreiter"), the same on
// every call; qrandn maps them to standard normal deviates cut at 5 sigma.
// A size that cannot be allocated raises MemoryError, a dimension beyond what
// the sequence supports RuntimeError.

%{
#include "beam/samplers.hpp"
%}

%feature("docstring") randu "
N points of dim pseudo-random numbers, uniform in [0, 1), from a generator
seeded by one draw of the module's generator.
Returns an (N, dim) array [1]; (0, 0) when N or dim is 0.";
MatrixNd randu(size_t N = 1, size_t dim = 1);
%feature("docstring") qrand "
The first N points of the dim-dimensional quasi-random sequence name
('halton', 'reversehalton', 'sobol' or 'niederreiter'), the same on every
call.
Returns an (N, dim) array of values in [0, 1) [1]; (0, 0) when N or dim is 0.";
MatrixNd qrand(size_t N = 1, size_t dim = 1, std::string const & name = "halton");
%feature("docstring") qrandn "
The points of qrand(N, dim, name) mapped to standard normal deviates cut at
5 sigma.
Returns an (N, dim) array [1]; (0, 0) when N or dim is 0.";
MatrixNd qrandn(size_t N = 1, size_t dim = 1, std::string const & name = "halton");
