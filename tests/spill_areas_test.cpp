/*
 * Checks where spill slots are placed and the offset worked out from a graph's input and output.
 * The allocation tests build a short program through Code, hand it to AllocateSpillAreas with a
 * base offset and a chosen channel count, and compare offsets and total size. The offset test
 * expects an element count or a refusal from GetSpillAreaOffset.
 */
#include "spill_areas.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "virtual/test_ir.h"
#include "virtual/virtual_code_builders.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

using namespace instructions;  // NOLINT
using testing::D;
using testing::S;
using testing::T;

// Fixing the channel count lets a test work out a slot's bytes by hand as channels x h x w.
vyn::Arch ArchWith(int32_t channels) {
  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  arch.channels = channels;
  return arch;
}

struct Code {
  CodeEmitter<VirtualInstruction> code{std::make_shared<IdGen>()};

  // The record is taken by value so it can be given a fresh id before it is appended; program
  // order is call order.
  template <class Record>
  void Add(Record r) {
    r.id = code.id_gen()->NewInstrId();
    code.insertAt(r, code.end());
  }
  void Spill(Buffer<SPILL> slot, int32_t h, int32_t w) {
    Add(SpillTile{.dest_buf = slot, .databuf = D(0, 1), .h = h, .w = w});
  }
};

TEST(AllocateSpillAreas, SlotsFollowOneAnotherInFirstSpillOrder) {
  Code none;
  none.Add(LoadTile{.dest = D(0, 1), .h = 4, .w = 4});
  const SpillAreas empty = AllocateSpillAreas(1000, ArchWith(16), none.code);
  EXPECT_TRUE(empty.offsets.empty());
  EXPECT_EQ(empty.spill_size, 0);

  // S1 spilled twice keeps its first slot; the second spill still takes room.
  Code c;
  c.Spill(S(0, 1), 4, 4);
  c.Add(FillTile{.dest = D(0, 2), .spill = S(0, 1), .h = 4, .w = 4});
  c.Spill(S(0, 1), 2, 2);
  c.Spill(S(0, 2), 3, 5);
  const SpillAreas areas = AllocateSpillAreas(1000, ArchWith(16), c.code);
  // S(0, 1) takes 16 x 4 x 4 = 256 and its second spill 16 x 2 x 2 = 64, so S(0, 2) starts at 1000
  // + 256 + 64.
  EXPECT_EQ(areas.offsets, (std::map<Buffer<SPILL>, int32_t>{{S(0, 1), 1000}, {S(0, 2), 1320}}));
  // The base is left out: 256 + 64 + 16 x 3 x 5.
  EXPECT_EQ(areas.spill_size, 560);
}

TEST(AllocateSpillAreas, AnAreaEndingBeyondThirtyOneBitsIsRefused) {
  // Slots of 64 x 4096 x 4096 = 2^30 bytes and 64 x 4096 x 4095 bytes.
  Code fits;
  fits.Spill(S(0, 1), 4096, 4096);
  fits.Spill(S(0, 2), 4096, 4095);
  const SpillAreas areas = AllocateSpillAreas(0, ArchWith(64), fits.code);
  EXPECT_EQ(areas.offsets.at(S(0, 2)), 1 << 30);
  EXPECT_EQ(areas.spill_size, 2147483584);

  Code beyond;
  beyond.Spill(S(0, 1), 4096, 4096);
  beyond.Spill(S(0, 2), 4096, 4096);
  // Two slots of 2^30 bytes end at 2^31, one more than int32_t holds.
  EXPECT_THROW(AllocateSpillAreas(0, ArchWith(64), beyond.code), std::overflow_error);
  // The base counts too: it lies 64 below 2^31, so the first slot already passes the limit.
  EXPECT_THROW(AllocateSpillAreas(2147483584, ArchWith(64), fits.code), std::overflow_error);
}

TEST(GetSpillAreaOffset, InputAndOutputElementsOrARefusal) {
  using testing::GraphOf;
  ir::OutputNode out{{T("y", {1, 16, 4, 4})}};
  const ir::InternalGraph graph = GraphOf({ir::InternalOperator{ir::Var{T("x", {1, 3, 8, 8})}},
                                           testing::ReluNode("x", "r"), ir::InternalOperator{out}});
  // Input 3 x 8 x 8 = 192 plus output 16 x 4 x 4 = 256; the relu between adds nothing.
  EXPECT_EQ(GetSpillAreaOffset(graph), 448);

  struct Case {
    const char* name;
    ir::InternalGraph graph;
    const char* message;
  };
  ir::OutputNode two{{T("y"), T("z")}};
  const Case cases[] = {
      {"no nodes", GraphOf({}), "Check failed: var != nullptr "},
      {"no input first", GraphOf({testing::ReluNode("x", "r"), ir::InternalOperator{out}}),
       "Check failed: var != nullptr "},
      {"no output last", GraphOf({testing::VarNode("x"), testing::ReluNode("x", "r")}),
       "Check failed: out != nullptr "},
      {"two outputs", GraphOf({testing::VarNode("x"), ir::InternalOperator{two}}),
       "Check failed: out->outputs.size() == 1 "},
  };
  for (const Case& c : cases) {
    try {
      GetSpillAreaOffset(c.graph);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      // The whole text must match, trailing space included.
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace ruvo::compile
