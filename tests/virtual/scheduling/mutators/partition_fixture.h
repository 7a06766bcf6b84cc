#pragma once
// A partition for mutator tests, built super convolution by super
// convolution: every convolution reads a data and a weight buffer that a
// load of its own writes, accumulates into the previous one of its super
// convolution, and the last is read by one ActRegular. The solution places
// the super convolutions whole on the units given, flattened (each
// convolution on its super convolution's unit), in the order added, with
// banks dealt round-robin and no duplicates.

#include <cstdint>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/scheduler_config.h"
#include "support/test_arch.h"
#include "support/virtual_code_builders.h"
#include "virtual/code/id_gen.h"
#include "virtual/code/instance.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::compile::schedule::testing {

// Eight convolution units, two act units, a reduction chain of four.
inline vyn::Arch EightConvUnits() { return vyn::testing_arch::SmallArch({8, 0, 2, 2, 1, 1}); }

struct PartitionFixture {
  using InstrId = instructions::InstrId;

  explicit PartitionFixture(vyn::Arch arch_in = EightConvUnits(), const char* yaml = "{}")
      : arch(arch_in) {
    config.ParseYaml(YAML::Load(yaml));
    traits.set_empty_key(InstrId{0});
    solution.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  }

  InstrId NextId() { return compile::testing::Id(0, ++last_id); }

  template <class Buffer>
  void Bank(const Buffer& buf, Memory memory, int32_t banks) {
    const int32_t index = static_cast<int32_t>(solution.bank_of.size()) % banks;
    solution.bank_of[{buf, 0}] = {memory, index};
    solution.instances_of[buf] = {0};
  }

  // A load of the tile or weights into a bank of its own memory.
  template <class Load, class Buffer>
  InstrId AddLoad(const Load& load, const Buffer& dest) {
    const InstrId id = NextId();
    code.Add(load, id);
    const bool tile = std::is_same_v<Buffer, buffer::Buffer<buffer::DATA>>;
    solution.non_conv_unit_of[id] = Unit{tile ? Module::LOAD_TILE : Module::LOAD_WEIGHT, 0};
    Bank(dest, tile ? Memory::DATA_M : Memory::WEIGHT_M,
         tile ? arch.data_mem_banks : arch.weight_mem_banks);
    return id;
  }

  // n convolutions on convolution unit `unit`, then their act; with
  // `one_data` they all read the first one's data, as the column parts of a
  // wide kernel do.
  SuperConvId AddSuperConv(int32_t n, int32_t unit, bool one_data = false) {
    const SuperConvId sc = super_convs.size() + 1;
    SuperConv& record = super_convs[sc];
    record.id = sc;
    buffer::Buffer<buffer::ACC> acc{};
    const auto shared = compile::testing::D(1, last_buffer + 1);
    for (int32_t i = 0; i < n; ++i) {
      const auto data = one_data ? shared : compile::testing::D(1, last_buffer + 1);
      const auto weight = compile::testing::W(1, ++last_buffer);
      if (i == 0 || !one_data) AddLoad(compile::testing::LoadTileInto(data), data);
      AddLoad(compile::testing::LoadWeightInto(weight), weight);
      auto conv = compile::testing::ConvInto(compile::testing::A(static_cast<uint32_t>(sc), i + 1),
                                             data, acc);
      conv.weight_buf = weight;
      acc = conv.dest;
      const InstrId id = NextId();
      code.Add(conv, id);
      record.convs.push_back(id);
      traits[id] = CompTraits{sc};
      solution.non_conv_unit_of[id] = Unit{Module::CONVOLUTION, unit};
      solution.super_conv_order[sc].push_back(id);
      solution.compute_order.emplace_back(id);
    }
    const InstrId act = NextId();
    code.Add(compile::testing::ActInto(compile::testing::D(2, static_cast<uint32_t>(sc)), acc),
             act);
    record.acts.push_back(act);
    traits[act] = CompTraits{sc};
    solution.compute_order.emplace_back(act);
    solution.super_conv_unit_of[sc] = Unit{Module::CONVOLUTION, unit};
    solution.non_conv_unit_of[act] =
        Unit{Module::ACT, unit / (arch.convolution_unit_count / arch.act_unit_count)};
    Bank(compile::testing::D(2, static_cast<uint32_t>(sc)), Memory::DATA_M, arch.data_mem_banks);
    return sc;
  }

  // The partition of the code so far, holding the solution.
  Partition& Build() {
    partition = std::make_unique<Partition>(code.get(), "piece", arch, config, instances,
                                            super_convs, groups, traits, Random(arch));
    partition->solution() = solution;
    return *partition;
  }

  vyn::Arch arch;
  SchedulerConfig config{nullptr};
  IdGen<BufInstance> instances;
  SuperConvTable super_convs;
  SuperConvGroupTable groups;
  CompTraitsTable traits;
  compile::testing::CodeBuilder code;
  Solution solution;
  std::unique_ptr<Partition> partition;
  uint32_t last_id = 0;
  uint32_t last_buffer = 0;
};

// Engine outputs drawn from a source that started fresh; -1 beyond 1000.
inline int OutputsUsed(Random& random) {
  std::mt19937_64 fresh;
  for (int used = 0; used < 1000; ++used) {
    if (fresh == random.engine()) return used;
    fresh();
  }
  return -1;
}

}  // namespace ruvo::compile::schedule::testing
