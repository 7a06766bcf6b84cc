// The schedule optimisation on VYNK105L0001: three real-shaped subgraphs of
// 64 channels on 56 x 56 (a 3x3 residual block, a depthwise-separable block,
// a 1x1 bottleneck) and generated codes of 1k and 10k instructions. Prints
// the makespan of the fast mode's schedule and of the optimised one against
// the bound max(critical path, per unit kind its total module latency over
// its unit count, rounded up), the main rounds and the pre moves per second,
// and the wall time and makespan of the parallel optimisation for 1, 2, 4
// and 8 pieces on 1, 2 and 8 workers.
//
//   bench_schedule_optimisation [main rounds [pre moves [codes [flags]]]]
//
// Defaults 32000 and 8000, the options' own; codes is a comma-separated
// list of residual, separable, bottleneck, 1k, 10k (all by default); flags
// a comma-separated list of initial_schedule (the first solution is a list
// schedule), one_piece (no parallel optimisation), two_workers (the pieces
// on 2 workers only: the makespans are equal on any count) and save (every
// optimised solution is written to the working directory,
// <code>_<run>.solution, to compare builds).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread_pool/thread_pool.hpp>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/ccfg.h"
#include "config/scheduler_config.h"
#include "ir/relations.h"
#include "mobile_blocks.h"
#include "residual_blocks.h"
#include "virtual/compile/compile.h"
#include "virtual/passes/pass_compute_offsets.h"
#include "virtual/scheduling/generated_code.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/serialize_solution.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo;
using compile::Module;
using compile::instructions::InstrId;
using Code = compile::instructions::CodeEmitter<compile::instructions::VirtualInstruction>;
using Clock = std::chrono::steady_clock;

// The code of one subgraph from "x" to "out", both 64 x 56 x 56.
Code BlockCode(const vyn::Arch& arch, const ir::InternalGraph& g) {
  const ir::Shape shape = bench::Make("x", {1, 64, 56, 56}, ir::DataType::UInt8).shape;
  const compile::CCfg cfg = *compile::CCfg::FromString("max_tile_height: 28\nmax_tile_width: 28");
  ir::InternalModule mod;
  mod.functions["main"] = g;
  std::map<std::string, compile::SubGraphParameters> params;
  compile::passComputeParametersOffsets(mod, arch, cfg, {}, params);
  const compile::Relations rel(g);
  return compile::Compile(arch, cfg, rel, params.at("main"), {{"x", 0}}, {{"out", 0}},
                          {{"x", shape}}, {{"out", shape}}, 0, {});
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

// The bound and its parts: the critical path and, per unit kind, the
// total module latency over the unit count, rounded up. Also a tighter
// bound that the same relaxation gives with heads and tails: no instruction
// of a kind starts before the smallest head (longest path to its start)
// among them, and the last one to end still has the smallest tail (longest
// path from its end) among them to wait for.
struct Bound {
  int64_t path = 0;
  std::map<Module, int64_t> per_kind;
  std::map<Module, int64_t> with_heads_and_tails;
  int64_t value() const {
    int64_t bound = path;
    for (const auto& entry : per_kind) bound = std::max(bound, entry.second);
    return bound;
  }
  int64_t tighter() const {
    int64_t bound = value();
    for (const auto& entry : with_heads_and_tails) bound = std::max(bound, entry.second);
    return bound;
  }
};

Bound BoundOf(const compile::schedule::Partition& partition, const vyn::Arch& arch) {
  const auto& latencies = partition.latency_ledger();
  const auto& dependency = partition.dependency();
  std::vector<InstrId> order;  // program order is topological
  for (const InstrId id : partition.code()) {
    if (compile::instructions::ModuleType(partition.code()(id)) != Module::MERGE_SUB_TILES) {
      order.push_back(id);
    }
  }
  const auto total = [&](InstrId id) {
    const auto latency = latencies.at(id);
    return static_cast<int64_t>(latency.first) + latency.second;
  };
  std::unordered_map<InstrId, int64_t> head, tail;
  Bound bound;
  for (const InstrId id : order) {
    int64_t start = 0;
    for (const InstrId dep : dependency.dependencies.find(id)->second) {
      start = std::max(start, head.at(dep) + total(dep));
    }
    head[id] = start;
    bound.path = std::max(bound.path, start + total(id));
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    int64_t after = 0;
    if (const auto succs = dependency.dependants.find(*it); succs != dependency.dependants.end()) {
      for (const InstrId succ : succs->second) after = std::max(after, tail.at(succ) + total(succ));
    }
    tail[*it] = after;
  }
  struct Kind {
    int64_t busy = 0;
    int64_t head = std::numeric_limits<int64_t>::max();
    int64_t tail = std::numeric_limits<int64_t>::max();
  };
  std::map<Module, Kind> kinds;
  for (const InstrId id : order) {
    const Module kind = compile::instructions::ModuleType(partition.code()(id));
    // Depthwise convolutions share the convolution units where there are none.
    const Module runs_on = kind == Module::DW_CONVOLUTION && arch.depthwise_conv_unit_count == 0
                               ? Module::CONVOLUTION
                               : kind;
    Kind& k = kinds[runs_on];
    const auto latency = latencies.at(id);
    k.busy += latency.first;
    k.head = std::min(k.head, head.at(id));
    // The data latency follows the unit's busy time.
    k.tail = std::min(k.tail, tail.at(id) + latency.second);
  }
  for (const auto& [kind, k] : kinds) {
    const int64_t units = compile::schedule::CountOf(arch, kind);
    const int64_t busy = (k.busy + units - 1) / units;
    bound.per_kind[kind] = busy;
    bound.with_heads_and_tails[kind] = k.head + busy + k.tail;
  }
  return bound;
}

const char* KindName(Module kind) {
  switch (kind) {
    case Module::LOAD_WEIGHT: return "weight load";
    case Module::LOAD_TILE: return "tile load";
    case Module::STORE_TILE: return "tile store";
    case Module::CONVOLUTION: return "convolution";
    case Module::DW_CONVOLUTION: return "depthwise";
    case Module::ACT: return "act";
    default: return "other";
  }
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
        s.code(), s.name(), s.arch(), s.config(), s.run_state().instance_id_gen, s.super_convs(),
        s.super_conv_groups(), s.comp_traits(), s.run_state().random);
    const auto start = Clock::now();
    if (config.initial_schedule) {
      partition->SetListScheduler(partition->NewListScheduler());
      partition->solution() = s.FlattenSolution(s.InitialSchedule(*partition, true));
    } else {
      partition->solution() = s.FlattenSolution(s.InitialSolution());
    }
    first_seconds = Seconds(start);
    partition->solution().AssignBanks(s.code(), s.run_state().buffer_ledger, s.arch(),
                                      s.run_state().random, 0);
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
  double first_seconds = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> error{false};
};

// Empty: nothing is written.
std::string save_stem;
std::vector<unsigned> worker_counts = {1, 2, 8};

void Save(const compile::schedule::Solution& solution, const char* code, const std::string& run) {
  if (save_stem.empty()) return;
  compile::schedule::SaveSolution(solution, save_stem + code + "_" + run + ".solution");
}

double Ratio(int64_t makespan, int64_t bound) {
  return static_cast<double>(makespan) / static_cast<double>(bound);
}

// first: "" or the option that makes the first solution a list schedule.
void Measure(const char* name, const char* key, const vyn::Arch& arch, const Code& code, int main,
             int pre, const std::string& first, bool pieces) {
  const std::string bars = "{progress_bars: true" + first + "}";
  Run fast(arch, bars, code, 1);
  const Bound bound = BoundOf(*fast.partition, arch);
  const int64_t fast_makespan = fast.partition->Evaluate();
  std::printf("%s: %zu instructions, bound %lld (critical path %lld", name, code.size(),
              static_cast<long long>(bound.value()), static_cast<long long>(bound.path));
  for (const auto& [kind, busy] : bound.per_kind) {
    std::printf(", %s %lld", KindName(kind), static_cast<long long>(busy));
  }
  std::printf(")\n  with heads and tails %lld (%.3f the bound;", static_cast<long long>(bound.tighter()),
              Ratio(bound.tighter(), bound.value()));
  for (const auto& [kind, busy] : bound.with_heads_and_tails) {
    std::printf(" %s %lld", KindName(kind), static_cast<long long>(busy));
  }
  std::printf(")\n  fast %lld (%.3f), first solution in %.3f s\n", static_cast<long long>(fast_makespan),
              Ratio(fast_makespan, bound.value()), fast.first_seconds);
  std::fflush(stdout);

  // The slow mode with one piece is the main phase alone; the pre phase is
  // timed on its own.
  Run slow(arch, bars, code, 1);
  auto start = Clock::now();
  slow.scheduler->OptimizePartition(*slow.partition, 0, main, slow.stop, slow.error);
  const double main_seconds = slow.Seconds(start);
  const uint64_t rounds = slow.bars[1].progress();
  const int64_t slow_makespan = slow.partition->Evaluate();
  Save(slow.partition->solution(), key, "slow");
  std::printf("  slow %lld (%.3f), %llu main rounds in %.2f s: %.1f rounds/s\n",
              static_cast<long long>(slow_makespan), Ratio(slow_makespan, bound.value()),
              static_cast<unsigned long long>(rounds), main_seconds,
              static_cast<double>(rounds) / main_seconds);
  std::fflush(stdout);
  Run moves(arch, bars, code, 1);
  start = Clock::now();
  moves.scheduler->OptimizePartition(*moves.partition, pre, 0, moves.stop, moves.error);
  const double pre_seconds = moves.Seconds(start);
  const int64_t pre_makespan = moves.partition->Evaluate();
  Save(moves.partition->solution(), key, "pre");
  std::printf("  pre phase alone %lld (%.3f), %llu moves in %.2f s: %.1f moves/s\n",
              static_cast<long long>(pre_makespan), Ratio(pre_makespan, bound.value()),
              static_cast<unsigned long long>(moves.bars[0].progress()), pre_seconds,
              static_cast<double>(moves.bars[0].progress()) / pre_seconds);

  // One piece uses no pool: its row is the slow run above.
  std::printf("  %6s %8s %10s %10s %7s\n", "pieces", "workers", "seconds", "makespan", "ratio");
  std::printf("  %6d %8s %10.2f %10lld %7.3f\n", 1, "any", main_seconds,
              static_cast<long long>(slow_makespan), Ratio(slow_makespan, bound.value()));
  std::fflush(stdout);
  if (!pieces) return;
  for (const int parts : {2, 4, 8}) {
    for (const unsigned workers : worker_counts) {
      Run run(arch,
              "{main_scheduling_iterations: " + std::to_string(main) +
                  ", progress_bars: false" + first + "}",
              code, workers);
      compile::schedule::Scheduler& s = *run.scheduler;
      start = Clock::now();
      s.OptimizePartition(*run.partition, pre, 100, run.stop, run.error);
      compile::schedule::Partition merged =
          s.PartitionAndOptimize(std::move(*run.partition), parts, run.stop, run.error);
      s.OptimizePartition(merged, 0, main / 4, run.stop, run.error, "bench_merged");
      const int64_t makespan = merged.Evaluate();
      Save(merged.solution(), key,
           "pieces" + std::to_string(parts) + "_workers" + std::to_string(workers));
      std::printf("  %6d %8u %10.2f %10lld %7.3f\n", parts, workers, run.Seconds(start),
                  static_cast<long long>(makespan), Ratio(makespan, bound.value()));
      std::fflush(stdout);
    }
  }
}

bool Listed(const std::string& list, const std::string& code) {
  size_t from = 0;
  while (from <= list.size()) {
    const size_t comma = std::min(list.find(',', from), list.size());
    if (list.compare(from, comma - from, code) == 0 && comma - from == code.size()) return true;
    from = comma + 1;
  }
  return false;
}

// An empty list wants every code.
bool Wanted(const std::string& codes, const std::string& code) {
  return codes.empty() || Listed(codes, code);
}

}  // namespace

int main(int argc, char** argv) {
  const int main_rounds = argc > 1 ? std::atoi(argv[1]) : 32000;
  const int pre_moves = argc > 2 ? std::atoi(argv[2]) : 8000;
  const std::string codes = argc > 3 ? argv[3] : "";
  const std::string flags = argc > 4 ? argv[4] : "";
  const std::string first = Listed(flags, "initial_schedule") ? ", initial_schedule: true" : "";
  const bool pieces = !Listed(flags, "one_piece");
  if (Listed(flags, "save")) save_stem = "./";
  if (Listed(flags, "two_workers")) worker_counts = {2};
  const vyn::Arch arch = *vyn::Arch::FromString("arch: VYNK105L0001");
  std::printf("schedule optimisation on VYNK105L0001, main %d, pre %d%s\n", main_rounds, pre_moves,
              first.empty() ? "" : ", first solution by list scheduling");
  if (Wanted(codes, "residual")) {
    Measure("3x3 residual block 56x56x64", "residual", arch, BlockCode(arch, bench::ResidualBlocks(1, 64, 56, 2)),
            main_rounds, pre_moves, first, pieces);
  }
  if (Wanted(codes, "separable")) {
    Measure("depthwise-separable block 56x56x64", "separable", arch,
            BlockCode(arch, bench::DepthwiseSeparableBlock(64, 56)), main_rounds, pre_moves, first, pieces);
  }
  if (Wanted(codes, "bottleneck")) {
    Measure("1x1 bottleneck 56x56x64", "bottleneck", arch, BlockCode(arch, bench::BottleneckBlock(64, 56)),
            main_rounds, pre_moves, first, pieces);
  }
  if (Wanted(codes, "1k")) Measure("generated 1k", "1k", arch, GeneratedCode(arch, 1000), main_rounds, pre_moves, first, pieces);
  if (Wanted(codes, "10k")) {
    Measure("generated 10k", "10k", arch, GeneratedCode(arch, 10000), main_rounds, pre_moves, first, pieces);
  }
  return 0;
}
