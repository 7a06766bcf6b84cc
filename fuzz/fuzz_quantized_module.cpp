// Quantized graph bytes into LoadRuvoQuantizedModule, then the module
// compiled for "InterpreterHw" in both arithmetics and run.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "hv_compile.h"
#include "quantizer/rvyn_quantize.h"
#include "seed_models.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo;
  const std::vector<uint8_t> bytes(data, data + size);
  fuzz::UseOrRefuse([&] {
    const ir::Module module = quantizer::LoadRuvoQuantizedModule(bytes, "f");
    for (const char* arch : {fuzz::kVynArch, fuzz::kOlvet1Arch}) {
      fuzz::UseOrRefuse([&] {
        fuzz::CreateAndExecute(compile::Compile(module, arch, fuzz::ConfigFor("InterpreterHw")));
      });
    }
  });
  return 0;
}
