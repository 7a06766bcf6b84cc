#pragma once
// Places the spill slots of one sub-function in external data memory: one
// slot per spilled buffer, in the order the code first spills it, one after
// another from a base that every sub-function shares (they run one after
// another and reuse the region).

#include <cstdint>
#include <map>

#include "ir/graph.h"
#include "virtual/buffer.h"
#include "virtual/instructions.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {

struct SpillAreas {
  // The byte address of each slot: the units of LoadTile addr.
  std::map<buffer::Buffer<buffer::SPILL>, int32_t> offsets;
  int32_t spill_size = 0;  // bytes from the base
};

// A slot per SpillTile of `channels` x h x w bytes; a buffer spilled twice
// keeps its first slot while the second still takes room. Throws
// std::overflow_error when the area would reach past 2^31 - 1, so that every
// offset and the size stay in 32 bits.
SpillAreas AllocateSpillAreas(int32_t base, const vyn::Arch& arch,
                              const instructions::CodeEmitter<instructions::VirtualInstruction>& code);

// The element count of the graph's input (its first node, a Var) plus that of
// its single output (its last node, an OutputNode). Throws
// std::invalid_argument for a graph without nodes, with other ends or with
// several outputs, and std::overflow_error for a sum beyond 32 bits.
int32_t GetSpillAreaOffset(const ir::InternalGraph& graph);

}  // namespace ruvo::compile
