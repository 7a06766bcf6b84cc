#include <cstdlib>

#include <gtest/gtest.h>

#include "fusion_models.h"
#include "interpreter/interpreter.h"
#include "virtual/passes/pass_attach_quantization_info.h"
#include "virtual/passes/pass_fix_residuals.h"

namespace ruvo::compile {
namespace {

namespace interp = execute::interpreter;
using ir::DataType;
using ir::Tensor;
using testing::ModelBuilder;

const vyn::Arch kArch = vyn::Arch::FromString("arch: VYNK101S0001").value();

// Runs the single function on the integer interpreter: one float buffer per
// model input, then the stored Int8 values of the one output, which has no
// quantisation parameters so that it comes back undequantised.
std::vector<int8_t> RunQuantized(const ir::InternalModule& mod, std::vector<std::vector<float>> inputs,
                                 size_t out_count) {
  const auto interpreter = interp::CreateInterpreter(mod.functions.at("main"), "main", ExecutionTarget::InterpreterHw,
                                                     interp::CompatibilityMode::NONE);
  std::vector<int8_t> out(out_count);
  std::vector<void*> buffers;
  for (auto& input : inputs) buffers.push_back(input.data());
  buffers.push_back(out.data());
  interpreter->Run(buffers);
  return out;
}

// count values that quantise exactly to a spread of stored values.
std::vector<float> InputValues(size_t count, float scale, int32_t zero_point, size_t seed) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    const int q = static_cast<int>((i * 37 + seed * 11) % 256) - 128;
    values[i] = static_cast<float>(q - zero_point) * scale;
  }
  return values;
}

// tolerance: the largest difference of stored output values. The act path
// rounds ties differently from Requantize, so one step; QuantizedAdd and
// ActResidual each round the two operands of an add on their own, with other
// tie rules, so where both operands fall on a half step they differ by two.
struct Model {
  const char* name;
  ir::InternalModule mod;
  size_t out_count;
  int tolerance;
};

// The output's quantisation dropped: it is compared as stored values.
Model Raw(const char* name, ir::InternalModule mod, size_t out_count, int tolerance = 1) {
  auto& graph = mod.functions.at("main");
  graph.qparams.erase(graph.operators.back().get<ir::OutputNode>()->outputs.at(0).id);
  return Model{name, std::move(mod), out_count, tolerance};
}

std::vector<Model> Models() {
  std::vector<Model> models;
  {
    ModelBuilder m;
    const Tensor x = m.Input("x", {1, 4, 6, 6}, 0.1f, -3);
    models.push_back(Raw("conv requantize clip", m.Finish({m.Clip(m.ConvRequantize(x, 8, 0.05f, 2), 2, 122)}), 288));
  }
  {
    ModelBuilder m;
    const Tensor x = m.Input("x", {1, 4, 6, 6}, 0.1f, -3);
    models.push_back(Raw("conv requantize", m.Finish({m.ConvRequantize(x, 4, 0.3f, -7)}), 144));
  }
  {
    ModelBuilder m;
    const Tensor x = m.Input("x", {1, 4, 6, 6}, 0.1f, -3);
    models.push_back(Raw("pad holding the zero point, then conv",
                         m.Finish({m.ConvRequantize(m.Pad(x, -3.0), 4, 0.2f, 0, 0)}), 144));
  }
  {
    ModelBuilder m;
    const Tensor x = m.Input("x", {1, 4, 6, 6}, 0.1f, -3);
    const Tensor a = m.Clip(m.ConvRequantize(x, 4, 0.1f, -3), -128, 127);
    models.push_back(Raw("residual block", m.Finish({m.Add(a, x, 0.15f, 1)}), 144));
  }
  {
    ModelBuilder m;
    const Tensor x = m.Input("x", {1, 4, 6, 6}, 0.1f, -3);
    // Real [0, 6]: the act side's clip is carried into the merged add.
    const Tensor a = m.Clip(m.ConvRequantize(x, 4, 0.1f, -3), -3, 57);
    models.push_back(Raw("residual block with a relu6 act side", m.Finish({m.Add(a, x, 0.15f, 1)}), 144));
  }
  {
    ModelBuilder m;
    const Tensor x = m.Input("x", {1, 4, 6, 6}, 0.1f, -3);
    // The identity chain's Int8 range carries no activation, so the merge is
    // the old one. Scales 0.1 into 0.2: the pooled and the residual operand
    // both lie on half steps where odd; the act unit rounds each up, the add
    // to even, so the two differ by one step per operand.
    models.push_back(Raw("add of a pooling, through the identity chain", m.Finish({m.Add(m.MaxPool(x), x, 0.2f, 0)}),
                         144, 2));
  }
  return models;
}

TEST(FusionSemantics, InterpreterAgreesBeforeAndAfterTheFusions) {
  for (const auto& model : Models()) {
    SCOPED_TRACE(model.name);
    const std::vector<std::vector<float>> inputs = {InputValues(144, 0.1f, -3, 1)};
    const std::vector<int8_t> before = RunQuantized(model.mod, inputs, model.out_count);
    const ir::QuantizationMap& qparams = model.mod.functions.at("main").qparams;
    const auto fused = PassAttachQuantizationInfo(testing::RunFusionPasses(model.mod, kArch, {"x"}), qparams);
    const std::vector<int8_t> after = RunQuantized(fused, inputs, model.out_count);
    for (size_t i = 0; i < before.size(); ++i) ASSERT_LE(std::abs(before[i] - after[i]), model.tolerance) << i;
  }
}

// The identity chain of the residual fix, run node by node on every Int8 value.
TEST(FusionSemantics, ResidualFixChainPassesItsInputThrough) {
  ir::InternalGraph g;
  const Tensor x = testing::AddVar(g, testing::T("x", {1, 4, 8, 8}));
  const Tensor y = testing::AddVar(g, testing::T("y", {1, 4, 8, 8}));
  g.operators.push_back(testing::Scale("x_s", 0.1f));
  g.operators.push_back(testing::ZeroPoint("x_z", -3));
  g.operators.push_back(testing::Scale("o_s", 0.2f));
  g.operators.push_back(testing::ZeroPoint("o_z", 0));
  g.operators.emplace_back(ir::QuantizedAdd{x, y, testing::ScaleT("x_s"), testing::ZeroPointT("x_z"),
                                            testing::ScaleT("x_s"), testing::ZeroPointT("x_z"),
                                            testing::ScaleT("o_s"), testing::ZeroPointT("o_z"),
                                            testing::T("a", {1, 4, 8, 8})});
  testing::AddOutputs(g, {testing::T("a", {1, 4, 8, 8})});
  const ir::InternalGraph fixed = testing::OnlyGraph(PassFixResidual(testing::ModuleOf(g.operators), kArch));

  std::vector<int8_t> every_value(256);
  for (size_t i = 0; i < every_value.size(); ++i) every_value[i] = static_cast<int8_t>(static_cast<int>(i) - 128);
  std::vector<ir::InternalOperator> nodes;
  for (const auto& node : fixed.operators) {
    if (node.is<ir::Var>() && node.get<ir::Var>()->output.id == "x") {
      nodes.emplace_back(ir::Int8VecConstant{every_value, x});
    } else if (!node.is<ir::Var>() && !node.is<ir::OutputNode>() && !node.is<ir::QuantizedAdd>()) {
      nodes.push_back(node);
    }
  }
  interp::QtzInterpreter interpreter;
  // The interpreter casts no Int32 to Int8, so the chain is read at its Clip.
  const int32_t* out = nullptr;
  for (const auto& node : nodes) {
    if (node.is<ir::Cast>()) continue;
    void* result = interpreter.RunOnOperator(node);
    if (node.Visit(GetTensor{}).id == "fake_conv_x_0_clip") out = static_cast<const int32_t*>(result);
  }
  ASSERT_NE(out, nullptr);
  for (size_t i = 0; i < every_value.size(); ++i) EXPECT_EQ(out[i], every_value[i]) << i;
}

}  // namespace
}  // namespace ruvo::compile
