/*
 * Builds four small float models by hand and turns a float model into quantized graph bytes. Each
 * model declares its tensors with explicit shapes, then chains operators through GraphBuilder,
 * which closes the graph with its outputs and stores it as function "f", the name the runs and
 * loaders use. Nothing computes or checks shapes here, so a changed dimension must be carried
 * through every later tensor by hand.
 */
#include "seed_models.h"

#include "fuzz_support.h"
#include "hv_compile.h"

namespace ruvo::fuzz {
namespace {

ir::Tensor F(const std::string& id, std::vector<int32_t> dims) {
  // The product of the dimensions, 32 for {1, 2, 4, 4}; it starts at 1, so an empty list counts as
  // one element.
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{ir::DataType::Float32, ir::Shape{std::move(dims), rank, size}, id};
}

// Weights in a fixed pattern of small steps around zero.
std::vector<float> Pattern(const ir::Tensor& t, float step) {
  std::vector<float> values(static_cast<size_t>(t.shape.size));
  // Cycles through five values: a step of 0.05 gives -0.1, -0.05, 0, 0.05, 0.1 and then starts
  // again.
  for (size_t i = 0; i < values.size(); ++i) values[i] = step * static_cast<float>(int(i % 5) - 2);
  return values;
}

template <typename Conv>
Conv Convolution(const ir::Tensor& in, const ir::Tensor& w, const ir::Tensor& out, int32_t pad,
                 int32_t stride, int32_t groups) {
  Conv c;
  c.dilations = {1, 1};
  c.padding = {pad, pad, pad, pad};
  c.strides = {stride, stride};
  c.groups = groups;
  // Dimension 1 is the channel count. The output's height and width must already fit the other
  // arguments: side 4 with kernel 3, padding 1 and stride 1 gives (4 + 2 - 3) / 1 + 1 = 4.
  c.outputChannels = out.shape.shape[1];
  c.input = in;
  c.weights = w;
  c.output = out;
  return c;
}

class GraphBuilder {
 public:
  template <typename Op>
  GraphBuilder& Add(Op op) {
    graph_.operators.emplace_back(std::move(op));
    return *this;
  }
  GraphBuilder& Weights(const ir::Tensor& w, float step) { return Add(ir::FloatVecConstant{Pattern(w, step), w}); }

  ir::Module Finish(const std::vector<ir::Tensor>& outputs) {
    // Must come last: RunBuffers::For looks for outputs only in the final operator.
    Add(ir::OutputNode{outputs});
    ir::Module m;
    m.functions["f"] = graph_;
    return m;
  }

 private:
  ir::Graph graph_;
};

// x -> 3x3 convolution -> bias -> ReLU.
ir::Module ConvRelu() {
  const auto x = F("x", {1, 2, 4, 4}), w = F("w", {2, 2, 3, 3}), c = F("c", {1, 2, 4, 4}), b = F("b", {2});
  const auto y = F("y", {1, 2, 4, 4}), r = F("r", {1, 2, 4, 4});
  return GraphBuilder{}
      .Add(ir::Var{x})
      .Weights(w, 0.05f)
      .Add(Convolution<ir::Conv2d>(x, w, c, 1, 1, 1))
      .Weights(b, 0.1f)
      .Add(ir::BiasAdd{c, b, y})
      .Add(ir::ReLU{y, r})
      .Finish({r});
}

// x -> convolution -> bias -> leaky ReLU, added to x, then a 2x2 max pool.
ir::Module ResidualPool() {
  const auto x = F("x", {1, 4, 6, 6}), w = F("w", {4, 4, 3, 3}), c = F("c", {1, 4, 6, 6}), b = F("b", {4});
  const auto y = F("y", {1, 4, 6, 6}), a = F("a", {1, 4, 6, 6}), s = F("s", {1, 4, 6, 6});
  const auto p = F("p", {1, 4, 3, 3});
  return GraphBuilder{}
      .Add(ir::Var{x})
      .Weights(w, 0.03f)
      .Add(Convolution<ir::Conv2d>(x, w, c, 1, 1, 1))
      .Weights(b, 0.05f)
      .Add(ir::BiasAdd{c, b, y})
      .Add(ir::LeakyReLUFp{y, 0.125, a})
      .Add(ir::AddOp{a, x, s})
      .Add(ir::MaxPool2d{s, 2, 2, {2, 2}, {0, 0, 0, 0}, p})
      .Finish({p});
}

// Two branches (1x1 convolution into HSwish, depthwise 3x3 into SiLU),
// concatenated and upsampled.
ir::Module Branches() {
  const auto x = F("x", {1, 2, 4, 4});
  const auto w1 = F("w1", {2, 2, 1, 1}), c1 = F("c1", {1, 2, 4, 4}), h = F("h", {1, 2, 4, 4});
  const auto w2 = F("w2", {2, 1, 3, 3}), c2 = F("c2", {1, 2, 4, 4}), s = F("s", {1, 2, 4, 4});
  const auto cat = F("cat", {1, 4, 4, 4}), up = F("up", {1, 4, 8, 8});
  // The depthwise branch uses 2 groups, so its weights have one input channel each. Joining on
  // axis 1 makes 2 + 2 = 4 channels, and upsampling doubles side 4 to 8.
  return GraphBuilder{}
      .Add(ir::Var{x})
      .Weights(w1, 0.2f)
      .Add(Convolution<ir::Conv2d>(x, w1, c1, 0, 1, 1))
      .Add(ir::HSwishFp{c1, h})
      .Weights(w2, 0.1f)
      .Add(Convolution<ir::Conv2d>(x, w2, c2, 1, 1, 2))
      .Add(ir::SiLUFp{c2, s})
      .Add(ir::Concatenate{{h, s}, 1, cat})
      .Add(ir::UpsamplingFp{cat, "nearest_neighbor", "asymmetric", up})
      .Finish({up});
}

// x -> 1x1 convolution -> 2x2 transposed convolution of stride 2 -> 1x1
// convolution -> HardTanh, and its average pool. The transposed convolution
// reads a signed map, which the accelerator targets take only inside a model.
ir::Module TransposedPool() {
  const auto x = F("x", {1, 2, 4, 4}), w0 = F("w0", {2, 2, 1, 1}), p = F("p", {1, 2, 4, 4});
  const auto w = F("w", {2, 2, 2, 2}), t = F("t", {1, 2, 8, 8});
  const auto w1 = F("w1", {2, 2, 1, 1}), c = F("c", {1, 2, 8, 8}), h = F("h", {1, 2, 8, 8});
  const auto avg = F("avg", {1, 2, 1, 1});
  // The transposed convolution gives side (4 - 1) * 2 + 2 = 8. With h and avg both returned, a run
  // takes three buffers: 32, 128 and 2 elements.
  return GraphBuilder{}
      .Add(ir::Var{x})
      .Weights(w0, 0.2f)
      .Add(Convolution<ir::Conv2d>(x, w0, p, 0, 1, 1))
      .Weights(w, 0.1f)
      .Add(Convolution<ir::TransConv2d>(p, w, t, 0, 2, 1))
      .Weights(w1, 0.3f)
      .Add(Convolution<ir::Conv2d>(t, w1, c, 0, 1, 1))
      .Add(ir::HardTanh{c, 0.0f, 6.0f, h})
      .Add(ir::AvgPooling2d{h, avg})
      .Finish({h, avg});
}

}  // namespace

std::string ConfigFor(const std::string& target) {
  // Ends with a newline so that callers can append further options.
  return "target: " + target + "\nmax_tile_height: 16\nmax_tile_width: 16\n";
}

std::vector<NamedModule> FloatModels() {
  // The first entry is also the model that fuzz_config_yaml compiles, and make_fuzz_seeds tests
  // for the name "transposed_pool", so order and names matter.
  return {{"conv_relu", ConvRelu()},
          {"residual_pool", ResidualPool()},
          {"branches", Branches()},
          {"transposed_pool", TransposedPool()}};
}

std::vector<uint8_t> QuantizedGraphBytes(const ir::Module& float_model) {
  return Quantize(compile::Compile(float_model, "", ConfigFor("Quantizer")));
}

}  // namespace ruvo::fuzz
