// Float models a host builds are quantized by the library's own quantizer;
// the quantized model compiles for the accelerator and the simulator gives
// the hardware interpreter's bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::testing {
namespace {

using Layer = ir::Tensor (*)(FloatModel&, const ir::Tensor&);

struct QuantizerRoadCase {
  const char* name;
  ir::Module (*build)();
  // Transposed convolutions exist on vyn only.
  bool on_olvet1 = true;
};

ir::Module OnMap(Layer layer) {
  FloatModel m;
  const ir::Tensor x = m.Input({1, 16, 6, 6});
  return Quantize(m.Finish({layer(m, x)}));
}

ir::Tensor Deconv(FloatModel& m, const ir::Tensor& x) { return m.TransConv(m.Conv(x, 16, 3), 16, 2, 2, 0); }
ir::Tensor Up(FloatModel& m, const ir::Tensor& x) { return m.Upsample(m.Conv(x, 16, 3), "nearest_neighbor", "asymmetric"); }
ir::Tensor Pool(FloatModel& m, const ir::Tensor& x) { return m.MaxPool(m.Conv(x, 16, 3), 2, 2, 0); }
ir::Tensor Avg(FloatModel& m, const ir::Tensor& x) { return m.GlobalAvgPool(m.Conv(x, 16, 3)); }

const QuantizerRoadCase kQuantizerRoadCases[] = {
    // Activations after producers that are no convolution chain.
    {"relu after transposed conv", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Relu(Deconv(m, x)); }); }, false},
    {"hard swish after transposed conv", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.HSwish(Deconv(m, x)); }); }, false},
    {"silu after transposed conv", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.SiLU(Deconv(m, x)); }); }, false},
    {"relu after upsampling", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Relu(Up(m, x)); }); }},
    {"leaky relu after upsampling", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.LeakyRelu(Up(m, x), 0.125); }); }},
    {"hard swish after upsampling", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.HSwish(Up(m, x)); }); }},
    {"silu after upsampling", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.SiLU(Up(m, x)); }); }},
    {"hard tanh after upsampling", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.HardTanh(Up(m, x), 0.0f, 0.5f); }); }},
    // Nearest-neighbour's source pixels in every mode, halves of align_corners
    // (6 to 11) among them, come from the tables the accelerator reads too.
    {"nearest upsampling half pixel", [] {
       return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Upsample(m.Conv(x, 16, 3), "nearest_neighbor", "half_pixel"); });
     }},
    {"nearest upsampling align corners 6 to 11", [] {
       return OnMap([](FloatModel& m, const ir::Tensor& x) {
         return m.Upsample(m.Conv(x, 16, 3), "nearest_neighbor", "align_corners", 11, 11);
       });
     }},
    {"bilinear upsampling asymmetric 6 to 9", [] {
       return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Upsample(m.Conv(x, 16, 3), "bilinear", "asymmetric", 9, 9); });
     }},
    {"relu after max pool", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Relu(Pool(m, x)); }); }},
    {"leaky relu after max pool", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.LeakyRelu(Pool(m, x), 0.125); }); }},
    {"hard swish after max pool", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.HSwish(Pool(m, x)); }); }},
    {"silu after max pool", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.SiLU(Pool(m, x)); }); }},
    {"hard tanh after max pool", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.HardTanh(Pool(m, x), 0.0f, 0.5f); }); }},
    {"leaky relu after average pool", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.LeakyRelu(Avg(m, x), 0.125); }); }},
    {"relu on a model input", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Relu(x), 16, 3); }); }},
    {"leaky relu on a model input", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.LeakyRelu(x, 0.125), 16, 3); }); }},
    {"hard swish on a model input", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.HSwish(x), 16, 3); }); }},
    {"relu after relu", [] { return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Relu(m.Conv(x, 16, 3)); }); }},
    {"relu after leaky relu", [] {
       return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.Relu(m.LeakyRelu(m.Conv(x, 16, 3, 1, 1, 1, 1, false), 0.125)); });
     }},
    {"leaky relu after hard swish", [] {
       return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.LeakyRelu(m.HSwish(m.Conv(x, 16, 3, 1, 1, 1, 1, false)), 0.125); });
     }},
    // A layer whose output nobody reads.
    {"dead branch of two layers", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 16, 6, 6});
       const ir::Tensor y = m.Conv(x, 16, 3);
       m.MaxPool(m.Conv(y, 16, 3), 2, 2, 0);
       return Quantize(m.Finish({m.Conv(y, 16, 1)}));
     }},
    // A model input read by a transposed convolution: unsigned for the host,
    // converted for the transposed convolution.
    {"model input read by transposed conv", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 16, 6, 6});
       return Quantize(m.Finish({m.TransConv(x, 16, 2, 2, 0)}));
     }, false},
    {"model input read by transposed conv and conv", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 16, 6, 6});
       return Quantize(m.Finish({m.TransConv(x, 16, 2, 2, 0), m.Conv(x, 16, 3)}));
     }, false},
    {"one-channel model input read by transposed conv", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 1, 6, 6});
       return Quantize(m.Finish({m.TransConv(x, 8, 2, 2, 0)}));
     }, false},
    // Layers that write the type they read, read only by a transposed
    // convolution: unsigned like their inputs, converted for it.
    {"upsampling read by transposed conv", [] {
       return OnMap([](FloatModel& m, const ir::Tensor& x) { return m.TransConv(Up(m, x), 8, 2, 2, 0); });
     }, false},
    {"concatenation read by transposed conv", [] {
       return OnMap([](FloatModel& m, const ir::Tensor& x) {
         return m.TransConv(m.Concat({m.Conv(x, 8, 3), m.Conv(x, 8, 1)}), 8, 2, 2, 0);
       });
     }, false},
};

TEST(QuantizerRoad, ValidFloatModelsQuantizeCompileAndAgree) {
  const char* only = std::getenv("RUVO_QUANT_CASE");
  for (const QuantizerRoadCase& c : kQuantizerRoadCases) {
    if (only != nullptr && std::string(only) != c.name) continue;
    SCOPED_TRACE(c.name);
    try {
      const ir::Module model = c.build();
      for (const std::string& arch : {kK101, kOlvet1}) {
        if (arch == kOlvet1 && !c.on_olvet1) continue;
        SCOPED_TRACE(arch);
        try {
          ExpectSameAsInterpreter(model, arch, "");
        } catch (const std::exception& e) {
          ADD_FAILURE() << "compile: " << e.what();
        }
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "quantize: " << e.what();
    }
  }
}

// The first calibration image Quantize runs: values inside the measured ranges.
std::vector<std::vector<float>> CalibrationImage(const ir::Graph& g) {
  std::mt19937_64 gen(1);
  std::vector<std::vector<float>> inputs;
  for (const auto& op : g.operators) {
    const auto* var = op.get<ir::Var>();
    if (var == nullptr) continue;
    std::vector<float> values(static_cast<size_t>(var->output.shape.size));
    for (float& v : values) v = static_cast<float>(gen() >> 40) / 8388608.0f - 1.0f;
    inputs.push_back(std::move(values));
  }
  return inputs;
}

// The hardware interpreter's outputs lie within an output step of the float
// model's on average: HardTanh clips at both of its bounds, and a map only a
// transposed convolution reads keeps its negative half.
TEST(QuantizerRoad, QuantizedModelsStayNearTheFloatModel) {
  struct Near {
    const char* name;
    ir::Module (*build)();
  };
  const Near kNear[] = {
      {"hard tanh 0.25..0.75", [] {
         FloatModel m;
         const ir::Tensor x = m.Input({1, 16, 6, 6});
         return m.Finish({m.HardTanh(m.Conv(x, 16, 3, 1, 1, 1, 1, false), 0.25f, 0.75f)});
       }},
      {"linear conv read by transposed conv", [] {
         FloatModel m;
         const ir::Tensor x = m.Input({1, 16, 6, 6});
         return m.Finish({m.TransConv(m.Conv(x, 16, 3, 1, 1, 1, 1, false), 8, 2, 2, 0)});
       }},
      {"hard tanh -1..1 read by transposed conv", [] {
         FloatModel m;
         const ir::Tensor x = m.Input({1, 16, 6, 6});
         return m.Finish({m.TransConv(m.HardTanh(m.Conv(x, 16, 3, 1, 1, 1, 1, false), -1.0f, 1.0f), 8, 2, 2, 0)});
       }},
  };
  for (const Near& c : kNear) {
    SCOPED_TRACE(c.name);
    try {
      const ir::Module float_model = c.build();
      const ir::Module model = Quantize(float_model);
      const ir::Graph& g = model.functions.at("net");
      const auto inputs = CalibrationImage(g);
      const Bytes reference = compile::Compile(float_model, "", "target: Interpreter\n" + kTiles);
      const ruvo::testing::Run want = Execute(reference, float_model, inputs);
      const ruvo::testing::Run got = Execute(compile::Compile(model, kK101, "target: InterpreterHw\n" + kTiles), model, inputs);
      std::string output_id;
      for (const auto& op : g.operators) {
        if (const auto* out = op.get<ir::OutputNode>()) output_id = out->outputs.front().id;
      }
      const float step = g.qparams.at(output_id).front().scale;
      // On average: a narrowed calibration range saturates a few values.
      double error = 0;
      for (size_t i = 0; i < want.outputs.front().size(); ++i) {
        error += std::fabs(got.outputs.front()[i] - want.outputs.front()[i]);
      }
      EXPECT_LE(error / static_cast<double>(want.outputs.front().size()), step) << "step " << step;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A map a transposed convolution shares with other readers: one unsigned
// domain for them all, a signed copy for the transposed convolution. The
// hardware interpreter runs the model with unsigned inputs and outputs.
// (The simulator disagrees with it on these maps, also for a float model
// with an explicit depthwise convolution in front of the transposed one.)
TEST(QuantizerRoad, MapSharedWithATransposedConvRunsOnTheHardwareInterpreter) {
  const QuantizerRoadCase kShared[] = {
      {"read by conv and transposed conv", [] {
         FloatModel m;
         const ir::Tensor y = m.Conv(m.Input({1, 16, 6, 6}), 16, 3);
         return Quantize(m.Finish({m.Conv(y, 16, 3), m.TransConv(y, 16, 2, 2, 0)}));
       }},
      {"read by transposed conv and output", [] {
         FloatModel m;
         const ir::Tensor y = m.Conv(m.Input({1, 16, 6, 6}), 16, 3);
         return Quantize(m.Finish({m.TransConv(y, 16, 2, 2, 0), y}));
       }},
      {"read by transposed conv and max pool", [] {
         FloatModel m;
         const ir::Tensor y = m.Conv(m.Input({1, 16, 6, 6}), 16, 3);
         return Quantize(m.Finish({m.TransConv(y, 16, 2, 2, 0), m.MaxPool(y, 2, 2, 0)}));
       }},
  };
  for (const QuantizerRoadCase& c : kShared) {
    SCOPED_TRACE(c.name);
    try {
      const ir::Module model = c.build();
      const ir::Graph& g = model.functions.at("net");
      for (const auto& op : g.operators) {
        if (const auto* var = op.get<ir::Var>()) {
          EXPECT_EQ(var->output.type, ir::DataType::UInt8) << var->output.id;
        }
        if (const auto* out = op.get<ir::OutputNode>()) {
          for (const auto& t : out->outputs) EXPECT_EQ(t.type, ir::DataType::UInt8) << t.id;
        }
      }
      const Bytes hw = compile::Compile(model, kK101, "target: InterpreterHw\n" + kTiles);
      for (const auto& output : Execute(hw, model, Inputs(g)).outputs) {
        for (const float v : output) ASSERT_NE(v, -1234.5f);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace
}  // namespace ruvo::testing
