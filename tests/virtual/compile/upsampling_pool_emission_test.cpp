/*
 * Feeds hand-made tile records to the compile visitor and checks the upsampling and max-pool
 * instructions that come out. VisitorSetup holds what the visitor works from and collects the
 * emitted code, which OfKind filters by instruction type. The record for x is compiled before its
 * reader's, because the visitor keeps the slices of each compiled node in outputs and the reader
 * finds its source buffer there.
 */
#include <gtest/gtest.h>

#include "support/compile_fixture.h"

namespace ruvo::compile {
namespace {

using instructions::Buffer;
using instructions::DATA;
using instructions::LoadWeight;
using instructions::RunMaxPool;
using instructions::Upsampling;
using testing::CompileGraph;
using testing::NodeOf;
using testing::OfKind;
using testing::Record;
using testing::VisitorSetup;

TEST(UpsamplingEmission, OneTableLoadAndOneInstructionPerPiece) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 32, 8, 8});
  const auto g = b.Finish({b.Upsample(x, "u", 16, 16)});
  VisitorSetup s(g);
  s.input_offsets["x"] = 0;
  s.params.upsampling_params["u"] = UpsamplingParameters{500, {}, 8, 16, 32};
  auto v = s.Make(1);
  v.Compile(Record(NodeOf(g, "x"), Tile(1, 2, 4, 5), Tile(1, 2, 4, 5)));
  // Tiles include both ends; the first and third numbers bound the width, the others the height.
  // Here 2 to 9 and 4 to 11 make an 8 x 8 output, read from 4 x 4 input pixels that start at
  // column 1, row 2. The dim_start and dim_off fields carry these two corners.
  v.Compile(Record(NodeOf(g, "u"), Tile(1, 2, 4, 5), Tile(2, 4, 9, 11)));

  const auto loads = OfKind<LoadWeight>(s.code);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].buff_addr, 500);
  EXPECT_EQ(loads[0].count, 24);
  const auto ups = OfKind<Upsampling>(s.code);
  ASSERT_EQ(ups.size(), 2u);
  for (const auto& u : ups) {
    EXPECT_EQ(u.param_buf, loads[0].dest);
    EXPECT_EQ(u.scale_w_offset, 8);
    EXPECT_EQ(u.oH, 8);
    EXPECT_EQ(u.oW, 8);
    EXPECT_EQ(u.in_h, 4);
    EXPECT_EQ(u.in_stride, 4);
    EXPECT_EQ(u.dim_start_h, 4);
    EXPECT_EQ(u.dim_start_w, 2);
    EXPECT_EQ(u.dim_off_h, 2);
    EXPECT_EQ(u.dim_off_w, 1);
    EXPECT_TRUE(u.signed_input);
    EXPECT_EQ(u.batch, 1);
  }
  EXPECT_EQ(ups[1].location.channel_block, 1);
  // The 32 channels give two pieces. The second slice must name the buffer that the second
  // instruction writes, or a later reader would fetch the wrong data.
  const auto& slices = v.outputs.at("u");
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(std::get<Buffer<DATA>>(slices[1].outs.at(0).buffer), ups[1].dest);
}

TEST(UpsamplingEmission, Refusals) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto g = b.Finish({b.Upsample(x, "u", 16, 16)});
  VisitorSetup s(g);
  s.input_offsets["x"] = 0;
  auto v = s.Make();
  const Tile tile(0, 0, 7, 7);
  v.Compile(Record(NodeOf(g, "x"), tile, tile));
  // No entry for u exists yet, so the parameter lookup throws before an instruction is emitted.
  EXPECT_EQ(testing::RefusalOf<std::out_of_range>([&] { v.Compile(Record(NodeOf(g, "u"), tile, tile)); }),
            "map::at");
  EXPECT_TRUE(OfKind<Upsampling>(s.code).empty());
  // Accumulators cannot be scaled.
  s.params.upsampling_params["u"] = UpsamplingParameters{0, {}, 8, 16, 16};
  // The entry was added after Make and still counts, so this call gets past the lookup and fails
  // on the buffer type instead.
  v.outputs["x"][0].outs[0].buffer = Buffer<instructions::ACC>{1};
  EXPECT_THROW(v.Compile(Record(NodeOf(g, "u"), tile, tile)), std::bad_variant_access);
}

TEST(MaxPoolEmission, PadsWithTheTypesSmallestValueFromTheRecordsPadding) {
  for (const auto type : {ir::DataType::Int8, ir::DataType::UInt8}) {
    const bool is_signed = type == ir::DataType::Int8;
    SCOPED_TRACE(is_signed);
    CompileGraph b;
    const auto x = b.Var("x", {1, 16, 8, 8}, type);
    const auto g = b.Finish({b.MaxPool(x, "m", 3, 2, 1)});
    VisitorSetup s(g);
    s.input_offsets["x"] = 0;
    auto v = s.Make();
    v.Compile(Record(NodeOf(g, "x"), Tile(0, 0, 4, 3), Tile(0, 0, 4, 3)));
    // The last two arguments are this tile's top and left padding. The operator itself pads by 1,
    // so lpad 0 shows that the record decides.
    v.Compile(Record(NodeOf(g, "m"), Tile(0, 0, 4, 3), Tile(0, 0, 2, 1), 1, 0));
    const auto pools = OfKind<RunMaxPool>(s.code);
    ASSERT_EQ(pools.size(), 1u);
    const RunMaxPool& p = pools[0];
    // A padded pixel must not win against a real one, hence -128 for Int8 and 0 for UInt8.
    EXPECT_EQ(p.acc, is_signed ? -128 : 0);
    EXPECT_EQ(p.signed_input, is_signed);
    EXPECT_EQ(p.tpad, 1);
    EXPECT_EQ(p.lpad, 0);
    EXPECT_EQ(p.toh, 2);
    EXPECT_EQ(p.tow, 3);
    EXPECT_EQ(p.tih, 4);
    EXPECT_EQ(p.tiw, 5);
    EXPECT_EQ(p.in_stride, 5);
    EXPECT_EQ(p.ph, 3);
    EXPECT_EQ(p.pw, 3);
    EXPECT_EQ(p.ys, 2);
    EXPECT_EQ(p.xs, 2);
  }
}

TEST(MaxPoolEmission, EqualPoolsAreEmittedOnce) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto g = b.Finish({b.MaxPool(x, "m", 2, 2, 0)});
  VisitorSetup s(g);
  s.input_offsets["x"] = 0;
  const Tile in(0, 0, 3, 3), out(0, 0, 1, 1);
  auto v = s.Make();
  v.Compile(Record(NodeOf(g, "x"), in, in));
  v.Compile(Record(NodeOf(g, "m"), in, out));
  const auto first = v.outputs.at("m")[0].outs[0].buffer;
  // With the result gone, the second compile has to register m again; an equal buffer then shows
  // that it reuses the first pool's destination.
  v.outputs.erase("m");
  v.Compile(Record(NodeOf(g, "m"), in, out));
  EXPECT_EQ(OfKind<RunMaxPool>(s.code).size(), 1u);
  EXPECT_EQ(v.outputs.at("m")[0].outs[0].buffer, first);
}

}  // namespace
}  // namespace ruvo::compile
