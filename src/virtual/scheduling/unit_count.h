#pragma once
// The unit arithmetic of the accelerator: how many units of a kind exist, and
// how the convolution units are grouped per act unit (act unit a is fed by
// convolution units a * k .. a * k + k - 1, k = CountPerAct).

#include <cstdint>
#include <vector>

#include "virtual/code/memory.h"
#include "virtual/code/unit.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile::schedule {

// Throws std::runtime_error "Unknown Module provided." for a kind without
// units (MergeSubTiles's included).
int32_t CountOf(const vyn::Arch& arch, Module type);

// Convolution (or depthwise) units per act unit; depthwise counts as
// convolution on an accelerator without depthwise units. Another kind is a
// fatal check; an act_unit_count below 1 throws std::invalid_argument. The
// entry of scheduling refuses architectures whose count would be 0.
int32_t CountPerAct(const vyn::Arch& arch, Module conv_type);

// The units a super convolution of the kind may go to (convolution units
// for depthwise work on an accelerator without depthwise units): those some
// act unit reads. When the act units do not divide the unit count, the
// units past them write accumulators that no act unit reads.
std::vector<Unit> AssignableConvUnits(const vyn::Arch& arch, Module conv_type);

bool ConvBelongsTo(const vyn::Arch& arch, const Unit& conv, const Unit& act);

// The banks of an accelerator memory (of one convolution unit's share for
// the accumulators); 0 for external memory, which has none.
int32_t BankCount(const vyn::Arch& arch, Memory memory);

}  // namespace ruvo::compile::schedule
