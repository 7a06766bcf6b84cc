// Time per image of a quantized ResNet-like block through QtzInterpreter:
// 3x3 convolution 64->64 on 56x56, ActRegular, a second 3x3 convolution,
// ActResidual with the block input, single-threaded and with every core.

#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"

namespace {

using namespace ruvo;

ir::Tensor Make(const std::string& id, std::vector<int32_t> dims, ir::DataType type) {
  int32_t size = 1;
  for (int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return {type, {std::move(dims), rank, size}, id};
}

ir::InternalGraph Block(int32_t act_type) {
  constexpr int32_t kC = 64, kH = 56;
  ir::InternalGraph g;
  const ir::Tensor x = Make("x", {1, kC, kH, kH}, ir::DataType::UInt8);
  g.qparams["x"] = {{0.05f, 3}};
  g.operators.emplace_back(ir::Var{x});
  const auto add = [&g](auto record) {
    g.operators.emplace_back(record);
    return record.output;
  };
  const auto ints = [&](const std::string& id, std::vector<int32_t> v) {
    const auto n = static_cast<int32_t>(v.size());
    return add(ir::Int32VecConstant{std::move(v), Make(id, {n}, ir::DataType::Int32)});
  };
  const auto floats = [&](const std::string& id, std::vector<float> v) {
    const auto n = static_cast<int32_t>(v.size());
    return add(ir::FloatVecConstant{std::move(v), Make(id, {n}, ir::DataType::Float32)});
  };
  const ir::Tensor zero = ints("zero", {0});
  const ir::Tensor zp = ints("zp", {3});
  const ir::Tensor one = floats("one", {1.0f});
  std::vector<float> channel_scales(kC);
  std::vector<int32_t> bias(kC);
  for (int32_t c = 0; c < kC; ++c) {
    channel_scales[c] = 0.0005f * static_cast<float>(1 + c % 7);
    bias[c] = 37 * c - 900;
  }
  const ir::Tensor scales = floats("scales", channel_scales);
  const ir::Tensor b = ints("bias", bias);
  const ir::Tensor out_scale = floats("out_scale", {0.05f});
  const auto conv = [&](const std::string& id, const ir::Tensor& in, const ir::Tensor& in_zp) {
    std::vector<int8_t> w(kC * kC * 9);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>((i * 2654435761u) >> 24);
    const ir::Tensor weights =
        add(ir::Int8VecConstant{w, Make(id + "_w", {kC, kC, 3, 3}, ir::DataType::Int8)});
    return add(ir::QuantizedConv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, kC, in, weights, one, in_zp,
                                   one, zero,
                                   Make(id, {1, kC, kH, kH}, ir::DataType::Int32)});
  };
  const ir::Tensor acc0 = conv("conv0", x, zp);
  ir::ActRegular act{acc0, b, scales, zero, out_scale, zp,
                     Make("act0", {1, kC, kH, kH}, ir::DataType::UInt8)};
  act.clip_min = 3;
  act.clip_max = 200;
  act.act_type = act_type;
  act.scale_factor = 1.0 / 6.0;
  const ir::Tensor a0 = add(act);
  const ir::Tensor acc1 = conv("conv1", a0, zp);
  ir::ActResidual res{acc1, x, b, scales, zero, out_scale, zp, out_scale, zp,
                      Make("out", {1, kC, kH, kH}, ir::DataType::UInt8)};
  res.act_type = act_type;
  res.add_before_act = true;
  const ir::Tensor out = add(res);
  g.operators.emplace_back(ir::OutputNode{{out}});
  return g;
}

double MillisecondsPerImage(execute::interpreter::CompatibilityMode mode, int32_t act_type) {
  auto interpreter = execute::interpreter::CreateInterpreter(
      Block(act_type), "block", compile::ExecutionTarget::InterpreterHw, mode);
  std::vector<float> in(64 * 56 * 56);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97) * 0.05f;
  std::vector<uint8_t> out(in.size());
  interpreter->Run({in.data(), out.data()});  // warm-up: primitives, kept weights
  constexpr int kRuns = 10;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) interpreter->Run({in.data(), out.data()});
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kRuns;
}

}  // namespace

int main() {
  using execute::interpreter::CompatibilityMode;
  const int cores = omp_get_max_threads();
  for (const int threads : {1, cores}) {
    omp_set_num_threads(threads);
    std::printf("quantized ResNet block 64x56x56, %d thread(s): %.2f ms/image (vyn), %.2f ms/image (olvet1)\n",
                threads, MillisecondsPerImage(CompatibilityMode::NONE, 2),
                MillisecondsPerImage(CompatibilityMode::OLVET1, 0));
  }
  return 0;
}
