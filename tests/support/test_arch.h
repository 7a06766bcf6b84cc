#pragma once
// A small architecture for the encoder tests. Its derived widths, worked out
// by hand from the parameters below:
//   data_mem_addr_bits 15 (4 x 8192)     weight_mem_addr_bits 14 (2 x 8192)
//   conv_acc_addr_bits 12 (2 x 2048)     acc_mem_addr_bits 12 with one conv and one act unit
//   padded_tile_height_bits 7 (32+3+1)   padded_tile_width_bits 8 (64+3+1)
//   tile_height_bits 6, tile_width_bits 7, channels_bits 6 (32 lanes)
//   kernel_side_bits 3, pad_bits 3, stride_bits 3, pool_window_side_bits 3
//   data/weight_buffer_addr_bits 24, tile_stride_bits = image_width_bits 11
//   weight_count_bits 12, reduction_chain_bits 2 (chain of 4), a_width 8

#include <cstdint>

#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/units.h"

namespace ruvo::vyn::testing_arch {

struct Units {
  int32_t conv = 1;
  int32_t depthwise = 0;
  int32_t act = 1;
  int32_t tile_load = 2;
  int32_t tile_store = 1;
  int32_t weight_load = 1;
};

inline Arch SmallArch(Units units = {}, int32_t acc_bank_size = 2048) {
  return Arch(/*channels=*/32, /*a_width=*/8, /*acc_width=*/32, /*w_width=*/8,
              /*data_mem_banks=*/4, /*data_mem_bank_size=*/8192, /*weight_mem_banks=*/2,
              /*weight_mem_bank_size=*/8192, acc_bank_size, /*max_tile_height=*/32,
              /*max_tile_width=*/64, /*max_kernel_side=*/3, /*max_pad=*/3, /*max_stride=*/2,
              /*max_pool_window_side=*/7, /*max_image_width=*/2048,
              /*max_data_buffer_size=*/int64_t{1} << 24,
              /*max_weight_buffer_size=*/int64_t{1} << 24, /*max_weight_count=*/4096,
              /*axi_data_width=*/128, units.conv, units.depthwise, units.act, units.tile_load,
              units.tile_store, units.weight_load, Arch::TrueDual, /*data_row_merge=*/8,
              /*num_data_targets=*/2, /*reduction_chain_length=*/4, Arch::Horizontal);
}

// One unit of each kind.
inline Arch OneOfEach() { return SmallArch({1, 1, 1, 1, 1, 1}); }

inline const Unit kConv{Mod::Convolution, 0};
inline const Unit kAct{Mod::Act, 0};

}  // namespace ruvo::vyn::testing_arch
