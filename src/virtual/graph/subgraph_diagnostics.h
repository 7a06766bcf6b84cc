#pragma once
// Views of a cut for people, exported to hosts; nothing in the compile calls
// them.

#include <cstdint>
#include <string>
#include <vector>

#include "config/ccfg.h"
#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Tiles of the largest size the limits allow that cover the tensor's height
// by width plane. Throws std::out_of_range below rank 4,
// std::bad_optional_access for an unset limit and std::invalid_argument for
// a limit below 1.
int64_t GetNumTilesOfTensor(const ir::Tensor& tensor, const CCfg& options, const vyn::Arch& arch);

// Writes the subgraphs as one Graphviz file, name + ".dot" in the current
// directory, a function "sub_<position>" each. Throws as passExportToDot.
void DumpSubgraphs(const std::vector<ir::InternalGraph>& subgraphs, const std::string& name);

}  // namespace ruvo::compile
