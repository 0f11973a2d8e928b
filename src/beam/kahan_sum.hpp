#ifndef ZELVO_BEAM_KAHAN_SUM_HPP
#define ZELVO_BEAM_KAHAN_SUM_HPP

// Compensated (Kahan) summation: the rounding error of every addition is
// carried into the next one, so sums over many particles keep their last bits.
// The build never contracts or reassociates floating-point expressions, which
// this relies on.

struct KahanSum {
  double sum = 0;
  double compensation = 0;

  void add(double value) {
    const double y = value - compensation;
    const double s = sum + y;
    compensation = (s - sum) - y;
    sum = s;
  }
  KahanSum& operator+=(double value) {
    add(value);
    return *this;
  }
};

#endif
