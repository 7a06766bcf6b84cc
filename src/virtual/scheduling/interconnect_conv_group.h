#pragma once
// Convolutions coupled so that they run together: sharing one data or weight
// buffer, or linked over the interconnect into one wide reduction.

#include <vector>

#include "virtual/code/code.h"
#include "virtual/code/id_gen.h"
#include "virtual/code/instr_id.h"

namespace ruvo::compile::schedule {

struct InterconnectConvGroup;
using InterconnectGroupId = IdGen<InterconnectConvGroup>::Id;

struct InterconnectConvGroup {
  InterconnectGroupId id = 0;  // equal to its key in the solution's group table
  instructions::InterconnectType type = instructions::InterconnectType::None;
  std::vector<instructions::InstrId> convs;  // in their coupling order
};

}  // namespace ruvo::compile::schedule
