#pragma once
// The completions a list-scheduler run has yet to see, by instruction:
// earliest cycle first and, at one cycle, in the order they were added.

#include "containers/ordered_events.h"
#include "virtual/code/instr_id.h"

namespace ruvo::compile::schedule {

using EventQueue = OrderedEvents<instructions::InstrId>;

}  // namespace ruvo::compile::schedule
