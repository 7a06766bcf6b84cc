// Models whose cut would end a subgraph on a convolution's accumulators: the
// accumulators never leave the accelerator, so every subgraph must also hold
// the act layers that read them. Compiled for "Simulator", they give the
// bytes "InterpreterHw" gives.

#include <gtest/gtest.h>

#include <string>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

const ruvo::testing::RoadCase kAccumulatorOutputsCases[] = {
    // A transposed convolution whose output no tile holds ended its region.
    {"TransposedConvReadByAResidualConv", [] {
       FloatModel m;
       const ir::Tensor d = m.TransConv(m.Input({1, 32, 7, 7}), 4, 6, 2, 1);
       return ruvo::testing::Quantize(m.Finish({m.Add(m.Conv(d, 4, 3, 1, -1, 1, 2), d)}));
     }, "arch: VYNK105L0002", "max_tile_height: 10\nmax_tile_width: 7\n"},
    {"TransposedConvBeforeAPool", [] {
       FloatModel m;
       const ir::Tensor d = m.TransConv(m.Input({1, 32, 7, 7}), 4, 6, 2, 1);
       return ruvo::testing::Quantize(m.Finish({m.MaxPool(d, 2, 1, 0)}));
     }, "arch: VYNK102L0003", "max_tile_height: 6\nmax_tile_width: 16\n"},
    // The legacy cutter separates the two chains of a forking tensor at
    // their first layers, here convolutions.
    {"LegacyCutAtTwoForkingConvs", [] {
       FloatModel m;
       const ir::Tensor p = m.MaxPool(m.Input({1, 16, 12, 12}), 3, 1, 1);
       const ir::Tensor a = m.Conv(p, 16, 3), b = m.Conv(p, 16, 3);
       const ir::Tensor left = m.Add(m.Conv(a, 16, 1), m.Conv(a, 16, 3));
       return ruvo::testing::Quantize(m.Finish({m.Add(left, m.Add(m.Conv(b, 16, 1), m.Conv(b, 16, 3)))}));
     }, "arch: VYNK101S0001", "max_tile_height: 32\nmax_tile_width: 32\nuse_legacy_sg_cutting: true\n"},
};

class AccumulatorOutputs : public ::testing::TestWithParam<ruvo::testing::RoadCase> {};

TEST_P(AccumulatorOutputs, SimulatorGivesTheInterpreterBytes) { ruvo::testing::ExpectRoadCaseAgrees(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Models, AccumulatorOutputs, ::testing::ValuesIn(kAccumulatorOutputsCases),
                         ruvo::testing::RoadCaseName);

}  // namespace
}  // namespace ruvo::compile
