// The prioritised first schedule: a list-scheduler run with the loads done
// up front learns when each load is first needed; the loads then take the
// load slots of the priority order in that order, and a second run gives
// the solution.

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "virtual/code/code.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/load_order.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/priority_sorter.h"
#include "virtual/scheduling/scheduler.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;

// When the first run started the first reader of each load; loads nobody
// reads go last.
struct NeedTimes {
  const ListScheduler::Times& need_time;
  int64_t at(InstrId id) const {
    const auto found = need_time.find(id);
    return found == need_time.end() ? std::numeric_limits<int64_t>::max() : found->second;
  }
};

}  // namespace

Solution Scheduler::InitialSchedule(Partition& partition, bool ignore_ports) {
  PrioritySorter sorter(*this);
  ListScheduler& run = partition.list_scheduler();
  const ListScheduler::SchedulerServices services{
      run_.random, run_.buffer_ledger,
      [this](InstrId id, bool previous) { return BatchGroupRelatives(id, previous); }};
  run.InitialSchedule(sorter.priority_order(), sorter.topological_order(), true, ignore_ports,
                      services);

  std::map<Module, std::vector<InstrId>> loads;
  for (const InstrId id : code_) {
    const Module module = instructions::ModuleType(code_(id));
    if (module == Module::LOAD_WEIGHT || module == Module::LOAD_TILE) loads[module].push_back(id);
  }
  for (auto& [module, list] : loads) SortByNeedTime(list, NeedTimes{run.need_time()});
  sorter.ChangeLoadsPriority(loads);

  return run.InitialSchedule(sorter.priority_order(), sorter.topological_order(), false,
                             ignore_ports, services);
}

}  // namespace ruvo::compile::schedule
