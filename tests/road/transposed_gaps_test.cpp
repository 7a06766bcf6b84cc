// Transposed convolutions with output positions no tap reaches: a stride
// beyond the kernel, or an output padding past the last tap. Those positions
// hold the empty sums; compiled for "Simulator", the models give the bytes
// "InterpreterHw" gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

// One transposed convolution to one channel, calibrated on `images` images.
ir::Module Lone(std::vector<int32_t> input, int32_t kernel, int32_t stride, int32_t output_padding,
                uint64_t seed, int images) {
  FloatModel m;
  const ir::Tensor x = m.Input(std::move(input));
  return ruvo::testing::Quantize(m.Finish({m.TransConv(x, 1, kernel, stride, 0, output_padding, 1, 1)}), seed,
                                 images);
}

// The same behind a linear 1x1 convolution to `channels` channels.
ir::Module AfterConv(std::vector<int32_t> input, int32_t channels, int32_t stride, int32_t output_padding,
                     uint64_t seed, int images) {
  FloatModel m;
  const ir::Tensor c = m.Conv(m.Input(std::move(input)), channels, 1, 1, 0, 1, 1, false);
  return ruvo::testing::Quantize(m.Finish({m.TransConv(c, 1, 1, stride, 0, output_padding, 1, 1)}), seed, images);
}

const ruvo::testing::RoadCase kTransposedGapsCases[] = {
    // The slow scheduler reorders the convolutions of one accumulator; the
    // zeros under the gaps must stay first.
    {"StrideBeyondKernelUnderSlowScheduling", [] { return Lone({1, 1, 15, 3}, 1, 2, 0, 30452884, 3); },
     "arch: VYNK105L0003", "max_tile_height: 112\nmax_tile_width: 80\nscheduler_config:\n  mode: Slow\n"},
    // The zeros and the transposed convolution read one input and one
    // weight buffer: neither a pair of wide-kernel columns nor of input slices.
    {"OutputPaddingPastTheTapsInWideKernelMode", [] { return Lone({1, 2, 1, 1}, 1, 2, 1, 684108432, 4); },
     "arch: VYNK102L0002", "max_tile_height: 64\nmax_tile_width: 64\nscheduler_config:\n  wide_kernel_mode: true\n"},
    {"StrideBeyondKernelInWideInputMode", [] { return Lone({1, 1, 2, 1}, 1, 3, 0, 9067629, 2); },
     "arch: VYNK101S0002", "max_tile_height: 96\nmax_tile_width: 112\nscheduler_config:\n  wide_input_mode: true\n"},
    // The first schedule starts the convolutions of one accumulator as they
    // become ready; the zeros under the gaps must still go first.
    {"StrideBeyondKernelUnderTheFirstSchedule", [] { return AfterConv({1, 1, 2, 1}, 56, 3, 0, 393466877, 3); },
     "arch: VYNK105L0003", "max_tile_height: 64\nmax_tile_width: 80\nscheduler_config:\n  initial_schedule: true\n"},
    {"OutputPaddingUnderTheFirstSchedule", [] { return AfterConv({1, 1, 1, 1}, 33, 2, 1, 1011766760, 2); },
     "arch: VYNK105L0002", "max_tile_height: 64\nmax_tile_width: 64\nscheduler_config:\n  initial_schedule: true\n"},
    // The last tile holds the output padding column alone.
    {"TileOfTheOutputPaddingAlone", [] { return Lone({1, 1, 7, 7}, 4, 2, 1, 711444169, 2); },
     "arch: VYNK105L0003", "max_tile_height: 64\nmax_tile_width: 16\n"},
    // The last accumulator sub-tile holds the output padding row alone.
    {"SubTileOfTheOutputPaddingAlone", [] { return Lone({1, 1, 4, 1}, 2, 2, 1, 116870298, 4); },
     "arch: VYNK103S0001",
     "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\nmax_acc_tile_height: 8\nmax_acc_tile_width: 64\n"},
};

class TransposedGaps : public ::testing::TestWithParam<ruvo::testing::RoadCase> {};

TEST_P(TransposedGaps, SimulatorGivesTheInterpreterBytes) { ruvo::testing::ExpectRoadCaseAgrees(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Models, TransposedGaps, ::testing::ValuesIn(kTransposedGapsCases),
                         ruvo::testing::RoadCaseName);

}  // namespace
}  // namespace ruvo::compile
