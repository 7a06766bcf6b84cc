/*
 * Feeds PassDeriveQParams a float graph and measured domains for some of its tensors, then checks
 * the map it returns for the others. A convolution's accumulator takes input scale times weight
 * scale, a bias shares it, and pools and upsamplings pass their input's domain on. Domains also
 * flow backwards, from a ReLU to the add before it. Measured entries are expected back unchanged,
 * except the output of a hard-swish or SiLU, whose scale may be widened. The last test covers
 * graphs and maps the pass refuses.
 */
#include "quantizer/pass_derive_qparams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_builders.h"
#include "support/refusal.h"

namespace ruvo::quantizer {
namespace {

using namespace testing;
using ir::DataType;

TEST(PassDeriveQParams, AccumulatorBiasAndFusedDomains) {
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), c = F("c"), b = F("b", {2}), y = F("y");
  const auto r = F("r"), p = F("p"), q = F("q"), a = F("a"), z = F("z");
  ir::MaxPool2d pool;
  pool.input = r;
  pool.output = p;
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), w},
                            Conv(x, w, c), ir::FloatVecConstant{std::vector<float>(2), b},
                            ir::BiasAdd{c, b, y}, ir::ReLU{y, r}, pool, ir::AvgPooling2d{p, q},
                            ir::AddOp{q, x, a}, ir::ReLU{a, z}, ir::OutputNode{{z}});
  QuantizationParamMap observed;
  Put(observed, Domain("x", {0.5f}));
  Put(observed, Domain("w", {0.1f, 0.2f}, DataType::Int8));
  Put(observed, Domain("r", {0.25f}, DataType::UInt8, 0, 3));
  Put(observed, Domain("z", {0.75f}, DataType::UInt8, 0, 7));
  const auto res = PassDeriveQParams(mod, observed);
  // The input scale 0.5 times the weight scales 0.1 and 0.2 gives 0.05 and 0.1, one per output
  // channel. Halving these floats is exact, so comparing for equality works. The axis is 1 for
  // maps, whose channels are the second dimension, and 0 for the bias vector.
  const auto acc = Domain("c", {0.05f, 0.1f}, DataType::Int32, 1);
  EXPECT_EQ(Fields(res.at("c")), Fields(acc));
  EXPECT_EQ(Fields(res.at("b")), Fields(Domain("b", {0.05f, 0.1f}, DataType::Int32, 0)));
  EXPECT_EQ(Fields(res.at("y")), Fields(Domain("y", {0.05f, 0.1f}, DataType::Int32, 1)));
  EXPECT_EQ(Fields(res.at("p")), Fields(Domain("p", {0.25f}, DataType::UInt8, 0, 3)));
  EXPECT_EQ(Fields(res.at("q")), Fields(Domain("q", {0.25f}, DataType::UInt8, 0, 3)));
  // The add was not observed: it takes the domain of the ReLU that reads it, not one from its
  // operands.
  EXPECT_EQ(Fields(res.at("a")), Fields(Domain("a", {0.75f}, DataType::UInt8, 0, 7)));
  EXPECT_EQ(Fields(res.at("z")), Fields(observed.at("z")));
  // Ten tensors are in the graph, so the map has an entry for each and none besides.
  EXPECT_EQ(res.size(), 10u);
}

TEST(PassDeriveQParams, ObservedBiasOutputKeepsItsDomain) {
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), c = F("c"), b = F("b", {2}), y = F("y");
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), w},
                            Conv(x, w, c), ir::FloatVecConstant{std::vector<float>(2), b},
                            ir::BiasAdd{c, b, y}, ir::OutputNode{{y}});
  QuantizationParamMap observed;
  Put(observed, Domain("x", {2.0f}));
  Put(observed, Domain("w", {0.5f}, DataType::Int8));
  Put(observed, Domain("y", {0.3f}, DataType::UInt8, 0, 9));
  const auto res = PassDeriveQParams(mod, observed);
  EXPECT_EQ(Fields(res.at("y")), Fields(observed.at("y")));
  // The bias still uses the accumulator scale, 2.0 x 0.5 = 1.0, rather than the 0.3 measured for
  // the sum.
  EXPECT_EQ(Fields(res.at("b")), Fields(Domain("b", {1.0f}, DataType::Int32, 0)));
}

TEST(PassDeriveQParams, UpsampledTensorsTakeTheInputDomain) {
  const auto x = F("x"), u = F("u", {1, 2, 8, 8});
  QuantizationParamMap observed;
  Put(observed, Domain("x", {0.25f}, DataType::UInt8, 0, 5));
  const auto res = PassDeriveQParams(ModuleOf(ir::Var{x}, ir::UpsamplingFp{x, "bilinear", "half_pixel", u},
                                              ir::OutputNode{{u}}),
                                     observed);
  EXPECT_EQ(Fields(res.at("u")), Fields(Domain("u", {0.25f}, DataType::UInt8, 0, 5)));
}

// The act unit gates a hard-swish with x + 3, clamped to 6, in 9 bits of the
// output scale: an output finer than (3 + the input whose hard-swish is the
// top of its byte range) / 255 widens to it, keeping its low end; from an
// input of 3 on that is 6 / 255; a coarser one keeps what was measured.
TEST(PassDeriveQParams, HardSwishOutputsHoldTheGate) {
  const auto x = F("x"), h = F("h"), s = F("s"), w = F("w"), k = F("k");
  const auto mod = ModuleOf(ir::Var{x}, ir::HSwishFp{x, h}, ir::SiLUFp{x, s}, ir::HSwishFp{x, w}, ir::HSwishFp{x, k},
                            ir::OutputNode{{h, s, w, k}});
  QuantizationParamMap observed;
  Put(observed, Domain("x", {0.5f}));
  // Tops 2 / 3 and 7 / 24: the hard-swish of 1 and of 0.5.
  Put(observed, Domain("h", {2.0f / 3 / 255}, DataType::UInt8, 0, 0));
  // Int8 from -128 to 127 spans 255 steps, so the top is 7 / 24 = 0.5 x 3.5 / 6, and the gate
  // needs 0.5 + 3 = 3.5.
  Put(observed, Domain("s", {7.0f / 24 / 255}, DataType::Int8, 0, -128));
  // The low end is -64 x 5 / 255, about -1.25. At the widened scale 6 / 255 that is 53.3 steps
  // below zero, hence the expected zero point 53.
  Put(observed, Domain("w", {5.0f / 255}, DataType::UInt8, 0, 64));
  // Already coarser than 6 / 255, about 0.024, so it stays as it is.
  Put(observed, Domain("k", {0.05f}, DataType::UInt8, 0, 8));
  const auto res = PassDeriveQParams(mod, observed);
  const struct {
    const char* id;
    float scale;
    int32_t zero_point;
  } kWant[] = {{"h", 4.0f / 255, 0}, {"s", 3.5f / 255, -128}, {"w", 6.0f / 255, 53}, {"k", 0.05f, 8}};
  for (const auto& want : kWant) {
    SCOPED_TRACE(want.id);
    const auto& q = res.at(want.id).q_params;
    ASSERT_EQ(q.size(), 1u);
    // The scale comes from float arithmetic and may be off in its last bits; the zero point is an
    // integer and must match exactly.
    EXPECT_FLOAT_EQ(q[0].scale, want.scale);
    EXPECT_EQ(q[0].zero_point, want.zero_point);
  }
}

TEST(PassDeriveQParamsDeath, RefusesWhatItCannotDerive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto x = F("x"), w = F("w", {8, 2, 1, 1}), c = F("c"), b = F("b", {2}), y = F("y");
  QuantizationParamMap observed;
  // Sixteen scales make the input per channel, but the accumulator scale is a product that takes
  // one input scale.
  Put(observed, Domain("x", std::vector<float>(16, 1.0f)));
  Put(observed, Domain("w", std::vector<float>(8, 1.0f), DataType::Int8));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassDeriveQParams(ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(32), w},
                                          Conv(x, w, c), ir::OutputNode{{c}}),
                                 observed); }),
              ::testing::ContainsRegex("conv_input_qinfo.q_params.size\\(\\) == 1"));
  // Replaces the sixteen scales with one, so that the refusals below are reached for their own
  // reasons.
  Put(observed, Domain("x", {1.0f}));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassDeriveQParams(ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(2), b},
                                          ir::BiasAdd{x, b, y}, ir::OutputNode{{y}}),
                                 observed); }),
              ::testing::ContainsRegex("Input on data path to y is not a Conv, instead it's a Var"));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassDeriveQParams(ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(32), w},
                                          Conv(x, w, c), Conv(x, w, y), ir::OutputNode{{c, y}}),
                                 observed); }),
              ::testing::ContainsRegex("Unexpected number of consumers for FloatConstant w"));
  // A leaky ReLU does not lend its domain to the add before it as a ReLU does, so the missing a is
  // an error.
  const auto a = F("a"), l = F("l");
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassDeriveQParams(ModuleOf(ir::Var{x}, ir::AddOp{x, x, a}, ir::LeakyReLUFp{a, 0.1, l},
                                          ir::OutputNode{{l}}),
                                 observed); }),
              ::testing::ContainsRegex("Missing node Q info for node a"));
  ir::MaxPool2d pool;
  pool.input = x;
  pool.output = a;
  // Added only now, since the previous case needs a to be missing. The pool would derive a domain
  // for a, and the pass refuses to replace one that is already there.
  Put(observed, Domain("a", {1.0f}));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassDeriveQParams(ModuleOf(ir::Var{x}, pool, ir::OutputNode{{a}}), observed); }),
              ::testing::ContainsRegex("We already have Q parameters for tensor a"));
}

}  // namespace
}  // namespace ruvo::quantizer
