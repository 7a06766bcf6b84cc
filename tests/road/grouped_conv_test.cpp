// Grouped and depthwise-multiplier convolutions on the accelerator road: the
// groups that the block mapping reaches, those it does not (compiled as plain
// convolutions), and dilated groups.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo {
namespace {

using testing::FloatModel;

constexpr const char* kK101 = "arch: VYNK101S0001";  // 32 lanes
constexpr const char* kK102 = "arch: VYNK102L0003";  // 64 lanes

struct GroupedConvCase {
  const char* name;
  const char* arch;
  std::function<ir::Module()> model;
};

// Groups of 6 outputs over 4 inputs: 32-lane blocks hold several groups.
ir::Module DilatedGroupsUnderTheLanes() {
  FloatModel m;
  const auto x = m.Input({1, 16, 15, 10});
  const auto conv = m.SiLU(m.Conv(x, 24, 2, 1, 3, 3, 4, false));
  return testing::Quantize(m.Finish({m.Upsample(conv, "nearest_neighbor", "asymmetric")}));
}

// Output block 1 needs inputs 24 to 47, across two input blocks.
ir::Module GroupsAcrossInputBlocks() {
  FloatModel m;
  const auto x = m.Input({3, 48, 6, 6});
  const auto narrow = m.Conv(x, 4, 6, 1, 3, 1, 2, false);
  const auto wide = m.Conv(x, 64, 2, 1, 1, 1, 2);
  return testing::Quantize(m.Finish({narrow, wide}));
}

// Eight groups of 4 inputs and 6 outputs after a pooling.
ir::Module GroupsAfterPooling() {
  FloatModel m;
  const auto x = m.Input({1, 32, 16, 4});
  const auto pool = m.MaxPool(x, 4, 3, 0);
  return testing::Quantize(m.Finish({m.Conv(pool, 48, 1, 1, 0, 1, 8, false)}));
}

// Three outputs per input channel, dilated.
ir::Module DilatedChannelMultiplier() {
  FloatModel m;
  const auto x = m.Input({1, 24, 6, 4});
  return testing::Quantize(m.Finish({m.Conv(x, 72, 2, 1, 2, 2, 24, false)}));
}

// A transposed convolution whose second group straddles two input blocks.
ir::Module TransposedGroupsAcrossInputBlocks() {
  FloatModel m;
  const auto x = m.Conv(m.Input({1, 48, 4, 4}), 48, 1);
  return testing::Quantize(m.Finish({m.TransConv(x, 64, 2, 2, 0, 0, 1, 2)}));
}

TEST(GroupedConvRoad, SimulatorAgreesWithTheInterpreter) {
  const GroupedConvCase kCases[] = {
      {"dilated groups under the lanes", kK101, DilatedGroupsUnderTheLanes},
      {"groups across input blocks", kK101, GroupsAcrossInputBlocks},
      {"groups after pooling", kK102, GroupsAfterPooling},
      {"dilated channel multiplier", kK102, DilatedChannelMultiplier},
      {"transposed groups across input blocks", kK101, TransposedGroupsAcrossInputBlocks},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ExpectSameAsInterpreter(c.model(), c.arch, "");
  }
}

}  // namespace
}  // namespace ruvo
