/*
 * Checks how passMergeRegularActivation folds a convolution's BiasAdd and Requantize, with the
 * clips, casts or activation behind them, into one ActRegular while the convolution stays. Chain
 * builds the graph up to the Requantize, a case's tail appends operators while last follows the
 * newest output, and Module closes a copy with the graph output. The table test runs the tails on
 * two presets and finds the result by the id of the chain's last tensor. The other tests cover a
 * transposed convolution, a chain without a BiasAdd, and an inner tensor that is also a graph
 * output.
 */
#include "virtual/passes/pass_merge_act_regular.h"

#include <cmath>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/test_graphs.h"
#include "virtual/params/clip_bounds.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::ArchOf;
using testing::Find;
using testing::kDims;
using testing::T;

// x -> conv c -> BiasAdd ba -> Requantize r, then the tail the case appends.
struct Chain {
  InternalGraph g;
  Tensor last;

  // The order of the operators matters to the tests below, which edit them by position: the
  // convolution sits at index 6, the bias constant at 7 and the BiasAdd at 8. An operator added
  // before these shifts those indices.
  explicit Chain(DataType requantized = DataType::Int8) {
    const Tensor x = testing::AddVar(g, T("x", kDims));
    g.operators.emplace_back(ir::Int8VecConstant{std::vector<int8_t>(16, 1), T("w", {4, 4, 1, 1})});
    for (const char* id : {"is", "ws"}) g.operators.push_back(testing::Scale(id, 1.0f));
    for (const char* id : {"iz", "wz"}) g.operators.push_back(testing::ZeroPoint(id, 0));
    const Tensor c = T("c", kDims, DataType::Int32);
    g.operators.emplace_back(testing::Conv(x, T("w", {4, 4, 1, 1}), 1, 4, c));
    g.operators.emplace_back(ir::Int32VecConstant{{0, 0, 0, 0}, T("b", {4}, DataType::Int32)});
    const Tensor ba = T("ba", kDims, DataType::Int32);
    g.operators.emplace_back(ir::BiasAdd{c, T("b", {4}, DataType::Int32), ba});
    // The pair gets the ids rq_s and rq_z, which Leaky and HSwish read as their input pair. Its
    // zero point of 2 decides which clips in the table fit into the ActRegular.
    const auto rq = testing::AddQp(g, "rq", 0.05f, 2);
    last = T("r", kDims, requantized);
    g.operators.emplace_back(ir::Requantize{ba, testing::ScaleT("is"), testing::ZeroPointT("iz"), rq.scale,
                                            rq.zero_point, last});
  }
  void Clip(float lo, float hi) { Append<ir::Clip>(lo, hi, last, Next("clip", last.type)); }
  void Cast(DataType type) { Append<ir::Cast>(last, Next("cast", type)); }
  // Takes rq_s and rq_z as the input pair whatever the tail holds so far. That fits after Clip and
  // Cast, which carry no scale, but not after another activation, whose output has its own pair.
  void Leaky() {
    const auto out = testing::AddQp(g, "lk", 0.5f, -1);
    Append<ir::LeakyReLU>(last, testing::ScaleT("rq_s"), testing::ZeroPointT("rq_z"), out.scale, out.zero_point, 0.125,
                          Next("leaky", last.type));
  }
  void HSwish() {
    const auto out = testing::AddQp(g, "hs", 0.25f, -4);
    Append<ir::HSwish>(last, testing::ScaleT("rq_s"), testing::ZeroPointT("rq_z"), out.scale, out.zero_point,
                       Next("hswish", last.type));
  }
  ir::InternalModule Module() {
    // The output node goes into a copy, so g can still be extended and last still names the tensor
    // that the test looks up in the result.
    InternalGraph done = g;
    testing::AddOutputs(done, {last});
    return testing::ModuleOf(done.operators);
  }

 private:
  // The operator count keeps ids apart: a tail with two clips appends an operator between the two
  // calls, so they get different numbers.
  Tensor Next(const std::string& kind, DataType type) {
    return T(kind + std::to_string(g.operators.size()), kDims, type);
  }
  template <typename Op, typename... Args>
  void Append(Args&&... args) {
    // The operator is built before last changes, because args can hold a reference to last as the
    // operator's input.
    Op op{std::forward<Args>(args)...};
    last = op.output;
    g.operators.emplace_back(op);
  }
};

TEST(PassMergeRegularActivation, ChainsBecomeOneActRegular) {
  struct Case {
    const char* name;
    std::function<void(Chain&)> tail;
    // Type of the Requantize output only. A Cast in the tail can change the final type, and the
    // expected bounds follow that one: int8 cast to uint8 gives 0 to 255.
    DataType requantized;
    int32_t clip_min, clip_max;
    const char* output_scale;
    double slope;
    // Codes expected on VYNK101S0001 and VYNT202L0002 in that order: 7 and 1 for hard-swish, 2 and
    // 0 for the rest, leaky included.
    int32_t act_type, olvet1_act_type;
    // The act unit clips from the zero point (2) up: other clips follow the
    // layer, named after the chain, with these bounds.
    std::optional<IntBounds> own_clip = std::nullopt;
  };
  // Float bounds are cut toward zero and then limited to the type: 2.9 and 6.9 become 2 and 6,
  // -0.9 becomes 0, and 300 becomes 127. A lower bound of 2 equals the zero point and goes into
  // the ActRegular, while 0 and 10 differ from it and leave a Clip behind. Infinite and NaN bounds
  // set no limit.
  const Case kCases[] = {
      {"no activation", [](Chain&) {}, DataType::Int8, -128, 127, "rq_s", 0, 2, 0},
      {"no activation, unsigned", [](Chain&) {}, DataType::UInt8, 0, 255, "rq_s", 0, 2, 0},
      {"clip from the zero point", [](Chain& c) { c.Clip(2.9f, 6.9f); }, DataType::Int8, 2, 6, "rq_s", 0, 2, 0},
      {"clip past the type", [](Chain& c) { c.Clip(2, 300); }, DataType::Int8, 2, 127, "rq_s", 0, 2, 0},
      {"clip below the zero point", [](Chain& c) { c.Clip(-0.9f, 6.9f); }, DataType::Int8, -128, 127, "rq_s", 0, 2,
       0, IntBounds{0, 6}},
      {"clip cast leaky", [](Chain& c) { c.Clip(0, 6); c.Cast(DataType::Int8); c.Leaky(); }, DataType::Int8,
       -128, 127, "lk_s", 0.125, 2, 0},
      {"leaky", [](Chain& c) { c.Leaky(); }, DataType::Int8, -128, 127, "lk_s", 0.125, 2, 0},
      {"clip cast clip", [](Chain& c) { c.Clip(0, 100); c.Cast(DataType::Int8); c.Clip(10, 50); },
       DataType::Int8, -128, 127, "rq_s", 0, 2, 0, IntBounds{10, 50}},
      {"clip cast to uint8", [](Chain& c) { c.Clip(0, 6); c.Cast(DataType::UInt8); }, DataType::Int8, 0, 255,
       "rq_s", 0, 2, 0, IntBounds{0, 6}},
      {"hswish", [](Chain& c) { c.HSwish(); }, DataType::Int8, -128, 127, "hs_s", 0, 7, 1},
      {"unbounded clip spans the type", [](Chain& c) { c.Clip(-INFINITY, NAN); }, DataType::Int8, -128, 127, "rq_s",
       0, 2, 0},
  };
  for (const auto& c : kCases) {
    for (const char* preset : {"VYNK101S0001", "VYNT202L0002"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + preset);
      Chain chain(c.requantized);
      c.tail(chain);
      const InternalGraph g = testing::OnlyGraph(passMergeRegularActivation(chain.Module(), ArchOf(preset)));
      // When a Clip remains, it takes the chain's last id and the ActRegular gets the suffixed
      // one, so readers of the chain's result need no change.
      const auto* act = Find<ir::ActRegular>(g, chain.last.id + (c.own_clip ? "_unclipped" : ""));
      ASSERT_NE(act, nullptr);
      EXPECT_EQ(act->output.type, chain.last.type);
      EXPECT_EQ(act->output.shape, chain.last.shape);
      if (c.own_clip) {
        const auto* clip = Find<ir::Clip>(g, chain.last.id);
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->input, act->output);
        EXPECT_EQ(clip->output, chain.last);
        EXPECT_EQ(clip->min, static_cast<float>(c.own_clip->min));
        EXPECT_EQ(clip->max, static_cast<float>(c.own_clip->max));
      }
      EXPECT_EQ(act->input.id, "c");
      EXPECT_EQ(act->bias.id, "b");
      EXPECT_EQ(act->input_scale.id, "is");
      EXPECT_EQ(act->output_scale.id, c.output_scale);
      EXPECT_EQ(act->clip_min, c.clip_min);
      EXPECT_EQ(act->clip_max, c.clip_max);
      EXPECT_EQ(act->negative_slope, c.slope);
      EXPECT_EQ(act->act_type, std::string(preset) == "VYNT202L0002" ? c.olvet1_act_type : c.act_type);
      // Keyed on the case's general code, so 1/6 is also expected on VYNT202L0002, where the
      // operator itself holds 1.
      EXPECT_EQ(act->scale_factor, c.act_type == 7 ? 1.0 / 6.0 : 0.0);
      // One sum covers the four kinds: with the Clip found above, a total of 1 leaves no room for
      // a leftover BiasAdd, Requantize or Cast.
      EXPECT_EQ(testing::CountOf<ir::BiasAdd>(g) + testing::CountOf<ir::Requantize>(g) +
                    testing::CountOf<ir::Clip>(g) + testing::CountOf<ir::Cast>(g),
                c.own_clip ? 1 : 0);
      EXPECT_NE(Find<ir::QuantizedConv2d>(g, "c"), nullptr);
    }
  }
}

TEST(PassMergeRegularActivation, TransposedConvAndUnmatchedChains) {
  const vyn::Arch arch = ArchOf("VYNK101S0001");
  {
    Chain t;
    // The replacement writes the same id c, so the BiasAdd already in the chain still reads it.
    t.g.operators[6] = ir::InternalOperator{testing::Conv<ir::QuantizedTransConv2d>(
        T("x", kDims), T("w", {4, 4, 1, 1}), 1, 4, T("c", kDims, DataType::Int32))};
    const InternalGraph g = testing::OnlyGraph(passMergeRegularActivation(t.Module(), arch));
    EXPECT_NE(Find<ir::ActRegular>(g, "r"), nullptr);
  }
  // A Requantize straight after the convolution has no BiasAdd to fold.
  Chain direct;
  // Removes the bias constant and the BiasAdd, so the Requantize has to be pointed at c
  // afterwards. The reference to it is taken after the erase, which moves the later elements.
  direct.g.operators.erase(direct.g.operators.begin() + 7, direct.g.operators.begin() + 9);
  auto& requantize = *direct.g.operators.back().get<ir::Requantize>();
  requantize.input = T("c", kDims, DataType::Int32);
  const InternalGraph g = testing::OnlyGraph(passMergeRegularActivation(direct.Module(), arch));
  EXPECT_EQ(testing::CountOf<ir::ActRegular>(g), 0);
  EXPECT_TRUE(g.qparams.empty());
}

TEST(PassMergeRegularActivation, InnerNodeReadElsewhereIsNotPreserved) {
  Chain chain;
  chain.Clip(0, 6);
  ir::InternalModule mod = chain.Module();
  // The output node is the last operator of the module. Listing r there gives the Requantize
  // result a reader outside the chain, which now ends in the Clip; a merge would leave that reader
  // without its tensor, so the pass has to throw.
  auto& outputs = mod.functions.at("main").operators.back().get<ir::OutputNode>()->outputs;
  outputs.push_back(T("r", kDims));
  EXPECT_THROW(passMergeRegularActivation(mod, ArchOf("VYNK101S0001")), std::invalid_argument);
}

}  // namespace
}  // namespace ruvo::compile
