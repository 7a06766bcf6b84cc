// A compiler configuration text into the configuration reader and into
// Compile of a small float and a small quantized model; each artefact is
// then used as its target's host would.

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
  const bool for_quantizer = cfg && compile::ExecutionTarget(cfg->target) == compile::ExecutionTarget::Quantizer;
  for (const ir::Module* model : {&FloatModel(), &QuantizedModel()}) {
    fuzz::UseOrRefuse([&] {
      const auto artefact = compile::Compile(*model, fuzz::kVynArch, text);
      if (for_quantizer) {
        fuzz::Quantize(artefact);
      } else {
        fuzz::CreateAndExecute(artefact);
      }
    });
  }
  return 0;
}
