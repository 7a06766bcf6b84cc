// Data effects of the transfer instructions: tiles between the external data
// image and the data memory, weights from the external weight image.

#include <iostream>
#include <stdexcept>

#include "sim/simulator.h"
#include "virtual/tile.h"

namespace ruvo::sim::detail {

template <class Set>
void Simulator::Execute(const vyn::Unit& unit, const vyn::BasicLoadTile<Set>& r,
                        const debug::Location& loc) {
  auto trace = OpenTrace(unit, true);
  const uint32_t channels = arch_.channels;
  const uint32_t pitch = r.local_stride != 0 ? r.local_stride : r.tile_width;
  // The encoder sends 0 for a tile that fills every lane.
  const uint32_t depth = r.tile_depth != 0 ? r.tile_depth : channels;
  const uint32_t merge = arch_.data_row_merge;
  const bool compare = !reference_data_.empty() && !loc.skip_check;
  int64_t compared = 0;
  for (uint32_t h = 0; h < r.tile_height; ++h) {
    const uint32_t row = h * pitch;
    for (uint32_t w = 0; w < r.tile_width; ++w) {
      const uint64_t base = r.ddr_offset + uint64_t{depth} * (uint64_t{h} * r.stride + w);
      for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t k = r.duplicate ? c % merge : c;
        const uint8_t value = k < depth ? ext_data_.at(base + k) : 0;
        if (c < depth && compare) {
          CompareLoaded(loc, depth, r.stride, h, w, c, value, compared);
          ++compared;
        }
        for (uint32_t a : r.local_addr) data_mem_.at(c).at(uint64_t{a} + row + w) = value;
        trace.DoIt(static_cast<int>(c), row + w, int32_t{value});
      }
    }
  }
}

template <class Set>
void Simulator::Execute(const vyn::Unit& unit, const vyn::BasicStoreTile<Set>& r,
                        const debug::Location& /*loc*/) {
  auto trace = OpenTrace(unit, true);
  const uint32_t channels = arch_.channels;
  const uint32_t pitch = r.local_stride != 0 ? r.local_stride : r.tile_width;
  for (uint32_t h = 0; h < r.tile_height; ++h) {
    for (uint32_t w = 0; w < r.tile_width; ++w) {
      const uint64_t local = uint64_t{r.local_addr} + uint64_t{h} * pitch + w;
      const uint64_t base = r.ddr_offset + uint64_t{channels} * (uint64_t{h} * r.stride + w);
      for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t value = data_mem_.at(c).at(local);
        ext_data_.at(base + c) = value;
        trace.DoIt(static_cast<int>(c), w + r.tile_width * h, value);
      }
    }
  }
}

template <class Set>
void Simulator::Execute(const vyn::Unit& unit, const vyn::BasicLoadWeight<Set>& r,
                        const debug::Location& /*loc*/) {
  auto trace = OpenTrace(unit, true);
  const uint32_t channels = arch_.channels;
  for (uint32_t i = 0; i < r.count; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      const auto value = ext_weights_.at(r.ddr_offset + uint64_t{channels} * i + c);
      for (uint32_t d : r.dest_addr) weight_mem_.at(c).at(uint64_t{d} + i) = static_cast<int8_t>(value);
      trace.DoIt(static_cast<int>(c), i, value);
    }
  }
}

bool Simulator::CheckChannel(int c, const debug::Location& loc) const {
  const auto& dims = reference_shapes_.at(loc.tensor.id).shape;
  return int64_t{c} + int64_t{loc.channel_block} * arch_.channels < dims.at(1);
}

void Simulator::CompareLoaded(const debug::Location& loc, uint32_t depth, uint32_t stride,
                              uint32_t h, uint32_t w, uint32_t c, uint8_t got, int64_t earlier) const {
  const auto* reference = static_cast<const uint8_t*>(reference_data_.at(loc.tensor.id));
  if (!CheckChannel(static_cast<int>(c), loc)) return;
  const auto& dims = reference_shapes_.at(loc.tensor.id).shape;
  const int64_t d1 = dims.at(1), d2 = dims.at(2), d3 = dims.at(3);
  const auto& tile = loc.deps.otile;
  const int64_t index =
      loc.batch * d1 * d2 * d3 +
      int64_t{depth} * (loc.channel_block * d2 * d3 + (tile.start_y + loc.y_offset) * d3 +
                        tile.start_x + loc.x_offset + int64_t{h} * stride + w) +
      c;
  const auto size = ReferenceBytes(loc.tensor.id, depth);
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

int64_t Simulator::ReferenceBytes(const std::string& id, int64_t block) const {
  const auto& dims = reference_shapes_.at(id).shape;
  int64_t size = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    int64_t d = dims[i];
    if (i == 1 && d > 0) d = (d + block - 1) / block * block;
    if (d < 0 || __builtin_mul_overflow(size, d, &size)) {
      throw std::out_of_range("Reference shape of " + id + " has no byte count");
    }
  }
  return size;
}

template void Simulator::Execute(const vyn::Unit&, const vyn::BasicLoadTile<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicLoadTile<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicStoreTile<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&,
                                 const vyn::BasicStoreTile<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&, const vyn::BasicLoadWeight<vyn::VynSet>&,
                                 const debug::Location&);
template void Simulator::Execute(const vyn::Unit&,
                                 const vyn::BasicLoadWeight<vyn::olvet1::Olvet1Set>&,
                                 const debug::Location&);

}  // namespace ruvo::sim::detail
