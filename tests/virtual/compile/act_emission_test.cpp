/*
 * Checks the instructions that compiling one activation node emits: its parameter loads, an act
 * per accumulator sub-tile of a slice, and the merge of the sub-tile results. A small graph is
 * built, the outputs of the producer nodes are laid out by hand, and a visitor then compiles just
 * the act node. It finds those outputs and the parameters by node name and adds to the code held
 * in the setup, which the tests inspect. Slices and parameters must therefore be in place before
 * the run. The last test compiles whole graphs instead.
 */
#include <gtest/gtest.h>

#include "support/compile_fixture.h"

namespace ruvo::compile {
namespace {

using instructions::ACC;
using instructions::ActRegular;
using instructions::ActResidual;
using instructions::Buffer;
using instructions::DATA;
using instructions::LoadWeight;
using instructions::MergeSubTiles;
using testing::CompileGraph;
using testing::kTile;
using testing::NodeOf;
using testing::OfKind;
using testing::Record;
using testing::VisitorSetup;

// "x" -> conv "c" -> act "a" of the residual "x"; the act node alone is
// compiled, over accumulator slices the test lays out.
struct ActLayer {
  // The graph has to be finished before the setup is built from it. With the small accumulator
  // memory, accumulator tiles are limited to 4 x 4, so an 8 x 8 tile can come in several
  // sub-tiles; the other configuration sets no such limits.
  ActLayer(bool residual, bool use_small_acc_mem = true) {
    CompileGraph b;
    const auto x = b.Var("x", {1, 48, 8, 8});
    const auto c = b.Conv(x, "c", {.out_channels = 48});
    const auto a = residual ? b.ActRes(c, x, "a") : b.ActReg(c, "a");
    graph = b.Finish({a});
    setup = std::make_unique<VisitorSetup>(
        graph, testing::ParamArch(16),
        testing::Cfg(use_small_acc_mem ? "max_tile_height: 64\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
                                         "max_acc_tile_height: 4\nmax_acc_tile_width: 4"
                                       : "max_tile_height: 64\nmax_tile_width: 64"));
  }

  // Slice k of "c" with sub-tiles of the 8 x 8 tile starting at `starts`
  // (column, row), each 4 wide and high; slice k of "x" one data buffer of
  // a record whose output tile is `residual_tile`.
  void LayOutSlices(int32_t slices, const std::vector<std::pair<int32_t, int32_t>>& starts,
                    Tile residual_tile = kTile) {
    // Accumulator ids run on across slices: with one sub-tile per slice, slice 2 gets id 3. Data
    // buffers count from 100, which keeps the two ranges apart here.
    int64_t next = 1;
    for (int32_t k = 0; k < slices; ++k) {
      StructuredOutput acc;
      std::vector<TileMap> maps;
      for (const auto& [x, y] : starts) {
        acc.outs.push_back(Output{Buffer<ACC>{next++}, {}});
        TileMap m;
        // Tile bounds are inclusive: a start at column 4 covers columns 4 to 7.
        m.out_tile = Tile(x, y, x + 3, y + 3);
        // Position in the 8-wide result, counted row by row: (4, 0) gives 4 and (0, 4) gives 32.
        m.osub_off = y * 8 + x;
        m.first_row = y;
        m.first_col = x;
        maps.push_back(m);
      }
      acc.tile_maps = {maps};
      acc.oh = 8;
      acc.ow = 8;
      inputs["c"].push_back(acc);
      Dependencies producer;
      producer.otile = residual_tile;
      inputs["x"].push_back(StructuredOutput{{Output{Buffer<DATA>{100 + k}, producer}}, {}, 0, 0});
    }
  }

  // Hands the visitor a copy of the inputs and returns it, so tests can read the outputs it
  // recorded; the emitted code stays in setup. The visitor type must match the parameter form: the
  // plain visitor throws std::bad_variant_access on olvet1 parameters.
  template <typename Visitor = CompileVisitor>
  Visitor Run(Dependencies d) {
    auto v = setup->Make<Visitor>(1);
    v.outputs = inputs;
    v.Compile(d);
    return v;
  }
  template <typename Visitor = CompileVisitor>
  Visitor Run() {
    return Run<Visitor>(Record(NodeOf(graph, "a"), kTile, kTile));
  }

  ir::InternalGraph graph;
  std::unique_ptr<VisitorSetup> setup;
  std::map<std::string, std::vector<StructuredOutput>> inputs;
};

struct SectionCase {
  const char* name;
  bool residual;
  bool olvet1;
  bool act;
  bool leaky;
  // In the order Offsets returns them, with -1 for an absent section.
  std::vector<int32_t> offsets;
  int32_t count;
};

// The plain form has one requantisation offset more than the olvet1 form, so comparing the lists
// also catches an act of the wrong form.
std::vector<int32_t> Offsets(const ActRegular& r) {
  if (const auto* p = std::get_if<instructions::ActRegularImpl>(&r.impl)) {
    return {p->bias_off, p->act_off, p->req0_off, p->req1_off, p->leaky_offset};
  }
  const auto& o = std::get<instructions::ActRegularOlvet1Impl>(r.impl);
  return {o.bias_off, o.act_off, o.req_off, o.leaky_offset};
}
std::vector<int32_t> Offsets(const ActResidual& r) {
  if (const auto* p = std::get_if<instructions::ActResidualImpl>(&r.impl)) {
    return {p->b0_off, p->act0_off, p->req0_off, p->req1_off, p->req2_off, p->leaky_offset};
  }
  const auto& o = std::get<instructions::ActResidualOlvet1Impl>(r.impl);
  return {o.b0_off, o.act0_off, o.req0_off, o.req1_off, o.leaky_offset};
}

// Creates the entry for "a", without which the visitor's lookup throws. Flags not named here keep
// their defaults.
void SetParams(SubGraphParameters& params, const SectionCase& c) {
  if (c.residual) {
    ActResParameters& p = params.act_res_params["a"];
    if (c.olvet1) {
      p.impl = ActResOlvet1Impl{.act_enable = c.act, .leaky_enable = c.leaky};
    } else {
      p.impl = ActResImpl{.act_enable = c.act, .leaky_enable = c.leaky};
    }
  } else {
    ActRegParameters& p = params.act_reg_params["a"];
    if (c.olvet1) {
      p.impl = ActRegOlvet1Impl{.act_enable = c.act, .leaky_enable = c.leaky};
    } else {
      // The bias and requantisation flags default to set.
      p.impl = ActRegImpl{.act_enable = c.act, .leaky_enable = c.leaky};
    }
  }
}

TEST(ActEmission, SectionOffsetsOfTheFourForms) {
  // Sections are packed without gaps, and an absent one takes no room: bias 4, act 8, each
  // requantisation 5, leaky 5. Plain regular gives 0, 4, 12, 17, 22 and a total of 27; without act
  // and leaky, requantisation moves up to 4 and 9 and the total is 14. The plain residual has a
  // third requantisation, hence 32 with both optional sections.
  const SectionCase cases[] = {
      {"plain regular, all sections", false, false, true, true, {0, 4, 12, 17, 22}, 27},
      {"plain regular, no act or leaky", false, false, false, false, {0, -1, 4, 9, -1}, 14},
      {"olvet1 regular, all sections", false, true, true, true, {0, 4, 12, 17}, 22},
      {"olvet1 regular, no act or leaky", false, true, false, false, {0, -1, 4, -1}, 9},
      {"plain residual, both", true, false, true, true, {0, 4, 12, 17, 22, 27}, 32},
      {"plain residual, neither", true, false, false, false, {0, -1, 4, 9, 14, -1}, 19},
      {"olvet1 residual, both", true, true, true, true, {0, 4, 12, 17, 22}, 27},
      {"olvet1 residual, neither", true, true, false, false, {0, -1, 4, 9, -1}, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActLayer layer(c.residual);
    layer.LayOutSlices(1, {{0, 0}});
    SetParams(layer.setup->params, c);
    if (c.olvet1) {
      layer.Run<CompileVisitorOlvet1>();
    } else {
      layer.Run();
    }
    const auto loads = OfKind<LoadWeight>(layer.setup->code);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].count, c.count);
    if (c.residual) {
      EXPECT_EQ(Offsets(OfKind<ActResidual>(layer.setup->code).at(0)), c.offsets);
    } else {
      EXPECT_EQ(Offsets(OfKind<ActRegular>(layer.setup->code).at(0)), c.offsets);
    }
  }
}

TEST(ActEmission, SlicesLoadTheirOwnParameterGroups) {
  ActLayer layer(false);
  layer.LayOutSlices(3, {{0, 0}});
  auto& p = layer.setup->params.act_reg_params["a"];
  // Slice k reads its group at offset + k * group_size: 1000, 1448 and 1896.
  p.offset = 1000;
  p.activation_type = 2;
  p.impl = ActRegImpl{.group_size = 448};
  const auto v = layer.Run();
  const auto loads = OfKind<LoadWeight>(layer.setup->code);
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[0].buff_addr, 1000);
  EXPECT_EQ(loads[1].buff_addr, 1448);
  EXPECT_EQ(loads[2].buff_addr, 1896);
  const auto acts = OfKind<ActRegular>(layer.setup->code);
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts[2].param_buf, loads[2].dest);
  EXPECT_EQ(acts[2].i0_buf.id, 3);
  EXPECT_EQ(acts[2].location.channel_block, 2);
  EXPECT_EQ(acts[2].batch, 1);
  EXPECT_EQ(std::get<instructions::ActRegularImpl>(acts[2].impl).activationType, 2);
  EXPECT_TRUE(std::get<instructions::ActRegularImpl>(acts[2].impl).signed_output);
  ASSERT_EQ(v.outputs.at("a").size(), 3u);
}

TEST(ActEmission, SubTilesMergeIntoOneDataBuffer) {
  ActLayer layer(false);
  layer.LayOutSlices(1, {{0, 0}, {4, 0}, {0, 4}});
  layer.setup->params.act_reg_params["a"].impl = ActRegImpl{};
  const auto v = layer.Run();
  // The sub-tiles of a slice share one parameter group, so a single load stays in the code for all
  // three acts.
  EXPECT_EQ(OfKind<LoadWeight>(layer.setup->code).size(), 1u);
  const auto acts = OfKind<ActRegular>(layer.setup->code);
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts[1].osub_off, 4);
  EXPECT_EQ(acts[2].osub_off, 32);
  EXPECT_EQ(acts[2].location.y_offset, 4);
  // The stride is the width of the merged 8 x 8 result, while i0H is the height of the sub-tile
  // alone.
  EXPECT_EQ(acts[2].out_stride, 8);
  EXPECT_EQ(acts[2].i0H, 4);
  const auto merges = OfKind<MergeSubTiles>(layer.setup->code);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].inputs, (std::vector<Buffer<DATA>>{acts[0].dest, acts[1].dest, acts[2].dest}));
  EXPECT_EQ(merges[0].oH, 8);
  EXPECT_EQ(merges[0].oW, 8);
  const auto& slice = v.outputs.at("a").at(0);
  ASSERT_EQ(slice.outs.size(), 1u);
  EXPECT_EQ(std::get<Buffer<DATA>>(slice.outs[0].buffer), merges[0].dest_buf);
  // After the merge the slice is one plain data buffer, so no sub-tile layout is passed on.
  EXPECT_TRUE(slice.tile_maps.empty());
  EXPECT_EQ(slice.oh, 0);
  // Three builds of the load took three weight buffers.
  EXPECT_EQ(layer.setup->code.id_gen()->NewBuffer<instructions::WEIGHT>().id, 4);
}

// Each slice of the residual holds the tile of its own producer (the parts
// of a concatenation differ): the act's tile is found inside each.
TEST(ActEmission, ResidualOperandOfEachSlice) {
  ActLayer layer(true);
  const Tile part(2, 1, 9, 8);
  layer.LayOutSlices(2, {{8, 4}}, Tile(0, 0, 19, 9));
  // Slice 0 now holds exactly the act's tile and slice 1 still the larger 20 x 10 one, so offsets
  // taken from one slice would be wrong for the other.
  layer.inputs["x"][0].outs[0].dep.otile = part;
  layer.setup->params.act_res_params["a"].impl = ActResImpl{};
  // A copy of the node, so the flag can be set without touching the graph.
  ir::ActResidual node = *NodeOf(layer.graph, "a").get<ir::ActResidual>();
  node.add_before_act = true;
  layer.Run(Record(ir::InternalOperator{node}, part, part));
  const auto acts = OfKind<ActResidual>(layer.setup->code);
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(std::get<instructions::ActResidualImpl>(acts[0].impl).input1_offset, 0);
  EXPECT_EQ(acts[1].i1_buf.id, 101);
  const auto& impl = std::get<instructions::ActResidualImpl>(acts[1].impl);
  // The sub-tile starts at column 8, row 4, and the operand is 20 wide: 4 * 20 + 8 = 88.
  EXPECT_EQ(impl.res_in_sub_off, 88);
  EXPECT_EQ(impl.i1w, 20);
  EXPECT_EQ(impl.i1h, 10);
  // The act's tile starts at column 2, row 1 of the same 20-wide data: 1 * 20 + 2 = 22. In slice 0
  // both tiles coincide, which gives the 0 above.
  EXPECT_EQ(impl.input1_offset, 22);
  EXPECT_TRUE(impl.add_before_act);
}

TEST(ActEmission, Refusals) {
  {
    // Without the small accumulator memory only one sub-tile's result stays.
    ActLayer layer(false, false);
    layer.LayOutSlices(1, {{0, 0}, {4, 0}});
    layer.setup->params.act_reg_params["a"].impl = ActRegImpl{};
    EXPECT_EQ(testing::RefusalOf<std::logic_error>([&] { layer.Run(); }),
              "Act layer a keeps one sub-tile per slice without use_small_acc_mem, but slice 0 of c has 2 "
              "(max_acc_tile_height 2147483647, max_acc_tile_width 2147483647): set use_small_acc_mem or "
              "raise the accumulator tile limits to the tile size");
    // The refusal comes before anything is emitted, so the code is still empty.
    EXPECT_EQ(layer.setup->code.size(), 0u);
  }
  {
    ActLayer layer(false);
    layer.inputs["c"] = {StructuredOutput{{Output{Buffer<DATA>{1}, {}}}, {}, 0, 0}};
    layer.setup->params.act_reg_params["a"].impl = ActRegImpl{};
    EXPECT_EQ(testing::RefusalOf<std::logic_error>([&] { layer.Run(); }),
              "Act layer a expects accumulators from a convolution, but slice 0 of c has no accumulator "
              "sub-tiles");
  }
  {
    ActLayer layer(false);
    layer.LayOutSlices(1, {{0, 0}});
    layer.setup->params.act_reg_params["a"].impl = ActRegOlvet1Impl{};
    EXPECT_THROW(layer.Run(), std::bad_variant_access);
  }
  {
    ActLayer layer(true);
    layer.LayOutSlices(1, {{0, 0}});
    // No parameters were set for "a"; the text is the standard library's own.
    EXPECT_EQ(testing::RefusalOf<std::out_of_range>([&] { layer.Run(); }), "map::at");
  }
  {
    ActLayer layer(true);
    // The size is still 8 x 8, but column 0 is missing: the act's tile must lie inside the data,
    // and an equal size is not enough.
    layer.LayOutSlices(1, {{0, 0}}, Tile(1, 0, 8, 7));
    layer.setup->params.act_res_params["a"].impl = ActResImpl{};
    EXPECT_EQ(testing::RefusalOf<std::logic_error>([&] { layer.Run(); }),
              "Layer a reads Tile[(0,0), (7,7)] of its input, but the data it is handed holds Tile[(1,0), (8,7)]");
  }
}

// Here the whole compilation runs, so the form of the acts follows from the architecture and not
// from a visitor the test picks.
TEST(ActEmission, ThePresetOfEachFormEmitsItsRecords) {
  for (const char* preset : {"VYNT202L0001", "VYNT202L0002"}) {
    SCOPED_TRACE(preset);
    const bool olvet1 = std::string(preset) == "VYNT202L0002";
    CompileGraph b;
    const auto x = b.Var("x", {1, 64, 8, 8});
    const auto r = b.ActRes(b.Conv(x, "c", {.out_channels = 64}), x, "r");
    const auto a = b.ActReg(b.Conv(r, "d", {.out_channels = 64}), "a", olvet1 ? 0 : 2);
    const auto out = testing::CompileGraphOf(b.Finish({a}), vyn::Arch::FromString(std::string("arch: ") + preset).value(),
                                             testing::Cfg());
    const auto regular = OfKind<ActRegular>(out.code);
    const auto residual = OfKind<ActResidual>(out.code);
    ASSERT_EQ(regular.size(), 1u);
    ASSERT_EQ(residual.size(), 1u);
    EXPECT_EQ(std::holds_alternative<instructions::ActRegularOlvet1Impl>(regular[0].impl), olvet1);
    EXPECT_EQ(std::holds_alternative<instructions::ActResidualOlvet1Impl>(residual[0].impl), olvet1);
    // The residual operand is the loaded input.
    EXPECT_EQ(residual[0].i1_buf, OfKind<instructions::LoadTile>(out.code).at(0).dest);
  }
}

}  // namespace
}  // namespace ruvo::compile
