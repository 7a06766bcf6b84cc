#pragma once
// The debug location of an instruction that loads or produces channel slice
// k of a tensor for one record and batch, at the first pixel of the tile.

#include <cstdint>

#include "ir/location.h"

namespace ruvo::compile {

inline debug::Location SliceLocation(const ir::Tensor& tensor, const Dependencies& deps,
                                      int32_t batch, int32_t k) {
  debug::Location location;
  location.tensor = tensor;
  location.deps = deps;
  location.batch = batch;
  location.channel_block = k;
  return location;
}

}  // namespace ruvo::compile
