/*
 * Writes a simulator artefact holding one copy function, loads it through CreateExecutor and runs
 * it with Execute on float buffers. The tests check the values after quantising, the metrics text,
 * two threads on one executor, and what is refused at creation or at the run.
 */
#include "runtime/sim_executor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "artefact/artefact_stream.h"
#include "artefact/stored_instructions.h"
#include "artefact/stored_io_area.h"
#include "artefact/stored_sim_function.h"
#include "config/ccfg_enums.h"
#include "hv_execute.h"
#include "ir/stored_types.h"
#include "support/sim_copy_program.h"
#include "support/sim_fixtures.h"

namespace ruvo::execute {
namespace {

using compile::ExecutionTarget;
using compile::SimulatorFunctionSerDes;

// The order and the integer types of the writes are the artefact's layout, so they have to match
// what the reader expects.
std::vector<uint8_t> CopyArtefact(int32_t freq_mhz, int32_t batch_cutting_factor) {
  const testing::CopyProgram program;
  SimulatorFunctionSerDes stored;
  auto& sub = stored.subfunctions.emplace_back();
  sub.code[{vyn::Mod::LoadTile, 0}].push_back({compile::StoredSimRecord{program.load}, {}});
  sub.code[{vyn::Mod::StoreTile, 0}].push_back({compile::StoredSimRecord{program.store}, {}});
  const ir::Shape shape{{1, 3, 2, 2}, 4, 12};
  sub.io_area.inputs.push_back({false, false, 0, 0, 12, shape, {{0.5f, 10}}});
  // Four pixels of 16 bytes take 64 bytes in the output, against 12 packed bytes in the input.
  sub.io_area.outputs.push_back({false, true, 1, 64, 64, shape, {{0.5f, 10}}});
  return compile::ArtefactWriter{}
      .Write(ExecutionTarget::Simulator)
      .Write(freq_mhz)
      .Write(batch_cutting_factor)
      .Write(sim::testing::T16Text())
      .Write(std::map<std::string, SimulatorFunctionSerDes>{{"f", stored}})
      .Take();
}

TEST(SimExecutor, RunsTheArtefactAndReportsCycles) {
  std::vector<float> in(12, 0.0f), out(12, 0.0f);
  in[0] = 1.2f;
  std::vector<void*> buffers = {in.data(), out.data()};
  // Nine cycles at 800 MHz are about 0.01 microseconds, which the whole-number time shows as 0.
  EXPECT_EQ(Execute(CopyArtefact(800, 1), "f", buffers).AsString(),
            "freq_mhz=800,sim_time_us=0,total_sim_cycles=9");
  EXPECT_EQ(out[0], 1.0f);

  // A batch cutting factor of 2 runs the 12-value function twice over buffers of 24, so the cycles
  // double to 18. Index 12 is the first value of the second part.
  std::vector<float> in2(24, 0.0f), out2(24, 0.0f);
  in2[12] = 3.0f;
  std::vector<void*> buffers2 = {in2.data(), out2.data()};
  EXPECT_EQ(Execute(CopyArtefact(800, 2), "f", buffers2).AsString(),
            "freq_mhz=800,sim_time_us=0,total_sim_cycles=18");
  EXPECT_EQ(out2[12], 3.0f);
}

TEST(SimExecutor, ThreadsShareOneExecutor) {
  const auto executor = CreateExecutor(CopyArtefact(800, 1));
  std::vector<float> in_a(12, 0.0f), out_a(12, 0.0f), in_b(12, 0.0f), out_b(12, 0.0f);
  // 200 saturates at 255 and returns as 122.5, so a plain copy of the floats would not pass.
  in_a[2] = in_b[2] = 200.0f;
  std::string metrics_a, metrics_b;
  std::thread a([&] {
    std::vector<void*> buffers = {in_a.data(), out_a.data()};
    metrics_a = Execute(executor.get(), "f", buffers).AsString();
  });
  std::thread b([&] {
    std::vector<void*> buffers = {in_b.data(), out_b.data()};
    metrics_b = Execute(executor.get(), "f", buffers).AsString();
  });
  a.join();
  b.join();
  EXPECT_EQ(metrics_a, metrics_b);
  EXPECT_EQ(out_a, out_b);
  EXPECT_EQ(out_a[2], 122.5f);
}

TEST(SimExecutor, Refusals) {
  // A negative frequency and a cutting factor of 0 are refused when the executor is created,
  // before any run.
  EXPECT_THROW(CreateExecutor(CopyArtefact(-1, 1)), std::invalid_argument);
  EXPECT_THROW(CreateExecutor(CopyArtefact(800, 0)), std::invalid_argument);
  const auto executor = CreateExecutor(CopyArtefact(800, 1));
  std::vector<void*> none;
  EXPECT_THROW(Execute(executor.get(), "g", none), std::out_of_range);
  // The function exists, but its areas name buffers 0 and 1 and none are given.
  EXPECT_THROW(Execute(executor.get(), "f", none), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::execute
