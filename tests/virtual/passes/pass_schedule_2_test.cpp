/*
 * Checks the two ways ScheduleAllocate2 can end before any scheduling takes place: empty code is
 * handed back at once, and an architecture with an unusable value is rejected with an exception.
 * The order matters, since the empty-code exit comes ahead of the architecture check.
 */
#include "virtual/passes/pass_schedule_2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include <thread_pool/thread_pool.hpp>

#include "config/scheduler_config.h"
#include "support/test_arch.h"
#include "virtual/scheduling/progress_bars.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

TEST(ScheduleAllocate2, EmptyCodeComesBackWithoutScheduling) {
  // No scheduler is built, so not even an unusable architecture is looked at.
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  arch.act_unit_count = 0;
  const SchedulerConfig config(nullptr);
  const auto ids = std::make_shared<instructions::IdGen>();
  const instructions::CodeEmitter<instructions::VirtualInstruction> code(ids);
  schedule::ProgressBars bars;
  thread_pool::ThreadPool pool(1);
  // Already set on entry, so the check at the end shows that the call leaves the caller's flag as
  // it found it.
  std::atomic<bool> stop{true};
  std::atomic<bool> error{false};
  const schedule::ScheduleResult result =
      ScheduleAllocate2(arch, config, code, "net_sub_0", bars, pool, stop, error);
  EXPECT_TRUE(result.unit_of.empty());
  EXPECT_TRUE(result.buffers.empty());
  EXPECT_EQ(result.code.size(), 0u);
  // The result shares the caller's id generator instead of starting a new one, so later ids
  // continue the same sequence.
  EXPECT_EQ(result.code.id_gen(), ids);
  EXPECT_TRUE(stop);
  EXPECT_FALSE(error);
  EXPECT_EQ(bars.size(), 0u);
}

TEST(ScheduleAllocate2, AnUnusableArchitectureIsRefusedBeforeScheduling) {
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  arch.data_mem_banks = 0;
  const SchedulerConfig config(nullptr);
  instructions::CodeEmitter<instructions::VirtualInstruction> code(
      std::make_shared<instructions::IdGen>());
  instructions::LoadTile load;
  load.id = instructions::InstrId::Make(0, 1);
  load.dest = buffer::Buffer<buffer::DATA>{1};
  load.h = 2;
  load.w = 2;
  // One instruction is enough to get past the empty-code exit and reach the architecture check.
  code.insertAt(load, code.end());
  schedule::ProgressBars bars;
  thread_pool::ThreadPool pool(1);
  std::atomic<bool> stop{false};
  std::atomic<bool> error{false};
  try {
    ScheduleAllocate2(arch, config, code, "net_sub_0", bars, pool, stop, error);
    FAIL() << "scheduled";
  } catch (const std::invalid_argument& e) {
    // The message has to name the offending field, so another std::invalid_argument does not pass
    // for this one.
    EXPECT_NE(std::string(e.what()).find("data_mem_banks"), std::string::npos) << e.what();
  }
  // The refusal travels as an exception, and the shared error flag stays untouched.
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace ruvo::compile
