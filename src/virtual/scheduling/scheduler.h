#pragma once
// The scheduler of one subgraph: built once over a copy of the subgraph's
// code, it works out the tables every later step reads (ledgers, super
// convolutions and their groups, instruction and compute precedence, batch
// relatives), makes the default first solution, and runs the scheduling of
// the subgraph to its result. Everything built at construction is read-only
// afterwards, so the partitions of a run may read it from several threads;
// what a run changes as it goes is its RunState, changed by one thread at a
// time.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/code/buffer_hasher.h"
#include "virtual/code/code.h"
#include "virtual/code/def_use_graph.h"
#include "virtual/code/id_gen.h"
#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/compute_id.h"
#include "virtual/scheduling/instruction_dependency.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/physical_buffer.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {
class SchedulerConfig;
}  // namespace ruvo::compile

namespace thread_pool {
class ThreadPool;
}  // namespace thread_pool

namespace ruvo::compile::schedule {

class Partition;
class ProgressBars;

// What the scheduling of one subgraph hands back.
struct ScheduleResult {
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;

  // The unit of every instruction of code.
  std::map<instructions::InstrId, Unit> unit_of;
  // The placement of every buffer.
  std::map<buffer::XBuf, PhysicalBuffer> buffers;
  // The scheduled code in execution order, with what the allocation added.
  Code code;
};

class Scheduler {
 public:
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;
  // Instruction precedence: per instruction those that must finish before it
  // starts, or those that wait for it.
  using Precedence = InstructionDependency::Sets;
  // Compute precedence: per compute id its predecessors or successors,
  // ascending and without repeats.
  using ComputePrecedence = std::map<AnyId, std::vector<AnyId>>;

  // Copies the code (sharing its id generator) and the name; arch, config,
  // bars and pool must outlive the scheduler. An architecture the scheduler
  // cannot divide by throws std::invalid_argument first (see
  // CheckSchedulableArch). Throws std::logic_error
  // "Related groups <g> and <g2> have different structure" when the copies
  // of a group in two batches differ in shape, and std::out_of_range for a
  // buffer read before any instruction writes it.
  Scheduler(const vyn::Arch& arch, const SchedulerConfig& config, const Code& code,
            const std::string& name, ProgressBars& bars, thread_pool::ThreadPool& pool);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // The whole run: first solution, optimisation, final replay, allocation
  // and unit mapping. stop ends the optimisation early with the best
  // solution so far; error is set when a parallel task fails.
  ScheduleResult DoIt(std::atomic<bool>& stop, std::atomic<bool>& error);
  // For looking at the result: the partition of the last DoIt, its list
  // scheduler holding the final replay (spans, accumulator banks) and its
  // solution the linearised one. std::logic_error before a DoIt ended.
  const Partition& final_replay() const;

  // Optimisation.

  // Improves the partition's solution in place: a pre phase of pre moves,
  // each sending one of the longest-waiting instructions to another unit
  // unless the makespan grows, then a main phase of at most main rounds of
  // the mutator list, ended early by a chunk of 1000 rounds without
  // improvement. Every chunk end is a checkpoint of the file stem
  // (CheckpointPath); the whole code's runs use the scheduler's name. stop
  // ends a phase before its next iteration, and a chunk it cuts short is no
  // checkpoint; error makes the next iteration
  // throw OptimizationAborted. Leaves the partition replayed on its
  // solution. Loaded checkpoints that do not fit throw std::runtime_error
  // naming the file.
  void OptimizePartition(Partition& partition, int pre, int main, std::atomic<bool>& stop,
                         std::atomic<bool>& error);
  void OptimizePartition(Partition& partition, int pre, int main, std::atomic<bool>& stop,
                         std::atomic<bool>& error, const std::string& stem);
  // Cuts the replayed partition into about parts pieces along time,
  // optimises each on the pool (no pre phase, the full main budget, piece k
  // checkpointed under the stem of its listing) and merges them. Piece k
  // draws instance and interconnect-group ids of its own range, above the
  // shared generators' last id plus k * 2^32, so ids never depend on thread
  // timing. Waits for every task on every way out; a failed piece sets
  // error, and the lowest-numbered failure that is not an abort is thrown
  // unchanged, else the lowest-numbered abort. No piece: the partition
  // comes back as it was. parts below 1 is an internal error.
  Partition PartitionAndOptimize(Partition partition, int parts, std::atomic<bool>& stop,
                                 std::atomic<bool>& error);

  // Linearisation and allocation.

  struct LinearCode {
    Solution solution;  // the partition's, with a bank for every new duplicate buffer
    Code code;
  };
  // The final schedule of the partition's last replay as one list in start
  // order: every duplicate a reader was given becomes a buffer of its own
  // that the producer also writes, accumulator chains follow the scheduled
  // order, and interconnect groups that must wait for idle units say so.
  LinearCode Linearize(const Partition& partition);

  struct Allocation {
    std::map<buffer::XBuf, PhysicalBuffer> placement;
    Code code;  // with what the allocator added
  };
  // Places every buffer of the linear code, which it takes over. Throws
  // std::runtime_error "Failed to allocate ..." when a buffer finds no room.
  Allocation AllocateSequential(const Solution& solution, Code code);

  // Units and batches.

  // The batch of an instruction, or of a group's first convolution.
  int32_t BatchIndex(const AnyId& id) const;
  // The nearest position before (after) n in order that holds a compute
  // predecessor (successor) of order[n]; -1 (order.size()) when there is
  // none. n outside the order throws std::out_of_range.
  int32_t ClosestPred(const std::vector<AnyId>& order, int32_t n) const;
  int32_t ClosestSucc(const std::vector<AnyId>& order, int32_t n) const;
  // Convolution or depthwise convolution; act regular or residual. An id
  // the code does not hold throws std::out_of_range.
  bool IsConv(instructions::InstrId id) const;
  bool IsAct(instructions::InstrId id) const;

  // Points every source of the instruction whose buffer has from as its
  // alias at to. from and to of different kinds throw std::logic_error
  // "Incompatible buffer types" at the first source, changing nothing.
  void Rewire(instructions::VirtualInstruction* instruction, const buffer::XBuf& from,
              const buffer::XBuf& to);
  // A hook for looking at a schedule; writes nothing.
  void DumpSchedule(const Partition& partition, const std::string& name, bool show = false);

  // Compute order and relatives.

  // The batch-interleaved topological order of the compute ids: every group
  // and, with include_all, every single instruction but merges (without it,
  // only those run on act units).
  std::vector<AnyId> SortedComputeIds(bool include_all) const;
  // The copies of an instruction (itself included) or of a group in every
  // batch, batch 0 first.
  std::vector<AnyId> BatchRelatives(const AnyId& id) const;
  // The batch copies of an instruction inside its window of batch_interleave
  // batches, or with previous inside the window before.
  std::vector<instructions::InstrId> BatchGroupRelatives(instructions::InstrId id,
                                                         bool previous) const;

  // First solution.

  // Round-robin units, the least loaded convolution unit per group,
  // shuffled and coloured banks, the sorted compute order. Draws from the
  // scheduler's random source.
  Solution InitialSolution();
  // Replaces every group of the compute order by its members' convolutions
  // and acts, with their units.
  Solution FlattenSolution(Solution solution) const;
  // The first solution by two list-scheduler runs on the partition's list
  // scheduler in the priority order of a PrioritySorter, the second with
  // the loads reordered by when the first needed them; the partition's
  // solution is not changed. Throws std::logic_error "<name>: initial
  // scheduling failed to progress" when a run cannot advance.
  Solution InitialSchedule(Partition& partition, bool ignore_ports);
  // The spreading phase of the wide modes on the partition's solution,
  // which ends as the returned one, replayed. Draws from the random source
  // and changes the buffer ledger. Throws std::logic_error "Overlapping
  // spans for same conv unit" when two super convolutions share a unit at
  // one time, and the refusals of CheckInterconnectGroups.
  Solution SpreadSuperConvs(Partition& partition);

  // Checkpoints and unit mapping.

  // Writes the solution when save_solution covers the checkpoint.
  void SaveSolution(const Solution& solution, const std::string& checkpoint) const;
  // Reads the solution when load_solution covers the checkpoint and its file
  // exists; false otherwise, the solution untouched. A file that cannot be
  // read, or whose solution does not fit this code, throws
  // std::runtime_error naming the file, the solution untouched.
  bool LoadSolution(Solution& solution, const std::string& checkpoint);
  // The same for a partition's run under a file stem of its own: the
  // stored solution must fit the partition's code, and keeps the border
  // buffers the partition must not re-bank.
  bool LoadSolution(Partition& partition, const std::string& stem, const std::string& checkpoint);
  void SaveSolution(const Solution& solution, const std::string& stem,
                    const std::string& checkpoint) const;
  // The units of the solution, completed for instructions it does not
  // place: merges get {MERGE_SUB_TILES, 0}, others a random unit of their
  // kind.
  std::map<instructions::InstrId, Unit> UnitMapping(const Solution& solution, const Code& code);

  // What a run changes as it goes, apart from the tables above: the random
  // source of its draws, the instance ids it hands out, and the buffer
  // ledger that the first schedule's bank assignments and the spreading
  // rebuild. Partitions copy the random source and keep ledgers of their
  // own; the pieces of a parallel run draw ids from ranges of their own.
  struct RunState {
    explicit RunState(const vyn::Arch& arch) : random(arch) {}
    BufferLedger buffer_ledger;
    Random random;
    IdGen<BufInstance> instance_id_gen;
  };
  // For the steps that draw, hand out ids or rebuild the ledger.
  RunState& run_state() { return run_; }

  // Construction-time state, for partitions and the run.
  const vyn::Arch& arch() const { return *arch_; }
  const SchedulerConfig& config() const { return *config_; }
  const Code& code() const { return code_; }
  const std::string& name() const { return name_; }
  const DefUseGraph& def_use() const { return def_use_; }
  // The ledger as the run left it so far.
  const BufferLedger& buffer_ledger() const { return run_.buffer_ledger; }
  const LatencyLedger& latency_ledger() const { return latency_ledger_; }
  const SuperConvTable& super_convs() const { return super_conv_; }
  const SuperConvGroupTable& super_conv_groups() const { return super_conv_groups_; }
  const CompTraitsTable& comp_traits() const { return comp_traits_; }
  const std::vector<AnyId>& all_ids() const { return all_ids_; }
  const Precedence& predecessors() const { return predecessors_; }
  const Precedence& successors() const { return successors_; }
  const ComputePrecedence& compute_predecessors() const { return compute_predecessors_; }
  const ComputePrecedence& compute_successors() const { return compute_successors_; }
  ProgressBars& progress_bars() { return bars_; }
  thread_pool::ThreadPool& pool() { return pool_; }

 private:
  // A partition over the whole code replaying on the scheduler's own tables.
  Partition WorkingPartition();
  // The optimisation of the slow mode as the partitions option asks.
  Partition Optimize(Partition partition, std::atomic<bool>& stop, std::atomic<bool>& error);
  // The pre phase from cost on, checkpointed by chunks of the stem; returns
  // the cost of its result replayed with conflicts.
  int64_t PrePhase(Partition& partition, int pre, int64_t cost, std::atomic<bool>& stop,
                   std::atomic<bool>& error, const std::string& stem);
  // The main phase: chunks of mutator rounds until one improves nothing.
  void MainPhase(Partition& partition, int main, int64_t cost, std::atomic<bool>& stop,
                 std::atomic<bool>& error, const std::string& stem);
  // One pre-phase chunk, iterations i to end, or to the stop; false when no
  // instruction is left to move, which ends the phase.
  bool PreChunk(Partition& partition, int64_t& i, int64_t end, int pre, int64_t& cost,
                std::atomic<bool>& stop, std::atomic<bool>& error, uint64_t bar);
  // Runs the shared-weight and then the shared-data parallelisation on the
  // partition's solution, as the options ask.
  void ShareInputs(Partition& partition);

  void PopulateSuperConvs();
  void PopulatePrecedence();
  void PopulateAllIds();
  // The groups in ascending id, the order every walk over them takes.
  std::vector<SuperGroupId> GroupIds() const;
  // Reads a checkpoint of the stem into solution; a loaded one must fit the
  // code and ledger, and new instance ids go above its own.
  bool LoadSolution(Solution& solution, const std::string& stem, const std::string& checkpoint,
                    const Code& code, const BufferLedger& ledger, IdGen<BufInstance>& instances);
  // Refuses a loaded solution that does not fit the code.
  void CheckLoaded(const Solution& solution, const std::string& path, const Code& code,
                   const BufferLedger& ledger) const;

  const vyn::Arch* arch_;
  const SchedulerConfig* config_;
  Code code_;
  std::string name_;
  DefUseGraph def_use_;
  LatencyLedger latency_ledger_;
  SuperConvTable super_conv_;
  SuperConvGroupTable super_conv_groups_;
  CompTraitsTable comp_traits_;
  std::vector<AnyId> all_ids_;
  Precedence predecessors_;
  Precedence successors_;
  std::unordered_map<AnyId, std::vector<AnyId>> batch_relatives_;
  ComputePrecedence compute_predecessors_;
  ComputePrecedence compute_successors_;
  IdGen<SuperConv> super_conv_id_gen_;
  IdGen<SuperConvGroup> super_conv_group_id_gen_;
  ProgressBars& bars_;
  thread_pool::ThreadPool& pool_;
  RunState run_;
  std::unique_ptr<Partition> final_replay_;
};

// Prints an InstrId as itself, a group as "G" and the id in InstrId form.
std::string to_string(const AnyId& id);

}  // namespace ruvo::compile::schedule
