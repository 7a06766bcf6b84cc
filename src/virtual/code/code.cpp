#include "virtual/code/code.h"

namespace ruvo::compile::instructions {
namespace {

constexpr Module kModuleOfKind[] = {
    Module::LOAD_WEIGHT,     // LoadWeight
    Module::LOAD_TILE,       // LoadTile
    Module::LOAD_TILE,       // FillTile
    Module::STORE_TILE,      // StoreTile
    Module::STORE_TILE,      // SpillTile
    Module::CONVOLUTION,     // Convolution
    Module::ACT,             // ActRegular
    Module::ACT,             // ActResidual
    Module::DW_CONVOLUTION,  // DWConvolution
    Module::ACT,             // Upsampling
    Module::ACT,             // RunMaxPool
    Module::MERGE_SUB_TILES,
    Module::LOAD_TILE,   // DummyLoad of a weight buffer
    Module::LOAD_TILE,   // DummyLoad of a data buffer
    Module::STORE_TILE,  // DummyStore of a weight buffer
    Module::STORE_TILE,  // DummyStore of a data buffer
};
static_assert(std::size(kModuleOfKind) == std::variant_size_v<VirtualInstruction>);

}  // namespace

Module ModuleType(const VirtualInstruction& instruction) {
  if (instruction.valueless_by_exception()) throw std::bad_variant_access();
  return kModuleOfKind[instruction.index()];
}

}  // namespace ruvo::compile::instructions
