#include "virtual/scheduling/id_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace ruvo::compile::schedule {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSub = uint64_t{3} << 32;

// Ids of one subgraph lie in a table, scattered ones (and the largest id,
// which a hash table cannot hold as a key) in a hash table; both find the
// same and refuse an id added twice.
TEST(IdIndex, FindsWhatWasAddedInEitherForm) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, int32_t>> added;
    std::vector<std::pair<uint64_t, int32_t>> want;  // -1: not found
  };
  const Case kCases[] = {
      {"dense", {{kSub + 2, 0}, {kSub + 1, 1}, {kSub + 5, 2}},
       {{kSub + 1, 1}, {kSub + 2, 0}, {kSub + 5, 2}, {kSub + 3, -1}, {kSub, -1}, {kSub + 6, -1}, {0, -1}}},
      {"scattered", {{1, 0}, {kSub + 1, 1}, {kMax, 2}},
       {{1, 0}, {kSub + 1, 1}, {kMax, 2}, {2, -1}, {kMax - 1, -1}}},
      {"empty", {}, {{0, -1}, {kMax, -1}}},
  };
  IdIndex index;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    index.Clear();
    for (const auto& [id, value] : c.added) index.Add(id, value);
    ASSERT_TRUE(index.Build());
    for (const auto& [id, value] : c.want) EXPECT_EQ(index.Find(id), value) << id;
  }
}

TEST(IdIndex, RefusesAnIdAddedTwice) {
  const std::vector<std::vector<uint64_t>> kCases = {
      {kSub + 1, kSub + 2, kSub + 1}, {1, kSub + 1, 1}, {1, kMax, kMax}};
  for (const auto& ids : kCases) {
    SCOPED_TRACE(ids.back());
    IdIndex index;
    for (const uint64_t id : ids) index.Add(id, 0);
    EXPECT_FALSE(index.Build());
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule
