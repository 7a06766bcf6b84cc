/*
 * Pins down the order of the compiler passes and the dump that dump_ir prints after each one. The
 * passes of both roads sit in one list, and a bit mask on each entry tells which roads run it. The
 * first test filters that list by road; the second runs real compiles and reads the pass numbers
 * from stdout.
 */
#include "driver/pass_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv_compile.h"
#include "support/quantized_zoo.h"

namespace ruvo::compile {
namespace {

// Keeps the list's order and its repeats, so a pass that runs several times is named several
// times.
std::vector<std::string> NamesOn(Road road) {
  std::vector<std::string> names;
  for (const NamedPass& pass : PassList()) {
    // roads is a mask, so a pass shared by both roads has both bits set and passes this test for
    // either.
    if ((pass.roads & static_cast<uint8_t>(road)) != 0) names.emplace_back(pass.name);
  }
  return names;
}

// One list serves both roads; each must still see its passes in its order.
TEST(PassList, EachRoadRunsItsPassesInOrder) {
  EXPECT_EQ(NamesOn(Road::kInterpreterHw),
            (std::vector<std::string>{"PassMapSiLUToHSwish", "PassFoldQuantize", "PassTransformToConv",
                                      "PassPackConcatChannels", "ExecuteConstants", "PassDuplicateNodes",
                                      "passFusePadAndQConv", "passFusePadAndMaxPool", "PassInsertBias",
                                      "PassFixResidual", "passMergeRegularActivation",
                                      "passMergeResidualActivation", "PassPreserveInputOrder",
                                      "PassAttachQuantizationInfo"}));
  // PassPadIoChannels stands here three times, each at its own place between other passes, so the
  // list can't be checked as a set.
  EXPECT_EQ(NamesOn(Road::kAccelerator),
            (std::vector<std::string>{
                "PassLimitBatchDimension", "PassMapSiLUToHSwish", "PassFoldQuantize", "PassReplaceAdd",
                "PassTransformToConv", "PassDensifyGroups", "PassPackConcatChannels", "PassPadIoChannels",
                "ExecuteConstants", "PassDuplicateNodes", "passFusePadAndQConv", "passFusePadAndMaxPool",
                "PassInsertBias", "PassFixResidual", "PassPadIoChannels", "PassUpdateBias",
                "passMergeRegularActivation", "passMergeResidualActivation", "PassMapClipToActRegular",
                "PassPadIoChannels", "CheckAcceleratorNodes", "passComputeParametersOffsets",
                "PassPreserveInputOrder"}));
}

// dump_ir writes the module after every pass of the road, headed by the
// pass's place in the list and its name; without it nothing is written.
TEST(PassList, DumpIrShowsTheModuleAfterEachPass) {
  // One small convolution is enough, as the test looks at the headings and not at what the passes
  // change.
  ruvo::testing::FloatModel model;
  const ir::Tensor x = model.Input({1, 4, 6, 6});
  const ir::Module quantized = ruvo::testing::Quantize(model.Finish({model.Conv(x, 8, 3)}));
  // The numbers count places in the shared list, not steps of the road. InterpreterHw runs 14
  // passes, yet its first is number 1 and its last number 23, since number 0 belongs to the
  // accelerator road alone.
  const struct {
    const char* target;
    const char* first;
    const char* last;
  } roads[] = {
      {"InterpreterHw", "RUVO IR after pass 1 PassMapSiLUToHSwish:\nEXT HV IR Function: net\n",
       "RUVO IR after pass 23 PassAttachQuantizationInfo:\n"},
      {"Simulator", "RUVO IR after pass 0 PassLimitBatchDimension:\nEXT HV IR Function: net\n",
       "RUVO IR after pass 22 PassPreserveInputOrder:\n"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.target);
    const std::string config = std::string("target: ") + road.target + "\nmax_tile_height: 8\nmax_tile_width: 8\n";
    for (const bool dump : {false, true}) {
      ::testing::internal::CaptureStdout();
      // The compiled result is dropped; only what the call prints matters.
      Compile(quantized, "arch: VYNK101S0001", config + (dump ? "dump_ir: true\n" : ""));
      const std::string out = ::testing::internal::GetCapturedStdout();
      if (!dump) {
        // Other output is allowed without the option, as long as no pass heading is in it.
        EXPECT_EQ(out.find("RUVO IR after pass"), std::string::npos);
        continue;
      }
      // Position 0 means that nothing is printed ahead of the first dump.
      EXPECT_EQ(out.find(road.first), 0u) << out.substr(0, 200);
      EXPECT_NE(out.find(road.last), std::string::npos);
      EXPECT_NE(out.find("  EXT HV IR: "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ruvo::compile
