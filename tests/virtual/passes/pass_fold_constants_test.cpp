/*
 * Checks ExecuteConstants, which computes nodes whose operands are constants and puts an Int8
 * constant with the same output id in their place. Folding goes in sweeps, so a result can serve
 * as input to the next one, and constants that are no longer read are dropped. Expected values are
 * worked out by hand and compared as whole operators, which covers id, shape and data together.
 */
#include "virtual/passes/pass_fold_constants.h"

#include <gtest/gtest.h>

#include "support/test_ir.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalOperator;
using testing::Ids;
using testing::NodeIds;
using testing::OnlyGraph;
using testing::OutputOf;
using testing::ScaleT;
using testing::T;
using testing::ZeroPointT;

const std::vector<int32_t> kWeightDims = {4, 1, 1, 1};

// Input scale and zero point come before those of the output; swapping the pairs would invert the
// rescaling.
InternalOperator Requantize(const std::string& in, const std::string& in_scale,
                            const std::string& in_zp, const std::string& out_scale,
                            const std::string& out_zp, const std::string& out) {
  return InternalOperator{ir::Requantize{T(in, kWeightDims), ScaleT(in_scale), ZeroPointT(in_zp),
                                         ScaleT(out_scale), ZeroPointT(out_zp), T(out, kWeightDims)}};
}
InternalOperator Int8Const(const std::string& id, std::vector<int8_t> values) {
  return InternalOperator{ir::Int8VecConstant{std::move(values), T(id, kWeightDims)}};
}

TEST(ExecuteConstants, QuantizeOfAFloatConstantBecomesInt8) {
  const ir::Tensor weights = T("w", kWeightDims, DataType::Float32);
  const auto mod = testing::ModuleOf({
      InternalOperator{ir::Var{T("x", kWeightDims)}},
      InternalOperator{ir::FloatVecConstant{{1.0f, -0.5f, 0.26f, 100.0f}, weights}},
      testing::Scale("s", 0.5f),
      testing::ZeroPoint("z", 1),
      InternalOperator{ir::Quantize{weights, ScaleT("s"), ZeroPointT("z"), 0, T("q", kWeightDims)}},
      InternalOperator{ir::AddOp{T("x", kWeightDims), T("q", kWeightDims), T("a", kWeightDims)}},
      OutputOf({"a"}),
  });
  const auto graph = OnlyGraph(ExecuteConstants(mod));
  // w, s and z disappear because the quantize was their one reader. The add stays, as x is a model
  // input and has no value yet.
  EXPECT_EQ(NodeIds(graph), (Ids{"x", "q", "a", "GraphOutputs"}));
  // roundf(v / 0.5 + 1), saturated: 3, 0, roundf(1.52) = 2, 201 -> 127.
  EXPECT_EQ(graph.operators[1], Int8Const("q", {3, 0, 2, 127}));
  // Index 5 is the add in the source module. It is unchanged because q keeps its id.
  EXPECT_EQ(graph.operators[2], OnlyGraph(mod).operators[5]);
}

TEST(ExecuteConstants, AChainFoldsOneLinkPerSweep) {
  // s025 and za are read by both links, but the links fold in different sweeps, so their read
  // counts still reach zero and they are removed.
  ir::InternalModule mod = testing::ModuleOf({
      Int8Const("c", {10, -20, 3, 100}), testing::Scale("s05", 0.5f), testing::Scale("s025", 0.25f),
      testing::Scale("s1", 1.0f), testing::ZeroPoint("z0", 0), testing::ZeroPoint("za", 0),
      testing::ZeroPoint("z5", 5), Requantize("c", "s05", "z0", "s025", "za", "r1"),
      Requantize("r1", "s025", "za", "s1", "z5", "r2"),
      OutputOf({"r2"}),
  });
  mod.functions.at("main").qparams = {{"c", {{0.5f, 0}}}};
  const auto graph = OnlyGraph(ExecuteConstants(mod));
  // r1 = sat(q * 2) = 20, -40, 6, 127; r2 = even(r1 / 4) + 5 = 10, -5, 7 (1.5 -> 2), 37.
  ASSERT_EQ(NodeIds(graph), (Ids{"r2", "GraphOutputs"}));
  // Saturation happens at each link: 100 becomes 200, is cut to 127 and ends as 37. Rescaling
  // straight from 0.5 to 1.0 would give 55.
  EXPECT_EQ(graph.operators[0], Int8Const("r2", {10, -5, 7, 37}));
  EXPECT_TRUE(graph.qparams.empty());
}

TEST(ExecuteConstants, WhatStaysAndWhatIsRefused) {
  // A constant read by a model-input operator stays, and so does a constant
  // read by two nodes folding in one sweep (its count falls once per sweep).
  const auto mod = testing::ModuleOf({
      InternalOperator{ir::Var{T("x", kWeightDims)}}, Int8Const("c", {1, 2, 3, 4}),
      InternalOperator{ir::AddOp{T("x", kWeightDims), T("c", kWeightDims), T("a", kWeightDims)}},
      testing::Scale("s", 0.5f), testing::ZeroPoint("z", 0), Int8Const("shared", {-1, 0, 1, 2}),
      Requantize("shared", "s", "z", "s", "z", "r1"), Requantize("shared", "s", "z", "s", "z", "r2"),
      OutputOf({"a", "r1", "r2"}),
  });
  const auto graph = OnlyGraph(ExecuteConstants(mod));
  // s, z and shared remain even though r1 and r2 have both become constants.
  EXPECT_EQ(NodeIds(graph), (Ids{"x", "c", "a", "s", "z", "shared", "r1", "r2", "GraphOutputs"}));
  // Input and output use the same scale and zero point, so the values come through unchanged.
  EXPECT_EQ(graph.operators[6], Int8Const("r1", {-1, 0, 1, 2}));

  // Here the operands are constants but the result would be Float32, and the pass throws instead
  // of leaving the node in place.
  const auto dequantize = testing::ModuleOf({
      Int8Const("c", {1, 2, 3, 4}), testing::Scale("s", 0.5f), testing::ZeroPoint("z", 0),
      InternalOperator{ir::Dequantize{T("c", kWeightDims), ScaleT("s"), ZeroPointT("z"),
                                      T("d", kWeightDims, DataType::Float32)}},
      OutputOf({"d"}),
  });
  try {
    ExecuteConstants(dequantize);
    ADD_FAILURE() << "float result folded";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "Not supported constant type");
  }
}

}  // namespace
}  // namespace ruvo::compile
