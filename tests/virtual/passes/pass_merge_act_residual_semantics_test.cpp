// Generated residual blocks x + act(conv(x)) run on the integer interpreter
// before and after the residual merge.
//
// The bound. sG is the act side's output scale, s1 the residual's, so the
// add's; v is the act side's real pre-activation value. Before the merge the
// output is U + X + zo, where U is the act side's 8-bit output rounded into
// so (ties to even) and X the residual's. That 8-bit output is within sG / 2
// of act(v) for a clip (clamps are 1-Lipschitz) and within 1.25 sG for
// hard-swish (1.5-Lipschitz input rounding plus its own output rounding).
// After the merge the output is M + X' + zo, where M rounds act(v) into so
// once more after a working rounding of s1 / 2 (general act unit; 0.75 s1 for
// hard-swish) or none (olvet1); the carried top rounds as the add rounds and
// lands on the pair's top when s1 < so. So |M - U| <= 1 + e with
//   e = (sG + s1) / (2 so) for clips, (1.25 sG + 0.75 s1) / so for hard-swish
// (olvet1: the s1 terms drop out). X and X' differ only where the residual
// lies on an exact half output step, which adds one. With e < 1 and no such
// ties the outputs differ by at most one step, wherever nothing saturates on
// the way: the act side inside its 8-bit output (a clip at its ends being its
// activation) and inside the act unit's 9-bit working range. The generator
// keeps those premises: sG, s1 < so (hard-swish: 1.25 sG + 0.75 s1 < so),
// so / s1 = q / p with q odd (so a residual step times p / q is never a half),
// hard-swish scales 3 / n, and pre-activation ranges that fit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter/interpreter.h"
#include "support/test_graphs.h"
#include "virtual/passes/pass_merge_act_residual.h"

namespace ruvo::compile {
namespace {

namespace interp = execute::interpreter;
using ir::DataType;
using ir::Tensor;
using testing::T;

constexpr int32_t kChannels = 2;
const std::vector<int32_t> kSemanticsDims = {1, kChannels, 12, 12};
constexpr size_t kElements = kChannels * 12 * 12;

enum Kind { kReluBySaturation, kRelu6Clip, kNoActivation, kHardSwish, kKinds };
const char* const kKindNames[] = {"relu by saturation", "relu6 clip", "no activation", "hard-swish"};

int64_t Uniform(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
}

double UniformReal(std::mt19937_64& rng, double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

struct TypeRange {
  int32_t min;
  int32_t max;
};
TypeRange RangeOf(DataType type) { return type == DataType::Int8 ? TypeRange{-128, 127} : TypeRange{0, 255}; }

// One block's parameters and the oracle of its pre-activation accumulators.
struct Block {
  Kind kind;
  std::vector<int8_t> weights;  // [out][in], 1x1
  std::vector<int32_t> bias;
  float input_scale;  // of the accumulator
  float act_scale;
  int32_t act_zero_point;
  float out_scale;
  int32_t out_zero_point;
  bool act_first;
};

class Generator {
 public:
  Generator(DataType type, interp::CompatibilityMode mode, std::mt19937_64& rng)
      : type_(type), range_(RangeOf(type)), rng_(rng), olvet1_(mode == interp::CompatibilityMode::OLVET1) {
    x_scale_ = 3.0f / static_cast<float>(Uniform(rng_, 40, 100));
    const int32_t mid = (range_.min + range_.max + 1) / 2;
    x_zero_point_ = static_cast<int32_t>(Uniform(rng_, mid - 28, mid + 28));
    g_.operators.emplace_back(ir::Var{T("x", kSemanticsDims, type_)});
    Constant("x_s", x_scale_);
    ZeroPoint("x_z", x_zero_point_);
    ZeroPoint("zero", 0);
  }

  // Appends one block; the act side's pre-activation range is chosen first,
  // the accumulator scale follows from the largest possible sum.
  void AddBlock(Kind kind) {
    Block b{};
    b.kind = kind;
    b.act_first = (rng_() & 1) != 0;
    for (int i = 0; i < kChannels * kChannels; ++i) b.weights.push_back(static_cast<int8_t>(Uniform(rng_, -100, 100)));
    const int64_t x_reach = std::max(x_zero_point_ - range_.min, range_.max - x_zero_point_);
    int64_t worst = 0;
    for (int c = 0; c < kChannels; ++c) {
      int64_t reach = 0;
      for (int k = 0; k < kChannels; ++k) reach += std::abs(b.weights[c * kChannels + k]) * x_reach;
      b.bias.push_back(static_cast<int32_t>(Uniform(rng_, -reach / 16, reach / 16)));
      worst = std::max(worst, reach + std::abs(b.bias.back()));
    }
    double reach = 0;          // largest |v| the block can see
    double act_max = 0;        // largest act(v)
    double act_min = 0;        // smallest act(v)
    double scale_need = 0;     // so must exceed this
    switch (kind) {
      case kReluBySaturation:
        b.act_zero_point = range_.min;
        b.act_scale = static_cast<float>(x_scale_ * UniformReal(rng_, 0.4, 0.9));
        act_max = 255.0 * b.act_scale;
        reach = act_max * UniformReal(rng_, 0.6, 1.4);
        act_max = std::min(act_max, reach);
        scale_need = std::max<double>(b.act_scale, x_scale_);
        break;
      case kRelu6Clip:
        b.act_zero_point = static_cast<int32_t>(Uniform(rng_, range_.min, range_.min + 60));
        b.act_scale = static_cast<float>(UniformReal(rng_, 0.032, 0.1));
        act_max = 6.0;
        reach = 6.0 * UniformReal(rng_, 1.2, 1.6);
        scale_need = std::max<double>(b.act_scale, x_scale_);
        break;
      case kNoActivation: {
        const int32_t mid = (range_.min + range_.max + 1) / 2;
        b.act_zero_point = static_cast<int32_t>(Uniform(rng_, mid - 28, mid + 28));
        b.act_scale = static_cast<float>(UniformReal(rng_, 0.02, 0.06));
        const int32_t steps = std::min(range_.max - b.act_zero_point, b.act_zero_point - range_.min) - 2;
        reach = steps * static_cast<double>(b.act_scale);
        act_max = reach;
        act_min = -reach;
        scale_need = std::max<double>(b.act_scale, x_scale_);
        break;
      }
      case kHardSwish:
        b.act_scale = 3.0f / static_cast<float>(Uniform(rng_, 24, 100));
        b.act_zero_point = range_.min + static_cast<int32_t>(std::ceil(0.375 / b.act_scale)) + 3 +
                           static_cast<int32_t>(Uniform(rng_, 0, 10));
        reach = UniformReal(rng_, 3.5, 5.0);
        act_max = reach;
        act_min = -0.375;
        scale_need = 1.25 * b.act_scale + 0.75 * x_scale_;
        break;
      case kKinds:
        break;
    }
    b.input_scale = static_cast<float>(reach / static_cast<double>(worst));
    // so / s1 = q / p with q odd; the smallest that clears the need by 10 %.
    static constexpr double kRatios[][2] = {{5, 4}, {3, 2}, {7, 4}, {9, 4}, {5, 2}, {3, 1},
                                            {7, 2}, {9, 2}, {5, 1}, {7, 1}, {9, 1}, {11, 1}};
    for (const auto& r : kRatios) {
      b.out_scale = static_cast<float>(x_scale_ * r[0] / r[1]);
      if (b.out_scale >= 1.1 * scale_need) break;
    }
    b.out_zero_point = range_.min + static_cast<int32_t>(std::ceil(-act_min / b.out_scale)) +
                       static_cast<int32_t>(Uniform(rng_, 0, 8));
    EXPECT_LE(b.out_zero_point + act_max / b.out_scale + 1, range_.max) << "generator: act side beyond the output";
    Emit(b);
    blocks_.push_back(b);
  }

  ir::InternalModule Finish() const {
    ir::InternalModule mod;
    ir::InternalGraph& g = mod.AddFunction("main");
    g = g_;
    testing::AddOutputs(g, outputs_);
    return mod;
  }

  const std::vector<Block>& blocks() const { return blocks_; }
  DataType type() const { return type_; }
  int32_t x_zero_point() const { return x_zero_point_; }

 private:
  void Constant(const std::string& id, float v) { g_.operators.push_back(testing::Scale(id, v)); }
  void ZeroPoint(const std::string& id, int32_t v) { g_.operators.push_back(testing::ZeroPoint(id, v)); }

  void Emit(const Block& b) {
    const std::string id = "b" + std::to_string(blocks_.size());
    const Tensor weights = T(id + "_w", {kChannels, kChannels, 1, 1});
    g_.operators.emplace_back(ir::Int8VecConstant{b.weights, weights});
    Constant(id + "_ws", b.input_scale / x_scale_);
    ir::QuantizedConv2d conv = testing::Conv(T("x", kSemanticsDims, type_), weights, 1, kChannels,
                                             T(id + "_conv", kSemanticsDims, DataType::Int32));
    conv.input_scale = testing::ScaleT("x_s");
    conv.input_zero_point = testing::ZeroPointT("x_z");
    conv.weight_scale = testing::ScaleT(id + "_ws");
    conv.weight_zero_point = testing::ZeroPointT("zero");
    g_.operators.emplace_back(conv);
    g_.operators.emplace_back(ir::Int32VecConstant{b.bias, T(id + "_bias", {kChannels}, DataType::Int32)});
    Constant(id + "_is", b.input_scale);
    Constant(id + "_gs", b.act_scale);
    ZeroPoint(id + "_gz", b.act_zero_point);
    Constant(id + "_os", b.out_scale);
    ZeroPoint(id + "_oz", b.out_zero_point);

    ir::ActRegular act;
    act.input = conv.output;
    act.bias = T(id + "_bias", {kChannels}, DataType::Int32);
    act.input_scale = testing::ScaleT(id + "_is");
    act.input_zero_point = testing::ZeroPointT("zero");
    act.output_scale = testing::ScaleT(id + "_gs");
    act.output_zero_point = testing::ZeroPointT(id + "_gz");
    act.output = T(id + "_act", kSemanticsDims, type_);
    act.clip_min = range_.min;
    act.clip_max = range_.max;
    act.act_type = olvet1_ ? 0 : 2;
    if (b.kind == kRelu6Clip) {
      act.clip_min = b.act_zero_point;
      act.clip_max = b.act_zero_point + static_cast<int32_t>(std::lround(6.0 / b.act_scale));
    }
    if (b.kind == kHardSwish) {
      act.act_type = olvet1_ ? 1 : 7;
      act.scale_factor = 1.0 / 6.0;
    }
    g_.operators.emplace_back(act);

    const Tensor x = T("x", kSemanticsDims, type_);
    const Tensor& lhs = b.act_first ? act.output : x;
    const Tensor& rhs = b.act_first ? x : act.output;
    const Tensor out = T(id, kSemanticsDims, type_);
    g_.operators.emplace_back(ir::QuantizedAdd{lhs, rhs, testing::ScaleT(b.act_first ? id + "_gs" : "x_s"),
                                               testing::ZeroPointT(b.act_first ? id + "_gz" : "x_z"),
                                               testing::ScaleT(b.act_first ? "x_s" : id + "_gs"),
                                               testing::ZeroPointT(b.act_first ? "x_z" : id + "_gz"),
                                               testing::ScaleT(id + "_os"), testing::ZeroPointT(id + "_oz"), out});
    outputs_.push_back(out);
  }

  DataType type_;
  TypeRange range_;
  std::mt19937_64& rng_;
  bool olvet1_;
  float x_scale_ = 0;
  int32_t x_zero_point_ = 0;
  ir::InternalGraph g_;
  std::vector<Tensor> outputs_;
  std::vector<Block> blocks_;
};

// The stored output values of every block, read in the model's type.
std::vector<std::vector<int>> RunBlocks(const ir::InternalModule& mod, interp::CompatibilityMode mode,
                                  std::vector<uint8_t> x, DataType type, size_t blocks) {
  const auto interpreter =
      interp::CreateInterpreter(mod.functions.at("main"), "main", ExecutionTarget::InterpreterHw, mode);
  std::vector<std::vector<uint8_t>> outs(blocks, std::vector<uint8_t>(kElements));
  std::vector<void*> buffers{x.data()};
  for (auto& out : outs) buffers.push_back(out.data());
  interpreter->Run(buffers);
  std::vector<std::vector<int>> values;
  for (const auto& out : outs) {
    std::vector<int>& v = values.emplace_back();
    for (uint8_t byte : out) v.push_back(type == DataType::Int8 ? static_cast<int8_t>(byte) : byte);
  }
  return values;
}

// The real pre-activation value of every element, NCHW, summed here.
std::vector<double> PreActivation(const Block& b, const std::vector<uint8_t>& x, DataType type, int32_t zx) {
  const size_t plane = kElements / kChannels;
  std::vector<double> v(kElements);
  for (size_t c = 0; c < kChannels; ++c) {
    for (size_t i = 0; i < plane; ++i) {
      int64_t acc = b.bias[c];
      for (size_t k = 0; k < kChannels; ++k) {
        const uint8_t byte = x[k * plane + i];
        const int xv = type == DataType::Int8 ? static_cast<int8_t>(byte) : byte;
        acc += b.weights[c * kChannels + k] * (xv - zx);
      }
      v[c * plane + i] = static_cast<double>(acc) * b.input_scale;
    }
  }
  return v;
}

TEST(ResidualMergeSemantics, MergedBlocksStayWithinOneStepOfThePair) {
  struct Mode {
    const char* name;
    interp::CompatibilityMode mode;
    const char* arch;
  };
  const Mode kModes[] = {{"general", interp::CompatibilityMode::NONE, "arch: VYNK101S0001"},
                         {"olvet1", interp::CompatibilityMode::OLVET1, "arch: VYNT202L0002"}};
  std::mt19937_64 rng(5489);
  for (const auto& mode : kModes) {
    const vyn::Arch arch = vyn::Arch::FromString(mode.arch).value();
    int blocks_of_kind[2][kKinds] = {};
    for (int model = 0; model < 16; ++model) {
      const DataType type = model % 2 == 0 ? DataType::UInt8 : DataType::Int8;
      Generator gen(type, mode.mode, rng);
      const int blocks = 1 + model % 3;
      for (int b = 0; b < blocks; ++b) gen.AddBlock(static_cast<Kind>((model + b) % kKinds));
      const ir::InternalModule pair = gen.Finish();
      const ir::InternalModule merged = passMergeResidualActivation(pair, arch);
      ASSERT_EQ(testing::CountOf<ir::QuantizedAdd>(testing::OnlyGraph(merged)), 0);

      std::vector<uint8_t> x(kElements);
      for (auto& byte : x) byte = static_cast<uint8_t>(rng() & 0xFF);
      const auto before = RunBlocks(pair, mode.mode, x, type, gen.blocks().size());
      const auto after = RunBlocks(merged, mode.mode, x, type, gen.blocks().size());
      for (size_t b = 0; b < gen.blocks().size(); ++b) {
        const Block& block = gen.blocks()[b];
        SCOPED_TRACE(std::string(mode.name) + " model " + std::to_string(model) + " block " + std::to_string(b) +
                     " " + kKindNames[block.kind]);
        ++blocks_of_kind[model % 2][block.kind];
        // The act side sees values many output steps on both sides of 0.
        const std::vector<double> v = PreActivation(block, x, type, gen.x_zero_point());
        const double far = 4.0 * block.out_scale;
        EXPECT_GT(std::count_if(v.begin(), v.end(), [&](double value) { return value < -far; }), kElements / 10);
        EXPECT_GT(std::count_if(v.begin(), v.end(), [&](double value) { return value > far; }), kElements / 10);
        for (size_t i = 0; i < kElements; ++i) {
          ASSERT_LE(std::abs(before[b][i] - after[b][i]), 1) << "element " << i << ", pre-activation " << v[i];
        }
      }
    }
    for (const auto& per_type : blocks_of_kind) {
      for (int n : per_type) EXPECT_GT(n, 0) << mode.name;
    }
  }
}

}  // namespace
}  // namespace ruvo::compile
