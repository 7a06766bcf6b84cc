/*
 * Checks which weight loads and convolutions come out of a compiled convolution layer, and which
 * layers are refused. The emission tests compile a whole graph and compare the resulting code with
 * tables of addresses, accumulate flags and buffer ids. The refusal tests drive a visitor by hand
 * instead: the input x is compiled first so that its slices are registered, then the layer under
 * test is compiled and the error text compared.
 */
#include <functional>

#include <gtest/gtest.h>

#include "support/compile_fixture.h"
#include "virtual/params/small_channels_params.h"

namespace ruvo::compile {
namespace {

using instructions::Convolution;
using instructions::DWConvolution;
using instructions::LoadWeight;
using testing::CompileGraph;
using testing::ConvShape;
using testing::kTile;
using testing::NodeOf;
using testing::Program;
using testing::Record;
using testing::VisitorSetup;

// With 8 x 8 outputs, accumulator tiles of at most 4 x 4 cut a decomposition into 4 sub-tiles, the
// factor that the tables and the index arithmetic below rely on.
CCfg SmallAccCfg() {
  return testing::Cfg(
      "max_tile_height: 64\nmax_tile_width: 64\nmax_acc_tile_height: 4\nmax_acc_tile_width: 4\n"
      "use_small_acc_mem: true");
}

// The weight loads before the last convolution: the convolution's.
std::vector<std::pair<int32_t, int32_t>> ConvWeightLoads(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  std::vector<std::pair<int32_t, int32_t>> loads, before_conv;
  for (const auto& instr : Program(code)) {
    if (std::holds_alternative<Convolution>(instr) || std::holds_alternative<DWConvolution>(instr)) {
      // The snapshot is replaced at each convolution, so loads after the last one, such as
      // activation parameters, drop out. Without a convolution the result is empty.
      before_conv = loads;
    }
    if (const auto* w = std::get_if<LoadWeight>(&instr)) loads.emplace_back(w->buff_addr, w->count);
  }
  return before_conv;
}

// The buffer ids of one field of the convolutions of either kind.
template <typename Record, typename Field>
std::vector<int64_t> Ids(const std::vector<Record>& convs, Field field) {
  std::vector<int64_t> ids;
  for (const auto& c : convs) ids.push_back((c.*field).id);
  return ids;
}

// One layer and its expected code. accumulate must hold 4 entries per entry of data_bufs, because
// the checks index both by the same convolution number.
struct ConvCase {
  const char* name;
  int32_t in_channels;
  ConvShape shape;
  bool depthwise;
  // Addresses count single weights while count is in groups of 16: a 3 x 3 block of 16 x 16
  // channels has 2304 weights, so its count is 144 and the next block starts at 2304.
  std::vector<std::pair<int32_t, int32_t>> loads;  // (buff_addr, count)
  std::vector<bool> accumulate;  // per convolution, 4 sub-tiles per decomposition
  std::vector<int64_t> data_bufs;  // per decomposition
};

TEST(CompileConv, EmissionPerLayerKind) {
  // Two depthwise output slices of 4 sub-tiles make 8 convolutions. Each slice reads just its own
  // input slice, so nothing is accumulated.
  const std::vector<bool> none(8, false);
  // Blocks are ordered by output slice, then input slice. In "grouped 4 -> 2 slices" the weights
  // span 4 input slices per output slice, but output slice 1 uses only inputs 2 and 3: blocks 1 *
  // 4 + 2 = 6 and 7, at 6 * 2304 = 13824 and 16128. Going from 2 to 4 slices, one input buffer
  // serves two output slices in a row, so data_bufs repeat and no sums are chained.
  const ConvCase cases[] = {
      {"ordinary 32 -> 32",
       32,
       {.out_channels = 32},
       false,
       {{0, 144}, {2304, 144}, {4608, 144}, {6912, 144}},
       {false, false, false, false, true, true, true, true, false, false, false, false, true, true, true, true},
       {1, 2, 1, 2}},
      {"depthwise 32", 32, {.out_channels = 32, .groups = 32}, true, {{0, 9}, {144, 9}}, none, {1, 2}},
      {"dilated depthwise 32",
       32,
       {.out_channels = 32, .pad = 2, .groups = 32, .dilation = 2},
       true,
       {{0, 12}, {192, 12}},
       none,
       {1, 2}},
      {"grouped 4 -> 2 slices",
       64,
       {.out_channels = 32, .groups = 2, .weight_in = 64},
       false,
       {{0, 144}, {2304, 144}, {13824, 144}, {16128, 144}},
       {false, false, false, false, true, true, true, true, false, false, false, false, true, true, true, true},
       {1, 2, 3, 4}},
      {"grouped 2 -> 4 slices",
       32,
       {.out_channels = 64, .groups = 2},
       false,
       {{0, 144}, {2304, 144}, {4608, 144}, {6912, 144}},
       std::vector<bool>(16, false),
       {1, 1, 2, 2}},
      // The translator splits a dilated convolution into one point at a time.
      {"dilated grouped 2 -> 4 slices",
       32,
       {.out_channels = 64, .pad = 2, .groups = 2, .dilation = 2},
       false,
       {{0, 144}, {2304, 144}, {4608, 144}, {6912, 144}},
       std::vector<bool>(16, false),
       {1, 1, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompileGraph b;
    const auto x = b.Var("x", {1, c.in_channels, 8, 8});
    const auto g = b.Finish({b.ActReg(b.Conv(x, "c", c.shape), "a")});
    const auto out = testing::CompileGraphOf(g, testing::ParamArch(16), SmallAccCfg());
    EXPECT_EQ(ConvWeightLoads(out.code), c.loads);
    std::vector<bool> accumulate;
    std::vector<int64_t> data_bufs, accs, dests;
    if (c.depthwise) {
      const auto convs = testing::OfKind<DWConvolution>(out.code);
      // Without this check, a layer lowered to a mix of both kinds would go unnoticed, as the
      // lists below hold one kind only.
      EXPECT_TRUE(testing::OfKind<Convolution>(out.code).empty());
      for (const auto& r : convs) accumulate.push_back(r.accumulate);
      data_bufs = Ids(convs, &DWConvolution::data_buf);
      accs = Ids(convs, &DWConvolution::acc);
      dests = Ids(convs, &DWConvolution::dest);
      for (const auto& r : convs) EXPECT_EQ(r.dil_w, c.shape.dilation);
    } else {
      const auto convs = testing::OfKind<Convolution>(out.code);
      EXPECT_TRUE(testing::OfKind<DWConvolution>(out.code).empty());
      for (const auto& r : convs) accumulate.push_back(r.accumulate);
      data_bufs = Ids(convs, &Convolution::data_buf);
      accs = Ids(convs, &Convolution::acc);
      dests = Ids(convs, &Convolution::dest);
      for (const auto& r : convs) EXPECT_EQ(r.dil_w, c.shape.dilation);
    }
    EXPECT_EQ(accumulate, c.accumulate);
    // Must stop the test on a mismatch, since the loop indexes c.data_bufs by i / 4.
    ASSERT_EQ(data_bufs.size(), 4 * c.data_bufs.size());
    for (size_t i = 0; i < data_bufs.size(); ++i) {
      // Convolutions 0 to 3 belong to decomposition 0, 4 to 7 to decomposition 1. The tables have
      // no accumulating entry among the first four, which keeps i - 4 from going below zero. Id 0
      // stands for no accumulator input.
      EXPECT_EQ(data_bufs[i], c.data_bufs[i / 4]) << i;
      // An accumulating convolution adds onto the same sub-tile of the
      // previous decomposition.
      EXPECT_EQ(accs[i], c.accumulate[i] ? dests[i - 4] : 0) << i;
    }
    // One merged act result per output slice, from four sub-tiles each.
    const size_t out_slices = static_cast<size_t>(c.shape.out_channels / 16);
    EXPECT_EQ(testing::OfKind<instructions::ActRegular>(out.code).size(), 4 * out_slices);
    EXPECT_EQ(testing::OfKind<instructions::MergeSubTiles>(out.code).size(), out_slices);
  }
}

// Naming x in the last argument selects the small-channel path for its 3 channels. The expected
// count comes from SmallChannelsParameters, so this test checks that the layer uses those
// parameters, not their values.
TEST(CompileConv, SmallChannelLayerLoadsOneBlockPerSubKernel) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 3, 8, 8});
  const auto g = b.Finish({b.ActReg(b.Conv(x, "c", {.weight_in = 16}), "a")});
  const auto arch = testing::ParamArch(16);
  const auto out = testing::CompileGraphOf(g, arch, testing::Cfg(), 0, {"x"});
  const int32_t sub_kernels = SmallChannelsParameters(3, 3, 0, 16, 16, arch).num_sub_kernels;
  EXPECT_EQ(ConvWeightLoads(out.code), (std::vector<std::pair<int32_t, int32_t>>{{0, sub_kernels * 16}}));
  // The check above also guards this loop against running on nothing: ConvWeightLoads is empty if
  // there is no convolution.
  for (const auto& r : testing::OfKind<Convolution>(out.code)) EXPECT_TRUE(r.is_small);
  EXPECT_TRUE(testing::OfKind<instructions::LoadTile>(out.code).at(0).duplicate);
}

// x -> conv "c" of `shape`, with a record of `data_size` weights at offset 0.
struct RefusalCase {
  const char* name;
  int32_t in_channels;
  ConvShape shape;
  // 100000 is large enough for the other checks to decide. The last case has 2000, less than the
  // 2304 weights of its single 16 x 16 x 3 x 3 block.
  size_t data_size;
  const char* want;
};

TEST(CompileConv, RefusedLayers) {
  // Slices are channels / 16: 48 input channels are 3 slices and 32 output channels 2, so neither
  // count divides the other. Weights for 2 groups over 64 channels hold 32 input channels unless
  // padded to the full 64, which the fifth case leaves out.
  const RefusalCase cases[] = {
      {"input channels not whole slices", 16, {.weight_in = 24}, 100000,
       "Expected input channels to be a multiple of Arch.channels"},
      {"depthwise of 3 input slices for 2 output slices", 48, {.out_channels = 32, .groups = 32, .weight_in = 1},
       100000, "Expected previous outputs size to be equal to output channels high"},
      {"grouped 3 -> 2 slices", 48, {.out_channels = 32, .groups = 2, .weight_in = 48}, 100000,
       "Number of inputs panes are not a multiple of och_high"},
      {"grouped 2 -> 3 slices", 32, {.out_channels = 48, .groups = 2, .weight_in = 16}, 100000,
       "och_high is not a multiple of the number of inputs"},
      {"grouped without padded weights", 64, {.out_channels = 32, .groups = 2}, 100000,
       "Grouped layer c has weights for 32 input channels, expected 64"},
      {"weights past the record", 16, {}, 2000, "Weight load of layer c reads weights 0 to 2304 of a record of 2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompileGraph b;
    const auto x = b.Var("x", {1, c.in_channels, 8, 8});
    const auto g = b.Finish({b.Conv(x, "c", c.shape)});
    VisitorSetup s(g);
    s.input_offsets["x"] = 0;
    s.params.conv_params["c"].data.resize(c.data_size);
    auto v = s.Make();
    // The layer looks up the output slices of x, so x has to be compiled first.
    v.Compile(Record(NodeOf(g, "x"), kTile, kTile));
    const int32_t pad = c.shape.pad;
    EXPECT_EQ(testing::RefusalOf<std::logic_error>(
                  [&] { v.Compile(Record(NodeOf(g, "c"), kTile, kTile, pad, pad)); }),
              c.want);
  }
}

// One visitor serves the whole sequence, so the order of the steps matters: later cases depend on
// the outputs and offsets left by earlier ones. The altered copies keep the id "c" and thus find
// the same weight record.
TEST(CompileConv, RefusedShapesAndInputs) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto c = b.Conv(x, "c", {.groups = 2, .weight_in = 16});
  auto g = b.Finish({c});
  VisitorSetup s(g);
  s.input_offsets["x"] = 0;
  s.params.conv_params["c"].data.resize(100000);
  auto v = s.Make();
  v.Compile(Record(NodeOf(g, "x"), kTile, kTile));
  auto conv = *NodeOf(g, "c").get<ir::QuantizedConv2d>();
  const auto refusal = [&](const ir::QuantizedConv2d& n) {
    return testing::RefusalOf<std::logic_error>([&] { v.Compile(Record(ir::InternalOperator{n}, kTile, kTile, 1, 1)); });
  };

  // Clearing keeps the entry of x with an empty slice list, a different state from having no
  // entry, which the last case reaches through p.
  v.outputs["x"].clear();
  EXPECT_EQ(refusal(conv), "Grouped layer c has no input slices");

  ir::QuantizedConv2d flat = conv;
  // x still has no slices at this point, yet the refusal is about the dims: they are checked
  // before the slices count.
  flat.weights.shape.shape = {16, 144};
  EXPECT_EQ(refusal(flat), "Weights of layer c need the dims (O, I, KH, KW), have 2");

  ir::QuantizedConv2d unknown = conv;
  unknown.groups = 0;
  const std::string text = refusal(unknown);
  // Only the 27 characters up to the first letter of the printed node are compared, so the test
  // does not depend on how the node prints.
  EXPECT_EQ(text.substr(0, 27), "Unknown convolution type: Q") << text;

  // The second output slice's block lies past the int32 range.
  v.outputs.erase("x");
  v.Compile(Record(NodeOf(g, "x"), kTile, kTile));
  ir::QuantizedConv2d far = conv;
  far.groups = 1;
  far.outputChannels = 32;
  far.weights.shape.shape = {32, 16, 3, 3};
  // The first block still starts in range; the second starts 2304 weights later, 1304 past the
  // maximum. The visitor was made before this change and still sees it, as it reads the record
  // held by s.
  s.params.conv_params["c"].offset = 2147483647 - 1000;
  EXPECT_EQ(refusal(far), "Weight address of layer c leaves the 32-bit address range");
  // Restores the address so that it cannot be the cause of the next refusal.
  s.params.conv_params["c"].offset = 0;

  // A padded copy of x registers its shape but no slices.
  ir::QuantizedConv2d after_pad = conv;
  after_pad.groups = 1;
  after_pad.input.id = "p";
  v.Compile(Record(ir::InternalOperator{ir::Pad{x, {}, 0.0, testing::T("p", {1, 16, 8, 8})}}, kTile, kTile));
  EXPECT_EQ(refusal(after_pad), "Expected to find previous outputs");
}

}  // namespace
}  // namespace ruvo::compile
