// Replays of small hand-built codes: the load-queue order, the late placement
// of loads, interconnect groups, bank ports, duplicates, accumulator banks,
// the act set-up overlap and the refusals that replace fatal ends.
// Latencies on the tiny-chain architecture: a tile load h x w takes 2hw (data
// 1), a weight load of n rows 2n (data 1), a convolution with output side o
// and kernel side k 16 + (k^2 - 1) max(26, o^2) + o^2 + 14 (data 46), an act
// of side s s^2 + 46 (data 5), a store h x w 2hw (data 0).

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "support/refusal.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/generated_code.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition_rig.h"
#include "virtual/scheduling/solution_builder.h"
#include "virtual/scheduling/tiny_chain_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using ruvo::testing::RefusalOf;
using testing::A;
using testing::D;
using testing::SolutionBuilder;
using testing::TinyChain;
using testing::TinyChainArch;
using testing::W;

// Only the convolution and weight-load unit counts are replaced; tests that need more act or
// tile-load units set those fields themselves.
vyn::Arch ArchWith(int32_t conv_units, int32_t weight_units,
                   vyn::Arch::MemoryPorting porting = vyn::Arch::TrueDual) {
  vyn::Arch arch = TinyChainArch(porting);
  arch.convolution_unit_count = conv_units;
  arch.weight_load_unit_count = weight_units;
  return arch;
}

SolutionBuilder Builder(const vyn::Arch& arch) {
  return SolutionBuilder(arch.data_mem_banks, arch.weight_mem_banks);
}

// Two 4x4 sub-tiles merged into the input of the tiny chain's convolution.
struct MergedInput {
  // The order of calls is the code order. Conv takes its output, data and weights, then the unit,
  // output side and kernel side, so this one is a 4x4 output with a 3x3 kernel on unit 0, lasting
  // 254 cycles.
  explicit MergedInput(const vyn::Arch& arch) : b(Builder(arch)) {
    t1 = b.LoadTile(D(0, 1), 4, 4, 0);
    t2 = b.LoadTile(D(0, 2), 4, 4, 0);
    b.Merge(D(0, 3), {D(0, 1), D(0, 2)});
    b.LoadWeight(W(0, 1), 64, 0);
    c = b.Conv(A(0, 1), D(0, 3), W(0, 1), 0, 4, 3);
    b.Act(D(0, 4), A(0, 1), 4, 0);
    b.Store(D(0, 4), 4, 4, 0);
  }
  SolutionBuilder b;
  InstrId t1, t2, c;
};

// The 64 weight rows take 128 cycles plus 1 for the data, so the convolution cannot start before
// 129. Both tile loads are shorter and are pushed back from there: t2 ends at 128, right before
// its consumer, and t1 ends at 95, right before t2 takes the shared load unit.
TEST(ListSchedulerLatePlacement, LoadsEndBeforeTheirConsumerAndBeforeTheNextLoad) {
  struct Case {
    const char* name;
    bool ignore_ports;
    Span t1, t2;
  };
  // Both latencies without ports; with ports the port booking holds both and
  // the span starts a data latency in.
  const Case kCases[] = {
      {"ports ignored", true, Span(63, 95), Span(96, 128)},
      {"ports modelled", false, Span(64, 95), Span(97, 128)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const vyn::Arch arch = TinyChainArch();
    MergedInput code(arch);
    PartitionRig rig(code.b, arch);
    EXPECT_TRUE(rig.Replay(code.b.solution, c.ignore_ports).empty());
    EXPECT_EQ(rig.SpanOf(code.c), Span(129, 382));
    EXPECT_EQ(rig.SpanOf(code.t2), c.t2);
    EXPECT_EQ(rig.SpanOf(code.t1), c.t1);
    EXPECT_EQ(rig.partition.list_scheduler().num_to_schedule(), 6u);  // the merge is not run
  }
}

// The extra load has no reader to set a deadline, so the end of the schedule serves as one. It
// must not lengthen the chain, whose makespan stays at 129 + 254 + 46 + 62 + 5 + 32 = 528.
TEST(ListSchedulerLatePlacement, ALoadNobodyReadsEndsWithTheSchedule) {
  for (const bool ignore_ports : {true, false}) {
    SCOPED_TRACE(ignore_ports);
    TinyChain chain;
    const InstrId unread = testing::Id(0, 6);
    chain.code.Add(testing::LoadTileInto(D(0, 9)), unread);
    Solution solution = chain.FlattenedSolution();
    // An instruction added by hand also needs its unit, its output instance and a bank for that
    // instance, as the solution is filled in separately from the code.
    solution.non_conv_unit_of[unread] = Unit{Module::LOAD_TILE, 0};
    solution.instances_of[D(0, 9)] = {0};
    solution.bank_of[BufInstance{D(0, 9), 0}] = {Memory::DATA_M, 2};
    PartitionRig rig(chain, TinyChainArch());
    EXPECT_TRUE(rig.Replay(solution, ignore_ports).empty());
    EXPECT_EQ(rig.partition.EstimatedTime(), 528);
    // Needed last: it goes behind T in the queue and ends at the last cycle.
    EXPECT_EQ(rig.partition.list_scheduler().module_queues().at(Module::LOAD_TILE),
              (std::vector<InstrId>{chain.t, unread}));
    EXPECT_EQ(rig.SpanOf(unread).end, 527);
  }
}

// The code lists the load of D(0, 1) first, but the convolution reading D(0, 2) runs first on the
// shared unit, so the queue has to be the reverse of the code order.
TEST(ListSchedulerLoadOrder, LoadsAreIssuedInTheOrderTheyAreNeeded) {
  const vyn::Arch arch = TinyChainArch();
  SolutionBuilder b = Builder(arch);
  const InstrId a = b.LoadTile(D(0, 1), 4, 4, 0);
  const InstrId later = b.LoadTile(D(0, 2), 4, 4, 0);
  b.LoadWeight(W(0, 1), 16, 0);
  b.Conv(A(0, 2), D(0, 2), W(0, 1), 0, 2, 1);
  b.Act(D(0, 4), A(0, 2), 2, 0);
  b.Conv(A(0, 1), D(0, 1), W(0, 1), 0, 2, 1);
  b.Act(D(0, 3), A(0, 1), 2, 0);
  PartitionRig rig(b, arch);
  EXPECT_TRUE(rig.Replay(b.solution, true).empty());
  EXPECT_EQ(rig.partition.list_scheduler().module_queues().at(Module::LOAD_TILE),
            (std::vector<InstrId>{later, a}));
  // The 16 weight rows are ready at 33, so the first convolution runs its 34 cycles from 33 to 66.
  // The second can start at 67, which lets the other load end as late as 66 and leaves cycle 33
  // idle on the load unit.
  EXPECT_EQ(rig.SpanOf(later), Span(0, 32));
  EXPECT_EQ(rig.SpanOf(a), Span(34, 66));
}

// The merge makes all sixteen tiles due at the same moment, so their need times tie. The queue
// must then keep the code order, which a sort that is not stable need not do without a tie-break.
TEST(ListSchedulerLoadOrder, SixteenLoadsNeededAtOnceKeepTheirOrder) {
  const vyn::Arch arch = TinyChainArch();
  SolutionBuilder b = Builder(arch);
  std::vector<InstrId> loads;
  std::vector<buffer::Buffer<buffer::DATA>> parts;
  for (uint32_t i = 1; i <= 16; ++i) {
    parts.push_back(D(0, i));
    loads.push_back(b.LoadTile(D(0, i), 1, 1, 0));
  }
  b.Merge(D(0, 17), parts);
  b.LoadWeight(W(0, 1), 16, 0);
  b.Conv(A(0, 1), D(0, 17), W(0, 1), 0, 4, 1);
  b.Act(D(0, 18), A(0, 1), 4, 0);
  PartitionRig rig(b, arch);
  EXPECT_TRUE(rig.Replay(b.solution, false).empty());
  EXPECT_EQ(rig.partition.list_scheduler().module_queues().at(Module::LOAD_TILE), loads);
}

// The first member's unit 0 is idle from 129, but the follower sits behind the blocker on unit 1.
// The group can start only together, so both members wait for the blocker's last cycle, 382, and
// start at 383.
TEST(ListSchedulerInterconnect, AGroupStartsOnceEveryMemberHeadsItsQueue) {
  for (const bool ignore_ports : {true, false}) {
    SCOPED_TRACE(ignore_ports);
    const vyn::Arch arch = ArchWith(2, 1);
    SolutionBuilder b = Builder(arch);
    b.LoadTile(D(0, 1), 4, 4, 0);
    b.LoadWeight(W(0, 1), 64, 0);
    const InstrId blocker = b.Conv(A(0, 9), D(0, 1), W(0, 1), 1, 4, 3);
    b.Act(D(0, 9), A(0, 9), 4, 0);
    const InstrId first = b.Conv(A(0, 1), D(0, 1), W(0, 1), 0, 2, 1);
    // The last argument is the accumulator this convolution continues from; only the follower's
    // own result, A(0, 2), goes on to an act.
    const InstrId follower = b.Conv(A(0, 2), D(0, 1), W(0, 1), 1, 2, 1, A(0, 1));
    b.Act(D(0, 2), A(0, 2), 2, 0);
    Solution solution = b.solution;
    // The group is described three times: by its member list, by the group number of each member
    // and by the set of followers. The entries have to agree.
    solution.interconnect_groups[1] =
        InterconnectConvGroup{1, instructions::InterconnectType::WideInput, {first, follower}};
    solution.interconnect_group_of[first] = 1;
    solution.interconnect_group_of[follower] = 1;
    solution.interconnect_followers.insert(follower);
    PartitionRig rig(b, arch);
    EXPECT_TRUE(rig.Replay(solution, ignore_ports).empty());
    EXPECT_EQ(rig.SpanOf(blocker), Span(129, 382));
    EXPECT_EQ(rig.SpanOf(first).start, 383);
    EXPECT_EQ(rig.SpanOf(follower).start, 383);
    // Only the first member holds an accumulator bank.
    EXPECT_EQ(rig.partition.list_scheduler().acc_bank().size(), 2u);
  }
}

// Two convolutions on two units reading one tile, each with its own weights.
struct SharedTile {
  // The weights load on different units, so both sets are ready together and both convolutions
  // could start at 129. This needs an architecture with two convolution and two weight-load units;
  // anything that separates the two starts then comes from the shared tile.
  explicit SharedTile(const vyn::Arch& arch) : b(Builder(arch)) {
    t = b.LoadTile(D(0, 1), 4, 4, 0);
    b.LoadWeight(W(0, 1), 64, 0);
    b.LoadWeight(W(0, 2), 64, 1);
    c1 = b.Conv(A(0, 1), D(0, 1), W(0, 1), 0, 4, 3);
    r1 = b.Act(D(0, 2), A(0, 1), 4, 0);
    c2 = b.Conv(A(0, 2), D(0, 1), W(0, 2), 1, 4, 3);
    r2 = b.Act(D(0, 3), A(0, 2), 4, 0);
  }
  SolutionBuilder b;
  InstrId t, c1, r1, c2, r2;
};

// With one port the second convolution waits out the whole read of the first, 129 to 382, and
// starts at 383. A second port or ignored ports let both start at 129.
TEST(ListSchedulerPorts, ASecondReadOfAOnePortBankWaitsForThePort) {
  struct Case {
    const char* name;
    vyn::Arch::MemoryPorting porting;
    bool ignore_ports;
    int64_t second_start;
  };
  const Case kCases[] = {
      {"one port", vyn::Arch::OnePort, false, 383},
      {"one port, ports ignored", vyn::Arch::OnePort, true, 129},
      {"two ports", vyn::Arch::TrueDual, false, 129},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const vyn::Arch arch = ArchWith(2, 2, c.porting);
    SharedTile code(arch);
    PartitionRig rig(code.b, arch);
    EXPECT_TRUE(rig.Replay(code.b.solution, c.ignore_ports).empty());
    EXPECT_EQ(rig.SpanOf(code.c1).start, 129);
    EXPECT_EQ(rig.SpanOf(code.c2).start, c.second_start);
    const auto& conflicts = rig.partition.list_scheduler().bank_conflicts();
    // A conflict is keyed by the waiting reader and the instance it wanted, and its value is the
    // span during which the port was taken.
    const auto wait = conflicts.find({code.c2, BufInstance{D(0, 1), 0}});
    if (c.second_start == 383) {
      ASSERT_NE(wait, conflicts.end());
      EXPECT_EQ(wait->second, Span(129, 382));
      // The partition must report the same conflicts as its scheduler.
      EXPECT_EQ(rig.partition.GetConflictingBuffers().conflicts, conflicts);
    } else {
      EXPECT_EQ(wait, conflicts.end());
    }
  }
}

TEST(ListSchedulerPorts, AReaderFacingABusyReadBufferTakesItsDuplicate) {
  const vyn::Arch arch = ArchWith(2, 2, vyn::Arch::OnePort);
  SharedTile code(arch);
  Solution solution = code.b.solution;
  // Instance ids need not be consecutive. The copy gets a bank of its own, as in the same one-port
  // bank it would face the same busy port.
  solution.instances_of[D(0, 1)] = {0, 5};
  solution.bank_of[BufInstance{D(0, 1), 5}] = {Memory::DATA_M, 3};
  PartitionRig rig(code.b, arch);
  EXPECT_TRUE(rig.Replay(solution, false).empty());
  EXPECT_EQ(rig.SpanOf(code.c2).start, 129);
  const ListScheduler& run = rig.partition.list_scheduler();
  EXPECT_EQ(run.instance_of().at({code.c1, D(0, 1)}), (BufInstance{D(0, 1), 0}));
  EXPECT_EQ(run.instance_of().at({code.c2, D(0, 1)}), (BufInstance{D(0, 1), 5}));
  EXPECT_EQ(run.readers().at(BufInstance{D(0, 1), 5}), 1);
  // The clash on instance 0 stays recorded although the duplicate resolved it without any delay.
  EXPECT_TRUE(run.bank_conflicts().contains({code.c2, BufInstance{D(0, 1), 0}}));

  // A solution without the buffer's instances fails before any start; what
  // the scheduler shows then is that run's, not the good one's reads.
  Solution broken = solution;
  // Only the instance list goes; the bank entries stay, so the lookup of the instances is what
  // throws.
  broken.instances_of.erase(D(0, 1));
  EXPECT_THROW(rig.partition.Schedule(broken, false), std::out_of_range);
  // The reference taken before the failed call is still used here, so the partition has to keep
  // the same scheduler object across calls.
  EXPECT_TRUE(run.instance_of().empty());
  EXPECT_TRUE(run.readers().empty());
}

TEST(ListSchedulerActs, SetUpOverlapHoldsTheActUnitTenCyclesLonger) {
  struct Case {
    const char* options;
    Span second;
    int64_t makespan;
  };
  // Both convolutions deliver at 383 + 46 = 429 and share one act unit, so the second act waits.
  // Without the option it starts at 491 and its data is out at 553 + 5 = 558. With it the unit
  // stays held for ten more cycles: the start moves to 501, and the hold after 562 ends the
  // schedule at 573, later than the data at 568.
  const Case kCases[] = {
      {"{}", Span(491, 552), 558},
      {"{prefer_act_setup_overlap: true}", Span(501, 562), 573},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    const vyn::Arch arch = ArchWith(2, 2);
    SharedTile code(arch);
    PartitionRig rig(code.b, arch, c.options);
    // The last argument tells the replay check whether the overlap option is on; the makespan is
    // used here to tell the two cases apart.
    EXPECT_TRUE(rig.Replay(code.b.solution, true, c.makespan == 573).empty());
    EXPECT_EQ(rig.SpanOf(code.r1), Span(429, 490));
    EXPECT_EQ(rig.SpanOf(code.r2), c.second);
    EXPECT_EQ(rig.partition.Evaluate(), c.makespan);
  }
}

// The convolutions take only 34 cycles while an act of side 16 takes 256 + 46 = 302, so
// accumulator banks are given back far more slowly than they are asked for.
TEST(ListSchedulerAccumulators, AConvolutionWaitsForAFreeAccumulatorBank) {
  const vyn::Arch arch = TinyChainArch();
  SolutionBuilder b = Builder(arch);
  b.LoadTile(D(0, 1), 4, 4, 0);
  b.LoadWeight(W(0, 1), 64, 0);
  std::vector<InstrId> convs, acts;
  for (uint32_t i = 1; i <= 3; ++i) {
    convs.push_back(b.Conv(A(0, i), D(0, 1), W(0, 1), 0, 2, 1));
    acts.push_back(b.Act(D(0, 1 + i), A(0, i), 16, 0));
  }
  PartitionRig rig(b, arch);
  EXPECT_TRUE(rig.Replay(b.solution, true).empty());
  // The second convolution follows the first, 129 to 162, without a gap, so the unit itself is not
  // what delays the third.
  EXPECT_EQ(rig.SpanOf(convs[1]), Span(163, 196));
  // Both banks are held until the first act delivers at 516.
  EXPECT_EQ(rig.SpanOf(acts[0]), Span(209, 510));
  // A bank is given back when the act's data is out, not when its module stops: 510 + 1 + 5 = 516.
  // Until then the third convolution waits although its unit has been free since 197.
  EXPECT_EQ(rig.SpanOf(convs[2]), Span(516, 549));
}

// The load writes every instance of its output at once, and two instances in one one-port bank can
// never be written together. Waiting cannot help, so the schedule must stop with an exception
// naming the partition.
TEST(ListSchedulerSafety, TwoWrittenInstancesOnOneFreePortWaitInsteadOfEndingTheProcess) {
  const TinyChain chain;
  Solution solution = chain.FlattenedSolution();
  solution.instances_of[chain.tile] = {0, 5};
  solution.bank_of[BufInstance{chain.tile, 5}] = {Memory::DATA_M, 0};
  PartitionRig rig(chain, TinyChainArch(vyn::Arch::OnePort));
  EXPECT_EQ(RefusalOf<std::logic_error>([&] { rig.partition.Schedule(solution, false); }),
            "piece: scheduling failed to progress");
  // The conflict recorded before the failure tells which instance could not get the port.
  EXPECT_TRUE(rig.partition.list_scheduler().bank_conflicts().contains(
      {chain.t, BufInstance{chain.tile, 5}}));
}

// A bank of size 1 cannot hold a tile, so the ordinary allocation never succeeds. The run still
// has to finish: once nothing else can move, the stalled scan lets the instance through and notes
// it in replay_instances.
TEST(ListSchedulerSafety, AWrittenInstanceWithoutRoomWaitsForTheStalledScan) {
  const TinyChain chain;
  vyn::Arch arch = TinyChainArch();
  arch.data_mem_bank_size = 1;
  PartitionRig rig(chain, arch, "{consider_allocation: true}");
  EXPECT_TRUE(rig.Replay(chain.FlattenedSolution(), false).empty());
  const ListScheduler& run = rig.partition.list_scheduler();
  EXPECT_EQ(run.replay_instances(),
            (std::set<BufInstance>{{chain.tile, 0}, {chain.out, 0}}));
  // Just a lower bound, as waiting for the scan can delay the chain's usual 528 cycles but not
  // shorten them.
  EXPECT_GE(run.now(), 528);
  // Both tiles were booked in the end and given back by their readers.
  EXPECT_EQ(run.bank_allocation().at({Memory::DATA_M, 0}).used, 0);
}

// Convolution units are shared out by whole-number division. One convolution unit over two act
// units gives 1 / 2 = 0 per act unit, and dividing a unit index by that would end the process, so
// the case is refused with an exception first.
TEST(ListSchedulerSafety, MoreActUnitsThanConvolutionUnitsAreRefusedNotDividedBy) {
  const TinyChain chain;
  vyn::Arch arch = TinyChainArch();
  arch.act_unit_count = 2;
  PartitionRig rig(chain, arch);
  Solution solution = chain.FlattenedSolution();
  solution.compute_order = {SuperGroupId{1}};
  EXPECT_EQ(RefusalOf<std::invalid_argument>([&] { rig.partition.Schedule(solution, false); }),
            "Fewer convolution units than act units: no act unit serves 0");
}

// What one evaluation leaves for the optimiser, in key order.
struct Evaluation {
  // Everything is copied, because a kept scheduler overwrites its results in the next evaluation.
  // Going through ordered maps also makes the comparison independent of how the scheduler stores
  // its entries.
  explicit Evaluation(const ListScheduler& run)
      : now(run.now()),
        spans(run.spans().begin(), run.spans().end()),
        released(run.released_at().begin(), run.released_at().end()),
        need(run.need_time().begin(), run.need_time().end()),
        conflicts(run.bank_conflicts()),
        instance_of(run.instance_of()),
        readers(run.readers().begin(), run.readers().end()),
        unplaced(run.replay_instances()),
        queues(run.module_queues()) {}

  int64_t now;
  std::map<InstrId, Span> spans;
  std::map<InstrId, int64_t> released;
  std::map<InstrId, int64_t> need;
  std::map<std::tuple<InstrId, BufInstance>, Span> conflicts;
  std::map<std::tuple<InstrId, buffer::XBuf>, BufInstance> instance_of;
  std::map<BufInstance, int> readers;
  std::set<BufInstance> unplaced;
  std::map<Module, std::vector<InstrId>> queues;
};

// Each field is compared on its own, so a failure names the result that differs.
void ExpectSame(const Evaluation& kept, const Evaluation& fresh) {
  EXPECT_EQ(kept.now, fresh.now);
  EXPECT_EQ(kept.spans, fresh.spans);
  EXPECT_EQ(kept.released, fresh.released);
  EXPECT_EQ(kept.need, fresh.need);
  EXPECT_EQ(kept.conflicts, fresh.conflicts);
  EXPECT_EQ(kept.instance_of, fresh.instance_of);
  EXPECT_EQ(kept.readers, fresh.readers);
  EXPECT_EQ(kept.unplaced, fresh.unplaced);
  EXPECT_EQ(kept.queues, fresh.queues);
}

// A partition keeps its scheduler from one evaluation to the next: whatever
// came before, each must equal that of a partition that never ran, also
// when the instance tables change shape (a duplicate comes and goes).
TEST(ListSchedulerGenerated, AKeptSchedulerEvaluatesLikeAFreshOne) {
  vyn::Arch arch = ArchWith(4, 2);
  arch.act_unit_count = 2;
  arch.tile_load_unit_count = 2;
  const SolutionBuilder b = testing::GenerateCode(arch, 60, 3);
  const Solution& plain = b.solution;
  Solution rebanked = plain;
  int32_t moved = 0;
  // Every third instance, starting with the first, moves to the next bank of its own memory and
  // wraps around at the last, so the bank index stays in range. The instance lists keep their
  // shape.
  for (auto& [instance, bank] : rebanked.bank_of) {
    if (moved++ % 3 != 0) continue;
    auto& [memory, index] = bank;
    const int32_t banks = memory == Memory::DATA_M ? arch.data_mem_banks : arch.weight_mem_banks;
    index = (index + 1) % banks;
  }
  Solution duplicated = plain;
  // Just the first data buffer found gets a second instance, one bank further on; the break leaves
  // all others single.
  for (auto& [buf, ids] : duplicated.instances_of) {
    if (!std::holds_alternative<buffer::Buffer<buffer::DATA>>(buf)) continue;
    const Bank bank = duplicated.bank_of.at({buf, 0});
    ids.push_back(1);
    duplicated.bank_of[{buf, 1}] =
        Bank{Memory::DATA_M, (std::get<1>(bank) + 1) % arch.data_mem_banks};
    break;
  }
  // The order lets the plain solution run first, after the moved banks and after the duplicate, so
  // leftovers of either kind would show. The tables grow and shrink again twice.
  const std::vector<const Solution*> sequence = {&plain, &duplicated, &rebanked, &plain,
                                                 &duplicated, &plain};
  for (const char* options : {"{}", "{consider_allocation: true}"}) {
    for (const bool ignore_ports : {false, true}) {
      SCOPED_TRACE(std::string(options) + (ignore_ports ? " ports ignored" : " ports modelled"));
      // Built once for the whole sequence, while the partition it is compared with is built anew
      // at each step.
      PartitionRig kept(b, arch, options);
      for (size_t i = 0; i < sequence.size(); ++i) {
        SCOPED_TRACE(i);
        // Both partitions work on their own copy, so nothing one call does to its argument can
        // reach the other call or a later step.
        Solution solution = *sequence[i];
        kept.partition.Schedule(solution, ignore_ports);
        PartitionRig fresh(b, arch, options);
        Solution again = *sequence[i];
        fresh.partition.Schedule(again, ignore_ports);
        ExpectSame(Evaluation(kept.partition.list_scheduler()),
                   Evaluation(fresh.partition.list_scheduler()));
      }
    }
  }
}

// The exact times are not known for generated codes, so this test relies on the faults the replay
// check reports for each seed, with and without ports.
TEST(ListSchedulerGenerated, ReplaysOfGeneratedCodesKeepTheRules) {
  vyn::Arch arch = ArchWith(4, 2);
  arch.act_unit_count = 2;
  arch.tile_load_unit_count = 2;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const SolutionBuilder b = testing::GenerateCode(arch, 60, seed);
    for (const bool ignore_ports : {true, false}) {
      SCOPED_TRACE(testing::Text(seed) + (ignore_ports ? " ports ignored" : " ports modelled"));
      PartitionRig rig(b, arch);
      const auto faults = rig.Replay(b.solution, ignore_ports);
      // The message is evaluated only when the expectation fails, so front is not called on an
      // empty list.
      EXPECT_TRUE(faults.empty()) << faults.front();
    }
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule
