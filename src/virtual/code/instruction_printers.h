#pragma once
// The one-line text of every virtual and lowered record, as fatal messages, partition
// listings and graph labels show it: "[" batch " " b0 "] " id ": " and then
// the kind word with its fields as label=value pairs. The placeholders print
// without that prefix; the debug location is never printed.

#include <ostream>

#include "virtual/code/code.h"
#include "virtual/code/lowered_instructions.h"

namespace ruvo::compile::instructions {

// "None", "SharedData", "SharedWeight", "WideInput", "WideKernel"; any other
// value "?? IC type".
std::ostream& operator<<(std::ostream& os, InterconnectType type);

std::ostream& operator<<(std::ostream& os, const LoadWeight& r);
std::ostream& operator<<(std::ostream& os, const LoadTile& r);
std::ostream& operator<<(std::ostream& os, const FillTile& r);
std::ostream& operator<<(std::ostream& os, const StoreTile& r);
std::ostream& operator<<(std::ostream& os, const SpillTile& r);
std::ostream& operator<<(std::ostream& os, const Convolution& r);
std::ostream& operator<<(std::ostream& os, const ActRegular& r);
std::ostream& operator<<(std::ostream& os, const ActResidual& r);
std::ostream& operator<<(std::ostream& os, const DWConvolution& r);
std::ostream& operator<<(std::ostream& os, const Upsampling& r);
std::ostream& operator<<(std::ostream& os, const RunMaxPool& r);
std::ostream& operator<<(std::ostream& os, const MergeSubTiles& r);

template <class T>
std::ostream& operator<<(std::ostream& os, const DummyLoad<T>& r) {
  return os << "DummyLoad(dest=" << r.dest << ")";
}
template <class T>
std::ostream& operator<<(std::ostream& os, const DummyStore<T>& r) {
  return os << "DummyStore(source=" << r.source << ")";
}

std::ostream& operator<<(std::ostream& os, const BiasAddSetup& r);
std::ostream& operator<<(std::ostream& os, const ActivationSetup& r);
std::ostream& operator<<(std::ostream& os, const RequantizeSetup& r);
std::ostream& operator<<(std::ostream& os, const ScaleSetup& r);
std::ostream& operator<<(std::ostream& os, const RunPipeline& r);
std::ostream& operator<<(std::ostream& os, const RunScale& r);

// The held record's text, nothing before or after it. Throws
// std::bad_variant_access for a union left without a value.
std::ostream& operator<<(std::ostream& os, const VirtualInstruction& instruction);
std::ostream& operator<<(std::ostream& os, const LoweredInstruction& instruction);
std::ostream& operator<<(std::ostream& os, const PartlyLoweredInstruction& instruction);

}  // namespace ruvo::compile::instructions
