/*
 * Checks how a whole solution is cut into the part that concerns one piece of code, and how
 * solutions, codes and partitions of pieces are merged again. A piece marks its borders with
 * placeholder loads and stores: slicing gives them a place in the orders and a unit, and merging
 * takes them out of the code, the compute order and the units, but not out of the load and store
 * order. Orders must already be flat, and merged solutions must share one generator of group ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "support/refusal.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/partition_merge.h"
#include "virtual/scheduling/piece_rig.h"

namespace ruvo::compile::schedule::partitioning {
namespace {

using buffer::Buffer;
using buffer::DATA;
using buffer::WEIGHT;
using compile::testing::A;
using compile::testing::CodeBuilder;
using compile::testing::ConvInto;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::LoadTileInto;
using compile::testing::LoadWeightInto;
using compile::testing::PieceRig;
using compile::testing::W;
using instructions::InstrId;
using Ids = std::vector<InstrId>;

// Works on flat orders only: std::get throws if an element is a super group instead of an
// instruction.
Ids Instructions(const std::vector<AnyId>& order) {
  Ids ids;
  for (const AnyId& element : order) ids.push_back(std::get<InstrId>(element));
  return ids;
}

Ids ProgramOrder(const Code& code) { return Ids(code.begin(), code.end()); }

Unit U(Module kind, int32_t id) { return Unit{kind, id}; }

// Copies the units into an ordered map, so that they can be compared with a literal one.
std::map<InstrId, Unit> UnitsOf(const Solution& s) {
  return std::map<InstrId, Unit>(s.non_conv_unit_of.begin(), s.non_conv_unit_of.end());
}

instructions::DummyLoad<Buffer<DATA>> DummyLoadOf(Buffer<DATA> buf) { return {{}, {}, buf, 0}; }
instructions::DummyStore<Buffer<DATA>> DummyStoreOf(Buffer<DATA> buf) {
  return {{}, {}, buf, buf, 0};
}

TEST(Partitioning, PlaceholdersAreTheFourDummyKinds) {
  CodeBuilder code;
  code.Add(instructions::DummyLoad<Buffer<WEIGHT>>{}, Id(0, 1))
      .Add(instructions::DummyLoad<Buffer<DATA>>{}, Id(0, 2))
      .Add(instructions::DummyStore<Buffer<WEIGHT>>{}, Id(0, 3))
      .Add(instructions::DummyStore<Buffer<DATA>>{}, Id(0, 4))
      .Add(instructions::LoadTile{}, Id(0, 5))
      .Add(instructions::StoreTile{}, Id(0, 6))
      .Add(instructions::MergeSubTiles{}, Id(0, 7));
  // Ids 1 to 4 are the placeholders and 5 to 7 ordinary instructions, so n <= 4 is the expected
  // answer for each.
  for (uint32_t n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(isPartitionDummyInstruction(code.get(), Id(0, n)), n <= 4);
  }
  // Id 8 is not in the code: an unknown instruction throws instead of counting as ordinary.
  EXPECT_THROW(isPartitionDummyInstruction(code.get(), Id(0, 8)), std::out_of_range);
}

// The piece: P = DummyLoad D1, 0.2 loads W1, 0.1 convolves D1 with W1, 0.3
// loads D2, Q = DummyStore D2. The whole solution also knows 0.5 .. 0.9,
// which lie in other pieces; super convolution 1 starts with 0.1, 2 with
// 0.9.
struct SlicedPiece {
  const InstrId p = Id(0, 20), q = Id(0, 21);
  PieceRig rig;
  CodeBuilder code;
  Solution whole;

  SlicedPiece() {
    auto conv = ConvInto(A(0, 1), D(0, 1));
    conv.weight_buf = W(0, 1);
    code.Add(DummyLoadOf(D(0, 1)), p)
        .Add(LoadWeightInto(W(0, 1)), Id(0, 2))
        .Add(conv, Id(0, 1))
        .Add(LoadTileInto(D(0, 2)), Id(0, 3))
        .Add(DummyStoreOf(D(0, 2)), q);
    whole.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
    // Own and foreign instructions are mixed on purpose: 0.5 and 0.6 must vanish from the slice,
    // and 0.2 and 0.3 must keep their order. The placeholders are in neither order, since the
    // whole solution does not know them.
    whole.load_store_order = {Id(0, 5), Id(0, 2), Id(0, 3), Id(0, 6)};
    whole.compute_order = {Id(0, 1), Id(0, 7)};
    whole.non_conv_unit_of[Id(0, 2)] = U(Module::LOAD_WEIGHT, 0);
    whole.non_conv_unit_of[Id(0, 3)] = U(Module::LOAD_TILE, 1);
    whole.non_conv_unit_of[Id(0, 5)] = U(Module::LOAD_TILE, 0);
    whole.non_conv_unit_of[Id(0, 1)] = U(Module::CONVOLUTION, 2);
    whole.super_conv_order = {{1, {Id(0, 1)}}, {2, {Id(0, 9)}}};
    whole.super_conv_unit_of = {{1, U(Module::CONVOLUTION, 0)}, {2, U(Module::CONVOLUTION, 1)}};
    whole.spread_super_convs = {{1, 2}, {2, 3}};
    whole.interconnect_followers = {Id(0, 1), Id(0, 9)};
    whole.interconnect_group_of = {{Id(0, 1), 4}, {Id(0, 9), 9}};
    whole.interconnect_groups = {{4, {4, instructions::InterconnectType::WideInput, {Id(0, 1)}}},
                                 {9, {9, instructions::InterconnectType::WideInput, {Id(0, 9)}}}};
    // D1 belongs to one group of the piece and one foreign group, so its set must shrink to {4}.
    // D5 has only the foreign group 9, so its whole entry must go.
    whole.interconnect_groups_of_buffer = {{D(0, 1), {4, 9}}, {D(0, 5), {9}}};
    // Each buffer gets instance 0 in bank 1 of the memory for its type. D5 is the odd one out, as
    // no instruction of the piece writes it.
    for (const buffer::XBuf buf : {buffer::XBuf(D(0, 1)), buffer::XBuf(D(0, 2)),
                                   buffer::XBuf(W(0, 1)), buffer::XBuf(D(0, 5))}) {
      whole.instances_of[buf] = {0};
      whole.bank_of[{buf, 0}] = {buffer::BufType(buf), 1};
    }
    whole.fixed_bank_assignment = {D(0, 1)};
  }
};

TEST(Partitioning, ASliceHoldsWhatConcernsThePiece) {
  SlicedPiece s;
  // The type needs its namespace here, because in partitioning the plain name Partition also means
  // the function that cuts the slice.
  const schedule::Partition piece = s.rig.Make(s.code.get());
  const Solution slice = Partition(s.whole, piece);

  // The load placeholder goes in front and the store placeholder at the end. The store placeholder
  // also closes the compute order, while the load placeholder does not appear there.
  EXPECT_EQ(slice.load_store_order, (Ids{s.p, Id(0, 2), Id(0, 3), s.q}));
  EXPECT_EQ(Instructions(slice.compute_order), (Ids{Id(0, 1), s.q}));
  // Neither placeholder has a unit in the whole solution; slicing puts them on unit 0 of LOAD_TILE
  // and STORE_TILE. The unit of the foreign 0.5 is dropped.
  const std::map<InstrId, Unit> want_units = {
      {Id(0, 1), U(Module::CONVOLUTION, 2)}, {Id(0, 2), U(Module::LOAD_WEIGHT, 0)},
      {Id(0, 3), U(Module::LOAD_TILE, 1)},   {s.p, U(Module::LOAD_TILE, 0)},
      {s.q, U(Module::STORE_TILE, 0)},
  };
  EXPECT_EQ(UnitsOf(slice), want_units);
  EXPECT_EQ(slice.super_conv_order, (std::map<SuperConvId, Ids>{{1, {Id(0, 1)}}}));
  EXPECT_EQ(slice.super_conv_unit_of.size(), 1u);
  EXPECT_EQ(slice.spread_super_convs, (std::map<SuperConvId, int32_t>{{1, 2}}));
  EXPECT_EQ(slice.interconnect_followers, std::set<InstrId>{Id(0, 1)});
  EXPECT_EQ(slice.interconnect_group_of, (std::map<InstrId, InterconnectGroupId>{{Id(0, 1), 4}}));
  EXPECT_EQ(slice.interconnect_groups.size(), 1u);
  EXPECT_TRUE(slice.interconnect_groups.contains(4));
  EXPECT_EQ(slice.interconnect_groups_of_buffer,
            (std::map<buffer::XBuf, std::set<InterconnectGroupId>>{{D(0, 1), {4}}}));
  // The buffers the piece writes (D1 through its placeholder), not D5.
  EXPECT_EQ(slice.bank_of.size(), 3u);
  EXPECT_FALSE(slice.bank_of.contains({D(0, 5), 0}));
  EXPECT_EQ(slice.instances_of.size(), 3u);
  EXPECT_FALSE(slice.instances_of.contains(D(0, 5)));
  // Fixed banks are not handed on, even though D1 is a buffer of this piece.
  EXPECT_TRUE(slice.fixed_bank_assignment.empty());
  // The pointer itself is shared, not a copy of the generator, which is what later allows the
  // slices to be merged.
  EXPECT_EQ(slice.interconnect_group_id_gen, s.whole.interconnect_group_id_gen);
}

TEST(Partitioning, ASliceRefusesAnUnflattenedOrderAndUnknownSuperConvolutions) {
  SlicedPiece s;
  const schedule::Partition piece = s.rig.Make(s.code.get());
  Solution grouped = s.whole;
  grouped.compute_order.push_back(SuperGroupId{3});
  EXPECT_THROW(Partition(grouped, piece), std::bad_variant_access);
  Solution unknown = s.whole;
  // Super convolution 5 has a spread but no entry in super_conv_order, so its first convolution
  // cannot be looked up to decide whether it lies in the piece.
  unknown.spread_super_convs[5] = 1;
  EXPECT_THROW(Partition(unknown, piece), std::out_of_range);
}

// Piece 0: P0 (load), 0.2, Q0 (store); piece 1: P1 (load), 0.4. Both bank
// D1|0, differently; both share D7 in groups 4 and 9.
TEST(Partitioning, TheUnionKeepsTheEarlierPieceAndDropsPlaceholdersFromComputeOrder) {
  const InstrId p0 = Id(0, 30), q0 = Id(0, 31), p1 = Id(0, 32);
  const auto gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  Solution first, second;
  first.interconnect_group_id_gen = second.interconnect_group_id_gen = gen;
  first.compute_order = {Id(0, 1), q0};
  first.load_store_order = {p0, Id(0, 2), q0};
  first.non_conv_unit_of[Id(0, 1)] = U(Module::CONVOLUTION, 0);
  first.non_conv_unit_of[p0] = U(Module::LOAD_TILE, 0);
  first.non_conv_unit_of[q0] = U(Module::STORE_TILE, 0);
  first.bank_of[{D(0, 1), 0}] = {Memory::DATA_M, 1};
  first.interconnect_groups_of_buffer[D(0, 7)] = {4};
  first.fixed_bank_assignment = {D(0, 1)};
  second.compute_order = {Id(0, 3)};
  second.load_store_order = {p1, Id(0, 4)};
  second.non_conv_unit_of[Id(0, 3)] = U(Module::CONVOLUTION, 1);
  // Both pieces give 0.1 a unit, 0 in the first and 3 here; the merged solution must keep 0. The
  // bank of D1|0 follows the same rule and stays 1 instead of 2.
  second.non_conv_unit_of[Id(0, 1)] = U(Module::CONVOLUTION, 3);
  second.non_conv_unit_of[p1] = U(Module::LOAD_TILE, 0);
  second.bank_of[{D(0, 1), 0}] = {Memory::DATA_M, 2};
  second.bank_of[{D(0, 2), 0}] = {Memory::DATA_M, 0};
  second.interconnect_groups_of_buffer[D(0, 7)] = {9};

  // The caller names the placeholders, as a solution alone does not tell them from ordinary
  // instructions.
  const Solution merged = Merge(first, second, {p0, q0, p1});
  EXPECT_EQ(Instructions(merged.compute_order), (Ids{Id(0, 1), Id(0, 3)}));
  // Unlike the compute order, which loses q0, this order is a plain concatenation that keeps p0,
  // q0 and p1.
  EXPECT_EQ(merged.load_store_order, (Ids{p0, Id(0, 2), q0, p1, Id(0, 4)}));
  EXPECT_EQ(UnitsOf(merged), (std::map<InstrId, Unit>{{Id(0, 1), U(Module::CONVOLUTION, 0)},
                               {Id(0, 3), U(Module::CONVOLUTION, 1)}}));
  EXPECT_EQ(merged.bank_of, (std::map<BufInstance, Bank>{{{D(0, 1), 0}, {Memory::DATA_M, 1}},
                                                         {{D(0, 2), 0}, {Memory::DATA_M, 0}}}));
  // Group sets are united per buffer, {4} and {9} giving {4, 9}, where units and banks keep the
  // earlier value.
  EXPECT_EQ(merged.interconnect_groups_of_buffer,
            (std::map<buffer::XBuf, std::set<InterconnectGroupId>>{{D(0, 7), {4, 9}}}));
  EXPECT_TRUE(merged.fixed_bank_assignment.empty());
  EXPECT_EQ(merged.interconnect_group_id_gen, gen);

  Solution grouped = second;
  grouped.compute_order.push_back(SuperGroupId{1});
  // The flat order is required even when there are no placeholders to drop.
  EXPECT_THROW(Merge(first, grouped, {}), std::bad_variant_access);
}

TEST(Partitioning, TheUnionNeedsOneGenerator) {
  Solution first, second;
  first.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  second.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  // Both generators are new and unused, yet the merge is refused: what must match is the shared
  // pointer, not the state of the generator.
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Merge(first, second, {}); }),
              ::testing::HasSubstr("id gens should be same shared pointer"));
}

TEST(Partitioning, MergedCodeHasEveryInstructionButThePlaceholdersInPieceOrder) {
  CodeBuilder first, second;
  first.Add(DummyLoadOf(D(0, 1)), Id(0, 20))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(DummyStoreOf(D(0, 2)), Id(0, 21));
  second.Add(DummyLoadOf(D(0, 2)), Id(0, 22)).Add(LoadTileInto(D(0, 1)), Id(0, 1));
  const Code merged = Merge(std::vector<const Code*>{&first.get(), &second.get()});
  // The order follows the pieces and not the ids, so 0.2 of the first piece comes before 0.1 of
  // the second.
  EXPECT_EQ(ProgramOrder(merged), (Ids{Id(0, 2), Id(0, 1)}));
  EXPECT_EQ(merged.id_gen(), first.get().id_gen());
  EXPECT_THROW(Merge(std::vector<const Code*>{}), std::invalid_argument);
  EXPECT_THROW(Merge(std::vector<schedule::Partition>{}), std::invalid_argument);
}

TEST(Partitioning, MergedPiecesMakeOnePartitionWithTheFirstPiecesSettings) {
  PieceRig rig;
  CodeBuilder first, second;
  auto store = compile::testing::StoreOf(D(0, 1));
  store.h = 2;
  store.w = 3;
  first.Add(LoadTileInto(D(0, 1)), Id(0, 1)).Add(DummyStoreOf(D(0, 1)), Id(0, 21));
  second.Add(DummyLoadOf(D(0, 1)), Id(0, 22)).Add(store, Id(0, 2));
  std::vector<schedule::Partition> pieces;
  pieces.push_back(rig.Make(first.get(), "first"));
  pieces.push_back(rig.Make(second.get(), "second"));
  const auto gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  for (auto& piece : pieces) {
    // Slicing an empty solution leaves just the placeholders in the load and store order: 0.21 for
    // the first piece and 0.22 for the second.
    piece.solution() = Partition(Solution(), piece);
    // Set after slicing, because a slice takes over the generator of the solution it is cut from,
    // and the merge needs one common pointer.
    piece.solution().interconnect_group_id_gen = gen;
  }
  pieces[1].solution().load_store_order.push_back(Id(0, 2));
  // Moves the first piece's random generator one draw on, so that a merged partition with a newly
  // seeded generator would be told apart from one that continues this state.
  pieces[0].random().NextInt(1000);
  const schedule::Partition merged = Merge(pieces);
  EXPECT_EQ(merged.name(), "first");
  EXPECT_EQ(ProgramOrder(merged.code()), (Ids{Id(0, 1), Id(0, 2)}));
  // Placeholders stay in load_store_order, as the union leaves them.
  EXPECT_EQ(merged.solution().load_store_order, (Ids{Id(0, 21), Id(0, 22), Id(0, 2)}));
  EXPECT_TRUE(merged.solution().compute_order.empty());
  EXPECT_EQ(merged.solution().interconnect_group_id_gen, gen);
  // Drawing from a copy leaves the piece's own generator where it is. Both sides should give the
  // second draw of the sequence.
  Random copy = pieces[0].random();
  EXPECT_EQ(const_cast<schedule::Partition&>(merged).random().NextInt(1000), copy.NextInt(1000));
}

}  // namespace
}  // namespace ruvo::compile::schedule::partitioning
