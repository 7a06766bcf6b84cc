// A compiler configuration text into the configuration reader and into
// Compile of a small float or quantized model, as the configured target
// takes; the artefact is then used as that target's host would.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ccfg.h"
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
