#pragma once
// The conv fixture of the scheduling tests: a quantized input [1, 32, 8, 8]
// through a 3x3 convolution (32 output channels, padding 1) and a ReLU to
// the output, compiled as one subgraph for VYNK101S0001. The wide variant
// has 64 channels throughout, for the presets of 64 channels.

#include <cstdint>
#include <string>

#include "support/compile_fixture.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::testing {

inline ir::InternalGraph ConvReluGraph(int32_t channels = 32) {
  CompileGraph b;
  const ir::Tensor x = b.Var("x", {1, channels, 8, 8});
  const ir::Tensor conv = b.Conv(x, "conv", ConvShape{.out_channels = channels});
  ir::InternalGraph g = b.Finish({b.ActReg(conv, "relu")});
  // A clip from zero up: the ReLU as the activation merge leaves it.
  for (auto& node : g.operators) {
    if (auto* act = node.get<ir::ActRegular>()) act->clip_min = 0;
  }
  return g;
}

struct ConvFixture {
  ConvFixture() = default;
  ConvFixture(const std::string& preset, int32_t channels)
      : arch(vyn::Arch::FromString("arch: " + preset).value()),
        compiled(CompileGraphOf(ConvReluGraph(channels), arch, cfg)) {}

  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  CCfg cfg = Cfg();
  Compiled compiled = CompileGraphOf(ConvReluGraph(), arch, cfg);
};

// Two tile-load units.
inline ConvFixture WideConvFixture() { return ConvFixture("VYNT201L0001", 64); }

}  // namespace ruvo::compile::testing
