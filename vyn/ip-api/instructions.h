#pragma once
// The twelve instruction records of the vyn set, their printers and the
// instruction variant whose alternative order the encoder and the label dump
// rely on.

#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "vyn/ip-api/basic_instructions.h"
#include "vyn/ip-api/units.h"

namespace ruvo::vyn {

struct Convolution {
  uint32_t output_addr = 0;
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  uint32_t input_addr = 0;
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  uint32_t input_stride = 0;
  uint32_t top_pad = 0;
  uint32_t left_pad = 0;
  uint32_t weight_addr = 0;
  uint32_t kernel_height = 0;
  uint32_t kernel_width = 0;
  uint32_t x_stride = 0;
  uint32_t y_stride = 0;
  bool accumulate = false;
  uint32_t zero_point = 0;
  bool signed_input = false;
  bool is_small = false;
  bool wait_for_idle = false;
  bool is_transposed = false;
  uint32_t chain_position = 0;  // 0 not chained, 1 first, 2 middle, 3 last
  uint32_t reduct_mode = 0;     // 0 shared data, 1 shared weight, 2 wide input, 3 wide kernel
  uint32_t reduct_sync_fix = 0;
  uint32_t lock_group = 0xFFFFFFFF;  // all ones: derived from the unit when encoded
  uint32_t d_ord = 0;
  uint32_t d_count = 1;
  uint32_t w_ord = 0;
  uint32_t w_count = 1;
  SemaMap decs;
  SemaMap incs;

  bool operator==(const Convolution&) const = default;
};

using DepthwiseConv = BasicDepthwiseConv<VynSet>;
using LoadTile = BasicLoadTile<VynSet>;
using StoreTile = BasicStoreTile<VynSet>;
using LoadWeight = BasicLoadWeight<VynSet>;
using BiasAddSetup = BasicBiasAddSetup<VynSet>;

struct ActivationSetup {
  uint32_t weight_addr = 0;
  uint32_t activation_type = 0;
  SemaMap decs;
  SemaMap incs;

  bool operator==(const ActivationSetup&) const = default;
};

struct RequantizeSetup {
  uint32_t slot_selector = 0;
  uint32_t weight_addr = 0;
  int32_t input_zero_point = 0;
  int32_t output_zero_point = 0;
  SemaMap decs;
  SemaMap incs;

  bool operator==(const RequantizeSetup&) const = default;
};

using ScaleSetup = BasicScaleSetup<VynSet>;
using RunPipeline = BasicRunPipeline<VynSet>;
using RunScale = BasicRunScale<VynSet>;
using RunMaxPool = BasicRunMaxPool<VynSet>;

using Instruction = BasicInstruction<VynSet, Convolution, ActivationSetup, RequantizeSetup>;

// One instruction list per unit, in program order.
using Program = std::map<Unit, std::vector<Instruction>>;

std::ostream& operator<<(std::ostream& os, const Convolution& r);
std::ostream& operator<<(std::ostream& os, const ActivationSetup& r);
std::ostream& operator<<(std::ostream& os, const RequantizeSetup& r);

}  // namespace ruvo::vyn
