// Compiled subgraphs whose live tiles exceed a data memory cut down to one
// small bank: the allocation rewrites the code (loads re-issued, computed
// tiles spilled and filled) and the result still holds every rule of an
// allocation, lowers with each spill stored where its slot is placed, and
// synchronises with each fill after its spill.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread_pool/thread_pool.hpp>
#include <variant>
#include <vector>

#include "backend/pass_sync.h"
#include "backend/spill_areas.h"
#include "config/scheduler_config.h"
#include "support/compile_fixture.h"
#include "virtual/passes/pass_lower.h"
#include "virtual/passes/pass_schedule_2.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/result_checker.h"

namespace ruvo::compile {
namespace {

using instructions::FillTile;
using instructions::InstrId;
using instructions::LoadTile;
using instructions::SpillTile;

struct Allocated {
  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  schedule::ScheduleResult result;

  Allocated(const ir::InternalGraph& graph, int32_t banks, int32_t bank_size)
      : result(Schedule(graph, banks, bank_size)) {}

  schedule::ScheduleResult Schedule(const ir::InternalGraph& graph, int32_t banks,
                                    int32_t bank_size) {
    arch.data_mem_banks = banks;
    arch.data_mem_bank_size = bank_size;
    const testing::Compiled compiled = testing::CompileGraphOf(graph, arch, testing::Cfg());
    SchedulerConfig config(nullptr);
    config.ParseYaml(YAML::Load("{}"));
    schedule::ProgressBars bars;
    thread_pool::ThreadPool pool(1);
    std::atomic<bool> stop{false};
    std::atomic<bool> error{false};
    return ScheduleAllocate2(arch, config, compiled.code, "sg", bars, pool, stop, error);
  }

  template <class Record>
  std::vector<Record> All() const {
    return testing::OfKind<Record>(result.code);
  }

  // The allocation rules, then each fill after the one spill of its slot
  // and before every reader of what it fills; the lowered code then
  // synchronises without a read of unwritten bytes or an unordered write.
  void Check() const {
    testing::CheckResult(arch, result);
    std::map<buffer::Buffer<buffer::SPILL>, size_t> spilled_at;
    std::map<buffer::XBuf, size_t> filled_at;
    size_t p = 0;
    for (auto it = result.code.begin(); it != result.code.end(); ++it, ++p) {
      const auto& instruction = result.code(*it);
      if (const auto* spill = std::get_if<SpillTile>(&instruction)) {
        EXPECT_TRUE(spilled_at.emplace(spill->dest_buf, p).second) << spill->dest_buf;
      }
      if (const auto* fill = std::get_if<FillTile>(&instruction)) {
        ASSERT_TRUE(spilled_at.contains(fill->spill)) << fill->spill;
        filled_at.emplace(fill->dest, p);
      }
      for (const auto& source : instructions::GetSources(instruction)) {
        if (const auto f = filled_at.find(source); f != filled_at.end()) {
          EXPECT_LT(f->second, p) << source;
        }
      }
    }
    // The slots lie one after another in spill order, and each spill
    // stores where the placement put its slot.
    const SpillAreas areas = AllocateSpillAreas(4096, arch, result.buffers);
    LoweredCode lowered = PassLower(result.code, areas.offsets, result.unit_of, arch);
    std::vector<int64_t> placed;
    int64_t next = 0;
    for (const SpillTile& spill : All<SpillTile>()) {
      EXPECT_EQ(result.buffers.at(spill.dest_buf).offset, next) << spill.dest_buf;
      placed.push_back(4096 + int64_t{arch.channels} * next);
      next += int64_t{spill.h} * spill.w;
    }
    EXPECT_EQ(areas.spill_size, arch.channels * next);
    std::vector<int64_t> stored;
    for (const InstrId id : lowered.code) {
      const auto* store = std::get_if<instructions::StoreTile>(&lowered.code(id));
      if (store != nullptr && store->is_spill) stored.push_back(store->bufferAddr);
    }
    EXPECT_EQ(stored, placed);
    EXPECT_NO_THROW(sync::PassSyncCode(arch, lowered.code, result.buffers, lowered.units));
  }
};

// 64 channels: two channel blocks of 8 x 8 pixels each, on two banks of 100
// pixels, where the roomy memory never needs a cut.
ir::InternalGraph Residual() {
  testing::CompileGraph b;
  const ir::Tensor x = b.Var("x", {1, 64, 8, 8});
  const ir::Tensor y = b.ActReg(b.Conv(x, "ca", testing::ConvShape{.out_channels = 64}), "ya");
  const ir::Tensor z = b.ActRes(b.Conv(y, "cb", testing::ConvShape{.out_channels = 64}), y, "yb");
  return b.Finish({z});
}

ir::InternalGraph ModelInputResidual() {
  testing::CompileGraph b;
  const ir::Tensor x = b.Var("x", {1, 64, 8, 8});
  const ir::Tensor y = b.ActReg(b.Conv(x, "ca", testing::ConvShape{.out_channels = 64}), "ya");
  const ir::Tensor z = b.ActRes(b.Conv(y, "cb", testing::ConvShape{.out_channels = 64}), x, "yb");
  return b.Finish({z});
}

TEST(SpillFixture, ResidualBranchLeavesASmallDataMemory) {
  const Allocated roomy(Residual(), 4, 8192);
  EXPECT_TRUE(roomy.All<SpillTile>().empty());
  const Allocated run(Residual(), 2, 100);
  run.Check();
  EXPECT_FALSE(run.All<SpillTile>().empty());
  EXPECT_FALSE(run.All<FillTile>().empty());
}

TEST(SpillFixture, ModelInputIsLoadedAgain) {
  const Allocated roomy(ModelInputResidual(), 4, 8192);
  const Allocated run(ModelInputResidual(), 2, 100);
  run.Check();
  std::multiset<int32_t> roomy_addrs;
  std::multiset<int32_t> addrs;
  for (const LoadTile& load : roomy.All<LoadTile>()) roomy_addrs.insert(load.addr);
  for (const LoadTile& load : run.All<LoadTile>()) addrs.insert(load.addr);
  EXPECT_GT(addrs.size(), roomy_addrs.size());
  bool again = false;
  for (const int32_t addr : addrs) again = again || addrs.count(addr) > roomy_addrs.count(addr);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace ruvo::compile
