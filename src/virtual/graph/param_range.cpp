/*
 * Finds the stretch of the packed parameter buffer that covers one subgraph's layers. Four record
 * maps of the first function are gathered into one table of extents by layer name. The subgraph's
 * nodes are then looked up there, and one range is widened over the hits.
 */
#include "virtual/graph/param_range.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "ir/relations.h"

namespace ruvo::compile {
namespace {

// [offset, offset + bytes) of every layer record.
using Extents = std::map<std::string, std::pair<int64_t, int64_t>>;

template <typename Records>
void AddExtents(const Records& records, Extents& extents) {
  for (const auto& [name, record] : records) {
    // Both terms are widened to 64 bits before the addition, so the sum cannot wrap at the 32-bit
    // limit.
    extents[name] = {record.offset, int64_t{record.offset} + static_cast<int64_t>(record.data.size())};
  }
}

}  // namespace

ParamRange FindParamOffsets(const ir::InternalGraph& subgraph,
                            const std::map<std::string, SubGraphParameters>& parameters) {
  if (parameters.empty()) throw std::out_of_range("No layer parameters to find offsets in");
  const SubGraphParameters& params = parameters.begin()->second;
  Extents extents;
  AddExtents(params.act_reg_params, extents);
  AddExtents(params.act_res_params, extents);
  AddExtents(params.conv_params, extents);
  AddExtents(params.upsampling_params, extents);

  // A range over the extremes rather than the first start plus the summed
  // lengths: records of one subgraph need not lie back to back.
  int64_t start = std::numeric_limits<int64_t>::max();
  int64_t end = std::numeric_limits<int64_t>::min();
  for (const auto& node : subgraph.operators) {
    if (node.is<ir::Var>()) continue;
    const auto extent = extents.find(node.Visit(GetTensor{}).id);
    // An empty record must not count: one at offset 0 would pull the start down to 0.
    if (extent == extents.end() || extent->second.first == extent->second.second) continue;
    start = std::min(start, extent->second.first);
    end = std::max(end, extent->second.second);
  }
  // The limits stay crossed only while no record has counted. Records [0, 16) and [64, 80) give
  // (0, 80).
  if (start > end) return {-1, -1};
  if (end > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("Parameter range of the subgraph ends beyond the 32-bit range");
  }
  return {static_cast<int32_t>(start), static_cast<int32_t>(end)};
}

}  // namespace ruvo::compile
