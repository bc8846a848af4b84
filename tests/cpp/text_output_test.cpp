// TextWriter against the C library's printf: every conversion must give the
// same bytes, on values chosen to break a formatter and on many random ones.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_io.h"
#include "model/text_output.h"

namespace {

// What the writer puts into a stream, read back whole.
template <typename Body>
std::string written(Body body) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  {
    TextWriter out(file);
    body(out);
    out.flush();
  }
  std::rewind(file);
  std::string text;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  std::fclose(file);
  return text;
}

struct FixedFormat {
  int precision;
  int width;
};

const std::vector<double>& tricky_values() {
  static const std::vector<double> values = {
      0.0, -0.0, 1.0, -1.0, 1e-300, -1e-300, 1e300, -1e300, DBL_MAX, -DBL_MAX, DBL_MIN,
      4.9406564584124654e-324,  // the smallest subnormal
      std::log(1e-30),          // a dictionary entry at its floor
      // Exact ties at the 11th decimal: printf rounds them to even.
      0.00048828125, 0.00146484375, 1.00048828125, -0.00048828125,
      // Exact ties at the 6th decimal, for five decimals.
      0.015625, 0.046875, -0.046875, 2.015625,
      // Just beside a tie, and roundings that carry into the integer part.
      0.000488281250000001, 0.00048828124999999, 9.99999999995, 9.999999999949999, 0.99999999999,
      0.999995, 99999.999995, 123456789.0123456789, 1e16 + 2, 5e-11, 1.5e-10, 2.5e-10, 0.1, 0.2,
      0.3, 1.0 / 3.0, 2.0 / 3.0, 1e-10, 1e-11, 1e21, 9007199254740993.0, std::nan(""),
      -std::nan(""), HUGE_VAL, -HUGE_VAL};
  return values;
}

class FixedAgainstPrintf : public testing::TestWithParam<FixedFormat> {};

TEST_P(FixedAgainstPrintf, TrickyAndRandomValuesGiveTheSameBytes) {
  const FixedFormat f = GetParam();
  std::vector<double> values = tricky_values();
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> exponent(-40.0, 40.0);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  for (int i = 0; i < 20000; ++i) values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
  // Enough output to cross the writer's block size several times.
  const std::string expected = [&] {
    std::string text;
    for (double v : values) text += host::format("%*.*f ", f.width, f.precision, v);
    return text;
  }();
  const std::string got = written([&](TextWriter& out) {
    for (double v : values) {
      out.fixed(v, f.precision, f.width);
      out.put(' ');
    }
  });
  ASSERT_EQ(got.size(), expected.size());
  // Compared value by value first, so a failure names the value.
  for (double v : tricky_values()) {
    EXPECT_EQ(written([&](TextWriter& out) { out.fixed(v, f.precision, f.width); }),
              host::format("%*.*f", f.width, f.precision, v))
        << v;
  }
  EXPECT_EQ(got, expected);
}

// The formats of the model's files: "%5.10f", "%.10f", "%.5f", and a width
// that pads.
INSTANTIATE_TEST_SUITE_P(Formats, FixedAgainstPrintf,
                         testing::Values(FixedFormat{10, 5}, FixedFormat{10, 0}, FixedFormat{5, 0},
                                         FixedFormat{3, 12}));

TEST(TextWriter, IntegersMatchPrintfWithAndWithoutZeroPadding) {
  const std::vector<long long> values = {0,    7,      -7,   12,      123,     1234, -1234,
                                         9999, 100000, -100, INT_MAX, INT_MIN, 53974};
  for (const int width : {0, 2, 3, 4}) {
    for (long long v : values) {
      const std::string expected =
          width == 0 ? host::format("%lld", v) : host::format("%0*lld", width, v);
      EXPECT_EQ(written([&](TextWriter& out) { out.integer(v, width); }), expected)
          << v << " width " << width;
    }
  }
}

TEST(TextWriter, TextAndCharactersPassThroughAcrossBlocks) {
  std::string expected;
  const std::string got = written([&](TextWriter& out) {
    for (int i = 0; i < 30000; ++i) {
      out.text(" ab:");
      out.put('\n');
      expected += " ab:\n";
    }
  });
  EXPECT_EQ(got, expected);
}

}  // namespace
