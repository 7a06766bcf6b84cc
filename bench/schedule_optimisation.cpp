// The schedule optimisation on VYNK105L0001: a real-shaped subgraph (3x3
// convolution and ActRegular, 64 channels on 56 x 56) and generated codes of
// 1k and 10k instructions. Prints the makespan of the fast mode's schedule
// and of the optimised one against the bound max(critical path, per unit
// kind its total module latency over its unit count, rounded up), the main
// rounds and the pre moves per second, and the wall time and makespan of the
// parallel optimisation for 1, 2, 4 and 8 pieces on 1, 2 and 8 workers.
//
//   bench_schedule_optimisation [main rounds [pre moves]]   (defaults 200, 1000)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread_pool/thread_pool.hpp>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "ccfg.h"
#include "conv_act_chain.h"
#include "scheduler_config.h"
#include "virtual/compile/compile.h"
#include "virtual/pass_compute_offsets.h"
#include "virtual/relations.h"
#include "virtual/scheduling/generated_code.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo;
using compile::Module;
using compile::instructions::InstrId;
using Code = compile::instructions::CodeEmitter<compile::instructions::VirtualInstruction>;
using Clock = std::chrono::steady_clock;

// x -> 3x3 convolution (padding 1) -> ActRegular, channels x side x side.
Code ConvActCode(const vyn::Arch& arch, int32_t channels, int32_t side) {
  const ir::InternalGraph g = bench::ConvActChain(1, 1, channels, side);
  const ir::Shape shape = bench::MakeTensor("x", {1, channels, side, side}).shape;
  const compile::CCfg cfg = *compile::CCfg::FromString("max_tile_height: 28\nmax_tile_width: 28");
  ir::InternalModule mod;
  mod.functions["main"] = g;
  std::map<std::string, compile::SubGraphParameters> params;
  compile::passComputeParametersOffsets(mod, arch, cfg, {}, params);
  const compile::Relations rel(g);
  return compile::Compile(arch, cfg, rel, params.at("main"), {{"x", 0}}, {{"a0", 0}},
                          {{"x", shape}}, {{"a0", shape}}, 0, {});
}

// A generated code whose id generator continues after its ids, as a
// compiled one does, so that the cutting can add instructions.
Code GeneratedCode(const vyn::Arch& arch, size_t size) {
  const Code built = compile::testing::GenerateCode(arch, size, 5489).code;
  const auto last = static_cast<int64_t>(4 * built.size());
  Code code(std::make_shared<compile::instructions::IdGen>(
      compile::instructions::IdGen::ContinuingAfter(last, last, last, last, last)));
  for (const InstrId id : built) code.insertAt(built(id), code.end());
  return code;
}

int64_t Bound(const compile::schedule::Partition& partition, const vyn::Arch& arch) {
  const auto& latencies = partition.latency_ledger();
  std::unordered_map<InstrId, int64_t> done;  // program order is topological
  std::map<Module, int64_t> busy;
  int64_t path = 0;
  for (const InstrId id : partition.code()) {
    const Module kind = compile::instructions::ModuleType(partition.code()(id));
    if (kind == Module::MERGE_SUB_TILES) continue;
    const auto [module, data] = latencies.at(id);
    int64_t start = 0;
    for (const InstrId dep : partition.dependency().dependencies.find(id)->second) {
      start = std::max(start, done.at(dep));
    }
    done[id] = start + module + data;
    path = std::max(path, done[id]);
    // Depthwise convolutions share the convolution units where there are none.
    const Module runs_on = kind == Module::DW_CONVOLUTION && arch.depthwise_conv_unit_count == 0
                               ? Module::CONVOLUTION
                               : kind;
    busy[runs_on] += module;
  }
  int64_t bound = path;
  for (const auto& [kind, total] : busy) {
    const int64_t units = compile::schedule::CountOf(arch, kind);
    bound = std::max(bound, (total + units - 1) / units);
  }
  return bound;
}

// One scheduler over the code and its flattened, banked first solution.
struct Run {
  Run(const vyn::Arch& arch, const std::string& options, const Code& code, unsigned workers)
      : config(nullptr), bars(sink, false), pool(workers) {
    config.ParseYaml(YAML::Load(options));
    scheduler = std::make_unique<compile::schedule::Scheduler>(arch, config, code, "bench", bars,
                                                               pool);
    compile::schedule::Scheduler& s = *scheduler;
    partition = std::make_unique<compile::schedule::Partition>(
        s.code(), s.name(), s.arch(), s.config(), s.instance_id_gen(), s.super_convs(),
        s.super_conv_groups(), s.comp_traits(), s.random());
    partition->solution() = s.FlattenSolution(s.InitialSolution());
    partition->solution().AssignBanks(s.code(), s.buffer_ledger(), s.arch(), s.random(), 0);
    partition->Schedule(partition->solution(), false);
  }
  double Seconds(Clock::time_point since) const {
    return std::chrono::duration<double>(Clock::now() - since).count();
  }

  std::ofstream sink{"/dev/null"};
  compile::SchedulerConfig config;
  compile::schedule::ProgressBars bars;
  thread_pool::ThreadPool pool;
  std::unique_ptr<compile::schedule::Scheduler> scheduler;
  std::unique_ptr<compile::schedule::Partition> partition;
  std::atomic<bool> stop{false};
  std::atomic<bool> error{false};
};

void Measure(const char* name, const vyn::Arch& arch, const Code& code, int main, int pre) {
  const std::string bars = "{progress_bars: true}";
  Run fast(arch, bars, code, 1);
  const int64_t bound = Bound(*fast.partition, arch);
  const int64_t fast_makespan = fast.partition->Evaluate();

  // The slow mode with one piece: the main phase alone, then the pre phase.
  Run slow(arch, bars, code, 1);
  auto start = Clock::now();
  slow.scheduler->OptimizePartition(*slow.partition, 0, main, slow.stop, slow.error);
  const double main_seconds = slow.Seconds(start);
  const uint64_t rounds = slow.bars[1].progress();
  const int64_t slow_makespan = slow.partition->Evaluate();
  Run moves(arch, bars, code, 1);
  start = Clock::now();
  moves.scheduler->OptimizePartition(*moves.partition, pre, 0, moves.stop, moves.error);
  const double pre_seconds = moves.Seconds(start);

  std::printf("%s: %zu instructions, bound %lld, fast %lld (%.3f), slow %lld (%.3f)\n", name,
              code.size(), static_cast<long long>(bound), static_cast<long long>(fast_makespan),
              static_cast<double>(fast_makespan) / static_cast<double>(bound),
              static_cast<long long>(slow_makespan),
              static_cast<double>(slow_makespan) / static_cast<double>(bound));
  std::printf("  main rounds/s %.1f (%llu rounds), pre moves/s %.1f\n",
              static_cast<double>(rounds) / main_seconds, static_cast<unsigned long long>(rounds),
              static_cast<double>(moves.bars[0].progress()) / pre_seconds);

  std::printf("  %6s %8s %10s %10s\n", "pieces", "workers", "seconds", "makespan");
  for (const int parts : {1, 2, 4, 8}) {
    for (const unsigned workers : {1u, 2u, 8u}) {
      Run run(arch,
              "{main_scheduling_iterations: " + std::to_string(main) +
                  ", progress_bars: false}",
              code, workers);
      compile::schedule::Scheduler& s = *run.scheduler;
      start = Clock::now();
      int64_t makespan = 0;
      if (parts == 1) {
        s.OptimizePartition(*run.partition, 0, main, run.stop, run.error);
        makespan = run.partition->Evaluate();
      } else {
        s.OptimizePartition(*run.partition, pre, 100, run.stop, run.error);
        compile::schedule::Partition merged =
            s.PartitionAndOptimize(std::move(*run.partition), parts, run.stop, run.error);
        s.OptimizePartition(merged, 0, main / 4, run.stop, run.error, "bench_merged");
        makespan = merged.Evaluate();
      }
      std::printf("  %6d %8u %10.2f %10lld\n", parts, workers, run.Seconds(start),
                  static_cast<long long>(makespan));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int main_rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int pre_moves = argc > 2 ? std::atoi(argv[2]) : 1000;
  const vyn::Arch arch = *vyn::Arch::FromString("arch: VYNK105L0001");
  std::printf("schedule optimisation on VYNK105L0001, main %d, pre %d\n", main_rounds, pre_moves);
  Measure("conv3x3 act 56x56x64", arch, ConvActCode(arch, 64, 56), main_rounds, pre_moves);
  Measure("generated 1k", arch, GeneratedCode(arch, 1000), main_rounds, pre_moves);
  Measure("generated 10k", arch, GeneratedCode(arch, 10000), main_rounds, pre_moves);
  return 0;
}
