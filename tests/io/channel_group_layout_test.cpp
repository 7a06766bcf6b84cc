#include "io/channel_group_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace ruvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Pixels numbered from 1, channels fastest.
Bytes Pixels(size_t count) {
  Bytes p(count);
  for (size_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>(i + 1);
  return p;
}

TEST(ChannelGroupLayout, GroupsPixelsAndFillsTheLastGroup) {
  struct Case {
    const char* name;
    NchwDims dims;
    int64_t group;
    Bytes image;
  };
  const Case kCases[] = {
      // 3 channels in one group of 3: the pixels as they are.
      {"narrow input", {1, 3, 1, 2}, 3, {1, 2, 3, 4, 5, 6}},
      // 3 channels in a group of 4 lanes: a filler lane per pixel.
      {"output lanes", {1, 3, 1, 2}, 4, {1, 2, 3, 0, 4, 5, 6, 0}},
      // 5 channels in groups of 4 over two pixels: group 0 of both pixels,
      // then group 1 of both.
      {"two groups", {1, 5, 1, 2}, 4, {1, 2, 3, 4, 6, 7, 8, 9, 5, 0, 0, 0, 10, 0, 0, 0}},
      // Two batches of one pixel of 2 channels in groups of 1.
      {"batches", {2, 2, 1, 1}, 1, {1, 2, 3, 4}},
      {"empty", {1, 0, 2, 2}, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ChannelGroupBytes(c.dims, c.group), static_cast<int64_t>(c.image.size()));
    const Bytes pixels = Pixels(c.dims.n * c.dims.c * c.dims.h * c.dims.w);
    Bytes image(c.image.size(), 0xEE);
    WriteChannelGroups(pixels.data(), c.dims, c.group, image);
    EXPECT_EQ(image, c.image);

    // Reading back skips the filler lanes, so 0xEE in them never arrives.
    for (size_t i = 0; i < image.size(); ++i) {
      if (c.image[i] == 0) image[i] = 0xEE;
    }
    Bytes back(pixels.size());
    ReadChannelGroups(image, c.dims, c.group, back.data());
    EXPECT_EQ(back, pixels);
  }
}

TEST(ChannelGroupLayout, SizesAndRefusals) {
  EXPECT_EQ(InputGroupWidth(3, 16), 3);
  EXPECT_EQ(InputGroupWidth(20, 16), 16);
  EXPECT_EQ(ChannelGroupBytes({1, 20, 2, 2}, 16), 128);
  EXPECT_EQ(ChannelGroupBytes({int64_t{1} << 40, 16, 1 << 20, 1 << 20}, 16), std::nullopt);
  EXPECT_THROW(ChannelGroupBytes({1, -1, 1, 1}, 16), std::invalid_argument);
  EXPECT_THROW(ChannelGroupBytes({1, 3, 1, 1}, 0), std::invalid_argument);
}

}  // namespace
}  // namespace ruvo
