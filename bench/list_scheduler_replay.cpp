// Replays of generated codes of 1k, 10k and 50k instructions (tile and
// weight loads, super convolutions of 1 to 4 convolutions, acts, stores) on
// VYNK105L0001, the cost function of the schedule optimiser. Prints replays
// per second with memory ports modelled and ignored, and the makespan against
// the lower bound max(critical path of module + data latencies, busiest
// unit's total module latency).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "config/scheduler_config.h"
#include "virtual/scheduling/generated_code.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo::compile;
using instructions::InstrId;

int64_t LowerBound(const schedule::Partition& partition, const schedule::Solution& solution) {
  const auto& latencies = partition.latency_ledger();
  std::unordered_map<InstrId, int64_t> done;  // program order is topological here
  std::map<Unit, int64_t> busy;
  int64_t path = 0;
  for (const InstrId id : partition.code()) {
    if (instructions::ModuleType(partition.code()(id)) == Module::MERGE_SUB_TILES) continue;
    const auto [module, data] = latencies.at(id);
    int64_t start = 0;
    for (const InstrId dep : partition.dependency().dependencies.find(id)->second) {
      start = std::max(start, done.at(dep));
    }
    done[id] = start + module + data;
    path = std::max(path, done[id]);
    busy[solution.non_conv_unit_of.find(id)->second] += module;
  }
  int64_t busiest = 0;
  for (const auto& [unit, total] : busy) busiest = std::max(busiest, total);
  return std::max(path, busiest);
}

// Replays per second over at least half a second; the makespan of the last.
double ReplaysPerSecond(schedule::Partition& partition, const schedule::Solution& solution,
                        bool ignore_ports, int64_t& makespan) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  int replays = 0;
  double seconds = 0;
  do {
    schedule::Solution candidate = solution;
    partition.Schedule(candidate, ignore_ports);
    ++replays;
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  } while (seconds < 0.5);
  makespan = partition.Evaluate();
  return replays / seconds;
}

}  // namespace

int main() {
  const ruvo::vyn::Arch arch = *ruvo::vyn::Arch::FromString("arch: VYNK105L0001");
  const SchedulerConfig config(nullptr);
  std::printf("list scheduler replay on VYNK105L0001\n");
  std::printf("%12s %18s %18s %10s %10s %8s\n", "instructions", "replays/s (ports)",
              "replays/s (none)", "makespan", "bound", "ratio");
  for (const size_t size : {1000, 10000, 50000}) {
    const auto built = testing::GenerateCode(arch, size, 5489);
    schedule::IdGen<schedule::BufInstance> instances;
    schedule::Partition partition(built.code, "bench", arch, config, instances,
                                  built.super_convs, built.groups, built.comp_traits,
                                  schedule::Random(arch));
    int64_t with_ports = 0, without_ports = 0;
    const double ported = ReplaysPerSecond(partition, built.solution, false, with_ports);
    const double free = ReplaysPerSecond(partition, built.solution, true, without_ports);
    const int64_t bound = LowerBound(partition, built.solution);
    std::printf("%12zu %18.1f %18.1f %10lld %10lld %8.3f\n", built.code.size(), ported, free,
                static_cast<long long>(with_ports), static_cast<long long>(bound),
                static_cast<double>(with_ports) / static_cast<double>(bound));
  }
  return 0;
}
