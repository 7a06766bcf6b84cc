/*
 * Checks passComputeParametersOffsets, which builds a parameter record for each layer that has
 * one, assigns it a byte offset and joins the records into packed_params. LayerGraph supplies a
 * small graph with a convolution, an act and an upsampling. Results arrive in a map keyed by
 * function name that the caller owns and may have filled before. The tests follow offsets and
 * bytes, replacement of old entries, the choice of act form, the small-channel set and refusals.
 */
#include "virtual/passes/pass_compute_offsets.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ccfg.h"
#include "support/layer_params_fixture.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::AddConvLayer;
using testing::IndexedWeights;
using testing::ParamArch;
using testing::T;

using Results = std::map<std::string, SubGraphParameters>;

const CCfg kCfg;

// x -> 1x1 conv "c" -> ActRegular "a" -> Upsampling "u" (4x4 to 8x8) ->
// output, all `ch` channels wide; optionally an ActResidual "r" of "a" and "u".
InternalGraph LayerGraph(int32_t ch, bool residual = false) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, ch, 4, 4}, DataType::UInt8));
  const auto conv = AddConvLayer(g, x, "c", {ch, ch, 1, 1}, IndexedWeights(ch * ch));
  // Each bias is 1, which gives the act record a known first byte to look for in the packed data.
  g.operators.emplace_back(ir::Int32VecConstant{std::vector<int32_t>(ch, 1), T("b", {ch}, DataType::Int32)});
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(ch, 0.5f), T("isc", {ch}, DataType::Float32)});
  const auto qp = testing::AddQp(g, "o", 0.25f, 0);
  const Tensor a = T("a", {1, ch, 4, 4}, DataType::UInt8);
  g.operators.emplace_back(ir::ActRegular{conv.output, T("b", {ch}, DataType::Int32), testing::ScaleT("isc"),
                                          conv.input_zero_point, qp.scale, qp.zero_point, a, 0, 255, 0.0, 2,
                                          1.0 / 6.0});
  const Tensor u = T("u", {1, ch, 8, 8}, DataType::UInt8);
  g.operators.emplace_back(ir::Upsampling{a, {}, {}, "nearest_neighbor", "asymmetric", u});
  if (residual) {
    // This node is not listed as a graph output, yet it gets a record like the others.
    g.operators.emplace_back(ir::ActResidual{conv.output, a, T("b", {ch}, DataType::Int32), testing::ScaleT("isc"),
                                             conv.input_zero_point, qp.scale, qp.zero_point, qp.scale,
                                             qp.zero_point, T("r", {1, ch, 4, 4}, DataType::UInt8), 0, 0, 0.0,
                                             false, 0});
  }
  testing::AddOutputs(g, {u});
  return g;
}

std::vector<uint8_t> At(const std::vector<uint8_t>& packed, int32_t offset, size_t size) {
  // The range is not checked, so offset + size must stay within packed.
  return {packed.begin() + offset, packed.begin() + offset + static_cast<int64_t>(size)};
}

TEST(PassComputeParametersOffsets, PlacesRecordsBackToBackInNodeOrder) {
  // The layer lands behind the output node in the operator list, and its record is still expected
  // last, after the upsampling.
  InternalGraph g = LayerGraph(32);
  // A transposed convolution after the upsampling.
  AddConvLayer<ir::QuantizedTransConv2d>(g, T("u", {1, 32, 8, 8}), "t", {32, 32, 1, 1}, IndexedWeights(1024));
  ir::InternalModule mod;
  mod.functions["main"] = g;
  Results result;
  const ir::InternalModule out = passComputeParametersOffsets(mod, ParamArch(32), kCfg, {}, result);

  ASSERT_EQ(result.size(), 1u);
  const SubGraphParameters& p = result.at("main");
  ASSERT_EQ(p.conv_params.size(), 2u);
  // Each offset is the sum of the sizes before it: 32 * 32 = 1024 weight bytes, then 448 for the
  // act gives 1472, then (8 + 8) entries of 8 bytes give 1600, and the second 1024 weights end at
  // 2624.
  EXPECT_EQ(p.conv_params.at("c").offset, 0);
  EXPECT_EQ(p.conv_params.at("c").data.size(), 1024u);
  EXPECT_EQ(p.act_reg_params.at("a").offset, 1024);
  EXPECT_EQ(p.act_reg_params.at("a").data.size(), 448u);
  EXPECT_EQ(p.upsampling_params.at("u").offset, 1472);
  EXPECT_EQ(p.upsampling_params.at("u").data.size(), 128u);
  EXPECT_EQ(p.conv_params.at("t").offset, 1600);
  EXPECT_TRUE(p.act_res_params.empty());
  ASSERT_EQ(p.packed_params.size(), 2624u);

  const std::vector<int8_t> w = IndexedWeights(1024);
  // For a 1x1 kernel with 32 channels on both sides the packed order equals the source order, so
  // the weights can be compared directly.
  EXPECT_EQ(At(p.packed_params, 0, 1024), std::vector<uint8_t>(w.begin(), w.end()));
  EXPECT_EQ(At(p.packed_params, 1024, 448), p.act_reg_params.at("a").data);
  EXPECT_EQ(At(p.packed_params, 1472, 128), p.upsampling_params.at("u").data);
  EXPECT_EQ(At(p.packed_params, 1600, 1024), p.conv_params.at("t").data);
  // The bias plane of lane 0 of the act record.
  EXPECT_EQ(p.packed_params[1024], 1);

  ASSERT_EQ(out.functions.size(), 1u);
  // The operators come back unchanged; the computed parameters are delivered through result.
  EXPECT_EQ(out.functions.at("main").operators, g.operators);
}

TEST(PassComputeParametersOffsets, EveryFunctionStartsAtZeroAndReplacesItsEntry) {
  ir::InternalModule mod;
  mod.functions["a"] = LayerGraph(32);
  mod.functions["b"] = LayerGraph(32);
  mod.functions["empty"] = InternalGraph{};
  Results result;
  // Leftovers from an earlier run are planted here: "a" is in the module and must be rebuilt from
  // nothing, while "other" is not and must survive.
  result["a"].packed_params = {9, 9, 9};
  result["a"].conv_params["gone"] = ConvParameters{};
  result["other"].packed_params = {7};
  passComputeParametersOffsets(mod, ParamArch(32), kCfg, {}, result);

  ASSERT_EQ(result.size(), 4u);
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result.at(name).conv_params.count("gone"), 0u);
    EXPECT_EQ(result.at(name).conv_params.at("c").offset, 0);
    // Offsets restart for each function, so both hold 1024 + 448 + 128 = 1600 bytes.
    EXPECT_EQ(result.at(name).packed_params.size(), 1600u);
  }
  // A function without operators still gets an entry, with nothing in it.
  const SubGraphParameters& empty = result.at("empty");
  EXPECT_TRUE(empty.conv_params.empty() && empty.act_reg_params.empty() && empty.act_res_params.empty() &&
              empty.upsampling_params.empty() && empty.packed_params.empty());
  EXPECT_EQ(result.at("other").packed_params, std::vector<uint8_t>{7});
}

TEST(PassComputeParametersOffsets, Olvet1BuildsTheOlvet1ActForms) {
  const vyn::Arch olvet1 = vyn::Arch::FromString("arch: VYNT202L0002").value();
  ir::InternalModule mod;
  mod.functions["main"] = LayerGraph(64, true);
  Results result;
  passComputeParametersOffsets(mod, olvet1, kCfg, {}, result);
  const SubGraphParameters& p = result.at("main");
  // impl holds one of several alternatives; index 1 is the form chosen for this Arch and index 0
  // the one for ParamArch below.
  EXPECT_EQ(p.act_reg_params.at("a").impl.index(), 1u);
  EXPECT_EQ(p.act_res_params.at("r").impl.index(), 1u);
  // 9 rows, then 14 rows, of 64 lanes.
  EXPECT_EQ(p.act_reg_params.at("a").data.size(), 576u);
  EXPECT_EQ(p.act_res_params.at("r").data.size(), 896u);

  // The same module and result are used again, so the change of index comes from the Arch alone
  // and shows that the earlier records were replaced.
  passComputeParametersOffsets(mod, ParamArch(64), kCfg, {}, result);
  EXPECT_EQ(result.at("main").act_reg_params.at("a").impl.index(), 0u);
  EXPECT_EQ(result.at("main").act_res_params.at("r").impl.index(), 0u);
}

TEST(PassComputeParametersOffsets, SmallChannelSetReachesTheConvolutions) {
  ir::InternalModule mod;
  mod.functions["main"] = LayerGraph(32);
  Results result;
  // The set names the tensor "x", which is the input of convolution "c".
  passComputeParametersOffsets(mod, ParamArch(32), kCfg, {"x"}, result);
  // One 1x1 sub-kernel: the first 8 input lanes of every output lane.
  const std::vector<uint8_t>& data = result.at("main").conv_params.at("c").data;
  const std::vector<int8_t> w = IndexedWeights(1024);
  ASSERT_EQ(data.size(), 1024u);
  // Output lane 3 starts at byte 96. Input lane 7 at byte 103 keeps its weight, and lane 8 at byte
  // 104 is the first one left at zero.
  EXPECT_EQ(data[32 * 3 + 7], static_cast<uint8_t>(w[32 * 3 + 7]));
  EXPECT_EQ(data[32 * 3 + 8], 0);
}

TEST(PassComputeParametersOffsets, RefusesWidthsAndIdsItCannotPlace) {
  ir::InternalModule empty;
  empty.functions["main"] = InternalGraph{};
  vyn::Arch wide = ParamArch(32);
  // The width is refused even though the function has no layer that would use it.
  wide.w_width = 16;
  Results result;
  EXPECT_EQ(testing::RefusalOf([&] { passComputeParametersOffsets(empty, wide, kCfg, {}, result); }),
            "Arch w_width must be 8 for layer parameters, got 16");

  // A second layer "a" would be packed twice into the room of one.
  ir::InternalModule twice;
  InternalGraph g = LayerGraph(32);
  // The list ends with the act, the upsampling and the output node, so size() - 3 picks the act
  // "a", and the copy goes in just before the output node.
  g.operators.insert(g.operators.end() - 1, g.operators.at(g.operators.size() - 3));
  twice.functions["main"] = g;
  result["main"].packed_params = {5};
  EXPECT_EQ(testing::RefusalOf([&] { passComputeParametersOffsets(twice, ParamArch(32), kCfg, {}, result); }),
            "Layer id 'a' names two layers with parameters in function 'main'");
  // The old entry is still there after the refusal, so a failed function does not leave a
  // half-built result behind.
  EXPECT_EQ(result.at("main").packed_params, std::vector<uint8_t>{5});
}

}  // namespace
}  // namespace ruvo::compile
