#pragma once
// State of one cycle simulation of the accelerator: the architecture, the
// external images, the on-chip memories in channel lanes, the free ports of
// every bank, the semaphore counts, one record per unit with its queue, the
// act-unit registers, the current cycle and the pending events.
//
// Timing: an instruction starts when its unit is idle, every semaphore it
// waits on is non-zero and every bank it touches has a free port. Its start
// queues the completion event at start + cost, which makes the unit idle and
// runs the instruction's data effect (the Execute overloads below), and the
// release event later, which signals its semaphores and returns its ports.
// The loop jumps from one event cycle to the next. Queues point into the
// caller's code, which must outlive the subgraph's run (and, for the report
// of a locked run, the call of DumpLockedState).
//
// Memories: word a of a memory is element a of every lane; lane c holds
// channel c. Data effects access them with at(), so an address beyond a lane
// throws std::out_of_range, e.g. data_mem_.at(c).at(a). They run inside the
// completion event; they never touch semaphores, ports or events.
//
// Drivers reach the machine through Simulator (sim/simulator.h); its members
// are open to the simulator's own files and their tests only.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "containers/ordered_events.h"
#include "ir/types.h"
#include "sim/act_state.h"
#include "sim/dump_transaction.h"
#include "sim/prepared_code.h"
#include "sim/window_reach.h"
#include "vyn/ip-api/arch.h"
#include "vyn/sim_instruction.h"

namespace ruvo::sim::detail {

// The accumulator memory: one of it, so one key for its banks.
inline const vyn::Mem kAccMem{vyn::MemType::AccMem, 0};

// Tensor id to the caller's reference bytes, and to their shapes.
using ReferencePointers = std::map<std::string, const void*>;
using ReferenceShapes = std::map<std::string, ir::Shape>;

// A started reduction chain: the convolution units first to last, and the
// members' instructions in unit order, taken from the units' queues.
struct SimReductionRun {
  uint32_t first = 0;
  uint32_t last = 0;
  std::vector<const PreparedInstruction*> instructions;
};

// Which heads Ready accepts: outside reduction chains, chain members, any.
enum class ReadyFilter : int32_t { Singles = 0, ChainMembers = 1, Any = 2 };

// A memory bank: the memory and the bank index. One entry of a bank list
// stands for one access port.
using BankKey = std::tuple<vyn::Mem, uint32_t>;
using BankList = std::vector<BankKey>;

// Ports taken from banks: a count of free ports, and how many are taken.
using PortTake = std::pair<uint32_t*, uint32_t>;

// What the head of a queue needs before it starts, worked out once per head
// rather than at every readiness check: the counts of the semaphores it
// waits on and, once those are set, the free ports it takes per bank. The
// pointers lead into the simulator's tables, whose entries never move.
struct StartNeeds {
  const PreparedInstruction* head = nullptr;  // the instruction these are for
  bool chain_member = false;
  std::vector<int32_t*> waits;
  bool ports_known = false;
  std::vector<PortTake> ports;
};

// A started instruction or chain until its release: the units, the
// instructions (one, or the chain's members in unit order) and the ports to
// give back.
struct InFlight {
  vyn::Unit unit;  // a single instruction's unit
  bool chain = false;
  SimReductionRun run;
  std::vector<PortTake> ports;
};

// What happens at an event: the completion or the release of in-flight slot
// `slot`.
struct Event {
  uint32_t slot = 0;
  bool release = false;
};

// A program that breaks a rule the machine relies on (a semaphore taken at 0,
// a chain whose members disagree, a signal nobody takes). Its bytes come from
// an artefact, so the run is refused with std::runtime_error "Check failed: "
// and the rule; the host process lives on.
[[noreturn]] void RefuseProgram(const std::string& rule);
inline void RequireRule(bool holds, const char* rule) {
  if (!holds) RefuseProgram(rule);
}

// Buffers the convolution effects reuse from one instruction to the next:
// those of the tile forms (the column runs also the max pool's), then those
// of the element form.
struct ConvScratch {
  std::vector<int16_t> tile;
  std::vector<int32_t> offsets;
  std::vector<uint32_t> weights;
  std::vector<uint32_t> point_sums;
  std::vector<uint32_t> sums;
  std::vector<int32_t*> lane_starts;  // where the sums go
  std::vector<uint8_t> outside;
  std::vector<ColumnRun> column_runs;
  std::vector<int8_t> low_row;
  std::vector<int8_t> high_row;
  std::vector<uint32_t> element_weights;
  std::vector<uint32_t> values;
  std::vector<uint32_t> element_sums;
};

class Machine {
 public:
  struct Module {
    bool running = false;
    int32_t total = 0;    // printed in the locked-state report; never changed
    int32_t started = 0;  // instructions started since construction
    // The cycle of every start counted in `started`, in start order.
    std::vector<int64_t> start_cycles;
    std::deque<const PreparedInstruction*> queue;
    StartNeeds needs;  // of the queue's head
  };

  // Throws std::invalid_argument naming the first of channels, axi_data_width,
  // the bank counts and sizes and data_row_merge that is below 1.
  Machine(const vyn::Arch& arch, const ReferencePointers& reference_data,
          const ReferenceShapes& reference_shapes);

  // Event loop. Replaces the queues of the code's units by the code's lists,
  // then runs events until none is left. Plain code is prepared first, into
  // storage kept until the next such run. False when instructions remain (the program is
  // locked): the locked-state report has gone to standard error. A semaphore
  // not back at 0 after a completed subgraph refuses the program
  // (RefuseProgram). After a locked or refused run the next one starts from
  // an idle machine, so nothing of the broken program carries over.
  bool RunSubgraph(const PreparedCode& code);
  bool RunSubgraph(const UnitCode& code);
  // No events, queues or running units; semaphores at 0; every port free.
  void ReturnToIdle();

  // The readiness scan: reduction chains first, then at most one instruction
  // per idle unit, in unit order.
  void StartReadyInstructions();
  void DumpLockedState(std::ostream& os);

  // Issue logic.
  bool Ready(const vyn::Unit& unit, Module& module, ReadyFilter filter);
  BankList Banks(const SimRecord& record) const;
  // Starts the head of the module's queue, which Ready has just accepted; the
  // caller removes the head afterwards (PopHead).
  void StartInstruction(const vyn::Unit& unit, Module& module);
  static void PopHead(Module& module);
  // A free in-flight slot, with its lists emptied but their storage kept.
  uint32_t TakeSlot();
  static uint32_t ReductChainPosition(const SimRecord& record);
  // Cycles from start to completion, and from completion to release. Throw
  // std::out_of_range naming the instruction when the cost leaves 64 bits.
  int64_t Cost(const SimRecord& record) const;
  int64_t ReleaseDelay(const SimRecord& record) const;
  // The completion and release cycles of an instruction started now.
  std::pair<int64_t, int64_t> EventCycles(const SimRecord& record) const;

  // Ports an instruction takes per bank: a bank listed k times takes
  // min(k, its port count), so a start that Ready accepted always succeeds.
  std::map<BankKey, uint32_t> PortDemand(const BankList& banks) const;
  uint32_t PortsPerBank(const vyn::Mem& memory) const;

  // Reduction chains: finds chains whose members are all ready and starts
  // each as one.
  void StartReductionChains();
  // Starts the heads of convolution units first to last as one chain: one
  // cost, one completion and one release. Inconsistent chains are refused
  // (RefuseProgram).
  void StartReductionRun(uint32_t first, uint32_t last);
  // The chain's data effect, every member through ExecuteConv.
  void Execute(const SimReductionRun& run);

  // The counts of the semaphores an instruction waits on, taken at its
  // start; those it feeds, signalled at its release.
  void TakeSemaphores(const PreparedInstruction& instruction);
  void SignalSemaphores(const PreparedInstruction& instruction);

  // Data effects, one per record kind; the completion event calls the one of
  // its record after marking the unit idle. Convolutions go through
  // ExecuteConv with the trace allowed.
  void ExecuteConv(const vyn::Unit& unit, const vyn::Convolution& r, const debug::Location& loc,
                   bool suppress_trace);
  void ExecuteConv(const vyn::Unit& unit, const vyn::olvet1::Convolution& r,
                   const debug::Location& loc, bool suppress_trace);
  template <class Set>
  void Execute(const vyn::Unit& unit, const vyn::BasicDepthwiseConv<Set>& r,
               const debug::Location& loc);
  template <class Set>
  void Execute(const vyn::Unit& unit, const vyn::BasicLoadTile<Set>& r, const debug::Location& loc);
  template <class Set>
  void Execute(const vyn::Unit& unit, const vyn::BasicStoreTile<Set>& r,
               const debug::Location& loc);
  template <class Set>
  void Execute(const vyn::Unit& unit, const vyn::BasicLoadWeight<Set>& r,
               const debug::Location& loc);
  template <class Set>
  void Execute(const vyn::Unit& unit, const vyn::BasicBiasAddSetup<Set>& r,
               const debug::Location& loc);
  void Execute(const vyn::Unit& unit, const vyn::ActivationSetup& r, const debug::Location& loc);
  void Execute(const vyn::Unit& unit, const vyn::olvet1::ActivationSetup& r,
               const debug::Location& loc);
  void Execute(const vyn::Unit& unit, const vyn::RequantizeSetup& r, const debug::Location& loc);
  void Execute(const vyn::Unit& unit, const vyn::olvet1::RequantizeSetup& r,
               const debug::Location& loc);
  template <class Set>
  void Execute(const vyn::Unit& unit, const vyn::BasicScaleSetup<Set>& r,
               const debug::Location& loc);
  template <class Set>
  void Execute(const vyn::Unit& unit, const vyn::BasicRunPipeline<Set>& r,
               const debug::Location& loc);
  template <class Set>
  void Execute(const vyn::Unit& unit, const vyn::BasicRunScale<Set>& r, const debug::Location& loc);
  template <class Set>
  void Execute(const vyn::Unit& unit, const vyn::BasicRunMaxPool<Set>& r,
               const debug::Location& loc);

  // Whether lane c of a loaded tile lies inside the reference tensor.
  bool CheckChannel(int c, const debug::Location& loc) const;
  // Compares byte (h, w, c) of a loaded tile with the reference; earlier is
  // the number of bytes of this load compared before. Prints and throws
  // std::runtime_error "Output mismatch found during execution" on a
  // difference.
  void CompareLoaded(const debug::Location& loc, uint32_t depth, uint32_t stride, uint32_t h,
                     uint32_t w, uint32_t c, uint8_t got, int64_t earlier) const;
  // Element count of a reference tensor laid out in blocks of `block`
  // channels: its shape with the channel dimension rounded up to a multiple
  // of the block. Loaded tiles are compared in blocks of their depth, act
  // outputs in blocks of `channels`.
  int64_t ReferenceBytes(const std::string& id, int64_t block) const;

  // Transaction traces: prepares dir for one subgraph (a directory per unit
  // of the architecture, its lane files emptied) and switches tracing on.
  void SetTraceTransactions(const std::filesystem::path& dir, const UnitCode& code);
  // The trace of one data effect on the unit.
  DumpTransaction OpenTrace(const vyn::Unit& unit, bool enabled) const;

  vyn::Arch arch_;
  bool is_olvet1_ = false;
  int32_t beats_ = 0;             // channels * a_width / axi_data_width
  int32_t reduction_groups_ = 0;  // convolution units / chain length; 0 below length 2
  std::vector<uint8_t> ext_data_;
  std::vector<uint8_t> ext_weights_;
  std::vector<std::vector<uint8_t>> data_mem_;   // [lane][address]
  std::vector<std::vector<int8_t>> weight_mem_;  // [lane][address]
  std::vector<std::vector<int32_t>> acc_mem_;    // [lane][address]
  std::map<BankKey, uint32_t> ports_left_;
  std::map<BankKey, uint32_t> idle_ports_;  // ports_left_ with nothing running
  std::filesystem::path trace_dir_;
  bool trace_transactions_ = false;
  std::map<vyn::Mod, std::string> kind_names_;
  std::vector<ActState> act_states_;  // by act unit index
  ConvScratch conv_scratch_;
  std::vector<uint8_t> pipeline_tile_;  // the act pipeline's output tile of one lane
  int64_t now_ = 0;
  bool unfinished_ = false;  // the last RunSubgraph locked or threw
  std::map<vyn::Unit, Module> modules_;
  std::map<vyn::Sema, int32_t> sema_;
  PreparedCode prepared_;  // of the last plain code run
  OrderedEvents<Event> events_;
  std::vector<InFlight> in_flight_;
  std::vector<uint32_t> free_slots_;       // of in_flight_
  std::vector<uint32_t> chain_positions_;  // scratch of StartReductionChains
  ReferencePointers reference_data_;
  ReferenceShapes reference_shapes_;

 private:
  // Fills the head's needs for Ready; the ports only once its semaphores are set.
  void WaitsOfHead(Module& module);
  void PortsOfHead(Module& module);
  void Complete(InFlight& started);
  void Release(InFlight& started);
};

}  // namespace ruvo::sim::detail
