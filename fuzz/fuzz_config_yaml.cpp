// A compiler configuration text into the configuration reader and into
// Compile of a small float or quantized model, as the configured target
// takes; the artefact is then used as that target's host would.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/ccfg.h"
#include "config/ccfg_enums.h"
#include "config/scheduler_config.h"
#include "fuzz_support.h"
#include "hv_compile.h"
#include "quantizer/rvyn_quantize.h"
#include "seed_models.h"

namespace {

const ruvo::ir::Module& FloatModel() {
  static const ruvo::ir::Module model = ruvo::fuzz::FloatModels().front().module;
  return model;
}

const ruvo::ir::Module& QuantizedModel() {
  static const ruvo::ir::Module model =
      ruvo::quantizer::LoadRuvoQuantizedModule(ruvo::fuzz::QuantizedGraphBytes(FloatModel()), "f");
  return model;
}

// A "Slow" search may run its whole budget, up to 2^32 - 1 rounds per
// phase: inputs that ask for more than a few stop after the reader, so that
// each input stays short.
bool LongSearch(const ruvo::compile::SchedulerConfig& scheduler) {
  constexpr uint64_t kRounds = 1000;
  const auto pre = static_cast<uint64_t>(static_cast<unsigned>(scheduler.pre_scheduling_iterations));
  const auto main = static_cast<uint64_t>(static_cast<unsigned>(scheduler.main_scheduling_iterations));
  return static_cast<ruvo::compile::Mode>(scheduler.mode) == ruvo::compile::Mode::Slow && pre + main > kRounds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruvo::fuzz::QuietLogging();
  QuantizedModel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<compile::CCfg> cfg;
  fuzz::UseOrRefuse([&] { cfg = compile::CCfg::FromString(text); });
  if (cfg && LongSearch(cfg->scheduler_config)) return 0;
  const auto target = cfg ? compile::ExecutionTarget(cfg->target) : compile::ExecutionTarget::Interpreter;
  // The model for the target, as a host chooses it; the accelerator targets
  // take the quantized one.
  const bool quantized =
      target != compile::ExecutionTarget::Interpreter && target != compile::ExecutionTarget::Quantizer;
  fuzz::UseOrRefuse([&] {
    const auto artefact = compile::Compile(quantized ? QuantizedModel() : FloatModel(), fuzz::kVynArch, text);
    if (target == compile::ExecutionTarget::Quantizer) {
      fuzz::Quantize(artefact);
    } else {
      fuzz::CreateAndExecute(artefact);
    }
  });
  return 0;
}
