#pragma once
// Which buffers an instruction reads and writes: the one place where the
// buffer semantics of every virtual record are written down. Every def-use
// view, ledger, scheduler and allocator step derives its data flow from
// these.
//
// The per-record forms list null operands (an absent accumulator input is
// A0.0) and take the order of the record's fields; the forms over a union
// drop the null sources (IsZeroBuf). Convolutions of a chain linked over the
// interconnect (WideInput, WideKernel) neither read their accumulator input
// when fed by the previous one (reduct_prev) nor write their destination when
// they feed the next one (reduct_next).

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/lowered_instructions.h"

namespace ruvo::compile::instructions {

// Sizes are products of 32-bit fields, so they are held in 64 bits.
using SizedBuffer = std::pair<buffer::XBuf, int64_t>;

std::vector<buffer::XBuf> GetSources(const LoadWeight& r);
std::vector<buffer::XBuf> GetSources(const LoadTile& r);
std::vector<buffer::XBuf> GetSources(const FillTile& r);
std::vector<buffer::XBuf> GetSources(const StoreTile& r);
std::vector<buffer::XBuf> GetSources(const SpillTile& r);
std::vector<buffer::XBuf> GetSources(const Convolution& r);
std::vector<buffer::XBuf> GetSources(const ActRegular& r);
std::vector<buffer::XBuf> GetSources(const ActResidual& r);
std::vector<buffer::XBuf> GetSources(const DWConvolution& r);
std::vector<buffer::XBuf> GetSources(const Upsampling& r);
std::vector<buffer::XBuf> GetSources(const RunMaxPool& r);
std::vector<buffer::XBuf> GetSources(const MergeSubTiles& r);
template <class T>
std::vector<buffer::XBuf> GetSources(const DummyLoad<T>&) {
  return {};
}
template <class T>
std::vector<buffer::XBuf> GetSources(const DummyStore<T>& r) {
  return {r.source};
}

// Each written buffer with its size (rows for weights, pixels otherwise).
std::vector<SizedBuffer> GetSizedDestinations(const LoadWeight& r);
std::vector<SizedBuffer> GetSizedDestinations(const LoadTile& r);
std::vector<SizedBuffer> GetSizedDestinations(const FillTile& r);
std::vector<SizedBuffer> GetSizedDestinations(const StoreTile& r);
std::vector<SizedBuffer> GetSizedDestinations(const SpillTile& r);
std::vector<SizedBuffer> GetSizedDestinations(const Convolution& r);
std::vector<SizedBuffer> GetSizedDestinations(const ActRegular& r);
std::vector<SizedBuffer> GetSizedDestinations(const ActResidual& r);
std::vector<SizedBuffer> GetSizedDestinations(const DWConvolution& r);
std::vector<SizedBuffer> GetSizedDestinations(const Upsampling& r);
std::vector<SizedBuffer> GetSizedDestinations(const RunMaxPool& r);
std::vector<SizedBuffer> GetSizedDestinations(const MergeSubTiles& r);
template <class T>
std::vector<SizedBuffer> GetSizedDestinations(const DummyLoad<T>& r) {
  return {{r.dest, 1}};
}
template <class T>
std::vector<SizedBuffer> GetSizedDestinations(const DummyStore<T>&) {
  return {};
}

// The buffers of GetSizedDestinations without their sizes.
template <class Record>
std::vector<buffer::XBuf> GetDestinations(const Record& r) {
  std::vector<buffer::XBuf> buffers;
  for (auto& [buf, size] : GetSizedDestinations(r)) buffers.push_back(buf);
  return buffers;
}

// The source fields, for redirecting a reader to another buffer; null
// operands included. A FillTile's spill slot is never redirected.
std::vector<buffer::MutableXBuf> GetMutableSources(LoadWeight& r);
std::vector<buffer::MutableXBuf> GetMutableSources(LoadTile& r);
std::vector<buffer::MutableXBuf> GetMutableSources(FillTile& r);
std::vector<buffer::MutableXBuf> GetMutableSources(StoreTile& r);
std::vector<buffer::MutableXBuf> GetMutableSources(SpillTile& r);
std::vector<buffer::MutableXBuf> GetMutableSources(Convolution& r);
std::vector<buffer::MutableXBuf> GetMutableSources(ActRegular& r);
std::vector<buffer::MutableXBuf> GetMutableSources(ActResidual& r);
std::vector<buffer::MutableXBuf> GetMutableSources(DWConvolution& r);
std::vector<buffer::MutableXBuf> GetMutableSources(Upsampling& r);
std::vector<buffer::MutableXBuf> GetMutableSources(RunMaxPool& r);
std::vector<buffer::MutableXBuf> GetMutableSources(MergeSubTiles& r);
template <class T>
std::vector<buffer::MutableXBuf> GetMutableSources(DummyLoad<T>&) {
  return {};
}
// Throws std::runtime_error: a placeholder's source is never redirected.
template <class T>
std::vector<buffer::MutableXBuf> GetMutableSources(DummyStore<T>&) {
  throw std::runtime_error("MutableSources() is unsupported for DummyStore");
}

// The lowered-only records: a setup reads its parameter block, a run reads
// its inputs and writes its result and the duplicates.
std::vector<buffer::XBuf> GetSources(const BiasAddSetup& r);
std::vector<buffer::XBuf> GetSources(const ActivationSetup& r);
std::vector<buffer::XBuf> GetSources(const RequantizeSetup& r);
std::vector<buffer::XBuf> GetSources(const ScaleSetup& r);
std::vector<buffer::XBuf> GetSources(const RunPipeline& r);
std::vector<buffer::XBuf> GetSources(const RunScale& r);
std::vector<SizedBuffer> GetSizedDestinations(const BiasAddSetup& r);
std::vector<SizedBuffer> GetSizedDestinations(const ActivationSetup& r);
std::vector<SizedBuffer> GetSizedDestinations(const RequantizeSetup& r);
std::vector<SizedBuffer> GetSizedDestinations(const ScaleSetup& r);
std::vector<SizedBuffer> GetSizedDestinations(const RunPipeline& r);
std::vector<SizedBuffer> GetSizedDestinations(const RunScale& r);
std::vector<buffer::MutableXBuf> GetMutableSources(BiasAddSetup& r);
std::vector<buffer::MutableXBuf> GetMutableSources(ActivationSetup& r);
std::vector<buffer::MutableXBuf> GetMutableSources(RequantizeSetup& r);
std::vector<buffer::MutableXBuf> GetMutableSources(ScaleSetup& r);
std::vector<buffer::MutableXBuf> GetMutableSources(RunPipeline& r);
std::vector<buffer::MutableXBuf> GetMutableSources(RunScale& r);

// The forms over an instruction union. Each throws std::bad_variant_access
// for a union left without a value.

// The buffers read, null operands left out.
template <class... Records>
std::vector<buffer::XBuf> GetSources(const std::variant<Records...>& instruction) {
  auto sources =
      std::visit([](const auto& record) { return GetSources(record); }, instruction);
  std::erase_if(sources, [](const buffer::XBuf& buf) { return buffer::IsZeroBuf(buf); });
  return sources;
}

template <class... Records>
std::vector<buffer::XBuf> GetDestinations(const std::variant<Records...>& instruction) {
  return std::visit([](const auto& record) { return GetDestinations(record); }, instruction);
}

template <class... Records>
std::vector<SizedBuffer> GetSizedDestinations(const std::variant<Records...>& instruction) {
  return std::visit([](const auto& record) { return GetSizedDestinations(record); },
                    instruction);
}

template <class... Records>
std::vector<buffer::MutableXBuf> GetMutableSources(std::variant<Records...>& instruction) {
  return std::visit([](auto& record) { return GetMutableSources(record); }, instruction);
}

}  // namespace ruvo::compile::instructions
