#pragma once
// Inside the list scheduler: the tables of one run and the operations on
// single instructions (start attempt, start, completion). The first schedule
// and the replay differ only in a few flags, so both use these.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "virtual/code/buffer.h"
#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/scheduling/dense_accesses.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/solution.h"

namespace ruvo::compile::schedule {

// The entry of a table that the run needs; a missing one is a bad solution
// or code, reported as std::out_of_range naming the table.
template <class Table, class Key>
auto& Checked(Table& table, const Key& key, const char* what) {
  const auto found = table.find(key);
  if (found == table.end()) {
    throw std::out_of_range(std::string(what) + " has no entry for " + to_string(key));
  }
  return found->second;
}

// The accumulator banks of one convolution unit: the free ones, handed out
// first in first out, and the accumulators open on it. A unit holds at most
// acc_banks_per_conv of either, so a ring and a list searched in order
// serve, and their room is kept from run to run.
class AccumulatorUnit {
 public:
  using Acc = buffer::Buffer<buffer::ACC>;

  // Banks first .. first + count - 1 free in that order, nothing open.
  void Reset(int32_t first, int32_t count);

  size_t free_count() const { return count_; }
  int32_t TakeFree();
  // Only while fewer than the ring holds are free.
  void Free(int32_t bank);

  bool IsOpen(const Acc& acc) const;
  size_t open_count() const { return open_.size(); }
  void Open(const Acc& acc) { open_.push_back(acc); }
  // Whether acc was open.
  bool Close(const Acc& acc);

 private:
  std::vector<int32_t> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::vector<Acc> open_;
};

struct AccHasher {
  size_t operator()(const buffer::Buffer<buffer::ACC>& acc) const {
    return std::hash<int64_t>()(acc.id);
  }
};

// What every run rebuilds, kept by the scheduler so that its room is reused.
struct ListScheduler::RunScratch {
  RunScratch();

  // Every convolution unit by index, then every depthwise unit.
  std::vector<std::pair<Unit, AccumulatorUnit>> acc_units;
  // Per open accumulator the acts still to read it.
  google::dense_hash_map<buffer::Buffer<buffer::ACC>, int64_t, AccHasher> acc_uses_left;
  // The bank of every accumulator the run opened.
  google::dense_hash_map<buffer::Buffer<buffer::ACC>, int32_t, AccHasher> acc_bank;
};

struct ListScheduler::Run {
  enum class Kind { kFirstSchedule, kReplay };

  // The solution is read for units, instances and banks; the first schedule
  // fills it while the run reads it. The run writes only the tables it
  // binds below, the scheduler's inputs it reads through a const reference.
  Run(ListScheduler& scheduler, const Solution& solution, Kind kind, bool loads_first,
      bool ignore_ports);

  // Every convolution and depthwise unit gets its accumulator banks.
  void SetUpAccumulatorBanks();

  // Whether every candidate may start at now: units free, dependencies
  // done, a port for every access and room for every written data instance.
  // Records the waits on busy banks; books nothing that outlives it. Fills
  // in the candidates' numbers as it checks their dependencies.
  bool CanStart(std::vector<Candidate>& candidates);
  void Start(const Candidate& candidate);
  // At the instruction's data-ready cycle.
  void Complete(instructions::InstrId id);
  // The same by DenseAccesses number.
  void CompleteAt(int32_t index);

  // Head tracking for a replay's scan: on when no instruction is queued
  // twice, with every place's head looked at.
  void TrackHeads();
  // Whether the head of the unit at that place has its dependencies done.
  void RefreshHead(int32_t position);

  // Read only: the architecture, configuration, code tables, links and the
  // solution's group tables.
  const ListScheduler& inputs;
  const Links& links;
  // Written: the run's tables, the units' states and queues, the counters
  // of the resolved accesses and the accumulator tables.
  RunTables& tables;
  const std::vector<std::pair<Unit, UnitEntry*>>& units;
  DenseAccesses& accesses;
  std::vector<std::pair<Unit, AccumulatorUnit>>& acc_units;
  google::dense_hash_map<buffer::Buffer<buffer::ACC>, int64_t, AccHasher>& acc_uses_left;
  google::dense_hash_map<buffer::Buffer<buffer::ACC>, int32_t, AccHasher>& acc_bank;

  const Solution& solution;
  const Kind kind;
  const bool loads_first;
  const bool ignore_ports;
  // consider_allocation, in a replay that is neither loads-first nor
  // without ports.
  const bool allocation;
  const bool act_overlap;
  const int32_t acc_banks_per_conv;

  // The slot each root read by the started group is read from.
  std::vector<std::pair<int32_t, int32_t>> group_reads;
  uint64_t scheduled = 0;
  bool stalled = false;

 private:
  using Slot = DenseAccesses::Slot;
  using Instruction = DenseAccesses::Instruction;

  // CanStart's scratch, kept so that its many calls allocate nothing; a
  // group touches a few banks and buffers, so lists searched in order do.
  std::vector<std::pair<std::vector<Port>*, int32_t>> tentative_per_bank_;
  std::vector<std::pair<Bank, int64_t>> needed_;
  std::vector<int32_t> seen_;
  std::vector<int32_t> settled_;

  // The slot's bank and its ports; std::out_of_range, as the lookups of
  // the solution's and the scheduler's tables give, when it has none.
  static std::vector<Port>& PortsOf(const Slot& slot);
  static const Bank& BankOf(const Slot& slot);
  // The data bank the slot's instance is allocated in; std::out_of_range,
  // as the lookup of the bank table gives, for any other bank.
  BankAllocation& AllocationOf(const Slot& slot);
  bool HasRoom(const BankAllocation& bank, int64_t size) const;
  void RecordConflict(instructions::InstrId id, const BufInstance& instance,
                      const std::vector<Port>& ports);

  // CanStart's steps, in the order they run: each goes over every candidate
  // and records what it finds, whatever an earlier step found. Inline where
  // they are defined, so that the shared library calls none of them through
  // its symbol table on this hot path.
  // Units free and dependencies done.
  bool UnitsAndDependenciesReady(std::vector<Candidate>& candidates);
  // A free port for every written slot, booked tentatively so that two
  // accesses never count on one free port; the waits are recorded.
  bool BookWritesTentatively(const std::vector<Candidate>& candidates);
  // Room in its bank for every written data instance not yet held, summed
  // per bank; an instance without room joins replay_instances.
  bool RoomForWrites(const std::vector<Candidate>& candidates);
  // A readable slot with a free port for every root read, booked
  // tentatively in a group; the waits are recorded.
  bool ReadsReadable(const std::vector<Candidate>& candidates);
  // Clears every tentative booking.
  void ReleaseTentative();
  // A bank for every accumulator a leading convolution opens.
  bool AccumulatorBanksFree(const std::vector<Candidate>& candidates) const;
  // A tentative booking of the instruction's access on the port of bank.
  void BookTentatively(Port& port, std::vector<Port>& bank, const Instruction& i);

  void BookWrites(const Instruction& i, const Span& span);
  void BookReads(const Instruction& i, const Span& span);
  void OpenAccumulators(const Candidate& candidate, int32_t index, const Instruction& i);
  // Whether the instruction follows the first member of its interconnect
  // group: a replay asks its table by number, the first schedule the
  // solution it fills.
  bool Follows(instructions::InstrId id, int32_t index) const {
    return kind == Kind::kReplay ? inputs.follower_[static_cast<size_t>(index)] != 0
                                 : solution.interconnect_followers.contains(id);
  }
  void ReleaseAccumulator(const buffer::Buffer<buffer::ACC>& acc, instructions::InstrId reader);
  // The accumulator banks of a convolution or depthwise unit;
  // std::out_of_range, as the lookup of a table by unit gives, for another.
  AccumulatorUnit& AccumulatorsOf(const Unit& unit) const;
  // The acts of the super convolution the instruction belongs to, for an
  // accumulator it opens.
  int64_t ActsOf(instructions::InstrId id, int32_t index) const;
  // A store queued when it becomes ready: head tracking ends when it is
  // queued twice.
  void Queued(int32_t index, int32_t position);
};

}  // namespace ruvo::compile::schedule
