// An architecture text into the architecture queries and into Compile of a
// small quantized model for "InterpreterHw", whose artefact is then run.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "hv_compile.h"
#include "quantizer/rvyn_quantize.h"
#include "rvyn_arch.h"
#include "seed_models.h"

namespace {

ruvo::ir::Module& QuantizedModel() {
  static ruvo::ir::Module model = ruvo::quantizer::LoadRuvoQuantizedModule(
      ruvo::fuzz::QuantizedGraphBytes(ruvo::fuzz::FloatModels().front().module), "f");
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
  fuzz::UseOrRefuse([&] { ArchSupportsOperator(text, "TransposedConv2d"); });
  fuzz::UseOrRefuse([&] { QueryArchParameter(text, "max_weight_buffer_size"); });
  fuzz::UseOrRefuse([&] {
    fuzz::CreateAndExecute(compile::Compile(QuantizedModel(), text, fuzz::ConfigFor("InterpreterHw")));
  });
  return 0;
}
