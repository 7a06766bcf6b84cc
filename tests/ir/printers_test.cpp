/*
 * Compares the printed form of tensors, quantization modes and operator nodes with literal text,
 * and checks the display names by index and the printing passes. Text streams one value into a
 * string, and the node table runs each node through it. PassPrintHvIr writes to stdout, so its
 * calls run between the start and the end of a capture, and the module it returns is checked apart
 * from the output.
 */
#include "ir/printers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "ir/operator_names.h"
#include "ir/pass_print_hv_ir.h"
#include "support/refusal.h"

namespace ruvo::ir {
namespace {

// Type and shape are the same for each tensor made here, so node texts that print a whole tensor
// differ only in the id.
Tensor T(const std::string& id) { return Tensor{DataType::Int8, {{1}, 1, 1}, id}; }

template <typename V>
std::string Text(const V& value) {
  // A new stream for each value keeps formatting state from one print out of the next. An
  // exception thrown while printing passes through to the caller, which the refusal tests rely on.
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(Printers, TensorAndDataType) {
  EXPECT_EQ(Text(Tensor{DataType::Float32, {{1, 3, 8, 8}, 4, 192}, "x"}),
            "Tensor(id=x, dtype(Float32), shape(rank=4, dimensions=[1x3x8x8], size=192))");
  EXPECT_EQ(Text(Tensor{DataType::UInt8, {{}, 0, 0}, "s"}),
            "Tensor(id=s, dtype(UInt8), shape(rank=0, dimensions=[], size=0))");
  // A type without a name prints its number and leaves the stream usable.
  std::ostringstream os;
  // If the fallback set an error state, the "!" would be dropped and good() would be false.
  os << static_cast<DataType>(7) << "!";
  EXPECT_EQ(os.str(), "dtype(7)!");
  EXPECT_TRUE(os.good());
  EXPECT_EQ(Text(QuantizationMode::PER_TENSOR), "PER_TENSOR");
  EXPECT_EQ(Text(QuantizationMode::PER_CHANNEL), "PER_CHANNEL");
}

TEST(Printers, UnknownQuantizationModeIsAnInternalErrorWithItsValue) {
  // Unlike a data type, a mode without a name does not fall back to its number but throws, with
  // the number in the message.
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Text(static_cast<QuantizationMode>(5)); }),
              ::testing::HasSubstr("Unknown QuantizationMode: 5"));
}

TEST(Printers, NodeTexts) {
  // Members are filled by position and their numbers show which label each one lands under: the
  // pad {1, 2, 3, 4} prints as t=1,b=2,l=3,r=4, and the stride {2, 1} as h=2,w=1.
  const Conv2d conv{{1, 2}, {1, 2, 3, 4}, {2, 1}, 1, 8, T("x"), T("w"), T("y")};
  // Conv2d and QuantizedTransConv2d share this middle part. It starts with a comma because it
  // follows the output id.
  const char* conv_params =
      ", dilations=[h=1,w2], pad=[t=1,b=2,l=3,r=4], srides=[h=2,w=1], groups=1, "
      "outputChannels=8";
  // The scale and zero point tensors keep their default empty ids, so nothing follows labels such
  // as i0sc= in the expected text.
  ActResidual res;
  res.input0 = T("i0");
  res.input1 = T("i1");
  res.bias0 = T("b");
  res.output = T("o");
  res.clip_min = -128;
  res.clip_max = 127;
  res.nagative_slope = 0.1;
  // Streams print a bool as a number unless told otherwise, hence add_before_act=1.
  res.add_before_act = true;
  HistogramObserver hist;
  hist.input = T("x");
  hist.output = T("x_observed");
  struct Case {
    InternalOperator node;
    std::string want;
  };
  // List printers put a separator after each id, the last one included: a and b give [a,b,] in
  // Concatenate and "a, b, " in OutputNode, while an empty list gives nothing. Cast prints its
  // output type as a number, 3 for Float32.
  const Case cases[] = {
      {InternalOperator{conv},
       std::string("Conv2d(input=x, weights=w, output=y") + conv_params + ")"},
      {InternalOperator{QuantizedTransConv2d{{1, 2},
                                             {1, 2, 3, 4},
                                             {2, 1},
                                             1,
                                             8,
                                             T("x"),
                                             T("w"),
                                             T("is"),
                                             T("iz"),
                                             T("ws"),
                                             T("wz"),
                                             T("y")}},
       std::string("QuantizedTransConv2d(input=x, weights=w, output=y") + conv_params +
           ", input_scale=is, input_zero_point=iz, weight_scale=ws, weight_zero_point=wz)"},
      {InternalOperator{Var{T("x")}},
       "Var(output=Tensor(id=x, dtype(Int8), shape(rank=1, dimensions=[1], size=1)))"},
      {InternalOperator{Quantize{T("x"), T("s"), T("z"), 1, T("q")}},
       "Quantize(input=x, output=q, scale=s, zero=z), axis=1"},
      {InternalOperator{Clip{0.0f, 6.0f, T("x"), T("y")}}, "Clip(input=x, output=y, min=0, max=6)"},
      {InternalOperator{Cast{T("x"), Tensor{DataType::Float32, {}, "y"}}},
       "Cast(input=x, output=y, output dtype=3"},
      {InternalOperator{Pad{T("x"), {1, 1, 1, 1}, 2.0, T("y")}}, "Pad(input=x, output=y"},
      {InternalOperator{QuantizedMul{T("a"), T("b"), T("as"), T("az"), T("bs"), T("bz"), T("os"),
                                     T("oz"), T("o")}},
       "QuantizedMul(input=a, input2=b, output=o, lhs_scale=as, lhs_zero_point=az, rhs_scale=bs, "
       "rhs_zero_point=bz, output_scale=os, output_zero_point=oz"},
      {InternalOperator{res},
       "ActResidual(input=i0, output=o, bias=b, i0sc=, i0zp=, i1sc=, i1zp=, osc=, ozp=, "
       "clip_min=-128, clip_max=127, nagative_slope=0.1, add_before_act=1)"},
      {InternalOperator{Concatenate{{}, 1, T("c")}}, "Concatenate(output=c, inputs=[], axis=1)"},
      {InternalOperator{Concatenate{{T("a"), T("b")}, 1, T("c")}},
       "Concatenate(output=c, inputs=[a,b,], axis=1)"},
      {InternalOperator{OutputNode{}}, "OutputNode:output ids="},
      {InternalOperator{OutputNode{{T("a"), T("b")}}}, "OutputNode:output ids=a, b, "},
      {InternalOperator{hist}, "MinMaxObserver(input=x, output=x_observed)"},
      {InternalOperator{MovingAvgObserver{hist}}, "MinMaxObserver(input=x, output=x_observed)"},
      {InternalOperator{SiLUFp{T("x"), T("y")}}, "LeakyReLU(input=x, output=y)"},
      {InternalOperator{LeakyReLUFp{T("x"), 1e-07, T("y")}},
       "LeakyReLU(input=x, output=y, slope=1e-07)"},
      {InternalOperator{Upsampling{T("x"), T("s"), T("z"), "bilinear", "half_pixel", T("y")}},
       "Upsampling(input=x, output=y, "
       "input_scale=Tensor(id=s, dtype(Int8), shape(rank=1, dimensions=[1], size=1)), "
       "input_zero_point=Tensor(id=z, dtype(Int8), shape(rank=1, dimensions=[1], size=1))"},
      {InternalOperator{UpsamplingFp{T("x"), "nearest_neighbor", "half_pixel", T("y")}},
       "Upsampling(input=x, output=y, method=nearest_neighbor)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Text(c.node), c.want);
  }
  // A default node holds no alternative, so there is nothing to print and it throws instead of
  // giving an empty text.
  EXPECT_THROW(Text(InternalOperator{}), std::logic_error);
}

TEST(OperatorIdToStr, DisplayNames) {
  struct Case {
    int32_t index;
    const char* want;
  };
  // Indices 22 and 33 share one name, so a display name cannot be turned back into an index.
  const Case cases[] = {{0, "Var"},
                        {9, "QConv"},
                        {17, "ActReg"},
                        {20, "Output"},
                        {22, "LeakyReLU"},
                        {33, "LeakyReLU"},
                        {38, "QuantizedTransConv2d"}};
  for (const auto& c : cases) EXPECT_EQ(OperatorIdToStr(c.index), c.want);
  // The valid range ends at 38, so 39 and -1 are the nearest values outside it on either side.
  EXPECT_THROW(OperatorIdToStr(39), std::out_of_range);
  EXPECT_THROW(OperatorIdToStr(-1), std::out_of_range);
}

TEST(PassPrintHvIr, ListsNodesAndReturnsTheModule) {
  InternalModule internal;
  auto& f = internal.AddFunction("f");
  f.operators.emplace_back(ReLU{T("x"), T("y")});
  // Neither qparams nor id_counter appears in the printed text. They are set to show that the
  // returned module still carries them.
  f.qparams["y"] = {{0.5f, 1}};
  f.id_counter = 4;
  // A function without nodes still gets its header line in the internal form.
  internal.AddFunction("g");
  ::testing::internal::CaptureStdout();
  const InternalModule back = compile::PassPrintHvIr(internal);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "EXT HV IR Function: f\n  EXT HV IR: ReLU(input=x, output=y)\nEXT HV IR Function: g\n");
  EXPECT_EQ(back.functions.at("f").operators, f.operators);
  EXPECT_EQ(back.functions.at("f").qparams, f.qparams);
  EXPECT_EQ(back.functions.at("f").id_counter, 4);

  Module external;
  external.functions["f"].operators.emplace_back(AddOp{T("a"), T("b"), T("c")});
  // Indexing creates an empty function. The external form prints no headers, so g leaves no trace
  // in the output and the size check below is what shows that it was kept.
  external.functions["g"];
  ::testing::internal::CaptureStdout();
  const Module ext_back = compile::PassPrintHvIr(external);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "EXT HV IR (pass): Add(input=a, input2=b, output=c)\n");
  EXPECT_EQ(ext_back.functions.size(), 2u);

  // Adds an empty node to g, so the pass fails after f has been printed.
  internal.functions.at("g").operators.emplace_back();
  ::testing::internal::CaptureStdout();
  // The exception leaves the capture running. The call after this one ends it, so that later
  // output is not swallowed and another capture can start.
  EXPECT_THROW(compile::PassPrintHvIr(internal), std::logic_error);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace ruvo::ir
