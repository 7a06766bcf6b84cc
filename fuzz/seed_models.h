#pragma once
// Valid models built through the public API, for the fuzz targets' initial
// corpora and for the fixed models the text targets compile.

#include <string>
#include <vector>

#include "ir/ir.h"

namespace ruvo::fuzz {

inline constexpr const char* kVynArch = "arch: VYNK101S0001";
inline constexpr const char* kOlvet1Arch = "arch: \"VYNT202L0002\"";

// "target: <target>" with the tile limits every compile here uses.
std::string ConfigFor(const std::string& target);

struct NamedModule {
  std::string name;
  ir::Module module;
};

// Float models of one function "f" that the quantizer road takes end to end:
// convolutions with bias and activations, a residual add, pooling,
// concatenation, upsampling and a transposed convolution.
std::vector<NamedModule> FloatModels();

// The quantized graph's bytes of `float_model`, calibrated twice on the
// fixed calibration pattern of RunBuffers.
std::vector<uint8_t> QuantizedGraphBytes(const ir::Module& float_model);

}  // namespace ruvo::fuzz
