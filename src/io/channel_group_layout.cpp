/*
 * Converts between channels-last pixels and grouped lanes, with ForEachLane as the single
 * definition of the order: batch, group, row, column, lane. The writer and the reader pass it
 * opposite copies, which keeps them inverse. Both first call CheckFits, whose size from
 * ChannelGroupBytes equals the number of positions the walk visits.
 */
#include "io/channel_group_layout.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ir/internal_check.h"

namespace ruvo {
namespace {

bool IsEmpty(const NchwDims& d) { return d.n == 0 || d.c == 0 || d.h == 0 || d.w == 0; }

// Visits every byte of the layout in image order with the pixel index of its
// channel, or -1 for a filler lane.
template <typename F>
void ForEachLane(const NchwDims& d, int64_t group, F&& lane) {
  // An empty tensor may come with a group of 0, which would never advance the group loop.
  if (IsEmpty(d)) return;
  int64_t position = 0;
  for (int64_t b = 0; b < d.n; ++b) {
    for (int64_t g = 0; g < d.c; g += group) {
      for (int64_t y = 0; y < d.h; ++y) {
        for (int64_t x = 0; x < d.w; ++x) {
          // With h = 2, w = 3 and c = 5, b = 1, y = 0, x = 2 gives 40. In groups of 4, the second
          // group then yields 44 followed by three fillers.
          const int64_t pixel = ((b * d.h + y) * d.w + x) * d.c;
          for (int64_t k = 0; k < group; ++k) {
            lane(position++, g + k < d.c ? pixel + g + k : -1);
          }
        }
      }
    }
  }
}

void CheckFits(const NchwDims& d, int64_t group, size_t area_bytes) {
  const std::optional<int64_t> bytes = ChannelGroupBytes(d, group);
  RUVO_CHECK(bytes.has_value() && static_cast<uint64_t>(*bytes) <= area_bytes)
      << "channel groups of " << group << " lanes do not fit the " << area_bytes << "-byte area";
}

}  // namespace

int64_t InputGroupWidth(int64_t channels, int64_t lanes) { return std::min(channels, lanes); }

std::optional<int64_t> ChannelGroupBytes(const NchwDims& d, int64_t group) {
  if (d.n < 0 || d.c < 0 || d.h < 0 || d.w < 0) {
    throw std::invalid_argument("Channel groups of a tensor with a negative dim");
  }
  if (IsEmpty(d)) return 0;
  if (group < 1) {
    throw std::invalid_argument("Channel groups of " + std::to_string(group) + " lanes");
  }
  // Rounds the group count up without a sum that could overflow: 5 channels in groups of 4 give 4
  // / 4 + 1 = 2. This needs c to be at least 1, which the empty check ensures.
  int64_t bytes = (d.c - 1) / group + 1;
  for (const int64_t factor : {group, d.n, d.h, d.w}) {
    // Every factor is at least 1 here, so a partial product that overflows means the total does
    // too.
    if (__builtin_mul_overflow(bytes, factor, &bytes)) return std::nullopt;
  }
  return bytes;
}

void WriteChannelGroups(const uint8_t* pixels, const NchwDims& dims, int64_t group,
                        std::span<uint8_t> area) {
  CheckFits(dims, group, area.size());
  ForEachLane(dims, group, [&](int64_t position, int64_t channel) {
    area[position] = channel < 0 ? 0 : pixels[channel];
  });
}

void ReadChannelGroups(std::span<const uint8_t> area, const NchwDims& dims, int64_t group,
                       uint8_t* pixels) {
  CheckFits(dims, group, area.size());
  ForEachLane(dims, group, [&](int64_t position, int64_t channel) {
    if (channel >= 0) pixels[channel] = area[position];
  });
}

}  // namespace ruvo
