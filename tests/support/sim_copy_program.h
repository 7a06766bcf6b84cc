#pragma once
// A one-subgraph simulator program that copies a 1 x 3 x 2 x 2 input (scale
// 0.5, zero point 10, at offset 0) to an output alike at offset 64: a tile
// load, a read-after-write semaphore, a tile store. It runs 9 cycles on T16.

#include "artefact/sim_function.h"
#include "vyn/ip-api/instructions.h"

namespace ruvo::testing {

struct CopyProgram {
  vyn::LoadTile load;
  vyn::StoreTile store;
  sim::SimIoArea input{false, 0, 0, {1, 3, 2, 2}, {{0.5f, 10}}};
  sim::SimIoArea output{false, 1, 64, {1, 3, 2, 2}, {{0.5f, 10}}};

  CopyProgram() {
    const vyn::Sema loaded{{vyn::Mod::LoadTile, 0}, {vyn::Mod::StoreTile, 0}, vyn::Mem::DataMem,
                           vyn::DepType::RAW};
    load.local_addr = {0};
    load.tile_height = load.tile_width = 2;
    load.tile_depth = 3;
    load.stride = 2;
    load.incs[loaded] = true;
    store.ddr_offset = 64;
    store.tile_height = store.tile_width = 2;
    store.stride = 2;
    store.decs[loaded] = true;
  }

  sim::Function Function() const {
    sim::Function f;
    auto& sub = f.subfunctions.emplace_back();
    sub.code[{vyn::Mod::LoadTile, 0}].push_back({load, {}});
    sub.code[{vyn::Mod::StoreTile, 0}].push_back({store, {}});
    sub.inputs = {input};
    sub.outputs = {output};
    return f;
  }
};

}  // namespace ruvo::testing
