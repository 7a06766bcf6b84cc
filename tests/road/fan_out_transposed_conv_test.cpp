// A tensor read by a transposed convolution and by other layers is produced
// for the union of their needs: the transposed convolution reads its own part
// out of that tile and keeps the output part its readers asked for.

#include <gtest/gtest.h>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

const ruvo::testing::RoadCase kFanOutTransposedConvCases[] = {
    {"BesideAConvOfTheSameInput", [] {
       FloatModel m;
       const ir::Tensor c = m.Conv(m.Input({1, 16, 5, 3}), 16, 1, 1, 0, 1, 1, false);
       const ir::Tensor d = m.TransConv(c, 16, 3, 2, 0, 0, 1, 1);
       return ruvo::testing::Quantize(m.Finish({m.Conv(d, 16, 1, 1, 0, 1, 1, false), m.Conv(c, 16, 3)}), 1011766760, 2);
     }, "arch: VYNK105L0002", "max_tile_height: 64\nmax_tile_width: 64\ncompiler_workers: 1\n"},
    // Concatenated with itself, its output ends the walk from the fan-out:
    // no later convolution moved back onto the tile it was given.
    {"ConcatenatedWithItselfIntoAConv", [] {
       FloatModel m;
       const ir::Tensor c = m.Conv(m.Input({1, 1, 1, 1}), 1, 1, 1, 0, 1, 1, false);
       const ir::Tensor d = m.TransConv(c, 1, 4, 1, 1, 0, 1, 1);
       const ir::Tensor conv = m.Conv(m.Conv(m.Concat({d, d}), 1, 4, 1, 2, 1, 1, false), 1, 7, 3, 3, 1, 1, false);
       return ruvo::testing::Quantize(m.Finish({m.Concat({c, conv})}), 82722790, 3);
     }, "arch: VYNK102L0003", "max_tile_height: 64\nmax_tile_width: 64\ncompiler_workers: 1\n"},
    {"ConcatenatedWithItselfIntoAnOutput", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 1, 5, 1});
       const ir::Tensor c = m.Conv(x, 1, 1, 1, 0, 1, 1, false);
       const ir::Tensor d = m.TransConv(c, 1, 6, 1, 0, 0, 1, 1);
       return ruvo::testing::Quantize(m.Finish({m.Concat({d, d}), m.Concat({x, c})}), 1011766760, 2);
     }, "arch: VYNK105L0002", "max_tile_height: 64\nmax_tile_width: 64\ncompiler_workers: 1\n"},
    // The residual side of an add whose other side reads a wider part of the
    // same tensor: the offset the wider part gives ends at the transposed
    // convolution, whose output is the part the add reads.
    {"ResidualBesideAWiderConv", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 1, 8, 8});
       const ir::Tensor d = m.TransConv(m.Conv(x, 4, 1, 1, 0, 1, 1, false), 4, 1, 1, 0, 0, 1, 1);
       return ruvo::testing::Quantize(m.Finish({m.Add(m.Conv(x, 4, 3, 1, 1, 1, 1, false), d)}), 758179080, 2);
     }, "arch: VYNK103S0001", "max_tile_height: 64\nmax_tile_width: 5\n"},
    // The same where the input itself is read by both: it reaches the
    // transposed convolution through a conversion of its own.
    {"ResidualOfTheInputBesideAWiderConv", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 1, 8, 8});
       const ir::Tensor d = m.TransConv(x, 4, 1, 1, 0, 0, 1, 1);
       return ruvo::testing::Quantize(m.Finish({m.Add(m.Conv(x, 4, 3, 1, 1, 1, 1, false), d)}), 758179080, 2);
     }, "arch: VYNK103S0001", "max_tile_height: 64\nmax_tile_width: 5\n"},
};

class FanOutTransposedConv : public ::testing::TestWithParam<ruvo::testing::RoadCase> {};

TEST_P(FanOutTransposedConv, SimulatorGivesTheInterpreterBytes) { ruvo::testing::ExpectRoadCaseAgrees(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Models, FanOutTransposedConv, ::testing::ValuesIn(kFanOutTransposedConvCases),
                         ruvo::testing::RoadCaseName);

}  // namespace
}  // namespace ruvo::compile
