/*
 * Checks act-unit output against the caller's reference bytes and stops the run at the first
 * difference. The constructor decides once whether there is anything to compare; Check then turns
 * a tile position into a reference index, reads that byte and compares it. The object only refers
 * to the machine and the location, so both must outlive it.
 */
#include "sim/output_check.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "ir/tile.h"
#include "sim/simulator.h"

namespace ruvo::sim::detail {

OutputCheck::OutputCheck(const Machine& s, const debug::Location& loc, bool signed_output,
                         bool with_offsets)
    : s_(s),
      loc_(loc),
      signed_(signed_output),
      with_offsets_(with_offsets),
      enabled_(!s.reference_data_.empty()) {}

void OutputCheck::Check(uint32_t h, uint32_t w, uint32_t c, int64_t out) {
  if (!enabled_) return;
  const std::string& id = loc_.tensor.id;
  const void* reference = s_.reference_data_.at(id);
  // The value is dropped; the lookup is there to throw when the shape is missing or has no channel
  // dimension.
  s_.reference_shapes_.at(id).shape.at(1);
  // Counted before the channel test, so the reported number includes skipped padding lanes.
  const int64_t n = compared_++;
  if (!s_.CheckChannel(static_cast<int>(c), loc_)) return;

  const auto& dims = loc_.tensor.shape.shape;
  const int64_t ct = dims.at(1), ht = dims.at(2), wt = dims.at(3);
  const int64_t channels = s_.arch_.channels;
  const auto& tile = loc_.deps.otile;
  // With 8 channels, a 4 by 4 image, batch 0, block 1 and a tile at the origin, offset is 8 * 16 =
  // 128, and element (1, 2, 3) lies at 128 + 8 * 6 + 3 = 179.
  const int64_t offset =
      loc_.batch * ct * ht * wt +
      channels * (loc_.channel_block * ht * wt + (int64_t{tile.start_y} + loc_.y_offset) * wt +
                  tile.start_x + loc_.x_offset);
  const int64_t index = offset + channels * (int64_t{h} * wt + w) + c;
  // The reference is a bare pointer without a length, so the bound must be tested before the read.
  if (index < 0 || index >= s_.ReferenceBytes(id, channels)) {
    throw std::out_of_range("Reference index " + std::to_string(index) + " beyond tensor " + id);
  }
  const auto byte = static_cast<const uint8_t*>(reference)[index];
  // Byte 0xFF is expected as -1 when signed and as 255 otherwise.
  const int64_t expected = signed_ ? int64_t{static_cast<int8_t>(byte)} : int64_t{byte};
  if (expected == out) return;
  std::cerr << "Output mismatch at " << n << ", reference: " << expected << ", got: " << out
            << '\n'
            << "Node: " << id << ", tile: " << tile << ": (h=" << h << ", w= " << w
            << ", c=" << c << ")\n";
  if (with_offsets_) std::cerr << "Node: offset: " << offset << ", ref_idx: " << index << '\n';
  throw std::runtime_error("Output mismatch found during execution");
}

}  // namespace ruvo::sim::detail
