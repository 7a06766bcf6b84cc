// Residual blocks whose shortcut is a linear convolution c that also feeds
// the block's own convolution: add(c, conv(c)). Folding the add into c's act
// kept c's accumulator open across conv(c), so the act unit had to run c's
// two acts on both sides of conv(c)'s act, and scheduling could not progress.

#include <gtest/gtest.h>

#include <string>

#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;

struct ProgressCase {
  const char* name;
  ir::Module (*build)();
  const char* arch;
  const char* tiles;
};

// The differential harness's seed 46: the shortcut block behind a clipped
// convolution of a concatenation.
ir::Module ShortcutBehindConcat() {
  FloatModel m;
  const ir::Tensor x = m.Input({1, 16, 7, 7});
  const ir::Tensor cat = m.Concat({m.Conv(x, 3, 1, 1, 0, 1, 1, false), x});
  const ir::Tensor clipped = m.HardTanh(m.Conv(cat, 3, 6, 1, 1, 1, 1, false), 0.0f, 0.5f);
  const ir::Tensor c = m.Conv(clipped, 48, 6, 1, 3, 1, 1, false);
  const ir::Tensor sum = m.Add(c, m.Conv(c, 48, 3, 1, -1, 1, 1, false));
  return ruvo::testing::Quantize(m.Finish({clipped, m.MaxPool(sum, 7, 2, 3), sum}));
}

const char* const kTiles8 = "max_tile_height: 8\nmax_tile_width: 8\n";
const char* const kTiles64 = "max_tile_height: 64\nmax_tile_width: 64\n";

const ProgressCase kSchedulingProgressCases[] = {
    {"shortcut behind a concat", ShortcutBehindConcat, "arch: VYNK101S0001", kTiles8},
    {"shortcut behind a concat, 64x64 tiles", ShortcutBehindConcat, "arch: VYNK103S0001", kTiles64},
};

TEST(SchedulingProgressRoad, SimulatorGivesTheInterpretersBytes) {
  for (const ProgressCase& c : kSchedulingProgressCases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.arch);
    try {
      ruvo::testing::ExpectSameAsInterpreter(c.build(), c.arch, "", c.tiles);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace
}  // namespace ruvo::compile
