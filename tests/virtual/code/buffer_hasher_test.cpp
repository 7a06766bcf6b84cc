#include "virtual/code/buffer_hasher.h"

#include <gtest/gtest.h>

#include "support/virtual_code_builders.h"

namespace ruvo::compile {
namespace {

TEST(Hasher, TheKindTakesPartInTheBufferHash) {
  // The golden-ratio combination of the kind index, then of the id.
  EXPECT_EQ(Hasher()(buffer::Buffer<buffer::DATA>{5}), 0x28cd94bfd5u);
  EXPECT_EQ(Hasher()(buffer::Buffer<buffer::WEIGHT>{5}), 0x28cd94bf16u);
  EXPECT_EQ(Hasher()(buffer::Buffer<buffer::DATA>{1}), 175247769553u);
  EXPECT_EQ(Hasher()(buffer::Buffer<buffer::WEIGHT>{1}), 175247769362u);
}

}  // namespace
}  // namespace ruvo::compile
