/*
 * Both checks throw with the offending value in the message; RecordBytes also hands back the
 * narrowed count, so a builder can wrap an allocation size in it directly.
 */
#include "virtual/params/layer_param_checks.h"

#include <limits>
#include <stdexcept>

namespace ruvo::compile {

void RequireParameterArch(const vyn::Arch& arch) {
  if (arch.channels < 1) {
    throw std::invalid_argument("Arch channels must be at least 1, got " +
                                std::to_string(arch.channels));
  }
  if (arch.w_width != 8) {
    throw std::invalid_argument("Arch w_width must be 8 for layer parameters, got " +
                                std::to_string(arch.w_width));
  }
}

// The caller must form n in 64 bits, or it can wrap before this test sees it.
int32_t RecordBytes(int64_t n, const std::string& what) {
  if (n < 0 || n > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("Parameters of '" + what + "' need " + std::to_string(n) +
                                " bytes, more than an int32 offset reaches");
  }
  return static_cast<int32_t>(n);
}

}  // namespace ruvo::compile
