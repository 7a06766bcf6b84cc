#include "runtime/verilator_sim_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artefact/artefact_stream.h"
#include "config/ccfg_enums.h"
#include "hv_execute.h"
#include "ir/stored_types.h"
#include "support/refusal.h"
#include "support/stand_in_library.h"

namespace ruvo::execute {
namespace {

using compile::ExecutionTarget;
using testing::Program;

// Three subgraphs of 1000, 2000 and 3000 cycles; the first copies the input
// byte to the output pixel's first lane.
vyn::Function ThreeSubgraphs() {
  vyn::Function f;
  f.subfunctions.push_back(
      {Program(1000, {{0, 1, 1}}), {{false, false, 0, 0, 1, {1, 1, 1, 1}}}, {{false, false, 1, 1, 16, {1, 1, 1, 1}}}, 0});
  f.subfunctions.push_back({Program(2000), {}, {}, 0});
  f.subfunctions.push_back({Program(3000), {}, {}, 0});
  return f;
}

std::vector<uint8_t> Artefact(int32_t model, int32_t freq_mhz, int64_t batch_cutting_factor,
                              const std::string& arch = testing::kArchT16) {
  // The writes follow the artefact's layout. The cutting factor is 64 bits wide here, and the
  // quantisation map keys its entries by the same name, "f", as the function map.
  return compile::ArtefactWriter{}
      .Write(ExecutionTarget::VerilatorSimulator)
      .Write(model)
      .Write(freq_mhz)
      .Write(batch_cutting_factor)
      .Write(arch)
      .Write(std::map<std::string, vyn::Function>{{"f", ThreeSubgraphs()}})
      .Write(AreaQuantizationMap{{{"f", 0}, {}}, {{"f", 1}, {}}})
      .Take();
}

constexpr int32_t kK010 = 2;

TEST(VerilatorSimExecutor, RunsTheNamedFunctionOnTheModelsLibrary) {
  const testing::StandInLibrary library;
  uint8_t in = 7;
  uint8_t out = 0;
  std::vector<void*> buffers{&in, &out};
  const auto executor = CreateExecutor(Artefact(kK010, 800, 1));
  // 6000 cycles at 800 MHz are 7.5 microseconds, cut to 7.
  EXPECT_EQ(Execute(executor.get(), "f", buffers).AsString(), "freq_mhz=800,sim_time_us=7,total_sim_cycles=6000");
  EXPECT_EQ(out, 7);
  EXPECT_EQ(library.Calls()[0], "CreateInstance(f_sub_0_cycles_on_state,f_sub_0_state_realtime_log,)");

  EXPECT_EQ(testing::RefusalOf<std::out_of_range>([&] { Execute(executor.get(), "g", buffers); }), "map::at");
  // The temporary executor lives to the end of the full expression, so the pointer from get()
  // stays valid during Execute.
  EXPECT_THROW(Execute(CreateExecutor(Artefact(kK010, 800, 1, "arch: NOPE")).get(), "f", buffers),
               std::bad_optional_access);
  // The log was emptied when its first call was read above, so this covers just the two refused
  // runs.
  EXPECT_TRUE(library.Calls().empty());
}

TEST(VerilatorSimExecutor, RefusesArtefactsItCannotRunWhole) {
  const testing::StandInLibrary library;
  // This executor takes only uncut batches and refuses a factor of 2 at creation.
  EXPECT_THAT(testing::RefusalOf<std::invalid_argument>([] { CreateExecutor(Artefact(kK010, 800, 2)); }),
              ::testing::HasSubstr("cut into 2"));
  EXPECT_THROW(CreateExecutor(Artefact(kK010, -1, 1)), std::invalid_argument);
  EXPECT_TRUE(library.Calls().empty());
}

}  // namespace
}  // namespace ruvo::execute
