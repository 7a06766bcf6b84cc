/*
 * Compiles a module's single function for the accelerator. PlanCompile checks the host model, runs
 * the passes, cuts the graph and turns it into independent tasks; the scheduling stage then takes
 * each task through scheduling, spill allocation, lowering and synchronisation on a pool. The
 * tasks share one results map, guarded by a mutex, whose entry must exist before they start.
 * Packed parameters are handed over last, once scheduling has ended.
 */
#include "driver/internal_compile.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <thread_pool/thread_pool.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/pass_sync.h"
#include "backend/spill_areas.h"
#include "backend/wide_kernel_split.h"
#include "config/ccfg.h"
#include "driver/compile_tasks.h"
#include "driver/interrupt_scope.h"
#include "driver/pass_list.h"
#include "hv_compile.h"
#include "ir/ir_check.h"
#include "ir/operator_names.h"
#include "virtual/graph/cut_graph.h"
#include "virtual/graph/parallel_subgraphs.h"
#include "virtual/graph/param_range.h"
#include "virtual/graph/subgraph_compiler.h"
#include "virtual/graph/subgraph_io_areas.h"
#include "virtual/passes/pass_limit_batch_dimension.h"
#include "virtual/passes/pass_lower.h"
#include "virtual/passes/pass_schedule_2.h"
#include "virtual/scheduling/progress_bars.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;

// Equals the default of debug_sub_idx, so leaving that option unset compiles every sub-function.
constexpr int kEverySubFunction = 2147483647;
// More threads than this only idle, and a pool that cannot start its
// threads would end the process.
constexpr unsigned kMaxWorkers = 256;

// The host's movers place a model's inputs and read its outputs as unsigned
// bytes: a signed tensor there would come out with its negative values lost.
// The accelerator computes in integers only: a float model is refused at its
// first node that computes in float, before any pass meets it.
void CheckQuantizedModel(const ir::Graph& function) {
  for (const auto& node : function.operators) {
    node.Visit([](const auto& op) {
      using Op = std::decay_t<decltype(op)>;
      // The excluded kinds must be dropped at compile time, because an OutputNode has a list of
      // outputs and no single `output` to test. A Dequantize may give float, and float constants
      // and inputs are not refused by themselves; a node that computes on them in float is.
      if constexpr (!std::is_same_v<Op, nop::EmptyVariant> && !std::is_same_v<Op, ir::OutputNode> &&
                    !std::is_same_v<Op, ir::Var> && !std::is_same_v<Op, ir::FloatVecConstant> &&
                    !std::is_same_v<Op, ir::Dequantize>) {
        if (op.output.type == ir::DataType::Float32) {
          RUVO_REFUSE(ir::OperatorName<Op>()
                      << " node " << op.output.id
                      << " computes in float: the accelerator targets need a quantized model. Quantize it "
                         "first: compile it for \"Quantizer\", run RunCalibrationImage on calibration inputs, "
                         "then QuantizeTransform and LoadRuvoQuantizedModule");
        }
      }
    });
  }
}

void CheckUnsignedModelTensors(const ir::Graph& function) {
  const auto check = [](const ir::Tensor& t, const char* what) {
    if (t.type == ir::DataType::Int8) {
      RUVO_REFUSE("Model " << what << " " << t.id << " is Int8: the accelerator targets take model inputs and "
                                                     "outputs as unsigned bytes");
    }
  };
  for (const auto& node : function.operators) {
    if (const auto* var = node.get<ir::Var>()) check(var->output, "input");
    if (const auto* out = node.get<ir::OutputNode>()) {
      for (const auto& t : out->outputs) check(t, "output");
    }
  }
}

unsigned WorkerCount(const CCfg& config) {
  unsigned workers = config.compiler_workers;
  // Zero asks for one worker per hardware thread. The library may answer 0 when it cannot tell,
  // and the clamp turns that into 1; a request for 1000 becomes 256.
  if (workers == 0) workers = std::thread::hardware_concurrency();
  return std::clamp(workers, 1u, kMaxWorkers);
}

// Shared by the tasks of one compile.
struct Stage {
  // Holds references only, so everything named here must outlive the last task. RunSchedulingStage
  // ensures this by waiting for all tasks before its locals go.
  const vyn::Arch& arch;
  const CCfg& config;
  const std::string& function;
  schedule::ProgressBars& bars;
  thread_pool::ThreadPool& scheduler_pool;
  // Two separate signals: `stop` comes from the interrupt scope, while `failed` is raised when a
  // task throws. Each compilation receives both.
  std::atomic<bool>& stop;
  std::atomic<bool>& failed;
  std::mutex& results_mutex;
  std::map<std::string, FuncLow>& results;
};

void RunTask(const Stage& stage, int32_t index, SubFuncHigh task) {
  const int debug_index = stage.config.scheduler_config.debug_sub_idx;
  // With debug_sub_idx 3, only task 3 is compiled and the others leave no entry, so a position in
  // the result need not equal the sub-function's index.
  if (debug_index != kEverySubFunction && debug_index != index) return;
  SubFuncLow low = CompileSubFunction(stage.arch, stage.config, stage.function, index, std::move(task), stage.bars,
                                      stage.scheduler_pool, stage.stop, stage.failed);

  // Taken only after the long compilation, so that tasks block each other just for the insertion.
  std::lock_guard<std::mutex> lock(stage.results_mutex);
  std::vector<SubFuncLow>& subs = stage.results.at(stage.function).subfunctions;
  // Tasks finish in any order, so each result is inserted at its sorted place: with 0 and 3
  // present, index 2 goes before 3.
  const auto at = std::upper_bound(subs.begin(), subs.end(), index,
                                   [](int32_t i, const SubFuncLow& sub) { return i < sub.index; });
  subs.insert(at, std::move(low));
}

void RunSchedulingStage(const vyn::Arch& arch, const CCfg& config, const std::string& function,
                        std::vector<SubFuncHigh> tasks, std::map<std::string, FuncLow>& results) {
  const unsigned workers = WorkerCount(config);
  schedule::ProgressBars bars;
  // Declared first so that it goes last: no task may outlive it.
  thread_pool::ThreadPool scheduler_pool(workers);
  // No more threads than tasks: 8 workers and 3 tasks give 3 threads. An empty task list still
  // asks for one, keeping the pool size above zero.
  thread_pool::ThreadPool task_pool(std::min<size_t>(workers, std::max<size_t>(tasks.size(), 1)));
  std::atomic<bool> failed{false};
  std::mutex results_mutex;

  LOG(INFO) << "Scheduling starts, which involves multiple optimization iterations and may take a long time. "
            << "You can early exit the optimization process by pressing Ctrl+C.";
  const InterruptScope interrupts;
  const Stage stage{arch, config, function, bars, scheduler_pool, interrupts.Stop(), failed, results_mutex,
                    results};
  // Capturing by reference works because the call returns only after every task has ended. Each
  // index runs once, so each element is moved from once.
  RunCompileTasks(task_pool, tasks.size(), failed, [&](size_t i) {
    RunTask(stage, static_cast<int32_t>(i), std::move(tasks[i]));
  });
  LOG(INFO) << "Scheduling stage finished.";
}

}  // namespace

// The accumulator limits matter only with use_small_acc_mem. Against a bank of 128, a 16x16 tile
// (256) is refused, 8x16 (128) passes silently and 8x8 (64) passes with a warning.
void Validate(const vyn::Arch& arch, const CCfg& config) {
  if (!config.use_small_acc_mem) return;
  const int64_t height = config.max_acc_tile_height;
  const int64_t width = config.max_acc_tile_width;
  // The factors are widened to 64 bits first: two limits of 2147483647 multiply to about 4.6e18,
  // which still fits, but would overflow an int.
  const int64_t area = height * width;
  const int64_t bank = arch.acc_mem_bank_size;
  if (area > bank) {
    RUVO_REFUSE("Check failed: small_tile_area <= arch.acc_mem_bank_size (" << area << " vs. " << bank
                << ") Acc tile area exceeds acc bank size: " << height << "x" << width << " vs " << bank);
  }
  if (area < bank) {
    LOG(WARNING) << "Suboptimal acc tile area: " << height << "x" << width << "<" << bank << ".\n"
                 << "Is is recommended to increase max_acc_tile_height and max_acc_tile_width so that the "
                    "area is equal to "
                 << bank;
  }
}

// Each step feeds the next: the scheduler's buffers go to the spill allocation, its offsets to
// lowering, and the lowered code with its units to synchronisation. The buffers and units are
// moved into the result only after their last use.
SubFuncLow CompileSubFunction(const vyn::Arch& arch, const CCfg& config, const std::string& function,
                              int32_t index, SubFuncHigh task, schedule::ProgressBars& bars,
                              thread_pool::ThreadPool& pool, std::atomic<bool>& stop, std::atomic<bool>& failed) {
  TestWideKernelMode(task.code, arch, config);
  // The name is built from the function and index, for example "main_sub_2".
  const std::string name = function + "_sub_" + std::to_string(index);
  schedule::ScheduleResult scheduled =
      ScheduleAllocate2(arch, config.scheduler_config, task.code, name, bars, pool, stop, failed);
  const SpillAreas spills = AllocateSpillAreas(task.spill_base, arch, scheduled.buffers);
  LoweredCode lowered = PassLower(scheduled.code, spills.offsets, scheduled.unit_of, arch);
  std::vector<sync::SyncInstruction> synced = sync::PassSyncCode(arch, lowered.code, scheduled.buffers, lowered.units);
  return SubFuncLow{index, std::move(synced), std::move(scheduled.buffers), std::move(task.io_area),
                    spills.spill_size, std::move(lowered.units)};
}

void PassUpdateSubkernelParams(std::map<std::string, SubGraphParameters>& parameters,
                               std::map<std::string, FuncLow>& functions, const vyn::Arch& arch,
                               const CCfg& config) {
  for (auto& [name, function] : functions) {
    function.params = std::move(parameters[name].packed_params);
    // Moving leaves the source valid but with unspecified contents, so it is emptied explicitly.
    parameters[name].packed_params.clear();
    // Comes after the move because the relayout is handed the function, which has to own its
    // parameters by then.
    if (config.scheduler_config.wide_kernel_mode) RelayoutWideKernelWeights(function, arch);
  }
}

CompilePlan PlanCompile(const ir::Module& host, const InputOrder& input_order, ir::InternalModule& mod,
                        const vyn::Arch& arch, const CCfg& config) {
  // Taking begin() below relies on there being exactly one function.
  CheckIrEq(mod.functions.size(), size_t{1}, "mod.functions.size() == 1", "Received multiple functions per mod.");
  CompilePlan plan;
  plan.function = mod.functions.begin()->first;
  const std::string& name = plan.function;
  const ir::QuantizationMap qtz_info = GetQuantizationInfo(host);
  // These refusals look at the host graph and come before the pass list, so a rejected model
  // leaves `mod` untouched.
  CheckQuantizedModel(host.functions.at(name));
  Validate(arch, config);
  CheckUnsignedModelTensors(host.functions.at(name));
  const int bcf = config.batch_cutting_factor;
  const ExecutionTarget target = config.target;
  if (target == ExecutionTarget::VerilatorSimulator && bcf > 1) {
    RUVO_REFUSE("batch_cutting_factor feature is not supported for VerilatorSimulator");
  }

  PassContext passes{arch, input_order, &config};
  // The caller's module is replaced by the passes' result. The parameters and small channels are
  // read from the context only after this run.
  mod = RunPassList(std::move(mod), Road::kAccelerator, passes, config.dump_ir);
  plan.parameters = std::move(passes.parameters);
  const SmallChannelSet& small_channels = passes.small_channels;

  // Derived from the host graph, not from the rewritten module. The subgraph compiler and the IO
  // allocation must both see this same batch-limited graph.
  const ir::Graph function = PassLimitBatchDimension(host.functions.at(name), static_cast<int64_t>(bcf));
  const SubgraphCompiler compiler(arch, config, function, plan.parameters.at(name), small_channels);
  const std::vector<ir::InternalGraph> subgraphs =
      SubgraphCutting(mod.functions.at(name), name, arch, config, compiler);

  std::map<int, ParamRange> param_ranges;
  std::vector<Code> codes;
  int64_t instructions = 0;
  for (const auto& subgraph : subgraphs) {
    if (IsEmptySubgraph(subgraph)) continue;
    // Counts non-empty subgraphs only, which keeps the range keys equal to positions in `codes`:
    // if the second of three subgraphs is empty, the third gets k = 1.
    const int k = static_cast<int>(codes.size());
    param_ranges[k] = FindParamOffsets(subgraph, plan.parameters);
    codes.push_back(compiler.CompileSubgraph(subgraphs, subgraph));
    instructions += static_cast<int64_t>(codes.back().size());
  }
  const IoAreaAllocation allocation = AssignIoAreas(function, subgraphs, arch, plan.identities, qtz_info);
  std::vector<Fusion> fused = PassMergeParallelSubgraphs(subgraphs, codes, allocation, param_ranges);

  plan.tasks.reserve(fused.size());
  // Every task receives the same total IO size, which CompileSubFunction passes to the spill
  // allocation as its base.
  for (auto& f : fused) plan.tasks.push_back({std::move(f.code), std::move(f.io_area), allocation.total_size});
  // The subgraph count is taken after merging, whereas the instructions were summed before it.
  LOG(INFO) << "Graph '" << name << "' compiled successfully. Generated " << plan.tasks.size() << " subgraph(s) and "
            << instructions << " instructions.";
  return plan;
}

std::map<std::string, FuncLow> InternalCompile(const ir::Module& host, const InputOrder& input_order,
                                               ir::InternalModule& mod, const vyn::Arch& arch,
                                               const CCfg& config) {
  CompilePlan plan = PlanCompile(host, input_order, mod, arch, config);
  std::map<std::string, FuncLow> results;
  // Must precede the scheduling stage, since RunTask looks the function up with at(), which throws
  // for a missing entry. The sub-functions and parameters start empty and are filled by the two
  // calls that follow.
  results[plan.function] = FuncLow{{}, {}, std::move(plan.identities)};
  RunSchedulingStage(arch, config, plan.function, std::move(plan.tasks), results);
  PassUpdateSubkernelParams(plan.parameters, results, arch, config);
  return results;
}

}  // namespace ruvo::compile
