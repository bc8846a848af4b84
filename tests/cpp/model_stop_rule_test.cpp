#include "model/stop_rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(WindowedDecrease, FallOfTheMeanOverTwoWindows) {
  struct Case {
    std::vector<double> objectives;
    int window;
    double expected;  // negative: no verdict yet
  };
  const Case cases[] = {
      {{}, 3, -1},
      {{10, 9, 8, 7, 6}, 3, -1},             // fewer than two windows
      {{5, 10, 9, 8, 7, 6, 5}, 3, 1.0 / 3},  // (9 - 6) / 9: the last six only
      {{10, 12, 8, 10, 12, 8}, 3, 0},        // noise that averages out
      {{8, 9, 10, 11}, 2, 0},                // a rising mean is no progress
      {{4, 2}, 1, 0.5},                      // one iteration a window
      {{0, 0, 1, 1}, 2, -1},                 // an earlier mean of 0 gives no verdict
      {{-6, -6, -8, -8}, 2, 1.0 / 3},        // relative to the earlier mean's size
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(windowed_decrease(c.objectives, c.window), c.expected)
        << "window " << c.window << ", " << c.objectives.size() << " objectives";
  }
  EXPECT_TRUE(std::isnan(windowed_decrease({1, 2, NAN, 4}, 2)));
}
