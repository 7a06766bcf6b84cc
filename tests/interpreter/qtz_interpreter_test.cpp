/*
 * Checks quantised operators in two ways: node by node on an empty interpreter, and as a whole
 * graph with float input. For single nodes, Constants runs each operand through RunOnOperator
 * first, which leaves its array in the interpreter for the tested node to find by tensor id.
 * Convolutions are compared with ReferenceConv, a direct sum from the definition, over a table of
 * shapes and zero points. The graph test takes one hard-swish network through both compatibility
 * modes, whose different rounding gives different bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "interpreter/dnnl_ops.h"
#include "interpreter/interpreter.h"
#include "interpreter/quantized_conv_impl.h"
#include "support/interpreter_graphs.h"

namespace ruvo::execute::interpreter {
namespace {

using compile::ExecutionTarget;
using test::MakeTensor;

// Constants for single-node runs, fed to an empty quantized interpreter.
class Constants {
 public:
  // Only a reference is kept, so the interpreter must outlive this object. In turn, this object
  // must live as long as nodes that use its constants are run, since it stores their records.
  explicit Constants(QtzInterpreter& interpreter) : interpreter_(interpreter) {}

  // The values are int8_t even for a UInt8 tensor, which takes the same bits: -1 stands for 255
  // there.
  ir::Tensor Bytes(const std::string& id, std::vector<int32_t> dims, std::vector<int8_t> values,
                   ir::DataType type = ir::DataType::Int8) {
    return Add<ir::Int8VecConstant>(MakeTensor(id, std::move(dims), type), std::move(values));
  }
  ir::Tensor Ints(const std::string& id, std::vector<int32_t> dims, std::vector<int32_t> values) {
    return Add<ir::Int32VecConstant>(MakeTensor(id, std::move(dims), ir::DataType::Int32),
                                     std::move(values));
  }
  ir::Tensor Floats(const std::string& id, std::vector<float> values) {
    const auto size = static_cast<int32_t>(values.size());
    return Add<ir::FloatVecConstant>(MakeTensor(id, {size}), std::move(values));
  }

 private:
  template <typename Record, typename Values>
  ir::Tensor Add(const ir::Tensor& t, Values values) {
    nodes_.push_back(ir::InternalOperator{Record{std::move(values), t}});
    // The stored element is run and not a temporary, because the interpreter goes on referring to
    // it. deque::push_back leaves references to earlier elements valid, which a growing vector
    // would not.
    interpreter_.RunOnOperator(nodes_.back());
    return t;
  }
  QtzInterpreter& interpreter_;
  std::deque<ir::InternalOperator> nodes_;  // bound by reference: never moved
};

// A Requantize of the constants (5, 7, -5) by a half, run into `c`'s
// interpreter: (2, 4, -2), ties to even.
ir::Requantize HalvingOfConstants(Constants& c) {
  // Halved, these are 2.5, 3.5 and -2.5, all ties. Rounding away from zero would give 3, 4, -3, so
  // the expected 2, 4, -2 tells the two rules apart.
  const ir::Tensor q = c.Ints("q", {1, 1, 1, 3}, {5, 7, -5});
  return {q, c.Floats("si", {0.5f}), c.Ints("zi", {1}, {0}), c.Floats("so", {1.0f}),
          c.Ints("zo", {1}, {0}), MakeTensor("r", {1, 1, 1, 3}, ir::DataType::Int8)};
}

TEST(QtzInterpreter, RunOnOperatorRequantizesConstants) {
  QtzInterpreter interpreter;
  Constants c(interpreter);
  const ir::InternalOperator node{HalvingOfConstants(c)};
  const auto* out = static_cast<const int8_t*>(interpreter.RunOnOperator(node));
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{2, 4, -2}));  // ties to even
}

TEST(QtzInterpreter, ARefusedSingleNodeRunKeepsTheNodesRunBeforeIt) {
  QtzInterpreter interpreter;
  Constants c(interpreter);
  const ir::Requantize rq = HalvingOfConstants(c);
  ir::Requantize ghost = rq;
  // Only the input lacks a producer; scales and zero points are the ones already run. The output
  // gets its own id so that it cannot be confused with r, which the later node writes.
  ghost.input = MakeTensor("ghost", {1, 1, 1, 3}, ir::DataType::Int32);
  ghost.output = MakeTensor("g", {1, 1, 1, 3}, ir::DataType::Int8);
  const ir::InternalOperator refused{ghost};
  EXPECT_THROW(interpreter.RunOnOperator(refused), std::invalid_argument);
  // The node after it still finds the constants in the index.
  const ir::InternalOperator node{rq};
  const auto* out = static_cast<const int8_t*>(interpreter.RunOnOperator(node));
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{2, 4, -2}));
}

struct ConvCase {
  const char* name;
  // Both channel counts must be multiples of groups, since the code divides them and sizes the
  // weights by the quotient.
  int32_t cin, cout, groups, pad;
  int32_t izp, wzp;
};

// The definition's sum for a 3x3, stride 1 convolution of a (1, cin, 5, 6) input.
template <typename X>
std::vector<int32_t> ReferenceConv(const ConvCase& c, const std::vector<X>& x,
                                   const std::vector<int8_t>& w, int32_t ho, int32_t wo) {
  // With 6 inputs, 4 outputs and 2 groups, each group reads 3 channels and produces 2.
  const int32_t cg = c.cin / c.groups, per_group = c.cout / c.groups;
  std::vector<int32_t> out;
  for (int32_t oc = 0; oc < c.cout; ++oc) {
    for (int32_t oy = 0; oy < ho; ++oy) {
      for (int32_t ox = 0; ox < wo; ++ox) {
        int64_t sum = 0;
        for (int32_t ic = 0; ic < cg; ++ic) {
          for (int32_t ky = 0; ky < 3; ++ky) {
            for (int32_t kx = 0; kx < 3; ++kx) {
              const int32_t y = oy + ky - c.pad, xx = ox + kx - c.pad;
              // A padded pixel stands for the input zero point, so its term (x - izp) is 0 and can
              // be skipped.
              if (y < 0 || y >= 5 || xx < 0 || xx >= 6) continue;
              // Integer division finds the group: with 3 channels read and 2 produced per group,
              // output channel 3 is in group 3 / 2 = 1 and reads input channels 3 to 5.
              const int32_t channel = (oc / per_group) * cg + ic;
              sum += (w[((oc * cg + ic) * 3 + ky) * 3 + kx] - c.wzp) *
                     (int32_t{x[(channel * 5 + y) * 6 + xx]} - c.izp);
            }
          }
        }
        // The loops emit channel, row, column, which matches the NCHW array the interpreter
        // returns.
        out.push_back(static_cast<int32_t>(sum));
      }
    }
  }
  return out;
}

// The bound convolution (oneDNN where it fits) over constants of one case.
template <typename X>
void CheckBoundConv(const ConvCase& c, ir::DataType type, bool constant_input) {
  SCOPED_TRACE(std::string(c.name) + (type == ir::DataType::Int8 ? " s8" : " u8"));
  // A fixed seed gives the same data on every run, so a failing case can be repeated.
  std::mt19937_64 rng(5489);
  // 30 is the 5x6 image of one channel and 9 the 3x3 kernel. Each filter spans only the input
  // channels of its group.
  std::vector<int8_t> xb(c.cin * 30), wb(c.cout * (c.cin / c.groups) * 9);
  for (auto& v : xb) v = static_cast<int8_t>(rng() & 0xFF);
  for (auto& v : wb) v = static_cast<int8_t>(rng() & 0xFF);
  // With every input equal to the zero point, each x - izp is 0 whatever the weights are. A
  // nonzero result then means that padding was not treated as the zero point.
  if (constant_input) std::fill(xb.begin(), xb.end(), static_cast<int8_t>(c.izp));
  // The reference needs the values as the operator reads them: for uint8_t the conversion turns -1
  // into 255, the same bits that Bytes hands over with the UInt8 type.
  std::vector<X> x(xb.begin(), xb.end());
  QtzInterpreter interpreter;
  Constants k(interpreter);
  // A 3x3 kernel at stride 1 takes 2 off each side length: pad 1 keeps 5x6, pad 0 leaves 3x4.
  const int32_t ho = 5 + 2 * c.pad - 2, wo = 6 + 2 * c.pad - 2;
  // The result is the raw Int32 accumulator, with both scales at 1, so it can be compared exactly
  // with the integer sum.
  ir::QuantizedConv2d conv{{1, 1},
                           {c.pad, c.pad, c.pad, c.pad},
                           {1, 1},
                           c.groups,
                           c.cout,
                           k.Bytes("x", {1, c.cin, 5, 6}, xb, type),
                           k.Bytes("w", {c.cout, c.cin / c.groups, 3, 3}, wb),
                           k.Floats("si", {1.0f}),
                           k.Ints("zi", {1}, {c.izp}),
                           k.Floats("sw", {1.0f}),
                           k.Ints("zw", {1}, {c.wzp}),
                           MakeTensor("y", {1, c.cout, ho, wo}, ir::DataType::Int32)};
  const ir::InternalOperator node{conv};
  const auto* out = static_cast<const int32_t*>(interpreter.RunOnOperator(node));
  const std::vector<int32_t> got(out, out + c.cout * ho * wo);
  if (constant_input) {
    EXPECT_EQ(got, std::vector<int32_t>(got.size(), 0));
  } else {
    EXPECT_EQ(got, ReferenceConv(c, x, wb, ho, wo));
  }
}

// The columns after the name are input channels, output channels, groups, pad, input zero point
// and weight zero point. The name appears in the failure trace; the expected sums depend on the
// numbers alone.
const ConvCase kConvCases[] = {
    {"plain, oneDNN", 3, 4, 1, 1, 0, 0},      {"input zero point, oneDNN", 3, 4, 1, 1, 9, 0},
    {"weight zero point, direct", 3, 4, 1, 1, 9, 3}, {"groups 2, direct", 6, 4, 2, 0, -3, 0},
    {"depthwise, oneDNN", 4, 4, 4, 1, 100, 0},  {"no padding, oneDNN", 2, 3, 1, 0, 5, 0},
};

TEST(QuantizedConv2dImpl, BothPathsEqualTheDefinition) {
  for (const auto& c : kConvCases) {
    CheckBoundConv<uint8_t>(c, ir::DataType::UInt8, false);
    CheckBoundConv<int8_t>(c, ir::DataType::Int8, false);
  }
}

TEST(QuantizedConv2dImpl, ZeroPointPaddingCancelsOverAZeroPointInput) {
  for (const auto& c : kConvCases) {
    // Without padding there is nothing to cancel. This also leaves out the case with zero point
    // -3, a value that a UInt8 input could not hold.
    if (c.pad == 0) continue;
    CheckBoundConv<uint8_t>(c, ir::DataType::UInt8, true);
    CheckBoundConv<int8_t>(c, ir::DataType::Int8, true);
  }
}

TEST(QuantizedConv2dImpl, ExtremeSumsStayExact) {
  // 255 * 127 over a full 3x3x64 window: 18653760. Where oneDNN's own result
  // differs on this host, the interpreter must not use it.
  for (const auto type : {ir::DataType::UInt8, ir::DataType::Int8}) {
    // 255 does not fit in int8_t and is stored as the bit pattern of -1, which the UInt8 tensor
    // reads as 255 again.
    const int8_t x = type == ir::DataType::UInt8 ? static_cast<int8_t>(255) : 127;
    // The window has 3 * 3 * 64 = 576 products. Two unsigned ones already add up to 64770, past
    // the 32767 of a 16-bit sum, so a kernel that adds pairs in 16 bits saturates.
    const int32_t want = type == ir::DataType::UInt8 ? 18653760 : 9290304;  // 127 * 127 * 576
    QtzInterpreter interpreter;
    Constants k(interpreter);
    ir::QuantizedConv2d conv{{1, 1}, {0, 0, 0, 0}, {1, 1}, 1, 1,
                             k.Bytes("x", {1, 64, 3, 3}, std::vector<int8_t>(576, x), type),
                             k.Bytes("w", {1, 64, 3, 3}, std::vector<int8_t>(576, 127)),
                             k.Floats("si", {1.0f}), k.Ints("zi", {1}, {0}),
                             k.Floats("sw", {1.0f}), k.Ints("zw", {1}, {0}),
                             MakeTensor("y", {1, 1, 1, 1}, ir::DataType::Int32)};
    const ir::InternalOperator node{conv};
    EXPECT_EQ(*static_cast<const int32_t*>(interpreter.RunOnOperator(node)), want);
    // oneDNN is now called directly on the same data, past the interpreter's choice of path.
    int32_t raw = 0;
    const int32_t bias = 0;
    const std::vector<uint8_t> xs(576, static_cast<uint8_t>(x));
    const std::vector<int8_t> ws(576, 127);
    if (type == ir::DataType::UInt8) {
      dnnl_ops::ExecuteConv2DInt8(conv, xs.data(), ws.data(), &bias, &raw);
    } else {
      dnnl_ops::ExecuteConv2DInt8(conv, reinterpret_cast<const int8_t*>(xs.data()), ws.data(),
                                  &bias, &raw);
    }
    // raw may be right or wrong depending on the processor. What must hold is that the probe says
    // the same, because the interpreter's exact result above has to be reached on either kind of
    // host.
    EXPECT_EQ(OneDnnInt8ConvIsExact(type), raw == want);
  }
}

// Var (quantised with scale 0.5) -> QuantizedConv2d 3->2, 3x3, pad 1 ->
// ActRegular hard-swish -> MaxPool2d 2x2 -> Output, in one graph.
ir::InternalGraph ConvActPoolGraph(int32_t act_type) {
  ir::InternalGraph g;
  const ir::Tensor x = MakeTensor("x", {1, 3, 4, 4}, ir::DataType::UInt8);
  g.qparams["x"] = {{0.5f, 0}};
  g.operators.emplace_back(ir::Var{x});
  // Appends a record and returns its output tensor, so each later node can name its operands
  // directly and operands always stand before their users.
  const auto add = [&g](auto record) {
    g.operators.emplace_back(record);
    return record.output;
  };
  const ir::Tensor zero = add(ir::Int32VecConstant{{0}, MakeTensor("zero", {1}, ir::DataType::Int32)});
  const ir::Tensor one = add(ir::FloatVecConstant{{1.0f}, MakeTensor("one", {1})});
  // 27 weights make one filter over 3 channels: all 1 for output channel 0, all -1 for channel 1.
  // With every input byte at 2, channel 0 sums to 54 at the centre, where all 27 positions lie
  // inside the image.
  std::vector<int8_t> w(2 * 27, 1);
  std::fill(w.begin() + 27, w.end(), -1);
  const ir::Tensor weights =
      add(ir::Int8VecConstant{w, MakeTensor("w", {2, 3, 3, 3}, ir::DataType::Int8)});
  const ir::Tensor acc = add(ir::QuantizedConv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, 2, x, weights,
                                                 one, zero, one, zero,
                                                 MakeTensor("acc", {1, 2, 4, 4}, ir::DataType::Int32)});
  // The 6 lifts channel 0's centre from 54 to 60. Channel 1 gets nothing and stays between -24 and
  // -54; at scale 0.25 that is at most -6, where hard-swish is 0.
  const ir::Tensor bias = add(ir::Int32VecConstant{{6, 0}, MakeTensor("bias", {2}, ir::DataType::Int32)});
  const ir::Tensor scales = add(ir::FloatVecConstant{{0.5f, 0.25f}, MakeTensor("scales", {2})});
  const ir::Tensor out_scale = add(ir::FloatVecConstant{{8.0f}, MakeTensor("out_scale", {1})});
  ir::ActRegular act{acc, bias, scales, zero, out_scale, zero,
                     MakeTensor("act", {1, 2, 4, 4}, ir::DataType::UInt8)};
  act.clip_min = 0;
  act.clip_max = 255;
  act.act_type = act_type;
  act.scale_factor = 1.0 / 6.0;
  add(act);
  // The pool reads act.output directly, which is why the tensor returned for the activation is not
  // kept.
  const ir::Tensor pooled = add(ir::MaxPool2d{act.output, 2, 2, {2, 2}, {},
                                              MakeTensor("pool", {1, 2, 2, 2}, ir::DataType::UInt8)});
  g.operators.emplace_back(ir::OutputNode{{pooled}});
  return g;
}

TEST(QtzInterpreter, ConvActPoolInBothCompatibilityModes) {
  // Inputs 1.0 quantise to 2; channel 0's sums with bias 6 are 30 (corners),
  // 42 (edges) and 60 (centre) at scale 0.5, channel 1's are negative.
  // General unit: 60 * 0.5 / 8 = 3.75 -> 4; three = 0 and six = 1 at scale 8,
  // so 4 * min(4, 1) = 4, then 4 * (8 / 6) = 5.33 -> 5.
  // olvet1: three = 6, six = 12 at scale 0.5: 60 * 12 = 720, times
  // (0.5 * 0.5 / 6) / 8: 3.75 -> 4. Each 2x2 window holds one centre value.
  const std::vector<float> in(48, 1.0f);
  struct Case {
    CompatibilityMode mode;
    int32_t act_type;
    uint8_t want;
  };
  // The activation code goes with the mode: the test pairs 7 with NONE and 1 with OLVET1 to obtain
  // hard-swish in each.
  for (const Case& c : {Case{CompatibilityMode::NONE, 7, 5}, Case{CompatibilityMode::OLVET1, 1, 4}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto interpreter =
        CreateInterpreter(ConvActPoolGraph(c.act_type), "f", ExecutionTarget::InterpreterHw, c.mode);
    // 77 is none of the expected values, so an output byte that is never written fails the
    // comparison.
    std::vector<uint8_t> out(8, 77);
    // Run takes pointers to non-const data for inputs too, hence the cast. Both cases share this
    // buffer, so the input has to come through the first run unchanged.
    interpreter->Run({const_cast<float*>(in.data()), out.data()});
    EXPECT_EQ(out, (std::vector<uint8_t>{c.want, 0, c.want, 0, c.want, 0, c.want, 0}));  // NHWC
  }
}

}  // namespace
}  // namespace ruvo::execute::interpreter
