#pragma once
// Where the subgraphs of one function exchange tensors in external memory:
// one area per model input, model output and tensor passed between
// subgraphs, never reused, each starting at a multiple of the lane count.
// A subgraph that only forwards a model input to a model output gets no area
// of its own, only an Identity copy between the caller's buffers.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "artefact/io_area.h"
#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Record k belongs to the k-th non-empty subgraph; total_size is the extent of
// all areas, in elements.
struct IoAreaAllocation {
  std::vector<SubGraphIoArea> areas;
  int32_t total_size = 0;
};

// Exactly a Var followed by the output node.
bool IsEmptySubgraph(const ir::InternalGraph& subgraph);

// Model inputs in id order, then the outputs of every subgraph in list order;
// appends one Identity per empty subgraph. A model input read only by empty
// subgraphs takes no room. Throws std::invalid_argument naming the tensor for
// a model output listed twice, for a quantized model input that only empty
// subgraphs read (nothing would carry its parameters to the executors) and
// for an area beyond the 32-bit range,
// std::out_of_range for a shape below rank 4 and ("map::at") for an empty
// subgraph whose input has no area or whose output is no model output. A
// subgraph input that nothing provides is an internal error.
IoAreaAllocation AssignIoAreas(const ir::Graph& function, const std::vector<ir::InternalGraph>& subgraphs,
                               const vyn::Arch& arch, std::vector<Identity>& identities,
                               const ir::QuantizationMap& qparams);

// The tensor of every Var of every subgraph by id, a later subgraph's winning.
std::map<std::string, ir::Tensor> InputTensorShape(const std::vector<ir::InternalGraph>& subgraphs);

}  // namespace ruvo::compile
