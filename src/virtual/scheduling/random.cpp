/*
 * Turns raw outputs of a Mersenne Twister into integers, doubles and geometric counts. The integer
 * draws go through UniformDraw, which redraws rejected outputs, and the geometric ones through
 * CanonicalDraw. Random holds the engine and the ranges worked out from the architecture, and its
 * draw methods advance that one engine, so the order of calls decides the results.
 */
#include "virtual/scheduling/random.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "ir/internal_check.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {

uint64_t UniformDraw(uint64_t low, uint64_t high, std::mt19937_64& engine) {
  const uint64_t span = high - low;
  // The whole 64-bit range: every output is a result.
  if (span == std::numeric_limits<uint64_t>::max()) return engine();
  const uint64_t m = span + 1;
  const uint64_t scaling = std::numeric_limits<uint64_t>::max() / m;
  // Outputs from past upwards would divide to m or more, outside the range. With m = 10 the top 6
  // of the 2^64 outputs are redrawn, and each result keeps exactly scaling outputs.
  const uint64_t past = m * scaling;
  uint64_t x = engine();
  while (x >= past) x = engine();
  return low + x / scaling;
}

int64_t UniformInt::operator()(std::mt19937_64& engine) const {
  if (high_ < low_) {
    throw std::invalid_argument("Empty uniform range [" + std::to_string(low_) + ", " +
                                std::to_string(high_) + "]");
  }
  // The difference is taken unsigned, as high - low can exceed int64_t. For [-3, 2] the span is 5,
  // and an offset of 4 gives 1.
  const uint64_t offset =
      UniformDraw(0, static_cast<uint64_t>(high_) - static_cast<uint64_t>(low_), engine);
  return static_cast<int64_t>(static_cast<uint64_t>(low_) + offset);
}

double CanonicalDraw(std::mt19937_64& engine) {
  // The largest engine outputs round up to 2^64 as doubles and would give 1.0, for which Geometric
  // would take the logarithm of 0.
  const double u = static_cast<double>(engine()) * 0x1p-64;
  return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

Geometric::Geometric(double p) : p_(p), log_q_(0.0) {
  if (!(p > 0.0)) throw std::invalid_argument("Geometric draw needs p > 0, got " + std::to_string(p));
  if (p >= 1.0) return;
  log_q_ = std::log(1.0 - p);
  // 1 - p rounded to 1: the quotient below would divide by zero.
  if (!(log_q_ < 0.0)) {
    throw std::invalid_argument("Geometric draw needs log(1 - p) < 0, got p " + std::to_string(p));
  }
}

uint32_t Geometric::operator()(std::mt19937_64& engine) const {
  if (p_ >= 1.0) {
    engine();
    return 0;
  }
  double c = 0.0;
  do {
    // Inverts the distribution: for p = 0.5 and u = 0.8, log(0.2) / log(0.5) is about 2.32, so the
    // draw is 2. A quotient too large for uint32_t is drawn again.
    c = std::floor(std::log(1.0 - CanonicalDraw(engine)) / log_q_);
  } while (c >= 4294967295.5);
  return static_cast<uint32_t>(c + 0.4999999999999999);
}

Random::Random(const vyn::Arch& arch) : arch_(&arch) {
  // act_unit_count must not be 0 here. A kind with 0 units gets the range [0, -1], which is
  // refused only when drawn from.
  units_per_act_.emplace(Module::CONVOLUTION, arch.convolution_unit_count / arch.act_unit_count);
  units_per_act_.emplace(Module::DW_CONVOLUTION,
                         arch.depthwise_conv_unit_count / arch.act_unit_count);
  bank_by_memory_.emplace(Memory::ACC_M, UniformInt(0, arch.acc_mem_banks_per_conv - 1));
  bank_by_memory_.emplace(Memory::DATA_M, UniformInt(0, arch.data_mem_banks - 1));
  bank_by_memory_.emplace(Memory::WEIGHT_M, UniformInt(0, arch.weight_mem_banks - 1));
  unit_by_module_.emplace(Module::ACT, UniformInt(0, arch.act_unit_count - 1));
  unit_by_module_.emplace(Module::LOAD_TILE, UniformInt(0, arch.tile_load_unit_count - 1));
  unit_by_module_.emplace(Module::STORE_TILE, UniformInt(0, arch.tile_store_unit_count - 1));
  unit_by_module_.emplace(Module::LOAD_WEIGHT, UniformInt(0, arch.weight_load_unit_count - 1));
  unit_by_module_.emplace(Module::CONVOLUTION,
                          UniformInt(0, units_per_act_.at(Module::CONVOLUTION) - 1));
  unit_by_module_.emplace(Module::DW_CONVOLUTION,
                          UniformInt(0, units_per_act_.at(Module::DW_CONVOLUTION) - 1));
}

int32_t Random::NextInt(int32_t n) {
  if (n < 1) throw std::invalid_argument("NextInt needs n >= 1, got " + std::to_string(n));
  const auto it = uniform_by_count_.try_emplace(n, 0, n - 1).first;
  return static_cast<int32_t>(it->second(engine_));
}

Unit Random::DrawUnit(Module type) {
  // The ranges of both convolution kinds cover the share of one act unit, so a draw would be a
  // place within that share, not a unit number.
  RUVO_CHECK(type != Module::CONVOLUTION && type != Module::DW_CONVOLUTION);
  return Unit{type, static_cast<int32_t>(unit_by_module_.at(type)(engine_))};
}

int32_t Random::DrawBank(Memory memory) {
  return static_cast<int32_t>(bank_by_memory_.at(memory)(engine_));
}

uint32_t Random::DrawGeometric(int32_t key, double p) {
  auto it = geometric_by_count_.find(key);
  if (it == geometric_by_count_.end()) it = geometric_by_count_.emplace(key, Geometric(p)).first;
  return it->second(engine_);
}

}  // namespace ruvo::compile::schedule
