/*
 * Defines the records that olvet1 shapes itself, aliases the shared templates for the rest and
 * joins them in the Instruction variant. A Program keeps an ordered instruction list for each
 * unit.
 */
#pragma once
// The twelve instruction records of the olvet1 set. Nine are the vyn shapes
// over the olvet1 tag; Convolution has no transposed mode, and the activation
// and requantize setups carry an enable flag and unsigned zero points.

#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "vyn/ip-api/basic_instructions.h"
#include "vyn/vyn_olvet1/ip-api/units.h"

namespace ruvo::vyn::olvet1 {

using ruvo::vyn::AddressList;

// An aggregate: positional and designated initialisers both follow the member order, so moving a
// field can change or break the code that builds a record.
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
  uint32_t chain_position = 0;
  uint32_t reduct_mode = 0;
  uint32_t reduct_sync_fix = 0;
  // The default has all bits set, so a 0 here is a value someone assigned.
  uint32_t lock_group = 0xFFFFFFFF;
  uint32_t d_ord = 0;
  // Starts at 1, as w_count does, so zeroing a record is not the same as default-constructing it.
  uint32_t d_count = 1;
  uint32_t w_ord = 0;
  uint32_t w_count = 1;
  // Keyed by olvet1 semaphores; a vyn semaphore is a distinct type and does not compile here.
  SemaMap decs;
  SemaMap incs;

  // Compares the maps entry by entry, false entries included, so two records that wait on and
  // signal the same semaphores can still be unequal.
  bool operator==(const Convolution&) const = default;
};

using DepthwiseConv = BasicDepthwiseConv<Olvet1Set>;
using LoadTile = BasicLoadTile<Olvet1Set>;
using StoreTile = BasicStoreTile<Olvet1Set>;
using LoadWeight = BasicLoadWeight<Olvet1Set>;
using BiasAddSetup = BasicBiasAddSetup<Olvet1Set>;

struct ActivationSetup {
  bool enable_flag = false;
  uint32_t weight_addr = 0;
  uint32_t activation_type = 0;
  SemaMap decs;
  SemaMap incs;

  bool operator==(const ActivationSetup&) const = default;
};

// The zero points are unsigned: a negative one assigned here wraps modulo 2^32, so -1 is held as
// 4294967295.
struct RequantizeSetup {
  uint32_t slot_selector = 0;
  bool enable_flag = false;
  uint32_t weight_addr = 0;
  uint32_t input_zero_point = 0;
  uint32_t output_zero_point = 0;
  SemaMap decs;
  SemaMap incs;

  bool operator==(const RequantizeSetup&) const = default;
};

using ScaleSetup = BasicScaleSetup<Olvet1Set>;
using RunPipeline = BasicRunPipeline<Olvet1Set>;
using RunScale = BasicRunScale<Olvet1Set>;
using RunMaxPool = BasicRunMaxPool<Olvet1Set>;

using Instruction = BasicInstruction<Olvet1Set, Convolution, ActivationSetup, RequantizeSetup>;

using Program = std::map<Unit, std::vector<Instruction>>;

std::ostream& operator<<(std::ostream& os, const Convolution& r);
std::ostream& operator<<(std::ostream& os, const ActivationSetup& r);
std::ostream& operator<<(std::ostream& os, const RequantizeSetup& r);

}  // namespace ruvo::vyn::olvet1
