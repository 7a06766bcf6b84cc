#pragma once
// How many units of each kind an architecture has, and which convolution or
// depthwise units feed which act unit (and so share its accumulators).

#include <utility>

#include "virtual/unit.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile::schedule {

// The unit count of the kind; throws std::runtime_error "Unknown Module
// provided." for MERGE_SUB_TILES or any value outside the enum.
int CountOf(const vyn::Arch& arch, Module module);

// (units of the kind per act unit, remainder). The kind must be a
// convolution kind (fatal check); an architecture without depthwise units
// counts its convolution units for the depthwise kind.
std::pair<int, int> CountPerAct(const vyn::Arch& arch, Module kind);

// True when the convolution or depthwise unit feeds the act unit.
bool ConvBelongsTo(const vyn::Arch& arch, const Unit& unit, const Unit& act);

}  // namespace ruvo::compile::schedule
