#pragma once
// The channel-group layout of a model tensor in the accelerator's external
// data image: the caller's pixels (batch, row, column, channel, channels
// fastest) are split into groups of G channels, and each group is stored
// batch by batch as rows of G-byte pixels, lanes past the last channel 0.
// Inputs use G = min(c, lanes), so a narrow input carries no filler; outputs
// use G = lanes.

#include <cstdint>
#include <optional>
#include <span>

namespace ruvo {

// The four leading dims of a tensor's shape.
struct NchwDims {
  int64_t n = 0;
  int64_t c = 0;
  int64_t h = 0;
  int64_t w = 0;
};

// The group width of a model input of `channels` channels; an output's is
// `lanes` itself.
int64_t InputGroupWidth(int64_t channels, int64_t lanes);

// n * RoundUpTo(c, group) * h * w: the bytes the layout takes; empty when the
// count does not fit in 64 bits. Dims must not be negative and group must be
// at least 1 unless the tensor is empty (std::invalid_argument otherwise).
std::optional<int64_t> ChannelGroupBytes(const NchwDims& dims, int64_t group);

// Lays `pixels` (n * c * h * w bytes) out into `area`, which must hold
// ChannelGroupBytes bytes.
void WriteChannelGroups(const uint8_t* pixels, const NchwDims& dims, int64_t group,
                        std::span<uint8_t> area);

// The inverse: the channel bytes of `area` into `pixels`, filler lanes skipped.
void ReadChannelGroups(std::span<const uint8_t> area, const NchwDims& dims, int64_t group,
                       uint8_t* pixels);

}  // namespace ruvo
