// Scalar special functions: the log-domain sum, digamma, trigamma and the
// Poisson log-probability without its ln k! term. Natural logarithms throughout.
#ifndef CORVANE_NUMERIC_SPECIAL_FUNCTIONS_H
#define CORVANE_NUMERIC_SPECIAL_FUNCTIONS_H

// ln(e^a + e^b) as max + ln(1 + exp(min - max)): never overflows.
double log_sum(double a, double b);

// digamma(x) and trigamma(x) for x > 0: shift by 6, then the asymptotic series.
double digamma(double x);
double trigamma(double x);

// k * ln(mean) - mean.
double log_poisson(double const& mean, int const& k);

#endif
