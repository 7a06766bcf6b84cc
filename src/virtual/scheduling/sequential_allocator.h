#pragma once
// Places every buffer of a subgraph's linear code: a bank and an offset of
// the data, weight or spill memory, or an accumulator slot of the unit that
// computes it. The code is walked front to back; a buffer is allocated when
// its first user comes and freed after its last one, so buffers live at the
// same time never share an address; a spill slot of the external bank is
// never freed. After the walk the aliased destinations
// get their storage's place and the convolutions of interconnect groups
// their order fields.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/code/buffer_hasher.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/code/memory.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/access_cache.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/id_index.h"
#include "virtual/scheduling/memory_pool.h"
#include "virtual/scheduling/physical_buffer.h"
#include "virtual/scheduling/slot_lists.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"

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

  // Walks until every buffer is placed, cutting and spilling resident
  // buffers where one finds no room. A buffer that cannot be made room for
  // throws std::runtime_error "Failed to allocate" with the buffer, its
  // size, its memory and the position, and so do 4 x (instructions) + 64
  // attempts without a placement, with their count; a third accumulator
  // live at once on one unit is an internal error.
  void DoIt();

  const std::map<buffer::XBuf, PhysicalBuffer>& placement() const { return placement_; }
  const Code& code() const { return code_; }
  // Both results moved out, for a caller done with the allocator.
  std::map<buffer::XBuf, PhysicalBuffer> TakePlacement() { return std::move(placement_); }
  Code TakeCode() { return std::move(code_); }
  // Per instruction, the readers of what it writes, as the last attempt saw
  // them: for each buffer written, in order, its readers in code order.
  const std::map<instructions::InstrId, std::vector<instructions::InstrId>>& consumers() const {
    return consumers_;
  }

 private:
  // Tests look at single spill steps.
  friend struct SpillProbe;

  Status TryAllocate();
  // Fresh tables of the current code, nothing placed yet.
  void BeginAttempt();
  void ClearState();
  void SetUpAccumulatorSlots();
  void SetUpPools();
  void CollectSpans();
  // False when no bank of the buffer's memory has room for it.
  bool Place(int32_t slot, int64_t size);
  void Free(int32_t slot);
  bool PlaceInBank(int32_t slot, int32_t size, const Bank& bank);
  // The banks of the memory in a fresh random order, in shuffled_.
  const std::vector<Bank>& BanksRandomly(Memory memory);
  bool IsIncompatible(int32_t slot, const Bank& bank) const;

  // Spilling (sequential_allocator_spill.cpp). When a buffer finds no room,
  // resident buffers of one bank are cut out of the current position: a
  // loaded buffer by moving or re-issuing its load, a computed one by a
  // spill to external memory and a fill before its readers, a merged tile
  // still being assembled by spilling the part already written. The
  // rewrites change code_ only; the next attempt places what they made.

  struct SpilledTile {
    buffer::Buffer<buffer::SPILL> spill;
    int32_t tile_height = 0;
    int32_t tile_width = 0;
    debug::Location location;
    int32_t batch = 0;
  };
  // Where an act writes its output inside a larger tile.
  struct SubTileInfo {
    int32_t tile_height = 0;
    int32_t tile_width = 0;
    int32_t offset = 0;       // into the larger tile, pixels
    int32_t tile_stride = 0;  // row width of the larger tile
  };

  // Makes room in a bank of memory for size units by rewriting the code;
  // true when the walk must start again. Logs "Can not spill any buffers at
  // pos=" and the position when nothing can be cut.
  bool TrySpill(Memory memory, int64_t size);
  // Residents of the bank live across the current position that may leave.
  std::vector<buffer::XBuf> LookForVictims(const Bank& bank, bool relaxed) const;
  // Runs of victims adjacent in address order, single ones first.
  void ConsecutiveSubsets(std::vector<buffer::XBuf>& victims,
                          std::vector<std::vector<buffer::XBuf>>& subsets) const;
  bool CanCutBuffer(const buffer::XBuf& buf, bool relaxed) const;
  // Broken preconditions (no writer, nothing left to read a spill, no
  // sub-tile written yet, a group member missing) throw std::logic_error
  // naming the buffer before the code changes.
  void CutBuffer(const buffer::XBuf& buf, int64_t size);
  void SpillFill(const std::vector<instructions::InstrId>& writers, const buffer::XBuf& buf,
                 std::vector<instructions::InstrId> readers);
  SpilledTile Spill(const instructions::VirtualInstruction& instruction);
  buffer::Buffer<buffer::DATA> Fill(instructions::InstrId at, const SpilledTile& spilled);
  buffer::Buffer<buffer::DATA> PartialFill(instructions::InstrId at, const SpilledTile& spilled,
                                           instructions::InstrId writer);
  SubTileInfo GetSubTileInfo(const instructions::VirtualInstruction& instruction) const;
  // A fill of that part of the spilled tile, right before `at`.
  buffer::Buffer<buffer::DATA> InsertFill(instructions::InstrId at, const SpilledTile& spilled,
                                          const SubTileInfo& part);

  // The load rewrites and the redirection of readers.
  void Duplicate(instructions::InstrId load, const buffer::XBuf& buf,
                 std::vector<instructions::InstrId> readers);
  buffer::XBuf Duplicate(instructions::InstrId at, const instructions::VirtualInstruction& load);
  bool DeleteDuplicate(const buffer::XBuf& buf, instructions::VirtualInstruction& load);
  void Move(instructions::InstrId load, instructions::InstrId before);
  void Rewire(instructions::VirtualInstruction* instruction, const buffer::XBuf& from,
              const buffer::XBuf& to);
  // The readers of buf, none when it has no entry.
  std::vector<instructions::InstrId> ReadersOf(const buffer::XBuf& buf) const;
  // Whether a source field of the instruction is stored in buf.
  bool Reads(const instructions::VirtualInstruction& instruction, const buffer::XBuf& buf) const;
  // The first convolution of the group in program order.
  instructions::InstrId FirstOfGroup(InterconnectGroupId group, const buffer::XBuf& buf) const;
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

  // Per attempt. Tables are flat and reused, indexed by a slot per sized
  // destination: a walk costs no allocation per instruction, and a spill's
  // next attempt finds its memory in place. Hash tables are looked up only;
  // the walk takes its order from sorting.
  struct BufFacts {
    buffer::XBuf buf;
    int64_t size = 0;
    int32_t root = 0;  // the slot whose storage it shares
    bool live = false;  // accessed: it has a span
    Span span;
    bool placed = false;
    PhysicalBuffer placement;
    bool has_acc_unit = false;
    Unit acc_unit;
  };
  // Throws std::out_of_range "map::at" for a buffer no instruction writes.
  int32_t SlotOf(const buffer::XBuf& buf) const;
  // -1 for a buffer no instruction writes.
  int32_t FindSlot(const buffer::XBuf& buf) const;
  const buffer::XBuf& AliasOf(const buffer::XBuf& buf) const;
  // The readers or writers of a root; a root without any throws
  // std::out_of_range "map::at".
  std::span<const instructions::InstrId> ReadersAt(const buffer::XBuf& buf) const;
  std::span<const instructions::InstrId> WritersAt(const buffer::XBuf& buf) const;
  const PhysicalBuffer& PlacementAt(const buffer::XBuf& buf) const;
  int64_t PositionAt(instructions::InstrId id) const;
  // The slots from `from` on sorted by buffer and without repeats, as
  // ordered sets of buffers iterate.
  void SortUnique(std::vector<int32_t>& slots, size_t from) const;
  void AddIncompatible(int32_t a, int32_t b);
  // The attempt's tables of what every position reads and writes, and the
  // span of every slot: destinations filed, shared storage rooted, then
  // each position's accesses recorded.
  void CollectAccesses();
  void CollectConsumers();

  // Kept across attempts: what each instruction accesses, and the code's
  // instructions by position. The rewrites edit steps_ as they edit the
  // code, so an attempt walks no list; what they touched or made is read
  // again at the next attempt.
  struct Step {
    explicit Step(instructions::InstrId i, AccessCache::Entry e = {}) : id(i), entry(e) {}
    instructions::InstrId id;
    AccessCache::Entry entry;
    bool unit_known = false;  // acc_unit is its super convolution's unit
    Unit acc_unit;
  };
  AccessCache accesses_;
  std::vector<Step> steps_;
  bool steps_valid_ = false;
  std::vector<instructions::InstrId> stale_;
  void RefreshSteps();
  // A fresh slot per sized destination, in position order.
  void FileDestinations();
  // Every slot's root: the slot whose storage it shares.
  void ShareRoots();
  // The reads, writes, spans and incompatibilities of one position.
  void RecordAccesses(int64_t position);
  // The position's data and weight roots onto write_slots_ and read_slots_,
  // its accumulators into scratch_ (written first, then read); returns how
  // many it writes.
  size_t SplitRoots(int64_t position);
  // Spans of the position's accumulators, and the unit of each written one.
  void ExtendAccumulators(Step& step, int64_t position, size_t acc_writes);
  void ExtendSpan(int32_t slot, int64_t position);
  size_t StepOf(instructions::InstrId id) const;
  // Code edits that keep steps_ in step.
  void InsertBefore(const instructions::VirtualInstruction& record, instructions::InstrId before);
  void InsertAfter(const instructions::VirtualInstruction& record, instructions::InstrId after);
  void Erase(instructions::InstrId id);
  void Touch(instructions::InstrId id);
  std::vector<BufFacts> facts_;  // the first facts_count_ are this attempt's
  int32_t facts_count_ = 0;
  int64_t live_count_ = 0;
  // Per slot, in code order; incompatible holds roots, repeats kept.
  SlotLists<instructions::InstrId> readers_;
  SlotLists<instructions::InstrId> writers_;
  SlotLists<int32_t> incompatible_;
  std::array<IdIndex, 4> slot_of_;  // per kind of buffer
  // The solution's bank of instance 0 of a buffer, looked up at every
  // placement: an index into own_banks_, per kind of buffer.
  std::array<IdIndex, 4> own_bank_of_;
  std::vector<Bank> own_banks_;
  bool own_banks_built_ = false;
  void IndexOwnBanks();
  // Null for a buffer the solution gives no bank.
  const Bank* OwnBank(const buffer::XBuf& buf) const;
  IdIndex position_of_;
  // Per position, the slots of the destinations and the data and weight
  // roots read and written, in set order.
  std::vector<int32_t> dest_slots_;
  std::vector<size_t> dest_begin_;
  std::vector<int32_t> read_slots_;
  std::vector<int32_t> write_slots_;
  std::vector<size_t> read_begin_;
  std::vector<size_t> write_begin_;
  // Per position, the slots whose span starts or ends there, ascending.
  std::vector<int32_t> start_slots_;
  std::vector<int32_t> end_slots_;
  std::vector<size_t> start_begin_;
  std::vector<size_t> end_begin_;
  std::vector<size_t> next_entry_;
  std::vector<int32_t> scratch_;
  std::vector<Bank> shuffled_;
  std::map<instructions::InstrId, std::vector<instructions::InstrId>> consumers_;
  std::map<Memory, std::vector<Bank>> banks_;
  std::map<Bank, MemoryPool> pools_;
  std::map<Unit, std::deque<PhysicalBuffer>> acc_slots_;
  std::map<Bank, std::vector<int32_t>> bank_contents_;
  std::map<buffer::XBuf, PhysicalBuffer> placement_;  // filled once the walk is done
  uint64_t placed_count_ = 0;
  std::string failure_;  // what the failed attempt could not place

  int64_t cur_pos_ = -1;  // kept across attempts
};

}  // namespace ruvo::compile::schedule
