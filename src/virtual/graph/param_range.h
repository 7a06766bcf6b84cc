#pragma once
// The bytes of the packed parameter buffer that one subgraph's layers need.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "ir/graph.h"
#include "virtual/params/subgraph_parameters.h"

namespace ruvo::compile {

// [start, end) in the packed parameter buffer; (-1, -1) for no parameters.
using ParamRange = std::pair<int32_t, int32_t>;

// From the smallest start to the largest end of the records of the
// subgraph's layers (Var nodes carry another subgraph's layer name and do not
// count), in the first function's parameters. Throws std::out_of_range when
// the map is empty and std::invalid_argument when a record's end leaves the
// 32-bit range.
ParamRange FindParamOffsets(const ir::InternalGraph& subgraph,
                            const std::map<std::string, SubGraphParameters>& parameters);

}  // namespace ruvo::compile
