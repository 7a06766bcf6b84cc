/*
 * Runs SequentialAllocator over small hand-built programs and checks the address each buffer gets.
 * A case adds instructions to a CodeBuilder and puts banks and units into a Solution; DoIt then
 * walks the program, and the resulting placement is compared with offsets worked out by hand.
 * AllocationRig owns the inputs, which the allocator takes by reference, and AccRun adds
 * convolutions and activations for the accumulator cases. The architecture, config and solution
 * must be final before the allocator is built. Data cases check bank choice, reuse and failure,
 * accumulator cases check slot rotation, and the last case checks the order fields written into
 * chained convolutions.
 */
#include "virtual/scheduling/sequential_allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <stdexcept>
#include <string>

#include "config/scheduler_config.h"
#include "support/refusal.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/random.h"
#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/flag_order.h"
#include "vyn/ip-api/math_helpers.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::Convolution;
using instructions::DWConvolution;
using instructions::InstrId;
using instructions::InterconnectType;
using instructions::LoadTile;
using instructions::LoadWeight;
using instructions::RunMaxPool;
using instructions::StoreTile;
using testing::A;
using testing::CodeBuilder;
using testing::D;
using testing::Id;
using testing::W;

using Placement = std::map<XBuf, PhysicalBuffer>;

// The default is an empty YAML map, so a case names just the settings it depends on, such as
// progress_bars.
SchedulerConfig AllocatorConfig(const char* yaml = "{}") {
  SchedulerConfig config(nullptr);
  config.ParseYaml(YAML::Load(yaml));
  return config;
}

vyn::Arch Preset(const std::string& name = "VYNK101S0001") {
  return vyn::Arch::FromString("arch: " + name).value();
}

// The data memory cut down to the banks a case needs.
vyn::Arch DataBanks(int32_t banks, int32_t size) {
  // Everything but the data memory keeps the preset's values. Offsets run on across banks, so with
  // banks of 12 entries bank 0 covers 0 to 11 and bank 1 starts at 12.
  vyn::Arch arch = Preset();
  arch.data_mem_banks = banks;
  arch.data_mem_bank_size = size;
  return arch;
}

// In these cases the buffer's size is h * w entries: a 2 by 3 load needs 6, a 3 by 4 load needs
// 12. This is how the tests control how full a bank gets.
LoadTile TileLoad(buffer::Buffer<buffer::DATA> dest, int32_t h, int32_t w) {
  LoadTile load = testing::LoadTileInto(dest);
  load.h = h;
  load.w = w;
  return load;
}

// One allocation with its inputs kept alive.
struct AllocationRig {
  vyn::Arch arch = Preset();
  SchedulerConfig config = AllocatorConfig();
  CodeBuilder code;
  Solution solution;
  CompTraitsTable comp_traits;
  ProgressBars bars;

  // The hash table needs its empty-bucket key before the first insert, and that key can't be used
  // for an entry afterwards. Instruction numbers in the tests therefore start at 1.
  AllocationRig() { comp_traits.set_empty_key(InstrId{0}); }

  // Builds a new Random on each call, so a case's bank shuffle doesn't depend on what ran before.
  // The placement is returned by value because the allocator that holds it ends with this
  // function. Changes to arch, config or solution count only when made before the call.
  Placement Allocate() {
    Random random(arch);
    SequentialAllocator allocator(arch, config, "sg", code.get(), random, comp_traits, solution,
                                  &bars);
    allocator.DoIt();
    return allocator.placement();
  }
  // Sets the bank of instance 0, the only instance these cases use. A buffer left out has no bank
  // in the solution, and the allocator must find one.
  void Bank(const XBuf& buf, Memory memory, int32_t index) {
    solution.bank_of[BufInstance{buf, 0}] = {memory, index};
  }
};

// The bank is the offset divided by the bank size of that memory, rounded down.
TEST(BankOf, BankOfEachMemory) {
  vyn::Arch arch = Preset();
  arch.data_mem_bank_size = 100;
  arch.weight_mem_bank_size = 30;
  struct Case {
    PhysicalBuffer placement;
    Bank bank;
  };
  // With data banks of 100, offset 99 is the last of bank 0 and 100 the first of bank 1. With
  // weight banks of 30, offset 95 gives 95 / 30 = 3. DDR counts as one bank, so even a large
  // offset gives 0.
  const Case cases[] = {
      {{Memory::DATA_M, 0, 5}, {Memory::DATA_M, 0}},
      {{Memory::DATA_M, 99, 1}, {Memory::DATA_M, 0}},
      {{Memory::DATA_M, 100, 1}, {Memory::DATA_M, 1}},
      {{Memory::WEIGHT_M, 95, 4}, {Memory::WEIGHT_M, 3}},
      {{Memory::DDR_DATA_M, 123456, 4}, {Memory::DDR_DATA_M, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(BankOf(arch, c.placement), c.bank);
  // Accumulator placements have no bank here, so asking for one is an error rather than bank 0.
  EXPECT_THROW(BankOf(arch, {Memory::ACC_M, 0, 512}), std::runtime_error);
}

TEST(SequentialAllocator, NoBuffersIsDoneAtOnce) {
  AllocationRig run;
  // The bar is switched on to show that a total of zero still counts as completed. Stdout is
  // captured around the run to keep the bar out of the test log.
  run.config = AllocatorConfig("progress_bars: true");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run.Allocate().empty());
  ::testing::internal::GetCapturedStdout();
  // Stops the test when there is no bar, since the next lines index bars[0].
  ASSERT_EQ(run.bars.size(), 1u);
  EXPECT_TRUE(run.bars[0].is_completed());
  const std::string line = run.bars[0].Line(false);
  EXPECT_EQ(line.substr(line.size() - 4), " 0/0") << line;
}

// A (6) is read for the last time where B (4) is first written: both are
// resident there. B's own bank is tried without the bank rule; every other
// bank of the shuffle only when B may share it with A.
TEST(SequentialAllocator, ABufferDyingWhereAnotherStartsIsStillResident) {
  // Sizes 9 and 10 lie on either side of the limit: A takes offsets 0 to 5 and B needs 4 more, so
  // 6 + 4 = 10 fits exactly in a bank of 10 and misses by one in a bank of 9.
  for (const int32_t bank_size : {9, 10}) {
    SCOPED_TRACE(bank_size);
    AllocationRig run;
    run.arch = DataBanks(1, bank_size);
    // The load writes 2 * 3 = 6 entries and the pooling 2 * 2 = 4. The pooling is both A's last
    // reader and B's writer, which makes the two overlap at that one instruction.
    run.code.Add(TileLoad(D(0, 1), 2, 3), Id(0, 1))
        .Add(RunMaxPool{.dest = D(0, 2), .dbuf = D(0, 1), .toh = 2, .tow = 2}, Id(0, 2))
        .Add(testing::StoreOf(D(0, 2)), Id(0, 3));
    run.Bank(D(0, 1), Memory::DATA_M, 0);
    run.Bank(D(0, 2), Memory::DATA_M, 0);
    if (bank_size == 10) {
      EXPECT_EQ(run.Allocate(), (Placement{{D(0, 1), {Memory::DATA_M, 0, 6}},
                                          {D(0, 2), {Memory::DATA_M, 6, 4}}}));
      continue;
    }
    ::testing::internal::CaptureStderr();
    try {
      // Reaching the line after this call means that B was placed over A or past the end of the
      // bank, so the test fails there explicitly.
      run.Allocate();
      ADD_FAILURE() << "allocated";
    } catch (const std::runtime_error& e) {
      // Positions count from 0, so pos=1 is the pooling, the second instruction. The message names
      // the buffer, its size and its memory.
      EXPECT_STREQ(e.what(), "Failed to allocate D0.2 of size 4 in DATA_M at pos=1");
    }
    // The spill message goes to stderr while the exception carries the allocation failure, so both
    // are checked.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Can not spill any buffers at pos=1"),
              std::string::npos);
  }
}

// The readers of what an instruction writes, buffer after buffer: a load
// writing D1 and its copy D2; a load nobody reads has none.
TEST(SequentialAllocator, ConsumersFollowEachWrittenBuffer) {
  AllocationRig run;
  // One load writes two buffers: D1 as its destination and D2 as a duplicate.
  LoadTile load = TileLoad(D(0, 1), 2, 2);
  load.duplicates = {D(0, 2)};
  run.code.Add(load, Id(0, 1))
      .Add(TileLoad(D(0, 3), 2, 2), Id(0, 2))
      .Add(testing::StoreOf(D(0, 2)), Id(0, 3))
      .Add(testing::StoreOf(D(0, 1)), Id(0, 4))
      .Add(testing::StoreOf(D(0, 1)), Id(0, 5));
  Random random(run.arch);
  // Built by hand instead of through Allocate, which hands back just the placement and drops the
  // allocator along with its consumers.
  SequentialAllocator allocator(run.arch, run.config, "sg", run.code.get(), random,
                                run.comp_traits, run.solution, &run.bars);
  allocator.DoIt();
  // D1's readers 4 and 5 come before D2's reader 3, although 3 runs first: the list goes by
  // written buffer, then by program order. Instruction 2 has no key at all, rather than an empty
  // list.
  EXPECT_EQ(allocator.consumers(),
            (std::map<InstrId, std::vector<InstrId>>{{Id(0, 1), {Id(0, 4), Id(0, 5), Id(0, 3)}}}));
}

TEST(SequentialAllocator, BanksBeyondTheSolutionsOwn) {
  // Bank 0 holds A (all of it) when B, meant for bank 0 too, comes.
  AllocationRig full;
  // A needs 3 * 4 = 12 entries, exactly one bank. Both stores come after both loads, so A is still
  // resident when B is placed.
  full.arch = DataBanks(2, 12);
  full.code.Add(TileLoad(D(0, 1), 3, 4), Id(0, 1))
      .Add(TileLoad(D(0, 2), 2, 2), Id(0, 2))
      .Add(testing::StoreOf(D(0, 1)), Id(0, 3))
      .Add(testing::StoreOf(D(0, 2)), Id(0, 4));
  full.Bank(D(0, 1), Memory::DATA_M, 0);
  full.Bank(D(0, 2), Memory::DATA_M, 0);
  // B falls back to bank 1, whose first offset is 12, even though the solution named bank 0.
  EXPECT_EQ(full.Allocate().at(D(0, 2)), (PhysicalBuffer{Memory::DATA_M, 12, 4}));

  // B without a bank of its own may not join A, whose pooling reads it.
  AllocationRig rule;
  // Banks of 100 leave plenty of room beside A's 4 entries, so it is the sharing rule and not a
  // lack of space that sends B to bank 1.
  rule.arch = DataBanks(2, 100);
  rule.code.Add(TileLoad(D(0, 1), 2, 2), Id(0, 1))
      .Add(RunMaxPool{.dest = D(0, 2), .dbuf = D(0, 1), .toh = 2, .tow = 2}, Id(0, 2))
      .Add(testing::StoreOf(D(0, 2)), Id(0, 3));
  rule.Bank(D(0, 1), Memory::DATA_M, 0);
  EXPECT_EQ(BankOf(rule.arch, rule.Allocate().at(D(0, 2))), (Bank{Memory::DATA_M, 1}));
}

TEST(SequentialAllocator, AFreedRangeIsReused) {
  AllocationRig run;
  run.arch = DataBanks(1, 100);
  // D1 takes 0 to 1 and is free again after its store. D2, with 8 entries, then starts at 0, and
  // D3 follows at 8 because D2 stays live until instruction 5.
  run.code.Add(TileLoad(D(0, 1), 1, 2), Id(0, 1))
      .Add(testing::StoreOf(D(0, 1)), Id(0, 2))
      .Add(TileLoad(D(0, 2), 2, 4), Id(0, 3))
      .Add(TileLoad(D(0, 3), 1, 1), Id(0, 4))
      .Add(testing::StoreOf(D(0, 2)), Id(0, 5))
      .Add(testing::StoreOf(D(0, 3)), Id(0, 6));
  EXPECT_EQ(run.Allocate(), (Placement{{D(0, 1), {Memory::DATA_M, 0, 2}},
                                      {D(0, 2), {Memory::DATA_M, 0, 8}},
                                      {D(0, 3), {Memory::DATA_M, 8, 1}}}));
}

// Accumulators: super convolution 1 on convolution unit 1, 2 on depthwise
// unit 1. VYNK101S0001: one act unit with a 4096-entry region, two 512-entry
// slots per unit, convolution units first.
struct AccRun : AllocationRig {
  AccRun() {
    solution.super_conv_unit_of[1] = {Module::CONVOLUTION, 1};
    solution.super_conv_unit_of[2] = {Module::DW_CONVOLUTION, 1};
  }
  // Adds a convolution that reads D1, so a case has to load D1 first. The kind of instruction must
  // match the unit set in the constructor: 1 gives a convolution, anything else a depthwise one.
  // Only 1 and 2 have a unit; at() throws for other numbers.
  void Conv(InstrId id, buffer::Buffer<buffer::ACC> dest, SuperConvId sc) {
    if (sc == 1) {
      code.Add(testing::ConvInto(dest, D(0, 1)), id);
    } else {
      code.Add(testing::ConvInto<DWConvolution>(dest, D(0, 1)), id);
    }
    // The allocator is given the super convolution and the unit separately, so both tables need an
    // entry for this instruction.
    comp_traits[id] = CompTraits{sc};
    solution.non_conv_unit_of[id] = solution.super_conv_unit_of.at(sc);
  }
  // As the accumulator's only reader in these cases, the activation ends its life, and the slot
  // goes back to its unit.
  void Act(InstrId id, buffer::Buffer<buffer::DATA> dest, buffer::Buffer<buffer::ACC> acc) {
    code.Add(testing::ActInto(dest, acc), id);
  }
};

TEST(SequentialAllocator, AccumulatorSlotsRotatePerUnit) {
  AccRun run;
  run.code.Add(TileLoad(D(0, 1), 4, 4), Id(0, 1));
  run.Conv(Id(0, 2), A(0, 1), 1);
  run.Conv(Id(0, 3), A(0, 2), 1);
  run.Conv(Id(0, 4), A(0, 3), 2);
  run.Conv(Id(0, 5), A(0, 4), 2);
  run.Act(Id(0, 6), D(0, 2), A(0, 1));
  run.Conv(Id(0, 7), A(0, 5), 1);  // the slot A1 left
  run.Act(Id(0, 8), D(0, 3), A(0, 2));
  run.Act(Id(0, 9), D(0, 4), A(0, 3));
  run.Act(Id(0, 10), D(0, 5), A(0, 4));
  run.Act(Id(0, 11), D(0, 6), A(0, 5));
  const Placement placed = run.Allocate();
  const auto slot = [](int32_t offset) { return PhysicalBuffer{Memory::ACC_M, offset, 512}; };
  // Each unit owns 2 * 512 = 1024 entries. Convolution unit 1 is second in line, so its slots are
  // 1024 and 1536; depthwise unit 1 is fourth, giving 3072 and 3584. A5 gets 1024 because A1 was
  // read before A5 is written, while A2 still holds 1536.
  EXPECT_EQ(placed.at(A(0, 1)), slot(1024));
  EXPECT_EQ(placed.at(A(0, 2)), slot(1536));
  EXPECT_EQ(placed.at(A(0, 3)), slot(3072));
  EXPECT_EQ(placed.at(A(0, 4)), slot(3584));
  EXPECT_EQ(placed.at(A(0, 5)), slot(1024));

  // Freed slots go to the back: A1's slot again after A2's.
  AccRun again;
  again.code.Add(TileLoad(D(0, 1), 4, 4), Id(0, 1));
  again.Conv(Id(0, 2), A(0, 1), 1);
  again.Act(Id(0, 3), D(0, 2), A(0, 1));
  again.Conv(Id(0, 4), A(0, 2), 1);
  again.Act(Id(0, 5), D(0, 3), A(0, 2));
  again.Conv(Id(0, 6), A(0, 3), 1);
  again.Act(Id(0, 7), D(0, 4), A(0, 3));
  const Placement rotated = again.Allocate();
  // The unit's free slots start as 1024, 1536. A1 takes 1024 and returns it behind 1536, so A2
  // gets 1536, and A3 gets 1024 again. Reusing the most recently freed slot would give 1024 all
  // three times.
  EXPECT_EQ(rotated.at(A(0, 1)), slot(1024));
  EXPECT_EQ(rotated.at(A(0, 2)), slot(1536));
  EXPECT_EQ(rotated.at(A(0, 3)), slot(1024));
}

TEST(SequentialAllocator, AThirdLiveAccumulatorOnOneUnit) {
  AccRun run;
  run.code.Add(TileLoad(D(0, 1), 4, 4), Id(0, 1));
  run.Conv(Id(0, 2), A(0, 1), 1);
  run.Conv(Id(0, 3), A(0, 2), 1);
  // Both slots of the unit are taken here, since the first activation comes only afterwards.
  // Accumulators have no other place to go, so the run ends in an internal check.
  run.Conv(Id(0, 4), A(0, 3), 1);
  run.Act(Id(0, 5), D(0, 2), A(0, 1));
  run.Act(Id(0, 6), D(0, 3), A(0, 2));
  run.Act(Id(0, 7), D(0, 4), A(0, 3));
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { run.Allocate(); }),
              ::testing::ContainsRegex("Check failed: !pool.empty\\(\\) "));
}

// Every slot of a convolution or depthwise unit lies in the accumulator
// memory that the instruction set gives the unit.
TEST(SequentialAllocator, AccumulatorSlotsLieInTheUnitsRegion) {
  for (const char* name :
       {"VYNK101S0001", "VYNK102L0001", "VYNK103S0001", "VYNK104L0001", "VYNK105L0001",
        "VYNK102L0002", "VYNK104L0002", "VYNK105L0002", "VYNK102L0003", "VYNK104L0003",
        "VYNK105L0003", "VYNK101S0002", "VYNK106L0001", "VYNT201L0001", "VYNT202L0001",
        "VYNT202L0002", "VYNT203L0001"}) {
    SCOPED_TRACE(name);
    AllocationRig run;
    run.arch = Preset(name);
    run.code.Add(TileLoad(D(0, 1), 4, 4), Id(0, 1));
    // Two live accumulators on every unit: both of its slots.
    std::vector<std::pair<Unit, buffer::Buffer<buffer::ACC>>> accs;
    // One counter numbers the accumulators and the instructions alike. It starts at 2 because
    // instruction 1 and D1 belong to the load.
    uint32_t next = 2;
    // Runs on across both kinds of unit, so each unit gets a super convolution of its own.
    SuperConvId sc = 1;
    for (const Module kind : {Module::CONVOLUTION, Module::DW_CONVOLUTION}) {
      const int32_t count = kind == Module::CONVOLUTION ? run.arch.convolution_unit_count
                                                        : run.arch.depthwise_conv_unit_count;
      for (int32_t u = 0; u < count; ++u, ++sc) {
        run.solution.super_conv_unit_of[sc] = {kind, u};
        for (int32_t k = 0; k < 2; ++k, ++next) {
          const auto acc = A(0, next);
          if (kind == Module::CONVOLUTION) {
            run.code.Add(testing::ConvInto(acc, D(0, 1)), Id(0, next));
          } else {
            run.code.Add(testing::ConvInto<DWConvolution>(acc, D(0, 1)), Id(0, next));
          }
          run.comp_traits[Id(0, next)] = CompTraits{sc};
          run.solution.non_conv_unit_of[Id(0, next)] = {kind, u};
          accs.emplace_back(Unit{kind, u}, acc);
        }
      }
    }
    // The activations are added after all convolutions, which keeps every accumulator live at once
    // and forces both slots of each unit into use.
    for (const auto& [unit, acc] : accs) {
      run.code.Add(testing::ActInto(D(0, next), acc), Id(0, next));
      ++next;
    }
    const Placement placed = run.Allocate();
    // The entries that belong to one activation unit: the units it serves, times two slots, times
    // the slot size. For VYNK101S0001 that is 4 * 2 / 1 * 512 = 4096.
    const int64_t region =
        int64_t{(run.arch.convolution_unit_count + run.arch.depthwise_conv_unit_count) * 2 /
                run.arch.act_unit_count} *
        run.arch.acc_mem_bank_size;
    for (const auto& [unit, acc] : accs) {
      // The scheduler and the ip-api each have their own unit type, so the unit is translated
      // before asking for its region.
      const vyn::Unit ip_unit{unit.type == Module::CONVOLUTION ? vyn::Mod::Convolution
                                                               : vyn::Mod::DepthwiseConv,
                              static_cast<uint32_t>(unit.id)};
      // Regions start at multiples of the region size rounded up to a power of two, so the shift
      // gives the region's number. With 4096 entries the shift is 12, and offset 3584 lies in
      // region 0.
      EXPECT_EQ(placed.at(acc).offset >> vyn::Log2Ceil(region),
                vyn::ConvUnitTraits(run.arch, ip_unit).first)
          << unit.id;
    }
  }
}

// Three convolutions on units 0-2 share data D1 and read weights placed at
// 200, 0 and 100: the weight order follows the addresses, the data order is
// one, and every member locks with the chain's last.
TEST(SequentialAllocator, InterconnectChainOrders) {
  AllocationRig run;
  // The weights are loaded in the order W2, W3, W1, which puts them at 0, 100 and 200. The address
  // order thus differs from the order of the convolutions, and a mix-up of the two would show.
  run.code.Add(TileLoad(D(0, 1), 4, 4), Id(0, 1))
      .Add(LoadWeight{.dest = W(0, 2), .count = 100}, Id(0, 2))
      .Add(LoadWeight{.dest = W(0, 3), .count = 100}, Id(0, 3))
      .Add(LoadWeight{.dest = W(0, 1), .count = 100}, Id(0, 4));
  const InstrId convs[] = {Id(0, 5), Id(0, 6), Id(0, 7)};
  for (int32_t i = 0; i < 3; ++i) {
    Convolution conv = testing::ConvInto(A(0, i + 1), D(0, 1));
    conv.weight_buf = W(0, i + 1);
    conv.interconnect_type = InterconnectType::SharedData;
    // The links run through the chain: the first convolution has only a next, the middle one both,
    // the last only a previous.
    conv.reduct_prev = i > 0;
    conv.reduct_next = i < 2;
    run.code.Add(conv, convs[i]);
    run.comp_traits[convs[i]] = CompTraits{SuperConvId(i + 1)};
    run.solution.super_conv_unit_of[i + 1] = {Module::CONVOLUTION, i};
    run.solution.non_conv_unit_of[convs[i]] = {Module::CONVOLUTION, i};
    run.solution.interconnect_group_of[convs[i]] = 1;
    run.Bank(W(0, i + 1), Memory::WEIGHT_M, 0);
  }
  run.solution.interconnect_groups[1] = {1, InterconnectType::SharedData,
                                         {convs[0], convs[1], convs[2]}};
  run.arch = Preset("VYNT202L0002");  // three convolution units, chains of 6
  // Both arch changes must come before Random and the allocator are built from it.
  run.arch.reduction_chain_length = 4;
  Random random(run.arch);
  SequentialAllocator allocator(run.arch, run.config, "sg", run.code.get(), random,
                                run.comp_traits, run.solution, &run.bars);
  allocator.DoIt();
  // Confirms the addresses that the expected weight orders below rest on.
  EXPECT_EQ(allocator.placement().at(W(0, 1)).offset, 200);
  struct Want {
    int32_t lock_group, d_ord, d_num, w_ord, w_num;
  };
  // The weight addresses 200, 0 and 100 rank as 2, 0 and 1 out of 3. The one shared data buffer
  // gives order 0 out of 1 for all three, and lock group 2 is the unit of the last convolution.
  const Want want[] = {{2, 0, 1, 2, 3}, {2, 0, 1, 0, 3}, {2, 0, 1, 1, 3}};
  for (int32_t i = 0; i < 3; ++i) {
    // The order fields are read from the allocator's code, not from the instructions as the test
    // built them. std::get throws if the instruction is no longer a convolution.
    const auto& conv = std::get<Convolution>(allocator.code()(convs[i]));
    EXPECT_EQ(conv.lock_group, want[i].lock_group) << i;
    EXPECT_EQ(conv.d_ord, want[i].d_ord) << i;
    EXPECT_EQ(conv.d_aux, want[i].d_num) << i;
    EXPECT_EQ(conv.w_ord, want[i].w_ord) << i;
    EXPECT_EQ(conv.w_aux, want[i].w_num) << i;
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule
