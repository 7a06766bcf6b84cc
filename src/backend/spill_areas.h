#pragma once
// The external addresses of one sub-function's spill slots, read from where
// the allocation placed its spill buffers: the slot of a spill buffer at
// offset o of the external bank starts `channels` x o bytes behind a base
// that every sub-function shares (they run one after another and reuse the
// region). The placement map, the lowered stores and fills and the spill
// size of the artefacts thus name the same bytes.

#include <cstdint>
#include <map>

#include "ir/graph.h"
#include "virtual/code/buffer.h"
#include "virtual/scheduling/physical_buffer.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {

struct SpillAreas {
  // The byte address of each slot: the units of LoadTile addr.
  std::map<buffer::Buffer<buffer::SPILL>, int32_t> offsets;
  int32_t spill_size = 0;  // bytes from the base to the end of the last slot
};

// One entry per spill buffer of the placement; a placement counts pixels of
// `channels` bytes. A spill buffer placed outside the external bank throws
// std::logic_error; a slot ending beyond 2^31 - 1 throws
// std::overflow_error, so that every offset and the size stay in 32 bits.
SpillAreas AllocateSpillAreas(int32_t base, const vyn::Arch& arch,
                              const std::map<buffer::XBuf, PhysicalBuffer>& placement);

// The element count of the graph's input (its first node, a Var) plus that of
// its single output (its last node, an OutputNode). Throws
// std::invalid_argument for a graph without nodes, with other ends or with
// several outputs, and std::overflow_error for a sum beyond 32 bits.
int32_t GetSpillAreaOffset(const ir::InternalGraph& graph);

}  // namespace ruvo::compile
