/*
 * Runs the quantized interpreter's integer operators one node at a time and checks their results
 * and the messages of their refusals. SingleNodes feeds constants to the interpreter as nodes of
 * their own, and each call returns the output tensor, which the next record takes as its input.
 * Values then reads the result back from the interpreter's outputs by tensor id. The last test
 * binds a whole graph instead, because there the refusal comes when the interpreter is created and
 * not when a node runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "support/interpreter_graphs.h"
#include "support/refusal.h"

namespace ruvo::execute::interpreter {
namespace {

using compile::ExecutionTarget;
using test::MakeTensor;

// An empty quantized interpreter fed with constants and one node at a time;
// the records stay where they are while it runs.
class SingleNodes {
 public:
  // Unsigned bytes come in as int8_t with the same bits, so -6 with type UInt8 stands for 250 and
  // -1 for 255.
  ir::Tensor Bytes(const std::string& id, std::vector<int32_t> dims, std::vector<int8_t> v,
                   ir::DataType type) {
    return Run(ir::Int8VecConstant{std::move(v), MakeTensor(id, std::move(dims), type)});
  }
  ir::Tensor Ints(const std::string& id, std::vector<int32_t> dims, std::vector<int32_t> v) {
    return Run(ir::Int32VecConstant{std::move(v), MakeTensor(id, std::move(dims), ir::DataType::Int32)});
  }
  ir::Tensor Floats(const std::string& id, std::vector<int32_t> dims, std::vector<float> v) {
    return Run(ir::FloatVecConstant{std::move(v), MakeTensor(id, std::move(dims))});
  }

  template <typename T, typename Record>
  std::vector<int> Values(const Record& record) {
    Run(record);
    // The stored pointer carries no element type, so T has to match the type of the output tensor;
    // nothing here checks it. Widening to int also lets a failed comparison print numbers instead
    // of characters.
    const auto* data = static_cast<const T*>(interpreter_.outputs.at(record.output.id));
    return std::vector<int>(data, data + record.output.shape.size);
  }

  template <typename Record>
  ir::Tensor Run(const Record& record) {
    // Each record gets its own allocation, so growing the vector moves the pointers but not the
    // records. The record is stored before it runs, so it stays in the list even when the
    // interpreter refuses it, and the same object can go on to run other nodes.
    nodes_.push_back(std::make_unique<ir::InternalOperator>(record));
    interpreter_.RunOnOperator(*nodes_.back());
    return record.output;
  }

 private:
  QtzInterpreter interpreter_;
  std::vector<std::unique_ptr<ir::InternalOperator>> nodes_;
};

TEST(IntegerOpImpls, ClipBoundsSaturateIntoTheType) {
  SingleNodes s;
  const ir::Tensor x = s.Bytes("x", {1, 1, 1, 4}, {1, 3, -6, -1}, ir::DataType::UInt8);  // 1 3 250 255
  // [2.9, 250.7] truncates to [2, 250]; a maximum of 300 saturates to 255
  // instead of keeping its low 8 bits (44).
  EXPECT_EQ(s.Values<uint8_t>(ir::Clip{2.9f, 250.7f, x, MakeTensor("c", {1, 1, 1, 4}, ir::DataType::UInt8)}),
            (std::vector<int>{2, 3, 250, 250}));
  // The lower bound -5 saturates to 0. If it kept its low 8 bits it would become 251 and lift the
  // 1, the 3 and the 250.
  EXPECT_EQ(s.Values<uint8_t>(ir::Clip{-5.0f, 300.0f, x, MakeTensor("d", {1, 1, 1, 4}, ir::DataType::UInt8)}),
            (std::vector<int>{1, 3, 250, 255}));
}

TEST(IntegerOpImpls, QuantizeCastPadAndConcatenate) {
  SingleNodes s;
  const ir::Tensor f = s.Floats("f", {1, 2, 1, 1}, {2.5f, -1.0f});
  // With scale 1 and zero point 0, 2.5 becomes 3, so halves don't go to the even neighbour 2, and
  // -1 saturates to 0. The three nodes below all read this q, which must therefore stay intact
  // from one to the next.
  const ir::Tensor q = s.Run(ir::Quantize{f, s.Floats("s", {1}, {1.0f}), s.Ints("z", {1}, {0}), 1,
                                          MakeTensor("q", {1, 2, 1, 1}, ir::DataType::UInt8)});
  EXPECT_EQ(s.Values<int32_t>(ir::Cast{q, MakeTensor("w2", {1, 2, 1, 1}, ir::DataType::Int32)}),
            (std::vector<int>{3, 0}));
  // The third padding value is the one on the left, so each channel's single pixel gets a 9 in
  // front of it.
  EXPECT_EQ(s.Values<uint8_t>(ir::Pad{q, {0, 0, 1, 0}, 9.0, MakeTensor("p", {1, 2, 1, 2}, ir::DataType::UInt8)}),
            (std::vector<int>{9, 3, 9, 0}));
  EXPECT_EQ(s.Values<uint8_t>(ir::Concatenate{{q, q}, 1, MakeTensor("cat", {1, 4, 1, 1}, ir::DataType::UInt8)}),
            (std::vector<int>{3, 0, 3, 0}));
}

TEST(IntegerOpImpls, UpsamplingAndPoolingThroughTheBinder) {
  SingleNodes s;
  const ir::Tensor x = s.Bytes("x", {1, 1, 2, 2}, {10, 13, 10, 13}, ir::DataType::UInt8);
  const ir::Tensor sc = s.Floats("s", {1}, {1.0f});
  const ir::Tensor zp = s.Ints("z", {1}, {0});
  // Align corners maps three columns onto two at 0, 0.5 and 1. The middle one is (10 + 13) / 2 =
  // 11.5, which rounds to 12. Both rows are equal, so the rows in between repeat the same three
  // values.
  EXPECT_EQ(s.Values<uint8_t>(ir::Upsampling{x, sc, zp, "bilinear", "align_corners",
                                             MakeTensor("u", {1, 1, 3, 3}, ir::DataType::UInt8)}),
            (std::vector<int>{10, 12, 13, 10, 12, 13, 10, 12, 13}));
  // Align corners onto one row and one column reads the first element.
  EXPECT_EQ(s.Values<uint8_t>(ir::Upsampling{x, sc, zp, "bilinear", "align_corners",
                                             MakeTensor("u1", {1, 1, 1, 1}, ir::DataType::UInt8)}),
            (std::vector<int>{10}));
  EXPECT_EQ(s.Values<uint8_t>(ir::MaxPool2d{x, 2, 2, {2, 2}, {}, MakeTensor("m", {1, 1, 1, 1}, ir::DataType::UInt8)}),
            (std::vector<int>{13}));
  try {
    s.Run(ir::Upsampling{x, sc, zp, "cubic", "", MakeTensor("cubic", {1, 1, 4, 4}, ir::DataType::UInt8)});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Unknown upsampling method: cubic"));
  }
}

// Output elements that no input pixel reaches through any tap hold the sum of
// nothing: the gaps of a stride beyond the kernel and the rows and columns an
// output padding adds.
TEST(IntegerOpImpls, TransposedConvolutionSumsNothingWhereNoTapReaches) {
  // The output size is given and not derived from the kernel and the stride. The last case depends
  // on this: (2 - 1) * 2 + 2 makes 4, and asking for 5 is what adds the output padding.
  struct Case {
    const char* name;
    int32_t kernel, stride, out;
    std::vector<int8_t> weights;
    std::vector<int> want;
  };
  const Case kCases[] = {
      // x = {1, 2; 3, 4}, one tap of weight 3 every second pixel.
      {"1x1 stride 2", 1, 2, 3, {3}, {3, 0, 6, 0, 0, 0, 9, 0, 12}},
      // Taps {1, 2; 3, 4} at stride 3 leave every third row and column empty.
      {"2x2 stride 3", 2, 3, 5, {1, 2, 3, 4},
       {1, 2, 0, 2, 4, 3, 4, 0, 6, 8, 0, 0, 0, 0, 0, 3, 6, 0, 4, 8, 9, 12, 0, 12, 16}},
      // Output padding 1: the fifth row and column lie past every tap.
      {"2x2 stride 2 output padding 1", 2, 2, 5, {1, 2, 3, 4},
       {1, 2, 2, 4, 0, 3, 4, 6, 8, 0, 3, 6, 4, 8, 0, 9, 12, 12, 16, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SingleNodes s;
    const ir::Tensor x = s.Bytes("x", {1, 1, 2, 2}, {1, 2, 3, 4}, ir::DataType::Int8);
    const ir::Tensor w = s.Bytes("w", {1, 1, c.kernel, c.kernel}, c.weights, ir::DataType::Int8);
    const ir::Tensor one = s.Floats("one", {1}, {1.0f});
    const ir::Tensor zp = s.Ints("z", {1}, {0});
    // Scales of 1 and zero points of 0 leave the plain integer sums of products, so want can be
    // read off the taps. An element that no tap reaches must then be exactly 0, not whatever its
    // memory held before.
    const ir::QuantizedTransConv2d node{{1, 1},  {},  {c.stride, c.stride}, 1,  1, x, w, one, zp, one, zp,
                                        MakeTensor("t", {1, 1, c.out, c.out}, ir::DataType::Int32)};
    EXPECT_EQ(s.Values<int32_t>(node), c.want);
  }
}

class IntegerOpImplsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IntegerOpImplsDeathTest, RefusalsCarryTheirMessages) {
  SingleNodes s;
  const ir::Tensor x = s.Bytes("x", {1, 2, 1, 1}, {1, 2}, ir::DataType::Int8);
  const ir::Tensor two = s.Floats("two", {2}, {1.0f, 1.0f});
  const ir::Tensor one = s.Floats("one", {1}, {1.0f});
  const ir::Tensor zp = s.Ints("z", {1}, {0});
  // The numbers in the message are the data types as printed: 1 for Int8, 2 for Int32 and, further
  // down, 0 for UInt8. Reordering that enumeration would break these patterns. The same cast from
  // UInt8 is accepted in the test above.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { s.Run(ir::Cast{x, MakeTensor("c", {1, 2, 1, 1}, ir::DataType::Int32)}); }),
              ::testing::ContainsRegex("Unsupported combination of in and out dtype: 1, 2"));
  // Two scales for two channels would make this a per-channel operation, which is refused even
  // though both scales are equal.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { s.Run(ir::Dequantize{x, two, zp, MakeTensor("d", {1, 2, 1, 1})}); }),
              ::testing::ContainsRegex("Per channel dequantize not supported"));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { s.Run(ir::Requantize{x, one, zp, two, zp, MakeTensor("r", {1, 2, 1, 1}, ir::DataType::Int8)}); }),
              ::testing::ContainsRegex("Output scale should be a scalar"));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { s.Run(ir::Requantize{x, one, zp, one, zp, MakeTensor("r", {1, 2, 1, 1}, ir::DataType::UInt8)}); }),
              ::testing::ContainsRegex("Unsupported combination of in and out dtype: 1, 0"));
  const ir::Tensor u = s.Bytes("u", {1, 2, 1, 1}, {1, 2}, ir::DataType::UInt8);
  const ir::Tensor w = s.Bytes("w", {2, 2, 1, 1}, {1, 1, 1, 1}, ir::DataType::Int8);
  // The weights and scales fit a layer of two channels, so the unsigned input is the one thing
  // left to refuse.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { s.Run(ir::QuantizedTransConv2d{{1, 1}, {}, {1, 1}, 1, 2, u, w, one, zp, one, zp,
                                              MakeTensor("t", {1, 2, 1, 1}, ir::DataType::Int32)}); }),
              ::testing::ContainsRegex("Quantized Transposed Conv input must be i8"));
  // A window of no columns, and one that starts left of its padding.
  for (const auto& pool : {ir::MaxPool2d{u, 1, 0, {1, 1}, {}, MakeTensor("p0", {1, 2, 1, 1}, ir::DataType::UInt8)},
                           ir::MaxPool2d{u, 1, 1, {1, 1}, {0, 0, -1, 0}, MakeTensor("p1", {1, 2, 1, 1}, ir::DataType::UInt8)}}) {
    // One message covers both faults, a kernel width of 0 and a padding of -1 on the left.
    EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { s.Run(pool); }),
                ::testing::ContainsRegex("kernel and strides must be positive, padding not negative"));
  }
}

// The same graph is bound twice and not run. The plain hardware interpreter accepts it, so the
// refusal under OLVET1 comes from that mode having no binding for the operator and not from a
// fault in the graph.
TEST_F(IntegerOpImplsDeathTest, Olvet1BinderRefusesTransposedConvolution) {
  ir::InternalGraph g;
  const ir::Tensor x = MakeTensor("x", {1, 2, 1, 1}, ir::DataType::Int8);
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor one = MakeTensor("one", {1});
  const ir::Tensor zp = MakeTensor("z", {1}, ir::DataType::Int32);
  const ir::Tensor w = MakeTensor("w", {2, 2, 1, 1}, ir::DataType::Int8);
  g.operators.emplace_back(ir::FloatVecConstant{{1.0f}, one});
  g.operators.emplace_back(ir::Int32VecConstant{{0}, zp});
  g.operators.emplace_back(ir::Int8VecConstant{{1, 1, 1, 1}, w});
  const ir::Tensor t = MakeTensor("t", {1, 2, 1, 1}, ir::DataType::Int32);
  g.operators.emplace_back(ir::QuantizedTransConv2d{{1, 1}, {}, {1, 1}, 1, 2, x, w, one, zp, one, zp, t});
  g.operators.emplace_back(ir::OutputNode{{t}});
  EXPECT_NO_FATAL_FAILURE(CreateInterpreter(g, "f", ExecutionTarget::InterpreterHw, CompatibilityMode::NONE));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { CreateInterpreter(g, "f", ExecutionTarget::InterpreterHw, CompatibilityMode::OLVET1); }),
              ::testing::ContainsRegex("Could not find binding for IR operation QuantizedTransConv2d on OLVET1 "
               "quantized interpreter"));
}

}  // namespace
}  // namespace ruvo::execute::interpreter
