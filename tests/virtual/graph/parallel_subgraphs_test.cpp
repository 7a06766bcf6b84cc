/*
 * Checks how subgraphs that do not depend on each other are fused into one instruction stream.
 * Subgraphs are grouped by their depth in the dependency graph, and each group becomes one Fusion
 * with interleaved code, merged input and output areas and a joint parameter range. The helpers
 * give each subgraph code whose ids name it, so "1.2" is the second load of code 1 and the
 * expected lists show the interleaving directly. Codes and areas are matched to the subgraphs by
 * position, with empty subgraphs left out of the count.
 */
#include "virtual/graph/parallel_subgraphs.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "support/test_ir.h"
#include "support/virtual_code_builders.h"

namespace ruvo::compile {
namespace {

using instructions::CodeEmitter;
using instructions::IdGen;
using instructions::VirtualInstruction;
using testing::GraphOf;
using testing::Ids;
using testing::OutputOf;
using testing::Piece;
using testing::ReluNode;
using testing::Text;
using testing::VarNode;

// Subgraph k's code: `count` loads with ids k.1, k.2, ...
CodeEmitter<VirtualInstruction> Code(uint32_t k, uint32_t count) {
  // Starting at k * 2^32 keeps the ids of different subgraphs apart. The cast has to come before
  // the shift, as shifting a 32-bit value by 32 is undefined.
  CodeEmitter<VirtualInstruction> code(std::make_shared<IdGen>(static_cast<int64_t>(k) << 32));
  for (uint32_t n = 1; n <= count; ++n) {
    instructions::LoadTile load;
    load.dest = testing::D(k, n);
    load.id = testing::Id(k, n);
    code.insertAt(load, code.end());
  }
  return code;
}

std::vector<CodeEmitter<VirtualInstruction>> Codes(const std::vector<uint32_t>& counts) {
  std::vector<CodeEmitter<VirtualInstruction>> codes;
  for (size_t k = 0; k < counts.size(); ++k) codes.push_back(Code(static_cast<uint32_t>(k), counts[k]));
  return codes;
}

// One area record per subgraph, its input k placed at k.
IoAreaAllocation Areas(size_t count) {
  IoAreaAllocation allocation;
  for (size_t k = 0; k < count; ++k) {
    SubGraphIoArea area;
    area.inputs.push_back(IoArea{false, false, static_cast<int32_t>(k), 0, 0, {}, {}});
    // Each area uses the same key with a different value, so the merged map reveals whose entry
    // survives.
    area.offset["shared"] = static_cast<int32_t>(k);
    allocation.areas.push_back(area);
  }
  return allocation;
}

std::vector<Ids> CodeIds(const std::vector<Fusion>& fused) {
  std::vector<Ids> ids;
  for (const auto& f : fused) {
    Ids group;
    for (auto it = f.code.begin(); it != f.code.end(); ++it) group.push_back(Text(*it));
    ids.push_back(group);
  }
  return ids;
}

TEST(PassMergeParallelSubgraphs, GroupsByDepthAndInterleavesTheCode) {
  struct Case {
    const char* name;
    std::vector<ir::InternalGraph> subgraphs;
    std::vector<uint32_t> counts;
    std::vector<Ids> want;
  };
  // Code is taken in rounds, one instruction from each subgraph that has some left. Counts of 1, 3
  // and 2 give 0.1 1.1 2.1, then 1.2 2.2, then 1.3. In the last case the empty subgraph has no
  // code, so p, the second subgraph, owns code 0.
  const Case kCases[] = {
      {"chain",
       {Piece({"x"}, "p"), Piece({"p"}, "q"), Piece({"q"}, "r")},
       {2, 1, 1},
       {{"0.1", "0.2"}, {"1.1"}, {"2.1"}}},
      {"two on the inputs, one reading both",
       {Piece({"x"}, "p"), Piece({"y"}, "q"), Piece({"p", "q"}, "r")},
       {2, 3, 1},
       {{"0.1", "1.1", "0.2", "1.2", "1.3"}, {"2.1"}}},
      {"1, 3 and 2 instructions",
       {Piece({"x"}, "a"), Piece({"x"}, "b"), Piece({"x"}, "c")},
       {1, 3, 2},
       {{"0.1", "1.1", "2.1", "1.2", "2.2", "1.3"}}},
      // R's depth is Q's, though R also feeds S.
      {"longest chain",
       {Piece({"x"}, "p"), Piece({"p"}, "q"), Piece({"p"}, "r"), Piece({"q", "r"}, "s")},
       {1, 1, 1, 1},
       {{"0.1"}, {"1.1", "2.1"}, {"3.1"}}},
      {"empty subgraphs are skipped",
       {GraphOf({VarNode("x"), OutputOf({"x"})}), Piece({"x"}, "p"), Piece({"p"}, "q")},
       {1, 1},
       {{"0.1"}, {"1.1"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<int, ParamRange> ranges;
    const auto fused = PassMergeParallelSubgraphs(c.subgraphs, Codes(c.counts), Areas(c.counts.size()), ranges);
    EXPECT_EQ(CodeIds(fused), c.want);
  }
}

TEST(PassMergeParallelSubgraphs, MergesAreasAndRanges) {
  const std::vector<ir::InternalGraph> subgraphs{Piece({"x"}, "p"), Piece({"x"}, "q"), Piece({"x"}, "r")};
  const auto codes = Codes({1, 1, 1});
  // The range (-1, -1) means no parameters and is left out; otherwise the lower bound would become
  // -1. What remains is (40, 60) and the default (0, 0), which join to (0, 60).
  std::map<int, ParamRange> ranges{{0, {40, 60}}, {2, {-1, -1}}};
  const auto fused = PassMergeParallelSubgraphs(subgraphs, codes, Areas(3), ranges);
  ASSERT_EQ(fused.size(), 1u);
  // Subgraph 1 has no range and counts as (0, 0).
  EXPECT_EQ(fused[0].param_range, ParamRange(0, 60));
  // The call also writes the default back into the caller's map.
  EXPECT_EQ(ranges.at(1), ParamRange(0, 0));
  EXPECT_EQ(fused[0].io_area.inputs.size(), 3u);
  // On a clash of keys the first subgraph's offset wins, while the inputs of all three are kept.
  EXPECT_EQ(fused[0].io_area.offset, (std::map<std::string, int32_t>{{"shared", 0}}));
  EXPECT_EQ(fused[0].code.id_gen(), codes[0].id_gen());

  std::map<int, ParamRange> none{{0, {-1, -1}}, {1, {-1, -1}}, {2, {-1, -1}}};
  // With no range to count, the starting values of the minimum and maximum search come back
  // untouched, so the lower bound lies above the upper one.
  EXPECT_EQ(PassMergeParallelSubgraphs(subgraphs, codes, Areas(3), none)[0].param_range,
            ParamRange(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()));
}

// Each subgraph also reads the one two places back: one settling per
// subgraph, not one per path.
TEST(PassMergeParallelSubgraphs, ManyPathsStayCheap) {
  // Paths to subgraph k add up those to k - 1 and k - 2, as Fibonacci numbers do. For the last of
  // 60 that is over 1.5 trillion, so a search that walked each path would not finish in useful
  // time.
  constexpr int kCount = 60;
  std::vector<ir::InternalGraph> subgraphs{Piece({"x"}, "t0"), Piece({"t0"}, "t1")};
  for (int k = 2; k < kCount; ++k) {
    subgraphs.push_back(Piece({"t" + std::to_string(k - 1), "t" + std::to_string(k - 2)}, "t" + std::to_string(k)));
  }
  std::map<int, ParamRange> ranges;
  const auto fused =
      PassMergeParallelSubgraphs(subgraphs, Codes(std::vector<uint32_t>(kCount, 1)), Areas(kCount), ranges);
  // Each subgraph reads the one just before it, so no two share a depth and nothing is fused.
  ASSERT_EQ(fused.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(CodeIds(fused).back(), Ids{"59.1"});
}

TEST(PassMergeParallelSubgraphs, Refusals) {
  std::map<int, ParamRange> ranges;
  EXPECT_TRUE(PassMergeParallelSubgraphs({}, {}, {}, ranges).empty());
  // p and q read each other, so neither has a depth.
  EXPECT_THROW(PassMergeParallelSubgraphs({Piece({"q"}, "p"), Piece({"p"}, "q")}, Codes({1, 1}), Areas(2), ranges),
               std::runtime_error);
  // One subgraph with operators needs one code and one area; leaving out either is refused.
  EXPECT_THROW(PassMergeParallelSubgraphs({Piece({"x"}, "p")}, {}, Areas(1), ranges), std::out_of_range);
  EXPECT_THROW(PassMergeParallelSubgraphs({Piece({"x"}, "p")}, Codes({1}), {}, ranges), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile
