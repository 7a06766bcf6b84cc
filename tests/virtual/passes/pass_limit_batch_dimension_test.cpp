/*
 * Checks the pass that divides the batch, the first dimension of a tensor, by a given factor. A
 * tensor's shape is stored again in each node that writes or reads it, so the tests look at the
 * copies one by one. Both the internal module form and the external graph form are covered, and
 * they differ in which copies change. The remaining tests pin down which inputs are refused and
 * with what message.
 */
#include "virtual/passes/pass_limit_batch_dimension.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/refusal.h"
#include "support/test_ir.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalOperator;
using testing::OnlyGraph;
using testing::T;

// c is read by the relu and also returned as an output, so its shape is held in three places that
// have to stay equal. The weights have 16 x 16 x 1 x 1 = 256 values whatever the batch is.
ir::InternalModule ConvModel(int32_t batch) {
  const std::vector<int32_t> dims = {batch, 16, 4, 4};
  const ir::Tensor weights = T("w", {16, 16, 1, 1}, DataType::Float32);
  return testing::ModuleOf({
      InternalOperator{ir::Var{T("x", dims, DataType::Float32)}},
      InternalOperator{ir::FloatVecConstant{std::vector<float>(256, 1.0f), weights}},
      InternalOperator{ir::Conv2d{{}, {}, {}, 1, 16, T("x", dims, DataType::Float32), weights,
                                  T("c", dims, DataType::Float32)}},
      InternalOperator{ir::ReLU{T("c", dims, DataType::Float32), T("r", dims, DataType::Float32)}},
      InternalOperator{ir::OutputNode{{T("r", dims, DataType::Float32), T("c", dims, DataType::Float32)}}},
  });
}

TEST(LimitBatchDimension, DividesEveryCopyButConstants) {
  ir::InternalModule mod = ConvModel(8);
  // Set only to see that the pass drops the quantization parameters when it divides.
  mod.functions.at("main").qparams = {{"x", {{0.5f, 0}}}};
  const auto nodes = OnlyGraph(PassLimitBatchDimension(mod, 4)).operators;
  // Batch 8 divided by 4 is 2, and the element count follows: 2 x 16 x 4 x 4 = 512.
  const ir::Shape quarter{{2, 16, 4, 4}, 4, 512};
  // The first dimension of the weights is 16 and would divide by 4 too, but it is no batch, so the
  // constant and the convolution's copy of it keep their shape.
  const ir::Shape weights{{16, 16, 1, 1}, 4, 256};
  EXPECT_EQ(nodes[0].get<ir::Var>()->output.shape, quarter);
  EXPECT_EQ(nodes[1].get<ir::FloatVecConstant>()->output.shape, weights);
  const auto& conv = *nodes[2].get<ir::Conv2d>();
  EXPECT_EQ(conv.input.shape, quarter);
  EXPECT_EQ(conv.weights.shape, weights);
  EXPECT_EQ(conv.output.shape, quarter);
  EXPECT_EQ(nodes[3].get<ir::ReLU>()->input.shape, quarter);
  EXPECT_EQ(nodes[3].get<ir::ReLU>()->output.shape, quarter);
  for (const auto& t : nodes[4].get<ir::OutputNode>()->outputs) EXPECT_EQ(t.shape, quarter);
  EXPECT_TRUE(OnlyGraph(PassLimitBatchDimension(mod, 4)).qparams.empty());
}

// Factor 1 returns the module as it was: the quantization parameters survive and two functions are
// accepted, although a factor of 2 refuses such a module.
TEST(LimitBatchDimension, FactorOneKeepsEverything) {
  ir::InternalModule mod = ConvModel(6);
  mod.functions["second"] = mod.functions.at("main");
  mod.functions.at("main").qparams = {{"x", {{0.5f, 0}}}};
  const auto result = PassLimitBatchDimension(mod, 1);
  ASSERT_EQ(result.functions.size(), 2u);
  EXPECT_EQ(result.functions.at("main").operators, mod.functions.at("main").operators);
  EXPECT_EQ(result.functions.at("main").qparams, mod.functions.at("main").qparams);
}

// In the external form only the input variable and the output node get the new shape, 8 / 2 = 4
// with 4 x 16 x 4 x 4 = 1024 elements. The relu between them keeps the full batch in both of its
// tensors.
TEST(LimitBatchDimension, ExternalFormDividesOnlyInputsAndOutputs) {
  const std::vector<int32_t> dims = {8, 16, 4, 4};
  ir::Graph graph;
  graph.operators = {ir::Operator{ir::Var{T("x", dims)}},
                     ir::Operator{ir::ReLU{T("x", dims), T("r", dims)}},
                     ir::Operator{ir::OutputNode{{T("r", dims)}}}};
  graph.qparams = {{"x", {{0.5f, 0}}}};
  const ir::Graph result = PassLimitBatchDimension(graph, 2);
  const ir::Shape half{{4, 16, 4, 4}, 4, 1024};
  EXPECT_EQ(result.operators[0].get<ir::Var>()->output.shape, half);
  EXPECT_EQ(result.operators[1], graph.operators[1]);
  EXPECT_EQ(result.operators[2].get<ir::OutputNode>()->outputs[0].shape, half);
  EXPECT_TRUE(result.qparams.empty());
}

TEST(LimitBatchDimension, Refusals) {
  ir::InternalModule two = ConvModel(8);
  two.functions["second"] = two.functions.at("main");
  EXPECT_EQ(testing::RefusalOf([&] { PassLimitBatchDimension(two, 2); }),
            "Check failed: mod.functions.size() == 1 (2 vs. 1) Received more than 1 IR functions "
            "in the module");
  // No node produces ghost, so the relu's input cannot be resolved.
  EXPECT_THROW(PassLimitBatchDimension(testing::ModuleOf({InternalOperator{ir::ReLU{T("ghost"), T("r", {2, 8, 4, 4})}}}), 2),
               std::out_of_range);
}

TEST(LimitBatchDimension, RefusesAFactorThatDoesNotDivideTheBatch) {
  // 6 % 4 leaves 2, the left value in the message.
  EXPECT_EQ(testing::RefusalOf([] { PassLimitBatchDimension(ConvModel(6), 4); }),
            "Check failed: batch % batch_factor == 0 (2 vs. 0) Number of batches 6 is not a multiple of "
            "batch_factor 4");
  // The factor is checked before the remainder is taken, as a remainder by 0 is undefined.
  EXPECT_EQ(testing::RefusalOf([] { PassLimitBatchDimension(ConvModel(8), 0); }),
            "Check failed: batch_factor > 0 (0 vs. 0) Invalid value for batch_factor. Expected >0.");
  // The factor is refused even when the graph holds no operators to divide.
  EXPECT_EQ(testing::RefusalOf([] { PassLimitBatchDimension(ir::Graph{}, -1); }),
            "Check failed: batch_factor > 0 (-1 vs. 0) Invalid value for batch_factor. Expected >0.");
}

TEST(LimitBatchDimension, InternalChecks) {
  // An empty dimension list has no first entry to divide; this is reported as an internal error
  // rather than a refusal.
  const auto scalar = testing::ModuleOf({InternalOperator{ir::Var{T("s", {})}}});
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { PassLimitBatchDimension(scalar, 2); }),
              ::testing::HasSubstr("Tensor s has no batch dimension to divide"));
}

}  // namespace
}  // namespace ruvo::compile
