/*
 * Runs PassReplaceQuantized on float graphs with a ready map of domains and inspects the integer
 * graph that comes back. Convolutions turn into quantized ones with an Int32 accumulator, and a
 * chain of bias, requantisation, clip and cast brings it down to the 8-bit map the next layer
 * reads. Names of inserted nodes carry numbers from one counter in the graph, so expected ids
 * depend on the order in which the pass creates things. The first test compares the full node
 * list; later ones mostly look up single nodes with NodeWriting and check the reading order with
 * ExpectDependencyOrder.
 */
#include "quantizer/pass_replace_quantized.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_builders.h"
#include "ir/relations.h"
#include "support/refusal.h"

namespace ruvo::quantizer {
namespace {

using namespace testing;
using ir::DataType;

// Gives the tensor its quantized type; an empty id keeps the name it has.
ir::Tensor As(ir::Tensor t, DataType type, const std::string& id = "") {
  t.type = type;
  if (!id.empty()) t.id = id;
  return t;
}

ir::Tensor Vec(const std::string& id, int32_t n, DataType type) { return F(id, {n}, type); }

const ir::InternalGraph& Graph(const ir::InternalModule& mod) { return mod.functions.begin()->second; }

// Finds the operator by output id and kind together. On a miss it records a failure and returns a
// default-built operator, so the caller's reference stays valid and the test runs on to its next
// check. Otherwise the reference points into mod, which must outlive it.
template <typename Op>
const Op& NodeWriting(const ir::InternalModule& mod, const std::string& id) {
  for (const auto& node : Nodes(mod)) {
    if (node.Visit(compile::GetTensor{}).id == id && node.is<Op>()) return *node.get<Op>();
  }
  ADD_FAILURE() << "no node writes " << id;
  static const Op none{};
  return none;
}

// Every input a node reads is written by an earlier node.
void ExpectDependencyOrder(const ir::InternalModule& mod) {
  const compile::Relations rel(Graph(mod));
  std::set<std::string> written;
  for (const auto& id : rel.order) {
    for (const auto& input : rel.inputs.at(id)) {
      EXPECT_EQ(written.count(input), 1u) << id << " reads " << input << " before it is written";
    }
    // Added only after its own inputs were checked, so a node reading its own output fails too.
    written.insert(id);
  }
}

// x -> Conv2d(w) -> c -> BiasAdd(b) -> y -> ReLU -> r, the ReLU output with zero point 3.
TEST(PassReplaceQuantized, ConvolutionBiasReluChain) {
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), c = F("c"), b = F("b", {2}), y = F("y");
  const auto r = F("r");
  // Weights are divided by their channel's scale and rounded, halves away from zero: with 0.25,
  // the values 0.25 and 0.5 become 1 and 2; with 0.5, -0.25 gives -0.5 and so -1, and 1.0 becomes
  // 2. The bias likewise: 1.0 / 0.125 = 8 and -2.0 / 0.25 = -8.
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{{0.25f, 0.5f, -0.25f, 1.0f}, w},
                            Conv(x, w, c), ir::FloatVecConstant{{1.0f, -2.0f}, b},
                            ir::BiasAdd{c, b, y}, ir::ReLU{y, r}, ir::OutputNode{{r}});
  QuantizationParamMap domains;
  Put(domains, Domain("x", {0.5f}));
  Put(domains, Domain("w", {0.25f, 0.5f}, DataType::Int8));
  Put(domains, Domain("c", {0.125f, 0.25f}, DataType::Int32, 1));
  Put(domains, Domain("b", {0.125f, 0.25f}, DataType::Int32, 0));
  Put(domains, Domain("y", {0.125f, 0.25f}, DataType::Int32, 1));
  Put(domains, Domain("r", {0.1f}, DataType::UInt8, 0, 3));
  const auto out = PassReplaceQuantized(mod, domains);

  // Constants are numbered from the shared counter: 0 to 3 are the convolution's scales and zero
  // points, 4 goes into the name of the BiasAdd copy, 5 to 8 to the requantisation and 9 into its
  // name. Renumbering one shifts the ids after it.
  const auto s0 = Vec("FloatVecConstant0", 1, DataType::Float32);
  const auto z1 = Vec("Int32VecConstant1", 1, DataType::Int32);
  const auto s2 = Vec("FloatVecConstant2", 2, DataType::Float32);
  const auto z3 = Vec("Int32VecConstant3", 2, DataType::Int32);
  const auto s5 = Vec("FloatVecConstant5", 2, DataType::Float32);
  const auto z6 = Vec("Int32VecConstant6", 2, DataType::Int32);
  const auto s7 = Vec("FloatVecConstant7", 1, DataType::Float32);
  const auto z8 = Vec("Int32VecConstant8", 1, DataType::Int32);
  const auto qx = As(x, DataType::UInt8), qc = As(c, DataType::Int32);
  const auto dup = As(y, DataType::Int32, "y_4_dup"), req = As(y, DataType::Int32, "y_4_dup_9_req");
  const auto clipped = As(r, DataType::Int32, "r_cast_clipped");
  const auto cast = As(r, DataType::UInt8, "r_cast");
  const ir::QuantizedConv2d qconv{{1, 1}, {}, {1, 1}, 1, 2, qx, As(w, DataType::Int8),
                                  s0,     z1, s2,     z3, qc};
  // The last clip is the ReLU itself: real zero is the byte 3, so its lower bound is 3 rather than
  // 0. It writes r, while the cast in front gets a name of its own.
  const auto want = ModuleOf(
      ir::Var{qx}, ir::Int8VecConstant{{1, 2, -1, 2}, As(w, DataType::Int8)},
      ir::FloatVecConstant{{0.5f}, s0}, ir::Int32VecConstant{{0}, z1},
      ir::FloatVecConstant{{0.25f, 0.5f}, s2}, ir::Int32VecConstant{{0, 0}, z3}, qconv,
      ir::Int32VecConstant{{8, -8}, As(b, DataType::Int32)},
      ir::BiasAdd{qc, As(b, DataType::Int32), dup}, ir::FloatVecConstant{{0.125f, 0.25f}, s5},
      ir::Int32VecConstant{{0, 0}, z6}, ir::FloatVecConstant{{0.1f}, s7},
      ir::Int32VecConstant{{3}, z8}, ir::Requantize{dup, s5, z6, s7, z8, req},
      // The clip into the target range runs before the cast that reads it.
      ir::Clip{0.0f, 255.0f, req, clipped}, ir::Cast{clipped, cast},
      ir::Clip{3.0f, 255.0f, cast, As(r, DataType::UInt8)},
      ir::OutputNode{{As(r, DataType::UInt8)}});
  EXPECT_EQ(Nodes(out), Nodes(want));
  // The graph records domains for the model's input and output only; the scales needed in between
  // are held by the constants.
  EXPECT_EQ(Graph(out).qparams,
            (ir::QuantizationMap{{"x", {{0.5f, 0}}}, {"r", {{0.1f, 3}}}}));
  EXPECT_EQ(Graph(out).id_counter, 10);
}

// A Conv2d feeding a BiasAdd and a MaxPool2d: one cast chain, for the pool;
// the padding becomes a Pad filled with the input zero point.
TEST(PassReplaceQuantized, ConvolutionCastChainsAndPadding) {
  const auto x = F("x", {1, 8, 16, 16}), w = F("w", {2, 8, 3, 3}), c = F("c", {1, 2, 15, 16});
  const auto b = F("b", {2}), y = F("y", {1, 2, 15, 16}), p = F("p", {1, 2, 15, 16});
  auto conv = Conv(x, w, c);
  // The first pair pads the height by 1 and the second the width by 2, so 16 x 16 becomes 17 x 18
  // and the 3 x 3 kernel leaves 15 x 16.
  conv.padding = {1, 0, 2, 0};
  ir::MaxPool2d pool;
  pool.input = c;
  pool.output = p;
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(144, 0.5f), w},
                            conv, ir::FloatVecConstant{{0.0f, 0.0f}, b}, ir::BiasAdd{c, b, y},
                            pool, ir::OutputNode{{y, p}});
  QuantizationParamMap domains;
  Put(domains, Domain("x", {0.5f}, DataType::UInt8, 0, 4));
  Put(domains, Domain("w", {0.5f}, DataType::Int8));
  Put(domains, Domain("c", {0.5f}, DataType::UInt8));
  Put(domains, Domain("b", {0.25f}, DataType::Int32));
  Put(domains, Domain("y", {0.25f}, DataType::UInt8));
  Put(domains, Domain("p", {0.25f}, DataType::UInt8));
  const auto out = PassReplaceQuantized(mod, domains);
  ExpectDependencyOrder(out);

  const auto& pad = NodeWriting<ir::Pad>(out, "c_padded");
  EXPECT_EQ(pad.output.shape, (ir::Shape{{1, 8, 17, 18}, 4, 8 * 17 * 18}));
  // Byte 4 stands for real zero here; a fill of 0 would mean (0 - 4) x 0.5 = -2.
  EXPECT_EQ(pad.pad_value, 4.0);
  EXPECT_EQ(pad.padding, (ir::Padding{1, 0, 2, 0}));
  const auto& qconv = NodeWriting<ir::QuantizedConv2d>(out, "c");
  // The padding must leave the convolution once the Pad applies it, or it would count twice.
  EXPECT_EQ(qconv.padding, ir::Padding{});
  EXPECT_EQ(qconv.input.id, "c_padded");
  // The domain given for c is UInt8, yet the convolution writes its Int32 accumulator; the 8-bit
  // type first appears at the end of the cast chain.
  EXPECT_EQ(qconv.output.type, DataType::Int32);
  // Counter: 0-3 the conv's constants, 4 the cast id, 5 the zero bias, 6 its
  // values, 7-10 the requantisation's constants and 11 its id.
  EXPECT_EQ(NodeWriting<ir::MaxPool2d>(out, "p").input.id, "c_4_convCast");
  // The pool reads the convolution with no BiasAdd between them, so a zero one is put in: the
  // chain is c, zero bias, requantisation, clip, cast, pool.
  const auto& zero_bias = NodeWriting<ir::BiasAdd>(out, "c_5_bias");
  EXPECT_EQ(zero_bias.data.id, "c");
  const auto& chain_clip = NodeWriting<ir::Clip>(out, "c_4_convCast_clipped");
  EXPECT_EQ(chain_clip.input.id, "c_5_bias_11_req");
  EXPECT_EQ(NodeWriting<ir::Cast>(out, "c_4_convCast").output.type, DataType::UInt8);
  // The model's own BiasAdd reads the accumulator and not the cast copy, so the pool's rounding
  // does not reach it.
  EXPECT_EQ(NodeWriting<ir::BiasAdd>(out, "y_12_dup").data.id, "c");
}

// A transposed convolution's padding crops its output: it stays on the node,
// with no Pad widening the input (a 4 x 4 input, stride 2, 3 x 3 kernel and
// padding 1 give 7 x 7).
TEST(PassReplaceQuantized, TransposedConvolutionKeepsItsPadding) {
  const auto x = F("x", {1, 2, 4, 4}), w = F("w", {2, 2, 3, 3}), c = F("c", {1, 2, 7, 7});
  const ir::Conv2d plain = Conv(x, w, c);
  // The output size is (4 - 1) x 2 - 2 x 1 + 3 = 7.
  const ir::TransConv2d deconv{plain.dilations, {1, 1, 1, 1}, {2, 2}, 1, 2, x, w, c};
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(36, 0.5f), w}, deconv,
                            ir::OutputNode{{c}});
  QuantizationParamMap domains;
  // Int8 with zero point 0 is what a transposed convolution reads, so x reaches it directly,
  // without a signed copy.
  Put(domains, Domain("x", {0.5f}, DataType::Int8));
  Put(domains, Domain("w", {0.5f}, DataType::Int8));
  Put(domains, Domain("c", {0.25f}, DataType::UInt8));
  const auto out = PassReplaceQuantized(mod, domains);
  for (const auto& node : Nodes(out)) EXPECT_FALSE(node.is<ir::Pad>());
  const auto& q = NodeWriting<ir::QuantizedTransConv2d>(out, "c");
  EXPECT_EQ(q.padding, (ir::Padding{1, 1, 1, 1}));
  EXPECT_EQ(q.input.id, "x");
}

// The act unit computes activations behind a convolution only: a ReLU on a
// model input reads a 1x1 depthwise convolution of ones at weight scale 1,
// whose accumulator has the input's scale and zero point 0.
TEST(PassReplaceQuantized, ActivationOnAMapReadsAnIdentityConvolution) {
  const auto x = F("x"), r = F("r");
  QuantizationParamMap domains;
  Put(domains, Domain("x", {0.5f}));
  Put(domains, Domain("r", {0.25f}));
  const auto out = PassReplaceQuantized(ModuleOf(ir::Var{x}, ir::ReLU{x, r}, ir::OutputNode{{r}}), domains);
  ir::QuantizedConv2d q;
  for (const auto& node : Nodes(out)) {
    // The inserted convolution has a generated id, so it is found by its kind. Were there none, q
    // would stay default-built and the checks below would fail.
    if (const auto* conv = node.get<ir::QuantizedConv2d>()) q = *conv;
  }
  EXPECT_EQ(q.input.id, "x");
  // One group for each of the two channels of x, each with a single weight of 1, so channels do
  // not mix.
  EXPECT_EQ(q.groups, 2);
  EXPECT_EQ(q.strides, (ir::Strides{1, 1}));
  EXPECT_EQ(NodeWriting<ir::Int8VecConstant>(out, q.weights.id).data, (std::vector<int8_t>{1, 1}));
  EXPECT_EQ(NodeWriting<ir::FloatVecConstant>(out, q.weight_scale.id).data, (std::vector<float>{1.0f, 1.0f}));
  // Walks back from the clip to the requantisation. Its input scale is the input's 0.5 times the
  // weight scale 1.0, listed once per channel.
  const auto& requantize = NodeWriting<ir::Requantize>(out, NodeWriting<ir::Clip>(out, "r_clipped").input.id);
  EXPECT_EQ(NodeWriting<ir::FloatVecConstant>(out, requantize.input_scale.id).data,
            (std::vector<float>{0.5f, 0.5f}));
  ExpectDependencyOrder(out);
}

// A transposed convolution reads a signed map with zero point 0: an
// unsigned input goes through an identity convolution into a signed copy of
// the same scale, clipped to the whole signed range.
TEST(PassReplaceQuantized, TransposedConvolutionOnAnUnsignedMapReadsASignedCopy) {
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), c = F("c");
  const ir::Conv2d plain = Conv(x, w, c);
  const ir::TransConv2d deconv{plain.dilations, {0, 0, 0, 0}, {1, 1}, 1, 2, x, w, c};
  QuantizationParamMap domains;
  // Byte 100 stands for (100 - 64) x 0.5 = 18, which the signed copy holds as 36 at the same
  // scale.
  Put(domains, Domain("x", {0.5f}, DataType::UInt8, 0, 64));
  Put(domains, Domain("w", {0.5f, 0.5f}, DataType::Int8));
  Put(domains, Domain("c", {0.25f}, DataType::UInt8));
  const auto out = PassReplaceQuantized(
      ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4, 0.5f), w}, deconv, ir::OutputNode{{c}}),
      domains);
  const auto& q = NodeWriting<ir::QuantizedTransConv2d>(out, "c");
  EXPECT_EQ(q.input.type, DataType::Int8);
  EXPECT_EQ(NodeWriting<ir::Int32VecConstant>(out, q.input_zero_point.id).data, (std::vector<int32_t>{0}));
  const auto& clip = NodeWriting<ir::Clip>(out, NodeWriting<ir::Cast>(out, q.input.id).input.id);
  // A clip starting at the zero point would act as a ReLU and lose the negative values of the map.
  EXPECT_EQ(clip.min, -128.0f);
  EXPECT_EQ(clip.max, 127.0f);
  ExpectDependencyOrder(out);
}

// A BiasAdd read by a ReLU and a MaxPool2d: one copy per consumer; the pool
// reads the end of its copy's cast chain.
TEST(PassReplaceQuantized, BiasAddCopiesPerConsumer) {
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), c = F("c"), b = F("b", {2}), y = F("y");
  const auto r = F("r"), p = F("p");
  ir::MaxPool2d pool;
  pool.input = y;
  pool.output = p;
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4, 1.0f), w},
                            Conv(x, w, c), ir::FloatVecConstant{{0.0f, 0.0f}, b},
                            ir::BiasAdd{c, b, y}, ir::ReLU{y, r}, pool, ir::OutputNode{{r, p}});
  QuantizationParamMap domains;
  Put(domains, Domain("x", {0.5f}));
  Put(domains, Domain("w", {0.5f}, DataType::Int8));
  Put(domains, Domain("c", {0.25f}, DataType::Int32, 1));
  Put(domains, Domain("b", {0.25f}, DataType::Int32));
  Put(domains, Domain("y", {0.5f}, DataType::UInt8));
  Put(domains, Domain("r", {0.5f}, DataType::UInt8));
  Put(domains, Domain("p", {0.5f}, DataType::UInt8));
  const auto out = PassReplaceQuantized(mod, domains);
  ExpectDependencyOrder(out);
  // Numbers 4 and 5 go to the two copies in the order of their consumers, ReLU before pool. The
  // pool's requantisation then takes 6 to 10 and the ReLU's constants 11 to 14, which leaves 15
  // for the id checked last.
  EXPECT_EQ(NodeWriting<ir::BiasAdd>(out, "y_4_dup").data.id, "c");
  EXPECT_EQ(NodeWriting<ir::BiasAdd>(out, "y_5_dup").data.id, "c");
  EXPECT_EQ(NodeWriting<ir::MaxPool2d>(out, "p").input.id, "y_5_dup_biasCast");
  // The ReLU's chain starts at the first copy; zero point 0 ends it in a clip at 0.
  EXPECT_EQ(NodeWriting<ir::Clip>(out, "r_clipped").input.id, "y_4_dup_15_req");
}

TEST(PassReplaceQuantized, ClipBoundsAndConstants) {
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), c = F("c"), h = F("h"), a = F("a");
  const auto k = F("k", {1, 2, 1, 2}), s = F("s");
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{{1000.0f, -1000.0f, 0.0f, 1.0f}, w},
                            Conv(x, w, c), ir::HardTanh{c, -1.0f, 6.0f, h},
                            ir::FloatVecConstant{{200.0f, 300.0f, -5.0f, 2.5f}, k},
                            ir::AddOp{h, k, a}, ir::ReLU{a, s}, ir::OutputNode{{s}});
  QuantizationParamMap domains;
  Put(domains, Domain("x", {1.0f}));
  Put(domains, Domain("w", {1.0f}, DataType::Int8));
  Put(domains, Domain("c", {1.0f}, DataType::Int32, 1));
  Put(domains, Domain("h", {0.5f}));
  Put(domains, Domain("k", {1.0f}));
  Put(domains, Domain("a", {1.0f}, DataType::UInt8, 0, 2));
  Put(domains, Domain("s", {1.0f}, DataType::UInt8, 0, 2));
  const auto out = PassReplaceQuantized(mod, domains);
  ExpectDependencyOrder(out);
  // At scale 1.0 the weights 1000 and -1000 lie outside Int8 and saturate at its ends instead of
  // wrapping.
  EXPECT_EQ(NodeWriting<ir::Int8VecConstant>(out, "w").data, (std::vector<int8_t>{127, -128, 0, 1}));
  // UInt8 constants saturate to [0, 255]; the record holds their bytes.
  const auto& bytes = NodeWriting<ir::Int8VecConstant>(out, "k");
  // 300 is cut to 255, -5 to 0, and 2.5 rounds up to 3.
  EXPECT_EQ(std::vector<uint8_t>(bytes.data.begin(), bytes.data.end()),
            (std::vector<uint8_t>{200, 255, 0, 3}));
  EXPECT_EQ(bytes.output.type, DataType::UInt8);
  const auto& hard_tanh = NodeWriting<ir::Clip>(out, "h_clipped");
  // Bounds in steps of 0.5 from zero point 0: -1.0 would be -2 and is raised to 0, the lowest
  // UInt8; 6.0 becomes 12.
  EXPECT_EQ(hard_tanh.min, 0.0f);
  EXPECT_EQ(hard_tanh.max, 12.0f);
  // A ReLU after an add is one clip from the zero point.
  const auto& relu = NodeWriting<ir::Clip>(out, "s");
  EXPECT_EQ(relu.min, 2.0f);
  EXPECT_EQ(relu.max, 255.0f);
  // The clip reads a directly: a and s share scale 1.0 and zero point 2, so no requantisation is
  // needed.
  EXPECT_EQ(relu.input.id, "a");
}

TEST(PassReplaceQuantized, ActivationAndConcatenationRules) {
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), c = F("c"), si = F("si"), u = F("u");
  const auto k = F("k", {1, 4, 4, 4});
  ir::UpsamplingFp up;
  up.input = x;
  up.method = "nearest";
  up.output = u;
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), w},
                            Conv(x, w, c), ir::SiLUFp{c, si}, up, ir::Concatenate{{si, u}, 1, k},
                            ir::OutputNode{{k}});
  QuantizationParamMap domains;
  Put(domains, Domain("x", {0.5f}));
  Put(domains, Domain("w", {0.5f}, DataType::Int8));
  Put(domains, Domain("c", {0.25f}));
  Put(domains, Domain("si", {0.125f}));
  Put(domains, Domain("u", {0.75f}));
  Put(domains, Domain("k", {0.125f}));
  const auto out = PassReplaceQuantized(mod, domains);
  ExpectDependencyOrder(out);
  // A bare convolution gets a zero bias before the requantisation into the SiLU's input domain.
  EXPECT_EQ(NodeWriting<ir::BiasAdd>(out, "c_bias").bias.id, "Int32VecConstant4");
  const auto& silu = NodeWriting<ir::SiLU>(out, "si");
  EXPECT_EQ(silu.input.id, "c_bias_9_req");
  // The counter again: 4 is the zero bias, 5 to 8 the requantisation's constants and 9 its id, so
  // the constants of the SiLU follow from 10 on.
  EXPECT_EQ(silu.sigmoid_scale.id, "FloatVecConstant12");
  // Upsampling carries its output's scale, not its input's.
  const auto& upsampling = NodeWriting<ir::Upsampling>(out, "u");
  EXPECT_EQ(NodeWriting<ir::FloatVecConstant>(out, upsampling.input_scale.id).data,
            std::vector<float>{0.75f});
  // Only the input with another domain than the output is requantized.
  const auto& concat = NodeWriting<ir::Concatenate>(out, "k");
  ASSERT_EQ(concat.inputs.size(), 2u);
  // Scale 0.125 equals the output's, so si is read as it is; u at 0.75 goes through a
  // requantisation.
  EXPECT_EQ(concat.inputs[0].id, "si");
  EXPECT_EQ(concat.inputs[1].id, "u_22_req");
}

TEST(PassReplaceQuantized, InputStraightToOutput) {
  const auto x = F("x");
  QuantizationParamMap domains;
  Put(domains, Domain("x", {0.5f}, DataType::Int8, 0, -3));
  const auto out = PassReplaceQuantized(ModuleOf(ir::Var{x}, ir::OutputNode{{x}}), domains);
  const auto qx = As(x, DataType::Int8);
  // Nothing is inserted; the tensor takes the type of its domain in both nodes, and being input
  // and output at once it gives a single entry in the recorded domains.
  EXPECT_EQ(Nodes(out), Nodes(ModuleOf(ir::Var{qx}, ir::OutputNode{{qx}})));
  EXPECT_EQ(Graph(out).qparams, (ir::QuantizationMap{{"x", {{0.5f, -3}}}}));
}

TEST(PassReplaceQuantizedDeath, RefusesWhatHasNoQuantizedForm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), c = F("c"), k = F("k", {2});
  QuantizationParamMap domains;
  Put(domains, Domain("x", {1.0f, 1.0f}));
  Put(domains, Domain("w", {1.0f}, DataType::Int8));
  Put(domains, Domain("c", {1.0f}));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassReplaceQuantized(ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), w},
                                             Conv(x, w, c), ir::OutputNode{{c}}),
                                    domains); }),
              ::testing::ContainsRegex("Only per tensor quantization allowed for QConv"));
  // A Float32 domain has no integer form, so the constant is refused.
  Put(domains, Domain("k", {1.0f}, DataType::Float32));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassReplaceQuantized(ModuleOf(ir::FloatVecConstant{{1.0f, 2.0f}, k}), domains); }),
              ::testing::ContainsRegex("Cannot quantize constant to type dtype\\(Float32\\)"));
  // Both x and c have domains, so the refusal comes from the kind of node.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassReplaceQuantized(ModuleOf(ir::Var{x}, ir::Mean{x, {}, {}, {}, {}, c}), domains); }),
              ::testing::ContainsRegex("Quantization transformation of node Mean not supported."));
  // With a single scale on x, what is left to refuse is m, which has no domain.
  Put(domains, Domain("x", {1.0f}));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassReplaceQuantized(ModuleOf(ir::Var{x}, ir::ReLU{x, F("m")}), domains); }),
              ::testing::ContainsRegex("Could not find quantization information for node m"));
}

}  // namespace
}  // namespace ruvo::quantizer
