#pragma once
// Generated pieces of code with a flat solution, for checking the replay on
// many shapes and for timing it: super convolutions of 1 to 4 accumulating
// convolutions, each convolution with a tile load and a weight load of its
// own, closed by an act that now and then also reads an earlier act's tile;
// every other act's tile is stored. Every load is read. Units are dealt
// round robin; an act runs on the act unit that serves its convolution unit.
// The same seed gives the same code.

#include <cstdint>
#include <random>
#include <vector>

#include "virtual/scheduling/solution_builder.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::testing {

inline SolutionBuilder GenerateCode(const vyn::Arch& arch, size_t instructions, uint64_t seed) {
  std::mt19937_64 engine(seed);
  const auto draw = [&engine](uint64_t n) { return static_cast<int32_t>(engine() % n); };
  SolutionBuilder b(arch.data_mem_banks, arch.weight_mem_banks);
  const int32_t per_act = schedule::CountPerAct(arch, Module::CONVOLUTION);
  uint32_t next_buffer = 0;
  int32_t next_conv_unit = 0, next_tile_unit = 0, next_weight_unit = 0, next_store_unit = 0;
  std::vector<buffer::Buffer<buffer::DATA>> act_tiles;

  while (b.code.size() < instructions) {
    const int32_t unit = next_conv_unit++ % arch.convolution_unit_count;
    const int32_t side = draw(2) == 0 ? 4 : 8;
    const int32_t kernel = draw(2) == 0 ? 1 : 3;
    buffer::Buffer<buffer::ACC> acc{};
    for (int32_t k = 0, convs = 1 + draw(4); k < convs; ++k) {
      const buffer::Buffer<buffer::DATA> tile{++next_buffer};
      const buffer::Buffer<buffer::WEIGHT> weights{++next_buffer};
      b.LoadTile(tile, side + kernel - 1, side + kernel - 1,
                 next_tile_unit++ % arch.tile_load_unit_count);
      b.LoadWeight(weights, 8 * kernel * kernel, next_weight_unit++ % arch.weight_load_unit_count);
      const buffer::Buffer<buffer::ACC> dest{++next_buffer};
      b.Conv(dest, tile, weights, unit, side, kernel, acc);
      acc = dest;
    }
    const buffer::Buffer<buffer::DATA> out{++next_buffer};
    const bool residual = !act_tiles.empty() && draw(4) == 0;
    b.Act(out, acc, side, unit / per_act,
          residual ? act_tiles[static_cast<size_t>(draw(act_tiles.size()))]
                   : buffer::Buffer<buffer::DATA>{});
    if (act_tiles.size() % 2 == 0) {
      b.Store(out, side, side, next_store_unit++ % arch.tile_store_unit_count);
    }
    act_tiles.push_back(out);
  }
  return b;
}

}  // namespace ruvo::compile::testing
