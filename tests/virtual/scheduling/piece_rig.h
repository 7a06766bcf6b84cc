#pragma once
// What a partition needs besides its code, for tests that make partitions of
// code pieces: a small architecture, default options, empty tables.

#include <string>

#include "config/scheduler_config.h"
#include "support/test_arch.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"

namespace ruvo::compile::testing {

struct PieceRig {
  PieceRig() { comp_traits.set_empty_key(instructions::InstrId{0}); }

  schedule::Partition Make(const schedule::Partition::Code& code,
                           const std::string& name = "piece") const {
    return schedule::Partition(code, name, arch, config, instances, super_convs, groups,
                               comp_traits, random);
  }

  vyn::Arch arch = vyn::testing_arch::SmallArch();
  SchedulerConfig config{nullptr};
  mutable schedule::IdGen<schedule::BufInstance> instances;
  schedule::SuperConvTable super_convs;
  schedule::SuperConvGroupTable groups;
  schedule::CompTraitsTable comp_traits;
  schedule::Random random{arch};
};

}  // namespace ruvo::compile::testing
