/*
 * Records the lifetimes of buffer instances on memory banks, dumps them as Paraver text into a
 * temporary directory and compares the files as whole strings. Each test fills a tracer with
 * starts, ends or latencies, then calls Dump with a function that maps an instance to the state
 * number at the end of its line. Fixed dates keep the header repeatable. The last test turns to
 * calls that are refused and checks that they leave nothing behind.
 */
#include "trace/performance_tracer_live.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "support/refusal.h"
#include "support/temp_dir.h"
#include "support/trace_files.h"

namespace ruvo::trace {
namespace {

using compile::Memory;
using compile::buffer::ACC;
using compile::buffer::Buffer;
using compile::buffer::DATA;
using compile::schedule::BufInstance;
using ruvo::testing::FileText;
using ruvo::testing::LocalTime;
using ruvo::testing::RefusalOf;
using ruvo::testing::TempDir;

// Subgraph 1 in the upper 32 bits of a buffer id, which is why Data(5) is labelled D1.5.
constexpr int64_t kSubgraph1 = int64_t{1} << 32;

BufInstance Data(int n) { return {Buffer<DATA>{kSubgraph1 + n}, 0}; }
BufInstance Acc(int n) { return {Buffer<ACC>{kSubgraph1 + n}, 0}; }

// Keeps the lower 32 bits, the n given to Data or Acc, so each trace line ends in the number of
// its buffer.
const LivePerformanceTracer::StateOf kLowHalf = [](const BufInstance& instance) {
  return static_cast<uint64_t>(std::visit([](auto b) { return b.id; }, instance.id)) & 0xFFFFFFFFu;
};

// One whole lifetime in application 0, which the trace files number 1.
void Live(LivePerformanceTracer& tracer, Memory memory, int bank, BufInstance instance, int start,
          int end) {
  tracer.RecordStart(memory, {memory, bank}, instance, start, 0);
  tracer.RecordEnd(memory, {memory, bank}, instance, end);
}

// The header's 3(1,3,0) gives three memories with one, three and no instances. In
// 1:3:1:2:2:10:19:7, CPU 3 is the second thread of task 2 in application 1, live from 10 to 19
// with state 7: Data(7) on data bank 0. The accumulator comes first though it was recorded last.
TEST(PerformanceTracerLive, BanksAsTasksInstancesAsThreads) {
  const TempDir dir;
  LivePerformanceTracer tracer("live");
  Live(tracer, Memory::DATA_M, 0, Data(5), 0, 9);
  Live(tracer, Memory::DATA_M, 0, Data(7), 10, 19);
  Live(tracer, Memory::DATA_M, 1, Data(6), 0, 4);
  Live(tracer, Memory::ACC_M, 0, Acc(3), 2, 8);
  // A bank without records still gets its rows for node and task, but no CPU.
  tracer.AddUnit(Memory::WEIGHT_M, {Memory::WEIGHT_M, 2});
  // A second start of one instance on one bank replaces the first.
  tracer.RecordStart(Memory::DATA_M, {Memory::DATA_M, 1}, Data(6), 0, 0);
  tracer.RecordEnd(Memory::DATA_M, {Memory::DATA_M, 1}, Data(6), 4);

  ASSERT_TRUE(tracer.Dump(dir.path(), 100, kLowHalf, LocalTime(2026, 3, 7, 14, 30)));
  EXPECT_EQ(FileText(dir.path() / "live.trace.prv"),
            "#Paraver (7/3/26 at 14:30):100:3(1,3,0):1:3(2:2,1:2,1:1)\n"
            "1:1:1:1:1:2:8:3\n"
            "1:2:1:2:1:0:9:5\n"
            "1:3:1:2:2:10:19:7\n"
            "1:4:1:3:1:0:4:6\n");
  EXPECT_EQ(FileText(dir.path() / "live.trace.row"),
            "LEVEL CPU     SIZE 4\nA1.3|0\nD1.5|0\nD1.7|0\nD1.6|0\n\n"
            "LEVEL NODE     SIZE 3\nACC_M\nDATA_M\nWEIGHT_M\n\n"
            "LEVEL TASK     SIZE 4\nGACC_M0\nGDATA_M0\nGDATA_M1\nGWEIGHT_M2\n");
}

TEST(PerformanceTracerLive, EndWithoutStartAndApplicationsAfterReset) {
  const TempDir dir;
  LivePerformanceTracer tracer("live");
  // Application 1 is seen here only. The reset drops the record but not the count, so the header
  // below still lists two applications.
  tracer.RecordStart(Memory::DATA_M, {Memory::DATA_M, 0}, Data(1), 0, 1);
  tracer.Reset();
  // Neither this nor the end needs an earlier start: the record is created on the spot and its
  // start reads 0 in the dump.
  tracer.RecordDataLatency(Memory::DATA_M, {Memory::DATA_M, 3}, Data(2), 6);
  tracer.RecordEnd(Memory::DATA_M, {Memory::DATA_M, 3}, Data(2), 5);
  ASSERT_TRUE(tracer.Dump(dir.path(), 6, kLowHalf, LocalTime(2026, 11, 20, 9, 5)));
  EXPECT_EQ(FileText(dir.path() / "live.trace.prv"),
            "#Paraver (20/11/26 at 9:5):6:1(1):2:1(1:1):1(1:1)\n1:1:1:1:1:0:5:2\n");
  // The end was recorded after the latency, so data_end reads 5 and no longer 6.
  EXPECT_EQ(tracer.traces.at(Memory::DATA_M).at({Memory::DATA_M, 3}).at(Data(2)).data_end, 5);
}

TEST(PerformanceTracerLive, RefusalsLeaveNoFiles) {
  const TempDir dir;
  LivePerformanceTracer tracer("live");
  // Nothing has been recorded yet; the text is the standard library's own for a missing map key.
  EXPECT_EQ(RefusalOf<std::out_of_range>([&] { tracer.Dump(dir.path(), 1, kLowHalf); }), "map::at");
  EXPECT_EQ(RefusalOf<std::invalid_argument>([&] {
              tracer.RecordStart(Memory::DATA_M, {Memory::ACC_M, 1}, Acc(1), 0, 0);
            }),
            "bank ACC_M1 recorded under memory DATA_M");
  // The bank is checked against the memory before anything is stored, so the refused start leaves
  // no empty entry.
  EXPECT_TRUE(tracer.traces.empty());

  Live(tracer, Memory::DATA_M, 0, Data(5), 0, 9);
  // With a record present the state function is needed. A missing optional and an empty function
  // fail with different exceptions, and both must do so without leaving a file.
  EXPECT_THROW(tracer.Dump(dir.path(), 1, std::nullopt), std::bad_optional_access);
  EXPECT_THROW(tracer.Dump(dir.path(), 1, LivePerformanceTracer::StateOf{}), std::bad_function_call);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A directory that does not exist is reported by the return value, not by an exception.
  EXPECT_FALSE(tracer.Dump(dir.path() / "missing", 1, kLowHalf));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace ruvo::trace
