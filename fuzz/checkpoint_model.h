#pragma once
// The compile the checkpoint target reads its files through: the quantized
// convolution of the seed models for "Simulator" on the vyn preset, one
// subgraph, scheduled in the fast mode. Its scheduler writes and reads the
// checkpoints of "f_sub_0" in the working directory.

#include <string>

#include "ir/ir.h"

namespace ruvo::fuzz {

inline constexpr const char* kCheckpointSubgraph = "f_sub_0";

const ir::Module& CheckpointModel();

// The compile configuration with these scheduler options, e.g.
// "load_solution: initial".
std::string CheckpointConfig(const std::string& scheduler_options);

}  // namespace ruvo::fuzz
