#pragma once
// Builds the parameter record of every convolution, ActRegular, ActResidual
// and Upsampling layer of each function, places the records back to back in
// node order and packs their bytes into the function's parameter buffer,
// which the weight loads address by record offset.

#include <map>
#include <string>

#include "ir/graph.h"
#include "virtual/params/small_channel_selection.h"
#include "virtual/params/subgraph_parameters.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

class CCfg;

// Replaces result's entry of every function of the module (other entries
// stay) and returns the module unchanged. The olvet1 act forms are built on
// the olvet1 architecture. Throws std::invalid_argument for an Arch
// RequireParameterArch refuses, two record-bearing nodes of one id, and a
// function whose parameters exceed 2^31 - 1 bytes; passes on the exceptions
// of the record builders. A function that throws keeps its earlier entry
// (or a default one).
ir::InternalModule passComputeParametersOffsets(const ir::InternalModule& mod,
                                                const vyn::Arch& arch, const CCfg& ccfg,
                                                const SmallChannelSet& small_channel_nodes,
                                                std::map<std::string, SubGraphParameters>& result);

}  // namespace ruvo::compile
