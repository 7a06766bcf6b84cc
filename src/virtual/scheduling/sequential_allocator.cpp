/*
 * Gives the buffers of a linear instruction list their places in memory. An attempt collects the
 * accesses, works out from which position to which each buffer is live, then walks the positions,
 * placing what starts and freeing what ends. If a buffer finds no room, a spill rewrites the code
 * and the whole attempt starts again, up to a limit. Buffers that share storage are handled
 * through one root slot, and only roots are placed during the walk. After a successful attempt the
 * placements are exported, aliased buffers take over their root's place, and the convolutions get
 * their orders from the final offsets.
 */
#include "virtual/scheduling/sequential_allocator.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include "ir/internal_check.h"
#include "config/scheduler_config.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/scheduling/checked_at.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/unit_memories.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::Convolution;
using instructions::InstrId;
using instructions::InterconnectType;

// The id does not tell kinds of buffers apart, so the lookups choose a table by the variant index
// first and search by id second.
uint64_t IdOf(const XBuf& buf) {
  return static_cast<uint64_t>(std::visit([](const auto& b) { return b.id; }, buf));
}

// The external spill area: addresses 0 to 2^31 - 2.
constexpr int32_t kSpillAreaEnd = std::numeric_limits<int32_t>::max() - 1;

}  // namespace

// The inverse of the layout in SetUpPools, where banks lie end to end from address 0: with banks
// of 1024, offset 2500 is in bank 2. The external area counts as one bank. Accumulator memory has
// no Bank, so it throws like an unknown value.
Bank BankOf(const vyn::Arch& arch, const PhysicalBuffer& placement) {
  switch (placement.memory) {
    case Memory::DATA_M:
      return {Memory::DATA_M, placement.offset / arch.data_mem_bank_size};
    case Memory::WEIGHT_M:
      return {Memory::WEIGHT_M, placement.offset / arch.weight_mem_bank_size};
    case Memory::DDR_DATA_M:
      return {Memory::DDR_DATA_M, 0};
    case Memory::ACC_M:
      break;
  }
  throw std::runtime_error("Unknown Memory value provided.");
}

// Units come in ascending index order, and SetUpAccumulatorSlots relies on that when it hands out
// addresses.
void ForEachUnit(const vyn::Arch& arch, Module type, const std::function<void(const Unit&)>& f) {
  const int32_t count = CountOf(arch, type);
  for (int32_t i = 0; i < count; ++i) f(Unit{type, i});
}

// The bars pointer may be null only if options.progress_bars is off, since DoIt dereferences it
// otherwise. The code is moved in, and the rewrites work on this object's own list.
SequentialAllocator::SequentialAllocator(const vyn::Arch& arch, const SchedulerConfig& options,
                                         std::string name, Code code, Random& random,
                                         const CompTraitsTable& comp_traits,
                                         const Solution& solution, ProgressBars* bars)
    : arch_(arch),
      options_(options),
      name_(std::move(name)),
      code_(std::move(code)),
      random_(random),
      comp_traits_(comp_traits),
      solution_(solution),
      progress_bars_(bars) {}

// Repeats attempts until one succeeds or fails for good, then derives the results from the tables
// of the last attempt. A failure is thrown with the text left in failure_.
void SequentialAllocator::DoIt() {
  const bool bars = options_.progress_bars;
  uint64_t bar = 0;
  if (bars) {
    bar = progress_bars_->AddProgressBar(name_ + " allocation ", 100, true);
    ProgressBar& b = (*progress_bars_)[bar];
    b.set_progress(0);
    b.print_progress();
  }
  // Every retry follows a rewrite, but a cut can fail again once placements
  // shift: the attempts are bounded.
  const uint64_t limit = 4 * uint64_t{code_.size()} + 64;
  // The limit comes from the code's length before any rewrite, 464 for 100 instructions, so
  // instructions inserted by retries do not raise it.
  uint64_t attempts = 0;
  Status status;
  do {
    status = TryAllocate();
    ++attempts;
    if (bars) ShowProgress(bar);
    // Only a wish to retry is turned into a failure here; an attempt that succeeds on the last
    // count still stands.
    if (status == Status::Retry && attempts == limit) {
      failure_ = "Failed to allocate: no placement after " + std::to_string(attempts) + " attempts";
      status = Status::Fail;
    }
  } while (status == Status::Retry);
  if (status != Status::Ok) throw std::runtime_error(failure_);
  // Only roots that became live are placed by now. Buffers aliased to them follow in
  // PlaceAliasedDestinations.
  for (int32_t slot = 0; slot < facts_count_; ++slot) {
    if (facts_[slot].placed) placement_.emplace(facts_[slot].buf, facts_[slot].placement);
  }
  // Reads the access tables by position, which fit the code because a successful attempt rewrites
  // nothing.
  CollectConsumers();
  if (bars) {
    ProgressBar& b = (*progress_bars_)[bar];
    b.mark_as_completed();
    b.print_progress();
  }
  // The orders look up the placement of data and weight buffers, so the aliased ones must have
  // theirs first.
  PlaceAliasedDestinations();
  SetConvolutionOrders();
}

// The number of live buffers can change with each rewrite, so the maximum is set again after each
// attempt.
void SequentialAllocator::ShowProgress(uint64_t bar) {
  ProgressBar& b = (*progress_bars_)[bar];
  const auto live = static_cast<uint64_t>(live_count_);
  b.set_max_progress(live);
  b.set_postfix_text(std::to_string(placed_count_) + "/" + std::to_string(live));
  b.set_progress(placed_count_);
  b.print_progress();
}

// Drops the results of the previous attempt but keeps what later ones reuse: the entries of facts_
// beyond the reset count, the map nodes of bank_contents_, the step list and the index of own
// banks.
void SequentialAllocator::ClearState() {
  for (IdIndex& index : slot_of_) index.Clear();
  position_of_.Clear();
  facts_count_ = 0;
  live_count_ = 0;
  consumers_.clear();
  banks_.clear();
  pools_.clear();
  acc_slots_.clear();
  for (auto& [bank, contents] : bank_contents_) contents.clear();
  placement_.clear();
  placed_count_ = 0;
}

// Only the instance with dup 0 speaks for a buffer. The index holds numbers, so the banks
// themselves lie in own_banks_ and are found by position.
void SequentialAllocator::IndexOwnBanks() {
  for (const auto& [instance, bank] : solution_.bank_of) {
    if (instance.dup != 0) continue;
    own_bank_of_[instance.id.index()].Add(IdOf(instance.id), static_cast<int32_t>(own_banks_.size()));
    own_banks_.push_back(bank);
  }
  const bool ok = std::all_of(own_bank_of_.begin(), own_bank_of_.end(),
                              [](IdIndex& index) { return index.Build(); });
  RUVO_CHECK(ok);  // map keys
  own_banks_built_ = true;
}

// Null means the solution gave the buffer no bank. The pointer stays good because own_banks_ is
// filled once, before the first lookup.
const Bank* SequentialAllocator::OwnBank(const XBuf& buf) const {
  const int32_t index = own_bank_of_[buf.index()].Find(IdOf(buf));
  return index < 0 ? nullptr : &own_banks_[index];
}

void SequentialAllocator::BeginAttempt() {
  // The solution stays as it is for the allocator's life.
  if (!own_banks_built_) IndexOwnBanks();
  // The order matters: clearing comes first, and CollectSpans needs the positions, roots and read
  // ranges that CollectAccesses leaves behind.
  ClearState();
  CollectAccesses();
  SetUpAccumulatorSlots();
  SetUpPools();
  CollectSpans();
}

// Walks the positions once. Retry means that the code was rewritten, so the tables of this attempt
// no longer fit it and must be built again.
SequentialAllocator::Status SequentialAllocator::TryAllocate() {
  BeginAttempt();

  std::vector<std::pair<int32_t, int64_t>> starting;  // slot and size
  // The begin tables hold one entry more than there are positions. Empty code therefore gives 0
  // positions and ends as Ok.
  const int64_t positions = static_cast<int64_t>(start_begin_.size()) - 1;
  for (int64_t t = 0; t < positions; ++t) {
    const size_t first_start = start_begin_[t];
    const size_t last_start = start_begin_[t + 1];
    const size_t first_end = end_begin_[t];
    const size_t last_end = end_begin_[t + 1];
    // Where nothing starts or ends, memory does not change.
    if (first_start == last_start && first_end == last_end) continue;
    cur_pos_ = t;

    starting.clear();
    for (size_t i = first_start; i < last_start; ++i) {
      starting.emplace_back(start_slots_[i], facts_[start_slots_[i]].size);
    }
    // Largest first, so the big ones find a free range before it is cut up.
    std::sort(starting.begin(), starting.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [slot, size] : starting) {
      if (Place(slot, size)) continue;
      const XBuf buf = facts_[slot].buf;
      if (TrySpill(buffer::BufType(buf), size)) return Status::Retry;
      std::ostringstream message;
      message << "Failed to allocate " << buf << " of size " << size << " in "
              << MemoryName(buffer::BufType(buf)) << " at pos=" << cur_pos_;
      failure_ = message.str();
      return Status::Fail;
    }

    // Freed only after the placing above, so what an instruction writes never lands on a buffer it
    // is the last to read. With a read for the last time at 7 and b first written at 7, both hold
    // memory at 7.
    for (size_t i = first_end; i < last_end; ++i) Free(end_slots_[i]);
  }
  return Status::Ok;
}

// Gives each convolution and depthwise unit of an ACT unit two neighbouring accumulator regions,
// convolutions first. With regions of 1024 and a base of 0, the first unit gets 0 and 1024, the
// second 2048 and 3072. A unit of another ACT unit is passed over without moving the base.
void SequentialAllocator::SetUpAccumulatorSlots() {
  ForEachUnit(arch_, Module::ACT, [&](const Unit& act) {
    int64_t base = vyn::AccRegionBase(arch_, act.id);
    const auto add_slots = [&](const Unit& unit) {
      if (!ConvBelongsTo(arch_, unit, act)) return;
      auto& slots = acc_slots_[unit];
      for (int32_t bank = 0; bank < 2; ++bank) {
        // Tests the last address of the region in 64 bits, before the base is narrowed to int32_t
        // below.
        if (base + arch_.acc_mem_bank_size - 1 > std::numeric_limits<int32_t>::max()) {
          throw std::invalid_argument("accumulator memory beyond 32-bit addresses");
        }
        slots.push_back({Memory::ACC_M, static_cast<int32_t>(base), arch_.acc_mem_bank_size});
        base += arch_.acc_mem_bank_size;
      }
    };
    ForEachUnit(arch_, Module::CONVOLUTION, add_slots);
    ForEachUnit(arch_, Module::DW_CONVOLUTION, add_slots);
  });
}

void SequentialAllocator::SetUpPools() {
  const auto add_banks = [this](Memory memory, int32_t count, int32_t size) {
    for (int32_t b = 0; b < count; ++b) {
      // Bank sizes and counts are checked where scheduling starts; the
      // product is taken in 64 bits all the same.
      const int64_t start = int64_t{b} * size;
      // The pools take an inclusive end: bank 2 with a size of 1024 covers 2048 to 3071.
      const int64_t end = start + size - 1;
      if (end > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument(std::string(MemoryName(memory)) +
                                    " beyond 32-bit addresses");
      }
      const Bank bank{memory, b};
      pools_.emplace(bank, MemoryPool(memory, static_cast<int32_t>(start),
                                      static_cast<int32_t>(end)));
      banks_[memory].push_back(bank);
    }
  };
  add_banks(Memory::DATA_M, arch_.data_mem_banks, arch_.data_mem_bank_size);
  add_banks(Memory::WEIGHT_M, arch_.weight_mem_banks, arch_.weight_mem_bank_size);
  // The external area is a single bank 0, matching what BankOf answers for it.
  const Bank spill{Memory::DDR_DATA_M, 0};
  pools_.emplace(spill, MemoryPool(Memory::DDR_DATA_M, 0, kSpillAreaEnd));
  banks_[Memory::DDR_DATA_M].push_back(spill);
}

// Slots exist only for buffers that some instruction of the current code writes; the result is
// negative for others. SlotOf is the variant that throws.
int32_t SequentialAllocator::FindSlot(const XBuf& buf) const {
  return slot_of_[buf.index()].Find(IdOf(buf));
}

int32_t SequentialAllocator::SlotOf(const XBuf& buf) const {
  const int32_t slot = FindSlot(buf);
  if (slot < 0) throw std::out_of_range("map::at");
  return slot;
}

// Takes a single step to the root, as ShareRoots has already handed roots down the chains. A
// buffer that shares nothing is its own root.
const XBuf& SequentialAllocator::AliasOf(const XBuf& buf) const {
  return facts_[facts_[SlotOf(buf)].root].buf;
}

// Readers are filed under roots and without accumulators, so asking for an aliased buffer or an
// accumulator throws just as for a buffer nobody reads.
std::span<const InstrId> SequentialAllocator::ReadersAt(const XBuf& buf) const {
  const auto readers = readers_.Of(SlotOf(buf));
  if (readers.empty()) throw std::out_of_range("map::at");
  return readers;
}

// Filed like the readers, under roots only. Several instructions appear when their destinations
// share one root.
std::span<const InstrId> SequentialAllocator::WritersAt(const XBuf& buf) const {
  const auto writers = writers_.Of(SlotOf(buf));
  if (writers.empty()) throw std::out_of_range("map::at");
  return writers;
}


// Reads the running attempt's facts, since placement_ is filled only after an attempt has
// succeeded.
const PhysicalBuffer& SequentialAllocator::PlacementAt(const XBuf& buf) const {
  const BufFacts& facts = facts_[SlotOf(buf)];
  if (!facts.placed) throw std::out_of_range("map::at");
  return facts.placement;
}

// The position is the one recorded at the start of the attempt; rewrites made since do not move
// it.
int64_t SequentialAllocator::PositionAt(InstrId id) const {
  const int32_t position = position_of_.Find(id.value);
  if (position < 0) throw std::out_of_range("map::at");
  return position;
}

// Works on the tail from the given index only, leaving the entries of earlier positions alone.
// Equal slots end up side by side because each slot stands for a different buffer.
void SequentialAllocator::SortUnique(std::vector<int32_t>& slots, size_t from) const {
  if (slots.size() - from < 2) return;
  const auto first = slots.begin() + static_cast<std::ptrdiff_t>(from);
  std::sort(first, slots.end(),
            [this](int32_t a, int32_t b) { return facts_[a].buf < facts_[b].buf; });
  slots.erase(std::unique(first, slots.end()), slots.end());
}

// Stored in both directions, so IsIncompatible has to look under one slot only. Roots are used
// because they are what gets a place.
void SequentialAllocator::AddIncompatible(int32_t a, int32_t b) {
  const int32_t root_a = facts_[a].root;
  const int32_t root_b = facts_[b].root;
  incompatible_.Add(root_a, root_b);
  incompatible_.Add(root_b, root_a);
}

// Slots must exist before roots can point at them, and the roots must be final before accesses are
// recorded, since the records hold roots only.
void SequentialAllocator::CollectAccesses() {
  RefreshSteps();
  FileDestinations();
  ShareRoots();
  read_slots_.clear();
  write_slots_.clear();
  readers_.Clear();
  writers_.Clear();
  incompatible_.Clear();
  read_begin_.clear();
  write_begin_.clear();
  for (int64_t position = 0; position < static_cast<int64_t>(steps_.size()); ++position) {
    RecordAccesses(position);
  }
  // The closing entries let position p be read as the range from begin[p] to begin[p + 1], for the
  // last position too.
  read_begin_.push_back(read_slots_.size());
  write_begin_.push_back(write_slots_.size());
  // The incompatible pairs are not built yet, because CollectSpans still adds those of the groups.
  readers_.Build(facts_count_);
  writers_.Build(facts_count_);
  // Fails if one instruction id stands at two positions.
  RUVO_CHECK(position_of_.Build());
}

// Numbers the destinations in code order and makes each its own root for now.
void SequentialAllocator::FileDestinations() {
  dest_slots_.clear();
  dest_begin_.clear();
  for (const Step& step : steps_) {
    dest_begin_.push_back(dest_slots_.size());
    for (const auto& [buf, size] : accesses_.Destinations(step.entry)) {
      dest_slots_.push_back(facts_count_);
      slot_of_[buf.index()].Add(IdOf(buf), facts_count_);
      // Entries of earlier attempts are used again. Span, accumulator unit and placement keep old
      // values, which count only once live, has_acc_unit and placed are set again.
      if (static_cast<size_t>(facts_count_) == facts_.size()) facts_.emplace_back();
      BufFacts& facts = facts_[facts_count_];
      facts.buf = buf;
      facts.size = size;
      facts.root = facts_count_;
      facts.live = false;
      facts.placed = false;
      facts.has_acc_unit = false;
      ++facts_count_;
    }
  }
  dest_begin_.push_back(dest_slots_.size());
  // Fails for a buffer written twice.
  const bool ok = std::all_of(slot_of_.begin(), slot_of_.end(),
                              [](IdIndex& index) { return index.Build(); });
  RUVO_CHECK(ok);
}

void SequentialAllocator::ShareRoots() {
  // Backwards, so the last convolution of a chain hands its root down the
  // whole chain.
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    for (const AccessCache::Shared& shared : accesses_.SharedStorage(step->entry)) {
      if (shared.chain) {
        // If a shares into b and a later step shares b into c, the backward walk first gives b the
        // root c, and a then takes c from b.
        const int32_t root = facts_[SlotOf(shared.into)].root;
        facts_[SlotOf(shared.buf)].root = root;
      } else {
        facts_[SlotOf(shared.buf)].root = SlotOf(shared.into);
      }
    }
  }
}

// The first access makes the root live with a span of one position and counts it once; later ones
// only widen the span.
void SequentialAllocator::ExtendSpan(int32_t slot, int64_t position) {
  BufFacts& facts = facts_[slot];
  if (!facts.live) {
    facts.live = true;
    facts.span = Span(position, position);
    ++live_count_;
    return;
  }
  facts.span.start = std::min(facts.span.start, position);
  facts.span.end = std::max(facts.span.end, position);
}

// Sorts the roots of one step by kind. Accumulators go to scratch_, written ones first, and the
// result says how many those are; the others go to the write and read lists.
size_t SequentialAllocator::SplitRoots(int64_t position) {
  scratch_.clear();
  for (size_t d = dest_begin_[position]; d < dest_begin_[position + 1]; ++d) {
    const int32_t root = facts_[dest_slots_[d]].root;
    if (std::holds_alternative<buffer::Buffer<buffer::ACC>>(facts_[root].buf)) {
      scratch_.push_back(root);
    } else {
      write_slots_.push_back(root);
    }
  }
  const size_t acc_writes = scratch_.size();
  for (const XBuf& source : accesses_.Sources(steps_[position].entry)) {
    const int32_t root = facts_[SlotOf(source)].root;
    if (std::holds_alternative<buffer::Buffer<buffer::ACC>>(facts_[root].buf)) {
      // An accumulation in place is neither a read nor a consumption.
      const auto written = scratch_.begin() + static_cast<std::ptrdiff_t>(acc_writes);
      // The end of the written part is taken anew for each source, as the push_back below may move
      // the storage of scratch_.
      if (std::find(scratch_.begin(), written, root) != written) continue;
      scratch_.push_back(root);
    } else {
      read_slots_.push_back(root);
    }
  }
  return acc_writes;
}

// The first instruction that writes an accumulator fixes its unit; later writers and readers only
// extend its span. One that is read but never written keeps no unit, and Place throws for it.
void SequentialAllocator::ExtendAccumulators(Step& step, int64_t position, size_t acc_writes) {
  for (size_t i = 0; i < scratch_.size(); ++i) {
    const int32_t acc = scratch_[i];
    ExtendSpan(acc, position);
    if (i < acc_writes && !facts_[acc].has_acc_unit) {
      // An instruction keeps its super convolution whatever the rewrites do.
      if (!step.unit_known) {
        const SuperConvId sc = CheckedAt(comp_traits_, step.id).super_conv_id;
        step.acc_unit = solution_.super_conv_unit_of.at(sc);
        // The step remembers the unit, so later attempts skip both lookups.
        step.unit_known = true;
      }
      facts_[acc].acc_unit = step.acc_unit;
      facts_[acc].has_acc_unit = true;
    }
  }
}

// The begin entries are stored before SplitRoots appends anything, so they mark where this step's
// roots start. Removing duplicates in that tail files an instruction once per root, even if it
// reads two buffers that share it.
void SequentialAllocator::RecordAccesses(int64_t position) {
  Step& step = steps_[position];
  const InstrId id = step.id;
  read_begin_.push_back(read_slots_.size());
  write_begin_.push_back(write_slots_.size());
  const size_t first_write = write_slots_.size();
  const size_t first_read = read_slots_.size();
  const size_t acc_writes = SplitRoots(position);
  SortUnique(write_slots_, first_write);
  SortUnique(read_slots_, first_read);

  position_of_.Add(id.value, static_cast<int32_t>(position));
  for (size_t i = first_read; i < read_slots_.size(); ++i) {
    ExtendSpan(read_slots_[i], position);
    readers_.Add(read_slots_[i], id);
  }
  for (size_t i = first_write; i < write_slots_.size(); ++i) {
    ExtendSpan(write_slots_[i], position);
    writers_.Add(write_slots_[i], id);
  }
  ExtendAccumulators(step, position, acc_writes);
  for (const auto& [a, b] : accesses_.Apart(step.entry)) AddIncompatible(SlotOf(a), SlotOf(b));
}

void SequentialAllocator::RefreshSteps() {
  if (!steps_valid_) {
    // The code's list is walked once: its nodes lie all over memory.
    steps_.clear();
    for (const InstrId id : code_) steps_.emplace_back(id, accesses_.Of(code_, id));
    steps_valid_ = true;
    stale_.clear();
    return;
  }
  // Insertions and erasures keep the step list in line with the code, so from the second attempt
  // on only the stale entries are read again.
  RUVO_CHECK_EQ(steps_.size(), code_.size());
  if (stale_.empty()) return;
  // One pass: a cut touches every reader ahead of its victim.
  std::sort(stale_.begin(), stale_.end());
  stale_.erase(std::unique(stale_.begin(), stale_.end()), stale_.end());
  for (Step& step : steps_) {
    // An id that has been erased since it was marked matches no step and is simply dropped.
    if (std::binary_search(stale_.begin(), stale_.end(), step.id)) step.entry = accesses_.Of(code_, step.id);
  }
  stale_.clear();
}

// Searches up to 64 steps before the recorded position and 63 after it, so 36 to 163 for position
// 100, then the whole list. An instruction inserted during this attempt has no position and goes
// straight to the full search.
size_t SequentialAllocator::StepOf(InstrId id) const {
  // Near where the attempt saw it: the rewrites since have inserted or
  // erased a few instructions only.
  const int32_t seen = position_of_.Find(id.value);
  const auto is = [id](const Step& s) { return s.id == id; };
  if (seen >= 0) {
    const auto from = steps_.begin() + std::max<std::ptrdiff_t>(0, seen - 64);
    const auto to = steps_.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(steps_.size()), seen + 64);
    const auto step = std::find_if(from, to, is);
    if (step != to) return static_cast<size_t>(step - steps_.begin());
  }
  const auto step = std::find_if(steps_.begin(), steps_.end(), is);
  RUVO_CHECK(step != steps_.end());
  return static_cast<size_t>(step - steps_.begin());
}

// The step list is changed along with the code, but the new step has no accesses until
// RefreshSteps fills them in, which is why the id is marked stale. The tables by position stay
// those of the current attempt.
void SequentialAllocator::InsertBefore(const instructions::VirtualInstruction& record, InstrId before) {
  code_.insertAt(record, code_.getIt(before));
  if (!steps_valid_) return;
  const InstrId id = instructions::GetId(record);
  steps_.insert(steps_.begin() + static_cast<std::ptrdiff_t>(StepOf(before)), Step(id));
  stale_.push_back(id);
}

// The added 1 matches std::next in the code, so both lists put the record directly behind the
// given instruction.
void SequentialAllocator::InsertAfter(const instructions::VirtualInstruction& record, InstrId after) {
  code_.insertAt(record, std::next(code_.getIt(after)));
  if (!steps_valid_) return;
  const InstrId id = instructions::GetId(record);
  steps_.insert(steps_.begin() + static_cast<std::ptrdiff_t>(StepOf(after) + 1), Step(id));
  stale_.push_back(id);
}

void SequentialAllocator::Erase(InstrId id) {
  code_.erase(id);
  if (steps_valid_) steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(StepOf(id)));
}

// To be called when an instruction's operands change in place: its step keeps the old accesses
// until the next RefreshSteps. Without a valid step list there is nothing to mark, as the full
// walk reads everything.
void SequentialAllocator::Touch(InstrId id) {
  accesses_.Touch(id);
  if (steps_valid_) stale_.push_back(id);
}

// Completes the spans and incompatible pairs with what the interconnect groups demand, then lists
// the live slots by first and by last position for the walk in TryAllocate.
void SequentialAllocator::CollectSpans() {
  // What a group reads stays live until its last member has run; and what
  // its members read at once must lie in different banks.
  for (const auto& [group_id, group] : solution_.interconnect_groups) {
    int64_t last = -1;
    for (const InstrId conv : group.convs) last = std::max(last, PositionAt(conv));
    scratch_.clear();
    for (const InstrId conv : group.convs) {
      const int64_t at = PositionAt(conv);
      for (size_t i = read_begin_[at]; i < read_begin_[at + 1]; ++i) {
        Span& span = facts_[read_slots_[i]].span;
        // With members at 10, 12 and 15, a buffer read only at 10 stays live until 15.
        span.end = std::max(span.end, last);
        scratch_.push_back(read_slots_[i]);
      }
    }
    // A lone member shares its moment with no other, so it adds no pairs.
    if (group.convs.size() == 1) continue;
    SortUnique(scratch_, 0);
    for (const int32_t a : scratch_) {
      for (const int32_t b : scratch_) {
        // Buffers in different memories cannot meet in one bank, so only those of the same memory
        // are kept apart.
        if (a != b && buffer::BufType(facts_[a].buf) == buffer::BufType(facts_[b].buf)) {
          AddIncompatible(a, b);
        }
      }
    }
  }

  // Built only now that the last pairs are in.
  incompatible_.Build(facts_count_);

  // Counting sort by position; each position's slots ascending by buffer.
  const auto bucket = [this](std::vector<int32_t>& slots, std::vector<size_t>& begin, bool by_start) {
    // Counts are stored one place further on, so the running sum turns them into start indices.
    // With three positions and slots starting at 0, 0 and 2, the counts 0, 2, 0, 1 become 0, 2, 2,
    // 3.
    begin.assign(code_.size() + 1, 0);
    for (int32_t slot = 0; slot < facts_count_; ++slot) {
      if (!facts_[slot].live) continue;
      ++begin[(by_start ? facts_[slot].span.start : facts_[slot].span.end) + 1];
    }
    for (size_t p = 1; p < begin.size(); ++p) begin[p] += begin[p - 1];
    slots.resize(begin.back());
    // A copy serves as the write cursors, because begin must keep the starts of the ranges.
    next_entry_.assign(begin.begin(), begin.end() - 1);
    for (int32_t slot = 0; slot < facts_count_; ++slot) {
      if (!facts_[slot].live) continue;
      const int64_t at = by_start ? facts_[slot].span.start : facts_[slot].span.end;
      slots[next_entry_[at]++] = slot;
    }
    for (size_t p = 0; p + 1 < begin.size(); ++p) {
      if (begin[p + 1] - begin[p] < 2) continue;
      std::sort(slots.begin() + static_cast<std::ptrdiff_t>(begin[p]),
                slots.begin() + static_cast<std::ptrdiff_t>(begin[p + 1]),
                [this](int32_t a, int32_t b) { return facts_[a].buf < facts_[b].buf; });
    }
  };
  bucket(start_slots_, start_begin_, true);
  bucket(end_slots_, end_begin_, false);
}

// Lists for each instruction the readers of what it writes. Accumulators are missing because they
// are not in the write list, instructions without readers get no entry, and a reader of two of the
// written buffers appears twice.
void SequentialAllocator::CollectConsumers() {
  int64_t position = 0;
  for (auto it = code_.begin(); it != code_.end(); ++it, ++position) {
    for (size_t i = write_begin_[position]; i < write_begin_[position + 1]; ++i) {
      const auto readers = readers_.Of(write_slots_[i]);
      if (readers.empty()) continue;
      auto& consumers = consumers_.try_emplace(consumers_.end(), *it)->second;
      consumers.insert(consumers.end(), readers.begin(), readers.end());
    }
  }
}

// Accumulators take the next region of their unit and fail the check if none is free, with no
// spill to fall back on. Other buffers try the bank the solution chose, then the banks of their
// memory in random order. A false result leads TryAllocate to spill.
bool SequentialAllocator::Place(int32_t slot, int64_t size) {
  BufFacts& facts = facts_[slot];
  if (std::holds_alternative<buffer::Buffer<buffer::ACC>>(facts.buf)) {
    if (!facts.has_acc_unit) throw std::out_of_range("map::at");
    auto& pool = acc_slots_.at(facts.acc_unit);
    RUVO_CHECK(!pool.empty());
    facts.placed = true;
    facts.placement = pool.front();
    pool.pop_front();
    ++placed_count_;
    return true;
  }
  if (size > std::numeric_limits<int32_t>::max()) return false;  // no bank is that large
  const Bank* own = OwnBank(facts.buf);
  if (own != nullptr && PlaceInBank(slot, static_cast<int32_t>(size), *own)) {
    return true;
  }
  for (const Bank& bank : BanksRandomly(buffer::BufType(facts.buf))) {
    if (IsIncompatible(slot, bank)) continue;
    if (PlaceInBank(slot, static_cast<int32_t>(size), bank)) return true;
  }
  return false;
}

// Changes nothing if the bank has no room, so the caller can go on to the next one. Free does not
// take the slot out of bank_contents_ again.
bool SequentialAllocator::PlaceInBank(int32_t slot, int32_t size, const Bank& bank) {
  const std::optional<PhysicalBuffer> placed = pools_.at(bank).Allocate(size);
  if (!placed) return false;
  facts_[slot].placed = true;
  facts_[slot].placement = *placed;
  bank_contents_[bank].push_back(slot);
  ++placed_count_;
  return true;
}

// Returns the memory but leaves placed set, because DoIt exports the placements of all slots at
// the end.
void SequentialAllocator::Free(int32_t slot) {
  BufFacts& facts = facts_[slot];
  if (std::holds_alternative<buffer::Buffer<buffer::ACC>>(facts.buf)) {
    if (!facts.has_acc_unit || !facts.placed) throw std::out_of_range("map::at");
    // Returned at the back while Place takes from the front, so successive accumulators of a unit
    // alternate between its two regions.
    acc_slots_.at(facts.acc_unit).push_back(facts.placement);
    return;
  }
  // A spill slot is never handed on: a fill may read part of it only, and
  // a later spill by another store unit into the bytes left unread would
  // race with the first one, nothing ordering two writes without a read
  // between them. So the slots lie one after another in first-spill order.
  if (!facts.placed || facts.placement.memory == Memory::DDR_DATA_M) return;
  pools_.at(BankOf(arch_, facts.placement)).Deallocate(facts.placement);
}

// Shuffles a copy and leaves the order in banks_ as it is. The returned reference holds the result
// only until the next call, and each call advances the run's random engine.
const std::vector<Bank>& SequentialAllocator::BanksRandomly(Memory memory) {
  shuffled_ = banks_.at(memory);
  Shuffle(shuffled_, random_.engine());
  return shuffled_;
}

// For a partner already placed its real bank counts, whatever the solution had planned. For one
// still to come the planned bank is kept free of this buffer.
bool SequentialAllocator::IsIncompatible(int32_t slot, const Bank& bank) const {
  for (const int32_t other : incompatible_.Of(slot)) {
    if (facts_[other].placed) {
      if (BankOf(arch_, facts_[other].placement) == bank) return true;
      continue;
    }
    const Bank* assigned = OwnBank(facts_[other].buf);
    if (assigned != nullptr && *assigned == bank) return true;
  }
  return false;
}

// Gives every destination that has no place yet the place of its root, so both names lead to the
// same address. Destinations of kind SPILL are left out, and a root without a place throws.
void SequentialAllocator::PlaceAliasedDestinations() {
  for (auto it = code_.begin(); it != code_.end(); ++it) {
    for (const XBuf& dest : instructions::GetDestinations(code_(*it))) {
      if (std::holds_alternative<buffer::Buffer<buffer::SPILL>>(dest)) continue;
      if (placement_.contains(dest)) continue;
      const PhysicalBuffer storage = placement_.at(AliasOf(dest));
      placement_.emplace(dest, storage);
    }
  }
}

// The first pass gives each convolution the values of one that stands alone and gathers the
// groups. The second overwrites them for the members of a group, ordered by where their inputs
// were placed.
void SequentialAllocator::SetConvolutionOrders() {
  std::map<InterconnectGroupId, std::vector<InstrId>> chains;
  for (auto it = code_.begin(); it != code_.end(); ++it) {
    auto* conv = std::get_if<Convolution>(&code_(*it));
    if (conv == nullptr) continue;
    const Unit unit = CheckedAt(solution_.non_conv_unit_of, conv->id);
    // With a chain length of 4, unit 5 gets lock group 1.
    conv->lock_group = unit.id % arch_.reduction_chain_length;
    conv->d_ord = 0;
    conv->d_aux = 1;
    conv->w_ord = 0;
    conv->w_aux = 1;
    const auto group = solution_.interconnect_group_of.find(conv->id);
    if (group == solution_.interconnect_group_of.end()) continue;
    RUVO_CHECK(solution_.interconnect_groups.at(group->second).convs.size() > 1);
    auto& chain = chains[group->second];
    if (!chain.empty()) {
      const auto& conv0 = std::get<Convolution>(code_(chain.front()));
      // All members must agree on the type, so the code below may ask any one of them.
      RUVO_CHECK(conv->interconnect_type == conv0.interconnect_type);
    }
    chain.push_back(conv->id);
  }

  const auto conv_of = [this](InstrId id) -> Convolution& { return std::get<Convolution>(code_(id)); };
  for (auto& [group_id, chain] : chains) {
    // Looks for the member that has a predecessor in the reduction but no successor, the end of
    // the chain. Its lock group is read before the loop below sets it for all.
    const auto it = std::find_if(chain.begin(), chain.end(), [&](InstrId id) {
      const Convolution& c = conv_of(id);
      return c.reduct_prev && !c.reduct_next;
    });
    RUVO_CHECK(it != chain.end());
    const int32_t lock = conv_of(*it).lock_group;
    const auto n = static_cast<int32_t>(chain.size());

    std::sort(chain.begin(), chain.end(), [&](InstrId a, InstrId b) {
      return placement_.at(conv_of(a).data_buf).offset < placement_.at(conv_of(b).data_buf).offset;
    });
    const InterconnectType by_data = conv_of(chain.front()).interconnect_type;
    const bool one_data = by_data == InterconnectType::SharedData ||
                          by_data == InterconnectType::WideKernel;
    // Three members with data at 0, 4096 and 8192 get d_ord 0, 1 and 2 and d_aux 3. If they read
    // the same data, each gets 0 and 1.
    for (int32_t i = 0; i < n; ++i) {
      Convolution& c = conv_of(chain[i]);
      c.d_ord = one_data ? 0 : i;
      c.d_aux = one_data ? 1 : n;
      c.lock_group = lock;
    }

    // The weights are ranked on their own, so a member's w_ord can differ from its d_ord.
    std::sort(chain.begin(), chain.end(), [&](InstrId a, InstrId b) {
      return placement_.at(conv_of(a).weight_buf).offset <
             placement_.at(conv_of(b).weight_buf).offset;
    });
    // WideKernel counts as one input for the data above but not here, so its members get separate
    // weight ranks.
    const bool one_weight = conv_of(chain.front()).interconnect_type == InterconnectType::SharedWeight;
    for (int32_t i = 0; i < n; ++i) {
      Convolution& c = conv_of(chain[i]);
      c.w_ord = one_weight ? 0 : i;
      c.w_aux = one_weight ? 1 : n;
    }
  }
}

}  // namespace ruvo::compile::schedule
