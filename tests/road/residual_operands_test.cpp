// Residual adds whose operands only the ActResidual's second input can take:
// a concatenation, or a clip the act unit leaves for a layer of its own.
// They compile for "Simulator" and give the bytes "InterpreterHw" gives.

#include <gtest/gtest.h>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

// A clip from -1 to 1 stays a Clip after its convolution's act layer.
ir::Tensor ClippedConv(FloatModel& m, const ir::Tensor& x) {
  return m.HardTanh(m.Conv(x, 16, 3, 1, 1, 1, 1, false), -1, 1);
}

const ruvo::testing::RoadCase kResidualOperandsCases[] = {
    {"ClipAddedToItself", [] {
       FloatModel m;
       const ir::Tensor t = m.HardTanh(m.Conv(m.Input({1, 1, 9, 9}), 1, 5, 1, 0, 1, 1, false), -1, 1);
       return ruvo::testing::Quantize(m.Finish({m.Add(t, t)}), 961033240, 2);
     }, "arch: VYNK106L0001", "max_tile_height: 64\nmax_tile_width: 64\n"},
    {"ClipPlusAConvOfIt", [] {
       FloatModel m;
       const ir::Tensor t = ClippedConv(m, m.Input({1, 16, 10, 10}));
       return ruvo::testing::Quantize(m.Finish({m.Relu(m.Add(t, m.Conv(t, 16, 3, 1, 1, 1, 1, false)))}));
     }, "arch: VYNK101S0001", "max_tile_height: 8\nmax_tile_width: 8\n"},
    // The clip, read by the add alone, is the lhs: the rhs is the act side.
    {"ClipReadOnceAsLhs", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 16, 10, 10});
       return ruvo::testing::Quantize(m.Finish({m.Add(ClippedConv(m, x), m.Conv(x, 16, 3))}));
     }, "arch: VYNT202L0002", "max_tile_height: 8\nmax_tile_width: 8\n"},
    // Parts of whole lanes need no packing: the add reads the concatenation.
    {"ConcatOfWholeLanes", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 64, 10, 10});
       const ir::Tensor cat = m.Concat({x, m.Conv(x, 64, 3)});
       return ruvo::testing::Quantize(m.Finish({m.Relu(m.Add(m.Conv(cat, 128, 3, 1, 1, 1, 1, false), cat))}));
     }, "arch: VYNK102L0003", "max_tile_height: 8\nmax_tile_width: 8\n"},
};

class ResidualOperands : public ::testing::TestWithParam<ruvo::testing::RoadCase> {};

TEST_P(ResidualOperands, SimulatorGivesTheInterpreterBytes) { ruvo::testing::ExpectRoadCaseAgrees(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Models, ResidualOperands, ::testing::ValuesIn(kResidualOperandsCases),
                         ruvo::testing::RoadCaseName);

}  // namespace
}  // namespace ruvo::compile
