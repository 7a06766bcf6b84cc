// Quantized models whose activations and adds the passes must map onto the
// accelerator's operators: compiled for "Simulator", they give the bytes
// "InterpreterHw" gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "hv_compile.h"
#include "support/accelerator_models.h"
#include "support/quantized_zoo.h"
#include "support/refusal.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::ExpectSameAsInterpreter;
using ruvo::testing::FloatModel;
using ruvo::testing::kK101;
using ruvo::testing::kOlvet1;
using ruvo::testing::kTiles;
using ruvo::testing::RefusalOf;

struct LeftoverNodesCase {
  const char* name;
  ir::Tensor (*layer)(FloatModel&, const ir::Tensor&);
};

ir::Tensor Linear(FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3, 1, 1, 1, 1, false); }

const LeftoverNodesCase kLeftoverNodesCases[] = {
    // A ReLU after the add on top of the act side's own: one act layer clips
    // once, so the second clip needs a layer of its own.
    {"relu(x + relu(conv x))", [](FloatModel& m, const ir::Tensor& x) { return m.Relu(m.Add(x, m.Conv(x, 16, 3))); }},
    {"relu(relu(conv x) + x)", [](FloatModel& m, const ir::Tensor& x) { return m.Relu(m.Add(m.Conv(x, 16, 3), x)); }},
    {"relu(a + relu(conv a))", [](FloatModel& m, const ir::Tensor& x) {
       const ir::Tensor a = m.Conv(x, 16, 3);
       return m.Relu(m.Add(a, m.Conv(a, 16, 3)));
     }},
    {"relu(relu(conv a) + a)", [](FloatModel& m, const ir::Tensor& x) {
       const ir::Tensor a = m.Conv(x, 16, 3);
       return m.Relu(m.Add(m.Conv(a, 16, 3), a));
     }},
    // Upper bounds at or past the top of the output range, lower bounds below
    // its zero point: the act unit clips only from the zero point up.
    {"hard tanh -1..1", [](FloatModel& m, const ir::Tensor& x) { return m.HardTanh(Linear(m, x), -1.0f, 1.0f); }},
    {"hard tanh -100..100", [](FloatModel& m, const ir::Tensor& x) { return m.HardTanh(Linear(m, x), -100.0f, 100.0f); }},
    {"hard tanh -0.25..0.25", [](FloatModel& m, const ir::Tensor& x) { return m.HardTanh(Linear(m, x), -0.25f, 0.25f); }},
    {"hard tanh -0.5..-0.25", [](FloatModel& m, const ir::Tensor& x) { return m.HardTanh(Linear(m, x), -0.5f, -0.25f); }},
    // min = max: these agreed before; the clamp to the type must keep them.
    {"hard tanh 0.3..0.3", [](FloatModel& m, const ir::Tensor& x) { return m.HardTanh(Linear(m, x), 0.3f, 0.3f); }},
    {"hard tanh 0..0", [](FloatModel& m, const ir::Tensor& x) { return m.HardTanh(Linear(m, x), 0.0f, 0.0f); }},
};

TEST(LeftoverNodes, FloatModelsCompileAndAgree) {
  for (const LeftoverNodesCase& c : kLeftoverNodesCases) {
    FloatModel m;
    const ir::Tensor x = m.Input({1, 16, 12, 12});
    const ir::Module model = ruvo::testing::Quantize(m.Finish({c.layer(m, x)}));
    for (const std::string& arch : {kK101, kOlvet1}) {
      SCOPED_TRACE(std::string(c.name) + " on " + arch);
      try {
        ExpectSameAsInterpreter(model, arch, "");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// Quantized IR as a host builds it, without the library's quantizer: x
// UInt8 [1, 16, 8, 8] (scale 0.5, zero point 3), 3x3 convolutions whose
// bias and ReLU the host writes out.
class HostModel {
 public:
  HostModel() {
    x_ = testing::Tensor("x", {1, kChannels, kSide, kSide}, ir::DataType::UInt8);
    g_.operators.emplace_back(ir::Var{x_});
    g_.qparams["x"] = {{0.5f, 3}};
  }

  const ir::Tensor& Input() const { return x_; }

  ir::Tensor Pad(const ir::Tensor& in, ir::Padding padding, double value) {
    auto dims = in.shape.shape;
    dims[2] += padding.top + padding.bottom;
    dims[3] += padding.left + padding.right;
    const ir::Tensor out = testing::Tensor(Next("pad"), dims, in.type);
    g_.operators.emplace_back(ir::Pad{in, padding, value, out});
    g_.qparams[out.id] = {{0.5f, 3}};
    return out;
  }

  // The Int32 accumulation of a 3x3 convolution reading `in` (zero point 3).
  ir::Tensor Conv(const ir::Tensor& in, ir::Padding padding) {
    const std::string n = Next("conv");
    std::vector<int8_t> w(static_cast<size_t>(kChannels * kChannels * 9));
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(static_cast<int>((i * 7 + 3) % 11) - 5);
    const ir::Tensor weights = testing::Tensor(n + "_w", {kChannels, kChannels, 3, 3}, ir::DataType::Int8);
    g_.operators.emplace_back(ir::Int8VecConstant{w, weights});
    ir::QuantizedConv2d conv{};
    conv.dilations = {1, 1};
    conv.padding = padding;
    conv.strides = {1, 1};
    conv.groups = 1;
    conv.outputChannels = kChannels;
    conv.input = in;
    conv.weights = weights;
    conv.input_scale = F32(n + "_xs", 0.5f);
    conv.input_zero_point = I32(n + "_xz", 3);
    conv.weight_scale = F32(n + "_ws", 0.02f);
    conv.weight_zero_point = I32(n + "_wz", 0);
    const int32_t h = in.shape.shape[2] + padding.top + padding.bottom - 2;
    const int32_t w_out = in.shape.shape[3] + padding.left + padding.right - 2;
    conv.output = testing::Tensor(n, {1, kChannels, h, w_out}, ir::DataType::Int32);
    g_.operators.emplace_back(conv);
    g_.qparams[n] = {{0.01f, 0}};
    return conv.output;
  }

  // BiasAdd of `bias_step` times the channel index, Requantize to UInt8
  // (scale 0.5, zero point 3) and the ReLU's Clip.
  ir::Tensor BiasRequantizeRelu(const ir::Tensor& acc, int32_t bias_step) {
    const std::string n = Next("act");
    std::vector<int32_t> bias(static_cast<size_t>(kChannels));
    for (int32_t c = 0; c < kChannels; ++c) bias[static_cast<size_t>(c)] = bias_step * c;
    const ir::Tensor b = testing::Tensor(n + "_b", {kChannels}, ir::DataType::Int32);
    g_.operators.emplace_back(ir::Int32VecConstant{bias, b});
    ir::Tensor sum = acc;
    sum.id = n + "_sum";
    g_.operators.emplace_back(ir::BiasAdd{acc, b, sum});
    ir::Tensor requantized = acc;
    requantized.id = n + "_rq";
    requantized.type = ir::DataType::UInt8;
    g_.operators.emplace_back(ir::Requantize{sum, F32(n + "_as", 0.01f), I32(n + "_az", 0), F32(n + "_ys", 0.5f),
                                             I32(n + "_yz", 3), requantized});
    ir::Tensor y = requantized;
    y.id = n + "_y";
    g_.operators.emplace_back(ir::Clip{3.0f, 255.0f, requantized, y});
    g_.qparams[sum.id] = {{0.01f, 0}};
    for (const auto& t : {requantized, y}) g_.qparams[t.id] = {{0.5f, 3}};
    return y;
  }

  // A Requantize of a UInt8 tensor to another scale: no act layer reads it.
  ir::Tensor Rescale(const ir::Tensor& in) {
    const std::string n = Next("rescale");
    ir::Tensor out = in;
    out.id = n;
    g_.operators.emplace_back(ir::Requantize{in, F32(n + "_is", 0.5f), I32(n + "_iz", 3), F32(n + "_os", 0.25f),
                                             I32(n + "_oz", 3), out});
    g_.qparams[n] = {{0.25f, 3}};
    return out;
  }

  ir::Module Finish(const std::vector<ir::Tensor>& outputs) {
    g_.operators.emplace_back(ir::OutputNode{outputs});
    ir::Module m;
    m.functions["net"] = g_;
    return m;
  }

 private:
  static constexpr int32_t kChannels = 16;
  static constexpr int32_t kSide = 8;

  std::string Next(const std::string& kind) { return kind + std::to_string(count_++); }
  ir::Tensor F32(const std::string& id, float v) {
    const ir::Tensor t = testing::Tensor(id, {1}, ir::DataType::Float32);
    g_.operators.emplace_back(ir::FloatVecConstant{{v}, t});
    return t;
  }
  ir::Tensor I32(const std::string& id, int32_t v) {
    const ir::Tensor t = testing::Tensor(id, {1}, ir::DataType::Int32);
    g_.operators.emplace_back(ir::Int32VecConstant{{v}, t});
    return t;
  }

  ir::Graph g_;
  ir::Tensor x_;
  int count_ = 0;
};

struct HostCase {
  const char* name;
  ir::Module (*build)();
};

const HostCase kHostCases[] = {
    // Each reader of the accumulation adds its own bias; both need the input
    // zero point folded in.
    {"two BiasAdds of one convolution", [] {
       HostModel m;
       const ir::Tensor acc = m.Conv(m.Input(), {1, 1, 1, 1});
       return m.Finish({m.BiasRequantizeRelu(acc, 5), m.BiasRequantizeRelu(acc, -7)});
     }},
    // A Pad at the zero point before a convolution with padding of its own:
    // the amounts add up.
    {"pad before a padded convolution", [] {
       HostModel m;
       const ir::Tensor padded = m.Pad(m.Input(), {1, 0, 2, 1}, 3.0);
       return m.Finish({m.BiasRequantizeRelu(m.Conv(padded, {1, 1, 1, 1}), 5)});
     }},
};

TEST(LeftoverNodes, HostBuiltModelsCompileAndAgree) {
  for (const HostCase& c : kHostCases) {
    const ir::Module model = c.build();
    for (const std::string& arch : {kK101, kOlvet1}) {
      SCOPED_TRACE(std::string(c.name) + " on " + arch);
      try {
        ExpectSameAsInterpreter(model, arch, "");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// Nodes the passes cannot map onto the accelerator: its targets refuse them
// by name and kind.
TEST(LeftoverNodes, NodesWithoutAnAcceleratorOperatorAreRefusedByName) {
  struct Refusal {
    const char* name;
    ir::Module (*build)();
    const char* want;
    bool interpreted;  // whether "InterpreterHw" runs the node
  };
  const Refusal kRefusals[] = {
      // The pad value is not the convolution's input zero point.
      {"pad with another value", [] {
         HostModel m;
         const ir::Tensor padded = m.Pad(m.Input(), {1, 1, 1, 1}, 0.0);
         return m.Finish({m.BiasRequantizeRelu(m.Conv(padded, {0, 0, 0, 0}), 5)});
       },
       "Pad pad0 is not folded into its reader: the accelerator pads only inside a quantized convolution, with its "
       "input zero point, and inside a max pooling, with the type's minimum", true},
      {"requantize of a model input", [] {
         HostModel m;
         return m.Finish({m.Rescale(m.Input())});
       },
       "ReQuant node rescale0 has no accelerator operator", false},
  };
  for (const Refusal& r : kRefusals) {
    const ir::Module model = r.build();
    for (const std::string& arch : {kK101, kOlvet1}) {
      SCOPED_TRACE(std::string(r.name) + " on " + arch);
      EXPECT_EQ(RefusalOf<std::invalid_argument>([&] { Compile(model, arch, "target: Simulator\n" + kTiles); }),
                r.want);
      if (r.interpreted) {
        EXPECT_NO_THROW(Compile(model, arch, "target: InterpreterHw\n" + kTiles));
      }
    }
  }
}

}  // namespace
}  // namespace ruvo::compile
