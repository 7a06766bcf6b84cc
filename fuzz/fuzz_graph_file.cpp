// A graph file into RestoreFunc, then its module compiled as a host would:
// a float model for "Interpreter" and "Quantizer", a quantized one for
// "InterpreterHw"; each result is then used.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "dump_restore.h"
#include "fuzz_support.h"
#include "hv_compile.h"
#include "seed_models.h"

namespace {

const std::string& GraphPath() {
  static const std::string path = ruvo::fuzz::ProcessScratchPath("ruvo_fuzz_graph").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo;
  {
    std::ofstream file(GraphPath(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fuzz::UseOrRefuse([&] {
    ir::Module module;
    module.functions["f"] = ir::RestoreFunc(GraphPath());
    if (!fuzz::IsFloatModel(module.functions.at("f"))) {
      fuzz::CreateAndExecute(compile::Compile(module, fuzz::kVynArch, fuzz::ConfigFor("InterpreterHw")));
      return;
    }
    fuzz::UseOrRefuse([&] { fuzz::CreateAndExecute(compile::Compile(module, "", fuzz::ConfigFor("Interpreter"))); });
    fuzz::UseOrRefuse([&] { fuzz::Quantize(compile::Compile(module, "", fuzz::ConfigFor("Quantizer"))); });
  });
  return 0;
}
