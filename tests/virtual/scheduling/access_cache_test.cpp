#include "virtual/scheduling/access_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::SizedBuffer;
using testing::A;
using testing::D;
using testing::Id;
using Pairs = std::vector<std::pair<XBuf, XBuf>>;

template <class T>
std::vector<T> Listed(std::span<const T> items) {
  return {items.begin(), items.end()};
}

// An instruction is read once; a touched one is read again, so a rewrite
// the cache missed would show its old buffers.
using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;

// Load 1 writes D1 (2 x 3) and the duplicates; convolution 2 reads D1 and
// accumulates A1 into A2.
Code LoadAndConv(std::vector<buffer::Buffer<buffer::DATA>> duplicates) {
  Code code(std::make_shared<instructions::IdGen>());
  instructions::LoadTile load = testing::LoadTileInto(D(0, 1));
  load.duplicates = std::move(duplicates);
  load.id = Id(0, 1);
  code.insertAt(load, code.end());
  instructions::Convolution conv = testing::ConvInto(A(0, 2), D(0, 1), A(0, 1));
  conv.id = Id(0, 2);
  code.insertAt(conv, code.end());
  return code;
}

TEST(AccessCache, ReadsAnInstructionAgainOnlyOnceTouched) {
  Code code = LoadAndConv({D(0, 2)});

  AccessCache cache;
  const AccessCache::Entry l = cache.Of(code, Id(0, 1));
  EXPECT_EQ(Listed(cache.Destinations(l)),
            (std::vector<SizedBuffer>{{D(0, 1), 6}, {D(0, 2), 6}}));
  EXPECT_EQ(Listed(cache.Apart(l)), (Pairs{{D(0, 1), D(0, 2)}}));
  const AccessCache::Entry c = cache.Of(code, Id(0, 2));
  EXPECT_EQ(Listed(cache.Sources(c)), (std::vector<XBuf>{A(0, 1), D(0, 1)}));
  const auto shared = cache.SharedStorage(c);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].buf, XBuf(A(0, 1)));
  EXPECT_EQ(shared[0].into, XBuf(A(0, 2)));
  EXPECT_TRUE(shared[0].chain);

  std::get<instructions::Convolution>(code(Id(0, 2))).data_buf = D(0, 2);
  EXPECT_EQ(Listed(cache.Sources(cache.Of(code, Id(0, 2)))),
            (std::vector<XBuf>{A(0, 1), D(0, 1)}));
  cache.Touch(Id(0, 2));
  EXPECT_EQ(Listed(cache.Sources(cache.Of(code, Id(0, 2)))),
            (std::vector<XBuf>{A(0, 1), D(0, 2)}));
  EXPECT_EQ(Listed(cache.Destinations(cache.Of(code, Id(0, 1)))),
            (std::vector<SizedBuffer>{{D(0, 1), 6}, {D(0, 2), 6}}));
}

// A touched instruction read again in the place of its old lists, or after
// every table when it grew, leaves what the others read alone.
TEST(AccessCache, ReadingAgainKeepsTheOtherEntries) {
  Code code = LoadAndConv({});
  AccessCache cache;
  cache.Of(code, Id(0, 1));
  cache.Of(code, Id(0, 2));
  const auto load_dests = [&] { return Listed(cache.Destinations(cache.Of(code, Id(0, 1)))); };
  const auto conv_sources = [&] { return Listed(cache.Sources(cache.Of(code, Id(0, 2)))); };

  // Grows: one destination more.
  std::get<instructions::LoadTile>(code(Id(0, 1))).duplicates = {D(0, 2), D(0, 3)};
  cache.Touch(Id(0, 1));
  EXPECT_EQ(load_dests(), (std::vector<SizedBuffer>{{D(0, 1), 6}, {D(0, 2), 6}, {D(0, 3), 6}}));
  EXPECT_EQ(conv_sources(), (std::vector<XBuf>{A(0, 1), D(0, 1)}));
  // As many: in place.
  std::get<instructions::Convolution>(code(Id(0, 2))).data_buf = D(0, 3);
  cache.Touch(Id(0, 2));
  EXPECT_EQ(conv_sources(), (std::vector<XBuf>{A(0, 1), D(0, 3)}));
  EXPECT_EQ(load_dests(), (std::vector<SizedBuffer>{{D(0, 1), 6}, {D(0, 2), 6}, {D(0, 3), 6}}));
  // Shrinks: in place, shorter.
  std::get<instructions::LoadTile>(code(Id(0, 1))).duplicates = {D(0, 3)};
  cache.Touch(Id(0, 1));
  EXPECT_EQ(load_dests(), (std::vector<SizedBuffer>{{D(0, 1), 6}, {D(0, 3), 6}}));
  EXPECT_EQ(Listed(cache.Apart(cache.Of(code, Id(0, 1)))), (Pairs{{D(0, 1), D(0, 3)}}));
  EXPECT_EQ(conv_sources(), (std::vector<XBuf>{A(0, 1), D(0, 3)}));
}

}  // namespace
}  // namespace ruvo::compile::schedule
