/*
 * Compiles small convolution graphs from end to end and pins the resulting instructions field by
 * field. A golden program for one batch fixes order, ids, buffers and addresses; the further tests
 * vary one thing at a time against it, such as the batch count, the external offsets, the first id
 * or the tile limits. A later batch repeats the instructions of batch 0 at advanced addresses but
 * reuses its weight buffers, and its b0 ids point back to batch 0.
 */
#include "virtual/compile/compile.h"

#include <gtest/gtest.h>

#include "support/compile_fixture.h"

namespace ruvo::compile {
namespace {

using instructions::ActRegular;
using instructions::Convolution;
using instructions::LoadTile;
using instructions::LoadWeight;
using instructions::StoreTile;
using testing::BufId;
using testing::Cfg;
using testing::CompileGraph;
using testing::CompileGraphOf;
using testing::Id;
using testing::ParamArch;
using testing::Program;

// x [N,16,8,8] -> 3x3 conv, pad 1, 16 -> 16 -> ActRegular -> output.
ir::InternalGraph GoldenGraph(int32_t batches) {
  CompileGraph b;
  const auto x = b.Var("x", {batches, 16, 8, 8});
  const auto c = b.Conv(x, "c", {});
  return b.Finish({b.ActReg(c, "a")});
}

TEST(Compile, GoldenSubgraphOfOneBatch) {
  const auto out = CompileGraphOf(GoldenGraph(1), ParamArch(16), Cfg());
  // 2304 convolution weights (16 x 16 x 3 x 3) followed by 14 groups of 16 activation parameters:
  // 2304 + 224 = 2528.
  EXPECT_EQ(out.params.packed_params.size(), 2528u);
  const auto program = Program(out.code);
  // The accesses by position below need this to be an ASSERT.
  ASSERT_EQ(program.size(), 6u);

  const auto& load = std::get<LoadTile>(program[0]);
  EXPECT_EQ(load.id, Id(0, 1));
  // Buffer ids are counted per memory, which is why the tile, the weights and the convolution
  // result can all have id 1.
  EXPECT_EQ(load.dest.id, 1);
  EXPECT_EQ(load.addr, 0);
  EXPECT_EQ(load.h, 8);
  EXPECT_EQ(load.w, 8);
  EXPECT_EQ(load.d, 16);
  EXPECT_EQ(load.stride, 8);
  EXPECT_FALSE(load.duplicate);

  const auto& weights = std::get<LoadWeight>(program[1]);
  EXPECT_EQ(weights.id, Id(0, 2));
  EXPECT_EQ(weights.dest.id, 1);
  EXPECT_EQ(weights.buff_addr, 0);
  EXPECT_EQ(weights.count, 144);

  const auto& conv = std::get<Convolution>(program[2]);
  EXPECT_EQ(conv.id, Id(0, 3));
  EXPECT_EQ(conv.dest.id, 1);
  // Id 0 means that no earlier accumulator is added; with one input slice there is nothing to sum
  // up.
  EXPECT_EQ(conv.acc.id, 0);
  EXPECT_EQ(conv.data_buf.id, 1);
  EXPECT_EQ(conv.weight_buf.id, 1);
  EXPECT_EQ(conv.toh, 8);
  EXPECT_EQ(conv.tow, 8);
  EXPECT_EQ(conv.tih, 8);
  EXPECT_EQ(conv.tiw, 8);
  EXPECT_EQ(conv.tpad, 1);
  EXPECT_EQ(conv.lpad, 1);
  EXPECT_EQ(conv.kh, 3);
  EXPECT_EQ(conv.kw, 3);
  EXPECT_EQ(conv.inStride, 8);
  EXPECT_EQ(conv.isub_off, 0);
  EXPECT_TRUE(conv.signed_input);
  EXPECT_FALSE(conv.accumulate);
  EXPECT_FALSE(conv.is_transposed);

  const auto& params = std::get<LoadWeight>(program[3]);
  EXPECT_EQ(params.id, Id(0, 4));
  EXPECT_EQ(params.dest.id, 2);
  // The activation parameters are packed directly behind the 2304 weights.
  EXPECT_EQ(params.buff_addr, 2304);
  EXPECT_EQ(params.count, 14);

  const auto& act = std::get<ActRegular>(program[4]);
  EXPECT_EQ(act.id, Id(0, 5));
  EXPECT_EQ(act.dest.id, 2);
  EXPECT_EQ(act.i0_buf.id, 1);
  EXPECT_EQ(act.param_buf.id, 2);
  const auto& impl = std::get<instructions::ActRegularImpl>(act.impl);
  // Offsets count within the 14 loaded groups: the bias takes 0 to 3, req0 4 to 8 and req1 9 to
  // 13. The value -1 lies outside the block and marks a part that this activation does not have.
  EXPECT_EQ(impl.bias_off, 0);
  EXPECT_EQ(impl.act_off, -1);
  EXPECT_EQ(impl.req0_off, 4);
  EXPECT_EQ(impl.req1_off, 9);
  EXPECT_EQ(impl.leaky_offset, -1);
  EXPECT_TRUE(impl.signed_output);

  const auto& store = std::get<StoreTile>(program[5]);
  EXPECT_EQ(store.id, Id(0, 6));
  EXPECT_EQ(store.databuf.id, 2);
  EXPECT_EQ(store.bufferAddr, 0);
  EXPECT_EQ(store.h, 8);
  EXPECT_EQ(store.w, 8);
  EXPECT_EQ(store.stride, 8);

  // Instructions of batch 0 are their own counterpart, so b0 equals the id.
  for (const auto& instr : program) {
    EXPECT_EQ(std::visit([](const auto& r) { return r.b0; }, instr), instructions::GetId(instr));
  }
}

TEST(Compile, LaterBatchRepeatsBatch0WithoutWeightLoads) {
  const auto out = CompileGraphOf(GoldenGraph(2), ParamArch(16), Cfg());
  const auto program = Program(out.code);
  // Six instructions for batch 0 and four for batch 1, which emits no weight loads.
  ASSERT_EQ(program.size(), 10u);
  const auto& load = std::get<LoadTile>(program[6]);
  EXPECT_EQ(load.id, Id(0, 7));
  EXPECT_EQ(load.addr, 1024);
  EXPECT_EQ(load.batch, 1);
  const auto& conv = std::get<Convolution>(program[7]);
  // The ids jump from 7 to 9 and from 9 to 11 because the two weight loads of batch 1 use up 8 and
  // 10 without being emitted.
  EXPECT_EQ(conv.id, Id(0, 9));
  EXPECT_EQ(conv.data_buf.id, 3);
  // Weight and parameter buffers are those loaded in batch 0, while data buffers are new: 1 and 2
  // belong to batch 0, so this tile is in 3.
  EXPECT_EQ(conv.weight_buf.id, 1);
  const auto& act = std::get<ActRegular>(program[8]);
  EXPECT_EQ(act.id, Id(0, 11));
  EXPECT_EQ(act.param_buf.id, 2);
  const auto& store = std::get<StoreTile>(program[9]);
  EXPECT_EQ(store.id, Id(0, 12));
  EXPECT_EQ(store.bufferAddr, 1024);

  // Batch 0 without its weight loads 0.2 and 0.4, in program order.
  const std::vector<instructions::InstrId> want_b0 = {Id(0, 1), Id(0, 3), Id(0, 5), Id(0, 6)};
  for (size_t i = 0; i < want_b0.size(); ++i) {
    EXPECT_EQ(std::visit([](const auto& r) { return r.b0; }, program[6 + i]), want_b0[i]) << i;
  }
}

TEST(Compile, BatchOffsetsAdvanceByOneBatchElement) {
  // [2,3,8,8] has 384 elements, [2,16,8,8] 2048: batch 1 reads at 192 and
  // writes at 1000 + 1024. The 1x1 weights span a whole slice.
  CompileGraph b;
  const auto x = b.Var("x", {2, 3, 8, 8});
  const auto c = b.Conv(x, "c", {.out_channels = 16, .kernel = 1, .pad = 0, .weight_in = 16});
  const auto g = b.Finish({b.ActReg(c, "a")});
  // The last two arguments are the external offsets of the input and the output.
  const auto out = CompileGraphOf(g, ParamArch(16), Cfg(), 0, {}, 0, 1000);
  const auto loads = testing::OfKind<LoadTile>(out.code);
  const auto stores = testing::OfKind<StoreTile>(out.code);
  ASSERT_EQ(loads.size(), 2u);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(loads[0].addr, 0);
  EXPECT_EQ(loads[0].d, 3);
  EXPECT_EQ(loads[1].addr, 192);
  EXPECT_EQ(stores[0].bufferAddr, 1000);
  EXPECT_EQ(stores[1].bufferAddr, 2024);
}

// A model output of 8 channels (the caller's shape) is stored in whole
// 16-lane slices: its batches lie 16 x 64 elements apart, not 8 x 64.
TEST(Compile, BatchesOfAModelOutputNarrowerThanTheLanesDoNotOverlap) {
  const auto out = CompileGraphOf(GoldenGraph(2), ParamArch(16), Cfg(), 0, {}, 0, 1000,
                                  {{"a", testing::Dims({2, 8, 8, 8})}});
  const auto stores = testing::OfKind<StoreTile>(out.code);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].bufferAddr, 1000);
  // 1000 + 16 * 64 = 2024. A step of 8 * 64 would give 1512, in the middle of the first batch's
  // range 1000 to 2023.
  EXPECT_EQ(stores[1].bufferAddr, 2024);
}

TEST(Compile, IdsStartAtTheSubgraphIndex) {
  // The upper 32 bits of the start value hold the subgraph index and the lower bits the running
  // number, for instructions and buffers alike.
  const auto out = CompileGraphOf(GoldenGraph(1), ParamArch(16), Cfg(), int64_t{5} << 32);
  const auto load = std::get<LoadTile>(Program(out.code).front());
  EXPECT_EQ(load.id, Id(5, 1));
  EXPECT_EQ(load.dest.id, BufId(5, 1));
}

TEST(Compile, BatchCountZeroGivesEmptyCode) {
  // Zero batches are accepted and give no instructions, not even the weight loads.
  EXPECT_EQ(CompileGraphOf(GoldenGraph(0), ParamArch(16), Cfg()).code.size(), 0u);
}

TEST(Compile, Refusals) {
  const auto arch = ParamArch(16);
  const auto text = [&](const ir::InternalGraph& g, const CCfg& cfg) {
    return testing::RefusalOf<std::logic_error>([&] { CompileGraphOf(g, arch, cfg); });
  };
  // The 3 x 3 kernel needs 3 input rows for one output pixel, more than a tile of 2 rows can hold.
  EXPECT_EQ(text(GoldenGraph(1), Cfg("max_tile_height: 2\nmax_tile_width: 2")),
            "Cannot satisfy tile constraints: one pixel of a needs 3x2 pixels of x, a tile has at most 2 rows");
  // The width is left out of the configuration, so the message shows its default, the int32
  // maximum.
  EXPECT_EQ(text(GoldenGraph(1), Cfg("max_tile_height: 64\nmax_tile_width: 64\nmax_acc_tile_height: 0")),
            "Accumulator tile limits must be at least 1, got max_acc_tile_height 0 and "
            "max_acc_tile_width 2147483647");
  {
    CompileGraph b;
    const auto x = b.Var("x", {1, 16});
    EXPECT_EQ(text(b.Finish({x}), Cfg()), "No data dependencies were found");
  }
  {
    CompileGraph b;
    const auto x = b.Var("x", {1, 16, 8, 8});
    // Without an activation the result of c is still in an accumulator, and storing an output
    // works from data memory only.
    EXPECT_EQ(text(b.Finish({b.Conv(x, "c", {})}), Cfg()), "Expected previous outputs to be in data mem");
  }
  {
    // Batch 0 fits, batch 1 would start past the int32 range.
    const auto g = GoldenGraph(2);
    // One batch element is 16 * 8 * 8 = 1024, more than the 500 left below the int32 maximum.
    EXPECT_EQ(testing::RefusalOf<std::logic_error>(
                  [&] { CompileGraphOf(g, arch, Cfg(), 0, {}, 2147483647 - 500); }),
              "External offset of x in the next batch leaves the 32-bit address range");
  }
  // Calls Compile directly, since the empty shapes have to reach it unchanged; the relations
  // themselves come from a valid graph.
  const Relations rel(GoldenGraph(1));
  EXPECT_EQ(testing::RefusalOf<std::invalid_argument>(
                [&] { Compile(arch, Cfg(), rel, {}, {}, {}, {}, {}, 0, {}); }),
            "The subgraph has no input shapes");
}

}  // namespace
}  // namespace ruvo::compile
