#pragma once
// A scheduler over a small code built by the test, with the pool and bars it
// needs, and the few records the scheduler tests add besides code_builder's.

#include <memory>
#include <utility>
#include <vector>

#include <thread_pool/thread_pool.hpp>
#include <yaml-cpp/yaml.h>

#include "config/scheduler_config.h"
#include "support/test_arch.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/scheduler.h"

namespace ruvo::compile::testing {

struct SchedulerRig {
  vyn::Arch arch;
  SchedulerConfig config{nullptr};
  schedule::ProgressBars bars;
  thread_pool::ThreadPool pool{1};
  std::unique_ptr<schedule::Scheduler> scheduler;

  SchedulerRig(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
               vyn::Arch on = vyn::testing_arch::OneOfEach(), const char* options = "{}",
               const char* name = "sg_sub_0")
      : arch(std::move(on)) {
    config.ParseYaml(YAML::Load(options));
    scheduler = std::make_unique<schedule::Scheduler>(arch, config, code, name, bars, pool);
  }
  schedule::Scheduler& operator*() { return *scheduler; }
  // A partition over the whole code that replays on the scheduler's own
  // tables, as the scheduler's run builds it.
  schedule::Partition WorkingPartition() {
    schedule::Scheduler& s = *scheduler;
    schedule::Partition partition(s.code(), s.name(), s.arch(), s.config(),
                                  s.run_state().instance_id_gen, s.super_convs(),
                                  s.super_conv_groups(), s.comp_traits(), s.run_state().random);
    partition.SetListScheduler(std::make_unique<schedule::ListScheduler>(
        s.arch(), s.config(), s.code(), s.name(), s.super_convs(), s.super_conv_groups(),
        s.comp_traits(), s.predecessors(), s.successors(), s.buffer_ledger(),
        s.latency_ledger()));
    return partition;
  }
  schedule::Scheduler* operator->() { return scheduler.get(); }
};

inline instructions::StoreTile StoreTileOf(buffer::Buffer<buffer::DATA> source) {
  instructions::StoreTile store;
  store.databuf = source;
  store.h = 2;
  store.w = 2;
  return store;
}

inline instructions::RunMaxPool PoolInto(buffer::Buffer<buffer::DATA> dest,
                                         buffer::Buffer<buffer::DATA> input) {
  instructions::RunMaxPool pool;
  pool.dest = dest;
  pool.dbuf = input;
  pool.toh = 2;
  pool.tow = 2;
  pool.ph = 2;
  pool.pw = 2;
  return pool;
}

inline instructions::MergeSubTiles MergeInto(buffer::Buffer<buffer::DATA> dest,
                                             std::vector<buffer::Buffer<buffer::DATA>> inputs) {
  instructions::MergeSubTiles merge;
  merge.dest_buf = dest;
  merge.inputs = std::move(inputs);
  merge.oH = 2;
  merge.oW = 2;
  return merge;
}

// The record as the copy in batch `batch` of the instruction b0.
template <class Record>
Record InBatch(Record record, instructions::InstrId b0, int32_t batch) {
  record.b0 = b0;
  record.batch = batch;
  return record;
}

}  // namespace ruvo::compile::testing
