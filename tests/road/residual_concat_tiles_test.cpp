// A residual add reads a concatenation beside a reader that needs a halo of
// the same input: the parts of the concatenation lie in tiles of their own
// producers, some of them widened for that reader, and the act reads its
// tile inside each part's tile.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

// Add(Conv3x3(x), Concat({part, Conv1x1(x)})), the concatenation as wide as
// the 3x3 convolution's output.
ir::Module BesideAHalo(std::vector<int32_t> shape, bool part_is_conv) {
  FloatModel m;
  const ir::Tensor x = m.Input(shape);
  const int32_t channels = shape.at(1);
  const ir::Tensor part = part_is_conv ? m.Relu(m.Conv(x, channels, 1, 1, 0, 1, 1, false)) : x;
  const ir::Tensor cat = m.Concat({part, m.Conv(x, channels, 1, 1, 0, 1, 1, false)});
  const ir::Tensor wide = m.Conv(part, 2 * channels, 3, 1, 1, 1, 1, false);
  return ruvo::testing::Quantize(m.Finish({m.Add(wide, cat)}), 1, 2);
}

const ruvo::testing::RoadCase kResidualConcatTilesCases[] = {
    // Packed into one lane block by a convolution after the requantized input.
    {"PackedPartsAcross", [] { return BesideAHalo({1, 1, 1, 4}, false); }, "arch: VYNK102L0001",
     "max_tile_height: 64\nmax_tile_width: 3\ncompiler_workers: 1\n"},
    {"PackedPartsDown", [] { return BesideAHalo({1, 1, 4, 1}, false); }, "arch: VYNK102L0001",
     "max_tile_height: 3\nmax_tile_width: 64\ncompiler_workers: 1\n"},
    // Whole lanes: the act reads each part where its producer left it.
    {"WholeLaneParts", [] { return BesideAHalo({1, 64, 4, 4}, false); }, "arch: VYNK102L0001",
     "max_tile_height: 3\nmax_tile_width: 3\ncompiler_workers: 1\n"},
    // The part itself is the tensor the 3x3 convolution reads.
    {"PartReadWithAHalo", [] { return BesideAHalo({1, 1, 1, 4}, true); }, "arch: VYNK102L0001",
     "max_tile_height: 64\nmax_tile_width: 3\ncompiler_workers: 1\n"},
};

class ResidualConcatTiles : public ::testing::TestWithParam<ruvo::testing::RoadCase> {};

TEST_P(ResidualConcatTiles, SimulatorGivesTheInterpreterBytes) { ruvo::testing::ExpectRoadCaseAgrees(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Models, ResidualConcatTiles, ::testing::ValuesIn(kResidualConcatTilesCases),
                         ruvo::testing::RoadCaseName);

}  // namespace
}  // namespace ruvo::compile
