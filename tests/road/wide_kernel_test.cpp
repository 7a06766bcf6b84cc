// Wide-kernel mode runs a convolution as one-column convolutions that
// accumulate. On a map narrower than the kernel's reach past it, the last
// columns read only right padding. Compiled for "Simulator", the models give
// the bytes "InterpreterHw" gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

// A 1x1 convolution, then the wide one to two channels, over a one-channel
// map of height x 1.
ir::Module OneColumn(int32_t height, int32_t kernel, int32_t pad) {
  FloatModel m;
  const ir::Tensor c = m.Conv(m.Input({1, 1, height, 1}), 1, 1, 1, 0, 1, 1, false);
  return ruvo::testing::Quantize(m.Finish({m.Conv(c, 2, kernel, 1, pad, 1, 1, false)}), 944488939, 2);
}

constexpr const char* kWide =
    "max_tile_height: 64\nmax_tile_width: 96\nscheduler_config:\n  wide_kernel_mode: true\n";

const ruvo::testing::RoadCase kWideKernelCases[] = {
    // One tap per output pixel; the last kernel columns see only padding.
    {"EvenKernelOverOnePixel", [] { return OneColumn(1, 6, 3); }, "arch: VYNT202L0002", kWide},
    {"OddKernelOverOnePixel", [] { return OneColumn(1, 5, 2); }, "arch: VYNT202L0002", kWide},
    {"EvenKernelOverAColumn", [] { return OneColumn(4, 6, 3); }, "arch: VYNT202L0002", kWide},
};

class WideKernel : public ::testing::TestWithParam<ruvo::testing::RoadCase> {};

TEST_P(WideKernel, SimulatorGivesTheInterpreterBytes) { ruvo::testing::ExpectRoadCaseAgrees(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Models, WideKernel, ::testing::ValuesIn(kWideKernelCases), ruvo::testing::RoadCaseName);

}  // namespace
}  // namespace ruvo::compile
