// A solution checkpoint file, read where a compile resumes from it: the
// first byte picks the checkpoint ("initial" or "flattened"), the rest is
// the file. The seed model is planned once; per input its one subgraph is
// scheduled with that checkpoint loaded, so a solution the reader accepts
// is allocated, lowered, synchronised and packed for "Simulator" as a
// compile would.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread_pool/thread_pool.hpp>

#include "checkpoint_model.h"
#include "config/ccfg.h"
#include "driver/internal_compile.h"
#include "fuzz_support.h"
#include "hv_compile.h"
#include "seed_models.h"
#include "virtual/passes/pass_transform_ir.h"
#include "virtual/passes/pass_validate_input_ir.h"
#include "virtual/scheduling/checkpoint_name.h"
#include "virtual/scheduling/progress_bars.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo;
using compile::instructions::CodeEmitter;
using compile::instructions::IdGen;
using compile::instructions::VirtualInstruction;

struct Planned {
  vyn::Arch arch = vyn::Arch::FromString(fuzz::kVynArch).value();
  std::string initial_text = fuzz::CheckpointConfig("load_solution: initial");
  std::string flattened_text = fuzz::CheckpointConfig("load_solution: flattened");
  compile::CCfg load_initial = compile::CCfg::FromString(initial_text).value();
  compile::CCfg load_flattened = compile::CCfg::FromString(flattened_text).value();
  compile::CompilePlan plan;

  Planned() {
    const ir::Module& model = fuzz::CheckpointModel();
    ir::InternalModule internal = compile::PassValidateInputIr(compile::passTransformToInternalIr(model));
    plan = compile::PlanCompile(model, compile::GetInputOrder(model), internal, arch, load_initial);
  }
};

const Planned& Plan() {
  static const Planned planned;
  return planned;
}

// The task with a generator of its own, so that no input's ids depend on
// the inputs before it.
compile::SubFuncHigh FreshTask(const compile::SubFuncHigh& task) {
  compile::SubFuncHigh copy{CodeEmitter<VirtualInstruction>(std::make_shared<IdGen>(*task.code.id_gen())),
                            task.io_area, task.spill_base};
  for (const auto id : task.code) copy.code.insertAt(task.code(id), copy.code.end());
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruvo::fuzz::QuietLogging();
  // Checkpoints live in the working directory: one of this process's own
  // (corpus paths are absolute, as dev.sh gives them).
  const std::filesystem::path dir = ruvo::fuzz::ProcessScratchPath("ruvo_fuzz_checkpoint");
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  Plan();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Planned& planned = Plan();
  const bool initial = data[0] % 2 == 0;
  const compile::CCfg& config = initial ? planned.load_initial : planned.load_flattened;
  const std::string path =
      compile::schedule::CheckpointPath(fuzz::kCheckpointSubgraph, initial ? "initial" : "flattened");
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  fuzz::UseOrRefuse([&] {
    compile::schedule::ProgressBars bars;
    thread_pool::ThreadPool pool(1);
    std::atomic<bool> stop{false}, failed{false};
    std::map<std::string, compile::FuncLow> functions;
    compile::FuncLow& function = functions[planned.plan.function];
    function.identities = planned.plan.identities;
    function.subfunctions.push_back(compile::CompileSubFunction(planned.arch, config, planned.plan.function, 0,
                                                                FreshTask(planned.plan.tasks.at(0)), bars, pool,
                                                                stop, failed));
    std::map<std::string, compile::SubGraphParameters> parameters = planned.plan.parameters;
    compile::PassUpdateSubkernelParams(parameters, functions, planned.arch, config);
    compile::CompileToBytestream(functions, fuzz::kVynArch, initial ? planned.initial_text : planned.flattened_text);
  });
  std::filesystem::remove(path);
  return 0;
}
