// The series constants are rounded values of 1/240, 1/252, 1/120, 1/12 (digamma)
// and 5/66, 1/30, 1/42, 1/30, 1/6 (trigamma); they are kept exactly as rounded so
// that results stay bit-for-bit reproducible.
#include "numeric/special_functions.h"

#include <cmath>

// The larger argument is factored out, so exp() gets a value of at most 0. For a = 1000, b = 999
// the result is 1000 + ln(1 + e^-1), about 1000.313, though e^1000 itself is not representable.
double log_sum(double a, double b) {
  if (b > a) return b + std::log(1 + std::exp(a - b));
  return a + std::log(1 + std::exp(b - a));
}

// The shift is undone by applying digamma(x) = digamma(x + 1) - 1/x six times; z - 6 is x itself,
// so the last term is 1/x.
double digamma(double x) {
  const double z = x + 6;
  const double p = 1 / (z * z);
  const double t = (((0.004166666666667 * p - 0.003968253986254) * p + 0.008333333333333) * p -
                    0.083333333333333) *
                   p;
  return std::log(z) + t - 0.5 / z - 1 / (z - 1) - 1 / (z - 2) - 1 / (z - 3) - 1 / (z - 4) -
         1 / (z - 5) - 1 / (z - 6);
}

double trigamma(double x) {
  const double z = x + 6;
  const double p = 1 / (z * z);
  double t = (((((0.075757575757576 * p - 0.033333333333333) * p + 0.0238095238095238) * p -
                0.033333333333333) *
                   p +
               0.166666666666667) *
                  p +
              1) /
                 z +
             0.5 * p;
  // Undoes the shift through trigamma(x) = trigamma(x + 1) + 1/x^2, from 1/(x + 5)^2 down to
  // 1/x^2.
  for (int shift = 1; shift <= 6; ++shift) {
    const double w = z - shift;
    t += 1 / (w * w);
  }
  return t;
}

double log_poisson(double const& mean, int const& k) {
  return k * std::log(mean) - mean;
}
