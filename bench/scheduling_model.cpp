// The scheduling model on generated codes of 5k and 20k instructions: blocks
// of a weight load, a tile load, a convolution, an act writing its tile and
// one duplicate, and a store, with spans that let neighbouring blocks
// overlap. Times the buffer ledger, the colouring of its data graph, the
// duplicate banks and the schedule split, each with the peak resident size
// after it (the split walks the data flow back from each piece instead of
// holding a transitive closure, which would grow with the square of the
// code).

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "virtual/code/buffer_accesses.h"
#include "virtual/code/code.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/assign_banks.h"
#include "virtual/scheduling/span_table.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/code_partitioning.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/solution.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo;
using namespace ruvo::compile;
using instructions::InstrId;

struct Generated {
  instructions::CodeEmitter<instructions::VirtualInstruction> code{
      std::make_shared<instructions::IdGen>()};
  schedule::SpanTable spans;
  schedule::Solution solution;
  schedule::SuperConvTable super_convs;
  schedule::SuperConvGroupTable groups;
  schedule::CompTraitsTable traits;
  int64_t makespan = 0;
};

Generated Generate(int32_t blocks) {
  Generated g;
  g.traits.set_empty_key(InstrId{0});
  auto& ids = *g.code.id_gen();
  const auto add = [&](auto record, int64_t start, int64_t end) {
    record.id = ids.NewInstrId();
    g.code.insertAt(record, g.code.end());
    g.spans[record.id] = schedule::Span(start, end);
    g.makespan = std::max(g.makespan, end + 1);
    for (const buffer::XBuf& buf :
         instructions::GetDestinations(instructions::VirtualInstruction(record))) {
      g.solution.instances_of[buf] = {0};
    }
    return record.id;
  };
  for (int32_t b = 0; b < blocks; ++b) {
    const int64_t t = 8 * int64_t{b};
    instructions::LoadWeight weights;
    weights.dest = ids.NewBuffer<buffer::WEIGHT>();
    weights.count = 16;
    add(weights, t, t + 9);
    instructions::LoadTile tile;
    tile.dest = ids.NewBuffer<buffer::DATA>();
    tile.h = tile.w = 8;
    add(tile, t, t + 5);
    instructions::Convolution conv;
    conv.dest = ids.NewBuffer<buffer::ACC>();
    conv.data_buf = tile.dest;
    conv.weight_buf = weights.dest;
    conv.toh = conv.tow = 8;
    const InstrId c = add(conv, t + 10, t + 17);
    instructions::ActRegular act;
    act.dest = ids.NewBuffer<buffer::DATA>();
    act.duplicates = {ids.NewBuffer<buffer::DATA>()};
    act.i0_buf = conv.dest;
    act.i0H = act.i0W = 8;
    const InstrId a = add(act, t + 18, t + 21);
    instructions::StoreTile store;
    store.databuf = act.dest;
    store.h = store.w = 8;
    add(store, t + 22, t + 29);
    const schedule::SuperConvId sc = static_cast<schedule::SuperConvId>(b) + 1;
    g.super_convs[sc] = schedule::SuperConv{sc, Module::CONVOLUTION, {c}, {a}, 0};
    g.traits[c] = g.traits[a] = schedule::CompTraits{sc};
  }
  return g;
}

double PeakMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

template <class F>
void Time(const char* what, F f) {
  const auto start = std::chrono::steady_clock::now();
  const size_t result = f();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("  %-28s %9.1f ms  %8zu  peak %7.1f MB\n", what, ms, result, PeakMb());
}

}  // namespace

int main() {
  const vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  for (const int32_t blocks : {1000, 4000}) {
    const Generated g = Generate(blocks);
    std::printf("scheduling model, %zu instructions (count after each step)\n", g.code.size());
    schedule::BufferLedger ledger;
    Time("BufferLedger::Populate", [&] {
      ledger.Populate(g.code);
      return ledger.roots.size();
    });
    Time("AssignBanks (data graph)", [&] {
      return schedule::AssignBanks(ledger.adjacent_data_buffers, arch.data_mem_banks, {}).size();
    });
    const schedule::InstanceChoices chosen;
    const schedule::DuplicateHelper helper(g.code, g.solution, ledger, arch,
                                           {g.spans, g.makespan, chosen});
    Time("DuplicateHelper::AssignBanks", [&] { return helper.AssignBanks().size(); });
    Time("ScheduleSplit (n = 2)", [&] {
      return schedule::partitioning::ScheduleSplit(g.code, g.spans, g.solution, g.super_convs,
                                                   g.groups, g.traits, 2)
          .size();
    });
  }
  return 0;
}
