// The moves of the schedule optimiser on the generated 10k-instruction code
// of the replay benchmark, VYNK105L0001: tries per second of each mutator,
// each accepted candidate kept as the optimiser does, and of one pass over
// the optimiser's list. A try is the proposal (Init and Next: the solution
// copies and the move itself) and the replays of its candidates; the shares
// of the two are printed, next to the cost of one solution copy and of one
// replay alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/scheduler_config.h"
#include "virtual/scheduling/generated_code.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/mutators/act_change_order.h"
#include "virtual/scheduling/mutators/duplicate_conflicting_buffers.h"
#include "virtual/scheduling/mutators/move_conflicting_buffers.h"
#include "virtual/scheduling/mutators/move_instructions.h"
#include "virtual/scheduling/mutators/reassign_banks.h"
#include "virtual/scheduling/mutators/remove_unused_duplicated_buffers.h"
#include "virtual/scheduling/mutators/rotate_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/shuffle_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/spread_super_conv.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo::compile;
using schedule::Partition;
using schedule::Solution;
using schedule::SolutionMutator;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 0.5;

// Runs `step` until at least kSeconds passed; seconds per call.
template <class Step>
double SecondsPerCall(Step step) {
  const auto begin = Clock::now();
  int calls = 0;
  double seconds = 0;
  do {
    step();
    ++calls;
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  } while (seconds < kSeconds);
  return seconds / calls;
}

// One try as the optimiser makes it: the result becomes the current solution.
void Try(SolutionMutator& mutator, Partition& partition, int64_t& cost) {
  schedule::MutationResult result = mutator(partition, cost, true);
  partition.solution() = std::move(result.solution);
  cost = result.cost;
}

std::vector<std::unique_ptr<SolutionMutator>> Mutators(Partition& partition) {
  std::vector<std::unique_ptr<SolutionMutator>> list;
  list.push_back(std::make_unique<schedule::MoveInstructions>(partition));
  list.push_back(std::make_unique<schedule::MoveConflictingBuffers>(partition, false));
  list.push_back(std::make_unique<schedule::MoveConflictingBuffers>(partition, true));
  list.push_back(std::make_unique<schedule::ShuffleSuperConvInstructionOrder>(partition));
  list.push_back(std::make_unique<schedule::RotateSuperConvInstructionOrder>(partition));
  list.push_back(std::make_unique<schedule::SpreadSuperConv>(partition));
  list.push_back(std::make_unique<schedule::RemoveUnusedDuplicatedBuffers>(partition));
  list.push_back(std::make_unique<schedule::DuplicateConflictingBuffers>(partition));
  list.push_back(std::make_unique<schedule::ReassignBanks>(
      partition, 8, std::vector<int32_t>(8, 2000), true));
  list.push_back(std::make_unique<schedule::ReassignBanks>(
      partition, 4, std::vector<int32_t>(4, 2000), true));
  list.push_back(std::make_unique<schedule::ActChangeOrder>(partition));
  return list;
}

// The optimiser's list under the default options: no allocation form, and
// the act mover only for codes with such acts (none here).
bool InDriverList(const SolutionMutator& mutator, bool code_has_other_acts) {
  const std::string name = mutator.Name();
  if (name == "MoveConflictingBuffers<1>") return false;
  return name != "ActChangeOrder" || code_has_other_acts;
}

bool HasOtherActs(const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  for (const auto id : code) {
    if (instructions::ModuleType(code(id)) == Module::ACT && !schedule::IsAct(code(id))) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main() {
  const ruvo::vyn::Arch arch = *ruvo::vyn::Arch::FromString("arch: VYNK105L0001");
  const SchedulerConfig config(nullptr);
  const auto built = testing::GenerateCode(arch, 10000, 5489);
  schedule::IdGen<schedule::BufInstance> instances;
  Partition partition(built.code, "bench", arch, config, instances, built.super_convs,
                      built.groups, built.comp_traits, schedule::Random(arch));
  partition.solution() = built.solution;
  partition.Schedule(partition.solution(), false);
  int64_t cost = partition.Evaluate();

  const Solution start = partition.solution();
  const double copy = SecondsPerCall([&] { Solution copied = start; });
  const double replay = SecondsPerCall([&] {
    Solution replayed = start;
    partition.Schedule(replayed, false);
  });
  partition.Schedule(partition.solution(), false);  // back on the current one
  std::printf("solution mutators on %zu instructions, VYNK105L0001, makespan %lld\n",
              built.code.size(), static_cast<long long>(cost));
  std::printf("one solution copy %.1f us, one replay %.1f us (copy included)\n", copy * 1e6,
              replay * 1e6);
  std::printf("%-34s %10s %12s %10s %10s\n", "mutator", "tries/s", "us/try", "propose", "replay");

  auto mutators = Mutators(partition);
  for (auto& mutator : mutators) {
    const double per_try = SecondsPerCall([&] { Try(*mutator, partition, cost); });
    const double propose = SecondsPerCall([&] {
      mutator->Init(partition.solution());
      mutator->Next();
    });
    const double share = std::min(1.0, propose / per_try);
    std::printf("%-34s %10.1f %12.1f %9.1f%% %9.1f%%\n", mutator->Name().c_str(), 1 / per_try,
                per_try * 1e6, 100 * share, 100 * (1 - share));
  }

  const bool other_acts = HasOtherActs(built.code);
  int listed = 0;
  for (const auto& mutator : mutators) listed += InDriverList(*mutator, other_acts) ? 1 : 0;
  const double per_pass = SecondsPerCall([&] {
    for (auto& mutator : mutators) {
      if (InDriverList(*mutator, other_acts)) Try(*mutator, partition, cost);
    }
  });
  std::printf("one pass over the optimiser's %d mutators: %.1f passes/s, %.1f ms; makespan %lld\n",
              listed, 1 / per_pass, per_pass * 1e3, static_cast<long long>(cost));
  for (const auto& mutator : mutators) std::printf("%s\n", mutator->Statistics().c_str());
  return 0;
}
