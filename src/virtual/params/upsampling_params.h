#pragma once
// The interpolation table the accelerator scales a tile up with: one 8-byte
// entry per output row, then one per output column (lower and upper source
// index, weight multiplier, a zero byte, weight exponent), each table padded
// with zero entries to a multiple of channels / 8. The entries are the
// interpreter's, so both agree.

#include <cstdint>
#include <vector>

#include "ir/operators.h"
#include "ir/relations.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

struct UpsamplingParameters {
  int32_t offset = 0;  // in the packed parameter buffer; set by the offsets pass
  std::vector<uint8_t> data;
  int32_t entry_size = 8;
  int32_t height_entries = 0;
  int32_t width_entries = 0;
};

// The relations are not read. Throws std::runtime_error "Unknown upsampling
// method: " for a method other than "nearest_neighbor", "bilinear" and
// "linear"; std::out_of_range for a shape below rank 4; std::invalid_argument
// for an Arch RequireParameterArch refuses or whose channels are not a
// multiple of 8, and for a height or width below 1 or above 32767.
UpsamplingParameters ComputeUpsamplingParameters(const ir::Upsampling& n, const Relations& rel,
                                                 const vyn::Arch& arch);

}  // namespace ruvo::compile
