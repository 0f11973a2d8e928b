#ifndef ZELVO_BEAM_SAMPLERS_HPP
#define ZELVO_BEAM_SAMPLERS_HPP

// Random and quasi-random samplers: uniform numbers turned into particle
// coordinates by inverse-transform sampling.
//
// Three layers:
//   - density tables of one variable, N x 2 matrices (abscissa, weight);
//   - randPDF, the inverse of a table's cumulative distribution through a
//     natural cubic spline, applied to one column of uniform numbers;
//   - sources of uniform numbers: randu (pseudo-random), qrand (GSL's
//     quasi-random sequences) and qrandn (qrand mapped to normal deviates).
//
// None keeps state between calls.  randu draws once from ZLV::rng and so runs
// on the calling thread only; the others touch no shared state apart from
// ZLV::error().

#include <cstddef>
#include <cstdint>
#include <string>
#include <valarray>

#include "numerics/matrix_nd.hpp"

// ---------------------------------------------------------------- density tables
//
// Column 0 holds N evenly spaced, increasing abscissae
//   x_i = (lo (N-1-i) + hi i) / (N-1),
// so that the end nodes are exactly lo and hi and, for a symmetric range and
// odd N, the middle node is exactly 0.  Column 1 holds the density at x_i
// divided by the Simpson sum of the densities with unit step: a probability
// per node, whose own Simpson sum is 1 up to rounding.  N = 0 gives the empty
// matrix; N = 1 gives the single node (lo + hi)/2 with weight 1 (a point mass).
// The half tables (prefix h) hold the same density on [0, hi], normalised over
// that half.  Every caller in the system uses N = 1001.

// Gaussian of rms sigma cut at +-cutoff sigma:
// exp(-(x/sigma)^2/2) / (sqrt(2 pi) sigma) on [-cutoff sigma, cutoff sigma].
MatrixNd gauss(double sigma, double cutoff, std::size_t N);
MatrixNd hgauss(double sigma, double cutoff, std::size_t N);

// Generalised Gaussian p exp(-(|x|/s)^p) / (2 s Gamma(1/p)), s = sqrt(2) sigma,
// on [-cutoff sigma, cutoff sigma]; power 2 is the Gaussian of rms sigma.  A
// power for which Gamma(1/power) is not finite (power <= 1/171, NaN) prints
// the reason and throws ZLV::INPUT_ERROR.
MatrixNd generalized_gauss(double sigma, double cutoff, double power, std::size_t N);
MatrixNd generalized_hgauss(double sigma, double cutoff, double power, std::size_t N);

// Flat density on [-half_width, half_width] (rms half_width/sqrt(3)).
MatrixNd uniform(double half_width, std::size_t N);
MatrixNd huniform(double half_width, std::size_t N);

// Flat top of full width `length` at half height with Fermi-function edges:
// 1/(1 + exp(2 (2|x| - length)/rise)) on [-2 length, 2 length].  With rise 0
// the edges are steps and a node on an edge carries half the weight (the
// limit of the formula).
MatrixNd plateau(double length, double rise, std::size_t N);
MatrixNd hplateau(double length, double rise, std::size_t N);

// Parabola of rms sigma: 3 (1 - (x/a)^2) / (4 a) on [-a, a], a = sqrt(5) sigma.
MatrixNd parabola(double sigma, std::size_t N);
MatrixNd hparabola(double sigma, std::size_t N);

// ---------------------------------------------------------------- sampling a table
//
// One sample of the density `table` for every row of `uniforms`, taken from
// its column `column`: the natural cubic spline of the abscissa as a function
// of the cumulative distribution, evaluated at the uniform number.
//
// The cumulative values are the running Simpson sums of the weights (each odd
// node adds the integral over one interval of the parabola through three
// nodes); they are not rescaled, so a table of this header ends at 1 up to
// rounding.  Nodes that add no probability (|dF| <= 2.22e-16) are dropped, so
// a stretch of zero density collapses onto its first node.  A uniform number
// outside the table's cumulative range is clamped into it (the sample is then
// the end abscissa), a NaN gives NaN.  When only two nodes remain the
// inverse is the line through them.
//
// centre = true shifts the column cyclically on [0, 1) so that its first
// value becomes 0.5 and maps to the median: u -> fmod(u - u_0 + 0.5, 1).
//
// A table that is not N x 2 with N >= 2, holds a non-finite value, leaves
// fewer than two nodes, or whose cumulative distribution falls, and a column
// that `uniforms` does not have, print the reason and throw ZLV::INPUT_ERROR.
// The samples are evaluated in parallel; the result does not depend on the
// thread count.
std::valarray<double> randPDF(MatrixNd const& table, MatrixNd const& uniforms, std::size_t column,
                              bool centre);

// ---------------------------------------------------------------- uniform numbers
//
// Matrices of N rows (points) and dim columns; N or dim 0 gives the empty
// matrix.  A size that cannot be allocated throws std::bad_alloc.

// Pseudo-random numbers in [0, 1).  One integer is drawn from ZLV::rng on
// every call, also for an empty result; its low 32 bits seed an MT19937
// engine of the call's own (standard seeding), which fills the matrix column
// by column, each value made of two successive 32-bit outputs by
// randu_value.  Without ZLV::rng: the reason on ZLV::error() and
// ZLV::INPUT_ERROR.
MatrixNd randu(std::size_t N = 1, std::size_t dim = 1);

// The deviate (a + b 2^32) 2^-64 of two 32-bit words, a first; a value that
// rounds up to 1 is returned as the largest double below 1.
double randu_value(std::uint32_t a, std::uint32_t b);

// The first N points of a dim-dimensional quasi-random sequence of GSL,
// started afresh on every call: "halton", "reversehalton", "sobol" or
// "niederreiter" (GSL's second Niederreiter sequence), compared exactly.  Any
// other name prints
//   '<name>' distribution is unknown, using 'halton' instead. Alternative ...
// on ZLV::error() and uses Halton.  A dimension beyond what the sequence
// supports (sobol 40, niederreiter 12, halton and reversehalton 1229), and a
// sequence that cannot give the requested number of points, print the reason
// and throw ZLV::INPUT_ERROR.
MatrixNd qrand(std::size_t N = 1, std::size_t dim = 1, std::string const& name = "halton");

// qrand(N, dim, name) with every column mapped by randPDF through
// gauss(1, 5, 1001): quasi-random standard normal deviates cut at 5 sigma.
MatrixNd qrandn(std::size_t N = 1, std::size_t dim = 1, std::string const& name = "halton");

#endif
