#pragma once
// Compiles one subgraph into virtual code: per batch element, subgraph
// output and output tile, a fresh compile visitor emits the loads,
// convolutions, activations, upsampling, pooling and stores of the tile's
// dependency records through one cached emitter. Later batches repeat batch
// 0 without its weight loads, and each of their instructions is linked to its
// batch-0 counterpart through b0.

#include <cstdint>
#include <map>
#include <string>

#include "config/ccfg.h"
#include "ir/relations.h"
#include "ir/types.h"
#include "virtual/code/code.h"
#include "virtual/code/instructions.h"
#include "virtual/params/small_channel_selection.h"
#include "virtual/params/subgraph_parameters.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Offsets are element offsets in external data memory for batch 0; every
// later batch advances each by its tensor's size over the batch count
// (dimension 0 of the first input shape). id_base is the subgraph index
// shifted left by 32 bits, so the first instruction of subgraph s is s.1.
// A batch count below 1 gives empty code. Throws std::invalid_argument for
// Arch channels or accumulator tile limits below 1 and for an empty
// input_shapes; std::out_of_range for a first input shape without
// dimensions and "map::at" for an offset without a shape;
// std::invalid_argument "Cannot satisfy tile constraints" and the limit
// broken when no tile size fits; std::logic_error
// "No data dependencies were found" for a subgraph without an output of rank
// 4, "Unexpected LoadWeight in batch " and the batch for a later batch that
// loads weights of its own, an address outside the int32 range, and the
// refusals of the emission rules. An internal error when a later batch does not repeat
// batch 0.
instructions::CodeEmitter<instructions::VirtualInstruction> Compile(
    const vyn::Arch& arch, const CCfg& ccfg, const Relations& relations,
    const SubGraphParameters& params, std::map<std::string, int32_t> input_offsets,
    std::map<std::string, int32_t> output_offsets,
    const std::map<std::string, ir::Shape>& input_shapes,
    const std::map<std::string, ir::Shape>& output_shapes, int64_t id_base,
    const SmallChannelSet& small_channel_nodes);

}  // namespace ruvo::compile
