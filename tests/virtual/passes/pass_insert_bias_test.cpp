/*
 * Checks the pass that puts a bias add of zeros between a convolution and the requantize reading
 * its output. ConvGraph() builds the input graph, with one or two requantizes and a choice of
 * convolution type, and the tests look up the inserted nodes by ids derived from the convolution's
 * output id.
 */
#include "virtual/passes/pass_insert_bias.h"

#include <gtest/gtest.h>

#include "support/test_graphs.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::Find;
using testing::Ids;
using testing::T;

// Shared by the convolution, its requantizes and the check on the bias add, so the tensor is the
// same wherever c appears.
const Tensor kConvOut = T("c", {1, 24, 8, 8}, DataType::Int32);

ir::Requantize RequantizeOf(const Tensor& input, const std::string& id) {
  return ir::Requantize{input, testing::ScaleT("is"), testing::ZeroPointT("iz"), testing::ScaleT("ws"),
                        testing::ZeroPointT("wz"), T(id, {1, 24, 8, 8})};
}

// x -> conv c -> requantize r (and r2 when two_readers).
template <typename ConvOp = ir::QuantizedConv2d>
InternalGraph ConvGraph(bool two_readers = false) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 24, 8, 8}));
  testing::AddQp(g, "q", 0.5f, 0);
  const Tensor w = T("w", {24, 24, 1, 1});
  // 24 x 24 x 1 x 1 weights make 576 values.
  g.operators.emplace_back(ir::Int8VecConstant{std::vector<int8_t>(576, 1), w});
  for (const char* id : {"is", "ws"}) g.operators.push_back(testing::Scale(id, 1.0f));
  for (const char* id : {"iz", "wz"}) g.operators.push_back(testing::ZeroPoint(id, 0));
  g.operators.emplace_back(testing::Conv<ConvOp>(x, w, 1, 24, kConvOut));
  g.operators.emplace_back(RequantizeOf(kConvOut, "r"));
  std::vector<Tensor> outputs{T("r", {1, 24, 8, 8})};
  if (two_readers) {
    g.operators.emplace_back(RequantizeOf(kConvOut, "r2"));
    outputs.push_back(T("r2", {1, 24, 8, 8}));
  }
  testing::AddOutputs(g, outputs);
  return g;
}

TEST(PassInsertBias, ZeroBiasBetweenConvAndRequantize) {
  const auto once = PassInsertBias(testing::ModuleOf(ConvGraph().operators));
  const InternalGraph& g = once.functions.at("main");
  const auto* bias = Find<ir::Int32VecConstant>(g, "inserted_biasadd_c_bias");
  ASSERT_NE(bias, nullptr);
  // The bias has one zero per output channel, 24 for the shape {1, 24, 8, 8}, and is Int32 like
  // the convolution's output.
  EXPECT_EQ(bias->data, std::vector<int32_t>(24, 0));
  EXPECT_EQ(bias->output, T("inserted_biasadd_c_bias", {24}, DataType::Int32));
  const auto* add = Find<ir::BiasAdd>(g, "inserted_biasadd_c_biasadd");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->data, kConvOut);
  EXPECT_EQ(add->bias.id, "inserted_biasadd_c_bias");
  EXPECT_EQ(add->output, T("inserted_biasadd_c_biasadd", {1, 24, 8, 8}, DataType::Int32));
  // The requantize keeps its id r and only its input moves to the bias add, so the graph's output
  // is still found under the same name.
  EXPECT_EQ(Find<ir::Requantize>(g, "r")->input.id, "inserted_biasadd_c_biasadd");
  // Sorted from the output: the unused "q" constants are gone.
  EXPECT_EQ(testing::NodeIds(g), (Ids{"x", "w", "is", "iz", "ws", "wz", "c", "inserted_biasadd_c_bias",
                                      "inserted_biasadd_c_biasadd", "r", "GraphOutputs"}));
  // A second run changes nothing, because the requantize now reads a bias add instead of the
  // convolution.
  EXPECT_EQ(PassInsertBias(once).functions.at("main").operators, g.operators);
}

TEST(PassInsertBias, OnlyTheFirstReaderOfAPlainConvGetsTheBias) {
  // r comes before r2 in the operator list and is the one rewired; r2 goes on reading c without a
  // bias.
  const InternalGraph g = testing::OnlyGraph(InsertBias(testing::ModuleOf(ConvGraph(true).operators)));
  EXPECT_EQ(Find<ir::Requantize>(g, "r")->input.id, "inserted_biasadd_c_biasadd");
  EXPECT_EQ(Find<ir::Requantize>(g, "r2")->input.id, "c");
  // The same graph with a transposed convolution gets no bias add at all.
  const InternalGraph trans =
      testing::OnlyGraph(InsertBias(testing::ModuleOf(ConvGraph<ir::QuantizedTransConv2d>().operators)));
  EXPECT_EQ(testing::CountOf<ir::BiasAdd>(trans), 0);
}

}  // namespace
}  // namespace ruvo::compile
