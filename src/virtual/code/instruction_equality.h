#pragma once
// Equality and hashes of the ten record kinds that cached emission
// de-duplicates. Two records are equal when they compute the same thing from
// the same buffers: the written buffer, the ids, the batch and the debug
// location are never compared, so a later batch that asks for an instruction
// of batch 0 gets batch 0's result. Each hash covers the fields its equality
// compares.
//
// Comparing two act records whose implementations are of different forms is
// an internal error; one compile never mixes the forms.

#include <cstddef>

#include "virtual/code/code.h"

namespace ruvo::compile::instructions {

bool operator==(const LoadWeight& a, const LoadWeight& b);
bool operator==(const LoadTile& a, const LoadTile& b);
// Unlike the rest, this compares bufferAddr: the slices of a concatenation
// store one buffer at several addresses, and each of them must be written.
bool operator==(const StoreTile& a, const StoreTile& b);
bool operator==(const Convolution& a, const Convolution& b);
bool operator==(const DWConvolution& a, const DWConvolution& b);
bool operator==(const ActRegular& a, const ActRegular& b);
bool operator==(const ActResidual& a, const ActResidual& b);
bool operator==(const Upsampling& a, const Upsampling& b);
bool operator==(const RunMaxPool& a, const RunMaxPool& b);
bool operator==(const MergeSubTiles& a, const MergeSubTiles& b);

struct LoadWeightHash {
  std::size_t operator()(const LoadWeight& r) const;
};
struct LoadTileHash {
  std::size_t operator()(const LoadTile& r) const;
};
struct StoreTileHash {
  std::size_t operator()(const StoreTile& r) const;
};
struct ConvolutionHash {
  std::size_t operator()(const Convolution& r) const;
};
struct DWConvolutionHash {
  std::size_t operator()(const DWConvolution& r) const;
};
struct ActRegularHash {
  std::size_t operator()(const ActRegular& r) const;
};
struct ActResidualHash {
  std::size_t operator()(const ActResidual& r) const;
};
struct UpsamplingHash {
  std::size_t operator()(const Upsampling& r) const;
};
struct RunMaxPoolHash {
  std::size_t operator()(const RunMaxPool& r) const;
};
struct MergeSubTilesHash {
  std::size_t operator()(const MergeSubTiles& r) const;
};

}  // namespace ruvo::compile::instructions
