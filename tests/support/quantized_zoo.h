/*
 * Layer methods work out an output shape, append operator records to one shared graph and return
 * the output tensor for the caller to pass on. Calls therefore run from inputs to outputs, and
 * Finish closes the graph and wraps it as the function "net". Quantize looks up that name, runs
 * random images through a calibration build of the module and loads the transformed result. A
 * single counter numbers the tensors and also shifts the weight pattern, so adding or reordering
 * calls changes the names and weights that follow.
 */
#pragma once
// Small float models a host builds, quantized through the quantizer road
// (observers, calibration on mt19937_64 inputs, quantize transform): the
// quantized host modules the end-to-end tests compile.

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hv_compile.h"
#include "ir/ir.h"
#include "quantizer/rvyn_quantize.h"
#include "virtual/passes/pass_transform_ir.h"

namespace ruvo::testing {

// Builds a float graph node by node; weights and biases are deterministic.
class FloatModel {
 public:
  ir::Tensor Input(std::vector<int32_t> dims) {
    const ir::Tensor x = Make("x" + std::to_string(count_++), std::move(dims));
    g_.operators.emplace_back(ir::Var{x});
    inputs_.push_back(x);
    return x;
  }

  // Convolution with bias; ReLU when `relu`.
  ir::Tensor Conv(const ir::Tensor& in, int32_t out_channels, int32_t kernel, int32_t stride = 1,
                  int32_t pad = -1, int32_t dilation = 1, int32_t groups = 1, bool relu = true) {
    // A negative pad keeps height and width at stride 1 for an odd kernel: kernel 3 with dilation
    // 2 gives pad 2 and span 5, so 8 rows stay 8 + 4 - 5 + 1 = 8. An even kernel makes them larger
    // by `dilation`.
    if (pad < 0) pad = dilation * (kernel / 2);
    const auto& s = in.shape.shape;
    const int32_t span = dilation * (kernel - 1) + 1;
    // Division rounds down, dropping a last step that does not fit: 8 rows, kernel 3, pad 1 and
    // stride 2 give 7 / 2 + 1 = 4.
    const int32_t h = (s[2] + 2 * pad - span) / stride + 1, w = (s[3] + 2 * pad - span) / stride + 1;
    const auto conv = Layer<ir::Conv2d>(Next("conv"), in, out_channels, kernel, stride, pad, dilation, groups, h, w);
    return WithBias(conv.output, relu);
  }

  // Transposed convolution with bias and no activation; weights {out, in, k, k}.
  ir::Tensor TransConv(const ir::Tensor& in, int32_t out_channels, int32_t kernel, int32_t stride, int32_t pad) {
    const auto& s = in.shape.shape;
    // The size formula of Conv turned round: 4 rows with kernel 4, stride 2 and pad 1 give 3 * 2 -
    // 2 + 4 = 8.
    const int32_t h = (s[2] - 1) * stride - 2 * pad + kernel, w = (s[3] - 1) * stride - 2 * pad + kernel;
    const auto conv = Layer<ir::TransConv2d>(Next("deconv"), in, out_channels, kernel, stride, pad, 1, 1, h, w);
    return WithBias(conv.output, false);
  }

  // Transposed convolution with every attribute: `output_padding` (below the
  // stride) adds rows and columns at the bottom and right of the output.
  ir::Tensor TransConv(const ir::Tensor& in, int32_t out_channels, int32_t kernel, int32_t stride, int32_t pad,
                       int32_t output_padding, int32_t dilation, int32_t groups) {
    const auto& s = in.shape.shape;
    const int32_t span = dilation * (kernel - 1) + 1;
    // Output padding reaches the record through the output shape alone. It picks between sizes
    // that a strided convolution maps to the same extent: 4 rows with kernel 3, stride 2 and pad 1
    // give 7, or 8 with output_padding 1.
    const int32_t h = (s[2] - 1) * stride - 2 * pad + span + output_padding;
    const int32_t w = (s[3] - 1) * stride - 2 * pad + span + output_padding;
    const auto conv = Layer<ir::TransConv2d>(Next("deconv"), in, out_channels, kernel, stride, pad, dilation, groups, h, w);
    return WithBias(conv.output, false);
  }

  // Global average pooling: one pixel per channel.
  ir::Tensor GlobalAvgPool(const ir::Tensor& in) {
    auto dims = in.shape.shape;
    dims[2] = dims[3] = 1;
    const ir::Tensor out = Make(Next("avg"), dims);
    g_.operators.emplace_back(ir::AvgPooling2d{in, out});
    return out;
  }

  ir::Tensor Relu(const ir::Tensor& in) {
    const ir::Tensor out = Like(in, "relu");
    g_.operators.emplace_back(ir::ReLU{in, out});
    return out;
  }

  ir::Tensor LeakyRelu(const ir::Tensor& in, double slope) {
    const ir::Tensor out = Like(in, "leaky");
    g_.operators.emplace_back(ir::LeakyReLUFp{in, slope, out});
    return out;
  }

  ir::Tensor HSwish(const ir::Tensor& in) {
    const ir::Tensor out = Like(in, "hswish");
    g_.operators.emplace_back(ir::HSwishFp{in, out});
    return out;
  }

  ir::Tensor SiLU(const ir::Tensor& in) {
    const ir::Tensor out = Like(in, "silu");
    g_.operators.emplace_back(ir::SiLUFp{in, out});
    return out;
  }

  ir::Tensor HardTanh(const ir::Tensor& in, float min, float max) {
    const ir::Tensor out = Like(in, "tanh");
    g_.operators.emplace_back(ir::HardTanh{in, min, max, out});
    return out;
  }

  ir::Tensor Add(const ir::Tensor& a, const ir::Tensor& b) {
    const ir::Tensor out = Make(Next("add"), a.shape.shape);
    g_.operators.emplace_back(ir::AddOp{a, b, out});
    return out;
  }

  ir::Tensor MaxPool(const ir::Tensor& in, int32_t kernel, int32_t stride, int32_t pad) {
    auto dims = in.shape.shape;
    dims[2] = (dims[2] + 2 * pad - kernel) / stride + 1;
    dims[3] = (dims[3] + 2 * pad - kernel) / stride + 1;
    const ir::Tensor out = Make(Next("pool"), dims);
    g_.operators.emplace_back(ir::MaxPool2d{in, kernel, kernel, {stride, stride}, {pad, pad, pad, pad}, out});
    return out;
  }

  ir::Tensor Upsample(const ir::Tensor& in, const std::string& method, const std::string& mode) {
    auto dims = in.shape.shape;
    dims[2] *= 2;
    dims[3] *= 2;
    const ir::Tensor out = Make(Next("up"), dims);
    g_.operators.emplace_back(ir::UpsamplingFp{in, method, mode, out});
    return out;
  }

  // Resizes height and width to the given extents.
  ir::Tensor Upsample(const ir::Tensor& in, const std::string& method, const std::string& mode, int32_t height,
                      int32_t width) {
    auto dims = in.shape.shape;
    dims[2] = height;
    dims[3] = width;
    const ir::Tensor out = Make(Next("up"), dims);
    g_.operators.emplace_back(ir::UpsamplingFp{in, method, mode, out});
    return out;
  }

  ir::Tensor Concat(const std::vector<ir::Tensor>& parts) {
    auto dims = parts.front().shape.shape;
    // Channels add up from zero because the loop counts the first part again: 8 and 16 give 24.
    // The other extents come from that first part, so `parts` must not be empty and its members
    // must agree in them.
    dims[1] = 0;
    for (const auto& p : parts) dims[1] += p.shape.shape[1];
    const ir::Tensor out = Make(Next("cat"), dims);
    g_.operators.emplace_back(ir::Concatenate{parts, 1, out});
    return out;
  }

  // The float module with these outputs, as a host hands it over.
  ir::Module Finish(const std::vector<ir::Tensor>& outputs) {
    // Call this once, after the last layer: a further call would add a second output node to g_.
    // The module receives a copy of g_.
    g_.operators.emplace_back(ir::OutputNode{outputs});
    ir::InternalModule mod;
    mod.AddFunction("net") = g_;
    return compile::passTransformToExternalIr(mod);
  }

  const std::vector<ir::Tensor>& Inputs() const { return inputs_; }

 private:
  static ir::Tensor Make(const std::string& id, std::vector<int32_t> dims) {
    int32_t size = 1;
    for (const int32_t d : dims) size *= d;
    // Read before the return, where `dims` is moved from and its size is lost. Dims {1, 3, 8, 8}
    // give rank 4 and size 192.
    const auto rank = static_cast<int32_t>(dims.size());
    return {ir::DataType::Float32, {std::move(dims), rank, size}, id};
  }
  // One counter serves all kinds: an input followed by a Conv with ReLU takes x0, conv1 and relu2.
  std::string Next(const std::string& kind) { return kind + std::to_string(count_++); }
  ir::Tensor Like(const ir::Tensor& in, const std::string& kind) { return Make(Next(kind), in.shape.shape); }

  // A convolution record of either kind with its weights, appended.
  template <typename Record>
  Record Layer(const std::string& id, const ir::Tensor& in, int32_t out_channels, int32_t kernel, int32_t stride,
               int32_t pad, int32_t dilation, int32_t groups, int32_t h, int32_t w) {
    Record conv;
    conv.dilations = {dilation, dilation};
    conv.padding = {pad, pad, pad, pad};
    conv.strides = {stride, stride};
    conv.groups = groups;
    conv.outputChannels = out_channels;
    conv.input = in;
    // Weights appends its constant before the convolution goes in below, so the producer comes
    // first. The second extent is the input channels per group, 16 channels in 4 groups giving 4;
    // `groups` must divide the channels.
    conv.weights = Weights(id, {out_channels, in.shape.shape[1] / groups, kernel, kernel});
    conv.output = Make(id, {in.shape.shape[0], out_channels, h, w});
    g_.operators.emplace_back(conv);
    return conv;
  }

  ir::Tensor Weights(const std::string& id, const std::vector<int32_t>& dims) {
    std::vector<float> weights(static_cast<size_t>(dims[0]) * dims[1] * dims[2] * dims[3]);
    // Values are multiples of 0.04 from -0.2 to 0.2. The cast to int comes before the subtraction
    // because an unsigned remainder below 5 would wrap. With count_ at 2, the first two weights
    // are (2 - 5) * 0.04 = -0.12 and (9 - 5) * 0.04 = 0.16.
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.04f * static_cast<float>(static_cast<int>((i * 7 + count_) % 11) - 5);
    const ir::Tensor wt = Make(id + "_w", dims);
    g_.operators.emplace_back(ir::FloatVecConstant{weights, wt});
    return wt;
  }

  ir::Tensor WithBias(const ir::Tensor& conv, bool relu) {
    const int32_t channels = conv.shape.shape[1];
    std::vector<float> bias(static_cast<size_t>(channels));
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = 0.05f * static_cast<float>(static_cast<int>(i % 5) - 2);
    const ir::Tensor b = Make(conv.id + "_b", {channels});
    g_.operators.emplace_back(ir::FloatVecConstant{bias, b});
    ir::Tensor out = Make(conv.id + "_ba", conv.shape.shape);
    g_.operators.emplace_back(ir::BiasAdd{conv, b, out});
    return relu ? Relu(out) : out;
  }

  ir::InternalGraph g_;
  std::vector<ir::Tensor> inputs_;
  int count_ = 0;
};

// Calibrates on `images` inputs from mt19937_64(seed), in [-1, 1) per
// element, and returns the quantized host module.
inline ir::Module Quantize(const ir::Module& float_model, uint64_t seed, int images) {
  const auto artefact = compile::Compile(float_model, "", "target: Quantizer\nmax_tile_height: 8\nmax_tile_width: 8\n");
  const auto q = quantizer::CreateQuantizer(artefact);
  const ir::Graph& g = float_model.functions.at("net");
  std::vector<size_t> input_sizes, output_sizes;
  for (const auto& op : g.operators) {
    if (const auto* var = op.get<ir::Var>()) input_sizes.push_back(static_cast<size_t>(var->output.shape.size));
    if (const auto* out = op.get<ir::OutputNode>()) {
      for (const auto& t : out->outputs) output_sizes.push_back(static_cast<size_t>(t.shape.size));
    }
  }
  // Seeded once outside the loop, so images differ from one another while a given seed repeats the
  // whole set.
  std::mt19937_64 gen(seed);
  for (int image = 0; image < images; ++image) {
    std::vector<std::vector<float>> buffers;
    for (const size_t n : input_sizes) {
      std::vector<float> v(n);
      // The shift keeps 24 bits, which a float holds exactly; dividing by 2^23 gives [0, 2). The
      // extremes are 0, giving -1, and 16777215, giving just under 1.
      for (float& x : v) x = static_cast<float>(gen() >> 40) / 8388608.0f - 1.0f;
      buffers.push_back(std::move(v));
    }
    // Outputs follow inputs in the pointer list, both in operator order. Their contents are
    // dropped with the image.
    for (const size_t n : output_sizes) buffers.emplace_back(n);
    std::vector<void*> pointers;
    for (auto& b : buffers) pointers.push_back(b.data());
    q->RunCalibrationImage(pointers);
  }
  return quantizer::LoadRuvoQuantizedModule(q->QuantizeTransform(), "net");
}

// Calibrates on four inputs from mt19937_64(1).
inline ir::Module Quantize(const ir::Module& float_model) { return Quantize(float_model, 1, 4); }

}  // namespace ruvo::testing
