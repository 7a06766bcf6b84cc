// A convolution without activation whose output two layers read compiles
// for the simulator and gives the hardware interpreter's bytes: the linear
// bottlenecks and residual adds of inverted-residual networks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/ir.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::FloatModel;
using ruvo::testing::kK101;
using ruvo::testing::kOlvet1;

const std::string kK105 = "arch: VYNK105L0001";

ir::Tensor Linear(FloatModel& m, const ir::Tensor& in, int32_t channels, int32_t kernel, int32_t stride = 1,
                  int32_t groups = 1) {
  return m.Conv(in, channels, kernel, stride, -1, 1, groups, false);
}

ir::Tensor Relu6(FloatModel& m, const ir::Tensor& in) { return m.HardTanh(in, 0.0f, 6.0f); }

// 1x1 expand + ReLU6, 3x3 depthwise + ReLU6, 1x1 project without
// activation; the block input is added back when the shape stays.
ir::Tensor InvertedResidual(FloatModel& m, const ir::Tensor& in, int32_t expansion, int32_t out_channels,
                            int32_t stride) {
  const int32_t in_channels = in.shape.shape[1];
  const int32_t hidden = in_channels * expansion;
  const ir::Tensor expanded = Relu6(m, Linear(m, in, hidden, 1));
  const ir::Tensor filtered = Relu6(m, Linear(m, expanded, hidden, 3, stride, hidden));
  const ir::Tensor projected = Linear(m, filtered, out_channels, 1);
  if (stride != 1 || in_channels != out_channels) return projected;
  return m.Add(in, projected);
}

struct SharedLinearConvCase {
  const char* name;  // a test name: letters, digits and underscores
  ir::Module (*build)();
  // On olvet1 with 8 x 8 tiles the synchronisation refuses an act layer read
  // by the output and a convolution, with or without activation ("overwrites
  // bytes that instruction ... wrote and nothing read since").
  bool olvet1_small_tiles = true;
};

const SharedLinearConvCase kSharedLinearConvCases[] = {
    {"OutputAndConvReadALinearConv", [] {
       FloatModel m;
       const ir::Tensor y = Linear(m, m.Input({1, 16, 12, 12}), 16, 3);
       return ruvo::testing::Quantize(m.Finish({y, m.Conv(y, 16, 3)}));
     }, false},
    {"ResidualAddOfALinearConv", [] {
       FloatModel m;
       const ir::Tensor y = Linear(m, m.Input({1, 16, 12, 12}), 16, 3);
       return ruvo::testing::Quantize(m.Finish({m.Relu(m.Add(y, Linear(m, m.Conv(y, 16, 3), 16, 3)))}));
     }},
    {"InvertedResidualLinearBottleneck", [] {
       FloatModel m;
       const ir::Tensor b = Linear(m, m.Input({1, 16, 12, 12}), 16, 1);
       return ruvo::testing::Quantize(m.Finish({InvertedResidual(m, b, 4, 16, 1)}));
     }},
    {"TwoInvertedResidualsInARow", [] {
       FloatModel m;
       const ir::Tensor b = Linear(m, m.Input({1, 16, 12, 12}), 16, 1);
       return ruvo::testing::Quantize(m.Finish({InvertedResidual(m, InvertedResidual(m, b, 2, 16, 1), 2, 16, 1)}));
     }},
    {"SmallMobileNetV2", [] {
       FloatModel m;
       ir::Tensor t = Relu6(m, Linear(m, m.Input({1, 3, 32, 32}), 16, 3, 2));
       t = InvertedResidual(m, t, 1, 16, 1);
       t = InvertedResidual(m, t, 6, 24, 2);
       t = InvertedResidual(m, t, 6, 24, 1);
       t = InvertedResidual(m, t, 6, 32, 2);
       t = InvertedResidual(m, t, 4, 32, 1);
       t = Relu6(m, Linear(m, t, 64, 1));
       return ruvo::testing::Quantize(m.Finish({m.GlobalAvgPool(t)}));
     }},
};

const std::string kSlow =
    "scheduler_config:\n  mode: Slow\n  pre_scheduling_iterations: 20\n  main_scheduling_iterations: 20\n";

struct Setting {
  const char* tiles;
  std::string mode;
  bool small_tiles;
};

const Setting kSettings[] = {
    {"max_tile_height: 8\nmax_tile_width: 8\n", "", true},
    {"max_tile_height: 8\nmax_tile_width: 8\n", kSlow, true},
    {"max_tile_height: 16\nmax_tile_width: 16\n", "", false},
    {"max_tile_height: 32\nmax_tile_width: 32\n", kSlow, false},
};

class SharedLinearConv : public ::testing::TestWithParam<SharedLinearConvCase> {};

TEST_P(SharedLinearConv, SimulatorGivesTheInterpreterBytes) {
  const ir::Module model = GetParam().build();
  for (const std::string& arch : {kK101, kK105, kOlvet1}) {
    for (const Setting& setting : kSettings) {
      if (arch == kOlvet1 && setting.small_tiles && !GetParam().olvet1_small_tiles) continue;
      SCOPED_TRACE(arch + " " + setting.tiles + setting.mode);
      try {
        ruvo::testing::ExpectSameAsInterpreter(model, arch, setting.mode, setting.tiles);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, SharedLinearConv, ::testing::ValuesIn(kSharedLinearConvCases),
                         [](const ::testing::TestParamInfo<SharedLinearConvCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ruvo::compile
