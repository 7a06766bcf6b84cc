#pragma once
// A partition over a test code, with the arch and options it is built on,
// and its replays checked by the independent schedule checker.

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "config/scheduler_config.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/schedule_checker.h"
#include "virtual/scheduling/solution_builder.h"
#include "virtual/scheduling/tiny_chain_fixture.h"

namespace ruvo::compile::schedule {

// A partition over a code, with its arch and options.
struct PartitionRig {
  PartitionRig(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
               const SuperConvTable& super_convs, const SuperConvGroupTable& groups,
               const CompTraitsTable& traits, vyn::Arch arch_in,
               const std::string& options = "{}")
      : arch(arch_in),
        config(MakeConfig(options)),
        partition(code, "piece", arch, config, instances, super_convs, groups, traits,
                  Random(arch)) {}
  PartitionRig(const testing::TinyChain& chain, vyn::Arch arch_in,
               const std::string& options = "{}")
      : PartitionRig(chain.code.get(), chain.super_convs, chain.groups, chain.comp_traits,
                     arch_in, options) {}
  PartitionRig(const testing::SolutionBuilder& built, vyn::Arch arch_in,
               const std::string& options = "{}")
      : PartitionRig(built.code, built.super_convs, built.groups, built.comp_traits, arch_in,
                     options) {}

  static SchedulerConfig MakeConfig(const std::string& options) {
    SchedulerConfig config(nullptr);
    config.ParseYaml(YAML::Load(options));
    return config;
  }

  // The replay of DoIt; its faults by the independent checker.
  std::vector<std::string> Replay(Solution solution, bool ignore_ports, bool act_overlap = false) {
    partition.Schedule(solution, ignore_ports);
    const ListScheduler& run = partition.list_scheduler();
    return testing::ScheduleFaults(partition.code(), partition.dependency().dependencies,
                                   partition.latency_ledger(), solution, run.spans(), run.now(),
                                   act_overlap);
  }

  Span SpanOf(instructions::InstrId id) const { return partition.list_scheduler().spans().at(id); }

  vyn::Arch arch;
  SchedulerConfig config;
  IdGen<BufInstance> instances;
  Partition partition;
};

}  // namespace ruvo::compile::schedule
