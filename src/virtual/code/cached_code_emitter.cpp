/*
 * Appends records to the code while reusing the destination of an equal record emitted earlier.
 * Lookup and insertion go through one helper with a set per record type. Convolutions need more:
 * an accumulator that already has a convolution added onto it is not shared, so the chain that
 * produced it is emitted again under new ids.
 */
#include "virtual/code/cached_code_emitter.h"

namespace ruvo::compile::instructions {

// The code takes a new record before the set does, so a refused insertion
// leaves both unchanged.
template <class Record, class Set>
const Record& CachedCodeEmitter::Emit(Set& set, const Record& r) {
  if (const auto earlier = set.find(r); earlier != set.end()) return *earlier;
  code_.insertAt(r, code_.end());
  return *set.insert(r).first;
}

Buffer<WEIGHT> CachedCodeEmitter::EmitCached(const LoadWeight& r) {
  return Emit(load_weights_, r).dest;
}
Buffer<DATA> CachedCodeEmitter::EmitCached(const LoadTile& r) { return Emit(load_tiles_, r).dest; }
Buffer<ACC> CachedCodeEmitter::EmitCached(const Convolution& r) {
  if (const auto earlier = convolutions_.find(r); earlier != convolutions_.end()) return earlier->dest;
  // For a chain writing A0.1 and then A0.2, a second convolution onto A0.2 causes both to be
  // copied, say to A0.8 and A0.9, and then reads A0.9.
  Convolution own = r;
  // A record whose id is taken is refused below and copies nothing.
  if (added_onto_.contains(r.acc) && !code_.contains(r.id)) own.acc = CopyChain(r.acc);
  const Convolution& emitted = Emit(convolutions_, own);
  // The null accumulator stays out of the set, or the second convolution to start a chain would
  // try to copy a chain that does not exist.
  if (!buffer::IsZeroBuf(own.acc)) added_onto_.insert(own.acc);
  convolution_of_.emplace(emitted.dest, emitted.id);
  return emitted.dest;
}

Buffer<ACC> CachedCodeEmitter::CopyChain(const Buffer<ACC>& acc) {
  // The accumulator must have been written by a convolution recorded in convolution_of_.
  Convolution copy = std::get<Convolution>(code_(convolution_of_.at(acc)));
  // Recursing before this copy is inserted puts the copies into the code from the head of the
  // chain onward, each ahead of its reader.
  if (!buffer::IsZeroBuf(copy.acc)) copy.acc = CopyChain(copy.acc);
  IdGen& ids = *code_.id_gen();
  copy.dest = ids.NewBuffer<ACC>();
  copy.id = ids.NewInstrId();
  code_.insertAt(copy, code_.end());
  convolution_of_.emplace(copy.dest, copy.id);
  return copy.dest;
}
Buffer<ACC> CachedCodeEmitter::EmitCached(const DWConvolution& r) {
  return Emit(dw_convolutions_, r).dest;
}
Buffer<DATA> CachedCodeEmitter::EmitCached(const ActRegular& r) {
  return Emit(act_regulars_, r).dest;
}
Buffer<DATA> CachedCodeEmitter::EmitCached(const ActResidual& r) {
  return Emit(act_residuals_, r).dest;
}
Buffer<DATA> CachedCodeEmitter::EmitCached(const Upsampling& r) {
  return Emit(upsamplings_, r).dest;
}
Buffer<DATA> CachedCodeEmitter::EmitCached(const RunMaxPool& r) { return Emit(max_pools_, r).dest; }
Buffer<DATA> CachedCodeEmitter::EmitCached(const MergeSubTiles& r) {
  return Emit(merges_, r).dest_buf;
}
void CachedCodeEmitter::EmitCached(const StoreTile& r) { Emit(store_tiles_, r); }

Buffer<WEIGHT> CachedCodeEmitter::EmitLoadWeight(int32_t buff_addr, int32_t count, int32_t batch) {
  IdGen& ids = *code_.id_gen();
  LoadWeight load;
  // Ids are drawn before the lookup; if an earlier record matches, they go unused and its buffer
  // is returned.
  load.dest = ids.NewBuffer<WEIGHT>();
  load.id = ids.NewInstrId();
  load.buff_addr = buff_addr;
  load.count = count;
  load.batch = batch;
  return EmitCached(load);
}

Buffer<DATA> CachedCodeEmitter::EmitMergeSubTiles(const std::vector<Buffer<DATA>>& inputs,
                                                  int32_t oH, int32_t oW, int32_t batch) {
  IdGen& ids = *code_.id_gen();
  MergeSubTiles merge;
  merge.dest_buf = ids.NewBuffer<DATA>();
  merge.inputs = inputs;
  merge.oH = oH;
  merge.oW = oW;
  merge.id = ids.NewInstrId();
  merge.batch = batch;
  return EmitCached(merge);
}

}  // namespace ruvo::compile::instructions
