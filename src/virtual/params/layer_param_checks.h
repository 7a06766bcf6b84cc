#pragma once
// Refusals shared by the layer parameter builders: an architecture whose lane
// count the layouts divide by, weights that are not one byte wide, and byte
// counts that do not fit the 31 bits of a parameter offset.

#include <cstdint>
#include <string>

#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Throws std::invalid_argument naming `channels` below 1 or a `w_width` other
// than 8: every layout writes one byte per weight and per lane.
void RequireParameterArch(const vyn::Arch& arch);

// n as a byte count of a parameter record; throws std::invalid_argument
// naming `what` when n lies outside 0 to 2^31 - 1.
int32_t RecordBytes(int64_t n, const std::string& what);

}  // namespace ruvo::compile
