// The scheduling run of one subgraph: first solution, flattening, optional
// spreading and input sharing, a first bank assignment, in the slow mode
// the optimisation, the final replay, linearisation, allocation and the
// unit mapping.

#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "virtual/scheduling/conv_shared_input_helper.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::Convolution;
using instructions::InstrId;
using instructions::InterconnectType;

// The first convolution of every shared-input group reads what the others
// read; the allocator's rewriting must not have changed that.
void CheckSharedInputs(const Solution& solution, const Scheduler::Code& code1) {
  // A group whose first member is not a Convolution is skipped whole. In a compared group std::get
  // throws if a later member is of another kind. Groups of other interconnect types are not
  // compared.
  for (const auto& [group_id, group] : solution.interconnect_groups) {
    if (group.convs.empty()) continue;
    const auto* first = std::get_if<Convolution>(&code1(group.convs.front()));
    if (first == nullptr) continue;
    if (group.type == InterconnectType::SharedWeight) {
      const auto weight_buffer = first->weight_buf;
      for (const InstrId conv : group.convs) {
        RUVO_CHECK(std::get<Convolution>(code1(conv)).weight_buf == weight_buffer)
            << "fail for " << conv;
      }
    } else if (group.type == InterconnectType::SharedData) {
      const auto data_buffer = first->data_buf;
      for (const InstrId conv : group.convs) {
        RUVO_CHECK(std::get<Convolution>(code1(conv)).data_buf == data_buffer)
            << "fail for " << conv;
      }
    }
  }
}

}  // namespace

// Builds a partition over the scheduler's whole code with a list scheduler of its own. DoIt calls
// it twice, and both partitions are handed the run's one instance id generator and one random
// source.
Partition Scheduler::WorkingPartition() {
  Partition partition(code_, name_, *arch_, *config_, run_.instance_id_gen, super_conv_,
                      super_conv_groups_, comp_traits_, run_.random);
  partition.SetListScheduler(std::make_unique<ListScheduler>(
      *arch_, *config_, code_, name_, super_conv_, super_conv_groups_, comp_traits_, predecessors_,
      successors_, run_.buffer_ledger, latency_ledger_));
  return partition;
}

// Each early phase first asks LoadSolution for a stored result and computes and saves one only if
// there is none. The solution s carries the result from phase to phase, and the partitions p1, p2
// and p3 replay it.
ScheduleResult Scheduler::DoIt(std::atomic<bool>& stop, std::atomic<bool>& error) {
  const SchedulerConfig& options = *config_;
  Solution s;
  {
    Partition p1 = WorkingPartition();
    p1.solution() = s;

    if (!LoadSolution(s, "initial")) {
      s = options.initial_schedule ? InitialSchedule(p1, true) : InitialSolution();
      SaveSolution(s, "initial");
    }
    // Groups of the later phases count from the start.
    s.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();

    if (!LoadSolution(s, "flattened")) {
      s = FlattenSolution(s);
      SaveSolution(s, "flattened");
    }
    p1.solution() = s;
    if (!options.initial_schedule) p1.Schedule(p1.solution(), false);
    DumpSchedule(p1, "initial_flattened");

    if (options.wide_input_mode || options.wide_kernel_mode) {
      if (!LoadSolution(s, "spreaded_scs")) {
        // SpreadSuperConvs changes the solution inside p1 and returns a copy of it. That copy has
        // to land in s, because p1 ends with this block.
        s = SpreadSuperConvs(p1);
        SaveSolution(s, "spreaded_scs");
      }
    }
  }

  Partition p2 = WorkingPartition();
  p2.solution() = s;
  ShareInputs(p2);
  // The banks are assigned after input sharing, so the assignment sees the groups that sharing
  // made.
  p2.solution().AssignBanks(code_, run_.buffer_ledger, *arch_, run_.random, 0);

  // Outside the slow mode p2 goes on unoptimised. Either way it is moved from and must not be used
  // below.
  Partition p3 = options.mode == Mode::Slow ? Optimize(std::move(p2), stop, error) : std::move(p2);

  try {
    p3.Schedule(p3.solution(), false);
  } catch (...) {
    // The message only names the phase that failed; the exception goes on unchanged.
    std::cerr << "Final Schedule() failed.\n";
    throw;
  }
  // This copy is taken before the linearised solution replaces p3's, and CheckSharedInputs later
  // takes its groups from it.
  s = p3.solution();
  DumpSchedule(p3, "final_schedule");

  LinearCode linear = Linearize(p3);
  // The allocator and the unit mapping must see the solution that belongs to the linear code, so
  // it goes back into p3 first.
  p3.solution() = std::move(linear.solution);
  Allocation allocation = AllocateSequential(p3.solution(), std::move(linear.code));

  CheckSharedInputs(s, allocation.code);
  // Braced initialisers run from left to right, so UnitMapping reads the code before the last
  // initialiser moves it away.
  ScheduleResult result{UnitMapping(p3.solution(), allocation.code),
                        std::move(allocation.placement), std::move(allocation.code)};
  // This comes last because the unit mapping still reads p3. If an earlier phase throws,
  // final_replay_ stays as it was.
  final_replay_ = std::make_unique<Partition>(std::move(p3));
  return result;
}

// Defined where partition.h is included, since destroying the held Partition needs its complete
// type.
Scheduler::~Scheduler() = default;

const Partition& Scheduler::final_replay() const {
  if (!final_replay_) throw std::logic_error(name_ + ": no schedule has been made yet");
  return *final_replay_;
}

// With both modes on, the data pass starts from the solution the weight pass left. The helper
// tries candidates on this partition's list scheduler through a captured reference, so the
// partition must outlive it.
void Scheduler::ShareInputs(Partition& partition) {
  if (!config_->shared_weight_mode && !config_->shared_data_mode) return;
  InstructionGraph graph(code_, predecessors_, true, true);
  const ConvolutionSharedInputHelper helper(
      code_, *arch_, run_.buffer_ledger,
      [&partition](const Solution& candidate) {
        partition.list_scheduler().DoIt(candidate, false);
      },
      graph, super_conv_, comp_traits_);
  // Weights first.
  if (config_->shared_weight_mode) {
    partition.solution() = helper.ParallelizeAllSharedWeights(partition.solution());
  }
  if (config_->shared_data_mode) {
    partition.solution() = helper.ParallelizeAllSharedDatas(partition.solution());
  }
}

// With two or more parts the whole gets a short pass, the pieces get the main budget each, and the
// merged result gets a quarter of it. With main at 1000 that is 1000 per piece and 250 after
// merging. One part gives the whole 1000, fewer give 250. The division rounds down, so a main
// below 4 leaves 0.
Partition Scheduler::Optimize(Partition partition, std::atomic<bool>& stop,
                              std::atomic<bool>& error) {
  // ScheduleAllocate2 keeps both budgets within int.
  const int pre = static_cast<int>(config_->pre_scheduling_iterations);
  const int main = static_cast<int>(config_->main_scheduling_iterations);
  const int parts = config_->partitions;
  if (parts >= 2) {
    OptimizePartition(partition, pre, 100, stop, error);
    Partition merged = PartitionAndOptimize(std::move(partition), parts, stop, error);
    OptimizePartition(merged, 0, main / 4, stop, error, name_ + "_merged");
    return merged;
  }
  OptimizePartition(partition, 0, parts == 1 ? main : main / 4, stop, error);
  return partition;
}

// The allocator owns the code it is given and rewrites it while it spills, so the code must be
// taken back together with the placement. If DoIt throws, neither is returned.
Scheduler::Allocation Scheduler::AllocateSequential(const Solution& solution, Code code) {
  SequentialAllocator allocator(*arch_, *config_, name_, std::move(code), run_.random, comp_traits_,
                                solution, &bars_);
  allocator.DoIt();
  return {allocator.TakePlacement(), allocator.TakeCode()};
}

}  // namespace ruvo::compile::schedule
