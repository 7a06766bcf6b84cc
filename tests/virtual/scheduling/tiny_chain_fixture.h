#pragma once
// The smallest code that keeps every unit kind busy: a tile load T and a
// weight load W feed a 3x3 convolution C, whose accumulator an act R turns
// into a tile that a store S writes out. On the tiny-chain architecture
// (channels 16, a_width 8, axi_data_width 64: two beats per pixel) the
// latencies {module, data} are T {32, 1}, W {128, 1}, C {254, 46},
// R {62, 5}, S {32, 0}. C and R form super convolution 1 in group 1.

#include <vector>

#include "support/test_arch.h"
#include "support/virtual_code_builders.h"
#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::compile::testing {

// One unit of each kind and no depthwise unit; 4 data banks, 2 weight banks.
inline vyn::Arch TinyChainArch(vyn::Arch::MemoryPorting porting = vyn::Arch::TrueDual) {
  vyn::Arch arch = vyn::testing_arch::SmallArch({1, 0, 1, 1, 1, 1});
  arch.channels = 16;
  arch.axi_data_width = 64;
  arch.memory_porting = porting;
  return arch;
}

struct TinyChain {
  TinyChain() {
    instructions::LoadTile load = LoadTileInto(tile);
    load.h = 4;
    load.w = 4;
    instructions::LoadWeight weight_load = LoadWeightInto(weights);
    weight_load.count = 64;
    instructions::Convolution conv = ConvInto(acc, tile);
    conv.weight_buf = weights;
    conv.toh = 4;
    conv.tow = 4;
    conv.kh = 3;
    conv.kw = 3;
    instructions::ActRegular act = ActInto(out, acc);
    act.i0H = 4;
    act.i0W = 4;
    instructions::StoreTile store = StoreOf(out);
    store.h = 4;
    store.w = 4;
    code.Add(load, t).Add(weight_load, w).Add(conv, c).Add(act, r).Add(store, s);

    super_convs[1] = schedule::SuperConv{1, Module::CONVOLUTION, {c}, {r}, 1};
    groups[1] = schedule::SuperConvGroup{1, Module::CONVOLUTION, {1}};
    comp_traits.set_empty_key(instructions::InstrId{0});
    comp_traits[c] = schedule::CompTraits{1};
    comp_traits[r] = schedule::CompTraits{1};
  }

  std::vector<instructions::InstrId> Priority() const { return {t, w, c, r, s}; }

  // What the scheduler's first solution becomes once flattened: every
  // instruction on unit 0 of its kind, C and R in the compute order, one
  // instance per buffer, the two tiles in data banks 0 and 1.
  schedule::Solution FlattenedSolution() const {
    schedule::Solution solution;
    solution.non_conv_unit_of[t] = Unit{Module::LOAD_TILE, 0};
    solution.non_conv_unit_of[w] = Unit{Module::LOAD_WEIGHT, 0};
    solution.non_conv_unit_of[c] = Unit{Module::CONVOLUTION, 0};
    solution.non_conv_unit_of[r] = Unit{Module::ACT, 0};
    solution.non_conv_unit_of[s] = Unit{Module::STORE_TILE, 0};
    solution.super_conv_unit_of[1] = Unit{Module::CONVOLUTION, 0};
    solution.super_conv_order[1] = {c};
    solution.compute_order = {c, r};
    for (const buffer::XBuf buf : {buffer::XBuf(tile), buffer::XBuf(weights), buffer::XBuf(acc),
                                   buffer::XBuf(out)}) {
      solution.instances_of[buf] = {0};
    }
    solution.bank_of[schedule::BufInstance{tile, 0}] = {Memory::DATA_M, 0};
    solution.bank_of[schedule::BufInstance{out, 0}] = {Memory::DATA_M, 1};
    solution.bank_of[schedule::BufInstance{weights, 0}] = {Memory::WEIGHT_M, 0};
    return solution;
  }

  const instructions::InstrId t = Id(0, 1), w = Id(0, 2), c = Id(0, 3), r = Id(0, 4), s = Id(0, 5);
  const buffer::Buffer<buffer::DATA> tile = D(0, 1), out = D(0, 2);
  const buffer::Buffer<buffer::WEIGHT> weights = W(0, 1);
  const buffer::Buffer<buffer::ACC> acc = A(0, 1);
  CodeBuilder code;
  schedule::SuperConvTable super_convs;
  schedule::SuperConvGroupTable groups;
  schedule::CompTraitsTable comp_traits;
};

}  // namespace ruvo::compile::testing
