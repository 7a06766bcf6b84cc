/*
 * Checks where spill slots land behind a base address, how large the whole spill area becomes, and
 * which placements are refused. The last test derives a spill offset from the sizes of a graph's
 * input and output, and pins the message for each graph shape that is rejected.
 */
#include "backend/spill_areas.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "support/test_ir.h"
#include "virtual/scheduling/physical_buffer.h"
#include "support/virtual_code_builders.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

using buffer::Buffer;
using buffer::SPILL;
using testing::D;
using testing::S;
using testing::T;

// Only the channel count varies between tests, since it is the factor that turns placed offsets
// and sizes into bytes.
vyn::Arch ArchWith(int32_t channels) {
  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  arch.channels = channels;
  return arch;
}

using Placement = std::map<buffer::XBuf, PhysicalBuffer>;

PhysicalBuffer External(int32_t offset, int32_t size) { return {Memory::DDR_DATA_M, offset, size}; }

// Each slot starts channels x its placed offset behind the base; the size
// reaches to the end of the slot that ends last, a gap left by the
// placement included. Other buffers are passed over.
TEST(AllocateSpillAreas, SlotsWhereThePlacementPutTheirBuffers) {
  // With no spill buffer in the placement the size is 0, whatever the base is.
  const SpillAreas none = AllocateSpillAreas(1000, ArchWith(16), {{D(0, 1), {Memory::DATA_M, 0, 16}}});
  EXPECT_TRUE(none.offsets.empty());
  EXPECT_EQ(none.spill_size, 0);

  const Placement placement{{D(0, 1), {Memory::DATA_M, 0, 16}},
                            {S(0, 1), External(0, 16)},
                            {S(0, 3), External(31, 4)},
                            {S(0, 2), External(16, 15)}};
  const SpillAreas areas = AllocateSpillAreas(1000, ArchWith(16), placement);
  // With 16 channels, placed offset 31 gives 1000 + 16 * 31 = 1496. That slot ends last, at 31 + 4
  // = 35, so the size is 16 * 35 = 560 and does not include the base.
  EXPECT_EQ(areas.offsets,
            (std::map<Buffer<SPILL>, int32_t>{{S(0, 1), 1000}, {S(0, 2), 1256}, {S(0, 3), 1496}}));
  EXPECT_EQ(areas.spill_size, 560);
  const SpillAreas gap = AllocateSpillAreas(0, ArchWith(16), {{S(0, 1), External(20, 4)}});
  // The unused 20 units in front count as well: 16 * (20 + 4) = 384.
  EXPECT_EQ(gap.spill_size, 384);
}

TEST(AllocateSpillAreas, ASlotOutsideTheExternalBankOrBeyondThirtyOneBitsIsRefused) {
  // Slots of 64 x 2^24 = 2^30 bytes and 64 x (2^24 - 4096) bytes.
  const Placement fits{{S(0, 1), External(0, 1 << 24)}, {S(0, 2), External(1 << 24, (1 << 24) - 4096)}};
  const SpillAreas areas = AllocateSpillAreas(0, ArchWith(64), fits);
  EXPECT_EQ(areas.offsets.at(S(0, 2)), 1 << 30);
  EXPECT_EQ(areas.spill_size, 2147221504);  // 2^30 + 64 x 4096 x 4095

  const Placement beyond{{S(0, 1), External(0, 1 << 24)}, {S(0, 2), External(1 << 24, 1 << 24)}};
  // Both slots together reach 64 * 2^25 = 2^31, one more than a signed 32-bit value can hold.
  EXPECT_THROW(AllocateSpillAreas(0, ArchWith(64), beyond), std::overflow_error);
  // The same placement fits from base 0, so it is the base that pushes the end past the limit.
  EXPECT_THROW(AllocateSpillAreas(2147483584, ArchWith(64), fits), std::overflow_error);
  // An offset whose slot start alone passes 32 bits.
  EXPECT_THROW(AllocateSpillAreas(0, ArchWith(64), {{S(0, 1), External(2147483646, 1)}}),
               std::overflow_error);
  // A spill buffer placed in data memory is a different kind of error: std::overflow_error does
  // not derive from std::logic_error, so the two cannot be confused here.
  EXPECT_THROW(AllocateSpillAreas(0, ArchWith(64), {{S(0, 1), {Memory::DATA_M, 0, 4}}}),
               std::logic_error);
}

TEST(GetSpillAreaOffset, InputAndOutputElementsOrARefusal) {
  using testing::GraphOf;
  ir::OutputNode out{{T("y", {1, 16, 4, 4})}};
  const ir::InternalGraph graph = GraphOf({ir::InternalOperator{ir::Var{T("x", {1, 3, 8, 8})}},
                                           testing::ReluNode("x", "r"), ir::InternalOperator{out}});
  // The input has 3 * 8 * 8 = 192 elements and the output 16 * 4 * 4 = 256; the node between them
  // adds nothing.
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
    // Just std::invalid_argument is caught, so an exception of another type fails the test too.
    try {
      GetSpillAreaOffset(c.graph);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace ruvo::compile
