#pragma once
// Register state of one act unit in the cycle simulator: what the four setup
// instructions load and the run instructions use. The vyn form has four
// requantisation slots; the olvet1 form three, with enables per stage.

#include <array>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace ruvo::sim::detail {

template <int Slots>
struct ActRegisters {
  static constexpr int kSlots = Slots;
  static constexpr int kScaleDimensions = 2;  // 0 columns (output x), 1 rows (output y)

  // channels: per-channel vector length; scale_length: the longer tile side.
  ActRegisters(int32_t channels, int32_t scale_length)
      : bias(channels), activation_max(channels), activation_offset(channels) {
    for (auto& slot : requant_multiplier) slot.assign(channels, 0);
    for (auto& slot : requant_shift) slot.assign(channels, 0);
    for (int d = 0; d < kScaleDimensions; ++d) {
      scale_source[d].assign(scale_length, {0, 0});
      scale_weight[d].assign(scale_length, 0);
      scale_shift[d].assign(scale_length, 0);
    }
  }

  bool bias_enable = false;
  std::vector<int32_t> bias;
  int32_t activation_type = 0;  // vyn: bit mask; olvet1: kind number
  std::vector<int32_t> activation_max;
  std::vector<int32_t> activation_offset;
  std::array<std::vector<int32_t>, Slots> requant_multiplier;
  std::array<std::vector<int8_t>, Slots> requant_shift;
  std::array<int8_t, Slots> requant_input_zero_point{};
  std::array<int8_t, Slots> requant_output_zero_point{};
  std::array<std::vector<std::pair<int16_t, int16_t>>, kScaleDimensions> scale_source;
  std::array<std::vector<int16_t>, kScaleDimensions> scale_weight;
  std::array<std::vector<int8_t>, kScaleDimensions> scale_shift;
};

struct ActStateImpl : ActRegisters<4> {
  using ActRegisters::ActRegisters;
};

struct ActStateOlvet1Impl : ActRegisters<3> {
  using ActRegisters::ActRegisters;

  bool activation_enable = false;
  std::array<bool, kSlots> requant_enable{};
};

using ActState = std::variant<ActStateImpl, ActStateOlvet1Impl>;

}  // namespace ruvo::sim::detail
