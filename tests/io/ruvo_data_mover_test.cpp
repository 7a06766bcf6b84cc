#include "io/ruvo_data_mover.h"
#include "support/refusal.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ruvo {
namespace {

const std::vector<ir::QuantizationParameter> kHalfAt128{{0.5f, 128}};

TEST(RuvoInputDataMoverQtz, QuantisesRoundingHalvesAwayAndSaturates) {
  // x / 0.5 + 128: 1.25 -> 130.5 -> 131; 70 -> 268 and 300 -> 728 saturate.
  std::vector<float> in{1.25f, -64.0f, 70.0f, -70.0f, 0.0f, NAN, 300.0f, -0.25f};
  RuvoInputDataMoverQtz<uint8_t> mover(in.size(), kHalfAt128);
  const auto* q = static_cast<const uint8_t*>(mover.MoveInputData(in.data(), 0));
  EXPECT_EQ(std::vector<uint8_t>(q, q + in.size()),
            (std::vector<uint8_t>{131, 0, 255, 0, 128, 128, 255, 128}));
}

TEST(RuvoInputDataMoverQtz, SignedFormSaturatesAndHonoursTheFloatOffset) {
  std::vector<float> in{99.0f, -129.0f, 127.6f, -2.5f};
  RuvoInputDataMoverQtz<int8_t> mover(3, {{1.0f, 0}});
  const auto* q = static_cast<const int8_t*>(mover.MoveInputData(in.data(), 1));
  EXPECT_EQ(std::vector<int8_t>(q, q + 3), (std::vector<int8_t>{-128, 127, -3}));
}

TEST(RuvoInputDataMoverQtz, LargeInputsRoundAsRoundfDoes) {
  // Halves, their float neighbours and the zeros around every step from
  // -130 to 130, far more than one thread moves alone.
  std::vector<float> in;
  for (int32_t k = -2600; k <= 2600; ++k) {
    const float v = static_cast<float>(k) / 20.0f;
    for (const float x : {v, std::nextafter(v, -1000.0f), std::nextafter(v, 1000.0f), -v}) {
      for (int rep = 0; rep < 4; ++rep) in.push_back(x);
    }
  }
  ASSERT_GT(in.size(), 65536u);
  RuvoInputDataMoverQtz<int8_t> mover(in.size(), {{1.0f, 0}});
  const auto* q = static_cast<const int8_t*>(mover.MoveInputData(in.data(), 0));
  for (size_t i = 0; i < in.size(); ++i) {
    const float want = std::fmin(std::fmax(std::roundf(in[i]), -128.0f), 127.0f);
    ASSERT_EQ(q[i], static_cast<int8_t>(want)) << in[i];
  }
}

TEST(RuvoInputDataMoverQtz, InfinitiesAndHugeValuesSaturate) {
  std::vector<float> in{INFINITY, -INFINITY, 1e30f, -1e30f, 3e9f, -NAN};
  RuvoInputDataMoverQtz<int8_t> mover(in.size(), {{1.0f, 5}});
  const auto* q = static_cast<const int8_t*>(mover.MoveInputData(in.data(), 0));
  EXPECT_EQ(std::vector<int8_t>(q, q + in.size()), (std::vector<int8_t>{127, -128, 127, -128, 127, 5}));
}

TEST(RuvoInputDataMoverQtz, EmptyTensorTouchesNoInput) {
  RuvoInputDataMoverQtz<uint8_t> mover(0, kHalfAt128);
  EXPECT_NO_FATAL_FAILURE(mover.MoveInputData(nullptr, 0));
}

TEST(RuvoOutputDataMoverQtz, DequantisesItsStagedBytes) {
  RuvoOutputDataMoverQtz mover(2, kHalfAt128);
  auto* staged = static_cast<uint8_t*>(*mover.GetDataMoverPtr());
  staged[0] = 131;
  staged[1] = 200;
  std::vector<float> out(2, -1.0f);
  mover.MoveOutputData(out.data(), 0);
  EXPECT_EQ(out, (std::vector<float>{1.5f, 36.0f}));
}

TEST(RuvoOutputDataMoverQtz, ZeroPointsAtTheIntegerLimitsDoNotWrap) {
  for (const int32_t zero_point : {INT32_MAX, INT32_MIN}) {
    RuvoOutputDataMoverQtz<int8_t> mover(2, {{1.0f, zero_point}});
    auto* staged = static_cast<int8_t*>(*mover.GetDataMoverPtr());
    staged[0] = -128;
    staged[1] = 127;
    std::vector<float> out(2);
    mover.MoveOutputData(out.data(), 0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(out[i], static_cast<float>(int64_t{staged[i]} - zero_point)) << zero_point;
    }
  }
}

TEST(RuvoDataMover, PassThroughFormsCopyNothing) {
  RuvoInputDataMover in;
  uint8_t bytes[8] = {};
  EXPECT_EQ(in.MoveInputData(bytes, 3), bytes + 3);
  RuvoOutputDataMover out;
  EXPECT_FALSE(out.GetDataMoverPtr().has_value());
}

TEST(RuvoDataMoverDeathTest, RefusesPerChannelParameters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { RuvoOutputDataMoverQtz(4, {{0.5f, 1}, {0.5f, 2}}); }),
              ::testing::ContainsRegex("Only per tensor quant/dequant allowed"));
}

}  // namespace
}  // namespace ruvo
