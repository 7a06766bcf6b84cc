// Quantized with calibration, each small float model computes what the float
// model computes up to 8-bit rounding: the SQNR over its outputs holds a
// floor a few dB under the value measured when it was written.

#include <string>

#include <gtest/gtest.h>

#include "support/float_accuracy.h"
#include "support/mobile_stack.h"
#include "support/quantized_zoo.h"

namespace ruvo::testing {
namespace {

using Layers = ir::Tensor (*)(FloatModel&, const ir::Tensor&);

struct Case {
  const char* name;
  Layers layers;
  double floor_db;
};

ir::Tensor Up(FloatModel& m, const ir::Tensor& x, const char* method, const char* mode) {
  return m.Upsample(m.Conv(x, 8, 3), method, mode);
}

const Case kCases[] = {
    {"convolution chain", [](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Conv(x, 16, 3), 8, 3, 1, 1, 1, 1, false); }, 25},
    {"depthwise chain", [](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Conv(x, 8, 3, 1, 1, 1, 8), 8, 3, 1, 1, 1, 8); }, 36},
    {"strided and dilated", [](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Conv(x, 16, 3, 2), 8, 3, 1, 2, 2); }, 36},
    {"transposed convolution", [](FloatModel& m, const ir::Tensor& x) { return m.TransConv(m.Conv(x, 8, 3), 8, 2, 2, 0); }, 30},
    {"transposed convolution 3x3", [](FloatModel& m, const ir::Tensor& x) { return m.TransConv(m.Conv(x, 8, 3), 8, 3, 2, 1); }, 29},
    // The act unit computes a SiLU as a hard-swish: that difference, not
    // rounding, is most of the noise.
    {"silu", [](FloatModel& m, const ir::Tensor& x) { return m.SiLU(m.Conv(x, 16, 3, 1, 1, 1, 1, false)); }, 18},
    {"hard-swish", [](FloatModel& m, const ir::Tensor& x) { return m.HSwish(m.Conv(x, 16, 3, 1, 1, 1, 1, false)); }, 28},
    {"leaky relu", [](FloatModel& m, const ir::Tensor& x) { return m.LeakyRelu(m.Conv(x, 16, 3, 1, 1, 1, 1, false), 0.1); }, 34},
    {"nearest asymmetric", [](FloatModel& m, const ir::Tensor& x) { return Up(m, x, "nearest_neighbor", "asymmetric"); }, 35},
    {"nearest half pixel", [](FloatModel& m, const ir::Tensor& x) { return Up(m, x, "nearest_neighbor", "half_pixel"); }, 36},
    {"nearest align corners", [](FloatModel& m, const ir::Tensor& x) { return Up(m, x, "nearest_neighbor", "align_corners"); }, 35},
    {"bilinear asymmetric", [](FloatModel& m, const ir::Tensor& x) { return Up(m, x, "bilinear", "asymmetric"); }, 32},
    {"bilinear half pixel", [](FloatModel& m, const ir::Tensor& x) { return Up(m, x, "bilinear", "half_pixel"); }, 31},
    {"bilinear align corners", [](FloatModel& m, const ir::Tensor& x) { return Up(m, x, "bilinear", "align_corners"); }, 32},
    {"residual", [](FloatModel& m, const ir::Tensor& x) {
       const ir::Tensor y = m.Conv(x, 8, 3);
       return m.Relu(m.Add(m.Conv(y, 8, 3, 1, 1, 1, 1, false), y));
     }, 32},
    // The convolutions' range is far wider than their residual's: measured
    // 31.0 and 28.8 dB, 5.7 and 10.6 dB while the act unit saturated them.
    {"residual onto the model input", [](FloatModel& m, const ir::Tensor& x) {
       return m.Add(m.Conv(m.Conv(x, 64, 5, 1, 2, 1, 1, false), 8, 5, 1, 2, 1, 1, false), x);
     }, 28},
    {"residual onto an upsampling", [](FloatModel& m, const ir::Tensor& x) {
       const ir::Tensor up = m.Upsample(x, "nearest_neighbor", "half_pixel");
       return m.Add(up, m.Conv(m.Conv(up, 64, 5, 1, 2, 1, 1, false), 8, 5, 1, 2, 1, 1, false));
     }, 26},
    {"concatenation", [](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Concat({m.Conv(x, 8, 3), m.Conv(x, 8, 1)}), 8, 1); }, 33},
    {"max pool", [](FloatModel& m, const ir::Tensor& x) { return m.MaxPool(m.Conv(x, 8, 3), 2, 2, 0); }, 37},
    {"global average pool", [](FloatModel& m, const ir::Tensor& x) { return m.GlobalAvgPool(m.Conv(x, 8, 3)); }, 25},
};

TEST(FloatAccuracy, SmallModelsHoldTheirSqnr) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FloatModel m;
    const ir::Module model = m.Finish({c.layers(m, m.Input({1, 8, 8, 8}))});
    EXPECT_GE(Sqnr(model, Quantize(model), 777, 2), c.floor_db);
  }
}

// One upsampling alone, each method in each mode: the 8-bit copy of the
// input's range, nothing else.
TEST(FloatAccuracy, UpsamplingAloneIsAnEightBitCopy) {
  for (const char* method : {"nearest_neighbor", "bilinear"}) {
    for (const char* mode : {"asymmetric", "half_pixel", "align_corners"}) {
      SCOPED_TRACE(std::string(method) + " " + mode);
      FloatModel m;
      const ir::Module model = m.Finish({m.Upsample(m.Input({1, 4, 8, 8}), method, mode)});
      // Measured 41.9 dB nearest in every mode, 34.5 to 36.7 dB bilinear.
      const bool nearest = std::string(method) == "nearest_neighbor";
      EXPECT_GE(Sqnr(model, Quantize(model), 777, 2), nearest ? 39 : 32);
    }
  }
}

// MobileNetV2-like stacks on 32 x 32; measured 33.5 dB with ReLU6 and 21.7 dB
// with hard-swish, whose narrow maps the act unit's gate makes coarse.
TEST(FloatAccuracy, MobileStacksHoldTheirSqnr) {
  const ir::Module relu6 = MobileStack(32, Relu6Of), hswish = MobileStack(32, HSwishOf);
  EXPECT_GE(Sqnr(relu6, Quantize(relu6), 777, 1), 30);
  EXPECT_GE(Sqnr(hswish, Quantize(hswish), 777, 1), 19);
}

}  // namespace
}  // namespace ruvo::testing
