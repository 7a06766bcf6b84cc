/*
 * Builds small codes by hand and checks how Linearize turns a replayed solution into a final
 * instruction order with rewritten buffers. Rig does the common part: it flattens the scheduler's
 * first solution, lets the test change it, replays it and stores it in the partition. Linearize
 * then works from that partition, so the replay has to come first. The tests look at three
 * results: partial sums passed between convolutions, the place of merges in the order, and
 * duplicates that become buffers of their own.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <string>
#include <thread_pool/thread_pool.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "config/scheduler_config.h"
#include "support/virtual_code_builders.h"
#include "virtual/code/instruction_printers.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/solution_builder.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::Convolution;
using instructions::InstrId;
using testing::A;
using testing::D;
using testing::W;
using testing::Text;

SchedulerConfig Config() {
  SchedulerConfig config(nullptr);
  config.ParseYaml(YAML::Load("{}"));
  return config;
}

// A scheduler over the built code, a partition on its tables replaying its
// flattened first solution.
struct Rig {
  // Goes through the other constructor with its default change, which leaves the first solution as
  // it is.
  explicit Rig(const testing::SolutionBuilder& built, const char* preset = "VYNK101S0001")
      : Rig(built, vyn::Arch::FromString(std::string("arch: ") + preset).value()) {}
  // The flattened first solution as change gives it.
  Rig(
      const testing::SolutionBuilder& built, vyn::Arch on,
      const std::function<void(const Scheduler&, Solution&)>& change = [](const Scheduler&,
                                                                          Solution&) {})
      : arch(std::move(on)),
        scheduler(arch, config, built.code, "sg", bars, pool),
        partition(scheduler.code(), "sg", arch, config, scheduler.run_state().instance_id_gen,
                  scheduler.super_convs(), scheduler.super_conv_groups(), scheduler.comp_traits(),
                  scheduler.run_state().random) {
    Solution solution = scheduler.FlattenSolution(scheduler.InitialSolution());
    // The change comes after flattening, so it sees single instructions, and before the replay, so
    // the timing and the chosen buffer instances follow from it.
    change(scheduler, solution);
    partition.Schedule(solution, false);
    partition.solution() = solution;
  }

  // The order of these members matters: the scheduler is built from the four above it, and the
  // partition from the scheduler's tables.
  vyn::Arch arch;
  SchedulerConfig config = Config();
  ProgressBars bars;
  thread_pool::ThreadPool pool{1};
  Scheduler scheduler;
  Partition partition;
};

std::vector<InstrId> Order(const Scheduler::Code& code) { return {code.begin(), code.end()}; }

// Four accumulating convolutions; the second and third pass their partial
// sums on over the interconnect to the fourth, the three of them an
// interconnect group on convolution units 0 to 2.
TEST(Linearize, ReductionChainOfSpreadConvolutions) {
  testing::SolutionBuilder b(6, 6);
  std::vector<InstrId> convs;
  for (uint32_t k = 1; k <= 4; ++k) {
    b.LoadTile(D(0, k), 6, 6, 0);
    b.LoadWeight(W(0, k), 72, 0);
    // Only the first convolution has A(0, 0), the empty buffer, as its input sum. Each of the
    // others adds to the result of the one before.
    convs.push_back(b.Conv(A(0, k), D(0, k), W(0, k), 0, 4, 3, k == 1 ? A(0, 0) : A(0, k - 1)));
  }
  const InstrId act = b.Act(D(0, 9), A(0, 4), 4, 0);
  b.Store(D(0, 9), 4, 4, 0);
  Rig rig(b, "VYNK105L0001");
  Solution& solution = rig.partition.solution();
  // The group is put in after Rig's replay, so that replay timed the convolutions as ungrouped.
  // The followers are the members that hand their sum on, so the last member is not among them.
  solution.interconnect_followers = {convs[1], convs[2]};
  solution.interconnect_groups[1] = {1, instructions::InterconnectType::WideInput,
                                     {convs[1], convs[2], convs[3]}};
  // The group and unit of each member are kept in tables of their own and have to agree with the
  // member list: convs[1] to convs[3] go on units 0 to 2.
  for (int32_t k = 1; k <= 3; ++k) {
    solution.interconnect_group_of[convs[k]] = 1;
    solution.non_conv_unit_of[convs[k]] = {Module::CONVOLUTION, k - 1};
  }
  const Scheduler::LinearCode linear = rig.scheduler.Linearize(rig.partition);

  const auto conv = [&](int k) { return std::get<Convolution>(linear.code(convs[k])); };
  // The first convolution is outside the group and stays an ordinary one, writing its sum to A(0,
  // 1).
  EXPECT_EQ(conv(0).acc, A(0, 0));
  EXPECT_FALSE(conv(0).accumulate);
  EXPECT_EQ(conv(0).dest, A(0, 1));
  const char* positions[] = {", WideInput, ReductPosFirst)", ", WideInput, ReductPosMiddle)",
                             ", WideInput, ReductPosLast)"};
  for (int k = 1; k <= 3; ++k) {
    EXPECT_NE(Text(conv(k)).find(positions[k - 1]), std::string::npos) << Text(conv(k));
  }
  EXPECT_EQ(Text(conv(0)).find("ReductPos"), std::string::npos);
  // A sum sent over the interconnect needs no buffer, so the destination of a follower and the
  // input of the middle member become the empty A(0, 0).
  EXPECT_EQ(conv(1).dest, A(0, 0));
  EXPECT_EQ(conv(2).acc, A(0, 0));
  // The sum that enters the group moves to its end. The last member was built to read A(0, 3),
  // which is no longer written, and now adds A(0, 1) from the convolution before the group.
  EXPECT_EQ(conv(3).acc, A(0, 1));
  EXPECT_TRUE(conv(3).accumulate);
  EXPECT_EQ(std::get<instructions::ActRegular>(linear.code(act)).i0_buf, A(0, 4));
  EXPECT_EQ(linear.code.size(), rig.scheduler.code().size());
}

// A merge is not timed: it starts one cycle before its last producer ends,
// ahead of anything else starting then. The order follows the starts.
TEST(Linearize, OrderByStartWithMergesFirst) {
  testing::SolutionBuilder b(6, 6);
  b.LoadTile(D(0, 1), 6, 6, 0);
  b.LoadWeight(W(0, 1), 72, 0);
  b.Conv(A(0, 1), D(0, 1), W(0, 1), 0, 4, 3);
  b.Act(D(0, 2), A(0, 1), 4, 0);
  b.LoadTile(D(0, 3), 6, 6, 0);
  b.LoadWeight(W(0, 2), 72, 0);
  b.Conv(A(0, 2), D(0, 3), W(0, 2), 1, 4, 3);
  b.Act(D(0, 4), A(0, 2), 4, 0);
  const InstrId merge = b.Merge(D(0, 5), {D(0, 2), D(0, 4)});
  b.Store(D(0, 5), 4, 8, 0);
  Rig rig(b);
  // Taken before Linearize, so the order is held against the replay's own times.
  const auto spans = rig.partition.InstructionSpan();
  const Scheduler::LinearCode linear = rig.scheduler.Linearize(rig.partition);

  const std::vector<InstrId> order = Order(linear.code);
  ASSERT_EQ(order.size(), 10u);
  // Both inputs of the merge come from acts, so the later act end is the end of its last producer.
  int64_t last_act_end = 0;
  for (const InstrId id : order) {
    if (std::holds_alternative<instructions::ActRegular>(linear.code(id))) {
      last_act_end = std::max(last_act_end, spans.at(id).end);
    }
  }
  const auto start = [&](InstrId id) {
    // If the acts ended at 300 and 340, the merge would count as starting at 339.
    return id == merge ? last_act_end - 1 : spans.at(id).start;
  };
  for (size_t i = 1; i < order.size(); ++i) {
    EXPECT_LE(start(order[i - 1]), start(order[i])) << i;
    if (start(order[i - 1]) == start(order[i])) {
      // Equal starts are neighbours in a sorted order, so a merge that is not the first of its tie
      // has a predecessor with the same start and fails here.
      EXPECT_NE(order[i], merge);
    }
  }
}

// D1 has a duplicate in bank 3. On one-port banks the long convolution C1
// holds D1's own port while C2 and C3 run one after the other on the other
// unit: both read the duplicate, which becomes one new buffer with one bank.
TEST(Linearize, TwoReadersOfOneDuplicateShareItsNewBuffer) {
  testing::SolutionBuilder b(4, 2);
  const InstrId load = b.LoadTile(D(0, 1), 8, 8, 0);
  std::vector<InstrId> convs;
  // The first convolution is the long one, with a 3x3 kernel and a 6x6 result. The other two use
  // 1x1 kernels and 2x2 results, short enough to run while it holds the port.
  for (uint32_t k = 1; k <= 3; ++k) {
    b.LoadWeight(W(0, k), 8, 0);
    convs.push_back(b.Conv(A(0, k), D(0, 1), W(0, k), k == 1 ? 0 : 1, k == 1 ? 6 : 2,
                           k == 1 ? 3 : 1));
    b.Act(D(0, k + 1), A(0, k), k == 1 ? 6 : 2, 0);
  }
  // New buffers come after the hand-numbered ones.
  *b.code.id_gen() = instructions::IdGen::ContinuingAfter(20, 20, 20, 20, 0);
  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  arch.memory_porting = vyn::Arch::OnePort;
  Rig rig(b, arch, [&](const Scheduler& scheduler, Solution& solution) {
    // Instance 0 is the buffer itself and 5 its duplicate. Each instance has its own bank entry,
    // here banks 0 and 3.
    solution.instances_of[D(0, 1)] = {0, 5};
    for (const XBuf& buf : {XBuf(D(0, 1)), XBuf(D(0, 2)), XBuf(D(0, 3)), XBuf(D(0, 4))}) {
      solution.bank_of[{buf, 0}] = {Memory::DATA_M, 0};
    }
    solution.bank_of[{D(0, 1), 5}] = {Memory::DATA_M, 3};
    for (uint32_t k = 0; k < 3; ++k) {
      const Unit unit{Module::CONVOLUTION, k == 0 ? 0 : 1};
      // The unit is kept per convolution and per super convolution, and both entries must name the
      // same one.
      solution.non_conv_unit_of[convs[k]] = unit;
      solution.super_conv_unit_of[scheduler.comp_traits().find(convs[k])->second.super_conv_id] =
          unit;
    }
  });
  const ListScheduler& run = rig.partition.list_scheduler();
  // These stop the test unless the replay really sent the two short convolutions to the duplicate,
  // since the checks below would otherwise say nothing about sharing.
  ASSERT_EQ(run.instance_of().at({convs[0], D(0, 1)}), (BufInstance{D(0, 1), 0}));
  ASSERT_EQ(run.instance_of().at({convs[1], D(0, 1)}), (BufInstance{D(0, 1), 5}));
  ASSERT_EQ(run.instance_of().at({convs[2], D(0, 1)}), (BufInstance{D(0, 1), 5}));

  const size_t banks_before = rig.partition.solution().bank_of.size();
  const Scheduler::LinearCode linear = rig.scheduler.Linearize(rig.partition);
  const auto data_of = [&](InstrId id) { return std::get<Convolution>(linear.code(id)).data_buf; };
  EXPECT_EQ(data_of(convs[0]), D(0, 1));
  const auto copy = data_of(convs[1]);
  // The first data buffer number handed out after 20 is 21.
  EXPECT_EQ(copy, D(0, 21));
  EXPECT_EQ(data_of(convs[2]), copy);
  EXPECT_EQ(std::get<instructions::LoadTile>(linear.code(load)).duplicates,
            std::vector<buffer::Buffer<buffer::DATA>>{copy});
  // One more entry and not two: the second reader takes the buffer made for the first.
  EXPECT_EQ(linear.solution.bank_of.size(), banks_before + 1);
  EXPECT_EQ(linear.solution.bank_of.at({copy, 0}), (Bank{Memory::DATA_M, 3}));
}

}  // namespace
}  // namespace ruvo::compile::schedule
