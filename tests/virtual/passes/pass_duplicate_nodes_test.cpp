/*
 * Runs the two forms of the duplication pass, PassDuplicateNodes and PassDuplicateNodesF32, on
 * small graphs in which one producer feeds several consumers. The builders fix the attributes that
 * play no part in a check and leave the ids open, so an expected node can be rebuilt under its new
 * id and compared as a whole operator. The order of node ids is compared too, since a copy must
 * stand before the consumer that reads it.
 */
#include "virtual/passes/pass_duplicate_nodes.h"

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
using testing::VarNode;
using testing::ZeroPointT;

InternalOperator Pad(const std::string& out) {
  return InternalOperator{ir::Pad{T("x"), {1, 1, 1, 1}, -3.0, T(out)}};
}
InternalOperator QConv(const std::string& in, const std::string& out) {
  return InternalOperator{ir::QuantizedConv2d{{}, {}, {}, 1, 8, T(in), T("w"), ScaleT("s"),
                                              ZeroPointT("z"), ScaleT("s"), ZeroPointT("z"), T(out)}};
}
InternalOperator QTransConv(const std::string& in, const std::string& out) {
  return InternalOperator{ir::QuantizedTransConv2d{{}, {}, {}, 1, 8, T(in), T("w"), ScaleT("s"),
                                                   ZeroPointT("z"), ScaleT("s"), ZeroPointT("z"), T(out)}};
}
InternalOperator Pool(const std::string& in, const std::string& out) {
  return InternalOperator{ir::MaxPool2d{T(in), 2, 2, {2, 2}, {}, T(out)}};
}
InternalOperator BiasAdd(const std::string& bias, const std::string& out, DataType type) {
  return InternalOperator{ir::BiasAdd{T("x", {1, 8, 4, 4}, type), T(bias, {8}, type), T(out)}};
}
InternalOperator Conv(const std::string& weights, const std::string& out) {
  return InternalOperator{ir::Conv2d{{}, {}, {}, 1, 8, T("x"), T(weights, {8, 8, 1, 1}, DataType::Float32), T(out)}};
}
InternalOperator Int32Bias(const std::string& id) {
  return InternalOperator{ir::Int32VecConstant{std::vector<int32_t>(8, 5), T(id, {8}, DataType::Int32)}};
}
// Holds one value whatever dims says, even for an 8x8x1x1 weight, because the tests compare
// operators for equality and compute nothing from the data.
InternalOperator FloatConst(const std::string& id, std::vector<int32_t> dims) {
  return InternalOperator{ir::FloatVecConstant{{0.5f}, T(id, std::move(dims), DataType::Float32)}};
}

// p has three readers: c1 and m get p_dup0 and p_dup1, while the ReLU r goes on reading p itself.
// Both readers of b get a copy, yet b stays in the list. single has one reader and is left as it
// is.
TEST(DuplicateNodes, SharedPadsAndBiasesGetOneCopyPerConsumer) {
  ir::InternalModule mod = testing::ModuleOf(
      {VarNode("x"), Pad("p"), QConv("p", "c1"), InternalOperator{ir::ReLU{T("p"), T("r")}},
       Pool("p", "m"), Int32Bias("b"), BiasAdd("b", "ba1", DataType::Int32),
       BiasAdd("b", "ba2", DataType::Int32), Pad("single"), QConv("single", "c2"),
       OutputOf({"c1", "r", "m", "ba1", "ba2", "c2"})});
  // Filled in before the function is copied, so both functions start with qparams and the check
  // below that they come back empty means something.
  mod.functions.at("main").qparams = {{"x", {{0.5f, 0}}}};
  mod.functions["second"] = mod.functions.at("main");

  const auto result = PassDuplicateNodes(mod);
  for (const auto& [name, graph] : result.functions) {
    SCOPED_TRACE(name);  // numbers restart in every function
    EXPECT_EQ(NodeIds(graph), (Ids{"x", "p", "p_dup0", "c1", "r", "p_dup1", "m", "b", "b_dup0", "ba1",
                                   "b_dup1", "ba2", "single", "c2", "GraphOutputs"}));
    // A copy keeps the attributes and the input of its source; just the output id changes, and the
    // consumer right after it is rewired to that id.
    EXPECT_EQ(graph.operators[2], Pad("p_dup0"));
    EXPECT_EQ(graph.operators[3], QConv("p_dup0", "c1"));
    EXPECT_EQ(graph.operators[6], Pool("p_dup1", "m"));
    EXPECT_EQ(graph.operators[8], Int32Bias("b_dup0"));
    EXPECT_EQ(graph.operators[11], BiasAdd("b_dup1", "ba2", DataType::Int32));
    EXPECT_EQ(graph.operators[13], QConv("single", "c2"));
    EXPECT_TRUE(graph.qparams.empty());
  }
}

// The first form leaves a Pad shared by transposed convolutions and a float bias alone. The F32
// form copies float weights and float biases but keeps the Int32 bias ib shared.
TEST(DuplicateNodes, EachFormCopiesOnlyItsProducers) {
  // Shared producers that neither form copies for these consumers.
  const auto untouched = testing::ModuleOf(
      {VarNode("x"), Pad("p"), QTransConv("p", "t1"), QTransConv("p", "t2"), FloatConst("fb", {8}),
       BiasAdd("fb", "ba1", DataType::Float32), BiasAdd("fb", "ba2", DataType::Float32),
       OutputOf({"t1", "t2", "ba1", "ba2"})});
  EXPECT_EQ(OnlyGraph(PassDuplicateNodes(untouched)).operators, OnlyGraph(untouched).operators);

  const auto float_graph = testing::ModuleOf(
      {VarNode("x"), FloatConst("w", {8, 8, 1, 1}), Conv("w", "c1"), Conv("w", "c2"), FloatConst("fb", {8}),
       BiasAdd("fb", "ba1", DataType::Float32), BiasAdd("fb", "ba2", DataType::Float32), Int32Bias("ib"),
       BiasAdd("ib", "ba3", DataType::Int32), BiasAdd("ib", "ba4", DataType::Int32),
       OutputOf({"c1", "c2", "ba1", "ba2", "ba3", "ba4"})});
  const auto f32 = OnlyGraph(PassDuplicateNodesF32(float_graph));
  EXPECT_EQ(NodeIds(f32), (Ids{"x", "w", "w_dup0", "c1", "w_dup1", "c2", "fb", "fb_dup0", "ba1", "fb_dup1",
                               "ba2", "ib", "ba3", "ba4", "GraphOutputs"}));
  EXPECT_EQ(f32.operators[4], FloatConst("w_dup1", {8, 8, 1, 1}));
  EXPECT_EQ(f32.operators[5], Conv("w_dup1", "c2"));
}

// Nothing produces ghost. The graphs above leave w, s and z without producers as well and still
// pass, so it is the convolution's data input that has to be found.
TEST(DuplicateNodes, AnUnknownCandidateIsRefused) {
  const auto mod = testing::ModuleOf({QConv("ghost", "c"), OutputOf({"c"})});
  EXPECT_THROW(PassDuplicateNodes(mod), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile
