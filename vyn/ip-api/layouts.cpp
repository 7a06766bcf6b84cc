#include "vyn/ip-api/layouts.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyn/ip-api/math_helpers.h"

namespace ruvo::vyn {
namespace {

constexpr int32_t kOpcodeBits = 3;

// Entries of a run instruction's address list: the data targets plus the
// second input.
int32_t RunListCapacity(const Arch& arch) {
  const int64_t capacity = int64_t{arch.num_data_targets} + 1;
  if (capacity < 1 || capacity > kMaxInstructionBits) {
    throw std::invalid_argument("num_data_targets " + std::to_string(arch.num_data_targets) +
                                " gives no act address list");
  }
  return static_cast<int32_t>(capacity);
}

}  // namespace

Layout ConvLayout(const Arch& arch, const SetWidths& set, int32_t num_flags) {
  const int32_t chain = arch.reduction_chain_bits;
  const int32_t height = arch.padded_tile_height_bits;
  const int32_t width = arch.padded_tile_width_bits;
  return Layout({
      {set.conv_mode_bits},                      // mode
      {chain},                                   // lock_group
      {arch.conv_acc_addr_bits},                 // output_addr
      {height}, {width},                         // output_height, output_width
      {arch.data_mem_addr_bits},                 // input_addr
      {chain}, {chain},                          // d_ord, d_count
      {height}, {width},                         // input_height, input_width
      {arch.tile_width_bits},                    // input_stride
      {arch.pad_bits}, {arch.pad_bits},          // top_pad, left_pad
      {arch.weight_mem_addr_bits},               // weight_addr
      {chain}, {chain},                          // w_ord, w_count
      {arch.kernel_side_bits}, {arch.kernel_side_bits},  // kernel_height, kernel_width
      {arch.stride_bits}, {arch.stride_bits},    // y_stride, x_stride
      {1},                                       // accumulate
      {arch.a_width},                            // zero_point
      {1}, {1}, {1},                             // signed_input, is_small, wait_for_idle
      {2}, {2},                                  // chain_position, reduct_mode
      {chain},                                   // reduct_sync_fix
      {num_flags}, {num_flags},                  // decs, incs
  });
}

Layout TileLayout(const Arch& arch, int32_t num_targets, int32_t num_flags) {
  return Layout({
      {Log2Up(num_targets)},
      {arch.data_mem_addr_bits, num_targets},
      {arch.data_buffer_addr_bits},
      {arch.padded_tile_height_bits},
      {arch.padded_tile_width_bits},
      {arch.channels_bits},
      {arch.padded_tile_width_bits},
      {arch.tile_stride_bits},
      {1},
      {1},
      {num_flags},
      {num_flags},
  });
}

Layout LoadWeightLayout(const Arch& arch, int32_t num_flags) {
  return Layout({
      {Log2Up(arch.num_data_targets)},
      {arch.weight_mem_addr_bits, arch.num_data_targets},
      {arch.weight_buffer_addr_bits},
      {arch.weight_count_bits},
      {num_flags},
      {num_flags},
  });
}

int32_t ActLayouts::word_width() const {
  return std::max({bias_add_setup.word_width(), activation_setup.word_width(),
                   requantize_setup.word_width(), scale_setup.word_width(),
                   run_pipeline.word_width(), run_scale.word_width(), run_max_pool.word_width()});
}

ActLayouts BuildActLayouts(const Arch& arch, const SetWidths& set, int32_t num_flags) {
  const int32_t w = arch.weight_mem_addr_bits;
  const int32_t d = arch.data_mem_addr_bits;
  const int32_t x = arch.acc_mem_addr_bits;
  const int32_t a = arch.a_width;
  const int32_t hh = arch.tile_height_bits;
  const int32_t hw = arch.tile_width_bits;
  const int32_t i = arch.image_width_bits;
  const int32_t p = arch.pool_window_side_bits;
  const int32_t list = RunListCapacity(arch);
  const int32_t t = Log2Ceil(list);  // width of a list count or index
  const int32_t f = num_flags;
  return ActLayouts{
      // opcode, enable_flag, weight_addr, decs, incs
      Layout({{kOpcodeBits}, {1}, {w}, {f}, {f}}),
      // opcode, enable_flag, weight_addr, activation_type, decs, incs
      Layout({{kOpcodeBits}, {set.activation_enable_bits}, {w}, {set.activation_type_bits}, {f},
              {f}}),
      // opcode, slot_selector, enable_flag, weight_addr, the two zero points, decs, incs
      Layout({{kOpcodeBits}, {2}, {set.requantize_enable_bits}, {w}, {a}, {a}, {f}, {f}}),
      // opcode, weight_addr, dimension selector, start, size and offset, decs, incs
      Layout({{kOpcodeBits}, {w}, {1}, {i}, {std::max(hh, hw)}, {i}, {f}, {f}}),
      // opcode, pattern_selector, address count and list, output_stride, input0 address,
      // height and width, input1 index and width, signed_output, decs, incs
      Layout({{kOpcodeBits}, {set.pattern_selector_bits}, {t}, {d, list}, {hw}, {x}, {hh}, {hw},
              {t}, {hw}, {1}, {f}, {f}}),
      // opcode, address count and list, output height and width, input index and stride,
      // signed_input, decs, incs
      Layout({{kOpcodeBits}, {t}, {d, list}, {hh}, {hw}, {t}, {hw}, {1}, {f}, {f}}),
      // opcode, address count and list, output height and width, input index, height, width
      // and stride, top and left pad, pool height and width, y and x stride, pad_value,
      // signed_input, decs, incs
      Layout({{kOpcodeBits}, {t}, {d, list}, {hh}, {hw}, {t}, {hh}, {hw}, {hw}, {p}, {p}, {p},
              {p}, {p}, {p}, {a}, {1}, {f}, {f}}),
  };
}

}  // namespace ruvo::vyn
