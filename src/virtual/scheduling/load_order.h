#pragma once
// The order of a queue of loads: the one whose data is needed first comes
// first. The sort is libstdc++'s unstable std::sort, so loads needed at one
// time keep whatever order it leaves them in; schedules depend on that.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "virtual/code/instr_id.h"

namespace ruvo::compile::schedule {

// need_time maps every load of the list to the cycle its first consumer
// started; a load it lacks throws std::out_of_range.
template <class NeedTimes>
void SortByNeedTime(std::vector<instructions::InstrId>& loads, const NeedTimes& need_time) {
  std::sort(loads.begin(), loads.end(), [&need_time](instructions::InstrId a, instructions::InstrId b) {
    return need_time.at(a) < need_time.at(b);
  });
}

// The same sort over ids with their times beside them: its comparisons
// see the same times, so it leaves the ids in the same order.
inline void SortByKey(std::vector<std::pair<int64_t, instructions::InstrId>>& keyed) {
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace ruvo::compile::schedule
