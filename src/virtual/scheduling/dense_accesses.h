#pragma once
// The list scheduler's view of a fixed code in flat tables: per instruction
// (numbered in code order) its latencies and the root buffers it reads and
// writes, per root buffer (numbered as the ledger lists them) its producer
// and consumer counts; and per run the instances a solution gives every
// root, each with its bank's ports and the run's counters. A run's inner
// loops index these instead of looking up maps keyed by ids and buffers.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"

namespace ruvo::compile::schedule {

class DenseAccesses {
 public:
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;
  using Port = std::vector<Span>;
  using Ports = std::map<Bank, std::vector<Port>>;

  struct Instruction {
    instructions::InstrId id;
    // MergeSubTiles has no latencies; asking for them throws.
    bool has_latencies = false;
    int32_t module = 0;
    int32_t data = 0;
    // Ranges of roots_ in the ledger's set order, and of accs_.
    uint32_t reads_begin = 0, reads_end = 0;
    uint32_t writes_begin = 0, writes_end = 0;
    uint32_t acc_reads_begin = 0, acc_reads_end = 0;
    uint32_t acc_writes_begin = 0, acc_writes_end = 0;
  };

  struct Root {
    buffer::XBuf buf;
    bool data = false;
    int64_t size = 0;
    int64_t producers = 0;
    int64_t consumers = 0;
  };

  // One instance of a root in one run.
  struct Slot {
    BufInstance instance;
    bool has_bank = false;
    Bank bank{};
    // Null when the solution gives the instance no bank or the bank has no
    // ports: the access throws std::out_of_range as the map lookup would.
    std::vector<Port>* ports = nullptr;
    int32_t readers = 0;
  };

  // The counters of one root in one run. Every producer and every consumer
  // of a root counts for all its instances at once, so they are kept once
  // per root; a root without instances (an accumulator) counts nothing.
  struct RootCounters {
    int64_t producers_pending = 0;
    int64_t consumers_pending = 0;
    bool has_slots = false;
  };

  bool built() const { return built_; }
  // Numbers the code's instructions and the ledger's roots. A read or
  // written buffer that is no root throws std::out_of_range.
  void Build(const Code& code, const BufferLedger& ledger, const LatencyLedger& latencies);

  // The number of an instruction of the code; std::out_of_range otherwise.
  int32_t IndexOf(instructions::InstrId id) const;
  // The same, -1 for an instruction outside the code.
  int32_t Find(instructions::InstrId id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? -1 : found->second;
  }
  size_t instruction_count() const { return instructions_.size(); }
  const Instruction& instruction(int32_t index) const { return instructions_[index]; }
  // module and data latency; std::out_of_range for a MergeSubTiles.
  const Instruction& Timed(const Instruction& i) const;

  std::span<const int32_t> reads(const Instruction& i) const {
    return {roots_of_.data() + i.reads_begin, roots_of_.data() + i.reads_end};
  }
  std::span<const int32_t> writes(const Instruction& i) const {
    return {roots_of_.data() + i.writes_begin, roots_of_.data() + i.writes_end};
  }
  std::span<const buffer::Buffer<buffer::ACC>> acc_reads(const Instruction& i) const {
    return {accs_.data() + i.acc_reads_begin, accs_.data() + i.acc_reads_end};
  }
  std::span<const buffer::Buffer<buffer::ACC>> acc_writes(const Instruction& i) const {
    return {accs_.data() + i.acc_writes_begin, accs_.data() + i.acc_writes_end};
  }
  const Root& root(int32_t r) const { return roots_[r]; }
  // Where instruction i's k-th read sits among all reads.
  uint32_t ReadPosition(const Instruction& i, size_t k) const {
    return i.reads_begin + static_cast<uint32_t>(k);
  }
  size_t read_count() const { return roots_of_.size(); }

  // The instances of every non-accumulator root as the solution lists them,
  // their banks' ports and fresh counters. A root the solution has no
  // instances for throws std::out_of_range.
  void Resolve(const Solution& solution, Ports& ports);
  // The counters of the last Resolve as Resolve sets them.
  void ResetCounters();
  // The slot numbers of root r's instances in the last Resolve.
  std::pair<int32_t, int32_t> slots_of(int32_t r) const {
    return {slot_begin_[r], slot_begin_[r + 1]};
  }
  RootCounters& counters(int32_t r) { return counters_[r]; }
  Slot& slot(int32_t s) { return slots_[s]; }
  const Slot& slot(int32_t s) const { return slots_[s]; }
  const std::vector<Slot>& slots() const { return slots_; }

 private:
  bool built_ = false;
  google::dense_hash_map<instructions::InstrId, int32_t> index_;
  std::vector<Instruction> instructions_;
  std::vector<Root> roots_;
  std::vector<int32_t> roots_of_;  // reads and writes of all instructions
  std::vector<buffer::Buffer<buffer::ACC>> accs_;
  std::vector<Slot> slots_;
  std::vector<int32_t> slot_begin_;
  std::vector<RootCounters> counters_;
};

}  // namespace ruvo::compile::schedule
