/*
 * Checks which fields take part when two instructions are compared, and that the hashes follow the
 * same choice. Most tests copy a base record, change fields that must not matter and expect
 * equality, then change one that matters and expect a difference. Results and identity, such as
 * dest and id, are left out, so two instructions doing the same work compare equal.
 */
#include "virtual/code/instruction_equality.h"

#include <gtest/gtest.h>

#include "support/virtual_code_builders.h"

namespace ruvo::compile::instructions {
namespace {

using testing::A;
using testing::D;
using testing::Id;
using testing::W;

// Equal records need equal hashes, or a hash table would miss the match. Unequal records may
// collide, so most tests check those with == alone.
template <class Record, class Hash>
void ExpectSame(const Record& a, const Record& b, Hash hash) {
  EXPECT_TRUE(a == b);
  EXPECT_EQ(hash(a), hash(b));
}

LoadTile Tile() {
  LoadTile t;
  t.dest = D(0, 1);
  t.addr = 4096;
  t.h = 8;
  t.w = 16;
  t.d = 32;
  t.stride = 64;
  t.id = Id(0, 1);
  return t;
}

TEST(InstructionEquality, LoadTileIgnoresWhatItWritesAndWhoItIs) {
  const LoadTile base = Tile();
  LoadTile other = base;
  other.dest = D(0, 9);
  other.id = Id(0, 9);
  other.b0 = Id(0, 1);
  other.batch = 1;
  other.is_fill = true;
  other.location.id = 77;
  other.location.batch = 1;
  // Destination, ids, batch, fill flag and location all differ here, yet the loads are equal.
  ExpectSame(base, other, LoadTileHash{});

  // Starting again from base keeps each difference on its own, so a failure points at one field.
  other = base;
  other.duplicate = true;
  EXPECT_FALSE(base == other);
  other = base;
  other.duplicates = {D(0, 5)};
  EXPECT_FALSE(base == other);
}

TEST(InstructionEquality, StoreTileComparesItsAddress) {
  StoreTile base;
  base.databuf = D(0, 3);
  base.bufferAddr = 0;
  base.h = 4;
  base.w = 4;
  StoreTile other = base;
  other.id = Id(0, 5);
  other.is_spill = true;
  ExpectSame(base, other, StoreTileHash{});
  // Two slices of one concatenation store the same buffer at two addresses.
  other.bufferAddr = 512;
  EXPECT_FALSE(base == other);
  EXPECT_NE(StoreTileHash{}(base), StoreTileHash{}(other));
}

TEST(InstructionEquality, HashesCombineTheComparedValuesInOrder) {
  // Worked by hand: seed = h + 0x9e3779b9 + (seed << 6) + (seed >> 2), xored
  // in, over 4, 8, then the ids 1 and 2.
  const MergeSubTiles merge{D(0, 7), {D(0, 1), D(0, 2)}, 4, 8, {}, {}};
  EXPECT_EQ(MergeSubTilesHash{}(merge), 706246304770099u);
  const MergeSubTiles swapped{D(0, 7), {D(0, 2), D(0, 1)}, 4, 8, {}, {}};
  EXPECT_EQ(MergeSubTilesHash{}(swapped), 706246304770417u);
  EXPECT_FALSE(merge == swapped);

  // A negative value hashes sign-extended: -1, 0, 0.
  LoadWeight load;
  // As a 64-bit value, -1 + 0x9e3779b9 wraps to 0x9e3779b8. Without sign extension the first step
  // would give 0x19e3779b8 and another final hash.
  load.buff_addr = -1;
  EXPECT_EQ(LoadWeightHash{}(load), 11093822418687u);
}

TEST(InstructionEquality, ConvolutionsCompareTheirInputsAndGeometry) {
  Convolution base;
  base.dest = A(0, 1);
  base.data_buf = D(0, 2);
  base.weight_buf = W(0, 3);
  base.toh = 4;
  Convolution other = base;
  other.dest = A(0, 8);
  other.id = Id(0, 8);
  other.zero_point = 3;
  other.lock_group = 2;
  other.interconnect_type = InterconnectType::SharedData;
  ExpectSame(base, other, ConvolutionHash{});
  other = base;
  other.is_small = true;
  EXPECT_FALSE(base == other);
  other = base;
  // The accumulator is an input: the same convolution added onto other sums gives another result.
  other.acc = A(0, 5);
  EXPECT_FALSE(base == other);

  DWConvolution dw;
  dw.data_buf = D(0, 2);
  DWConvolution dw_other = dw;
  dw_other.reduct_next = true;
  ExpectSame(dw, dw_other, DWConvolutionHash{});
  dw_other.isub_off = 4;
  EXPECT_FALSE(dw == dw_other);
}

TEST(InstructionEquality, ActsCompareTheirImplementationWithoutItsOutputSign) {
  ActRegular base;
  base.param_buf = W(0, 1);
  base.i0_buf = A(0, 2);
  base.impl = ActRegularOlvet1Impl{1, 2, 3, false, 0, 1, 2, -1};
  ActRegular other = base;
  // The implementation sits in a variant, so its fields are reached through std::get. Assigning
  // base to other replaces it, which is why it is fetched anew for each change.
  std::get<ActRegularOlvet1Impl>(other.impl).signed_output = true;
  ExpectSame(base, other, ActRegularHash{});
  std::get<ActRegularOlvet1Impl>(other.impl).req_off = 5;
  EXPECT_FALSE(base == other);
  other = base;
  other.out_stride = 8;
  EXPECT_FALSE(base == other);

  ActResidual residual;
  residual.i1_buf = D(0, 4);
  ActResidual residual_other = residual;
  // This reference stays valid to the end of the test because residual_other is not assigned
  // again.
  auto& impl = std::get<ActResidualImpl>(residual_other.impl);
  impl.input1_offset = 3;
  impl.add_before_act = true;
  impl.signed_output = true;
  ExpectSame(residual, residual_other, ActResidualHash{});
  impl.i2zp = 1;
  EXPECT_FALSE(residual == residual_other);
}

TEST(InstructionEquality, PoolAndUpsamplingSkipTheirUncomparedFields) {
  Upsampling up;
  up.in_buf = D(0, 1);
  Upsampling up_other = up;
  up_other.in_h = 3;
  up_other.scale_w_offset = 2;
  // Ignored for upsampling, whereas the pool below does compare its signed_input.
  up_other.signed_input = true;
  ExpectSame(up, up_other, UpsamplingHash{});
  up_other.dim_off_w = 1;
  EXPECT_FALSE(up == up_other);

  RunMaxPool pool;
  pool.dbuf = D(0, 1);
  RunMaxPool pool_other = pool;
  pool_other.in_stride = 9;
  ExpectSame(pool, pool_other, RunMaxPoolHash{});
  pool_other.signed_input = true;
  EXPECT_FALSE(pool == pool_other);
}

}  // namespace
}  // namespace ruvo::compile::instructions
