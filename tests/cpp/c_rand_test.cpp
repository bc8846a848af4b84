#include <cstdlib>

#include <gtest/gtest.h>

#include "numeric/c_rand.h"

// The package's generator must draw exactly what the C library would.
TEST(CRand, MatchesTheCLibrarySequence) {
  for (unsigned seed : {0u, 1u, 42u, 4000000000u}) {
    std::srand(seed);
    c_srand(seed);
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(c_rand(), std::rand()) << "seed " << seed << " draw " << i;
  }
}
