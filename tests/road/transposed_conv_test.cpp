// Transposed convolutions whose stride stays within their window, compiled
// for "Simulator": each row is a model that gave other bytes than
// "InterpreterHw".

#include <gtest/gtest.h>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

const ruvo::testing::RoadCase kTransposedConvCases[] = {
    // The linear conv is also a model output: the fan-out put the
    // transposed convolution's output on the 2 x 2 tile of its input.
    {"ReadBesideAModelOutput", [] {
       FloatModel m;
       const ir::Tensor conv = m.Conv(m.Input({1, 1, 2, 2}), 1, 1, 1, 0, 1, 1, false);
       return ruvo::testing::Quantize(m.Finish({m.TransConv(conv, 1, 2, 1, 0, 0, 1, 1), conv}), 480286435, 3);
     }, "arch: VYNK105L0002", "max_tile_height: 64\nmax_tile_width: 96\n"},
    // One group per channel ran on the depthwise unit, which gathers and
    // cannot scatter.
    {"DepthwiseOnTheConvolutionUnit", [] {
       FloatModel m;
       return ruvo::testing::Quantize(m.Finish({m.TransConv(m.Input({1, 3, 1, 1}), 3, 5, 1, 0, 0, 1, 3)}), 711465927, 4);
     }, "arch: VYNK103S0001", "max_tile_height: 64\nmax_tile_width: 64\n"},
    {"DepthwiseStridedOverTwoBlocks", [] {
       FloatModel m;
       const ir::Tensor conv = m.Conv(m.Input({1, 48, 5, 6}), 48, 1, 1, 0, 1, 1, false);
       return ruvo::testing::Quantize(m.Finish({m.TransConv(conv, 48, 4, 2, 1, 1, 1, 48)}));
     }, "arch: VYNK103S0001", "max_tile_height: 8\nmax_tile_width: 8\n"},
    // Wide kernel mode cut the scatter into kernel columns that shift their
    // inputs, as a gathering convolution's do.
    {"KernelColumnsStayTogether", [] {
       FloatModel m;
       return ruvo::testing::Quantize(m.Finish({m.TransConv(m.Input({1, 1, 1, 1}), 1, 4, 1, 0, 0, 1, 1)}), 444472433, 2);
     }, "arch: VYNK105L0002", "max_tile_height: 64\nmax_tile_width: 64\nscheduler_config:\n  wide_kernel_mode: true\n"},
    // Its output tile is emitted for both readers; the second emission took
    // the first sub-tile from the cache and merged it again beside a new
    // output-padding column.
    {"ReadByAConcatAndAConvOnSmallAccTiles", [] {
       FloatModel m;
       const ir::Tensor d = m.TransConv(m.Input({1, 1, 11, 1}), 16, 6, 2, 0, 1, 1, 1);
       return ruvo::testing::Quantize(m.Finish({m.Concat({d, m.Conv(d, 8, 1, 1, 0, 1, 1, false)})}), 832092400, 3);
     }, "arch: VYNK105L0002",
     "max_tile_height: 16\nmax_tile_width: 64\nuse_small_acc_mem: true\nmax_acc_tile_height: 64\nmax_acc_tile_width: 6\n"
     "compiler_workers: 1\n"},
};

class TransposedConv : public ::testing::TestWithParam<ruvo::testing::RoadCase> {};

TEST_P(TransposedConv, SimulatorGivesTheInterpreterBytes) { ruvo::testing::ExpectRoadCaseAgrees(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Models, TransposedConv, ::testing::ValuesIn(kTransposedConvCases),
                         ruvo::testing::RoadCaseName);

}  // namespace
}  // namespace ruvo::compile
