#pragma once
// What the compile visitor knows of a tensor over the current tile: per
// channel slice the buffers that hold it, with the record that produced each
// and, for a convolution, its accumulator sub-tiles.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/data_deps.h"
#include "virtual/code/buffer.h"
#include "virtual/compile/tile_map.h"

namespace ruvo::compile {

struct Output {
  buffer::XBuf buffer;  // data, or accumulators for a convolution
  Dependencies dep;
};

struct StructuredOutput {
  // One buffer for a load, upsampling or pooling slice; one accumulator
  // buffer per sub-tile for a convolution slice.
  std::vector<Output> outs;
  // For a convolution slice, the sub-tiles made for each input piece.
  std::vector<std::vector<TileMap>> tile_maps;
  int32_t oh = 0;  // output tile of a convolution slice, else 0
  int32_t ow = 0;
};

// "Output{dep=" dep "}"; the buffer is left out.
std::ostream& operator<<(std::ostream& os, const Output& o);
// "StructuredOutput{outs=[...], oh=" oh ", ow=" ow "}".
std::ostream& operator<<(std::ostream& os, const StructuredOutput& s);
// "[" the items joined by `separator` "]".
std::string PrintVec(const std::vector<Output>& items, char separator);

}  // namespace ruvo::compile
