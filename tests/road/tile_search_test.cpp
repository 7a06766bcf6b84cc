// Models whose every output fits the tile limits at some tile size, though
// only at one pixel or beside an output that needs smaller tiles: the tile
// search gave up once an output was down to one pixel, before checking it.
// Compiled for "Simulator", they give the bytes "InterpreterHw" gives.

#include <gtest/gtest.h>

#include <string>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

const ruvo::testing::RoadCase kTileSearchCases[] = {
    // One output pixel reads 4x4 input pixels: it fits 4 rows at one pixel.
    {"PoolFittingOnlyAtOnePixel", [] {
       FloatModel m;
       return ruvo::testing::Quantize(m.Finish({m.MaxPool(m.Input({1, 64, 14, 14}), 4, 3, 2)}));
     }, "arch: VYNK104L0003", "max_tile_height: 4\nmax_tile_width: 8\n"},
    // Two outputs of one input shrink together while the dilated convolution
    // breaks a limit.
    {"OutputShrunkBesideAnotherToOnePixel", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 64, 9, 9});
       return ruvo::testing::Quantize(
           m.Finish({m.SiLU(m.Conv(x, 32, 3, 1, 2, 1, 1, false)), m.Conv(x, 16, 3, 1, 0, 2, 4, false)}));
     }, "arch: VYNT202L0001", "max_tile_height: 8\nmax_tile_width: 5\n"},
};

class TileSearch : public ::testing::TestWithParam<ruvo::testing::RoadCase> {};

TEST_P(TileSearch, SimulatorGivesTheInterpreterBytes) { ruvo::testing::ExpectRoadCaseAgrees(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Models, TileSearch, ::testing::ValuesIn(kTileSearchCases), ruvo::testing::RoadCaseName);

}  // namespace
}  // namespace ruvo::compile
