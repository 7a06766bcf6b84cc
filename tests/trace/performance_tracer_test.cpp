/*
 * Runs one set of tests over two tracers, one keyed by the compiler's module kinds and one by the
 * simulator's, and expects the same text from both. A form struct supplies the kinds, units and
 * instruction ids, so the test bodies never name either side. The fixture records a small schedule
 * and reads the dumped files back from its temporary directory. The final test leaves the tracers
 * aside and compares the naming tables, where the two sides number their kinds differently.
 */
#include "trace/performance_tracer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/refusal.h"
#include "support/temp_dir.h"
#include "support/trace_files.h"
#include "trace/performance_tracer_scheduler.h"
#include "trace/performance_tracer_sim.h"

namespace ruvo::trace {
namespace {

using compile::Module;
using compile::instructions::InstrId;
using ruvo::testing::FileText;
using ruvo::testing::LocalTime;
using ruvo::testing::RefusalOf;
using ruvo::testing::TempDir;

// The two forms side by side: kinds and units of each that print alike.
struct CompileForm {
  using Tracer = SchedulePerformanceTracer;
  static constexpr Module kConv = Module::CONVOLUTION;
  static constexpr Module kLoad = Module::LOAD_TILE;
  static constexpr Module kAct = Module::ACT;
  static compile::Unit UnitOf(Module m, int i) { return {m, i}; }
  static InstrId IdOf(int n) { return InstrId::Make(1, n); }
};
struct SimForm {
  using Tracer = SimPerformanceTracer;
  static constexpr vyn::Mod kConv = vyn::Mod::Convolution;
  static constexpr vyn::Mod kLoad = vyn::Mod::LoadTile;
  static constexpr vyn::Mod kAct = vyn::Mod::Act;
  static vyn::Unit UnitOf(vyn::Mod m, int i) { return {m, static_cast<uint32_t>(i)}; }
  // The simulator identifies a record by a whole instruction, so n goes into one field to tell
  // records apart. Convolution units get a LoadTile too: the expected files do not depend on the
  // instruction's kind.
  static sim::SimRecord IdOf(int n) {
    vyn::LoadTile load;
    load.ddr_offset = static_cast<uint32_t>(n);
    return load;
  }
};

// The base depends on the form, so the tests must reach its members through this->.
template <class Form>
class PerformanceTracerTest : public ::testing::Test {
 protected:
  using Tracer = typename Form::Tracer;

  // Convolution<0> [0,9], Convolution<1> [5,14], LoadTile<0> [10,19].
  static void RecordThree(Tracer& tracer) {
    const auto c0 = Form::UnitOf(Form::kConv, 0);
    const auto c1 = Form::UnitOf(Form::kConv, 1);
    const auto l0 = Form::UnitOf(Form::kLoad, 0);
    // The arguments are kind, unit, id, cycle and application. The second convolution starts at 5,
    // before the first ends at 9, so open records must be kept apart by unit.
    tracer.RecordStart(Form::kConv, c0, Form::IdOf(1), 0, 0);
    tracer.RecordStart(Form::kConv, c1, Form::IdOf(2), 5, 0);
    tracer.RecordEnd(Form::kConv, c0, Form::IdOf(1), 9);
    tracer.RecordEnd(Form::kConv, c1, Form::IdOf(2), 14);
    tracer.RecordStart(Form::kLoad, l0, Form::IdOf(3), 10, 0);
    tracer.RecordEnd(Form::kLoad, l0, Form::IdOf(3), 19);
  }

  // The name is the one used on disk, after the tracer has made it fit for a path.
  std::string Prv(const std::string& name = "t") { return FileText(dir_.path() / (name + ".trace.prv")); }
  std::string Row(const std::string& name = "t") { return FileText(dir_.path() / (name + ".trace.row")); }

  TempDir dir_;
};

using Forms = ::testing::Types<CompileForm, SimForm>;
// Every TYPED_TEST below runs once for each form, with a new fixture and directory each time.
TYPED_TEST_SUITE(PerformanceTracerTest, Forms);

TYPED_TEST(PerformanceTracerTest, WritesUnitsAsCpusGroupedByKindName) {
  typename TypeParam::Tracer tracer("t");
  this->RecordThree(tracer);
  ASSERT_TRUE(tracer.Dump(this->dir_.path(), 5000, LocalTime(2026, 3, 7, 9, 41)));
  // Here 2(2,1) means two kinds with two units and one, and 1:1(3:1) one application with one task
  // of three threads on node 1. In 1:3:1:1:3:10:19:3 CPU 3 is LoadTile<0>, busy from 10 to 19. The
  // date follows the argument, while the time reads 12:00 although 9:41 was passed.
  EXPECT_EQ(this->Prv(),
            "#Paraver (7/3/26 at 12:00):5000:2(2,1):1:1(3:1)\n"
            "1:1:1:1:1:0:9:3\n"
            "1:2:1:1:2:5:14:3\n"
            "1:3:1:1:3:10:19:3\n");
  EXPECT_EQ(this->Row(),
            "LEVEL CPU     SIZE 3\nConvolution<0>\nConvolution<1>\nLoadTile<0>\n\n"
            "LEVEL NODE     SIZE 2\nMod::Convolution\nMod::LoadTile\n");

  // The same tracer can be dumped again, and the new file replaces the old one.
  ASSERT_TRUE(tracer.Dump(this->dir_.path(), 5000, LocalTime(2027, 1, 5, 23, 59)));
  // The first 28 characters end at the leading digit of 5000, enough to cover the date and time.
  EXPECT_EQ(this->Prv().substr(0, 28), "#Paraver (5/1/27 at 12:00):5");
}

TYPED_TEST(PerformanceTracerTest, EdgeCases) {
  using Form = TypeParam;
  const auto when = LocalTime(2026, 3, 7, 12, 0);
  const auto act0 = Form::UnitOf(Form::kAct, 0);
  const auto conv0 = Form::UnitOf(Form::kConv, 0);
  {
    SCOPED_TRACE("an added unit without records is numbered and labelled; an end changes the "
                 "last record whatever the id");
    typename Form::Tracer tracer("t");
    // Act sorts before Convolution, so this idle unit takes CPU 1 and the convolution's lines
    // carry CPU 2.
    tracer.AddUnit(Form::kAct, act0);
    tracer.RecordStart(Form::kConv, conv0, Form::IdOf(1), 1, 0);
    // Starts while the first record is still open. The first is kept and, having no end, is
    // written as 1:1, with its start for both times.
    tracer.RecordStart(Form::kConv, conv0, Form::IdOf(2), 3, 0);
    // Id 1 belongs to the first record, yet the end goes to the latest one, which becomes 3:8.
    tracer.RecordEnd(Form::kConv, conv0, Form::IdOf(1), 8);
    // The latency goes to the latest record as well, under an id never started. It shows in
    // data_end below but not in the dumped line.
    tracer.RecordDataLatency(Form::kConv, conv0, Form::IdOf(7), 11);
    // Adding a known unit again must not clear its records.
    tracer.AddUnit(Form::kConv, conv0);
    ASSERT_TRUE(tracer.Dump(this->dir_.path(), 9, when));
    EXPECT_EQ(this->Prv(),
              "#Paraver (7/3/26 at 12:00):9:2(1,1):1:1(2:1)\n"
              "1:2:1:1:2:1:1:3\n"
              "1:2:1:1:2:3:8:3\n");
    EXPECT_EQ(this->Row(), "LEVEL CPU     SIZE 2\nAct<0>\nConvolution<0>\n\n"
                           "LEVEL NODE     SIZE 2\nMod::Act\nMod::Convolution\n");
    const auto& records = tracer.traces.at(Form::kConv).at(conv0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].second.data_end, 11);
  }
  {
    SCOPED_TRACE("a reset keeps the applications seen before it");
    typename Form::Tracer tracer("t");
    // The last argument is application 1, counted from zero, so two applications have been seen
    // before the reset.
    tracer.RecordStart(Form::kConv, conv0, Form::IdOf(1), 0, 1);
    tracer.Reset();
    tracer.RecordStart(Form::kConv, conv0, Form::IdOf(1), 2, 0);
    tracer.RecordEnd(Form::kConv, conv0, Form::IdOf(1), 4);
    ASSERT_TRUE(tracer.Dump(this->dir_.path(), 5, when));
    // Two applications remain in the header, each with one task of one thread, but only the line
    // recorded after the reset is written.
    EXPECT_EQ(this->Prv(), "#Paraver (7/3/26 at 12:00):5:1(1):2:1(1:1):1(1:1)\n1:1:1:1:1:2:4:3\n");
  }
  {
    SCOPED_TRACE("two dumps write equal files; names are made safe for a path");
    // The slash turns into an underscore, giving ".._x", so the files stay inside the directory.
    // The last check of this block looks for a file that an unchanged name would have put in the
    // parent.
    typename Form::Tracer tracer("../x");
    this->RecordThree(tracer);
    ASSERT_TRUE(tracer.Dump(this->dir_.path(), 20, when));
    const std::string prv = this->Prv(".._x");
    const std::string row = this->Row(".._x");
    ASSERT_TRUE(tracer.Dump(this->dir_.path(), 20, when));
    EXPECT_EQ(this->Prv(".._x"), prv);
    EXPECT_EQ(this->Row(".._x"), row);
    EXPECT_FALSE(std::filesystem::exists(this->dir_.path().parent_path() / "x.trace.prv"));
  }
}

TYPED_TEST(PerformanceTracerTest, RefusalsLeaveNoFiles) {
  using Form = TypeParam;
  typename Form::Tracer tracer("t");
  EXPECT_EQ(RefusalOf<std::out_of_range>([&] { tracer.Dump(this->dir_.path(), 1); }), "map::at");
  // The unit is now known but has no record, so there is nothing for an end to change.
  tracer.AddUnit(Form::kConv, Form::UnitOf(Form::kConv, 2));
  EXPECT_EQ(RefusalOf<std::logic_error>([&] {
              tracer.RecordEnd(Form::kConv, Form::UnitOf(Form::kConv, 2), Form::IdOf(1), 3);
            }),
            "no trace record started on Convolution<2>");
  // This unit was never added at all, and the refusal reads the same as for one without records.
  EXPECT_EQ(RefusalOf<std::logic_error>([&] {
              tracer.RecordDataLatency(Form::kLoad, Form::UnitOf(Form::kLoad, 0), Form::IdOf(1), 3);
            }),
            "no trace record started on LoadTile<0>");
  EXPECT_TRUE(std::filesystem::is_empty(this->dir_.path()));

  // The second look at the directory also shows that Dump does not create the missing one.
  EXPECT_FALSE(tracer.Dump(this->dir_.path() / "missing", 1));
  EXPECT_TRUE(std::filesystem::is_empty(this->dir_.path()));
}

// One number is cast to both enums, whose orders differ: 3 is Convolution for the compiler and
// StoreTile for the simulator. Value 6 lies past the last kind of both and must give the fallback
// names. Unit number 4 must reach each label unchanged, even the unknown one.
TEST(PerformanceTracerNames, EveryKindOfBothForms) {
  struct Case {
    int value;
    const char* compile_module;
    const char* compile_unit;
    const char* sim_module;
    const char* sim_unit;
  };
  const Case kCases[] = {
      {0, "Mod::LoadWeight", "LoadWeight<4>", "Mod::Convolution", "Convolution<4>"},
      {1, "Mod::LoadTile", "LoadTile<4>", "Mod::DepthwiseConv", "DepthwiseConv<4>"},
      {2, "Mod::StoreTile", "StoreTile<4>", "Mod::Act", "Act<4>"},
      {3, "Mod::Convolution", "Convolution<4>", "Mod::StoreTile", "StoreTile<4>"},
      {4, "Mod::DepthwiseConv", "DepthwiseConv<4>", "Mod::LoadTile", "LoadTile<4>"},
      {5, "Mod::Act", "Act<4>", "Mod::LoadWeight", "LoadWeight<4>"},
      {6, "Mod::???", "Unknown<4>", "Mod::???", "Unknown<4>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto module = static_cast<Module>(c.value);
    const auto mod = static_cast<vyn::Mod>(c.value);
    EXPECT_EQ(TraceNaming<Module>::ModuleName(module), c.compile_module);
    EXPECT_EQ(TraceNaming<Module>::UnitLabel({module, 4}), c.compile_unit);
    EXPECT_EQ(TraceNaming<vyn::Mod>::ModuleName(mod), c.sim_module);
    EXPECT_EQ(TraceNaming<vyn::Mod>::UnitLabel({mod, 4}), c.sim_unit);
  }
}

}  // namespace
}  // namespace ruvo::trace
