/*
 * Turns a host module into artefact bytes, choosing the path by the configured target. The module
 * is converted to the internal form and validated first; interpreter and quantizer targets then
 * serialise a rewritten module, while the accelerator targets go through InternalCompile and are
 * packed from its lowered functions. Separate entries expose the halves of the accelerator path,
 * and another schedules a single subgraph to write its page. Configuration and architecture arrive
 * as text and are parsed anew by each entry that needs them.
 */
#include "hv_compile.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <thread_pool/thread_pool.hpp>

#include "artefact/artefact_stream.h"
#include "config/ccfg.h"
#include "driver/internal_compile.h"
#include "driver/run_ruvo_passes_for_int_hw.h"
#include "hv_pass_to_ip.h"
#include "interpreter/interpreter.h"
#include "io/file_replace.h"
#include "ir/ir_check.h"
#include "ir/stored_graph.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "quantizer/rvyn_quantize.h"
#include "virtual/code/virtual_code_file.h"
#include "virtual/passes/pass_duplicate_nodes.h"
#include "virtual/passes/pass_preserve_input_order.h"
#include "virtual/passes/pass_prune_graph.h"
#include "virtual/passes/pass_transform_ir.h"
#include "virtual/passes/pass_validate_input_ir.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/schedule_page.h"
#include "virtual/scheduling/scheduler.h"
#include "vyn/ip-api/arch.h"

namespace ruvo {

// Set even when the host had already initialised glog, so it means that the setup below has run,
// not that this library did the initialising.
bool ruvo_logging_init_ = false;

// The once flag lets concurrent compiles call this freely. The flags are assigned before glog is
// initialised, and they are assigned even if the host initialised it earlier; only the second
// initialisation is skipped.
void InitLoggingConfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const char* dir = std::getenv("GLOG_log_dir")) FLAGS_log_dir = dir;
    FLAGS_alsologtostderr = true;
    FLAGS_logtostderr = false;
    FLAGS_minloglevel = 0;
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("ruvo-vyn");
    ruvo_logging_init_ = true;
  });
}

}  // namespace ruvo

namespace ruvo::compile {
namespace {

using execute::interpreter::CompatibilityMode;

// Turns the parser's empty result into an exception that quotes the text, so callers get a usable
// config or none at all.
CCfg ParseConfig(const std::string& text) {
  auto cfg = CCfg::FromString(text);
  if (!cfg) throw std::runtime_error("Wrong compiler config '" + text + "'");
  return *std::move(cfg);
}

// For the two targets excluded here Compile never parses the architecture text, so its content
// does not matter to them.
bool TargetNeedsArch(ExecutionTarget target) {
  return target != ExecutionTarget::Interpreter && target != ExecutionTarget::Quantizer;
}

// The olvet1 act unit's arithmetic has no transposed convolution.
void CheckOlvet1Operators(const ir::InternalModule& mod) {
  // Looks at the first function alone, which suffices because the caller has already required a
  // single function.
  for (const auto& node : mod.functions.begin()->second.operators) {
    if (const auto* deconv = node.get<ir::QuantizedTransConv2d>()) {
      throw std::invalid_argument("QuantizedTransConv2d " + deconv->output.id +
                                  " cannot run on the olvet1 preset VYNT202L0002");
    }
  }
}

// Every run hands at least one model input over: the executors tell the
// inputs from the outputs by that.
void CheckHasInput(const ir::InternalModule& mod) {
  const auto& [name, graph] = *mod.functions.begin();
  CheckIr(!graph.operators.empty(), "graph.operators.size() > 0", "");
  // Runs after the check for an empty operator list, so an empty graph is reported as such and not
  // as one lacking inputs.
  const bool has_input =
      std::any_of(graph.operators.begin(), graph.operators.end(), [](const auto& node) { return node.template is<ir::Var>(); });
  CheckIr(has_input, "num_inputs > 0", "Graph '" + name + "' has no model input");
}

bool IsInterpreterTarget(ExecutionTarget target) {
  return target == ExecutionTarget::Interpreter || target == ExecutionTarget::InterpreterHw;
}

// The first function decides the format: without subfunctions there is nothing scheduled to pack,
// and the empty form is written whatever the target. Otherwise Simulator gets its own format and
// the remaining targets share the IP one.
std::vector<uint8_t> Pack(const std::string& arch_text, const std::map<std::string, FuncLow>& functions,
                          const CCfg& cfg) {
  if (functions.empty()) throw std::invalid_argument("Cannot pack an empty module");
  if (functions.begin()->second.subfunctions.empty()) return ToEmpty(functions);
  const ExecutionTarget target = cfg.target;
  return target == ExecutionTarget::Simulator ? ToSim(arch_text, functions, cfg)
                                              : ToIP(arch_text, functions, cfg);
}

// The write order of target, mode and module is the layout of the artefact, so a reader has to
// take them in the same order.
std::vector<uint8_t> InterpreterArtefact(ExecutionTarget target, CompatibilityMode mode,
                                         const ir::InternalModule& mod) {
  return ArtefactWriter{}.Write(target).Write(static_cast<uint32_t>(mode)).Write(mod).Take();
}

// What the accelerator entries below Compile start from, validated as
// Compile validates: the driver relies on a well-formed model.
struct AcceleratorInputs {
  // The internal module is validated but not yet rewritten; the driver replaces it in place, which
  // is why callers hold this struct as a mutable local.
  CCfg cfg;
  InputOrder input_order;
  ir::InternalModule internal;
  vyn::Arch arch;
};

// The checks run in a fixed order: config, model, target, then architecture. A malformed model is
// therefore reported ahead of an unsuitable target.
AcceleratorInputs AcceleratorInputsOf(const ir::Module& mod, const std::string& arch_text,
                                      const std::string& config) {
  CCfg cfg = ParseConfig(config);
  InputOrder input_order = GetInputOrder(mod);
  ir::InternalModule internal = PassValidateInputIr(passTransformToInternalIr(mod));
  if (IsInterpreterTarget(cfg.target)) throw std::invalid_argument("Check failed: !interpreter ");
  auto arch = vyn::Arch::FromString(arch_text);
  if (!arch) throw std::runtime_error("Wrong arch config '" + arch_text + "'");
  return {std::move(cfg), std::move(input_order), std::move(internal), std::move(*arch)};
}

}  // namespace

// Demands exactly one function before reading its qparams. Some callers want only that check and
// drop the returned map.
ir::QuantizationMap GetQuantizationInfo(const ir::Module& mod) {
  RUVO_CHECK_INPUT_OP(mod.functions.size(), ==, 1u, "");
  return mod.functions.begin()->second.qparams;
}

std::vector<uint8_t> Compile(const ir::Module& mod, std::string arch_text, std::string config) {
  InitLoggingConfig();
  if (mod.functions.empty()) throw std::invalid_argument("Cannot compile a module without functions");
  LOG(INFO) << "Starting compilation of graph '" << mod.functions.begin()->first << "' ...";
  const CCfg cfg = ParseConfig(config);

  // Taken from the host module before any rewrite, so the passes have the original order to
  // restore.
  const InputOrder input_order = GetInputOrder(mod);
  ir::InternalModule internal = PassValidateInputIr(passTransformToInternalIr(mod));
  CheckHasInput(internal);

  const ExecutionTarget target = cfg.target;
  // Holds a value exactly when TargetNeedsArch is true; the dereferences in the switch below rely
  // on that, so a new target using the architecture must be covered there too.
  std::optional<vyn::Arch> arch;
  if (TargetNeedsArch(target)) {
    arch = vyn::Arch::FromString(arch_text);
    if (!arch) {
      throw std::runtime_error("ERROR while parsing arch string: Wrong arch config '" + arch_text + "'");
    }
  }

  // Changes only for InterpreterHw on an olvet1 architecture; it is written into the artefact and
  // also steers the binding check at the end.
  CompatibilityMode mode = CompatibilityMode::NONE;
  switch (target) {
    case ExecutionTarget::Interpreter:
      GetQuantizationInfo(mod);  // a single function is required here too
      break;
    case ExecutionTarget::InterpreterHw:
      internal = RunRuvoPassesForIntHw(internal, *arch, input_order, GetQuantizationInfo(mod), cfg.dump_ir);
      // Checked after the passes, so the operators inspected are the ones that go into the
      // artefact.
      if (IsOlvet1(*arch)) {
        CheckOlvet1Operators(internal);
        mode = CompatibilityMode::OLVET1;
      }
      break;
    case ExecutionTarget::Quantizer:
      GetQuantizationInfo(mod);
      // Reads from the inside out: nodes are duplicated, dead branches pruned, and observers added
      // last, so that they are placed on the final graph. This case returns directly and skips the
      // binding check below.
      internal = quantizer::PassAddQuantizerObservers(PassPruneDeadBranches(PassDuplicateNodesF32(internal)));
      quantizer::CheckQuantizable(internal);
      return InterpreterArtefact(target, mode, internal);
    case ExecutionTarget::Simulator:
    case ExecutionTarget::IP:
    case ExecutionTarget::Empty:
    case ExecutionTarget::VerilatorSimulator:
      return Pack(arch_text, InternalCompile(mod, input_order, internal, *arch, cfg), cfg);
  }
  // The artefact's executor must accept what it is given.
  execute::interpreter::BindWithoutArrays(internal.functions.begin()->second, target, mode);
  // Reached by the two interpreter targets only, since the other cases return inside the switch.
  return InterpreterArtefact(target, mode, internal);
}

// Stops where Compile would go on to pack, leaving the lowered functions open to inspection;
// CompileToBytestream does the remaining step.
std::map<std::string, FuncLow> CompileToLow(const ir::Module& mod, const std::string& arch_text,
                                            const std::string& config) {
  AcceleratorInputs in = AcceleratorInputsOf(mod, arch_text, config);
  return InternalCompile(mod, in.input_order, in.internal, in.arch, in.cfg);
}

// The target is read from this config, so it should be the text the functions were lowered with.
std::vector<uint8_t> CompileToBytestream(const std::map<std::string, FuncLow>& functions,
                                         const std::string& arch_text, const std::string& config) {
  return Pack(arch_text, functions, ParseConfig(config));
}

// Writes below the current working directory. Index 3 of "main" gives the name "main_3.hv_vir",
// which goes through SafeFileName before it is joined to the directory.
void DumpSubFunction(const std::string& name, int index,
                     const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  const std::filesystem::path dir = "hv_vir_dump";
  std::filesystem::create_directories(dir);
  instructions::Dump(code, (dir / io::SafeFileName(name + "_" + std::to_string(index) + ".hv_vir")).string());
}

void DumpCodeFunction(const std::string&, const std::string&, int,
                      const instructions::CodeEmitter<instructions::VirtualInstruction>&) {}

// Plans the whole function but schedules one task of it, without lowering or packing anything.
bool WriteSchedulePageOf(const ir::Module& mod, const std::string& arch_text, const std::string& config,
                         int index, const std::string& path) {
  InitLoggingConfig();
  AcceleratorInputs in = AcceleratorInputsOf(mod, arch_text, config);
  const CompilePlan plan = PlanCompile(mod, in.input_order, in.internal, in.arch, in.cfg);
  schedule::ProgressBars bars;
  thread_pool::ThreadPool pool(1);
  // at() rejects an index past the last task with std::out_of_range; a negative one becomes a huge
  // size_t and ends the same way. The plan, bars and pool are declared earlier and so outlive the
  // scheduler.
  schedule::Scheduler scheduler(in.arch, in.cfg.scheduler_config, plan.tasks.at(static_cast<size_t>(index)).code,
                                plan.function + "_sub_" + std::to_string(index), bars, pool);
  // No InterruptScope is opened here, so Ctrl+C does not reach this stop flag.
  std::atomic<bool> stop{false}, error{false};
  const schedule::ScheduleResult result = scheduler.DoIt(stop, error);
  return schedule::WriteSchedulePage(path, scheduler, result);
}

}  // namespace ruvo::compile
