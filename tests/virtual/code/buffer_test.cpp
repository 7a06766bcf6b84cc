/*
 * Checks how buffers of each kind print, which memory a kind maps to, which ids count as the zero
 * buffer, and how buffers sort as map keys. The two numbers given to the builder helpers are the
 * halves printed around the dot.
 */
#include "virtual/code/buffer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>

#include "support/virtual_code_builders.h"

namespace ruvo::compile::buffer {
namespace {

using testing::A;
using testing::D;
using testing::S;
using testing::Text;
using testing::W;

TEST(Buffer, PrintsKindLetterAndBothHalves) {
  EXPECT_EQ(Text(XBuf(D(0, 7))), "D0.7");
  EXPECT_EQ(Text(XBuf(W(2, 1))), "W2.1");
  EXPECT_EQ(Text(XBuf(A(0, 12))), "A0.12");
  EXPECT_EQ(Text(XBuf(S(1, 3))), "S1.3");
  EXPECT_EQ(Text(D_ZERO_BUFFER), "D0.0");
  // Halves are a signed division: an id read from a file may be negative.
  EXPECT_EQ(Text(Buffer<DATA>{-1}), "D0.-1");
}

TEST(Buffer, ZeroBuffersAndMemories) {
  struct Case {
    XBuf buf;
    bool zero;
    Memory memory;
  };
  // Id 0 marks the zero buffer for ACC, WEIGHT and DATA, but for SPILL it is an ordinary buffer.
  const Case kCases[] = {
      {Buffer<ACC>{0}, true, Memory::ACC_M},
      {Buffer<WEIGHT>{0}, true, Memory::WEIGHT_M},
      {Buffer<DATA>{0}, true, Memory::DATA_M},
      {Buffer<SPILL>{0}, false, Memory::DDR_DATA_M},
      {A(0, 1), false, Memory::ACC_M},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Text(c.buf));
    EXPECT_EQ(IsZeroBuf(c.buf), c.zero);
    EXPECT_EQ(BufType(c.buf), c.memory);
  }
}

TEST(Buffer, KindOrdersBeforeId) {
  const XBuf data = Buffer<DATA>{5};
  const XBuf weight = Buffer<WEIGHT>{5};
  EXPECT_NE(data, weight);
  EXPECT_LT(data, weight);
  // WEIGHT 1 has the smallest id yet sorts last, because ids are compared just within one kind:
  // DATA 5, DATA 9, WEIGHT 1.
  const std::map<XBuf, int> table{{Buffer<WEIGHT>{1}, 0}, {Buffer<DATA>{9}, 1}, {data, 2}};
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.begin()->first, data);
  EXPECT_EQ(std::prev(table.end())->first, XBuf(Buffer<WEIGHT>{1}));
}

}  // namespace
}  // namespace ruvo::compile::buffer
