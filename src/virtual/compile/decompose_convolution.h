#pragma once
// Cuts the output tile of one convolution record into accumulator sub-tiles
// of at most acc_tile_height x acc_tile_width, row bands from the top and
// left to right within a band, and emits one convolution per sub-tile over
// the window of the input tile it reads. The caller's accumulator vector
// chains the sub-tiles over the input channel slices: slot k is read as the
// accumulator input of sub-tile k and replaced by its result.

#include <vector>

#include "ir/data_deps.h"
#include "ir/operators.h"
#include "virtual/code/cached_code_emitter.h"
#include "virtual/compile/tile_map.h"

namespace ruvo::compile {

// For ir::QuantizedConv2d and ir::QuantizedTransConv2d; a depthwise layer
// gets DWConvolutions. Both limits must be at least 1 (an internal error otherwise).
// Throws std::out_of_range for a weight shape below rank 4 and for `accs`
// shorter than the sub-tile count (the sub-tiles before stay emitted), and
// std::logic_error "Found negative sized tile on y-axis" (or x-axis) naming
// the layer when a convolution sub-tile's window reads no pixel of the input
// tile (a transposed sub-tile that no tap reaches reads the nearest one).
// `held` is the part of the input that `data_buf` holds: the record's input
// tile, or a larger part when the producer made more for another reader (the
// windows are then read at their place inside it; std::logic_error naming the
// layer when it does not cover the input tile).
template <typename Conv>
std::vector<TileMap> DecomposeConvolution(instructions::CachedCodeEmitter& emitter, const Conv& n,
                                          int acc_tile_height, int acc_tile_width,
                                          std::vector<instructions::Buffer<instructions::ACC>>& accs,
                                          const instructions::Buffer<instructions::DATA>& data_buf,
                                          const Tile& held,
                                          const instructions::Buffer<instructions::WEIGHT>& weight_buf,
                                          const Dependencies& deps, int zero_point, bool accumulate,
                                          bool is_small, int batch);

// Whether the layer runs on the depthwise unit: groups above 1, one group
// per output channel and one input channel per weight. Reads weight dim 1
// with a range test.
template <typename Conv>
bool IsDepthwise(const Conv& n);

}  // namespace ruvo::compile
