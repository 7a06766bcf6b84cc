#pragma once
// Float forms of the networks users bring, built through the public IR at
// any input side and width: ResNet-18, MobileNetV2 (ReLU6 or hard-swish), a
// U-Net with pooling, upsampling and skip concatenations, and a detection
// neck with upsampling and a three-way concatenation.

#include <cstdint>
#include <vector>

#include "ir/ir.h"
#include "support/quantized_zoo.h"

namespace ruvo::testing {

// `width` divides every channel count of the published network.
struct NetworkSize {
  int32_t side = 224;
  int32_t width = 1;
};

inline int32_t Scaled(int32_t channels, const NetworkSize& size) {
  return channels / size.width < 1 ? 1 : channels / size.width;
}

// Two 3x3 convolutions with ReLU between and after the residual add; a 1x1
// projection on the skip path when the shape changes.
inline ir::Tensor BasicBlock(FloatModel& m, const ir::Tensor& in, int32_t channels, int32_t stride) {
  const ir::Tensor mid = m.Conv(in, channels, 3, stride);
  const ir::Tensor body = m.Conv(mid, channels, 3, 1, -1, 1, 1, false);
  const bool same = stride == 1 && in.shape.shape[1] == channels;
  const ir::Tensor skip = same ? in : m.Conv(in, channels, 1, stride, 0, 1, 1, false);
  return m.Relu(m.Add(body, skip));
}

inline ir::Module ResNet18(const NetworkSize& size) {
  FloatModel m;
  ir::Tensor t = m.Conv(m.Input({1, 3, size.side, size.side}), Scaled(64, size), 7, 2);
  t = m.MaxPool(t, 3, 2, 1);
  const int32_t stages[] = {64, 128, 256, 512};
  for (size_t s = 0; s < 4; ++s) {
    const int32_t channels = Scaled(stages[s], size);
    t = BasicBlock(m, t, channels, s == 0 ? 1 : 2);
    t = BasicBlock(m, t, channels, 1);
  }
  return m.Finish({m.Conv(m.GlobalAvgPool(t), 10, 1, 1, 0, 1, 1, false)});
}

enum class MobileActivation { Relu6, HSwish };

inline ir::Tensor MobileAct(FloatModel& m, const ir::Tensor& in, MobileActivation act) {
  return act == MobileActivation::Relu6 ? m.HardTanh(in, 0.0f, 6.0f) : m.HSwish(in);
}

inline ir::Tensor LinearConv(FloatModel& m, const ir::Tensor& in, int32_t channels, int32_t kernel, int32_t stride = 1,
                             int32_t groups = 1) {
  return m.Conv(in, channels, kernel, stride, -1, 1, groups, false);
}

// 1x1 expansion, 3x3 depthwise, 1x1 linear bottleneck; the block input is
// added back when the shape stays.
inline ir::Tensor InvertedResidual(FloatModel& m, const ir::Tensor& in, int32_t expansion, int32_t out_channels,
                                   int32_t stride, MobileActivation act) {
  const int32_t in_channels = in.shape.shape[1];
  const int32_t hidden = in_channels * expansion;
  const ir::Tensor expanded = expansion == 1 ? in : MobileAct(m, LinearConv(m, in, hidden, 1), act);
  const ir::Tensor filtered = MobileAct(m, LinearConv(m, expanded, hidden, 3, stride, hidden), act);
  const ir::Tensor projected = LinearConv(m, filtered, out_channels, 1);
  if (stride != 1 || in_channels != out_channels) return projected;
  return m.Add(in, projected);
}

inline ir::Module MobileNetV2(const NetworkSize& size, MobileActivation act) {
  struct Stage {
    int32_t expansion, channels, repeats, stride;
  };
  const Stage stages[] = {{1, 16, 1, 1}, {6, 24, 2, 2},  {6, 32, 3, 2},  {6, 64, 4, 2},
                          {6, 96, 3, 1}, {6, 160, 3, 2}, {6, 320, 1, 1}};
  FloatModel m;
  ir::Tensor t = MobileAct(m, LinearConv(m, m.Input({1, 3, size.side, size.side}), Scaled(32, size), 3, 2), act);
  for (const Stage& s : stages) {
    for (int32_t r = 0; r < s.repeats; ++r) {
      t = InvertedResidual(m, t, s.expansion, Scaled(s.channels, size), r == 0 ? s.stride : 1, act);
    }
  }
  t = MobileAct(m, LinearConv(m, t, Scaled(1280, size), 1), act);
  return m.Finish({LinearConv(m, m.GlobalAvgPool(t), 10, 1)});
}

// Four levels: two 3x3 convolutions per level, max pooling down, nearest
// upsampling up, the skip concatenated before the convolutions.
inline ir::Module UNet(const NetworkSize& size) {
  FloatModel m;
  ir::Tensor t = m.Input({1, 3, size.side, size.side});
  std::vector<ir::Tensor> skips;
  const int32_t levels[] = {32, 64, 128};
  for (const int32_t channels : levels) {
    t = m.Conv(m.Conv(t, Scaled(channels, size), 3), Scaled(channels, size), 3);
    skips.push_back(t);
    t = m.MaxPool(t, 2, 2, 0);
  }
  t = m.Conv(m.Conv(t, Scaled(256, size), 3), Scaled(256, size), 3);
  for (size_t level = skips.size(); level-- > 0;) {
    const int32_t channels = skips[level].shape.shape[1];
    t = m.Conv(m.Upsample(t, "nearest_neighbor", "asymmetric"), channels, 1, 1, 0);
    t = m.Concat({skips[level], t});
    t = m.Conv(m.Conv(t, channels, 3), channels, 3);
  }
  return m.Finish({LinearConv(m, t, 2, 1)});
}

// Three backbone levels at strides 8, 16 and 32; the top-down path
// upsamples and concatenates, and the head of the finest level reads all
// three levels resized to its map.
inline ir::Module DetectionNeck(const NetworkSize& size) {
  FloatModel m;
  ir::Tensor t = m.Conv(m.Input({1, 3, size.side, size.side}), Scaled(32, size), 3, 2);
  t = m.Conv(t, Scaled(64, size), 3, 2);
  const ir::Tensor c3 = m.Conv(t, Scaled(128, size), 3, 2);
  const ir::Tensor c4 = m.Conv(c3, Scaled(256, size), 3, 2);
  const ir::Tensor c5 = m.Conv(c4, Scaled(512, size), 3, 2);
  const int32_t neck = Scaled(128, size);
  const ir::Tensor p5 = m.Conv(c5, neck, 1, 1, 0);
  const ir::Tensor p4 = m.Conv(m.Concat({m.Conv(c4, neck, 1, 1, 0), m.Upsample(p5, "nearest_neighbor", "asymmetric")}), neck, 3);
  const ir::Tensor up4 = m.Upsample(p4, "nearest_neighbor", "asymmetric");
  const ir::Tensor up5 = m.Upsample(m.Upsample(p5, "nearest_neighbor", "asymmetric"), "nearest_neighbor", "asymmetric");
  const ir::Tensor p3 = m.Conv(m.Concat({m.Conv(c3, neck, 1, 1, 0), up4, up5}), neck, 3);
  const int32_t head = 3 * (5 + 4);
  return m.Finish({LinearConv(m, p3, head, 1), LinearConv(m, p4, head, 1), LinearConv(m, p5, head, 1)});
}

}  // namespace ruvo::testing
