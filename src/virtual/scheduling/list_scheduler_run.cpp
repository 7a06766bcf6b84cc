/*
 * Decides at the current time, tables.now, whether a group of instructions can start, books what
 * they use when they do, and undoes or passes on those bookings when they complete. CanStart tries
 * the group without lasting bookings; Start then books ports, bank space and accumulator banks and
 * files events; CompleteAt lowers the pending counts of successors and frees accumulators and, in
 * a replay, bank space. All of them share the tables, the dense access counters and the
 * accumulator units. BuildLinks must have run first, because these steps walk its flat index
 * arrays. Start expects CanStart to have succeeded with the same state, and raises an internal
 * error where a port, space or bank is then lacking.
 */
#include "virtual/scheduling/list_scheduler_run.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "virtual/scheduling/instruction_kind.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using ListPort = std::vector<Span>;

// Span ends are inclusive, so a port whose last span ends at 9 is busy at 9 and free at 10. Only
// the last span is examined, which requires spans to be appended in time order.
bool PortFree(const ListPort& port, int64_t now) { return port.empty() || port.back().end < now; }

// Takes the first free port in list order, or null when all are busy. The pointer refers into the
// vector, so ports must not be added or removed while it is in use.
ListPort* FreePort(std::vector<ListPort>& ports, int64_t now) {
  for (auto& port : ports) {
    if (PortFree(port, now)) return &port;
  }
  return nullptr;
}

// The entry for key, appended with a zero value when missing.
template <class Key, class Value>
Value& EntryOf(std::vector<std::pair<Key, Value>>& entries, const Key& key) {
  for (auto& [k, value] : entries) {
    if (k == key) return value;
  }
  // Appending may move the entries, so a reference returned earlier must not be used after this.
  return entries.emplace_back(key, Value{}).second;
}

// Whether value is new to the list; a new one is appended.
template <class T>
bool InsertOnce(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) != list.end()) return false;
  list.push_back(value);
  return true;
}

// Stores are queued by the replay when they become ready.
bool QueuedWhenReady(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::StoreTile>(instruction) ||
         std::holds_alternative<instructions::DummyStore<buffer::Buffer<buffer::WEIGHT>>>(
             instruction) ||
         std::holds_alternative<instructions::DummyStore<buffer::Buffer<buffer::DATA>>>(instruction);
}

// The bank is read only when an instance is given, so callers pass both or neither. Writes name
// the exact copy; reads pass null because no copy could be chosen.
[[noreturn]] void NoPort(const Span& span, const XBuf& buf, const BufInstance* instance,
                         const Bank* bank) {
  std::ostringstream placed;
  if (instance != nullptr) placed << "|" << instance->dup << " at bank " << *bank;
  RUVO_INTERNAL() << "Check failed: hit Can not find port for span " << span << " buf " << buf
                  << placed.str();
}

}  // namespace

// Makes all banks free, numbered consecutively: first 8 and count 4 fill the ring with 8, 9, 10,
// 11. The free banks are the count_ entries starting at head_, wrapping at the end of the ring.
void AccumulatorUnit::Reset(int32_t first, int32_t count) {
  ring_.resize(static_cast<size_t>(count));
  for (int32_t k = 0; k < count; ++k) ring_[static_cast<size_t>(k)] = first + k;
  head_ = 0;
  count_ = ring_.size();
  open_.clear();
}

// Needs at least one free bank, which OpenAccumulators checks beforehand. Banks leave in the order
// they were freed, so the one idle longest is reused first.
int32_t AccumulatorUnit::TakeFree() {
  const int32_t bank = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return bank;
}

// Writes just behind the last free bank: in a ring of 4 with head_ 2 and count_ 1, the entry is 3.
// With a full ring this would overwrite the head, hence the free_count check in
// ReleaseAccumulator.
void AccumulatorUnit::Free(int32_t bank) {
  ring_[(head_ + count_) % ring_.size()] = bank;
  ++count_;
}

bool AccumulatorUnit::IsOpen(const Acc& acc) const {
  return std::find(open_.begin(), open_.end(), acc) != open_.end();
}

// Reports whether the accumulator was open here, which lets ReleaseAccumulator find its unit by
// trying each one. The bank does not return to the ring until Free is called.
bool AccumulatorUnit::Close(const Acc& acc) {
  const auto found = std::find(open_.begin(), open_.end(), acc);
  if (found == open_.end()) return false;
  open_.erase(found);
  return true;
}

// The hash tables mark unused buckets with the empty key, so it has to be set before the first
// insert and can't serve as a real key.
ListScheduler::RunScratch::RunScratch() {
  // No accumulator has the lowest id.
  acc_uses_left.set_empty_key(buffer::Buffer<buffer::ACC>{std::numeric_limits<int64_t>::min()});
  acc_bank.set_empty_key(buffer::Buffer<buffer::ACC>{std::numeric_limits<int64_t>::min()});
}

// Bank space is tracked only in a replay that honours ports, does not put loads first and has
// consider_allocation set. In the other runs RoomForWrites is skipped and no slot is charged or
// freed.
ListScheduler::Run::Run(ListScheduler& scheduler, const Solution& solution, Kind kind,
                        bool loads_first, bool ignore_ports)
    : inputs(scheduler),
      links(scheduler.links_),
      tables(scheduler.tables_),
      units(scheduler.unit_order_),
      accesses(scheduler.accesses_),
      acc_units(scheduler.scratch_->acc_units),
      acc_uses_left(scheduler.scratch_->acc_uses_left),
      acc_bank(scheduler.scratch_->acc_bank),
      solution(solution),
      kind(kind),
      loads_first(loads_first),
      ignore_ports(ignore_ports),
      allocation(kind == Kind::kReplay && !loads_first && !ignore_ports &&
                 static_cast<bool>(scheduler.config_.consider_allocation)),
      act_overlap(static_cast<bool>(scheduler.config_.prefer_act_setup_overlap)),
      acc_banks_per_conv(scheduler.arch_.acc_mem_banks_per_conv) {
  // acc_bank needs no clearing, since OpenAccumulators overwrites an accumulator's entry before
  // ReleaseAccumulator reads it.
  acc_uses_left.clear_no_resize();
}

std::vector<ListScheduler::Port>& ListScheduler::Run::PortsOf(const Slot& slot) {
  if (slot.ports == nullptr) throw std::out_of_range("map::at");
  return *slot.ports;
}

const Bank& ListScheduler::Run::BankOf(const Slot& slot) {
  if (!slot.has_bank) throw std::out_of_range("map::at");
  return slot.bank;
}

// Gives each unit its own run of bank numbers, convolution units first. With 2 convolution units,
// 1 depthwise unit and 4 banks each, the runs are 0-3, 4-7 and 8-11. ReleaseAccumulator computes
// the same layout again, so the two must change together.
void ListScheduler::Run::SetUpAccumulatorBanks() {
  int32_t bank = 0;
  size_t at = 0;
  // Negative counts are clamped to zero before the cast, which would otherwise turn them into huge
  // sizes.
  acc_units.resize(static_cast<size_t>(std::max(inputs.arch_.convolution_unit_count, 0)) +
                   static_cast<size_t>(std::max(inputs.arch_.depthwise_conv_unit_count, 0)));
  for (const Module type : {Module::CONVOLUTION, Module::DW_CONVOLUTION}) {
    const int32_t count = type == Module::CONVOLUTION ? inputs.arch_.convolution_unit_count
                                                      : inputs.arch_.depthwise_conv_unit_count;
    for (int32_t i = 0; i < count; ++i, ++at) {
      acc_units[at].first = Unit{type, i};
      acc_units[at].second.Reset(bank, acc_banks_per_conv);
      bank += acc_banks_per_conv;
    }
  }
}

AccumulatorUnit& ListScheduler::Run::AccumulatorsOf(const Unit& unit) const {
  const int64_t convs = inputs.arch_.convolution_unit_count;
  const int64_t at = unit.type == Module::DW_CONVOLUTION ? convs + unit.id : unit.id;
  // Comparing the stored unit catches an id that is in range but belongs to another type. With 2
  // convolution units, a convolution id of 2 lands on depthwise unit 0 and is rejected, as is a
  // unit of a type that has no accumulators.
  if (at < 0 || static_cast<size_t>(at) >= acc_units.size() ||
      acc_units[static_cast<size_t>(at)].first != unit) {
    throw std::out_of_range("map::at");
  }
  return acc_units[static_cast<size_t>(at)].second;
}

int64_t ListScheduler::Run::ActsOf(InstrId id, int32_t index) const {
  const int64_t acts = links.super_conv_acts[static_cast<size_t>(index)];
  if (acts >= 0) return acts;
  // The lookups again, which throw as they would have.
  const SuperConvId super_id = Checked(inputs.comp_traits_, id, "CompTraits").super_conv_id;
  return static_cast<int64_t>(inputs.super_convs_.at(super_id).acts.size());
}

// Flattens the successor and dependency maps into rows by instruction index: row i spans begin[i]
// up to begin[i + 1]. Successor counts of 2, 0 and 1 give succ_begin 0, 2, 2, 3. The result is
// built locally and moved in at the end, so an exception on the way leaves links_ as it was.
void ListScheduler::BuildLinks() {
  Links links;
  const size_t n = accesses_.instruction_count();
  const auto add = [this](const Sets& sets, InstrId id, std::vector<uint32_t>& begin,
                          std::vector<int32_t>& indexes, std::vector<InstrId>* ids) {
    // The row start is pushed before the lookup, so an instruction without an entry still gets an
    // empty row and later rows stay aligned.
    begin.push_back(static_cast<uint32_t>(indexes.size()));
    const auto found = sets.find(id);
    if (found == sets.end()) return false;
    for (const InstrId other : found->second) {
      // A negative index stands for an instruction outside the code. Start skips those, while
      // CompleteAt throws for a successor and uses succ_ids to name it.
      indexes.push_back(accesses_.Find(other));
      if (ids != nullptr) ids->push_back(other);
    }
    return !found->second.empty();
  };
  for (size_t index = 0; index < n; ++index) {
    const InstrId id = accesses_.instruction(static_cast<int32_t>(index)).id;
    links.has_succs.push_back(add(successors_, id, links.succ_begin, links.succs, &links.succ_ids));
    links.has_deps.push_back(add(dependencies_, id, links.dep_begin, links.deps, nullptr));
    links.initial_pending.push_back(initial_pending_.find(id)->second);
    const auto& instruction = code_(id);
    links.queued_when_ready.push_back(QueuedWhenReady(instruction));
    // -1 records that the acts could not be determined. This is no error yet; ActsOf throws only
    // if the count is needed.
    int64_t acts = -1;
    if (!accesses_.acc_writes(accesses_.instruction(static_cast<int32_t>(index))).empty()) {
      const auto traits = comp_traits_.find(id);
      if (traits != comp_traits_.end()) {
        const auto super_conv = super_convs_.find(traits->second.super_conv_id);
        if (super_conv != super_convs_.end()) {
          acts = static_cast<int64_t>(super_conv->second.acts.size());
        }
      }
    }
    links.super_conv_acts.push_back(acts);
    if (std::holds_alternative<instructions::DummyStore<buffer::Buffer<buffer::WEIGHT>>>(
            instruction)) {
      links.weight_dummy_stores.push_back(static_cast<int32_t>(index));
    }
  }
  // The closing entries give the last row its end; without them the loops over begin[at + 1] would
  // run past the array.
  links.succ_begin.push_back(static_cast<uint32_t>(links.succs.size()));
  links.dep_begin.push_back(static_cast<uint32_t>(links.deps.size()));
  links_ = std::move(links);
}

// Only data memory banks have an allocation record, so a slot in another memory or outside the
// table throws.
ListScheduler::BankAllocation& ListScheduler::Run::AllocationOf(const Slot& slot) {
  const auto& [memory, number] = BankOf(slot);
  if (memory != Memory::DATA_M || number < 0 ||
      static_cast<size_t>(number) >= tables.data_bank_allocation.size()) {
    throw std::out_of_range("map::at");
  }
  return *tables.data_bank_allocation[static_cast<size_t>(number)];
}

// With capacity 100 and 60 used, a size of 39 fits and 40 does not. While stalled is set every
// size is accepted, even beyond the capacity.
bool ListScheduler::Run::HasRoom(const BankAllocation& bank, int64_t size) const {
  // An exact fit counts as full.
  return bank.capacity - bank.used - size > 0 || stalled;
}

// Notes from when until when an instruction waits for a copy's ports. The end is the earliest end
// among the busy ports: ends of 12 and 9 give 9, because one free port is enough. A repeated
// conflict keeps its first start and can only extend its end. Callers have found every port busy,
// so the check fails only for a bank with no ports.
void ListScheduler::Run::RecordConflict(InstrId id, const BufInstance& instance,
                                        const std::vector<Port>& ports) {
  int64_t conflict_end = std::numeric_limits<int64_t>::max();
  for (const auto& port : ports) {
    if (!port.empty()) conflict_end = std::min(conflict_end, port.back().end);
  }
  RUVO_CHECK(conflict_end != std::numeric_limits<int64_t>::max())
      << id << " " << instance.id << "|" << instance.dup;
  const auto key = std::make_tuple(id, instance);
  const auto found = tables.bank_conflicts.find(key);
  if (found == tables.bank_conflicts.end()) {
    tables.bank_conflicts.emplace(key, Span(tables.now, conflict_end));
  } else {
    found->second.end = std::max(found->second.end, conflict_end);
  }
}

// Also fills in each candidate's index, on which the later steps of CanStart depend. An early
// return can leave some indexes negative. A unit busy until exactly now counts as free.
inline bool ListScheduler::Run::UnitsAndDependenciesReady(std::vector<Candidate>& candidates) {
  for (Candidate& c : candidates) {
    if (c.state->busy_until > tables.now) return false;
    if (c.index < 0) c.index = accesses.IndexOf(c.id);
    if (tables.pending[static_cast<size_t>(c.index)] != 0) return false;
  }
  return true;
}

// Books the same span Start would, but marked temporary, so members of one group compete for
// ports. The count per port list tells ReleaseTentative how many spans to take back.
inline void ListScheduler::Run::BookTentatively(Port& port, std::vector<Port>& bank,
                                                const Instruction& i) {
  const int64_t module = accesses.Timed(i).module;
  port.push_back(Span(tables.now, tables.now + module - 1, true));
  ++EntryOf(tentative_per_bank_, &bank);
}

// Every copy of a written buffer needs its own free port. The loop goes on after a failure so that
// each conflict is recorded. It resets the tentative counts, so it has to run before
// ReadsReadable, which adds to them.
inline bool ListScheduler::Run::BookWritesTentatively(const std::vector<Candidate>& candidates) {
  tentative_per_bank_.clear();
  bool ok = true;
  for (const Candidate& c : candidates) {
    const Instruction& i = accesses.instruction(c.index);
    for (const int32_t root : accesses.writes(i)) {
      const auto [first, last] = accesses.slots_of(root);
      for (int32_t k = first; k < last; ++k) {
        const Slot& slot = accesses.slot(k);
        auto& ports = PortsOf(slot);
        if (ListPort* port = FreePort(ports, tables.now)) {
          BookTentatively(*port, ports, i);
        } else {
          RecordConflict(c.id, slot.instance, ports);
          ok = false;
        }
      }
    }
  }
  return ok;
}

// Adds up what the group would newly place in each bank. With capacity 100 and 50 used, one write
// of 30 fits, but a second brings the sum to 60 and fails. Nothing is charged here; copies that do
// not fit are noted in replay_instances.
inline bool ListScheduler::Run::RoomForWrites(const std::vector<Candidate>& candidates) {
  needed_.clear();
  seen_.clear();
  bool ok = true;
  for (const Candidate& c : candidates) {
    for (const int32_t root : accesses.writes(accesses.instruction(c.index))) {
      if (!accesses.root(root).data) continue;
      const auto [first, last] = accesses.slots_of(root);
      for (int32_t k = first; k < last; ++k) {
        // A slot written by several members of the group takes its space only once.
        if (!InsertOnce(seen_, k)) continue;
        const Slot& slot = accesses.slot(k);
        const BankAllocation& held = AllocationOf(slot);
        // A slot that already holds its space needs no more, so it adds nothing to the sum.
        if (tables.slot_held[static_cast<size_t>(k)] != kNotHeld) continue;
        int64_t& sum = EntryOf(needed_, slot.bank);
        sum += accesses.root(root).size;
        if (!HasRoom(held, sum)) {
          tables.replay_instances.insert(slot.instance);
          ok = false;
        }
      }
    }
  }
  return ok;
}

// Unlike a write, a read needs just one copy with a free port. A buffer read by several candidates
// is settled once, matching BookReads, which lets them share a booking.
inline bool ListScheduler::Run::ReadsReadable(const std::vector<Candidate>& candidates) {
  settled_.clear();
  bool ok = true;
  for (const Candidate& c : candidates) {
    const Instruction& i = accesses.instruction(c.index);
    for (const int32_t root : accesses.reads(i)) {
      if (!InsertOnce(settled_, root)) continue;
      bool readable = false;
      // Nothing to read before every producer is done.
      const auto [first, last] = accesses.counters(root).producers_pending != 0
                                     ? std::pair{0, 0}
                                     : accesses.slots_of(root);
      for (int32_t k = first; k < last; ++k) {
        const Slot& slot = accesses.slot(k);
        auto& ports = PortsOf(slot);
        if (ListPort* port = FreePort(ports, tables.now)) {
          if (candidates.size() > 1) BookTentatively(*port, ports, i);
          readable = true;
          break;
        }
        RecordConflict(c.id, slot.instance, ports);
        // A duplicate serves only once the buffer itself has been read.
        if (slot.instance.dup == 0 && slot.readers == 0) break;
      }
      if (!readable) ok = false;
    }
  }
  return ok;
}

// Runs whether or not the group fits, because Start looks for free ports again and would find
// these spans in the way. Temporary spans are the newest on their ports, so popping from the back
// reaches them.
inline void ListScheduler::Run::ReleaseTentative() {
  // Banks are independent: the order they are cleared in does not matter.
  for (const auto& [bank, count] : tentative_per_bank_) {
    auto& ports = *bank;
    for (int32_t n = 0; n < count; ++n) {
      bool cleared = false;
      for (auto& port : ports) {
        if (!port.empty() && port.back().temporary) {
          port.pop_back();
          cleared = true;
          break;
        }
      }
      RUVO_CHECK(cleared);
    }
    for (const auto& port_accesses : ports) {
      RUVO_CHECK(port_accesses.empty() || !port_accesses.back().temporary);
    }
  }
}

inline bool ListScheduler::Run::AccumulatorBanksFree(
    const std::vector<Candidate>& candidates) const {
  for (const Candidate& c : candidates) {
    const auto writes = accesses.acc_writes(accesses.instruction(c.index));
    if (writes.empty()) continue;
    if (c.unit.type != Module::CONVOLUTION && c.unit.type != Module::DW_CONVOLUTION) {
      RUVO_INTERNAL() << "Check failed: unit.type == Module::CONVOLUTION || unit.type == "
                         "Module::DW_CONVOLUTION ";
    }
    // OpenAccumulators applies the same test and opens nothing for such an instruction, so it
    // needs no bank.
    if (Follows(c.id, c.index)) continue;
    const AccumulatorUnit& unit = AccumulatorsOf(c.unit);
    for (const auto& acc : writes) {
      // An accumulator that is already open keeps its bank, so only a new one needs the unit to be
      // below its limit.
      if (!unit.IsOpen(acc) && unit.open_count() >= static_cast<size_t>(acc_banks_per_conv)) {
        return false;
      }
    }
  }
  return true;
}

// Apart from filled-in indexes, recorded conflicts and replay instances, a trial leaves no
// bookings behind. Readiness comes first because it is cheap and supplies the indexes. Accumulator
// banks are checked even when ports are ignored.
bool ListScheduler::Run::CanStart(std::vector<Candidate>& candidates) {
  if (!UnitsAndDependenciesReady(candidates)) return false;
  if (!ignore_ports) {
    // Every step records its waits, so each runs whatever the one before found.
    const bool writes = BookWritesTentatively(candidates);
    const bool room = !allocation || RoomForWrites(candidates);
    const bool reads = ReadsReadable(candidates);
    ReleaseTentative();
    if (!writes || !room || !reads) return false;
  }
  return AccumulatorBanksFree(candidates);
}

// Books a port on every copy and, where allocation is tracked, charges the space from the start of
// the write. CompleteAt gives it back after the last reader.
void ListScheduler::Run::BookWrites(const Instruction& i, const Span& span) {
  for (const int32_t root : accesses.writes(i)) {
    const bool data = accesses.root(root).data;
    const auto [first, last] = accesses.slots_of(root);
    for (int32_t k = first; k < last; ++k) {
      const Slot& slot = accesses.slot(k);
      const BufInstance& instance = slot.instance;
      ListPort* port = FreePort(PortsOf(slot), tables.now);
      if (port == nullptr) NoPort(span, instance.id, &instance, &slot.bank);
      port->push_back(span);
      if (!allocation || !data) continue;
      BankAllocation& held = AllocationOf(slot);
      const int64_t size = accesses.root(root).size;
      int64_t& booked = tables.slot_held[static_cast<size_t>(k)];
      // Another writer of a slot that is already held pays nothing more, but must agree on the
      // size, since that amount is later subtracted from the bank.
      if (booked != kNotHeld) {
        if (booked != size) RUVO_INTERNAL() << "Check failed: allocated_.at(buf) == size ";
        continue;
      }
      if (!HasRoom(held, size)) RUVO_INTERNAL() << "Check failed: has_space(DupOf(buf, dup)) ";
      held.used += size;
      booked = size;
    }
  }
}

// Chooses one copy for each read and stores its slot in read_choice. A buffer already in
// group_reads reuses that slot, so it takes no second port and does not raise readers again.
void ListScheduler::Run::BookReads(const Instruction& i, const Span& span) {
  const auto reads = accesses.reads(i);
  for (size_t n = 0; n < reads.size(); ++n) {
    const int32_t root = reads[n];
    int32_t& choice = tables.read_choice[accesses.ReadPosition(i, n)];
    const auto chosen = std::find_if(group_reads.begin(), group_reads.end(),
                                     [root](const auto& entry) { return entry.first == root; });
    if (chosen != group_reads.end()) {
      choice = chosen->second;
      continue;
    }
    bool hit = false;
    const auto [first, last] = accesses.slots_of(root);
    for (int32_t k = first; k < last; ++k) {
      Slot& slot = accesses.slot(k);
      ListPort* port = FreePort(PortsOf(slot), tables.now);
      if (port == nullptr) continue;
      if (accesses.counters(root).producers_pending != 0) {
        RUVO_INTERNAL() << "Check failed: is_ready(DupOf(buf, buf_dup)) ";
      }
      port->push_back(span);
      // A nonzero count on the buffer itself is what lets ReadsReadable go on to its duplicates.
      ++slot.readers;
      choice = k;
      group_reads.emplace_back(root, k);
      hit = true;
      break;
    }
    if (!hit) NoPort(span, accesses.root(root).buf, nullptr, nullptr);
  }
}

void ListScheduler::Run::OpenAccumulators(const Candidate& c, int32_t index,
                                          const Instruction& i) {
  if (Follows(c.id, index)) return;
  for (const auto& acc : accesses.acc_writes(i)) {
    AccumulatorUnit& unit = AccumulatorsOf(c.unit);
    // A further writer of an open accumulator shares its bank and leaves the remaining use count
    // alone.
    if (unit.IsOpen(acc)) continue;
    unit.Open(acc);
    // CompleteAt counts this down with each finished reader: with 3 acts, the third completion
    // releases the bank.
    acc_uses_left[acc] = ActsOf(c.id, index);
    if (unit.free_count() == 0)
      RUVO_INTERNAL() << "Check failed: !avail_acc_banks.at(unit).empty() ";
    acc_bank[acc] = unit.TakeFree();
  }
}

// Commits the instruction at the current time. The index is looked up again if CanStart has not
// filled it in.
void ListScheduler::Run::Start(const Candidate& c) {
  ++scheduled;
  const int32_t index = c.index >= 0 ? c.index : accesses.IndexOf(c.id);
  const Instruction& i = accesses.Timed(accesses.instruction(index));
  c.state->busy_until = tables.now + i.module;
  // The unit is held for module, while results arrive data later. At time 100 with module 20 and
  // data 5, the span is 100 to 119, the unit is free at 120 and successors may count on 125.
  const int64_t ready = c.state->busy_until + i.data;
  const Span span(tables.now, c.state->busy_until - 1);
  // A solution that queues an instruction twice keeps its first span.
  if (tables.has_span[static_cast<size_t>(index)] == 0) tables.SetSpan(index, span);
  tables.events.emplace(ready, index);
  // Comes after the span and ready time are computed, so the extra 10 delays only the unit and
  // neither its ports nor its successors.
  if (c.unit.type == Module::ACT && act_overlap) c.state->busy_until += 10;
  // This event carries -1 in place of an index because it marks the unit coming free, not an
  // instruction completing.
  tables.events.emplace(c.state->busy_until, -1);

  if (!ignore_ports) {
    BookWrites(i, span);
    BookReads(i, span);
  }
  OpenAccumulators(c, index, i);
  tables.started[index] = 1;

  const auto at = static_cast<size_t>(index);
  for (uint32_t k = links.dep_begin[at]; k < links.dep_begin[at + 1]; ++k) {
    const int32_t p = links.deps[k];
    // Only the first dependent to start sets the time, so it tells when the result was first
    // needed.
    if (p >= 0 && tables.needed_at[static_cast<size_t>(p)] == kNoTime) {
      tables.needed_at[static_cast<size_t>(p)] = tables.now;
    }
  }
  for (uint32_t k = links.succ_begin[at]; k < links.succ_begin[at + 1]; ++k) {
    const int32_t succ = links.succs[k];
    if (succ < 0) continue;
    // A recorded time is never below 0, so the first one is at least 0.
    int64_t& time = tables.ready_at[static_cast<size_t>(succ)];
    // The latest producer decides: ready times of 125 and 118 leave 125, in whichever order they
    // start.
    time = std::max(std::max<int64_t>(time, 0), ready);
  }
}

// The accumulator's unit is not passed in, so each unit is asked to close it, and exactly one must
// have had it open.
void ListScheduler::Run::ReleaseAccumulator(const buffer::Buffer<buffer::ACC>& acc,
                                            InstrId reader) {
  int erased = 0;
  for (auto& [unit, state] : acc_units) {
    if (!state.Close(acc)) continue;
    ++erased;
    const int64_t k = acc_banks_per_conv;
    // Depthwise units' banks follow every convolution unit's.
    const int64_t after =
        unit.type == Module::DW_CONVOLUTION ? inputs.arch_.convolution_unit_count : 0;
    // With 2 convolution units and 4 banks per unit, depthwise unit 0 starts at (0 + 2) * 4 = 8,
    // as SetUpAccumulatorBanks numbered it.
    const int64_t first = (unit.id + after) * k;
    const auto banked = acc_bank.find(acc);
    if (banked == acc_bank.end()) throw std::out_of_range("map::at");
    const int32_t bank = banked->second;
    // Checked before Free so that a bank of another unit, or one more than the ring can hold, does
    // not corrupt the free list.
    if (!(bank >= first && bank < first + k && state.free_count() < static_cast<size_t>(k))) {
      RUVO_INTERNAL() << "Check failed: bank >= first_conv_bank && bank < first_conv_bank + "
                         "arch_.acc_mem_banks_per_conv && avail_acc_banks.at(conv_unit).size() < "
                         "arch_.acc_mem_banks_per_conv ";
    }
    state.Free(bank);
  }
  RUVO_CHECK(erased == 1) << reader;
}

void ListScheduler::Run::Complete(InstrId id) { CompleteAt(accesses.IndexOf(id)); }

// Successors are released first, then accumulators, then the buffer counters. Reader counts and
// bank space are kept only in a replay, so other kinds stop after the producer counts.
void ListScheduler::Run::CompleteAt(int32_t index) {
  const auto at = static_cast<size_t>(index);
  for (uint32_t k = links.succ_begin[at]; k < links.succ_begin[at + 1]; ++k) {
    const int32_t succ = links.succs[k];
    if (succ < 0) throw std::out_of_range("pending has no entry for " + to_string(links.succ_ids[k]));
    const auto to = static_cast<size_t>(succ);
    uint64_t& pending = tables.pending[to];
    if (pending == 0) continue;  // a dependency completed twice
    if (--pending != 0) continue;
    if (tables.released[to] == kNoTime) tables.released[to] = tables.now;
    if (kind == Kind::kReplay && links.queued_when_ready[to] != 0) {
      const InstrId succ_id = links.succ_ids[k];
      const Unit unit = Checked(solution.non_conv_unit_of, succ_id, "non_conv_unit_of");
      const int32_t position = inputs.PositionOf(unit);
      // The unit's queue and queue_index are extended together, because RefreshHead uses a
      // position in the first to index the second.
      units[static_cast<size_t>(position)].second->second.push_back(succ_id);
      tables.queue_index[static_cast<size_t>(position)].push_back(succ);
      // Has to precede the refresh below, which reads the position this records.
      if (tables.track_heads) Queued(succ, position);
    }
    if (tables.track_heads) {
      const int32_t position = tables.queued_at[to];
      if (position >= 0) RefreshHead(position);
    }
  }

  const Instruction& i = accesses.instruction(index);
  for (const auto& acc : accesses.acc_reads(i)) {
    int64_t& left = acc_uses_left[acc];
    // The last expected read closes the accumulator. An entry created by this lookup starts at
    // zero, goes to -1, and then fails the check in ReleaseAccumulator because no unit has it
    // open.
    if (--left <= 0) ReleaseAccumulator(acc, i.id);
  }

  for (const int32_t root : accesses.writes(i)) {
    DenseAccesses::RootCounters& counters = accesses.counters(root);
    // Once this reaches zero, ReadsReadable begins to offer the buffer's copies. Buffers without
    // slots are not counted.
    if (counters.has_slots && --counters.producers_pending < 0) {
      RUVO_INTERNAL() << "Check failed: producers_pending[DupOf(buf, dup)] >= 0 ";
    }
  }
  if (kind != Kind::kReplay) return;
  for (const int32_t root : accesses.reads(i)) {
    DenseAccesses::RootCounters& counters = accesses.counters(root);
    if (!counters.has_slots) continue;
    if (--counters.consumers_pending < 0) {
      RUVO_INTERNAL() << "Check failed: consumers_pending.at(instance) >= 0 ";
    }
    // Space is returned only when the last reader is done, and then for every copy at once,
    // including copies that were not read.
    if (!allocation || counters.consumers_pending > 0 || !accesses.root(root).data) continue;
    const auto [first, last] = accesses.slots_of(root);
    for (int32_t k = first; k < last; ++k) {
      const Slot& slot = accesses.slot(k);
      BankAllocation& held = AllocationOf(slot);
      int64_t& booked = tables.slot_held[static_cast<size_t>(k)];
      if (booked == kNotHeld) continue;
      if (booked != accesses.root(root).size) {
        RUVO_INTERNAL() << "Check failed: allocated_.at(buf) == size ";
      }
      held.used -= booked;
      // Marking the slot as not held keeps its space from being returned twice and makes a later
      // write charge it again.
      booked = kNotHeld;
    }
  }
}

// Maps each queued instruction to its unit's position, which works only if it is queued once. The
// flag is cleared first, so the early return for a duplicate or an index outside the code leaves
// tracking off.
void ListScheduler::Run::TrackHeads() {
  tables.track_heads = false;
  tables.queued_at.assign(accesses.instruction_count(), -1);
  for (size_t position = 0; position < units.size(); ++position) {
    for (const int32_t index : tables.queue_index[position]) {
      if (index < 0 || tables.queued_at[static_cast<size_t>(index)] >= 0) return;
      tables.queued_at[static_cast<size_t>(index)] = static_cast<int32_t>(position);
    }
  }
  tables.track_heads = true;
  tables.ready_mask = 0;
  for (size_t position = 0; position < units.size(); ++position) {
    RefreshHead(static_cast<int32_t>(position));
  }
}

// Recomputes whether the next instruction of a unit has no pending dependencies; an exhausted
// queue is not ready. It starts from the queue's head each time, so calling it for a change
// further back is harmless.
void ListScheduler::Run::RefreshHead(int32_t position) {
  const UnitEntry& entry = *units[static_cast<size_t>(position)].second;
  uint8_t& ready = tables.head_ready[static_cast<size_t>(position)];
  if (entry.first.next >= static_cast<int64_t>(entry.second.size())) {
    ready = 0;
  } else {
    const int32_t index =
        tables.queue_index[static_cast<size_t>(position)][static_cast<size_t>(entry.first.next)];
    // An instruction outside the code is left to the scan, which throws.
    ready = index < 0 || tables.pending[static_cast<size_t>(index)] == 0;
  }
  // The mask mirrors head_ready for the first 64 positions, with position 3 as bit value 8. Later
  // ones exist only in head_ready, since shifting a 64-bit value by 64 or more is undefined.
  if (position < 64) {
    const uint64_t bit = uint64_t{1} << position;
    tables.ready_mask = ready != 0 ? tables.ready_mask | bit : tables.ready_mask & ~bit;
  }
}

// A second queueing turns tracking off for the run's tables, because queued_at can hold only one
// position for an instruction.
void ListScheduler::Run::Queued(int32_t index, int32_t position) {
  int32_t& at = tables.queued_at[static_cast<size_t>(index)];
  if (at >= 0) {
    tables.track_heads = false;
    return;
  }
  at = position;
}

}  // namespace ruvo::compile::schedule
