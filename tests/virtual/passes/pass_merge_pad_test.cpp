/*
 * Checks when a Pad may be folded into the layer behind it. PadGraph builds a small graph with the
 * Pad in front of a convolution, transposed convolution or max-pool. One of the two fusion passes
 * rewrites it, and ExpectFusion looks up the root and the Pad by tensor id to see which form came
 * back. Each table row also goes through the pass meant for the other kind of root, which has to
 * leave the pair alone.
 */
#include "virtual/passes/pass_merge_pad.h"

#include <type_traits>

#include <gtest/gtest.h>

#include "support/test_graphs.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::Find;
using testing::T;

struct PadCase {
  const char* name;
  double pad_value;
  ir::Padding root_padding;
  bool fused;
  // Compared when fused is true and ignored otherwise. The default fits a root with no padding of
  // its own, which ends up with exactly the Pad's amounts.
  ir::Padding want = {0, 2, 0, 2};  // the root's padding once fused
};

// x -> Pad(0, 2, 0, 2) -> root, the conv's input zero point 3.
template <typename Root>
InternalGraph PadGraph(double pad_value, ir::Padding root_padding, DataType type = DataType::Int8) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 4, 4, 4}, type));
  const Tensor padded = T("p", {1, 4, 6, 6}, type);
  g.operators.emplace_back(ir::Pad{x, {0, 2, 0, 2}, pad_value, padded});
  const Tensor out = T("out", {1, 4, 4, 4}, DataType::Int32);
  if constexpr (std::is_same_v<Root, ir::MaxPool2d>) {
    g.operators.emplace_back(ir::MaxPool2d{padded, 3, 3, {1, 1}, root_padding, out});
  } else {
    g.operators.emplace_back(ir::Int8VecConstant{std::vector<int8_t>(144, 1), T("w", {4, 4, 3, 3})});
    g.operators.push_back(testing::Scale("is", 1.0f));
    g.operators.push_back(testing::Scale("ws", 1.0f));
    // The pad value is judged against this 3. With the input scale of 1.0, a padded 0 would stand
    // for (0 - 3) * 1.0 = -3 rather than for zero.
    g.operators.emplace_back(ir::Int32VecConstant{{3}, testing::Scalar("iz", DataType::Int32)});
    g.operators.emplace_back(ir::Int32VecConstant{{0}, testing::Scalar("wz", DataType::Int32)});
    Root conv = testing::Conv<Root>(padded, T("w", {4, 4, 3, 3}), 1, 4, out);
    conv.padding = root_padding;
    g.operators.emplace_back(conv);
  }
  testing::AddOutputs(g, {out});
  return g;
}

template <typename Root>
void ExpectFusion(const ir::InternalModule& fused_module, bool fused, ir::Padding want = {0, 2, 0, 2}) {
  const InternalGraph g = testing::OnlyGraph(fused_module);
  const auto* root = Find<Root>(g, "out");
  ASSERT_NE(root, nullptr);
  // The Pad's absence and the root's input id are checked together, so a pass that rewires the
  // root but leaves the Pad behind fails here.
  EXPECT_EQ(Find<ir::Pad>(g, "p") == nullptr, fused);
  EXPECT_EQ(root->input.id, fused ? "x" : "p");
  if (fused) {
    EXPECT_EQ(root->padding, want);
  }
}

TEST(PadFusion, ConvolutionTakesThePadOnlyWhenNothingChanges) {
  // The third row adds up to {0+1, 2+1, 0+1, 2+1} = {1, 3, 1, 3}. The cropping row would sum to
  // {0, 1, 0, 2}, with nothing negative left, and is still refused: a crop in the root blocks the
  // fusion by itself.
  const PadCase kCases[] = {
      {"pad value is the zero point", 3.0, {0, 0, 0, 0}, true},
      {"other pad value", 0.0, {0, 0, 0, 0}, false},
      // Its own padding holds the zero point too: the amounts add up.
      {"conv has padding of its own", 3.0, {1, 1, 1, 1}, true, {1, 3, 1, 3}},
      {"conv crops", 3.0, {0, -1, 0, 0}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto mod = testing::ModuleOf(PadGraph<ir::QuantizedConv2d>(c.pad_value, c.root_padding).operators);
    ExpectFusion<ir::QuantizedConv2d>(passFusePadAndQConv(mod), c.fused, c.want);
    // The max-pool pass leaves convolutions alone.
    ExpectFusion<ir::QuantizedConv2d>(passFusePadAndMaxPool(mod), false);
  }
  // Transposed padding crops the output, so the pair stays.
  const auto trans = testing::ModuleOf(PadGraph<ir::QuantizedTransConv2d>(3.0, {}).operators);
  ExpectFusion<ir::QuantizedTransConv2d>(passFusePadAndQConv(trans), false);
}

TEST(PadFusion, MaxPoolTakesThePadWhenItHoldsTheTypeMinimum) {
  // A padded -128 cannot beat an int8 element, while a padded 0 would win over a window of
  // negative values.
  const PadCase kCases[] = {
      {"int8 minimum", -128.0, {0, 0, 0, 0}, true},
      {"zero", 0.0, {0, 0, 0, 0}, false},
      {"pool has padding", -128.0, {1, 0, 1, 0}, true, {1, 2, 1, 2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto mod = testing::ModuleOf(PadGraph<ir::MaxPool2d>(c.pad_value, c.root_padding).operators);
    ExpectFusion<ir::MaxPool2d>(passFusePadAndMaxPool(mod), c.fused, c.want);
    ExpectFusion<ir::MaxPool2d>(passFusePadAndQConv(mod), false);
  }
  // The 0.0 that blocks fusion for int8 is the minimum of uint8, so the tensor's type decides the
  // outcome.
  const auto unsigned_mod = testing::ModuleOf(PadGraph<ir::MaxPool2d>(0.0, {}, DataType::UInt8).operators);
  ExpectFusion<ir::MaxPool2d>(passFusePadAndMaxPool(unsigned_mod), true);
}

TEST(PadFusion, PadReadElsewhereIsNotPreserved) {
  InternalGraph g = PadGraph<ir::QuantizedConv2d>(3.0, {});
  // Relies on PadGraph appending the output node last. With "p" listed as an output too, removing
  // the Pad would leave that output without a producer, and the pass throws instead of skipping
  // the pair.
  g.operators.back() = ir::InternalOperator{ir::OutputNode{{T("out", {1, 4, 4, 4}, DataType::Int32), T("p", {1, 4, 6, 6})}}};
  EXPECT_THROW(passFusePadAndQConv(testing::ModuleOf(g.operators)), std::invalid_argument);
}

}  // namespace
}  // namespace ruvo::compile
