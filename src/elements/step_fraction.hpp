#ifndef ZELVO_ELEMENTS_STEP_FRACTION_HPP
#define ZELVO_ELEMENTS_STEP_FRACTION_HPP

// A reduced fraction of two integers (sign in the numerator, denominator
// > 0): the exact positions j/N of the steps of an element and the weights of
// its kicks.  Applying it to a length multiplies first and divides last, so
// step positions carry no accumulated rounding.

#include <cstdint>
#include <numeric>

struct StepFraction {
  std::int64_t num = 0, den = 1;

  StepFraction() = default;
  StepFraction(std::int64_t n, std::int64_t d) : num(n), den(d) {
    if (den < 0) {
      num = -num;
      den = -den;
    }
    const std::int64_t g = std::gcd(num, den);
    if (g > 1) {
      num /= g;
      den /= g;
    }
  }

  // x times the fraction.
  double of(double x) const { return x * static_cast<double>(num) / static_cast<double>(den); }
  StepFraction one_minus() const { return StepFraction(den - num, den); }
};

#endif
