#pragma once
// The random source of one scheduling scope. Every random decision of the
// scheduler is drawn here, from a 64-bit Mersenne Twister seeded 5489 and
// never reseeded, through draw procedures written out by hand: the standard
// library's distributions differ between library versions, and each draw
// must consume exactly the engine outputs it always did, or every later
// decision changes.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <unordered_map>

#include "virtual/code/memory.h"
#include "virtual/code/unit.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile::schedule {

// One uniform draw over [low, high] (low <= high): rejection below the
// largest multiple of the range, then a division.
uint64_t UniformDraw(uint64_t low, uint64_t high, std::mt19937_64& engine);

// A uniform draw over [low, high]. An empty range (high < low) is kept, so
// that a source can be built for an accelerator with a unit kind it lacks;
// drawing from it throws std::invalid_argument.
class UniformInt {
 public:
  UniformInt(int64_t low, int64_t high) : low_(low), high_(high) {}
  int64_t operator()(std::mt19937_64& engine) const;
  int64_t low() const { return low_; }
  int64_t high() const { return high_; }

 private:
  int64_t low_;
  int64_t high_;
};

// One engine output as a double in [0, 1).
double CanonicalDraw(std::mt19937_64& engine);

// The number of failures before the first success of a trial that succeeds
// with probability p. p at or above 1 always gives 0 (one engine output is
// still consumed); p at or below 0, NaN, or so small that log(1 - p) is 0
// throws std::invalid_argument.
class Geometric {
 public:
  explicit Geometric(double p);
  uint32_t operator()(std::mt19937_64& engine) const;

 private:
  double p_;
  double log_q_;  // log(1 - p); unused when p >= 1
};

// The in-place uniform shuffle of every random reordering: two positions
// per draw while the square of the length fits in 64 bits.
template <class RandomIt>
void Shuffle(RandomIt first, RandomIt last, std::mt19937_64& engine) {
  const uint64_t n = static_cast<uint64_t>(std::distance(first, last));
  if (n == 0) return;
  uint64_t square = 0;
  if (__builtin_mul_overflow(n, n, &square)) {
    for (uint64_t i = 1; i < n; ++i) std::iter_swap(first + i, first + UniformDraw(0, i, engine));
    return;
  }
  uint64_t i = 1;
  if (n % 2 == 0) {
    std::iter_swap(first + 1, first + UniformDraw(0, 1, engine));
    i = 2;
  }
  for (; i < n; i += 2) {
    const uint64_t width = i + 2;
    const uint64_t x = UniformDraw(0, (i + 1) * width - 1, engine);
    std::iter_swap(first + i, first + x / width);
    std::iter_swap(first + i + 1, first + x % width);
  }
}

template <class Container>
void Shuffle(Container& list, std::mt19937_64& engine) {
  Shuffle(list.begin(), list.end(), engine);
}

class Random {
 public:
  explicit Random(const vyn::Arch& arch);

  // A uniform draw over [0, n - 1]; n below 1 throws std::invalid_argument.
  int32_t NextInt(int32_t n);
  // A random unit of a kind that is not a convolution kind (those are a
  // fatal check); a kind without units throws std::invalid_argument, one
  // without a table entry std::out_of_range.
  Unit DrawUnit(Module type);
  // A random bank of the data, weight or accumulator memory (std::out_of_range
  // for DDR_DATA_M).
  int32_t DrawBank(Memory memory);
  // A geometric draw with the distribution cached under key; p is read only
  // when the key is new.
  uint32_t DrawGeometric(int32_t key, double p);

  // Convolution or depthwise units per act unit.
  int32_t UnitsPerAct(Module type) const { return units_per_act_.at(type); }
  const UniformInt& UnitRange(Module type) const { return unit_by_module_.at(type); }
  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;  // default seed 5489
  const vyn::Arch* arch_;
  std::unordered_map<Module, int32_t> units_per_act_;
  std::unordered_map<int32_t, Geometric> geometric_by_count_;
  std::unordered_map<int32_t, UniformInt> uniform_by_count_;
  std::map<Memory, UniformInt> bank_by_memory_;
  std::unordered_map<Module, UniformInt> unit_by_module_;
};

}  // namespace ruvo::compile::schedule
