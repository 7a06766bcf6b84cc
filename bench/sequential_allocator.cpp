// Allocation of synthetic linear code of 10k, 100k and 500k instructions in
// roomy banks: tile load, weight load, convolution, act and store per tile,
// each convolution on its own super convolution, units dealt round robin.
// Prints instructions allocated per CPU second, min and median of five
// rounds per size; the aim is 100k instructions in a CPU second. The code is
// handed over, as the scheduler hands over its linear code.

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/scheduler_config.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/sequential_allocator.h"
#include "virtual/scheduling/solution.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo::compile;
using namespace ruvo::compile::instructions;
using schedule::CompTraits;
using schedule::CompTraitsTable;
using schedule::Solution;

struct Linear {
  CodeEmitter<VirtualInstruction> code{std::make_shared<IdGen>()};
  CompTraitsTable comp_traits;
  Solution solution;
};

Linear MakeCode(const ruvo::vyn::Arch& arch, int instructions) {
  Linear l;
  l.comp_traits.set_empty_key(InstrId{0});
  IdGen& ids = *l.code.id_gen();
  const auto add = [&l](auto record) { l.code.insertAt(record, l.code.end()); };
  for (int t = 0; 5 * t < instructions; ++t) {
    LoadTile load;
    load.dest = ids.NewBuffer<DATA>();
    load.id = ids.NewInstrId();
    load.h = 8;
    load.w = 8;
    add(load);
    LoadWeight weights;
    weights.dest = ids.NewBuffer<WEIGHT>();
    weights.id = ids.NewInstrId();
    weights.count = 32;
    add(weights);
    Convolution conv;
    conv.dest = ids.NewBuffer<ACC>();
    conv.id = ids.NewInstrId();
    conv.data_buf = load.dest;
    conv.weight_buf = weights.dest;
    conv.toh = 8;
    conv.tow = 8;
    add(conv);
    const Unit unit{Module::CONVOLUTION, t % arch.convolution_unit_count};
    l.comp_traits[conv.id] = CompTraits{static_cast<schedule::SuperConvId>(t + 1)};
    l.solution.super_conv_unit_of[t + 1] = unit;
    l.solution.non_conv_unit_of[conv.id] = unit;
    ActRegular act;
    act.dest = ids.NewBuffer<DATA>();
    act.id = ids.NewInstrId();
    act.i0_buf = conv.dest;
    act.i0H = 8;
    act.i0W = 8;
    add(act);
    StoreTile store;
    store.databuf = act.dest;
    store.id = ids.NewInstrId();
    add(store);
  }
  return l;
}

}  // namespace

int main() {
  const ruvo::vyn::Arch arch = ruvo::vyn::Arch::FromString("arch: VYNK105L0001").value();
  SchedulerConfig config(nullptr);
  config.ParseYaml(YAML::Load("{}"));
  const auto cpu_seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  for (const int n : {10000, 100000, 500000}) {
    std::vector<double> rates;
    size_t placed = 0;
    for (int round = 0; round < 5; ++round) {
      Linear l = MakeCode(arch, n);
      schedule::Random random(arch);
      const double start = cpu_seconds();
      schedule::SequentialAllocator allocator(arch, config, "bench", std::move(l.code), random,
                                              l.comp_traits, l.solution, nullptr);
      allocator.DoIt();
      rates.push_back(n / (cpu_seconds() - start));
      placed = allocator.placement().size();
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%7d instructions, %zu buffers: %.0f / %.0f instructions per CPU second (min / median)\n",
                n, placed, rates.front(), rates[rates.size() / 2]);
  }
  return 0;
}
