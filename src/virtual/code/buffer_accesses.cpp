/*
 * Spells out, record by record, the buffers read, the buffers written with their sizes, and
 * pointers to the source fields that may be rewritten. Both convolution records go through shared
 * templates, where two predicates decide whether the accumulator input and the destination count.
 * Records with duplicates share one helper that gives each copy the full size. For a given record
 * the read list and the pointer list agree in order and length, except for FillTile, so a change
 * to one list needs the same change in the other.
 */
#include "virtual/code/buffer_accesses.h"

namespace ruvo::compile::instructions {
namespace {

using buffer::MutableXBuf;
using buffer::XBuf;

// Widening height before the multiplication keeps the product in 64 bits: 65536 by 65536 gives
// 2^32, which would overflow int32_t.
int64_t Area(int32_t height, int32_t width) { return int64_t{height} * width; }

// The destination and its duplicates, all of one size.
template <class Kind>
std::vector<SizedBuffer> WithDuplicates(const Buffer<Kind>& dest,
                                        const std::vector<Buffer<Kind>>& duplicates,
                                        int64_t size) {
  // The destination comes first, then the duplicates in their stored order. An 8 by 8 tile with
  // two duplicates yields three entries of 64 each.
  std::vector<SizedBuffer> buffers{{dest, size}};
  for (const auto& dup : duplicates) buffers.emplace_back(dup, size);
  return buffers;
}

// With any other interconnect type both accumulator ends stay in the lists, even if reduct_prev or
// reduct_next is set.
bool LinkedOverInterconnect(InterconnectType type) {
  return type == InterconnectType::WideInput || type == InterconnectType::WideKernel;
}

// Fed over the interconnect, a chained convolution does not read its
// accumulator input.
template <class Conv>
bool ReadsAcc(const Conv& r) {
  return !(r.reduct_prev && LinkedOverInterconnect(r.interconnect_type));
}

// Feeding the next one over the interconnect, it writes no accumulator.
template <class Conv>
bool WritesDest(const Conv& r) {
  return !(r.reduct_next && LinkedOverInterconnect(r.interconnect_type));
}

template <class Conv>
std::vector<XBuf> ConvSources(const Conv& r) {
  // Without the accumulator, the data buffer moves from position 0 to the front of a two-element
  // list, so callers cannot rely on a fixed index for it.
  if (!ReadsAcc(r)) return {r.data_buf, r.weight_buf};
  return {r.acc, r.data_buf, r.weight_buf};
}

template <class Conv>
std::vector<SizedBuffer> ConvDestinations(const Conv& r) {
  if (!WritesDest(r)) return {};
  // A convolution in the middle of a linked chain, with both reduct_prev and reduct_next set,
  // reports only its data and weight buffers as read and nothing as written.
  return {{r.dest, Area(r.toh, r.tow)}};
}

template <class Conv>
std::vector<MutableXBuf> ConvMutableSources(Conv& r) {
  // This has to test the same condition as ConvSources, or a redirect could touch an accumulator
  // field that is not reported as read. The pointers lead into r and are valid only while that
  // record stays in place.
  if (!ReadsAcc(r)) return {&r.data_buf, &r.weight_buf};
  return {&r.acc, &r.data_buf, &r.weight_buf};
}

}  // namespace

std::vector<XBuf> GetSources(const LoadWeight&) { return {}; }
std::vector<XBuf> GetSources(const LoadTile&) { return {}; }
// Slot 0 survives the null filter of the union form, since IsZeroBuf is false for spill buffers.
std::vector<XBuf> GetSources(const FillTile& r) { return {r.spill}; }
std::vector<XBuf> GetSources(const StoreTile& r) { return {r.databuf}; }
std::vector<XBuf> GetSources(const SpillTile& r) { return {r.databuf}; }
std::vector<XBuf> GetSources(const Convolution& r) { return ConvSources(r); }
std::vector<XBuf> GetSources(const ActRegular& r) { return {r.param_buf, r.i0_buf}; }
std::vector<XBuf> GetSources(const ActResidual& r) { return {r.param_buf, r.i0_buf, r.i1_buf}; }
std::vector<XBuf> GetSources(const DWConvolution& r) { return ConvSources(r); }
std::vector<XBuf> GetSources(const Upsampling& r) { return {r.param_buf, r.in_buf}; }
std::vector<XBuf> GetSources(const RunMaxPool& r) { return {r.dbuf}; }
std::vector<XBuf> GetSources(const MergeSubTiles& r) {
  // Each input is converted to an XBuf in order, and one that occurs twice is listed twice.
  return std::vector<XBuf>(r.inputs.begin(), r.inputs.end());
}

std::vector<SizedBuffer> GetSizedDestinations(const LoadWeight& r) {
  return WithDuplicates(r.dest, r.duplicates, r.count);
}
std::vector<SizedBuffer> GetSizedDestinations(const LoadTile& r) {
  return WithDuplicates(r.dest, r.duplicates, Area(r.h, r.w));
}
std::vector<SizedBuffer> GetSizedDestinations(const FillTile& r) {
  return {{r.dest, Area(r.h, r.w)}};
}
// A store defines no buffer, so an empty list here does not mean the instruction has no effect.
std::vector<SizedBuffer> GetSizedDestinations(const StoreTile&) { return {}; }
std::vector<SizedBuffer> GetSizedDestinations(const SpillTile& r) {
  return {{r.dest_buf, Area(r.h, r.w)}};
}
std::vector<SizedBuffer> GetSizedDestinations(const Convolution& r) {
  return ConvDestinations(r);
}
std::vector<SizedBuffer> GetSizedDestinations(const ActRegular& r) {
  return WithDuplicates(r.dest, r.duplicates, Area(r.i0H, r.i0W));
}
std::vector<SizedBuffer> GetSizedDestinations(const ActResidual& r) {
  // The size comes from the i0h and i0w fields alone; the second input does not enter into it.
  return WithDuplicates(r.dest, r.duplicates, Area(r.i0h, r.i0w));
}
std::vector<SizedBuffer> GetSizedDestinations(const DWConvolution& r) {
  return ConvDestinations(r);
}
std::vector<SizedBuffer> GetSizedDestinations(const Upsampling& r) {
  return WithDuplicates(r.dest, r.duplicates, Area(r.oH, r.oW));
}
std::vector<SizedBuffer> GetSizedDestinations(const RunMaxPool& r) {
  return WithDuplicates(r.dest, r.duplicates, Area(r.toh, r.tow));
}
std::vector<SizedBuffer> GetSizedDestinations(const MergeSubTiles& r) {
  return {{r.dest_buf, Area(r.oH, r.oW)}};
}

std::vector<MutableXBuf> GetMutableSources(LoadWeight&) { return {}; }
std::vector<MutableXBuf> GetMutableSources(LoadTile&) { return {}; }
// GetSources does report the spill slot for this record, so code that pairs the two lists must
// allow for their different lengths.
std::vector<MutableXBuf> GetMutableSources(FillTile&) { return {}; }
std::vector<MutableXBuf> GetMutableSources(StoreTile& r) { return {&r.databuf}; }
std::vector<MutableXBuf> GetMutableSources(SpillTile& r) { return {&r.databuf}; }
std::vector<MutableXBuf> GetMutableSources(Convolution& r) { return ConvMutableSources(r); }
std::vector<MutableXBuf> GetMutableSources(ActRegular& r) { return {&r.param_buf, &r.i0_buf}; }
std::vector<MutableXBuf> GetMutableSources(ActResidual& r) {
  return {&r.param_buf, &r.i0_buf, &r.i1_buf};
}
std::vector<MutableXBuf> GetMutableSources(DWConvolution& r) { return ConvMutableSources(r); }
std::vector<MutableXBuf> GetMutableSources(Upsampling& r) { return {&r.param_buf, &r.in_buf}; }
std::vector<MutableXBuf> GetMutableSources(RunMaxPool& r) { return {&r.dbuf}; }
std::vector<MutableXBuf> GetMutableSources(MergeSubTiles& r) {
  std::vector<MutableXBuf> sources;
  // The loop variable must be a reference, otherwise the pointers would lead to a temporary copy.
  // Resizing r.inputs afterwards invalidates them.
  for (auto& input : r.inputs) sources.push_back(&input);
  return sources;
}

std::vector<XBuf> GetSources(const BiasAddSetup& r) { return {r.buf}; }
std::vector<XBuf> GetSources(const ActivationSetup& r) { return {r.buf}; }
std::vector<XBuf> GetSources(const RequantizeSetup& r) { return {r.buf}; }
std::vector<XBuf> GetSources(const ScaleSetup& r) { return {r.buf}; }
// Both inputs are listed even if one is null; the union form is what drops it.
std::vector<XBuf> GetSources(const RunPipeline& r) { return {r.input0, r.input1}; }
std::vector<XBuf> GetSources(const RunScale& r) { return {r.input}; }

// As setups define no buffer, the order between a setup and a run cannot be derived from these
// lists.
std::vector<SizedBuffer> GetSizedDestinations(const BiasAddSetup&) { return {}; }
std::vector<SizedBuffer> GetSizedDestinations(const ActivationSetup&) { return {}; }
std::vector<SizedBuffer> GetSizedDestinations(const RequantizeSetup&) { return {}; }
std::vector<SizedBuffer> GetSizedDestinations(const ScaleSetup&) { return {}; }
std::vector<SizedBuffer> GetSizedDestinations(const RunPipeline& r) {
  return WithDuplicates(r.dest, r.dup, Area(r.i0H, r.i0W));
}
std::vector<SizedBuffer> GetSizedDestinations(const RunScale& r) {
  return WithDuplicates(r.dest, r.duplicates, Area(r.oH, r.oW));
}

std::vector<MutableXBuf> GetMutableSources(BiasAddSetup& r) { return {&r.buf}; }
std::vector<MutableXBuf> GetMutableSources(ActivationSetup& r) { return {&r.buf}; }
std::vector<MutableXBuf> GetMutableSources(RequantizeSetup& r) { return {&r.buf}; }
std::vector<MutableXBuf> GetMutableSources(ScaleSetup& r) { return {&r.buf}; }
std::vector<MutableXBuf> GetMutableSources(RunPipeline& r) { return {&r.input0, &r.input1}; }
std::vector<MutableXBuf> GetMutableSources(RunScale& r) { return {&r.input}; }

}  // namespace ruvo::compile::instructions
