#include "runtime/hv_verilator_simulate.h"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/beside_executable.h"
#include "support/refusal.h"
#include "support/stand_in_library.h"

namespace ruvo::sim {
namespace {

using compile::VerilatorSimulationArch;
using testing::Program;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Model = VerilatorSimulationArch;

// Offset and size count bytes of the data image, and idx picks the caller's buffer. The dims put
// channels second, although the caller's buffer keeps the channels of one pixel side by side.
vyn::IoArea Area(int32_t idx, int32_t offset, int32_t size, std::vector<int32_t> dims, bool internal = false) {
  return {internal, false, idx, offset, size, std::move(dims)};
}

class VerilatorSimRunnerTest : public ::testing::Test {
 protected:
  // The name has two uses: together with a buffer index it is the key into qtz, and it begins the
  // log names given to CreateInstance, such as f_sub_0_cycles_on_state. A test that passes another
  // name has to key its qtz entries by that name.
  uint64_t Run(const vyn::Function& function, const std::vector<void*>& buffers,
               const execute::AreaQuantizationMap& qtz, Model model = Model::K010,
               const std::string& name = "f") {
    return VerilatorSimRunner(arch_, name, function, buffers, model, qtz, "cycles_on_state",
                              "state_realtime_log", "")
        .GetTotalSimCycles();
  }

  // Stands where the runner looks for the K010 library, the default model of Run. The fixture is
  // built anew for each test, so no calls carry over from another test.
  testing::StandInLibrary library_;
  const vyn::Arch arch_ = vyn::Arch::FromString(testing::kArchT16).value();
};

// One input byte at 0, one output pixel of 16 lanes at 1; the input byte
// goes to 16, then 8, then 1, so the output shows the image was handed on.
vyn::Function ThreeSubgraphs() {
  vyn::Function f;
  f.params = {1, 2, 3};
  // The image is 17 bytes: 1 of input and 16 of output lanes. The middle subgraph declares no
  // areas at all, so it can work only on the image it is handed.
  f.subfunctions.push_back({Program(1000, {{0, 16, 1}}), {Area(0, 0, 1, {1, 1, 1, 1})}, {}, 0});
  f.subfunctions.push_back({Program(2000, {{16, 8, 1}}), {}, {}, 0});
  f.subfunctions.push_back({Program(3000, {{8, 1, 1}}), {}, {Area(1, 1, 16, {1, 1, 1, 1})}, 0});
  return f;
}

TEST_F(VerilatorSimRunnerTest, SubgraphsRunInOrderOnFreshInstancesAndHandTheImageOn) {
  uint8_t in = 0x2a;
  uint8_t out = 0;
  const testing::LogCapture log;
  EXPECT_EQ(Run(ThreeSubgraphs(), {&in, &out}, {{{"f", 0}, {}}, {{"f", 1}, {}}}), 6000u);
  EXPECT_EQ(out, 0x2a);

  const std::string zeros_w = std::string(42, '0');
  // RunSimulation logs the image as it is before the program's copies: 2a at byte 0 for the first
  // subgraph, at byte 16 as well for the second, and at byte 8 as well for the third. The weights
  // are the three parameter bytes followed by 21 zero bytes, and a program with one copy takes 20
  // bytes.
  EXPECT_THAT(library_.Calls(),
              ElementsAre("CreateInstance(f_sub_0_cycles_on_state,f_sub_0_state_realtime_log,)",
                          "AllocDataBuffer(17)", "GetDataBuffer", "AllocWeightBuffer(24)", "GetWeightBuffer",
                          "AllocInstructionBuffer(20)", "GetInstructionBuffer",
                          "RunSimulation data=2a" + std::string(32, '0') + " weights=010203" + zeros_w,
                          "GetCycles",
                          "CreateInstance(f_sub_1_cycles_on_state,f_sub_1_state_realtime_log,)",
                          "AllocDataBuffer(17)", "GetDataBuffer", "AllocWeightBuffer(24)", "GetWeightBuffer",
                          "AllocInstructionBuffer(20)", "GetInstructionBuffer",
                          "RunSimulation data=2a" + std::string(30, '0') + "2a weights=010203" + zeros_w,
                          "GetCycles",
                          "CreateInstance(f_sub_2_cycles_on_state,f_sub_2_state_realtime_log,)",
                          "AllocDataBuffer(17)", "GetDataBuffer", "AllocWeightBuffer(24)", "GetWeightBuffer",
                          "AllocInstructionBuffer(20)", "GetInstructionBuffer",
                          "RunSimulation data=2a" + std::string(14, '0') + "2a" + std::string(14, '0') +
                              "2a weights=010203" + zeros_w,
                          "GetCycles"));
  EXPECT_THAT(log.lines(),
              ElementsAre("Running Verilator Simulator with ver_lib from " + library_.path().string(),
                          "\t[VerilatorSimulator] Running Sub graph 1/3 ...",
                          "\t[VerilatorSimulator] Sub graph 1/3 finished. Took 1000 cycles.",
                          "\t[VerilatorSimulator] Running Sub graph 2/3 ...",
                          "\t[VerilatorSimulator] Sub graph 2/3 finished. Took 2000 cycles.",
                          "\t[VerilatorSimulator] Running Sub graph 3/3 ...",
                          "\t[VerilatorSimulator] Sub graph 3/3 finished. Took 3000 cycles."));
}

TEST_F(VerilatorSimRunnerTest, ImageSizeCountsEveryAreaAndTheLargestSpill) {
  uint8_t in[12] = {};
  vyn::Function f;
  // The 64 bytes at offset 12 are counted twice, as an output here and as an input of the next
  // subgraph. The spills of 5 and 9 share their space, so they add 9 and not 14.
  f.subfunctions.push_back({Program(5), {Area(0, 0, 12, {1, 3, 2, 2})}, {Area(0, 12, 64, {1, 3, 2, 2}, true)}, 5});
  f.subfunctions.push_back({{}, {Area(0, 12, 64, {1, 3, 2, 2}, true)}, {}, 9});
  EXPECT_EQ(Run(f, {in}, {{{"f", 0}, {}}}), 5u);
  const auto calls = library_.Calls();
  // Eight calls for the first subgraph and seven for the second, whose empty program needs no
  // GetInstructionBuffer. Without weights GetWeightBuffer is missing from both. The indices below
  // depend on this: call 8 creates the second instance and call 9 allocates its image.
  ASSERT_EQ(calls.size(), 15u);
  EXPECT_EQ(calls[1], "AllocDataBuffer(149)");  // 12 + 64 + 64 + 9
  EXPECT_EQ(calls[4], "AllocInstructionBuffer(8)");
  EXPECT_EQ(calls[9], "AllocDataBuffer(149)");
  EXPECT_EQ(calls[12], "AllocInstructionBuffer(0)");

  vyn::Function empty;
  empty.subfunctions.push_back({});
  EXPECT_EQ(Run(empty, {}, {}), 0u);
  EXPECT_THAT(library_.Calls(),
              ElementsAre("CreateInstance(f_sub_0_cycles_on_state,f_sub_0_state_realtime_log,)",
                          "AllocDataBuffer(0)", "GetDataBuffer", "AllocWeightBuffer(0)", "AllocInstructionBuffer(0)",
                          "RunSimulation data= weights=", "GetCycles"));
}

TEST_F(VerilatorSimRunnerTest, QuantisedPixelsGoThroughTheChannelGroupsAndBack) {
  // Scale 0.5, zero point 10: x -> round(2x + 10) saturated, q -> (q - 10) / 2.
  std::vector<float> in{1.2f, -7.0f, 200.0f, 0.0f, 0.5f, 1.0f, -5.0f, 5.0f, 117.5f, 2.25f, 3.0f, -1.0f};
  const std::vector<float> in_before = in;
  std::vector<float> out(12, 99.0f);
  vyn::Function f;
  // Input pixels of 3 bytes at 0, output pixels of 16 lanes at 12; an
  // intermediate area at 76 that the program fills from the input. Filled,
  // it would hold the input's bytes; read, it would overwrite the output's.
  f.subfunctions.push_back({Program(7, {{0, 12, 3}, {3, 28, 3}, {6, 44, 3}, {9, 60, 3}, {0, 76, 4}}),
                            {Area(0, 0, 12, {1, 3, 2, 2}), Area(0, 76, 64, {1, 1, 2, 2}, true)},
                            {Area(1, 12, 64, {1, 3, 2, 2}), Area(1, 76, 64, {1, 1, 2, 2}, true)},
                            0});
  const execute::AreaQuantizationMap qtz{{{"f", 0}, {{0.5f, 10}}}, {{"f", 1}, {{0.5f, 10}}}};
  EXPECT_EQ(Run(f, {in.data(), out.data()}, qtz), 7u);
  // Values off the half-step grid or out of range come back changed: 1.2 becomes 12 and returns as
  // 1.0, 200 saturates at 255 and returns as 122.5, and 2.25 gives 14.5, which rounds up to 15 and
  // returns as 2.5.
  EXPECT_EQ(out, (std::vector<float>{1.0f, -5.0f, 122.5f, 0.0f, 0.5f, 1.0f, -5.0f, 5.0f, 117.5f, 2.5f, 3.0f, -1.0f}));
  EXPECT_EQ(in, in_before);
  const auto calls = library_.Calls();
  ASSERT_GE(calls.size(), 7u);
  // After the 12 input bytes come 192 zero bytes, 64 for the output and 64 for each of the two
  // internal areas, which shows that the internal input took nothing from the caller's buffer.
  EXPECT_EQ(calls[6], "RunSimulation data=0c00ff0a0b0c0014f50f1008" + std::string(384, '0') + " weights=");
}

TEST_F(VerilatorSimRunnerTest, AnInputWiderThanTheLanesFillsItsLastGroupWithZeros) {
  std::vector<uint8_t> in(20);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
  vyn::Function f;
  // Twenty channels need two groups of 16 lanes, hence 32 bytes for one pixel: 01 to 10 hex, then
  // 11 to 14 and twelve zeros. The 3-channel inputs of the test above are packed at 3 bytes a
  // pixel instead.
  f.subfunctions.push_back({{}, {Area(0, 0, 32, {1, 20, 1, 1})}, {}, 0});
  Run(f, {in.data()}, {{{"f", 0}, {}}});
  const auto calls = library_.Calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[5], "RunSimulation data=0102030405060708090a0b0c0d0e0f1011121314000000000000000000000000 weights=");
}

TEST_F(VerilatorSimRunnerTest, AnOutputThatIsAnInputGetsItsBytes) {
  uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[4] = {};
  vyn::Function f;
  f.subfunctions.push_back({});
  f.identities.push_back({0, 1, 4});
  // No area names buffer 0, so the copy is of raw bytes and the empty quantisation map is no
  // error.
  Run(f, {in, out}, {});
  EXPECT_THAT(out, ElementsAre(1, 2, 3, 4));
}

TEST_F(VerilatorSimRunnerTest, AQuantisedOutputThatIsAnInputComesBackQuantised) {
  // The input's area carries scale 0.5 and zero point 10; the copy goes
  // through the bytes an output of the program would hold.
  std::vector<float> in{1.2f, -7.0f, 200.0f, 0.0f, 0.5f, 1.0f, -5.0f, 5.0f, 117.5f, 2.25f, 3.0f, -1.0f};
  std::vector<float> out(12, 99.0f);
  vyn::Function f;
  f.subfunctions.push_back({Program(1), {Area(0, 0, 12, {1, 3, 2, 2})}, {}, 0});
  // The 12 counts quantised bytes, one for each value, while the caller's buffers hold 12 floats
  // of 4 bytes. Buffer 1 has no entry in the map; the parameters come from the input's area.
  f.identities.push_back({0, 1, 12});
  Run(f, {in.data(), out.data()}, {{{"f", 0}, {{0.5f, 10}}}});
  EXPECT_EQ(out, (std::vector<float>{1.0f, -5.0f, 122.5f, 0.0f, 0.5f, 1.0f, -5.0f, 5.0f, 117.5f, 2.5f, 3.0f, -1.0f}));
}

TEST_F(VerilatorSimRunnerTest, TheLibraryIsChosenByModelOrByName) {
  // There are no subgraphs until the last case, so the refusals up to there can come only from
  // choosing the library.
  vyn::Function f;
  const std::filesystem::path here = std::filesystem::current_path();
  {
    const testing::ScopedEnv unset("RUVO_VERLIB_NAME", std::nullopt);
    EXPECT_EQ(testing::RefusalOf<std::invalid_argument>([&] { Run(f, {}, {}, Model::Custom); }),
              "Custom verilator target specified but RUVO_VERLIB_NAME environment is not defined.");
  }
  {
    const testing::ScopedEnv missing("RUVO_VERLIB_NAME", "missing.so");
    EXPECT_EQ(testing::RefusalOf<std::invalid_argument>([&] { Run(f, {}, {}, Model::Custom); }),
              "Custom verilator library '" + (here / "missing.so").string() + "' could not be found.");
  }
  EXPECT_EQ(testing::RefusalOf<std::invalid_argument>([&] { Run(f, {}, {}, Model::K020); }),
            (library_.dir() / "SimulatorK020.so").string() + " could not be found.");
  // None, and two numbers that lie outside the supported models, one on either side.
  for (const Model model : {Model::None, static_cast<Model>(12), static_cast<Model>(-1)}) {
    EXPECT_EQ(testing::RefusalOf<std::invalid_argument>([&] { Run(f, {}, {}, model); }),
              "Currently, verilator simulation library is not supported for this target");
  }

  // A bare name is the file in the working directory, whatever the loader's
  // search path holds.
  f.subfunctions.push_back({Program(11), {}, {}, 0});
  const testing::ScopedWorkingDir in_library_dir(library_.dir());
  const testing::ScopedEnv bare("RUVO_VERLIB_NAME", "SimulatorK010.so");
  const testing::LogCapture log;
  EXPECT_EQ(Run(f, {}, {}, Model::Custom), 11u);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0], "Running Verilator Simulator with ver_lib from " + library_.path().string());
}

TEST_F(VerilatorSimRunnerTest, LoaderFailuresCarryTheLoadersText) {
  vyn::Function f;
  const auto library = library_.path();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // loader opens the file.
  std::ofstream(library) << "not a shared object";
  EXPECT_THAT(testing::RefusalOf<std::runtime_error>([&] { Run(f, {}, {}); }), HasSubstr(library.string()));

  // copy_file refuses a target that exists, so the text file has to go first. The new file does
  // load, but has no CreateInstance symbol to find.
  std::filesystem::remove(library);
  std::filesystem::copy_file(testing::BesideExecutable(RUVO_SIM_NO_FACTORY), library);
  EXPECT_THAT(testing::RefusalOf<std::runtime_error>([&] { Run(f, {}, {}); }), HasSubstr("CreateInstance"));
}

TEST_F(VerilatorSimRunnerTest, InstanceFailuresStopTheRunBeforeOutputsAreWritten) {
  uint8_t in = 5;
  uint8_t out = 99;
  vyn::Function f;
  f.subfunctions.push_back({Program(1, {{0, 1, 1}}), {Area(0, 0, 1, {1, 1, 1, 1})}, {Area(1, 1, 16, {1, 1, 1, 1})}, 0});
  const execute::AreaQuantizationMap qtz{{{"null", 0}, {}}, {{"null", 1}, {}}, {{"nobuf", 0}, {}}, {{"nobuf", 1}, {}}};
  EXPECT_EQ(testing::RefusalOf<std::runtime_error>([&] { Run(f, {&in, &out}, qtz, Model::K010, "null"); }),
            "Could not create verilator sim instance");
  EXPECT_EQ(testing::RefusalOf<std::runtime_error>([&] { Run(f, {&in, &out}, qtz, Model::K010, "nobuf"); }),
            "Verilator sim instance returned a null buffer from GetDataBuffer");
  EXPECT_EQ(out, 99);
  // Drops the calls logged so far.
  library_.Calls();

  // Without image bytes a null data buffer is never used.
  vyn::Function no_image;
  no_image.subfunctions.push_back({Program(3), {}, {}, 0});
  EXPECT_EQ(Run(no_image, {}, {}, Model::K010, "nobuf"), 3u);
}

TEST_F(VerilatorSimRunnerTest, BadAreasAreRefusedBeforeAnythingRuns) {
  uint8_t in[16] = {};
  uint8_t out[16] = {};
  const std::vector<void*> buffers{in, out};
  const execute::AreaQuantizationMap qtz{{{"f", 0}, {}}, {{"f", 1}, {}}};
  // Builds a function of one subgraph, so that each case below differs from a valid one in its
  // areas or its spill.
  auto with = [](std::vector<vyn::IoArea> inputs, std::vector<vyn::IoArea> outputs, int32_t spill = 0) {
    vyn::Function f;
    f.subfunctions.push_back({Program(1), std::move(inputs), std::move(outputs), spill});
    return f;
  };
  const vyn::IoArea input = Area(0, 0, 4, {1, 1, 2, 2});

  // The input is valid here; what is missing is its entry in the quantisation map, and
  // std::map::at throws.
  EXPECT_EQ(testing::RefusalOf<std::out_of_range>([&] { Run(with({input}, {}), buffers, {}); }), "map::at");
  // Buffer 2 has no entry in qtz either, so this message also shows that the buffer index is
  // checked before the map is read.
  EXPECT_EQ(testing::RefusalOf<std::out_of_range>([&] { Run(with({Area(2, 0, 4, {1, 1, 2, 2})}, {}), buffers, qtz); }),
            "Input area 0 of subgraph 0 (buffer 2) names buffer 2 of the 2 given");
  // A 3-channel output takes 16 lanes per pixel, beyond its stored 12 bytes.
  EXPECT_EQ(testing::RefusalOf<std::out_of_range>(
                [&] { Run(with({input}, {Area(1, 4, 12, {1, 3, 2, 2})}), buffers, qtz); }),
            "Output area 0 of subgraph 0 (buffer 1) at offset 4 reaches past the 16-byte data image");
  EXPECT_THAT(testing::RefusalOf<std::out_of_range>([&] { Run(with({Area(0, 0, 4, {1, 4})}, {}), buffers, qtz); }),
              HasSubstr("fewer than four"));
  EXPECT_THROW(Run(with({Area(0, -1, 4, {1, 1, 2, 2})}, {}), buffers, qtz), std::invalid_argument);
  // The spill of 8 makes the image size 4 in spite of the negative area, so a check of the total
  // alone would let this pass.
  EXPECT_THROW(Run(with({Area(0, 0, -4, {1, 1, 2, 2})}, {}, 8), buffers, qtz), std::invalid_argument);
  EXPECT_THROW(Run(with({Area(0, 0, 4, {1, -1, 2, 2})}, {}), buffers, qtz), std::invalid_argument);
  EXPECT_THROW(Run(with({input}, {}, -1), buffers, qtz), std::invalid_argument);
  // Each area fits the 12-byte image by itself, but both name buffer 0, one with 4 values and the
  // other with 8.
  EXPECT_THROW(Run(with({input, Area(0, 4, 8, {1, 2, 2, 2})}, {}), buffers, qtz), std::invalid_argument);
  // Too many dims give invalid_argument, whereas too few give out_of_range above.
  EXPECT_THROW(Run(with({Area(0, 0, 4, {1, 1, 2, 2, 3})}, {}), buffers, qtz), std::invalid_argument);
  EXPECT_THROW(Run(with({input}, {}), {nullptr, out}, qtz), std::invalid_argument);
  // Without areas, the identity is all that can be refused: first for index 2 of two buffers, then
  // for a negative count.
  vyn::Function bad_identity = with({}, {});
  bad_identity.identities.push_back({0, 2, 4});
  EXPECT_THROW(Run(bad_identity, buffers, {}), std::out_of_range);
  bad_identity.identities[0] = {0, 1, -1};
  EXPECT_THROW(Run(bad_identity, buffers, {}), std::invalid_argument);
  // Every refusal above came before an instance was created.
  EXPECT_THAT(library_.Calls(), ::testing::IsEmpty());
}

TEST_F(VerilatorSimRunnerTest, TwoThreadsRunOneFunctionAlike) {
  const vyn::Function f = ThreeSubgraphs();
  const execute::AreaQuantizationMap qtz{{{"f", 0}, {{0.5f, 10}}}, {{"f", 1}, {{0.5f, 10}}}};
  float in[2] = {3.0f, -1.5f};
  float out[2] = {};
  uint64_t total[2] = {};
  // Each thread has its own slot t for input, output and total; the function, the map and the
  // fixture are shared and only read through Run. The inputs lie on the half-step grid, 3.0 as 16
  // and -1.5 as 7, so they come back exactly.
  auto run = [&](int t) { total[t] = Run(f, {&in[t], &out[t]}, qtz); };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  EXPECT_EQ(total[0], 6000u);
  EXPECT_EQ(total[1], 6000u);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(out[1], -1.5f);
}

TEST(ShapeSize, ProductOfTheDims) {
  EXPECT_EQ(ShapeSize({}), 1);
  EXPECT_EQ(ShapeSize({1, 3, 2, 2}), 12);
  EXPECT_EQ(ShapeSize({2, 0, 5}), 0);
  // The product is 64 bits wide: 2^48 still fits, while four factors of 65536 make 2^64 and
  // overflow.
  EXPECT_EQ(ShapeSize({65536, 65536, 65536}), int64_t{1} << 48);
  EXPECT_THROW(ShapeSize({2, -1}), std::invalid_argument);
  EXPECT_THROW(ShapeSize({65536, 65536, 65536, 65536}), std::overflow_error);
}

}  // namespace
}  // namespace ruvo::sim
