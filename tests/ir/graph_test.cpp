#include "ir/ir.h"

#include <gtest/gtest.h>

namespace ruvo::ir {
namespace {

TEST(OperatorUnion, AlternativeIndicesFollowTheStoredOrder) {
  EXPECT_EQ(InternalOperator{ActRegular{}}.index(), 17);
  EXPECT_EQ(InternalOperator{ActResidual{}}.index(), 18);
  EXPECT_EQ(Operator{Upsampling{}}.index(), 17);
  EXPECT_EQ(InternalOperator{Upsampling{}}.index(), 19);
  EXPECT_EQ(InternalOperator{OutputNode{}}.index(), 20);
  EXPECT_EQ(InternalOperator{MinMaxObserver{}}.index(), 30);
  EXPECT_EQ(InternalOperator{MovingAvgObserver{}}.index(), 31);
  EXPECT_EQ(InternalOperator{HistogramObserver{}}.index(), 32);
  EXPECT_EQ(InternalOperator{LeakyReLUFp{}}.index(), 33);
  EXPECT_EQ(Operator{LeakyReLUFp{}}.index(), 28);
  EXPECT_EQ(InternalOperator{QuantizedTransConv2d{}}.index(), 38);
  EXPECT_EQ(Operator{QuantizedTransConv2d{}}.index(), 33);
  EXPECT_EQ(InternalOperator{}.index(), -1);
  EXPECT_EQ(Operator{}.index(), -1);
}

TEST(OperatorRecords, DefaultsAreZeroButTheScale) {
  const Conv2d conv{};
  EXPECT_EQ(conv.dilations, (Dilations{0, 0}));
  EXPECT_EQ(conv.strides, (Strides{0, 0}));
  EXPECT_EQ(conv.groups, 0);
  EXPECT_EQ(conv.outputChannels, 0);
  EXPECT_EQ(Tensor{}.type, DataType::UInt8);
  EXPECT_EQ(QuantizationParameter{}.scale, 1.0f);
  EXPECT_EQ(QuantizationParameter{}.zero_point, 0);
}

TEST(OperatorRecords, ObserversCarryTheirSettingsFromTheBase) {
  HistogramObserver h;
  h.input.id = "x";
  h.output.id = "x_observed";
  h.mode = QuantizationMode::PER_TENSOR;
  h.reduce_range = true;
  const InternalOperator node{h};
  ASSERT_TRUE(node.is<HistogramObserver>());
  EXPECT_EQ(node.get<HistogramObserver>()->output.id, "x_observed");
  EXPECT_TRUE(node.get<HistogramObserver>()->reduce_range);

  MinMaxObserver a;
  MovingAvgObserver b;
  EXPECT_NE(InternalOperator{a}.index(), InternalOperator{b}.index());
}

TEST(OperatorUnion, CopiesCompareEqual) {
  Concatenate concat{{Tensor{DataType::Int8, {{1, 2}, 2, 2}, "a"}}, 1, Tensor{DataType::Int8, {}, "c"}};
  const InternalOperator node{concat};
  const InternalOperator copy = node;
  EXPECT_EQ(copy.index(), node.index());
  EXPECT_TRUE(copy == node);
  concat.axis = 2;
  EXPECT_FALSE(InternalOperator{concat} == node);
  EXPECT_TRUE(InternalOperator{} == InternalOperator{});
}

TEST(InternalGraph, AddNumbersConstantsWithOneCounter) {
  InternalGraph g;
  const Shape s{{2}, 1, 2};
  EXPECT_EQ(g.Add<FloatVecConstant>("MeanWeights", DataType::Float32, s, std::vector<float>{1, 2}).id,
            "MeanWeights0");
  EXPECT_EQ(g.Add<Int32VecConstant>("MeanBias", DataType::Int32, s, std::vector<int32_t>{1, 2}).id,
            "MeanBias1");
  const std::vector<float> values{3, 4};
  const Tensor w = g.Add<FloatVecConstant>("MeanWeights", DataType::Float32, s, values);
  EXPECT_EQ(w.id, "MeanWeights2");
  EXPECT_EQ(values.size(), 2u);  // copied, not taken
  ASSERT_EQ(g.operators.size(), 3u);
  EXPECT_EQ(g.operators[1].index(), 2);
  EXPECT_EQ(g.operators[2].get<FloatVecConstant>()->data, values);
  EXPECT_EQ(g.operators[2].get<FloatVecConstant>()->output, w);
  EXPECT_EQ(g.Add<Int8VecConstant>("W", DataType::Int8, s, std::vector<int8_t>{1, 2}).id, "W3");
  EXPECT_EQ(g.operators.back().index(), 16);
}

TEST(InternalGraph, AddInt32VecOfNoValues) {
  InternalGraph g;
  const Tensor t = g.AddInt32Vec({});
  EXPECT_EQ(t.id, "Int32VecConstant0");
  EXPECT_EQ(t.type, DataType::Int32);
  EXPECT_EQ(t.shape, (Shape{{0}, 1, 0}));
  ASSERT_EQ(g.operators.size(), 1u);
  EXPECT_TRUE(g.operators[0].get<Int32VecConstant>()->data.empty());
}

TEST(InternalGraph, CopiesCountSeparatelyFromTheSameValue) {
  InternalGraph g;
  g.AddInt32Vec({1});
  InternalGraph copy = g;
  EXPECT_EQ(g.AddInt32Vec({2}).id, copy.AddInt32Vec({3}).id);
}

TEST(InternalGraph, AddSkipsIdsTheGraphAlreadyHolds) {
  // A graph read back from storage counts from 0 again.
  InternalGraph g;
  g.operators.emplace_back(Int32VecConstant{{5}, Tensor{DataType::Int32, {{1}, 1, 1}, "Int32VecConstant0"}});
  g.operators.emplace_back(Var{Tensor{DataType::Int8, {}, "Int32VecConstant1"}});
  EXPECT_EQ(g.AddInt32Vec({7}).id, "Int32VecConstant2");
  EXPECT_EQ(g.id_counter, 3);
}

TEST(InternalGraph, GetInputsListsVarsInNodeOrder) {
  InternalGraph g;
  EXPECT_TRUE(g.GetInputs().empty());
  g.operators.emplace_back(Var{Tensor{DataType::Float32, {}, "b"}});
  g.operators.emplace_back(ReLU{Tensor{DataType::Float32, {}, "b"}, Tensor{DataType::Float32, {}, "r"}});
  g.operators.emplace_back(Var{Tensor{DataType::Float32, {}, "a"}});
  g.operators.emplace_back(OutputNode{});
  EXPECT_EQ(g.GetInputs(), (std::vector<std::string>{"b", "a"}));
}

TEST(InternalModule, AddFunctionRefusesASecondFunctionOfTheSameName) {
  InternalModule m;
  InternalGraph& f = m.AddFunction("f");
  EXPECT_TRUE(f.operators.empty());
  EXPECT_EQ(f.id_counter, 0);
  f.AddInt32Vec({1});
  try {
    m.AddFunction("f");
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Function already exists in this Module: f");
  }
  EXPECT_EQ(m.functions.at("f").operators.size(), 1u);
}

}  // namespace
}  // namespace ruvo::ir
