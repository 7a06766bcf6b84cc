#pragma once
// A MobileNetV2-like float stack: a strided 3x3 stem, then inverted residual
// blocks (1x1 expansion, 3x3 depthwise, 1x1 projection without activation,
// an add where the shape stays), every activation the given one.

#include <cstdint>
#include <functional>

#include "support/quantized_zoo.h"

namespace ruvo::testing {

using StackActivation = std::function<ir::Tensor(FloatModel&, const ir::Tensor&)>;

inline ir::Tensor HSwishOf(FloatModel& m, const ir::Tensor& x) { return m.HSwish(x); }
inline ir::Tensor Relu6Of(FloatModel& m, const ir::Tensor& x) { return m.HardTanh(x, 0.0f, 6.0f); }

inline ir::Module MobileStack(int32_t side, const StackActivation& act) {
  FloatModel m;
  ir::Tensor x = act(m, m.Conv(m.Input({1, 3, side, side}), 16, 3, 2, 1, 1, 1, false));
  struct Block {
    int32_t out, stride;
  };
  for (const Block b : {Block{24, 2}, Block{24, 1}, Block{32, 2}, Block{32, 1}}) {
    const int32_t in = x.shape.shape[1];
    const ir::Tensor expanded = act(m, m.Conv(x, in * 4, 1, 1, 0, 1, 1, false));
    const ir::Tensor filtered = act(m, m.Conv(expanded, in * 4, 3, b.stride, 1, 1, in * 4, false));
    const ir::Tensor projected = m.Conv(filtered, b.out, 1, 1, 0, 1, 1, false);
    x = b.stride == 1 && b.out == in ? m.Add(projected, x) : projected;
  }
  return m.Finish({x});
}

}  // namespace ruvo::testing
