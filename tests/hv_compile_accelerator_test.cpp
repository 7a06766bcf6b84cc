/*
 * Compiles small convolution and pass-through models for the accelerator targets and checks the
 * artefact bytes by reading them back with ForSim, ForIP or ForEmpty. Compile goes from model to
 * bytes in one call, while CompileToLow followed by CompileToBytestream does it in two, and both
 * roads have to give equal bytes. The tests take their YAML settings from Config, which fixes
 * tiles of 8 x 8 and takes extra settings as text. Refusals are compared by the start of their
 * message, and one test makes a scheduling task fail through a file in the current directory.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "hv_compile.h"
#include "hv_pass_to_ip.h"
#include "support/accelerator_models.h"
#include "support/refusal.h"
#include "support/temp_dir.h"

namespace ruvo::compile {
namespace {

using Bytes = std::vector<uint8_t>;
using ruvo::testing::RefusalOf;

const std::string kK101 = "arch: VYNK101S0001";
const std::string kOlvet1 = "arch: \"VYNT202L0002\"";

// The extra text lands at the top level of the YAML after the tile sizes, so it has to consist of
// whole lines, with nested keys carrying their own indentation.
std::string Config(const std::string& target, const std::string& more = "") {
  return "target: " + target + "\nmax_tile_height: 8\nmax_tile_width: 8\n" + more;
}

// Clamping n to the size means a short artefact yields a shorter vector, which then fails the
// comparison instead of reading past the end.
Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size())); }

TEST(CompileAccelerator, ArtefactsOfEveryTargetBeginAsTheirFormSaysAndReadBack) {
  const ir::Module model = testing::ConvReluChain();
  struct Case {
    std::string target;
    Bytes prefix;  // target, then clock and batch cutting factor as their forms store them
  };
  const Case cases[] = {
      {"Simulator", {0x02, 0x85, 0x20, 0x03, 0x01}},
      {"IP", {0x03, 0x01}},
      {"Simulator:K040", {0x05, 0x05, 0x85, 0x20, 0x03, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Bytes artefact = Compile(model, kK101, Config(c.target));
    EXPECT_EQ(Prefix(artefact, c.prefix.size()), c.prefix);
    // Only the plain Simulator form is read by ForSim; Simulator:K040 carries a packed image and
    // goes through ForIP like IP.
    if (c.target == "Simulator") {
      const execute::SimModule sim = ForSim(artefact);
      // A fatal assertion is needed before at() and the [0] index below, which rely on the entry
      // being there.
      ASSERT_EQ(sim.functions.count("net"), 1u);
      const auto& function = sim.functions.at("net");
      EXPECT_FALSE(function.params.empty());
      ASSERT_EQ(function.subfunctions.size(), 1u);
      EXPECT_FALSE(function.subfunctions[0].code.empty());
    } else {
      const execute::IpModule ip = ForIP(artefact);
      ASSERT_EQ(ip.functions.count("net"), 1u);
      ASSERT_EQ(ip.functions.at("net").subfunctions.size(), 1u);
      EXPECT_FALSE(ip.functions.at("net").subfunctions[0].image.empty());
      // The artefact holds the architecture text unchanged, with its "arch: " key, not just the
      // name after it.
      EXPECT_EQ(ip.arch, kK101);
    }
  }
}

}  // namespace
}  // namespace ruvo::compile

namespace ruvo::compile {
namespace {

// Logging is set up before the capture begins, so nothing the set-up itself prints gets into the
// returned text. The capture ends only on the last line, so f has to return normally.
std::string Logged(const std::function<void()>& f) {
  InitLoggingConfig();
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Two layers on 16 x 16 with tiles of 8: two subgraphs, one per layer.
ir::Module TwoSubgraphs() { return testing::ConvReluChain(2, 16, 16); }

TEST(CompileAccelerator, TwoStepsGiveTheSameBytesOnEveryRunAndWorkerCount) {
  const ir::Module model = TwoSubgraphs();
  for (const std::string target : {"Simulator", "IP", "Simulator:K040"}) {
    SCOPED_TRACE(target);
    const Bytes one_step = Compile(model, kK101, Config(target));
    const auto low = CompileToLow(model, kK101, Config(target));
    // Two sub-functions are needed for the four-worker run below to have work to share; with one,
    // equal bytes would say nothing about the order in which tasks finish.
    ASSERT_EQ(low.at("net").subfunctions.size(), 2u);
    EXPECT_EQ(CompileToBytestream(low, kK101, Config(target)), one_step);
    EXPECT_EQ(Compile(model, kK101, Config(target, "compiler_workers: 4\n")), one_step);
  }
}

// Looks at the variant index of each instruction: with this preset it has to lie in 12 to 23, both
// ends included. Reordering the alternatives of the variant shifts these numbers.
TEST(CompileAccelerator, Olvet1PresetStoresOnlyItsOwnRecords) {
  const Bytes artefact = Compile(testing::ConvReluChain(), kOlvet1, Config("Simulator"));
  const execute::SimModule sim = ForSim(artefact);
  size_t records = 0;
  for (const auto& sub : sim.functions.at("net").subfunctions) {
    for (const auto& [unit, code] : sub.code) {
      for (const auto& instruction : code) {
        EXPECT_GE(instruction.instruction.index(), 12u);
        EXPECT_LE(instruction.instruction.index(), 23u);
        ++records;
      }
    }
  }
  // Without this count the range checks above would also pass on an artefact that holds no
  // instructions.
  EXPECT_GT(records, 0u);
  EXPECT_EQ(ForIP(Compile(testing::ConvReluChain(), kOlvet1, Config("IP"))).functions.at("net").subfunctions.size(),
            1u);
}

TEST(CompileAccelerator, DebugSubIndexKeepsOnlyThatSubFunction) {
  const auto kept = CompileToLow(TwoSubgraphs(), kK101, Config("Simulator", "scheduler_config:\n  debug_sub_idx: 1\n"));
  ASSERT_EQ(kept.at("net").subfunctions.size(), 1u);
  // The kept sub-function moves to position 0 but retains its index 1, and the parameters of the
  // function stay as well.
  EXPECT_EQ(kept.at("net").subfunctions[0].index, 1);
  EXPECT_FALSE(kept.at("net").params.empty());

  // No sub-function and no pass-through output: no artefact can be written.
  const std::string none = Config("Simulator", "scheduler_config:\n  debug_sub_idx: 5\n");
  // TwoSubgraphs has only the indices 0 and 1, so 5 matches neither. Lowering still succeeds with
  // an empty list, and the refusal comes when bytes have to be written.
  EXPECT_TRUE(CompileToLow(TwoSubgraphs(), kK101, none).at("net").subfunctions.empty());
  EXPECT_THROW(Compile(TwoSubgraphs(), kK101, none), std::invalid_argument);
}

TEST(CompileAccelerator, APassThroughModelGivesTheEmptyArtefact) {
  for (const std::string target : {"Simulator", "IP", "Simulator:K040"}) {
    SCOPED_TRACE(target);
    Bytes artefact;
    const std::string log = Logged([&] { artefact = Compile(testing::PassThrough(), kK101, Config(target)); });
    EXPECT_NE(log.find("Graph 'net' compiled successfully. Generated 0 subgraph(s) and 0 instructions."),
              std::string::npos)
        << log;
    ASSERT_FALSE(artefact.empty());
    // The first byte is 0x04 whichever target was asked for, unlike the 0x02, 0x03 and 0x05 that
    // begin artefacts with code.
    EXPECT_EQ(artefact[0], 0x04);
    const Identity copy = ForEmpty(artefact);
    EXPECT_EQ(copy.source, 0);
    EXPECT_EQ(copy.destination, 1);
    EXPECT_EQ(copy.bytes, 256);
  }
}

TEST(CompileAccelerator, RefusalsReachTheCallerWithTheirMessages) {
  ir::Module two_functions = testing::ConvReluChain();
  // The copy is a valid function under another name, so the number of functions is the only thing
  // left to refuse.
  two_functions.functions["second"] = two_functions.functions.at("net");
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;  // the beginning of it
  };
  // Some rows hold two faults or an odd value on purpose, which pins the order of checks: the
  // interpreter target is refused before the "garbage" architecture is parsed, and the
  // configuration "[1]" before the empty module is noticed.
  const Case cases[] = {
      {"batch cutting on the external simulator",
       [] { Compile(testing::ConvReluChain(), kK101, Config("Simulator:K040", "batch_cutting_factor: 2\n")); },
       "batch_cutting_factor feature is not supported for VerilatorSimulator"},
      {"two functions", [&] { CompileToLow(two_functions, kK101, Config("IP")); }, "Check failed: "},
      {"interpreter target on the lowered road",
       [] { CompileToLow(testing::ConvReluChain(), "garbage", Config("InterpreterHw")); },
       "Check failed: !interpreter "},
      {"architecture text", [] { CompileToLow(testing::ConvReluChain(), "garbage", Config("IP")); },
       "Wrong arch config 'garbage'"},
      {"configuration text", [] { CompileToBytestream({}, kK101, "[1]"); }, "Wrong compiler config '[1]'"},
      {"nothing to pack", [] { CompileToBytestream({}, kK101, Config("IP")); }, "Cannot pack an empty module"},
      {"a target without an accelerator artefact",
       [] { CompileToBytestream(CompileToLow(testing::ConvReluChain(), kK101, Config("Quantizer")), kK101,
                                Config("Quantizer")); },
       "Program images are packed for the IP and VerilatorSimulator targets only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    try {
      c.call();
    } catch (const std::exception& e) {
      message = e.what();
    }
    // Searching from position 0 only makes this a prefix test. If nothing was thrown, message
    // stays empty and the check fails too.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
}

// Sub-function 1 reads a broken checkpoint while sub-function 0 schedules.
TEST(CompileAccelerator, AFailedTaskIsReportedAndTheHostKeepsItsInterruptAction) {
  const ruvo::testing::TempDir dir;
  // Declared after dir, so it is destroyed first, while dir is still alive.
  const ruvo::testing::InCurrentDirectory here(dir.path());
  // The name is built from the function "net", the sub-function index 1 and the load_solution
  // value "initial"; changing one of them in the test means changing this file name.
  std::ofstream("net_sub_1.solution.initial") << "not a solution";
  struct sigaction before {};
  // With a null new action, sigaction only reads the current one, so neither this call nor the
  // later one alters what is compared.
  sigaction(SIGINT, nullptr, &before);
  const std::string message = RefusalOf<std::runtime_error>([] {
    Compile(TwoSubgraphs(), kK101, Config("Simulator", "compiler_workers: 2\nscheduler_config:\n  load_solution: initial\n"));
  });
  EXPECT_NE(message.find("net_sub_1.solution.initial"), std::string::npos) << message;
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace ruvo::compile
