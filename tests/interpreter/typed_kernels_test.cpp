#include "interpreter/typed_kernels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/refusal.h"
#include "support/tensor_shapes.h"

namespace ruvo::execute::interpreter {
namespace {

using ruvo::testing::Shape4;

TEST(TypedKernels, ClipLimitsAboveThenBelow) {
  const std::vector<uint8_t> in = {0, 7, 200};
  std::vector<uint8_t> out(3);
  Clip<uint8_t>(out.data(), in.data(), 3, 10, 5);  // min above max: min wins
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 10, 10}));
  Clip<uint8_t>(out.data(), in.data(), 3, 2, 100);
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 7, 100}));
  const std::vector<float> f = {NAN, -3.0f, 0.5f};
  std::vector<float> fo(3);
  Clip(fo.data(), f.data(), 3, -1.0f, 1.0f);
  EXPECT_EQ(fo, (std::vector<float>{-1.0f, -1.0f, 0.5f}));
}

TEST(TypedKernels, CastKeepsLowBits) {
  const std::vector<int32_t> wide = {300, -1, 5};
  std::vector<uint8_t> narrow(3);
  Cast(narrow.data(), wide.data(), 3);
  EXPECT_EQ(narrow, (std::vector<uint8_t>{44, 255, 5}));
  const std::vector<int64_t> acc = {200, -129};
  std::vector<int8_t> s8(2);
  Cast(s8.data(), acc.data(), 2);
  EXPECT_EQ(s8, (std::vector<int8_t>{-56, 127}));
  const std::vector<uint8_t> bytes = {255};
  int32_t widened = 0;
  Cast(&widened, bytes.data(), 1);
  EXPECT_EQ(widened, 255);
}

TEST(TypedKernels, PadValueConversions) {
  const std::vector<int8_t> one = {9};
  std::vector<int8_t> out(9);
  Pad(out.data(), one.data(), Shape4(1, 1, 1, 1), Shape4(1, 1, 3, 3), {1, 1, 1, 1}, -1.5);
  EXPECT_EQ(out, (std::vector<int8_t>{-1, -1, -1, -1, 9, -1, -1, -1, -1}));
  const std::vector<uint8_t> u = {9};
  std::vector<uint8_t> uo(2);
  Pad(uo.data(), u.data(), Shape4(1, 1, 1, 1), Shape4(1, 1, 1, 2), {0, 0, 1, 0}, 3.99);
  EXPECT_EQ(uo, (std::vector<uint8_t>{3, 9}));
  // Beyond the int32 range the value saturates before it is cut to 8 bits.
  Pad(uo.data(), u.data(), Shape4(1, 1, 1, 1), Shape4(1, 1, 1, 2), {0, 0, 1, 0}, 1e12);
  EXPECT_EQ(uo, (std::vector<uint8_t>{255, 9}));
  const std::vector<float> f = {1, 2};
  std::vector<float> fo(4);
  Pad(fo.data(), f.data(), Shape4(1, 1, 1, 2), Shape4(1, 1, 2, 2), {0, 0, 0, 0}, 0.25);
  EXPECT_EQ(fo, (std::vector<float>{1, 2, 0.25f, 0.25f}));
}

TEST(TypedKernels, PadBufWritesOnlyTheInterior) {
  const std::vector<uint8_t> in = {1, 2, 3, 4, 5, 6, 7, 8};  // (1, 2, 2, 2)
  std::vector<uint8_t> padded(2 * 3 * 4, 77);                // top 1, right 2
  PadBuf(in.data(), padded.data(), {1, 2, 2, 2}, ir::Padding{1, 0, 0, 2});
  const std::vector<uint8_t> want = {77, 77, 77, 77, 1, 2, 77, 77, 3, 4, 77, 77,
                                     77, 77, 77, 77, 5, 6, 77, 77, 7, 8, 77, 77};
  EXPECT_EQ(padded, want);
}

TEST(TypedKernels, BiasAddWrapsBeforeWidening) {
  const std::vector<int32_t> in = {std::numeric_limits<int32_t>::max(), 5, 6, -7};
  const std::vector<int32_t> bias = {1, -10};
  std::vector<int64_t> out(4);
  BiasAdd(out.data(), in.data(), bias.data(), Shape4(1, 2, 1, 2));
  EXPECT_EQ(out, (std::vector<int64_t>{std::numeric_limits<int32_t>::min(), 6, -4, -17}));
}

TEST(TypedKernels, LoopsRefuseBadShapesAndBuffers) {
  int64_t out[8];
  const int32_t in[8] = {};
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] {
                BiasAdd(out, in, in, ir::Shape{{2, 2, 2}, 3, 8});
              }),
              ::testing::HasSubstr("Only 4 dim output supported"));
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] {
                ForEachOutputElement(static_cast<int*>(nullptr), 0, [](uint64_t) { return 0; });
              }),
              ::testing::HasSubstr("Check failed: output "));
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Clip<int32_t>(nullptr, nullptr, 0, 0, 0); }),
              ::testing::HasSubstr("Check failed: input "));
}

}  // namespace
}  // namespace ruvo::execute::interpreter
