/*
 * Converts modules between the external and the internal operator unions and checks that nothing
 * is lost on the way. The first test builds a graph with every external kind, converts it inward,
 * compares the alternative indices and converts it back. The others cover empty modules and the
 * nodes that the outward conversion refuses.
 */
#include "virtual/passes/pass_transform_ir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/refusal.h"
#include "support/test_ir.h"
#include "virtual/rewrite/output_tensor.h"

namespace ruvo::compile {
namespace {

using testing::T;

// External alternative index -> internal alternative index, from the two unions.
constexpr int32_t kInternalIndexOf[34] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,  // Var .. Int8VecConstant
    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,                          // Upsampling .. UpsamplingFp
    33, 34, 35, 36, 37, 38};                                             // LeakyReLUFp .. QTransConv

TEST(TransformIr, EveryExternalKindRoundTrips) {
  ir::Module mod;
  auto& graph = mod.functions["f"];
  for (int32_t i = 0; i < 34; ++i) {
    ir::Operator node;
    node.Become(i);
    // An output node has a list of tensors instead of one output, so it is filled separately. The
    // other kinds get an id made from their index, which makes mixed-up nodes compare unequal.
    if (auto* out = node.get<ir::OutputNode>()) {
      out->outputs = {T("a"), T("b")};
    } else {
      *OutputTensorOf(node) = T("t" + std::to_string(i));
    }
    graph.operators.push_back(node);
  }
  graph.operators.emplace_back();  // an empty node stays empty internally
  // One entry names no tensor of the graph and one holds two pairs; both must be carried over as
  // they are.
  graph.qparams = {{"not_a_tensor", {{0.5f, 3}}}, {"t1", {{0.25f, 0}, {0.125f, 1}}}};

  const ir::InternalModule internal = passTransformToInternalIr(mod);
  const auto& converted = internal.functions.at("f");
  ASSERT_EQ(converted.operators.size(), 35u);
  for (int32_t i = 0; i < 34; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(converted.operators[i].index(), kInternalIndexOf[i]);
  }
  EXPECT_TRUE(converted.operators.back().empty());
  EXPECT_EQ(converted.qparams, graph.qparams);
  EXPECT_EQ(converted.id_counter, 0);

  // The outward conversion throws on an empty node, so it is dropped from a copy here and from the
  // expected graph below.
  auto without_empty = internal;
  without_empty.functions.at("f").operators.pop_back();
  const ir::Module back = passTransformToExternalIr(without_empty);
  graph.operators.pop_back();
  ASSERT_EQ(back.functions.size(), 1u);
  EXPECT_EQ(back.functions.at("f").operators, graph.operators);
  EXPECT_EQ(back.functions.at("f").qparams, graph.qparams);
}

TEST(TransformIr, EmptyModulesAndGraphs) {
  EXPECT_TRUE(passTransformToInternalIr(ir::Module{}).functions.empty());
  EXPECT_TRUE(passTransformToExternalIr(ir::InternalModule{}).functions.empty());
  ir::Module mod;
  mod.functions["b"].qparams = {{"x", {{2.0f, 1}}}};
  // Indexing alone creates the function "a" with an empty graph, which must still be counted after
  // the conversion.
  mod.functions["a"];
  const auto internal = passTransformToInternalIr(mod);
  ASSERT_EQ(internal.functions.size(), 2u);
  EXPECT_TRUE(internal.functions.at("b").operators.empty());
  EXPECT_EQ(internal.functions.at("b").qparams, mod.functions["b"].qparams);
}

TEST(TransformIr, InternalOnlyNodesHaveNoExternalForm) {
  // The message names the offending kind, and an empty node gets a wording of its own.
  const auto act = testing::ModuleOf({ir::InternalOperator{ir::ActRegular{}}});
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { passTransformToExternalIr(act); }),
              ::testing::HasSubstr("Cannot CastToExternal IR operation: ActReg"));
  const auto empty = testing::ModuleOf({ir::InternalOperator{}});
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { passTransformToExternalIr(empty); }),
              ::testing::HasSubstr("Cannot CastToExternal IR operation: empty node"));
}

}  // namespace
}  // namespace ruvo::compile
