#pragma once
// The bank conflicts met by the last replay of a solution: per instruction
// and buffer instance the span during which the instruction was held up.
// Get ranks the instances by the conflict time that touches a window, for the
// mutators that move or duplicate a conflicting buffer.

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/scheduling/span.h"

namespace ruvo::compile::schedule {

struct ConflictingBufs {
  // The instances whose conflicts overlap the window, by their summed
  // conflict time (each span counted whole, not clipped), largest first;
  // those in excluded are left out. Equal sums keep ascending instance order
  // in lists of up to 16 instances.
  std::vector<BufInstance> Get(const Span& window, const std::set<BufInstance>& excluded) const;

  std::map<std::tuple<instructions::InstrId, BufInstance>, Span> conflicts;
};

}  // namespace ruvo::compile::schedule
