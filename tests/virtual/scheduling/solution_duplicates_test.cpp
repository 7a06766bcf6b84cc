/*
 * Exercises Solution::InitialDuplicates, which gives a data buffer further instances when its
 * readers overlap in time. The tests build a small piece of virtual code, register instance 0 of a
 * buffer with its bank, pass in the span of each instruction and then look at instances_of and
 * bank_of. Exact banks can be expected because a fresh Random starts from a default-seeded
 * std::mt19937_64, so the same draws come back on each run. Comparing that engine with a new one
 * afterwards shows whether anything was drawn. A change to the number or order of draws can
 * therefore move the expected banks.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "config/scheduler_config.h"
#include "support/test_arch.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using compile::testing::A;
using compile::testing::CodeBuilder;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::LoadTileInto;
using compile::testing::StoreOf;
using instructions::InstrId;
using Dups = std::vector<BufInstance::Id>;

// num_data_targets 2, 8 data banks.
vyn::Arch EightBanks() {
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  arch.data_mem_banks = 8;
  return arch;
}

// The default "{}" sets no key, so num_data_targets decides the limit: with the 2 of EightBanks a
// buffer gets at most two instances.
SchedulerConfig Config(const char* yaml = "{}") {
  SchedulerConfig config(nullptr);
  config.ParseYaml(YAML::Load(yaml));
  return config;
}

// 0.1 loads D1; the readers 0.2 .. 0.4 run in the given spans.
struct ThreeReaders {
  CodeBuilder code;
  Solution solution;
  BufferLedger ledger;
  Solution::Spans spans;
  // The first id handed out is 1, which leaves 0 to the instance the constructor registers.
  IdGen<BufInstance> gen;

  // reads must hold three spans, as the index is not checked: reader 0.2 takes reads[0] and 0.4
  // takes reads[2].
  explicit ThreeReaders(std::vector<Span> reads) {
    code.Add(LoadTileInto(D(0, 1)), Id(0, 1));
    spans[Id(0, 1)] = Span(0, 0);
    for (uint32_t n = 2; n <= 4; ++n) {
      code.Add(StoreOf(D(0, 1)), Id(0, n));
      spans[Id(0, n)] = reads[n - 2];
    }
    solution.instances_of[D(0, 1)] = {0};
    solution.bank_of[{D(0, 1), 0}] = Bank{Memory::DATA_M, 0};
  }
  // Solution, ledger and generator live on between calls, so a second Run starts from the
  // instances the first one left.
  void Run(const SchedulerConfig& config, const vyn::Arch& arch, Random& random) {
    solution.InitialDuplicates(code.get(), ledger, spans, arch, config, gen, random);
  }
  // at() throws for an instance without a bank, so a missing placement fails the test instead of
  // passing as a default Bank.
  Bank BankOf(BufInstance::Id dup) const { return solution.bank_of.at({D(0, 1), dup}); }
};

TEST(InitialDuplicates, AsManyInstancesAsReadersOverlapUpToTheLimit) {
  const vyn::Arch arch = EightBanks();
  const SchedulerConfig config = Config();
  {
    // No two reads overlap, so one instance is enough. Its bank still moves from 0 to 2: below the
    // limit the existing instance is placed anew even if no copy is added.
    ThreeReaders apart({Span(1, 2), Span(3, 4), Span(5, 6)});
    Random random(arch);
    apart.Run(config, arch, random);
    EXPECT_EQ(apart.solution.instances_of.at(D(0, 1)), Dups{0});
    EXPECT_EQ(apart.BankOf(0), (Bank{Memory::DATA_M, 2}));
  }
  {
    // The reads crowd around 5, yet the limit of two stops the copying at instances 0 and 1, each
    // in a bank of its own.
    ThreeReaders together({Span(1, 5), Span(5, 6), Span(5, 9)});
    Random random(arch);
    together.Run(config, arch, random);
    EXPECT_EQ(together.solution.instances_of.at(D(0, 1)), (Dups{0, 1}));
    EXPECT_EQ(together.BankOf(0), (Bank{Memory::DATA_M, 2}));
    EXPECT_EQ(together.BankOf(1), (Bank{Memory::DATA_M, 1}));
    // Already at the limit: nothing more.
    Random again(arch);
    together.Run(config, arch, again);
    EXPECT_EQ(together.solution.instances_of.at(D(0, 1)), (Dups{0, 1}));
    // An engine equal to a new one proves that the second run returned before drawing a bank.
    EXPECT_EQ(again.engine(), std::mt19937_64());
  }
}

// All three readers overlap fully, so only the limit can prevent copies. Either source may impose
// it, the arch or the config, and a max_data_duplication of 0 acts like 1.
TEST(InitialDuplicates, ALimitOfOneChangesNothing) {
  const vyn::Arch arch = EightBanks();
  vyn::Arch one_target = arch;
  one_target.num_data_targets = 1;
  struct Case {
    const vyn::Arch* arch;
    const char* config;
  };
  const Case cases[] = {{&one_target, "{}"},
                        {&arch, "max_data_duplication: 1"},
                        {&arch, "max_data_duplication: 0"}};
  for (const auto& c : cases) {
    ThreeReaders overlapping({Span(1, 5), Span(1, 5), Span(1, 5)});
    Random random(*c.arch);
    overlapping.Run(Config(c.config), *c.arch, random);
    EXPECT_EQ(overlapping.solution.instances_of.at(D(0, 1)), Dups{0});
    // Bank 0 is the one set by the constructor; contrast the readers that lie apart, where the
    // only instance moved to bank 2.
    EXPECT_EQ(overlapping.BankOf(0), (Bank{Memory::DATA_M, 0}));
    EXPECT_TRUE(overlapping.ledger.roots.empty());  // not even rebuilt
  }
}

// Convolutions in a SharedData group take their tile through one read, so two overlapping members
// call for one instance, not two.
TEST(InitialDuplicates, ASharedDataGroupReadsAsOne) {
  const vyn::Arch arch = EightBanks();
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(testing::ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(testing::ConvInto(A(0, 2), D(0, 1)), Id(0, 3));
  Solution solution;
  solution.instances_of[D(0, 1)] = {0};
  solution.bank_of[{D(0, 1), 0}] = Bank{Memory::DATA_M, 0};
  solution.interconnect_groups[1] = {1, instructions::InterconnectType::SharedData,
                                     {Id(0, 2), Id(0, 3)}};
  solution.interconnect_group_of = {{Id(0, 2), 1}, {Id(0, 3), 1}};
  const Solution::Spans spans = {{Id(0, 1), Span(0, 0)}, {Id(0, 2), Span(1, 4)},
                                 {Id(0, 3), Span(1, 4)}};
  BufferLedger ledger;
  IdGen<BufInstance> gen;
  Random random(arch);
  solution.InitialDuplicates(code.get(), ledger, spans, arch, Config(), gen, random);
  EXPECT_EQ(solution.instances_of.at(D(0, 1)), Dups{0});

  // As a wide-input group both count.
  solution.interconnect_groups[1].type = instructions::InterconnectType::WideInput;
  // Runs on the same solution with only the group type changed, so the second instance comes from
  // the type alone.
  solution.InitialDuplicates(code.get(), ledger, spans, arch, Config(), gen, random);
  EXPECT_EQ(solution.instances_of.at(D(0, 1)).size(), 2u);
}

TEST(InitialDuplicates, OnlyBuffersOfDuplicableWritersAreCopied) {
  // The accumulator written by a convolution and a data buffer without
  // instance list are left alone.
  const vyn::Arch arch = EightBanks();
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(testing::ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(testing::ActInto(D(0, 2), A(0, 1)), Id(0, 3))
      .Add(testing::ActInto(D(0, 3), A(0, 1)), Id(0, 4));
  Solution solution;
  // Only the accumulator is registered. Its two readers, 0.3 and 0.4, share the span 2 to 4 and
  // would ask for a second instance if the kind of writer did not matter.
  solution.instances_of[A(0, 1)] = {0};
  solution.bank_of[{A(0, 1), 0}] = Bank{Memory::ACC_M, 0};
  const Solution::Spans spans = {{Id(0, 1), Span(0, 0)}, {Id(0, 2), Span(1, 1)},
                                 {Id(0, 3), Span(2, 4)}, {Id(0, 4), Span(2, 4)}};
  BufferLedger ledger;
  IdGen<BufInstance> gen;
  Random random(arch);
  solution.InitialDuplicates(code.get(), ledger, spans, arch, Config(), gen, random);
  EXPECT_EQ(solution.instances_of.at(A(0, 1)), Dups{0});
  // Still one entry: looking at D1, which a load writes, must not insert an instance list for it.
  EXPECT_EQ(solution.instances_of.size(), 1u);
  EXPECT_EQ(random.engine(), std::mt19937_64());
}

// Having no readers must count as needing one instance, not zero, so instance 0 and its bank entry
// survive.
TEST(InitialDuplicates, ALoadNobodyReadsKeepsItsOneInstance) {
  const vyn::Arch arch = EightBanks();
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1));
  Solution solution;
  solution.instances_of[D(0, 1)] = {0};
  solution.bank_of[{D(0, 1), 0}] = Bank{Memory::DATA_M, 0};
  BufferLedger ledger;
  IdGen<BufInstance> gen;
  Random random(arch);
  solution.InitialDuplicates(code.get(), ledger, {{Id(0, 1), Span(0, 0)}}, arch, Config(), gen,
                             random);
  EXPECT_EQ(solution.instances_of.at(D(0, 1)), Dups{0});
  EXPECT_EQ(solution.bank_of.size(), 1u);
}

TEST(InitialDuplicates, AnExistingInstanceWithoutBankIsAnError) {
  vyn::Arch arch = EightBanks();
  // With a single data bank there is no second bank for another instance of D1, which both halves
  // of the test rely on.
  arch.data_mem_banks = 1;
  ThreeReaders readers({Span(1, 5), Span(1, 5), Span(1, 5)});
  // Instances 0 and 7 are both in use already, so neither may be dropped when only one of them
  // finds a bank.
  readers.solution.instances_of[D(0, 1)] = {0, 7};
  readers.solution.bank_of[{D(0, 1), 7}] = Bank{Memory::DATA_M, 0};
  vyn::Arch two = arch;
  // Three targets keep the two existing instances below the limit; at the limit the run would
  // return early and not throw.
  two.num_data_targets = 3;
  Random random(two);
  EXPECT_THROW(readers.Run(Config(), two, random), std::logic_error);

  // A new instance without bank only stops the copying.
  ThreeReaders fresh({Span(1, 5), Span(1, 5), Span(1, 5)});
  Random other(arch);
  fresh.Run(Config(), arch, other);
  EXPECT_EQ(fresh.solution.instances_of.at(D(0, 1)), Dups{0});
  // Id 1 was drawn for the copy that found no bank and is not handed back, so the next one is 2.
  EXPECT_EQ(fresh.gen.Next(), 2u);  // the id taken for it stays used
}

}  // namespace
}  // namespace ruvo::compile::schedule
