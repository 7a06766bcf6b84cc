// Data effects of the transfer instructions: tiles between the external data
// image and the data memory, weights from the external weight image.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "ir/tile.h"
#include "sim/byte_transpose.h"
#include "sim/cell_access.h"
#include "sim/simulator.h"

namespace ruvo::sim::detail {

namespace {

// Byte c of word i, from[i * pitch + c], into lane c at `at` + i, for lanes
// [0, lanes) and words below count: a transpose, eight by eight.
template <class T>
void ScatterWords(const uint8_t* from, uint64_t pitch, uint32_t count, uint32_t lanes,
                  std::vector<std::vector<T>>& memory, uint64_t at) {
  // Does no bounds checks, so callers must first prove both ranges. With 20 lanes and 18 words,
  // lanes 0 to 15 take words 0 to 15 in 8x8 blocks and words 16 and 17 byte by byte; lanes 16 to
  // 19 go through the last loop.
  uint32_t c0 = 0;
  for (; c0 + 8 <= lanes; c0 += 8) {
    uint32_t i0 = 0;
    for (; i0 + 8 <= count; i0 += 8) {
      uint64_t words[8];
      // Each word gathers eight neighbouring lanes of one source word; after the transpose it
      // holds eight successive bytes of one lane. memcpy lets both sides be unaligned, and the
      // copy back relies on T being one byte wide.
      for (int k = 0; k < 8; ++k) std::memcpy(&words[k], from + (i0 + k) * pitch + c0, 8);
      Transpose8x8(words);
      for (int k = 0; k < 8; ++k) std::memcpy(memory[c0 + k].data() + at + i0, &words[k], 8);
    }
    for (uint32_t c = c0; c < c0 + 8; ++c) {
      for (uint32_t i = i0; i < count; ++i) memory[c][at + i] = static_cast<T>(from[i * pitch + c]);
    }
  }
  for (uint32_t c = c0; c < lanes; ++c) {
    for (uint32_t i = 0; i < count; ++i) memory[c][at + i] = static_cast<T>(from[i * pitch + c]);
  }
}

}  // namespace

// Spreads pixels of depth bytes each over the lanes, in one of three ways. Whole rows are copied
// when nothing is traced or compared, the ranges fit and the destinations are disjoint. If only
// the last condition fails, the element loop runs unchecked; otherwise it runs with checks, trace
// and comparison.
template <class Set>
void Machine::Execute(const vyn::Unit& unit, const vyn::BasicLoadTile<Set>& r,
                      const debug::Location& loc) {
  auto trace = OpenTrace(unit, true);
  const uint32_t channels = arch_.channels;
  // A local stride of 0 means the rows lie packed in the lane.
  const uint32_t pitch = r.local_stride != 0 ? r.local_stride : r.tile_width;
  // The encoder sends 0 for a tile that fills every lane.
  const uint32_t depth = r.tile_depth != 0 ? r.tile_depth : channels;
  const uint32_t merge = arch_.data_row_merge;
  const bool compare = !reference_data_.empty() && !loc.skip_check;
  // The argument's type carries the choice as a compile-time constant, so the unchecked
  // instantiation contains neither the trace nor the comparison.
  const auto run = [&](auto checked) {
    constexpr bool kChecked = decltype(checked)::value;
    int64_t compared = 0;
    for (uint32_t h = 0; h < r.tile_height; ++h) {
      const uint32_t row = h * pitch;
      for (uint32_t w = 0; w < r.tile_width; ++w) {
        // The stride counts pixels, not bytes: depth 16, stride 10, h 2 and w 3 give 16 * 23 = 368
        // bytes past ddr_offset.
        const uint64_t base = r.ddr_offset + uint64_t{depth} * (uint64_t{h} * r.stride + w);
        for (uint32_t c = 0; c < channels; ++c) {
          // With duplicates, lane 11 under a merge of 8 takes byte 3. A byte index at or past the
          // depth gives zero without touching the image.
          const uint32_t k = r.duplicate ? c % merge : c;
          const uint8_t value = k < depth ? Cell<kChecked>(ext_data_, base + k) : 0;
          if constexpr (kChecked) {
            if (c < depth && compare) {
              CompareLoaded(loc, depth, r.stride, h, w, c, value, compared);
              ++compared;
            }
          }
          for (uint32_t a : r.local_addr) Cell<kChecked>(data_mem_[c], uint64_t{a} + row + w) = value;
          if constexpr (kChecked) trace.DoIt(static_cast<int>(c), row + w, int32_t{value});
        }
      }
    }
  };
  // For an empty tile the unsigned height - 1 or width - 1 would wrap, so the ranges below are not
  // computed.
  const bool empty = r.tile_height == 0 || r.tile_width == 0;
  const uint64_t last_row = empty ? 0 : uint64_t{r.tile_height - 1} * pitch;
  const uint64_t last_pixel = empty ? 0 : uint64_t{r.tile_height - 1} * r.stride + r.tile_width - 1;
  // Bytes fetched per pixel: depth 16 with duplicates and a merge of 8 reads only 8.
  const uint32_t read = std::min(depth, r.duplicate ? std::min(merge, channels) : channels);
  // The element loop computes its row offset in 32 bits, so a larger last_row must not take the
  // unchecked way. The bound on last_pixel keeps its product with the depth inside 64 bits.
  bool unchecked = !trace.enabled() && !compare && last_row <= UINT32_MAX && last_pixel <= UINT32_MAX;
  // Tests the last byte really read. Height 2, width 4, stride 10 and depth 16 give last pixel 13
  // and, with 16 bytes read, offset 223. Unread bytes of the last pixel may lie past the image.
  if (unchecked && !empty && read != 0) unchecked = Below(r.ddr_offset, depth * last_pixel + read - 1, ext_data_.size());
  for (uint32_t a : r.local_addr) {
    if (unchecked && !empty) unchecked = Below(a, last_row + r.tile_width - 1, data_mem_[0].size());
  }
  // Without duplicates, a tile row is a transpose of its pixels into the
  // lanes below the depth, and zeros in the rest. With them, the lanes below
  // the merge gather their byte of every pixel, or zeros past the depth, and
  // the others copy the row of their lane modulo the merge.
  if (unchecked && !Overlapping(r.local_addr, last_row + r.tile_width)) {
    const uint32_t gathered = std::min(merge, channels);
    for (uint32_t a : r.local_addr) {
      for (uint32_t h = 0; h < r.tile_height; ++h) {
        const uint64_t at = uint64_t{a} + uint64_t{h} * pitch;
        const uint8_t* pixels = ext_data_.data() + r.ddr_offset + uint64_t{depth} * h * r.stride;
        if (!r.duplicate) {
          ScatterWords(pixels, depth, r.tile_width, read, data_mem_, at);
          for (uint32_t c = read; c < channels; ++c) std::fill_n(data_mem_[c].begin() + at, r.tile_width, 0);
          continue;
        }
        for (uint32_t c = 0; c < gathered; ++c) {
          uint8_t* row = data_mem_[c].data() + at;
          if (c >= depth) {
            std::fill_n(row, r.tile_width, 0);
            continue;
          }
          for (uint32_t w = 0; w < r.tile_width; ++w) row[w] = pixels[uint64_t{w} * depth + c];
        }
        // Must follow the gathering loop, which has filled the source rows. These lanes exist only
        // when the merge is below the channel count, so source and target are different lanes.
        for (uint32_t c = gathered; c < channels; ++c) {
          std::memcpy(data_mem_[c].data() + at, data_mem_[c % merge].data() + at, r.tile_width);
        }
      }
    }
    return;
  }
  // Overlapping destinations end up here, where the element order of the writes is kept.
  if (unchecked) return run(Unchecked{});
  run(Checked{});
}

// The reverse of the tile load, from a single local address. Each pixel takes one byte from every
// lane, so pixels in the image are always as wide as the channel count.
template <class Set>
void Machine::Execute(const vyn::Unit& unit, const vyn::BasicStoreTile<Set>& r,
                      const debug::Location& /*loc*/) {
  auto trace = OpenTrace(unit, true);
  const uint32_t channels = arch_.channels;
  const uint32_t pitch = r.local_stride != 0 ? r.local_stride : r.tile_width;
  const auto run = [&](auto checked) {
    constexpr bool kChecked = decltype(checked)::value;
    for (uint32_t h = 0; h < r.tile_height; ++h) {
      for (uint32_t w = 0; w < r.tile_width; ++w) {
        const uint64_t local = uint64_t{r.local_addr} + uint64_t{h} * pitch + w;
        const uint64_t base = r.ddr_offset + uint64_t{channels} * (uint64_t{h} * r.stride + w);
        for (uint32_t c = 0; c < channels; ++c) {
          const uint8_t value = Cell<kChecked>(data_mem_[c], local);
          Cell<kChecked>(ext_data_, base + c) = value;
          // The trace numbers pixels as if rows were packed, whatever the pitch in the lane.
          if constexpr (kChecked) trace.DoIt(static_cast<int>(c), w + r.tile_width * h, value);
        }
      }
    }
  };
  const bool empty = r.tile_height == 0 || r.tile_width == 0;
  const uint64_t last_pixel = empty ? 0 : uint64_t{r.tile_height - 1} * r.stride + r.tile_width - 1;
  // Only the last local cell and the last image byte need testing, since the addresses grow with h
  // and w. An empty tile passes because its loops never run.
  const bool unchecked =
      !trace.enabled() && last_pixel <= UINT32_MAX &&
      (empty || (Below(r.local_addr, uint64_t{r.tile_height - 1} * pitch + r.tile_width - 1, data_mem_[0].size()) &&
                 Below(r.ddr_offset, channels * last_pixel + channels - 1, ext_data_.size())));
  if (unchecked) return run(Unchecked{});
  run(Checked{});
}

// Word i of the image holds one byte per lane: with 16 channels, byte 5 of word 2 sits at offset
// 37 and goes to lane 5 at i = 2 of each destination.
template <class Set>
void Machine::Execute(const vyn::Unit& unit, const vyn::BasicLoadWeight<Set>& r,
                      const debug::Location& /*loc*/) {
  auto trace = OpenTrace(unit, true);
  const uint32_t channels = arch_.channels;
  const auto run = [&](auto checked) {
    constexpr bool kChecked = decltype(checked)::value;
    for (uint32_t i = 0; i < r.count; ++i) {
      for (uint32_t c = 0; c < channels; ++c) {
        const auto value = Cell<kChecked>(ext_weights_, r.ddr_offset + uint64_t{channels} * i + c);
        // The cast keeps the bits and changes the reading: 0xFF is stored as -1.
        for (uint32_t d : r.dest_addr) Cell<kChecked>(weight_mem_[c], uint64_t{d} + i) = static_cast<int8_t>(value);
        if constexpr (kChecked) trace.DoIt(static_cast<int>(c), i, value);
      }
    }
  };
  bool unchecked = !trace.enabled();
  // A count of 0 skips the range tests, whose count - 1 would wrap; no weight is then read or
  // written.
  if (unchecked && r.count != 0) {
    unchecked = Below(r.ddr_offset, uint64_t{channels} * r.count - 1, ext_weights_.size());
    for (uint32_t d : r.dest_addr) unchecked = unchecked && Below(d, r.count - 1, weight_mem_[0].size());
  }
  if (unchecked && !Overlapping(r.dest_addr, r.count)) {
    for (uint32_t d : r.dest_addr) ScatterWords(ext_weights_.data() + r.ddr_offset, channels, r.count, channels, weight_mem_, d);
    return;
  }
  if (unchecked) return run(Unchecked{});
  run(Checked{});
}

// Tells whether a lane holds a real channel of the tensor. With 16 lanes, 20 channels and block 1,
// lanes 0 to 3 stand for channels 16 to 19; lane 4 would be channel 20 and is left out of the
// comparison.
bool Machine::CheckChannel(int c, const debug::Location& loc) const {
  const auto& dims = reference_shapes_.at(loc.tensor.id).shape;
  return int64_t{c} + int64_t{loc.channel_block} * arch_.channels < dims.at(1);
}

void Machine::CompareLoaded(const debug::Location& loc, uint32_t depth, uint32_t stride, uint32_t h,
                            uint32_t w, uint32_t c, uint8_t got, int64_t earlier) const {
  const auto* reference = static_cast<const uint8_t*>(reference_data_.at(loc.tensor.id));
  if (!CheckChannel(static_cast<int>(c), loc)) return;
  const auto& dims = reference_shapes_.at(loc.tensor.id).shape;
  const int64_t d1 = dims.at(1), d2 = dims.at(2), d3 = dims.at(3);
  const auto& tile = loc.deps.otile;
  // The reference is addressed by batch, channel block, row, column and then byte. In batch 0 with
  // depth 16 and d2 x d3 of 4 x 5, block 1, row 2, column 3 and c 4 give 16 * (20 + 10 + 3) + 4 =
  // 532.
  const int64_t index =
      loc.batch * d1 * d2 * d3 +
      int64_t{depth} * (loc.channel_block * d2 * d3 + (tile.start_y + loc.y_offset) * d3 +
                        tile.start_x + loc.x_offset + int64_t{h} * stride + w) +
      c;
  const auto size = ReferenceBytes(loc.tensor.id, depth);
  // The reference is a raw pointer without a length, so the index is held against the size derived
  // from the shape before it is read.
  if (index < 0 || index >= size) {
    throw std::out_of_range("Reference index " + std::to_string(index) + " beyond tensor " +
                            loc.tensor.id);
  }
  const uint8_t expected = reference[index];
  if (expected == got) return;
  std::cerr << "Output mismatch at " << earlier << ", reference: " << unsigned{expected}
            << ", got: " << unsigned{got} << '\n'
            << "Node (load tile): " << loc.tensor.id << ", tile: " << tile << ": (h=" << h
            << ", w= " << w << ", c=" << c << ")\n";
  throw std::runtime_error("Output mismatch found during execution");
}

// Counts bytes with dimension 1 rounded up to whole blocks: shape 1 x 20 x 4 x 5 with block 16
// counts 32 channels, so 640 bytes.
int64_t Machine::ReferenceBytes(const std::string& id, int64_t block) const {
  const auto& dims = reference_shapes_.at(id).shape;
  int64_t size = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    int64_t d = dims[i];
    if (i == 1 && d > 0) d = (d + block - 1) / block * block;
    // The builtin stores the product and reports overflow, so a negative dimension or a product
    // past 64 bits throws instead of yielding a false bound.
    if (d < 0 || __builtin_mul_overflow(size, d, &size)) {
      throw std::out_of_range("Reference shape of " + id + " has no byte count");
    }
  }
  return size;
}

// As the templates are defined in this source file, each instruction set needs its instantiation
// here to be linkable from elsewhere.
template void Machine::Execute(const vyn::Unit&, const vyn::BasicLoadTile<vyn::VynSet>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&, const vyn::BasicLoadTile<vyn::olvet1::Olvet1Set>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&, const vyn::BasicStoreTile<vyn::VynSet>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&, const vyn::BasicStoreTile<vyn::olvet1::Olvet1Set>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&, const vyn::BasicLoadWeight<vyn::VynSet>&,
                               const debug::Location&);
template void Machine::Execute(const vyn::Unit&,
                               const vyn::BasicLoadWeight<vyn::olvet1::Olvet1Set>&,
                               const debug::Location&);

}  // namespace ruvo::sim::detail
