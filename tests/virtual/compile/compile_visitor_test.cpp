/*
 * Drives the visitor one record at a time and checks both of its results: the instructions
 * appended to the shared code and the slices registered in outputs under the tensor id. Loading a
 * variable registers one slice per 16 channels, a concatenation only rearranges slices already
 * registered, and StoreOutputs turns the slices of a model output into stores. Inputs therefore
 * have to be compiled before the nodes that read them. Refusals and the printed form of the
 * outputs are covered as well.
 */
#include "virtual/compile/compile_visitor.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/compile_fixture.h"

namespace ruvo::compile {
namespace {

using instructions::LoadTile;
using instructions::StoreTile;
using testing::Cfg;
using testing::CompileGraph;
using testing::kTile;
using testing::NodeOf;
using testing::OfKind;
using testing::Record;
using testing::VisitorSetup;

// addrs has one entry per expected channel slice; lanes is the depth of one load, which is less
// than 16 only for the narrow input.
struct VarCase {
  int32_t channels;
  bool small;
  std::vector<int32_t> addrs;
  int32_t lanes;
};

TEST(CompileVisitorVar, LoadsOneTilePerChannelSlice) {
  // Tile (2,1)-(5,4) of an 8 x 8 input at element offset 100.
  const VarCase cases[] = {
      {3, false, {100 + (8 + 2) * 3}, 3},
      {3, true, {100 + (8 + 2) * 3}, 3},
      {16, false, {100 + (8 + 2) * 16}, 16},
      {32, false, {100 + (8 + 2) * 16, 100 + (64 + 8 + 2) * 16}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    CompileGraph b;
    const auto x = b.Var("x", {1, c.channels, 8, 8});
    const auto g = b.Finish({x});
    VisitorSetup s(g);
    s.input_offsets["x"] = 100;
    // Marking x as small changes the duplicate flag and nothing else; address and depth equal
    // those of the first case.
    if (c.small) s.small.insert("x");
    // The argument is the batch, which must show up in the instruction and in its location.
    auto v = s.Make(3);
    v.Compile(Record(NodeOf(g, "x"), Tile(2, 1, 5, 4), Tile(2, 1, 5, 4)));
    const auto loads = OfKind<LoadTile>(s.code);
    ASSERT_EQ(loads.size(), c.addrs.size());
    ASSERT_EQ(v.outputs.at("x").size(), c.addrs.size());
    for (size_t k = 0; k < loads.size(); ++k) {
      EXPECT_EQ(loads[k].addr, c.addrs[k]);
      EXPECT_EQ(loads[k].d, c.lanes);
      EXPECT_EQ(loads[k].h, 4);
      EXPECT_EQ(loads[k].w, 4);
      EXPECT_EQ(loads[k].stride, 8);
      EXPECT_EQ(loads[k].duplicate, c.small);
      EXPECT_EQ(loads[k].batch, 3);
      EXPECT_EQ(loads[k].location.batch, 3);
      EXPECT_EQ(loads[k].location.channel_block, static_cast<int32_t>(k));
      EXPECT_EQ(loads[k].location.tensor.id, "x");
      const auto& slice = v.outputs.at("x")[k];
      ASSERT_EQ(slice.outs.size(), 1u);
      // The registered buffer has to be the load's destination, as later nodes find their data
      // through outputs alone.
      EXPECT_EQ(std::get<instructions::Buffer<instructions::DATA>>(slice.outs[0].buffer), loads[k].dest);
    }
  }
}

TEST(CompileVisitorVar, Refusals) {
  CompileGraph b;
  // 40 channels are two and a half slices of 16, and x3d lacks one of the four dims. The two
  // errors differ in exception type as well as text.
  const auto x40 = b.Var("x40", {1, 40, 8, 8});
  const auto x3d = b.Var("x3d", {1, 16, 8});
  const auto g = b.Finish({x40, x3d});
  VisitorSetup s(g);
  s.input_offsets = {{"x40", 0}, {"x3d", 0}};
  auto v = s.Make();
  EXPECT_EQ(testing::RefusalOf<std::logic_error>([&] { v.Compile(Record(NodeOf(g, "x40"), kTile, kTile)); }),
            "Expected input channels to be a multiple of Arch.channels");
  EXPECT_EQ(testing::RefusalOf<std::out_of_range>([&] { v.Compile(Record(NodeOf(g, "x3d"), kTile, kTile)); }),
            "Input x3d needs the dims (N, Ch, H, W), has 3");
  // Both refusals come before anything is emitted.
  EXPECT_EQ(s.code.size(), 0u);
}

TEST(CompileVisitorVar, EqualLoadsOfTwoTileListsAreEmittedOnce) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto g = b.Finish({x});
  VisitorSetup s(g);
  s.input_offsets["x"] = 0;
  s.Make().Compile(Record(NodeOf(g, "x"), kTile, kTile));
  // The second visitor starts with empty outputs but appends to the same code, and that is where
  // the repeated load is recognized.
  auto second = s.Make();
  second.Compile(Record(NodeOf(g, "x"), kTile, kTile));
  EXPECT_EQ(s.code.size(), 1u);
  // The second build took D0.2 and 0.2 and gave them up for the first load.
  EXPECT_EQ(std::get<instructions::Buffer<instructions::DATA>>(second.outputs.at("x")[0].outs[0].buffer).id, 1);
  // A discarded load does not return its id, so 0.2 is skipped and the next one is 0.3.
  EXPECT_EQ(s.code.id_gen()->NewInstrId(), instructions::InstrId::Make(0, 3));
}

TEST(CompileVisitorConcatenate, JoinsSlicesInInputOrderWithoutInstructions) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto y = b.Var("y", {1, 32, 8, 8});
  const auto c = b.Concat({x, y}, "c");
  const auto g = b.Finish({c});
  VisitorSetup s(g);
  // Both inputs need an external offset for their loads; c needs none, as it reads no external
  // memory.
  s.input_offsets = {{"x", 0}, {"y", 4096}};
  auto v = s.Make();
  v.Compile(Record(NodeOf(g, "x"), kTile, kTile));
  v.Compile(Record(NodeOf(g, "y"), kTile, kTile));
  v.Compile(Record(NodeOf(g, "c"), kTile, kTile));
  // One load for x and two for y; the concatenation adds none.
  EXPECT_EQ(s.code.size(), 3u);
  const auto& slices = v.outputs.at("c");
  ASSERT_EQ(slices.size(), 3u);
  const auto loads = OfKind<LoadTile>(s.code);
  // Each slice keeps its producer's record: the tile its buffer holds.
  const char* const producers[] = {"x", "y", "y"};
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(slices[k].outs.size(), 1u);
    EXPECT_EQ(std::get<instructions::Buffer<instructions::DATA>>(slices[k].outs[0].buffer), loads[k].dest);
    EXPECT_EQ(slices[k].outs[0].dep.op.Visit(GetTensor{}).id, producers[k]);
  }
}

TEST(CompileVisitorConcatenate, OfOneInputTwiceLoadsOnceAndStoresBothHalves) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto g = b.Finish({b.Concat({x, x}, "c")});
  const auto out = testing::CompileGraphOf(g, testing::ParamArch(16), Cfg());
  // The input is listed twice, but it is one tensor and needs one tile in memory.
  EXPECT_EQ(OfKind<LoadTile>(out.code).size(), 1u);
  const auto stores = OfKind<StoreTile>(out.code);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].bufferAddr, 0);
  // The second half starts one slice after the first, 8 * 8 * 16 = 1024, and is written from the
  // same buffer.
  EXPECT_EQ(stores[1].bufferAddr, 1024);
  EXPECT_EQ(stores[0].databuf, stores[1].databuf);
}

TEST(CompileVisitor, PadRegistersNothing) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto g = b.Finish({x});
  VisitorSetup s(g);
  auto v = s.Make();
  v.Compile(Record(ir::InternalOperator{ir::Pad{x, {1, 1, 1, 1}, 0.0, testing::T("p", {1, 16, 10, 10})}},
                   kTile, kTile));
  EXPECT_EQ(s.code.size(), 0u);
  // A node that reads p afterwards finds no entry for it, as opposed to an empty one.
  EXPECT_TRUE(v.outputs.empty());
}

TEST(CompileVisitor, KindsWithoutARuleAreRefused) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto g = b.Finish({x});
  VisitorSetup s(g);
  auto v = s.Make();
  const std::string prefix = "Unsupported node compilation for IR type ";
  // A kind that is known but has no rule and a default-constructed operator take the same path.
  // The text after the prefix is a type name, so the test only requires that there is one.
  for (const auto& op : {ir::InternalOperator{ir::ReLU{x, x}}, ir::InternalOperator{}}) {
    const std::string text = testing::RefusalOf<std::logic_error>([&] { v.Compile(Record(op, kTile, kTile)); });
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_GT(text.size(), prefix.size());
  }
}

TEST(CompileVisitorStoreOutputs, StoresOnlyWhatTheOutputNodeReads) {
  // x feeds the output node and a concatenation; the concatenation only
  // another node.
  CompileGraph b;
  const auto x = b.Var("x", {1, 32, 8, 8});
  const auto c = b.Concat({x}, "c");
  const auto d = b.Concat({c}, "d");
  const auto g = b.Finish({x, d});
  VisitorSetup s(g);
  s.input_offsets["x"] = 0;
  s.output_offsets = {{"x", 10}, {"d", 0}};
  auto v = s.Make();
  const Tile tile(4, 2, 7, 5);
  // d is left out on purpose: storing depends on which nodes read a tensor in the graph, not on
  // whether the reader was compiled.
  for (const char* id : {"x", "c"}) v.Compile(Record(NodeOf(g, id), tile, tile));
  // c goes first, while the code holds no stores, so the emptiness check speaks for c alone.
  v.StoreOutputs(Record(NodeOf(g, "c"), tile, tile));
  EXPECT_TRUE(OfKind<StoreTile>(s.code).empty());
  v.StoreOutputs(Record(NodeOf(g, "x"), tile, tile));
  const auto stores = OfKind<StoreTile>(s.code);
  ASSERT_EQ(stores.size(), 2u);
  // Pixel (4, 2) of slices 0 and 1: 10 + ((k * 8 + 2) * 8 + 4) * 16.
  EXPECT_EQ(stores[0].bufferAddr, 10 + (2 * 8 + 4) * 16);
  EXPECT_EQ(stores[1].bufferAddr, 10 + ((8 + 2) * 8 + 4) * 16);
  // The tile covers columns 4 to 7 and rows 2 to 5, hence 4 x 4, whereas the stride is the full
  // output width of 8.
  EXPECT_EQ(stores[1].h, 4);
  EXPECT_EQ(stores[1].w, 4);
  EXPECT_EQ(stores[1].stride, 8);
}

TEST(CompileVisitorVar, AddressesOutsideInt32AreRefused) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 32, 8, 8});
  const auto g = b.Finish({x});
  VisitorSetup s(g);
  // Slice 0 starts 1000 below the int32 maximum; slice 1 would start 1024 elements later, 24 past
  // it.
  s.input_offsets["x"] = 2147483647 - 1000;
  auto v = s.Make();
  EXPECT_EQ(testing::RefusalOf<std::logic_error>([&] { v.Compile(Record(NodeOf(g, "x"), kTile, kTile)); }),
            "External address of slice 1 of x leaves the 32-bit address range");
}

TEST(CompileVisitorPrinters, OutputsPrintTheirRecords) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto g = b.Finish({x});
  const Dependencies d = Record(NodeOf(g, "x"), Tile(0, 0, 1, 1), Tile(0, 0, 1, 1));
  // The buffers have different ids, yet both outputs print alike: the text shows the record and
  // leaves out the buffer. Entries are joined by a comma without a space.
  StructuredOutput s{{Output{instructions::Buffer<instructions::DATA>{1}, d}, Output{instructions::Buffer<instructions::DATA>{2}, d}}, {}, 3, 4};
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(),
            "StructuredOutput{outs=[Output{dep=Dependencies{x, itile=Tile[(0,0), (1,1)], otile=Tile[(0,0), "
            "(1,1)]}},Output{dep=Dependencies{x, itile=Tile[(0,0), (1,1)], otile=Tile[(0,0), (1,1)]}}], oh=3, "
            "ow=4}");
}

}  // namespace
}  // namespace ruvo::compile
