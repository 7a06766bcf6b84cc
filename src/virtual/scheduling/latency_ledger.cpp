/*
 * Turns instruction records into two cycle counts by closed formulas and keeps them by instruction
 * id. Populate sends each instruction through CostOf, which computes in 128 bits; only after the
 * range check are the values narrowed to 32 bits and stored. ModuleLatency uses the same
 * convolution formula without touching the stored entries, so the two agree. The constructor fixes
 * the beats per pixel first, since the transfer costs are built on them.
 */
#include "virtual/scheduling/latency_ledger.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "virtual/params/small_channels_params.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using namespace instructions;

// Products of up to four 32-bit fields, held where they cannot overflow.
using Wide = __int128;

// A latency with the fields it came from, for the refusal text.
struct Cost {
  Wide module;
  Wide data;
  const char* fields;
};

Wide ConvolutionLatency(const Convolution& conv, const vyn::Arch& arch) {
  const Wide c = arch.channels;
  const Wide b = Wide{conv.toh} * conv.tow;
  if (!conv.is_small) {
    // Each kernel point after the first costs at least channels + 10 cycles, however small the
    // tile. With 8 channels, a 4 x 4 tile and a 3 x 3 kernel, b is 16 and the result is 8 + 8 *
    // max(18, 16) + 16 + 14 = 182.
    return c + (Wide{conv.kh} * conv.kw - 1) * std::max(c + 10, b) + b + 14;
  }
  const SmallChannelsParameters split(conv.kh, conv.kw, 0, arch.channels, arch.channels, arch);
  return (b + c + 14) * split.num_sub_kernels;
}

bool FitsInt32(Wide value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

void Refuse(InstrId id, const char* fields) {
  throw std::invalid_argument("Latency of instruction " + to_string(id) +
                              " out of range: the module latency from " + fields +
                              " must lie in 1 to 2147483647");
}

class CostOf {
 public:
  CostOf(int32_t beats_per_pixel, const vyn::Arch& arch) : k_(beats_per_pixel), arch_(arch) {}

  Cost operator()(const LoadWeight& r) const { return {k() * r.count, 1, "count"}; }
  Cost operator()(const LoadTile& r) const { return Transfer(r.h, r.w, 1); }
  Cost operator()(const FillTile& r) const { return Transfer(r.h, r.w, 1); }
  Cost operator()(const StoreTile& r) const { return Transfer(r.h, r.w, 0); }
  Cost operator()(const SpillTile& r) const { return Transfer(r.h, r.w, 0); }
  Cost operator()(const Convolution& r) const {
    return {ConvolutionLatency(r, arch_), 2 * Wide{arch_.channels} + 14, "toh, tow, kh, kw"};
  }
  Cost operator()(const ActRegular& r) const {
    return {Wide{r.i0H} * r.i0W + 46, 5, "i0h * i0w"};
  }
  Cost operator()(const ActResidual& r) const {
    return {Wide{r.i0h} * r.i0w + 46, 5, "i0h * i0w"};
  }
  Cost operator()(const DWConvolution& r) const {
    const Wide points = Wide{r.toh} * r.tow * r.kh * r.kw;
    // A third of the points, rounded down: 144 points take 48 cycles, while 5 or fewer take 1.
    return {points > 5 ? points / 3 : 1, 19, "toh * tow * kh * kw"};
  }
  Cost operator()(const Upsampling& r) const {
    return {4 * Wide{r.oH} * r.oW + r.oH + r.oW, 1, "oH, oW"};
  }
  Cost operator()(const RunMaxPool& r) const {
    return {Wide{r.toh} * r.tow * r.ph * r.pw, 5, "toh * tow * ph * pw"};
  }
  Cost operator()(const MergeSubTiles&) const { return {0, 0, ""}; }
  template <class T>
  Cost operator()(const DummyLoad<T>&) const {
    return {1, 0, ""};
  }
  template <class T>
  Cost operator()(const DummyStore<T>&) const {
    return {1, 0, ""};
  }

 private:
  // Widens the factor before the multiplications, so that k * h * w is formed in 128 bits and not
  // in int.
  Wide k() const { return k_; }
  Cost Transfer(int32_t h, int32_t w, Wide data) const {
    return {k() * h * w, data, "h * w"};
  }

  int32_t k_;
  const vyn::Arch& arch_;
};

}  // namespace

LatencyLedger::LatencyLedger(const vyn::Arch& arch) : arch_(&arch), beats_per_pixel_(0) {
  if (arch.axi_data_width < 1) {
    throw std::invalid_argument("Latency model needs axi_data_width >= 1, got " +
                                std::to_string(arch.axi_data_width));
  }
  // Integer division drops the remainder: 16 channels of 8 bits over a width of 64 give 2, over a
  // width of 256 they give 0. With 0, Populate refuses the first transfer it meets, because the
  // module latency is then below 1.
  const Wide beats = Wide{arch.channels} * arch.a_width / arch.axi_data_width;
  if (!FitsInt32(beats)) {
    throw std::invalid_argument("Latency model: channels * a_width / axi_data_width beyond 32 bits");
  }
  beats_per_pixel_ = static_cast<int32_t>(beats);
}

int32_t LatencyLedger::ModuleLatency(const Convolution& conv) const {
  const Wide latency = ConvolutionLatency(conv, *arch_);
  if (latency < 1 || !FitsInt32(latency)) Refuse(conv.id, "toh, tow, kh, kw");
  return static_cast<int32_t>(latency);
}

void LatencyLedger::Populate(const CodeEmitter<VirtualInstruction>& code) {
  latencies_.clear();
  const CostOf cost_of(beats_per_pixel_, *arch_);
  for (const InstrId id : code) {
    const VirtualInstruction& instruction = code(id);
    const Cost cost = std::visit(cost_of, instruction);
    const bool merge = std::holds_alternative<MergeSubTiles>(instruction);
    // A merge costs 0 and is let off the lower bound. The entries made so far are dropped before
    // the throw, so a caller that catches it finds no half-filled ledger.
    if ((!merge && cost.module < 1) || !FitsInt32(cost.module) || !FitsInt32(cost.data)) {
      latencies_.clear();
      Refuse(id, cost.fields);
    }
    latencies_.emplace(id, Latencies{static_cast<int32_t>(cost.module),
                                     static_cast<int32_t>(cost.data)});
  }
}

}  // namespace ruvo::compile::schedule
