// Additive feedback generator x[i] = x[i-3] + x[i-31] (glibc's TYPE_3), seeded by
// the Park-Miller minimal-standard LCG and warmed up by 310 discarded draws.
#include "numeric/c_rand.h"

#include <cstdint>

namespace {

constexpr int kDegree = 31;
constexpr int kSeparation = 3;

struct State {
  int32_t table[kDegree];
  int front;
  int rear;
};

int32_t next_raw(State& s) {
  // The sum is taken unsigned because it must wrap modulo 2^32; signed overflow would be
  // undefined.
  uint32_t value = static_cast<uint32_t>(s.table[s.front]) + static_cast<uint32_t>(s.table[s.rear]);
  s.table[s.front] = static_cast<int32_t>(value);
  s.front = (s.front + 1) % kDegree;
  s.rear = (s.rear + 1) % kDegree;
  // The table keeps all 32 bits; only the returned value drops the lowest, which makes it
  // non-negative.
  return static_cast<int32_t>(value >> 1);
}

State seeded(unsigned int seed) {
  State s{};
  // A zero seed would make every table word zero, and the generator would return nothing but
  // zeros.
  if (seed == 0) seed = 1;
  int32_t word = static_cast<int32_t>(seed);
  s.table[0] = word;
  for (int i = 1; i < kDegree; ++i) {
    const int32_t hi = word / 127773;
    const int32_t lo = word % 127773;
    // Computes 16807 * word mod 2147483647 without leaving 32 bits. Seed 1 gives hi 0, lo 1 and
    // next word 16807.
    word = 16807 * lo - 2836 * hi;
    if (word < 0) word += 2147483647;
    s.table[i] = word;
  }
  s.front = kSeparation;
  s.rear = 0;
  for (int i = 0; i < 10 * kDegree; ++i) next_raw(s);
  return s;
}

State& state() {
  // Seeded on first use, so draws before any c_srand follow the sequence of seed 1.
  static State s = seeded(1);
  return s;
}

}  // namespace

void c_srand(unsigned int seed) {
  state() = seeded(seed);
}

int c_rand() {
  return next_raw(state());
}
