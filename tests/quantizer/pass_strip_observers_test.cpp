/*
 * Builds small graphs, runs PassAddQuantizerObservers over them and checks that PassStripObservers
 * gives back the node list it started from. Comparing whole node lists covers operators, their
 * order and the tensor ids they refer to. The last test passes a graph holding a Cast, which the
 * pass must refuse with std::invalid_argument.
 */
#include "quantizer/pass_strip_observers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_builders.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "support/refusal.h"

namespace ruvo::quantizer {
namespace {

using namespace testing;

TEST(PassStripObservers, UndoesObserverInsertion) {
  const auto x = F("x"), w = F("w", {2, 2, 3, 3}), c = F("c"), a = F("a"), u = F("u"), s = F("s");
  ir::UpsamplingFp up;
  up.input = a;
  up.method = "nearest";
  up.output = u;
  // The zero-filled constant has 36 values to match w's shape, 2 * 2 * 3 * 3.
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(36), w},
                            Conv(x, w, c), ir::AddOp{c, x, a}, up, ir::SiLUFp{u, s},
                            ir::Concatenate{{s, u}, 1, F("k", {1, 4, 4, 4})},
                            ir::OutputNode{{F("k", {1, 4, 4, 4}), c}});
  const auto observed = PassAddQuantizerObservers(mod);
  // Without this check the comparison below would also pass if insertion and stripping both did
  // nothing.
  ASSERT_NE(Nodes(observed).size(), Nodes(mod).size());
  EXPECT_EQ(Nodes(PassStripObservers(observed)), Nodes(mod));
}

// Only ids that an observer wrote are mapped back: a model tensor whose own
// name ends in the suffix keeps it.
TEST(PassStripObservers, KeepsModelTensorsNamedLikeObserverOutputs) {
  const auto x = F("x_observed"), r = F("r");
  const auto mod = ModuleOf(ir::Var{x}, ir::ReLU{x, r}, ir::OutputNode{{r}});
  const auto stripped = PassStripObservers(PassAddQuantizerObservers(mod));
  EXPECT_EQ(Nodes(stripped), Nodes(mod));
}

TEST(PassStripObserversDeath, RefusesQuantizedNodes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto x = F("x");
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassStripObservers(ModuleOf(ir::Var{x}, ir::Cast{x, F("y")})); }),
              ::testing::ContainsRegex("Observer stripping for node Cast not supported"));
}

}  // namespace
}  // namespace ruvo::quantizer
