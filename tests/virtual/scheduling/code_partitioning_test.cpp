/*
 * Checks how a partition's code is cut into pieces: which instructions ScheduleSplit keeps
 * together, what CreatePartition adds to a piece where buffers cross its border, and what
 * CreatePartitions returns, writes to disk or refuses. The split tests share one code of loads and
 * stores whose stores end at the cycle of their number, so the contents of a piece can be worked
 * out by hand. The last two tests replay a small chain first and then cut the resulting partition,
 * inside a temporary current directory because a listing is written there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/refusal.h"
#include "support/temp_dir.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/code_partitioning.h"
#include "virtual/scheduling/piece_rig.h"
#include "virtual/scheduling/span_table.h"
#include "virtual/scheduling/tiny_chain_fixture.h"

namespace ruvo::compile::schedule::partitioning {
namespace {

using buffer::Buffer;
using buffer::DATA;
using buffer::XBuf;
using compile::testing::A;
using compile::testing::CodeBuilder;
using compile::testing::ConvInto;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::LoadTileInto;
using compile::testing::StoreOf;
using instructions::InstrId;
using Ids = std::vector<InstrId>;
using Set = std::set<InstrId>;
using Spans = schedule::SpanTable;

// Loads 0.i of D0.i (span [0, 0]) and stores 1.i of them ending at cycle
// i, in program order; the load of the last store comes first.
struct LoadsAndStores {
  CodeBuilder code;
  Spans spans;
  // The solution and the tables below start without entries; Split passes them on as they stand at
  // the time of the call, so a test fills them first.
  Solution solution;
  SuperConvTable super_convs;
  SuperConvGroupTable groups;
  CompTraitsTable traits;

  explicit LoadsAndStores(uint32_t n) {
    // The table needs its empty key before the first insert, and that key cannot be used for an
    // entry, so InstrId 0 is given up for it.
    traits.set_empty_key(InstrId{0});
    // With n = 3 the code holds loads 0.3, 0.1, 0.2 and then stores 1.1, 1.2, 1.3. A split that
    // followed program order would put load 0.3 into the first piece, away from its store.
    code.Add(LoadTileInto(D(0, n)), Id(0, n));
    for (uint32_t i = 1; i < n; ++i) code.Add(LoadTileInto(D(0, i)), Id(0, i));
    for (uint32_t i = 1; i <= n; ++i) {
      code.Add(StoreOf(D(0, i)), Id(1, i));
      spans[Id(0, i)] = Span(0, 0);
      spans[Id(1, i)] = Span(i, i);
    }
  }
  std::vector<Set> Split(unsigned int n) const {
    return ScheduleSplit(code.get(), spans, solution, super_convs, groups, traits, n);
  }
};

TEST(ScheduleSplit, PiecesTakeTheEarliestEndingShareWithTheirLoads) {
  struct Case {
    uint32_t stores;
    std::vector<size_t> sizes;
    uint32_t last_of_first;  // the latest-ending store of piece 0
  };
  // Two pieces are asked for each time. 1000 stores give shares of 500, so a piece has 500 stores
  // and their 500 loads. With 300, the first piece takes 200 stores and 200 loads and leaves 100
  // of each. 150 stores fit into one piece, so fewer pieces than asked for can come back.
  const Case kCases[] = {
      {300, {400, 200}, 200},  // a share of 150 is below 200
      {1000, {1000, 1000}, 500},
      {150, {300}, 150},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stores);
    const LoadsAndStores code(c.stores);
    const auto pieces = code.Split(2);
    std::vector<size_t> sizes;
    for (const auto& piece : pieces) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, c.sizes);
    // Sizes alone would also hold for a wrong choice of stores; the store at the edge of the share
    // and its load show that the earliest ends were taken.
    EXPECT_TRUE(pieces[0].contains(Id(1, c.last_of_first)));
    EXPECT_TRUE(pieces[0].contains(Id(0, c.last_of_first)));
    // The load first in program order goes with the last store.
    EXPECT_TRUE(pieces.back().contains(Id(0, c.stores)));
  }
}

// c1 (ends first) and c2 are the super convolutions of one group, merged by
// m; c3 is coupled to c1 over the interconnect. All but c1 end late.
TEST(ScheduleSplit, AConvolutionBringsItsGroupsIntoThePiece) {
  LoadsAndStores s(400);
  const InstrId c1 = Id(2, 1), c2 = Id(2, 2), c3 = Id(2, 3), a1 = Id(2, 4), a2 = Id(2, 5),
                a3 = Id(2, 6), m = Id(2, 7);
  for (uint32_t k = 1; k <= 3; ++k) s.code.Add(LoadTileInto(D(3, k)), Id(3, k));
  s.code.Add(ConvInto(A(2, 1), D(3, 1)), c1)
      .Add(ConvInto(A(2, 2), D(3, 2)), c2)
      .Add(ConvInto(A(2, 3), D(3, 3)), c3)
      .Add(compile::testing::ActInto(D(2, 1), A(2, 1)), a1)
      .Add(compile::testing::ActInto(D(2, 2), A(2, 2)), a2)
      .Add(compile::testing::ActInto(D(2, 3), A(2, 3)), a3);
  instructions::MergeSubTiles merge;
  merge.dest_buf = D(2, 9);
  merge.inputs = {D(2, 1), D(2, 2)};
  s.code.Add(merge, m);
  for (uint32_t k = 1; k <= 3; ++k) s.spans[Id(3, k)] = Span(0, 0);
  s.spans[c1] = Span(0, 1);
  // These end at cycle 1000, after the last store at 400, so by end time alone they would fall to
  // the second piece. Only their ties to c1 can bring them into the first.
  for (const InstrId late : {c2, c3, a1, a2, a3, m}) s.spans[late] = Span(900, 1000);
  s.super_convs[1] = SuperConv{1, Module::CONVOLUTION, {c1}, {a1}, 1};
  s.super_convs[2] = SuperConv{2, Module::CONVOLUTION, {c2}, {a2}, 1};
  s.super_convs[3] = SuperConv{3, Module::CONVOLUTION, {c3}, {a3}, 0};
  s.groups[1] = SuperConvGroup{1, Module::CONVOLUTION, {1, 2}};
  // The traits lead from a convolution to its super convolution and on to the group: c1 to super
  // convolution 1, to group 1, to super convolution 2, and so to c2 and a2.
  s.traits[c1] = CompTraits{1};
  s.traits[c2] = CompTraits{2};
  s.traits[c3] = CompTraits{3};
  // The map leads from c1 to group 5, and the member list leads on to c3, whose super convolution
  // brings in a3.
  s.solution.interconnect_group_of = {{c1, 5}, {c3, 5}};
  s.solution.interconnect_groups[5] = {5, instructions::InterconnectType::WideInput, {c1, c3}};

  // 406 non-loads: shares of 203, c1 and stores 1.1 .. 1.202 first.
  const auto pieces = s.Split(2);
  ASSERT_EQ(pieces.size(), 2u);
  for (const InstrId id : {c1, c2, c3, a1, a2, a3, m, Id(3, 1), Id(3, 2), Id(3, 3)}) {
    EXPECT_TRUE(pieces[0].contains(id)) << id;
  }
  // The ten are the convolutions, their acts, the merge and loads 3.1 to 3.3. The instructions
  // that c1 pulls in push no store out of the share: 202 stores stay with their loads, and the 198
  // from 1.203 on go to the second piece with theirs.
  EXPECT_EQ(pieces[0].size(), 10u + 2 * 202);
  EXPECT_EQ(pieces[1].size(), 2u * 198);
}

// In the piece: stores of D1 and D2 (loaded outside), loads of D5 and D6
// (stored outside), a convolution of D5 into A1 (whose act is outside).
TEST(CreatePartition, PlaceholdersStandForTheBuffersCrossingTheBorder) {
  CodeBuilder code;
  auto conv = ConvInto(A(0, 1), D(0, 5));
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(StoreOf(D(0, 1)), Id(0, 3))
      .Add(StoreOf(D(0, 2)), Id(0, 4))
      .Add(LoadTileInto(D(0, 5)), Id(0, 5))
      .Add(LoadTileInto(D(0, 6)), Id(0, 6))
      .Add(StoreOf(D(0, 5)), Id(0, 7))
      .Add(StoreOf(D(0, 6)), Id(0, 8))
      .Add(conv, Id(0, 9))
      .Add(compile::testing::ActInto(D(0, 7), A(0, 1)), Id(0, 10));
  // Add uses the ids it is given and draws none. Without these 20 draws the placeholders would get
  // ids from 0.1 on, which the code already uses.
  for (int i = 0; i < 20; ++i) code.get().id_gen()->NewInstrId();  // past the ids above

  Piece piece{Code(code.get().id_gen()), {}};
  CreatePartition(code.get(), {Id(0, 3), Id(0, 4), Id(0, 5), Id(0, 6), Id(0, 9)}, piece);
  const auto& [piece_code, border] = piece;
  // Placeholder loads go in at the front one after the other, so 0.22 for D2, drawn second, stands
  // before 0.21 for D1. Placeholder stores go to the end in the order drawn.
  EXPECT_EQ(Ids(piece_code.begin(), piece_code.end()),
            (Ids{Id(0, 22), Id(0, 21), Id(0, 3), Id(0, 4), Id(0, 5), Id(0, 6), Id(0, 9), Id(0, 23),
                 Id(0, 24)}));
  // A1 crosses the border too, because act 0.10 is outside, but it gets no placeholder: five
  // instructions and four placeholders make the nine above.
  EXPECT_EQ(border, (std::set<XBuf>{D(0, 1), D(0, 2), D(0, 5), D(0, 6), A(0, 1)}));
  const auto& first = std::get<instructions::DummyLoad<Buffer<DATA>>>(piece_code(Id(0, 22)));
  EXPECT_EQ(first.dest, D(0, 2));
  EXPECT_EQ(first.b0, InstrId{0});
  EXPECT_EQ(first.batch, 0);
  EXPECT_EQ(std::get<instructions::DummyLoad<Buffer<DATA>>>(piece_code(Id(0, 21))).dest, D(0, 1));
  const auto& store = std::get<instructions::DummyStore<Buffer<DATA>>>(piece_code(Id(0, 23)));
  EXPECT_EQ(store.source, D(0, 5));
  EXPECT_EQ(store.orig_source, D(0, 5));
  EXPECT_EQ(std::get<instructions::DummyStore<Buffer<DATA>>>(piece_code(Id(0, 24))).source,
            D(0, 6));
}

TEST(CreatePartitions, AnEmptySplitFunctionIsRefused) {
  CodeBuilder code;
  compile::testing::PieceRig rig;
  // A default Split holds no function, and the exception from calling it reaches the caller.
  EXPECT_THROW(CreatePartitions(code.get(), rig.random, Split{}), std::bad_function_call);
}

// A file that cannot be opened gives an empty string, so a missing listing shows up in the
// comparison of its ids.
std::string Read(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The tiny chain, replayed: three non-loads make one piece of everything.
struct ScheduledChain {
  // The order of the members matters: input is built from those declared above it, so they have to
  // be constructed before it and destroyed after it.
  compile::testing::TinyChain chain;
  vyn::Arch arch = compile::testing::TinyChainArch();
  SchedulerConfig config{nullptr};
  IdGen<BufInstance> instances;
  Random random{arch};
  schedule::Partition input{chain.code.get(), "chain", arch, config, instances,
                            chain.super_convs, chain.groups, chain.comp_traits, random};

  ScheduledChain() {
    Solution solution = chain.FlattenedSolution();
    solution.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
    input.Schedule(solution, false);
    input.solution() = solution;
  }
};

TEST(CreatePartitions, OnePieceOfASmallPartitionWithItsSliceAndListing) {
  ScheduledChain s;
  const ruvo::testing::TempDir dir;
  const ruvo::testing::InCurrentDirectory in(dir.path());
  // The slash in the name becomes an underscore and the dots stay, so the listing lands in the
  // current directory and not under a path taken from the name.
  const auto pieces = CreatePartitions(s.input, s.random, 2, "net/../x");
  ASSERT_EQ(pieces.size(), 1u);
  const schedule::Partition& piece = pieces[0];
  EXPECT_EQ(piece.index(), 0);
  EXPECT_EQ(piece.name(), "chain");
  EXPECT_EQ(piece.code().size(), 5u);
  EXPECT_TRUE(piece.solution().fixed_bank_assignment.empty());
  // The single piece holds the whole chain, so its slice of the solution keeps both orders
  // unchanged.
  EXPECT_EQ(piece.solution().load_store_order, s.input.solution().load_store_order);
  EXPECT_EQ(piece.solution().super_conv_order, s.input.solution().super_conv_order);

  const std::string listing = Read(dir.path() / "net_.._x_partition0.code");
  std::istringstream lines(listing);
  std::string line;
  std::vector<std::string> ids;
  while (std::getline(lines, line)) {
    ids.push_back(line.substr(0, line.find(" | ")));
    // A line without the separator makes this substr throw, which fails the test as well.
    EXPECT_EQ(line.substr(line.find(" | "), 6), " | [0 ") << line;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"0.1", "0.2", "0.3", "0.4", "0.5"}));
}

TEST(CreatePartitions, AnInterconnectGroupSplitBetweenPieces) {
  ScheduledChain s;
  // Group 5 couples C with a convolution no piece holds.
  s.input.solution().interconnect_groups[5] = {
      5, instructions::InterconnectType::SharedData, {s.chain.c, Id(0, 99)}};
  const ruvo::testing::TempDir dir;
  const ruvo::testing::InCurrentDirectory in(dir.path());
  // The piece holds C but not 0.99, so the group cannot go into it whole and the cut is refused.
  EXPECT_THAT(
      ::ruvo::testing::InternalErrorOf([&] { CreatePartitions(s.input, s.random, 2, "chain"); }),
      ::testing::HasSubstr("whole ic group is not part of partition group: 5 type: "));
}

}  // namespace
}  // namespace ruvo::compile::schedule::partitioning
