/*
 * Tests AssignBanks, which gives every node of a conflict graph a bank below max_banks that is not
 * excluded and that no neighbour holds, or throws NotEnoughBanks. The table covers results and
 * refusals; the later tests cover the exception types and texts, and nodes that are buffer
 * instances. Exact banks are compared, so a change in the order of colouring fails here even if
 * its result is valid.
 */
#include "virtual/scheduling/assign_banks.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "support/virtual_code_builders.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using testing::D;
using Graph = std::map<XBuf, std::set<XBuf>>;
using Banks = std::map<XBuf, int32_t>;

const XBuf a = D(0, 1);
const XBuf b = D(0, 2);
const XBuf c = D(0, 3);
const XBuf d = D(0, 4);

const Graph kPath{{a, {b}}, {b, {a}}};
const Graph kTriangle{{a, {b, c}}, {b, {a, c}}, {c, {a, b}}};

// Neighbours are listed from both sides, and excluded removes single banks from the range 0 to
// max_banks - 1.
struct Case {
  const char* name;
  Graph graph;
  int32_t max_banks;
  std::set<int32_t> excluded;
  std::optional<Banks> banks;  // none: NotEnoughBanks
};

TEST(AssignBanks, ColoursOrRefuses) {
  // In the star, d gets bank 0, its neighbour a gets 1, and b and c, which touch only a, get 0
  // again. A node that lists itself does not conflict with itself, so one bank is enough for it.
  const Case kCases[] = {
      {"empty graph", {}, 0, {}, Banks{}},
      {"one node", {{a, {}}}, 4, {0}, Banks{{a, 1}}},
      // a is removed first, so b is coloured first and takes the low bank.
      {"path", kPath, 2, {}, Banks{{b, 0}, {a, 1}}},
      {"triangle", kTriangle, 3, {}, Banks{{c, 0}, {b, 1}, {a, 2}}},
      // Passes the degree check, then finds no bank for a.
      {"triangle, two banks", kTriangle, 2, {}, std::nullopt},
      // The centre has more neighbours than banks, yet two banks colour it.
      {"star of three", {{a, {b, c, d}}, {b, {a}}, {c, {a}}, {d, {a}}}, 2, {}, Banks{{d, 0}, {a, 1}, {c, 0}, {b, 0}}},
      {"every bank excluded", kPath, 2, {0, 1}, std::nullopt},
      {"no banks", {{a, {}}}, 0, {}, std::nullopt},
      {"negative bank count", {{a, {}}}, -1, {}, std::nullopt},
      {"self-listed node", {{a, {a, b}}, {b, {a}}}, 2, {}, Banks{{b, 0}, {a, 1}}},
      {"self-listed node alone", {{a, {a}}}, 1, {}, Banks{{a, 0}}},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    if (test.banks) {
      EXPECT_EQ(AssignBanks(test.graph, test.max_banks, test.excluded), *test.banks);
    } else {
      EXPECT_THROW(AssignBanks(test.graph, test.max_banks, test.excluded), NotEnoughBanks);
    }
  }
}

TEST(AssignBanks, TheRefusalIsAStandardExceptionWithTheBankCount) {
  try {
    AssignBanks(kTriangle, 2, {});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not enough banks available with max. banks: 2");
  }
}

// Each neighbour needs a key of its own. The text is the one libstdc++ puts in the exception of
// std::map::at.
TEST(AssignBanks, ANeighbourThatIsNoNodeIsRefused) {
  try {
    AssignBanks(Graph{{a, {b}}}, 2, {});
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
}

// Two instances of one buffer can conflict and end up in different banks, as in the path case.
TEST(AssignBanks, InstancesOfOneBufferAreNodesOfTheirOwn) {
  const BufInstance first = DupOf(a, 0);
  const BufInstance copy = DupOf(a, 7);
  const std::map<BufInstance, std::set<BufInstance>> graph{{first, {copy}}, {copy, {first}}};
  const std::map<BufInstance, int32_t> banks{{copy, 0}, {first, 1}};
  EXPECT_EQ(AssignBanks(graph, 2, {}), banks);
}

}  // namespace
}  // namespace ruvo::compile::schedule
