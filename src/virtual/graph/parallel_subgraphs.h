#pragma once
// Fuses subgraphs of equal depth in the subgraph dependency graph into one
// piece of code each. Such subgraphs never read each other, so their
// instructions interleave freely and the scheduler can overlap them.

#include <map>
#include <vector>

#include "artefact/io_area.h"
#include "ir/graph.h"
#include "virtual/code/instructions.h"
#include "virtual/graph/param_range.h"
#include "virtual/graph/subgraph_io_areas.h"

namespace ruvo::compile {

struct Fusion {
  SubGraphIoArea io_area;
  instructions::CodeEmitter<instructions::VirtualInstruction> code;
  ParamRange param_range;
};

// Groups by ascending depth (the longest chain of producers), members in
// subgraph order. Code, areas and ranges are indexed by the running number of
// the non-empty subgraphs; a missing range is entered as (0, 0). The fused
// code takes the members' instructions in turn and shares the first member's
// id generator. Throws std::out_of_range for a missing code list or area
// record and for an id without its instruction, std::runtime_error when the
// subgraphs read each other in a cycle and std::invalid_argument for a
// subgraph without its output node at the end.
std::vector<Fusion> PassMergeParallelSubgraphs(
    const std::vector<ir::InternalGraph>& subgraphs,
    const std::vector<instructions::CodeEmitter<instructions::VirtualInstruction>>& codes,
    const IoAreaAllocation& allocation, std::map<int, ParamRange>& param_ranges);

}  // namespace ruvo::compile
