// "Quantizer" artefact bytes into CreateQuantizer, then calibration,
// QuantizeTransform and CalculateQParams on what it accepts.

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
  ruvo::fuzz::UseOrRefuse([&] { ruvo::fuzz::Quantize(artefact); });
  return 0;
}
