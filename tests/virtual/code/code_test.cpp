/*
 * Checks the mapping from instruction kind to hardware module, the defaults of a fresh convolution
 * record, and which field is read as an instruction's own id.
 */
#include "virtual/code/code.h"

#include <gtest/gtest.h>

namespace ruvo::compile::instructions {
namespace {

TEST(ModuleType, EveryKind) {
  struct Case {
    VirtualInstruction instruction;
    Module module;
  };
  // Several kinds share a module: fills and dummy loads go with the tile loads, spills and dummy
  // stores with the tile stores, and pooling and upsampling with the activations.
  const Case kCases[] = {
      {LoadWeight{}, Module::LOAD_WEIGHT},
      {LoadTile{}, Module::LOAD_TILE},
      {FillTile{}, Module::LOAD_TILE},
      {StoreTile{}, Module::STORE_TILE},
      {SpillTile{}, Module::STORE_TILE},
      {Convolution{}, Module::CONVOLUTION},
      {ActRegular{}, Module::ACT},
      {ActResidual{}, Module::ACT},
      {DWConvolution{}, Module::DW_CONVOLUTION},
      {Upsampling{}, Module::ACT},
      {RunMaxPool{}, Module::ACT},
      {MergeSubTiles{}, Module::MERGE_SUB_TILES},
      {DummyLoad<Buffer<WEIGHT>>{}, Module::LOAD_TILE},
      {DummyLoad<Buffer<DATA>>{}, Module::LOAD_TILE},
      {DummyStore<Buffer<WEIGHT>>{}, Module::STORE_TILE},
      {DummyStore<Buffer<DATA>>{}, Module::STORE_TILE},
  };
  // A kind added to the variant fails here until the table gets a row for it.
  ASSERT_EQ(std::size(kCases), std::variant_size_v<VirtualInstruction>);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.instruction.index());
    EXPECT_EQ(ModuleType(c.instruction), c.module);
  }
  EXPECT_EQ(static_cast<int>(Module::MERGE_SUB_TILES), 6);
}

TEST(Convolution, NewRecordIsOutsideEveryGroupAndChain) {
  const Convolution c;
  // The defaults are -1, so 0 stays distinct from an unset group or order.
  EXPECT_EQ(c.lock_group, -1);
  EXPECT_EQ(c.d_ord, -1);
  EXPECT_EQ(c.d_aux, -1);
  EXPECT_EQ(c.w_ord, -1);
  EXPECT_EQ(c.w_aux, -1);
  EXPECT_EQ(c.interconnect_type, InterconnectType::None);
  EXPECT_EQ(c.sync_fix, 0);
  EXPECT_EQ(c.wk_count, 0);
  EXPECT_EQ(c.acc.id, 0);
  EXPECT_EQ(c.id, InstrId{});
  EXPECT_FALSE(c.is_transposed || c.reduct_prev || c.reduct_next || c.wait_for_idle ||
               c.signed_input || c.is_small || c.accumulate);
}

TEST(GetId, ReadsTheOwnIdNeverB0) {
  LoadTile load;
  load.id = InstrId::Make(1, 4);
  // Differs from the own id, so that reading the wrong field would show.
  load.b0 = InstrId::Make(1, 2);
  EXPECT_EQ(GetId(VirtualInstruction(load)), InstrId::Make(1, 4));
  EXPECT_EQ(GetId(VirtualInstruction(DummyStore<Buffer<DATA>>{InstrId::Make(0, 3), {}, {}, {}})),
            InstrId::Make(0, 3));
}

}  // namespace
}  // namespace ruvo::compile::instructions
