// Artefact bytes into CreateExecutor, then one Execute of what it accepts.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> artefact(data, data + size);
  ruvo::fuzz::UseOrRefuse([&] { ruvo::fuzz::CreateAndExecute(artefact); });
  return 0;
}
