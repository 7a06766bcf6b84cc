/*
 * Tests the scheduler's checkpoints from the option that selects a point to the file on disk and
 * back. The first tests exercise the pure helpers for selection, chunk numbers and paths. The
 * later ones build a small chain, take its flattened initial solution, store it intact or altered,
 * and load it through a SchedulerRig. Checkpoint files go to the current directory, so a test that
 * writes them enters a temporary one first. The last test needs no file and checks how units are
 * completed for code that has grown since the solution was made.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/refusal.h"
#include "support/temp_dir.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/checkpoint_name.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/scheduler_fixture.h"
#include "virtual/scheduling/serialize_solution.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::A;
using compile::testing::ActInto;
using compile::testing::CodeBuilder;
using compile::testing::ConvInto;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::LoadTileInto;
using compile::testing::LoadWeightInto;
using compile::testing::MergeInto;
using compile::testing::SchedulerRig;
using compile::testing::StoreTileOf;
using compile::testing::W;
using instructions::Convolution;
using instructions::InstrId;
using ruvo::testing::RefusalOf;
using vyn::testing_arch::SmallArch;

// A configured chunk number selects the points that come before it as well as itself. With
// "00300", every listed pre point hits, even pre99999, because the pre phase comes before the
// plain chunks; 00100 hits and 00400 misses. With "pre00200", pre00300 and all plain chunks miss.
// "spreaded_scs" lies outside this order: it is hit only by its own name, "all" or "optimized". An
// empty option hits nothing, and "pre" without digits is an ordinary name that matches only
// itself.
TEST(CheckpointHit, ChunkCheckpointsCoverTheEarlierPoints) {
  struct Case {
    const char* configured;
    std::vector<const char*> hits;
    std::vector<const char*> misses;
  };
  const Case kCases[] = {
      {"00300",
       {"initial", "flattened", "pre00100", "pre00200", "pre00300", "pre99999", "00100", "00300"},
       {"00400", "spreaded_scs"}},
      {"pre00200",
       {"initial", "flattened", "pre00100", "pre00200"},
       {"pre00300", "00100", "spreaded_scs"}},
      {"flattened", {"initial", "flattened"}, {"spreaded_scs", "pre00100", "00100"}},
      {"initial", {"initial"}, {"flattened", "pre00100"}},
      {"spreaded_scs", {"spreaded_scs"}, {"initial", "flattened", "00100"}},
      {"all", {"initial", "flattened", "spreaded_scs", "pre00100", "00400"}, {}},
      {"optimized", {"initial", "flattened", "spreaded_scs", "pre00100", "00400"}, {}},
      {"", {}, {"initial", "flattened", "spreaded_scs", "00100"}},
      {"pre", {"pre"}, {"initial", "pre00100", "00100"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.configured);
    for (const char* name : c.hits) EXPECT_TRUE(checkpoint_hit(c.configured, name)) << name;
    for (const char* name : c.misses) EXPECT_FALSE(checkpoint_hit(c.configured, name)) << name;
  }
  // Eleven digits would fit in 64 bits, so this pins that a number too large for the narrower type
  // is reported and not wrapped into a small chunk number.
  EXPECT_THROW(checkpoint_hit("99999999999", "00100"), std::out_of_range);
}

// Five is a minimum width, not a limit: 42 is padded to 00042, while 123456 keeps its six digits.
TEST(CheckpointHit, ChunkNumbersAreFiveDigitsAtLeast) {
  EXPECT_EQ(FormatChunkNumber(0), "00000");
  EXPECT_EQ(FormatChunkNumber(42), "00042");
  EXPECT_EQ(FormatChunkNumber(123456), "123456");
}

TEST(CheckpointHit, FileNamesStayInTheWorkingDirectory) {
  EXPECT_EQ(CheckpointPath("net_sub_3", "initial"), "net_sub_3.solution.initial");
  // Each slash becomes an underscore and the dots stay, so "../up/net" turns into one plain file
  // name and no parent directory is entered.
  EXPECT_EQ(CheckpointPath("../up/net", "pre00100"), ".._up_net.solution.pre00100");
  // The explicit length 3 keeps the NUL byte in the string; without it the name would end after
  // "a". The point name is cleaned in the same way as the graph name.
  EXPECT_EQ(CheckpointPath(std::string("a\0b", 3), "x/y"), "a_b.solution.x_y");
}

// Runs the test inside a fresh directory, as checkpoints are relative.
class InTempDirectory {
 public:
  // old_ is set in the initializer list, before the body changes the directory. The current
  // directory belongs to the whole process, so tests using this class must not run in parallel
  // threads.
  InTempDirectory() : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // directory by the time dir_ goes away.
  ~InTempDirectory() { std::filesystem::current_path(old_); }

 private:
  ruvo::testing::TempDir dir_;
  std::filesystem::path old_;
};

// Two convolutions of one chain, their act and a store.
CodeBuilder Chain() {
  CodeBuilder code;
  // The first convolution leaves its partial sum in A(0, 1), which the second reads and continues
  // into A(0, 2); hence the act reads only A(0, 2).
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ConvInto(A(0, 2), D(0, 1), A(0, 1)), Id(0, 3))
      .Add(ActInto(D(0, 2), A(0, 2)), Id(0, 4))
      .Add(StoreTileOf(D(0, 2)), Id(0, 5));
  return code;
}

TEST(SchedulerCheckpoints, SavedPointsLoadBackWhereTheOptionsSelectThem) {
  const InTempDirectory here;
  const CodeBuilder code = Chain();
  SchedulerRig rig(code.get(), SmallArch({2, 0, 1, 1, 1, 1}),
                   "{save_solution: flattened, load_solution: initial}", "../net/sub_0");
  const Solution first = rig->FlattenSolution(rig->InitialSolution());
  // save_solution is "flattened", which also covers the earlier point "initial", so the first two
  // calls write a file and the third does not.
  rig->SaveSolution(first, "initial");
  rig->SaveSolution(first, "flattened");
  rig->SaveSolution(first, "spreaded_scs");  // not selected
  EXPECT_TRUE(std::filesystem::exists(".._net_sub_0.solution.initial"));
  EXPECT_TRUE(std::filesystem::exists(".._net_sub_0.solution.flattened"));
  EXPECT_FALSE(std::filesystem::exists(".._net_sub_0.solution.spreaded_scs"));

  Solution loaded;
  loaded.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  // A second owner of the same generator, kept to compare identity after loading: the load may
  // raise the counter but must not swap the object.
  const auto generator = loaded.interconnect_group_id_gen;
  // The file for this point exists, saved above; the false comes from load_solution, which is
  // "initial" and does not reach as far as "flattened".
  EXPECT_FALSE(rig->LoadSolution(loaded, "flattened"));  // not selected
  EXPECT_TRUE(loaded.compute_order.empty());
  ASSERT_TRUE(rig->LoadSolution(loaded, "initial"));
  EXPECT_EQ(loaded.compute_order, first.compute_order);
  EXPECT_EQ(loaded.super_conv_unit_of, first.super_conv_unit_of);
  EXPECT_EQ(loaded.bank_of, first.bank_of);
  EXPECT_EQ(loaded.interconnect_group_id_gen, generator);  // the solution keeps its own

  // A selected point whose file is absent is no error: the load returns false and leaves the
  // target empty.
  std::filesystem::remove(".._net_sub_0.solution.initial");
  Solution untouched;
  EXPECT_FALSE(rig->LoadSolution(untouched, "initial"));
  EXPECT_TRUE(untouched.bank_of.empty());
}

TEST(SchedulerCheckpoints, LoadingRaisesTheIdGeneratorsAboveTheStoredIds) {
  const InTempDirectory here;
  const CodeBuilder code = Chain();
  SchedulerRig rig(code.get(), SmallArch({2, 0, 1, 1, 1, 1}), "{load_solution: all}");
  Solution stored = rig->FlattenSolution(rig->InitialSolution());
  // Instance 7 is listed here because the bank entry on the next line needs it: a bank for an
  // unlisted instance is refused. It is also the highest instance id, so the generator must
  // continue at 8.
  stored.instances_of[D(0, 1)] = {0, 7};
  stored.bank_of[{D(0, 1), 7}] = Bank{Memory::DATA_M, 3};
  // Id(0, 3) is a convolution: despite its name, this map takes units for single convolutions too.
  stored.non_conv_unit_of[Id(0, 3)] = Unit{Module::CONVOLUTION, 1};
  // Both directions have to agree: each member maps to group 5, and group 5 lists the same
  // members. The highest stored group id is 5, so the next one must be 6.
  stored.interconnect_group_of = {{Id(0, 2), 5}, {Id(0, 3), 5}};
  stored.interconnect_groups[5] =
      InterconnectConvGroup{5, instructions::InterconnectType::WideKernel, {Id(0, 2), Id(0, 3)}};
  // The free function writes to the given path whatever the options say, unlike rig->SaveSolution,
  // which filters by point. The name is the one a rig without a name of its own looks for.
  SaveSolution(stored, "sg_sub_0.solution.00100");

  Solution loaded;
  loaded.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  ASSERT_TRUE(rig->LoadSolution(loaded, "00100"));
  EXPECT_EQ(rig->run_state().instance_id_gen.Next(), 8u);
  EXPECT_EQ(loaded.interconnect_group_id_gen->Next(), 6u);
}

TEST(SchedulerCheckpoints, AStoredSolutionThatDoesNotFitTheCodeIsRefused) {
  struct Case {
    const char* what;
    // Breaks one thing in a copy of a solution that otherwise fits, so that a refusal can be put
    // down to that change.
    std::function<void(Solution&)> damage;
  };
  const Case kCases[] = {
      {"unknown instruction", [](Solution& s) { s.non_conv_unit_of[Id(0, 99)] = Unit{Module::ACT, 0}; }},
      {"unit beyond the count",
       [](Solution& s) { s.non_conv_unit_of[Id(0, 1)] = Unit{Module::LOAD_TILE, 2}; }},
      {"unit of another kind",
       [](Solution& s) { s.non_conv_unit_of[Id(0, 5)] = Unit{Module::LOAD_TILE, 0}; }},
      {"super convolution on an act unit",
       [](Solution& s) { s.super_conv_unit_of[1] = Unit{Module::ACT, 0}; }},
      {"unknown super convolution", [](Solution& s) { s.super_conv_order[9] = {Id(0, 2)}; }},
      {"order of foreign convolutions", [](Solution& s) { s.super_conv_order[1] = {Id(0, 2)}; }},
      {"unknown group", [](Solution& s) { s.compute_order.push_back(SuperGroupId{4}); }},
      {"bank beyond the count",
       [](Solution& s) { s.bank_of[{D(0, 1), 0}] = Bank{Memory::DATA_M, 4}; }},
      {"bank of another memory",
       [](Solution& s) { s.bank_of[{D(0, 1), 0}] = Bank{Memory::WEIGHT_M, 0}; }},
      {"bank of an instance not listed",
       [](Solution& s) { s.bank_of[{D(0, 1), 3}] = Bank{Memory::DATA_M, 0}; }},
      {"unknown buffer", [](Solution& s) { s.instances_of[D(0, 42)] = {0}; }},
      {"group of one",
       [](Solution& s) {
         // The group and its member agree with each other, which leaves its size of one as the
         // thing to refuse.
         s.interconnect_group_of = {{Id(0, 2), 1}};
         s.interconnect_groups[1] = {1, instructions::InterconnectType::WideInput, {Id(0, 2)}};
       }},
  };
  const InTempDirectory here;
  const CodeBuilder code = Chain();
  SchedulerRig rig(code.get(), SmallArch({2, 0, 1, 1, 1, 1}), "{load_solution: initial}");
  const Solution good = rig->FlattenSolution(rig->InitialSolution());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Solution bad = good;
    c.damage(bad);
    SaveSolution(bad, "sg_sub_0.solution.initial");
    Solution target;
    try {
      rig->LoadSolution(target, "initial");
      // Reached only if the load did not throw. The macro records a failure without leaving the
      // try block, so the checks after it still run.
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'sg_sub_0.solution.initial'"), std::string::npos)
          << e.what();
    }
    // A refused file must not leave its order behind in the target.
    EXPECT_TRUE(target.compute_order.empty());
  }
}

// Stored solutions the run could not go on with without ending the process:
// an instruction queued twice, a partial sum passed on by the last
// convolution of its super convolution or outside every group, a group of
// no kind, or a sharing group whose members read different buffers. The
// chain's two convolutions read one tile and weights of their own.
TEST(SchedulerCheckpoints, AStoredSolutionTheRunCannotGoOnWithIsRefused) {
  using instructions::InterconnectType;
  // Puts the two convolutions, 0.4 and 0.5, into group 1 with consistent maps, so that a case
  // varies only the kind and the followers.
  const auto grouped = [](Solution& s, InterconnectType type, std::vector<InstrId> followers) {
    s.interconnect_group_of = {{Id(0, 4), 1}, {Id(0, 5), 1}};
    s.interconnect_groups[1] = {1, type, {Id(0, 4), Id(0, 5)}};
    s.interconnect_followers = {followers.begin(), followers.end()};
  };
  struct Case {
    std::function<void(Solution&)> damage;
    const char* want;  // empty: loads
  };
  // Cases come in near pairs that mark the border. Appending the act 0.6 or the load 0.1 is a
  // repeat, while appending the store 0.7 loads. Follower 0.5 ends its super convolution and has
  // nobody to pass its sum to, while 0.4 hands its sum to 0.5 and loads. SharedWeight fails
  // because the members read W(0, 1) and W(0, 2), while SharedData holds because both read D(0,
  // 1).
  const Case kCases[] = {
      {[](Solution& s) { s.compute_order.push_back(s.compute_order.front()); },
       "compute order queues instruction 0.4 twice"},
      {[](Solution& s) { s.compute_order.push_back(Id(0, 6)); },
       "compute order queues instruction 0.6 twice"},
      {[](Solution& s) { s.compute_order.push_back(Id(0, 1)); },
       "compute order queues instruction 0.1 twice"},
      {[](Solution& s) { s.compute_order.push_back(Id(0, 7)); }, ""},
      {[](Solution& s) { s.interconnect_followers = {Id(0, 4)}; },
       "interconnect follower outside every interconnect group"},
      {[&](Solution& s) { grouped(s, InterconnectType::WideInput, {Id(0, 5)}); },
       "interconnect follower is the last convolution of its super convolution"},
      {[&](Solution& s) { grouped(s, InterconnectType::WideInput, {Id(0, 4)}); }, ""},
      {[&](Solution& s) { grouped(s, InterconnectType::None, {}); },
       "interconnect group of no kind"},
      {[&](Solution& s) { grouped(s, InterconnectType::SharedWeight, {}); },
       "interconnect group sharing an input reads several"},
      {[&](Solution& s) { grouped(s, InterconnectType::SharedData, {}); }, ""},
  };
  const InTempDirectory here;
  Convolution first = ConvInto(A(0, 1), D(0, 1));
  first.weight_buf = W(0, 1);
  Convolution second = ConvInto(A(0, 2), D(0, 1), A(0, 1));
  second.weight_buf = W(0, 2);
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadWeightInto(W(0, 1)), Id(0, 2))
      .Add(LoadWeightInto(W(0, 2)), Id(0, 3))
      .Add(first, Id(0, 4))
      .Add(second, Id(0, 5))
      .Add(ActInto(D(0, 2), A(0, 2)), Id(0, 6))
      .Add(StoreTileOf(D(0, 2)), Id(0, 7));
  SchedulerRig rig(code.get(), SmallArch({2, 0, 1, 1, 1, 1}), "{load_solution: initial}");
  Solution good = rig->FlattenSolution(rig->InitialSolution());
  good.non_conv_unit_of[Id(0, 5)] = Unit{Module::CONVOLUTION, 1};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Solution stored = good;
    c.damage(stored);
    SaveSolution(stored, "sg_sub_0.solution.initial");
    Solution target;
    // Wrapped in a string to compare the text; comparing the const char* with a literal would
    // compare addresses.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(rig->LoadSolution(target, "initial"));
      continue;
    }
    // The whole message is compared, so a damaged solution must not break another rule that is
    // reported first.
    EXPECT_EQ(RefusalOf<std::runtime_error>([&] { rig->LoadSolution(target, "initial"); }),
              "Checkpoint file 'sg_sub_0.solution.initial' does not fit sg_sub_0: " +
                  std::string(c.want));
    EXPECT_TRUE(target.compute_order.empty());
  }
}

TEST(SchedulerCheckpoints, UnitMappingCompletesWhatTheSolutionDoesNotPlace) {
  const CodeBuilder code = Chain();
  SchedulerRig rig(code.get(), SmallArch({2, 0, 1, 1, 1, 1}));
  const Solution flat = rig->FlattenSolution(rig->InitialSolution());

  // Chain() is built again so that the ids 0.1 to 0.5 match those in flat; only the fill and the
  // merge added below are unknown to the solution.
  CodeBuilder final_code = Chain();
  instructions::FillTile fill;
  fill.dest = D(0, 7);
  fill.h = 2;
  fill.w = 2;
  final_code.Add(fill, Id(0, 6)).Add(MergeInto(D(0, 8), {D(0, 7)}), Id(0, 7));
  const auto units = rig->UnitMapping(flat, final_code.get());
  // Five chain instructions and two added ones make seven. It is an ASSERT because the at() calls
  // below would throw on a missing id.
  ASSERT_EQ(units.size(), 7u);
  // An instruction the solution already places keeps its unit.
  EXPECT_EQ(units.at(Id(0, 2)), flat.non_conv_unit_of.find(Id(0, 2))->second);
  EXPECT_EQ(units.at(Id(0, 7)), (Unit{Module::MERGE_SUB_TILES, 0}));
  EXPECT_EQ(units.at(Id(0, 6)).type, Module::LOAD_TILE);
  // The fill may go to either load unit, 0 or 1; the test fixes the kind and the range, not the
  // choice.
  EXPECT_GE(units.at(Id(0, 6)).id, 0);
  EXPECT_LT(units.at(Id(0, 6)).id, 2);
}

}  // namespace
}  // namespace ruvo::compile::schedule
