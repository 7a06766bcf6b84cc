#pragma once
// Which activation stage the act unit runs for a layer record: the rule the
// act layers evaluate and the fusion passes must respect when they rewrite
// act-layer records.

#include <cstdint>

#include "ir/types.h"

namespace ruvo::execute::interpreter {

enum class ActStage { kNone, kClip, kHardSwish };

// The act-type codes of one act unit.
struct ActTypeCodes {
  int32_t clip;
  int32_t hard_swish;
};
inline constexpr ActTypeCodes kGeneralActTypes{2, 7};
inline constexpr ActTypeCodes kOlvet1ActTypes{0, 1};

// Without a clip only the hard-swish code selects a stage; with one, the clip
// code selects the clip and every other code hard-swish.
inline ActStage ChooseActStage(bool clipped, int32_t act_type, ActTypeCodes codes) {
  if (!clipped) return act_type == codes.hard_swish ? ActStage::kHardSwish : ActStage::kNone;
  return act_type == codes.clip ? ActStage::kClip : ActStage::kHardSwish;
}

// Whether (clip_min, clip_max) spans the whole output type.
inline bool IsFullRange(ir::DataType out_type, int32_t clip_min, int32_t clip_max) {
  if (out_type == ir::DataType::Int8) return clip_min == -128 && clip_max == 127;
  return out_type == ir::DataType::UInt8 && clip_min == 0 && clip_max == 255;
}

// Whether an ActResidual's bounds ask for its clip: (0, 0) records none;
// equal bounds otherwise clip too (an act side that rounds to one value).
inline bool ResidualClipped(int32_t clip_min, int32_t clip_max) { return clip_min != 0 || clip_max != 0; }

}  // namespace ruvo::execute::interpreter
