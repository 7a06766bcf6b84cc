#pragma once
// Draws one scheduled subgraph as a web page for people: a column per unit
// with time running down, a box per instruction, lines between dependent
// instructions, super convolutions and interconnect groups, the live ranges
// of placed buffers, and a "Memory banks" dialog for the selected
// instructions. The page is one HTML file with four SVG layers and its
// scripts inline; beside it the schedule is written as a Paraver trace.
// Nothing in the library draws one; it is there for diagnostics.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trace/performance_tracer_scheduler.h"
#include "virtual/code/buffer.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/code/memory.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/page_libraries.h"
#include "virtual/scheduling/physical_buffer.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/span_table.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile::schedule {

// The page's name of an instruction: subgraph "." number with at least four
// digits (instruction 17 of subgraph 1 is 1.0017).
std::string to_string(instructions::InstrId id);

class ScheduleDumper {
 public:
  using InstrId = instructions::InstrId;
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;
  using Dependencies = std::unordered_map<InstrId, std::set<InstrId>>;
  // The convolutions of each super convolution; true draws the heavy outline.
  using SuperConvs = std::vector<std::pair<std::vector<InstrId>, bool>>;
  // The interconnect type of each group (as an int) and its convolutions.
  using IcGroups = std::vector<std::pair<int, const std::vector<InstrId>*>>;
  using Spans = SpanTable;
  using Units = std::map<InstrId, Unit>;
  using Banks = std::map<InstrId, int>;
  using LiveRanges = std::map<buffer::XBuf, Span>;
  using Allocation = std::map<buffer::XBuf, PhysicalBuffer>;
  using Violations = std::set<buffer::XBuf>;
  using Accesses = std::map<buffer::XBuf, std::vector<InstrId>>;

  // Keeps references to everything given (it must outlive Dump) and lays
  // out the columns. name is the page's path without ".html"; its file name
  // is made safe. Throws std::invalid_argument, naming the instruction, for
  // a span outside [0, 2^31 - 2] cycles.
  ScheduleDumper(std::string name, const vyn::Arch& arch, const Code& code,
                 const Dependencies& successors, const Dependencies& predecessors,
                 const SuperConvs& super_convs, const IcGroups& ic_groups, const Spans& spans,
                 const Units& units);
  ~ScheduleDumper();
  ScheduleDumper(ScheduleDumper&&) noexcept;
  ScheduleDumper(const ScheduleDumper&) = delete;
  ScheduleDumper& operator=(const ScheduleDumper&) = delete;

  // The bank each instruction reads or writes; the page then carries them.
  void WithBufferMapping(const Banks& read_weight_banks, const Banks& write_weight_banks,
                         const Banks& read_data_banks, const Banks& write_data_banks,
                         const Banks& read_acc_banks, const Banks& update_acc_banks);
  // The page then draws the live range of every buffer. consumers is not
  // drawn. Throws std::invalid_argument, naming the buffer, for a live range
  // outside [0, 2^31 - 2] cycles.
  void WithAllocation(const LiveRanges& live_ranges, const Allocation& allocation,
                      const Violations& solution_violations, const Accesses& producers,
                      const Accesses& consumers);
  // Loads the scripts and stylesheet from these addresses instead of
  // embedding them.
  void WithLibraryAddresses(PageLibraryAddresses addresses);

  // Writes name + ".html" and, beside it, the trace of the drawn
  // instructions as name + ".schedule.trace.prv" and ".trace.row", dated
  // now. False, with a warning, when a file cannot be written. Throws
  // std::out_of_range for a missing entry in a referenced map (and "map::at"
  // when no instruction is drawn), writing nothing.
  bool Dump(trace::TraceClock::time_point now = trace::TraceClock::now());

  // The layout: the left x of each unit's column and of each memory's
  // address range, and of each act unit's accumulator region by its base.
  const std::map<Unit, int64_t>& unit_x() const { return unit_x_; }
  const std::map<Memory, int64_t>& memory_x() const { return memory_x_; }
  const std::map<int64_t, int64_t>& acc_x() const { return acc_x_; }
  double scale_x() const;
  double scale_y() const;

 private:
  class SVG_dumper;

  void DrawGrid();
  void DrawInterconnectGroups();
  void DrawSuperConvs();
  void DrawInstructions();
  void DrawLinks();
  void DrawLiveRanges();
  void DrawLabels();
  std::string PageHead() const;
  std::string BankDialog() const;
  std::string BankTable() const;
  int64_t ColumnOf(InstrId id) const;

  std::string name_;
  std::unique_ptr<SVG_dumper> svg_;
  const vyn::Arch* arch_;
  const Code* code_;
  const Dependencies* successors_;
  const Dependencies* predecessors_;
  const SuperConvs* super_convs_;
  const IcGroups* ic_groups_;
  const Spans* spans_;
  const Units* units_;
  const Banks* read_weight_banks_ = nullptr;
  const Banks* write_weight_banks_ = nullptr;
  const Banks* read_data_banks_ = nullptr;
  const Banks* write_data_banks_ = nullptr;
  const Banks* read_acc_banks_ = nullptr;
  const Banks* update_acc_banks_ = nullptr;
  const LiveRanges* live_ranges_ = nullptr;
  const Allocation* allocation_ = nullptr;
  const Violations* solution_violations_ = nullptr;
  const Accesses* producers_ = nullptr;
  const Accesses* consumers_ = nullptr;
  std::optional<PageLibraryAddresses> library_addresses_;
  std::map<Unit, int64_t> unit_x_;
  std::map<Memory, int64_t> memory_x_;
  std::map<int64_t, int64_t> acc_x_;
  int acc_shift_ = 0;  // an act unit's accumulator region starts at its index << acc_shift_
  trace::SchedulePerformanceTracer tracer_;
};

}  // namespace ruvo::compile::schedule
