#pragma once
// The emission front of one subgraph compile: an instruction goes into the
// code only when no equal instruction of its kind went in before, and the
// caller gets the buffer of the instruction that stands in the code. A tile
// or weight block that several consumers need is thus loaded once, and later
// batches find all their weight loads already emitted. The ids a caller took
// for a dropped instruction stay consumed. A convolution adds onto its
// accumulator in place, so a new one whose accumulator another convolution
// has added onto already gets a copy of the chain that made it, under fresh
// ids and buffers.

#include <cstdint>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "virtual/code/code.h"
#include "virtual/code/instruction_equality.h"
#include "virtual/code/instructions.h"

namespace ruvo::compile::instructions {

class CachedCodeEmitter {
 public:
  explicit CachedCodeEmitter(CodeEmitter<VirtualInstruction>& code) : code_(code) {}

  // The code the instructions go to; its generator supplies every id.
  CodeEmitter<VirtualInstruction>& code() { return code_; }

  // Each returns the destination buffer of the instruction in the code:
  // this one's when it is new, the earlier equal one's otherwise.
  Buffer<WEIGHT> EmitCached(const LoadWeight& r);
  Buffer<DATA> EmitCached(const LoadTile& r);
  Buffer<ACC> EmitCached(const Convolution& r);
  Buffer<ACC> EmitCached(const DWConvolution& r);
  Buffer<DATA> EmitCached(const ActRegular& r);
  Buffer<DATA> EmitCached(const ActResidual& r);
  Buffer<DATA> EmitCached(const Upsampling& r);
  Buffer<DATA> EmitCached(const RunMaxPool& r);
  Buffer<DATA> EmitCached(const MergeSubTiles& r);
  void EmitCached(const StoreTile& r);

  // Builds the load with a fresh buffer and id (copy 0, b0 0) and emits it.
  Buffer<WEIGHT> EmitLoadWeight(int32_t buff_addr, int32_t count, int32_t batch);
  // Builds the merge with a fresh buffer and id (b0 0) and emits it.
  Buffer<DATA> EmitMergeSubTiles(const std::vector<Buffer<DATA>>& inputs, int32_t oH, int32_t oW,
                                 int32_t batch);

 private:
  template <class Record, class Set>
  const Record& Emit(Set& set, const Record& r);
  // Emits a copy of the convolution that wrote acc, after copies of the
  // ones before it in its chain; returns the copy's accumulator.
  Buffer<ACC> CopyChain(const Buffer<ACC>& acc);

  CodeEmitter<VirtualInstruction>& code_;
  std::unordered_set<LoadWeight, LoadWeightHash> load_weights_;
  std::unordered_set<LoadTile, LoadTileHash> load_tiles_;
  std::unordered_set<Convolution, ConvolutionHash> convolutions_;
  std::map<Buffer<ACC>, InstrId> convolution_of_;  // by the accumulator it writes
  std::set<Buffer<ACC>> added_onto_;               // by a convolution of the code
  std::unordered_set<DWConvolution, DWConvolutionHash> dw_convolutions_;
  std::unordered_set<ActRegular, ActRegularHash> act_regulars_;
  std::unordered_set<ActResidual, ActResidualHash> act_residuals_;
  std::unordered_set<Upsampling, UpsamplingHash> upsamplings_;
  std::unordered_set<RunMaxPool, RunMaxPoolHash> max_pools_;
  std::unordered_set<MergeSubTiles, MergeSubTilesHash> merges_;
  std::unordered_set<StoreTile, StoreTileHash> store_tiles_;
};

}  // namespace ruvo::compile::instructions
