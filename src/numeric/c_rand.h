// The C library's rand()/srand() sequence, reimplemented so that the package
// draws the same numbers as glibc without calling the system generator (which
// R packages must not do). One process-wide state, like the C library's.
#ifndef CORVANE_NUMERIC_C_RAND_H
#define CORVANE_NUMERIC_C_RAND_H

constexpr int C_RAND_MAX = 2147483647;

void c_srand(unsigned int seed);
// Uniform in 0..C_RAND_MAX.
int c_rand();

#endif
