#pragma once
// Places every buffer of a subgraph's linear code: a bank and an offset of
// the data, weight or spill memory, or an accumulator slot of the unit that
// computes it. The code is walked front to back; a buffer is allocated when
// its first user comes and freed after its last one, so buffers live at the
// same time never share an address. After the walk the aliased destinations
// get their storage's place and the convolutions of interconnect groups
// their order fields.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "virtual/buffer.h"
#include "virtual/instr_id.h"
#include "virtual/instructions.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/memory.h"
#include "virtual/scheduling/memory_pool.h"
#include "virtual/scheduling/physical_buffer.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/unit.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {
class SchedulerConfig;
}  // namespace ruvo::compile

namespace ruvo::compile::schedule {

class ProgressBars;
class Random;

// The bank a placement lies in: (DATA_M, offset / data_mem_bank_size),
// (WEIGHT_M, offset / weight_mem_bank_size) or (DDR_DATA_M, 0). An
// accumulator slot throws std::runtime_error "Unknown Memory value
// provided."; bank sizes below 1 are refused where scheduling starts.
Bank BankOf(const vyn::Arch& arch, const PhysicalBuffer& placement);

// Calls f for {type, 0} .. {type, CountOf(type) - 1}.
void ForEachUnit(const vyn::Arch& arch, Module type, const std::function<void(const Unit&)>& f);

class SequentialAllocator {
 public:
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;
  enum class Status { Ok = 0, Retry = 1, Fail = 2 };

  // Keeps references to everything but name and code; bars is read only
  // when the options turn progress bars on.
  SequentialAllocator(const vyn::Arch& arch, const SchedulerConfig& options, std::string name,
                      Code code, Random& random, const CompTraitsTable& comp_traits,
                      const Solution& solution, ProgressBars* bars);

  // Walks until every buffer is placed. A buffer that finds no room and
  // cannot be made room for throws std::runtime_error "Failed to allocate"
  // with the buffer, its size, its memory and the position; a third
  // accumulator live at once on one unit is a fatal check.
  void DoIt();

  const std::map<buffer::XBuf, PhysicalBuffer>& placement() const { return placement_; }
  const Code& code() const { return code_; }
  // Per instruction, the readers of what it writes, as the last attempt saw
  // them: for each buffer written, in order, its readers in code order.
  const std::map<instructions::InstrId, std::vector<instructions::InstrId>>& consumers() const {
    return consumers_;
  }

 private:
  Status TryAllocate();
  void ClearState();
  void SetUpAccumulatorSlots();
  void SetUpPools();
  void CollectSpans();
  // False when no bank of the buffer's memory has room for it.
  bool Place(const buffer::XBuf& buf);
  void Free(const buffer::XBuf& buf);
  bool PlaceInBank(const buffer::XBuf& buf, int32_t size, const Bank& bank);
  std::vector<Bank> BanksRandomly(Memory memory);
  bool IsIncompatible(const buffer::XBuf& buf, const Bank& bank) const;
  // Makes room in a bank of memory for size units by rewriting the code;
  // true when the walk must start again.
  bool TrySpill(Memory memory, int64_t size);
  void PlaceAliasedDestinations();
  void SetConvolutionOrders();
  void ShowProgress(uint64_t bar);

  const vyn::Arch& arch_;
  const SchedulerConfig& options_;
  std::string name_;
  Code code_;
  Random& random_;
  const CompTraitsTable& comp_traits_;
  const Solution& solution_;
  ProgressBars* progress_bars_;

  // Per attempt.
  BufferLedger buffer_ledger_;
  std::map<buffer::XBuf, Span> spans_;
  std::map<buffer::XBuf, std::vector<instructions::InstrId>> writers_;
  std::map<buffer::XBuf, std::vector<instructions::InstrId>> readers_;
  std::map<instructions::InstrId, std::vector<instructions::InstrId>> consumers_;
  std::map<buffer::Buffer<buffer::ACC>, Unit> acc_unit_of_;
  std::map<instructions::InstrId, int64_t> position_of_;
  std::map<Memory, std::vector<Bank>> banks_;
  std::map<Bank, MemoryPool> pools_;
  std::map<Unit, std::deque<PhysicalBuffer>> acc_slots_;
  std::map<Bank, std::vector<buffer::XBuf>> bank_contents_;
  std::map<buffer::XBuf, PhysicalBuffer> placement_;
  uint64_t placed_count_ = 0;
  std::string failure_;  // what the failed attempt could not place

  int64_t cur_pos_ = -1;  // kept across attempts
};

}  // namespace ruvo::compile::schedule
